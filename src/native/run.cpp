#include <signal.h>

#include <chrono>
#include <memory>
#include <utility>

#include <velkin/engine.hpp>

#include "native/native.hpp"
#include "native/session.hpp"

namespace tolvar::native {

namespace {

// How long the worker gets to tear down after the kernel has ended without doing it.
constexpr std::chrono::seconds teardown_limit{1};

}  // namespace

boost::asio::awaitable<velkin::Result<void>> run(std::vector<std::string> args) {
  if (args.size() != 2 || args[0] != "-f") co_return velkin::Error(std::string(usage));
  // A write into a pipe whose reader is gone (a cell's child) fails with EPIPE instead of ending
  // the kernel; children get the default disposition back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  auto session = co_await NativeSession::start();
  if (!session) co_return session.error();
  std::unique_ptr<velkin::language::Language> language = std::make_unique<NativeLanguage>(*session);
  auto result = co_await velkin::engine::run_kernel(std::move(args[1]), std::move(language));
  // Every stop of the kernel (a shutdown request, SIGTERM) shuts the main session down, which
  // tears the worker down; after a failure the worker still goes first, before the process ends.
  co_await session->stop(teardown_limit);
  co_return result;
}

}  // namespace tolvar::native
