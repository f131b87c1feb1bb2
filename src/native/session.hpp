#pragma once
// The Luau language as the kernel framework sees it: `NativeLanguage` hands out the main shell's
// `NativeSession`, a cheap handle on the worker thread "luau" (its job queue and its execution
// counter). Operations that need the VM become jobs answered through one-shot replies; the
// others are answered at once.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <platform/async/channel.hpp>
#include <velkin/error.hpp>
#include <velkin/language.hpp>

#include "native/worker.hpp"

namespace tolvar::native {

namespace asio = boost::asio;

inline constexpr std::string_view worker_stopped = "Luau worker stopped";

class NativeSession final : public velkin::language::LanguageSession {
 public:
  NativeSession(platform::async::Sender<Job> jobs, Count count);

  // Starts the thread "luau" and waits until its VM is ready. Fails with the system's reason
  // when the thread cannot start, the worker's text when the VM cannot be set up, and "channel
  // closed" when the thread ended without a word.
  [[nodiscard]] static asio::awaitable<velkin::Result<NativeSession>> start();

  // Queues a job without waiting; fails with "Luau worker stopped" (dropping the job and its
  // reply) once the worker has stopped.
  [[nodiscard]] velkin::Result<void> send(Job job) const;

  // Tears the worker down unless it has stopped already, waiting at most `limit` for it: a cell
  // that never reaches an interrupt point must not hold the kernel's exit.
  [[nodiscard]] asio::awaitable<void> stop(std::chrono::milliseconds limit) const;

  velkin::Result<velkin::language::KernelInfo> kernel_info() override;
  asio::awaitable<velkin::Result<velkin::language::ExecuteOutcome>> execute(
      velkin::language::ExecuteRequest request,
      velkin::language::ExecutionContext context) override;
  asio::awaitable<velkin::Result<platform::json::Value>> complete(
      velkin::language::CompleteRequest request) override;
  asio::awaitable<velkin::Result<platform::json::Value>> inspect(
      velkin::language::InspectRequest request) override;
  asio::awaitable<velkin::Result<platform::json::Value>> is_complete(
      velkin::language::IsCompleteRequest request) override;
  asio::awaitable<velkin::Result<platform::json::Value>> history(
      platform::json::Value content) override;
  asio::awaitable<velkin::Result<platform::json::Value>> comm_info(
      platform::json::Value content) override;
  asio::awaitable<velkin::Result<void>> message(
      velkin::language::LanguageMessage message,
      velkin::language::ExecutionContext context) override;
  asio::awaitable<velkin::Result<platform::json::Value>> debug(
      platform::json::Value content) override;
  asio::awaitable<velkin::Result<void>> shutdown() override;
  std::uint64_t execution_count() const override;

 private:
  platform::async::Sender<Job> jobs_;
  Count count_;
};

class NativeLanguage final : public velkin::language::Language {
 public:
  explicit NativeLanguage(NativeSession main) : main_(std::move(main)) {}

  std::shared_ptr<velkin::language::LanguageSession> parent() override;
  // Always "Luau subshells are not supported yet".
  asio::awaitable<velkin::Result<std::shared_ptr<velkin::language::LanguageSession>>> create_child()
      override;
  bool supports_subshells() const override { return false; }

 private:
  NativeSession main_;
};

}  // namespace tolvar::native
