// A shell serving a scripted language, with its replies caught at the connection's writer: what
// the queue does around a failure, seen from a client that acts on each reply as it comes; and
// the input an execution's context may ask for.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "velkin/engine.hpp"

namespace {

namespace asio = boost::asio;
namespace json = platform::json;
namespace engine = velkin::engine;
namespace lang = velkin::language;
namespace transport = velkin::transport;
using velkin::Result;
using namespace std::chrono_literals;

// Cells: "wait ..." waits for the gate to open; a cell whose code holds "fail" fails.
class ScriptSession final : public lang::LanguageSession {
 public:
  explicit ScriptSession(platform::async::Receiver<bool> gate) : gate_(std::move(gate)) {}

  Result<lang::KernelInfo> kernel_info() override {
    return lang::KernelInfo{"script", "1", "", json::Value::object()};
  }
  asio::awaitable<Result<lang::ExecuteOutcome>> execute(lang::ExecuteRequest req,
                                                        lang::ExecutionContext) override {
    if (req.code.starts_with("wait")) (void)co_await gate_.receive();
    lang::ExecuteOutcome out;
    out.execution_count = ++count_;
    if (req.code.find("fail") != std::string::npos) {
      out.error = lang::LanguageError{"ScriptError", "failed", {}};
    }
    co_return out;
  }
  asio::awaitable<Result<json::Value>> complete(lang::CompleteRequest) override {
    co_return json::Value::object();
  }
  asio::awaitable<Result<json::Value>> inspect(lang::InspectRequest) override {
    co_return json::Value::object();
  }
  asio::awaitable<Result<json::Value>> is_complete(lang::IsCompleteRequest) override {
    co_return json::Value::object();
  }
  asio::awaitable<Result<json::Value>> history(json::Value) override {
    co_return json::Value::object();
  }
  asio::awaitable<Result<json::Value>> comm_info(json::Value) override {
    co_return json::Value::object();
  }
  asio::awaitable<Result<void>> message(lang::LanguageMessage, lang::ExecutionContext) override {
    co_return Result<void>();
  }
  asio::awaitable<Result<json::Value>> debug(json::Value) override {
    co_return json::Value::object();
  }
  asio::awaitable<Result<void>> shutdown() override { co_return Result<void>(); }
  std::uint64_t execution_count() const override { return count_.load(); }

 private:
  platform::async::Receiver<bool> gate_;
  std::atomic<std::uint64_t> count_{0};
};

// Runs `body` on a two-thread io_context until it returns; the kernel's servers it starts are
// dropped with the context.
template <class F>
void run_body(F body) {
  asio::io_context io(2);
  bool finished = false;
  std::exception_ptr failure;
  asio::steady_timer guard(io, 120s);  // generous: a loaded machine runs the sanitizer build
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io.get_executor(), body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  ASSERT_TRUE(finished) << "the test body did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// The ways an execute_request fails and stops the queue behind it.
enum class Failure { cell, missing_code, released_with_error, hold_expired, hold_interrupted };

struct Reply {
  std::string msg_type;
  std::string parent;
  std::string status;
};

class Client {
 public:
  Client(engine::ShellHandle& shell, velkin::wire::Session wire)
      : shell_(shell), wire_(std::move(wire)), sink_(writer_.first) {}

  asio::awaitable<std::string> send(std::string_view msg_type, std::string_view content,
                                    std::string_view metadata = "{}") {
    auto msg = wire_.message(msg_type, json::parse(content).value());
    msg.metadata = *json::parse(metadata).value().if_object();
    std::string id(*msg.header.find("msg_id")->as_string());
    transport::Inbound in{std::move(msg), sink_, pellum::Bytes::copy("client")};
    (void)co_await shell_.inbound.send(std::move(in));
    co_return id;
  }

  // The next reply, as the connection's writer takes it; the shell's send completes only at
  // `written`.
  asio::awaitable<Reply> next() {
    auto req = co_await writer_.second.receive();
    pending_ = std::move(req->done);
    auto msg = wire_.decode(req->frames).value();
    const json::Value* status = msg.content.find("status");
    co_return Reply{msg.msg_type(), std::string(*msg.parent_header.find("msg_id")->as_string()),
                    status && status->as_string() ? std::string(*status->as_string()) : ""};
  }
  void written() {
    if (pending_) (void)pending_->send(Result<void>());
    pending_.reset();
  }
  asio::awaitable<Reply> next_written() {
    auto r = co_await next();
    written();
    co_return r;
  }

 private:
  engine::ShellHandle& shell_;
  velkin::wire::Session wire_;
  std::pair<platform::async::Sender<transport::SendRequest>,
            platform::async::Receiver<transport::SendRequest>>
      writer_ = platform::async::channel<transport::SendRequest>(16);
  transport::ReplySink sink_;
  std::optional<platform::async::OneshotSender<Result<void>>> pending_;
};

// A kernel's services without its shell and control servers: iopub has no subscribers, and
// the stdin socket listens on a free loopback port. Subshell commands go nowhere.
engine::KernelServices kernel_services(const asio::any_io_executor& ex,
                                       engine::HoldTimeout hold_timeout) {
  velkin::wire::Session wire("key", "kernel");
  transport::tcp::acceptor stdin_listener(
      ex, transport::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto commands = platform::async::channel<lang::SessionCommand>(platform::async::unbounded);
  return engine::KernelServices{wire,
                                transport::Iopub(wire, 16),
                                engine::Stdin::start(std::move(stdin_listener), wire),
                                std::make_shared<const json::Value>(json::Value::object()),
                                16,
                                hold_timeout,
                                commands.first,
                                false,
                                ex};
}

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
  const engine::ShellServices services{std::make_shared<ScriptSession>(std::move(gate.second)),
                                       k.iopub,
                                       k.stdin_channel,
                                       k.wire,
                                       k.connection,
                                       k.commands,
                                       k.qmax,
                                       k.hold_timeout,
                                       k.subshells,
                                       k.executor};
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
