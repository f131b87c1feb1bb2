#include "native/session.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/oneshot.hpp>

#include "api/help.hpp"

namespace tolvar::native {

namespace json = platform::json;
namespace lang = velkin::language;
using platform::async::OneshotReceiver;

namespace {

constexpr std::string_view banner =
    "Luau with native skelda and ordane. Start with help(); use help('ex.edit_file') for function "
    "details. Globals persist; local variables are cell-local.";

// The worker's answer, or "channel closed" when it dropped the reply without one. Coroutines
// taking their state by value: the operations below build their job in plain code and return
// one of these (g++ 12 miscompiles lambdas and braced temporaries inside coroutines).
template <class T>
asio::awaitable<velkin::Result<T>> answer(OneshotReceiver<T> reply) {
  auto got = co_await reply.receive();
  if (!got) co_return velkin::Error(std::string(velkin::channel_closed));
  co_return std::move(*got);
}

asio::awaitable<velkin::Result<lang::ExecuteOutcome>> outcome(
    OneshotReceiver<velkin::Result<lang::ExecuteOutcome>> reply) {
  auto got = co_await reply.receive();
  if (!got) co_return velkin::Error(std::string(velkin::channel_closed));
  co_return std::move(*got);
}

asio::awaitable<velkin::Result<void>> acknowledged(OneshotReceiver<bool> reply) {
  auto got = co_await reply.receive();
  if (!got) co_return velkin::Error(std::string(velkin::channel_closed));
  co_return velkin::Result<void>();
}

template <class T>
asio::awaitable<velkin::Result<T>> failed(velkin::Error e) {
  co_return e;
}

// Sends the job `J` made of `payload` and a reply channel for the JSON value it is answered with.
template <class J, class... Payload>
asio::awaitable<velkin::Result<json::Value>> ask(const NativeSession& session,
                                                 Payload&&... payload) {
  auto reply = platform::async::oneshot<json::Value>();
  auto sent = session.send(J{std::forward<Payload>(payload)..., std::move(reply.first)});
  if (!sent) return failed<json::Value>(sent.error());
  return answer(std::move(reply.second));
}

// Starts the thread "luau" serving `jobs`. Not joined: nobody waits for it to end.
velkin::Result<void> launch(platform::async::Receiver<Job> jobs, Count count,
                            platform::async::OneshotSender<velkin::Result<void>> ready) {
  try {
    std::thread thread(
        [jobs = std::move(jobs), count = std::move(count), ready = std::move(ready)]() mutable {
          serve(std::move(jobs), std::move(count), std::move(ready));
        });
    // Named before it can be seen: a thread not yet run would carry the process's name.
    ::pthread_setname_np(thread.native_handle(), "luau");
    thread.detach();
  } catch (const std::system_error& e) {
    return velkin::Error(e.code().message());
  }
  return {};
}

}  // namespace

NativeSession::NativeSession(platform::async::Sender<Job> jobs, Count count)
    : jobs_(std::move(jobs)), count_(std::move(count)) {}

asio::awaitable<velkin::Result<NativeSession>> NativeSession::start() {
  auto jobs = platform::async::channel<Job>(platform::async::unbounded);
  auto ready = platform::async::oneshot<velkin::Result<void>>();
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  NativeSession session(std::move(jobs.first), count);
  auto launched = launch(std::move(jobs.second), count, std::move(ready.first));
  if (!launched) co_return launched.error();
  auto report = co_await ready.second.receive();
  if (!report) co_return velkin::Error(std::string(velkin::channel_closed));
  if (!*report) co_return report->error();
  co_return session;
}

velkin::Result<void> NativeSession::send(Job job) const {
  if (!jobs_.try_send(std::move(job)).sent()) return velkin::Error(std::string(worker_stopped));
  return {};
}

asio::awaitable<void> NativeSession::stop(std::chrono::milliseconds limit) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto reply = platform::async::oneshot<bool>();
  job::Shutdown shutdown{std::move(reply.first)};
  if (!send(std::move(shutdown))) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await (reply.second.receive() || timer.async_wait(asio::use_awaitable));
}

velkin::Result<lang::KernelInfo> NativeSession::kernel_info() {
  json::Object language;
  language.push_back("name", "luau");
  language.push_back("version", platform::luau::version());
  language.push_back("mimetype", "text/x-lua");
  language.push_back("file_extension", ".luau");
  language.push_back("codemirror_mode", "lua");
  return lang::KernelInfo{"tolvar-luau", std::string(help::version), std::string(banner),
                          json::Value(std::move(language))};
}

asio::awaitable<velkin::Result<lang::ExecuteOutcome>> NativeSession::execute(
    lang::ExecuteRequest request, lang::ExecutionContext context) {
  auto reply = platform::async::oneshot<velkin::Result<lang::ExecuteOutcome>>();
  auto sent = send(job::Execute{std::move(request), std::move(context), std::move(reply.first)});
  if (!sent) return failed<lang::ExecuteOutcome>(sent.error());
  return outcome(std::move(reply.second));
}

asio::awaitable<velkin::Result<json::Value>> NativeSession::complete(
    lang::CompleteRequest request) {
  return ask<job::Complete>(*this, std::move(request));
}

asio::awaitable<velkin::Result<json::Value>> NativeSession::inspect(lang::InspectRequest request) {
  return ask<job::Inspect>(*this, std::move(request));
}

asio::awaitable<velkin::Result<json::Value>> NativeSession::is_complete(
    lang::IsCompleteRequest request) {
  return ask<job::IsComplete>(*this, std::move(request));
}

asio::awaitable<velkin::Result<json::Value>> NativeSession::history(json::Value content) {
  return ask<job::History>(*this, std::move(content));
}

asio::awaitable<velkin::Result<json::Value>> NativeSession::comm_info(json::Value) {
  json::Object reply;
  reply.push_back("status", "ok");
  reply.push_back("comms", json::Value::object());
  co_return json::Value(std::move(reply));
}

asio::awaitable<velkin::Result<void>> NativeSession::message(lang::LanguageMessage,
                                                             lang::ExecutionContext) {
  co_return velkin::Result<void>();
}

asio::awaitable<velkin::Result<json::Value>> NativeSession::debug(json::Value) {
  json::Object response;
  response.push_back("success", false);
  response.push_back("message", "debugger not supported");
  json::Object reply;
  reply.push_back("response", std::move(response));
  reply.push_back("events", json::Value::array());
  co_return json::Value(std::move(reply));
}

asio::awaitable<velkin::Result<void>> NativeSession::shutdown() {
  auto reply = platform::async::oneshot<bool>();
  auto sent = send(job::Shutdown{std::move(reply.first)});
  if (!sent) return failed<void>(sent.error());
  return acknowledged(std::move(reply.second));
}

std::uint64_t NativeSession::execution_count() const {
  return count_->load(std::memory_order_acquire);
}

std::shared_ptr<lang::LanguageSession> NativeLanguage::parent() {
  return std::make_shared<NativeSession>(main_);
}

asio::awaitable<velkin::Result<std::shared_ptr<lang::LanguageSession>>>
NativeLanguage::create_child() {
  co_return velkin::Error("Luau subshells are not supported yet");
}

}  // namespace tolvar::native
