// A shell serving a scripted language, with its replies caught at the connection's writer: what
// the queue does around a failure, seen from a client that acts on each reply as it comes; and
// the input an execution's context may ask for.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "script_kernel.hpp"
#include "velkin/engine.hpp"

namespace {

using namespace script_kernel;

// The ways an execute_request fails and stops the queue behind it.
enum class Failure { cell, missing_code, released_with_error, hold_expired, hold_interrupted };

// Drives one failure: `queued` waits behind it and is aborted; `after`, sent once the client has
// the failure's error reply (before that reply has even been written out), runs.
asio::awaitable<void> failure_case(Failure failure) {
  const engine::KernelServices services = kernel_services(
      co_await asio::this_coro::executor, failure == Failure::hold_expired
                                              ? engine::HoldTimeout(std::chrono::nanoseconds(0))
                                              : engine::HoldTimeout(std::chrono::hours(1)));
  const velkin::wire::Session& wire = services.wire;
  auto gate = platform::async::channel<bool>(4);
  engine::ShellHandle shell =
      services.spawn_shell(std::make_shared<ScriptSession>(std::move(gate.second)));
  Client client(shell, wire);
  const std::string held_meta = R"({"hold": true})";

  std::string failing;
  std::string queued;
  if (failure == Failure::cell) {
    failing = co_await client.send("execute_request", R"({"code": "wait fail"})");
    queued = co_await client.send("execute_request", R"({"code": "queued"})");
    (void)gate.first.try_send(true);
  } else if (failure == Failure::missing_code || failure == Failure::hold_expired) {
    // Behind a running cell, so that the failing request and `queued` are both in the queue
    // when the cell ends. The hold outranks `queued`, which then waits behind it.
    const std::string running = co_await client.send("execute_request", R"({"code": "wait"})");
    if (failure == Failure::missing_code) {
      failing = co_await client.send("execute_request", "{}");
      queued = co_await client.send("execute_request", R"({"code": "queued"})");
    } else {
      failing = co_await client.send("execute_request", R"({"code": "held"})", held_meta);
      queued =
          co_await client.send("execute_request", R"({"code": "queued"})", R"({"priority": -1})");
    }
    (void)gate.first.try_send(true);
    auto first = co_await client.next_written();
    EXPECT_EQ(first.parent, running);
    EXPECT_EQ(first.status, "ok");
  } else {
    failing = co_await client.send("execute_request", R"({"code": "held"})", held_meta);
    queued = co_await client.send("execute_request", R"({"code": "queued"})");
    // Answered once the hold has been taken: it came first.
    const std::string info = co_await client.send("kernel_info_request", "{}");
    EXPECT_EQ((co_await client.next_written()).parent, info);
    if (failure == Failure::released_with_error) {
      auto tx_rx = platform::async::oneshot<bool>();
      engine::ShellControl release =
          engine::shell_control::Release{failing, "error", std::move(tx_rx.first)};
      (void)co_await shell.control.send(std::move(release));
    } else {
      engine::ShellControl interrupt = engine::shell_control::Interrupt{};
      (void)co_await shell.control.send(std::move(interrupt));
    }
  }

  const Reply error = co_await client.next();
  EXPECT_EQ(error.msg_type, "execute_reply");
  EXPECT_EQ(error.parent, failing);
  EXPECT_EQ(error.status, "error");
  const std::string after = co_await client.send("execute_request", R"({"code": "after"})");
  client.written();

  std::string queued_status;
  std::string after_status;
  while (queued_status.empty() || after_status.empty()) {
    const Reply r = co_await client.next_written();
    if (r.parent == queued) queued_status = r.status;
    if (r.parent == after) after_status = r.status;
  }
  EXPECT_EQ(queued_status, "aborted");
  EXPECT_EQ(after_status, "ok");
  co_await engine::stop_shell(std::move(shell), false);
}

TEST(ShellQueue, RequestSentOnceTheFailureIsAnsweredRuns) {
  const Failure failures[] = {Failure::cell, Failure::missing_code, Failure::released_with_error,
                              Failure::hold_expired, Failure::hold_interrupted};
  for (Failure f : failures) {
    SCOPED_TRACE(static_cast<int>(f));
    run_body([f] { return failure_case(f); });
  }
}

void ask_for_input(lang::ExecutionContext ctx,
                   platform::async::OneshotSender<Result<std::string>> answer) {
  (void)answer.send(ctx.input_blocking("p", false));
}

// Input is refused at once, with nothing sent on stdin, outside an execution and for an execution
// whose request does not allow it.
asio::awaitable<void> refused_inputs() {
  const engine::KernelServices k = kernel_services(co_await asio::this_coro::executor, {});
  auto gate = platform::async::channel<bool>(1);
  const engine::ShellServices services =
      shell_services(k, std::make_shared<ScriptSession>(std::move(gate.second)));
  struct Case {
    std::optional<pellum::Bytes> identity;
    std::string_view content;
    std::string_view failure;
  };
  const Case cases[] = {
      {std::nullopt, R"({"comm_id": "c"})", "input is unavailable outside execution"},
      {pellum::Bytes::copy("client"), R"({"code": "", "allow_stdin": false})",
       "input is unavailable: allow_stdin is false"},
  };
  for (const auto& c : cases) {
    const auto request = k.wire.message("execute_request", json::parse(c.content).value());
    auto ctx = services.output_context(request, c.identity, false, lang::ExecutionInterrupt());
    auto tx_rx = platform::async::oneshot<Result<std::string>>();
    std::thread asker(ask_for_input, ctx, std::move(tx_rx.first));
    auto answer = co_await tx_rx.second.receive();
    asker.join();
    EXPECT_TRUE(answer && !*answer && answer->error().message() == c.failure) << c.failure;
  }
}

TEST(Input, RefusedWithoutAnExecutionThatAllowsIt) {
  run_body(refused_inputs);
}

}  // namespace
