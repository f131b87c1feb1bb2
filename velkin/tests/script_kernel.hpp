#pragma once

// A kernel's services around a scripted language, for driving a shell or an output context from a
// test: the language, a runner for the test body, a client whose replies are caught at the
// connection's writer, and an iopub subscriber.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pellum/socket.hpp>

#include "velkin/engine.hpp"

namespace script_kernel {

namespace asio = boost::asio;
namespace json = platform::json;
namespace engine = velkin::engine;
namespace lang = velkin::language;
namespace transport = velkin::transport;
using velkin::Result;
using namespace std::chrono_literals;

// What a "flood" cell has shown, and the flag that ends it.
struct Flood {
  std::atomic<std::uint64_t> shown{0};
  std::atomic<bool> stop{false};
};

// Displays numbered 64 KB items one after another until told to stop, on a thread of its own as a
// language's worker would.
inline void flood(lang::ExecutionContext ctx, std::shared_ptr<Flood> state,
                  platform::async::OneshotSender<bool> done) {
  {
    const lang::ExecutionContext out = std::move(ctx);
    const std::string pad(64 << 10, 'x');
    for (std::uint64_t i = 0; !state->stop.load();) {
      json::Object data;
      data.push_back("text/plain", std::to_string(i));
      data.push_back("text/x-pad", pad);
      json::Object content;
      content.push_back("data", json::Value(std::move(data)));
      if (!out.emit_blocking(lang::event::Display{json::Value(std::move(content)), {}})) break;
      state->shown.store(++i);
    }
  }
  (void)done.send(true);
}

// Cells: "wait ..." waits for the gate to open; a cell whose code holds "fail" fails. "display N",
// "result N" and "error N" display, return or fail with a text of N bytes ("error" with a
// traceback of that text and one more line).
class ScriptSession final : public lang::LanguageSession {
 public:
  explicit ScriptSession(platform::async::Receiver<bool> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<Flood> flood_state() const { return flood_; }

  Result<lang::KernelInfo> kernel_info() override {
    return lang::KernelInfo{"script", "1", "", json::Value::object()};
  }
  asio::awaitable<Result<lang::ExecuteOutcome>> execute(lang::ExecuteRequest req,
                                                        lang::ExecutionContext ctx) override {
    if (req.code.starts_with("wait")) (void)co_await gate_.receive();
    if (req.code == "flood") {
      auto tx_rx = platform::async::oneshot<bool>();
      // Detached: it owns what it uses, and its last act is the signal awaited here.
      std::thread(flood, ctx, flood_, std::move(tx_rx.first)).detach();
      (void)co_await tx_rx.second.receive();
    }
    lang::ExecuteOutcome out;
    out.execution_count = ++count_;
    const std::size_t space = req.code.find(' ');
    const std::string verb = req.code.substr(0, space);
    const std::string big = verb == "display" || verb == "result" || verb == "error"
                                ? std::string(std::stoul(req.code.substr(space + 1)), 'x')
                                : std::string();
    if (verb == "display") {
      json::Object data;
      data.push_back("text/plain", big);
      json::Object content;
      content.push_back("data", json::Value(std::move(data)));
      // The queue has room for it: this does not block the runtime's thread.
      (void)ctx.emit_blocking(lang::event::Display{json::Value(std::move(content)), {}});
    } else if (verb == "result") {
      json::Object data;
      data.push_back("text/plain", big);
      out.result = json::Value(std::move(data));
    } else if (verb == "error") {
      out.error = lang::LanguageError{"ScriptError", big, {big, "second line"}};
    } else if (req.code.find("fail") != std::string::npos) {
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
  std::shared_ptr<Flood> flood_ = std::make_shared<Flood>();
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

struct Reply {
  std::string msg_type;
  std::string parent;
  std::string status;
  json::Value content;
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
                    status && status->as_string() ? std::string(*status->as_string()) : "",
                    std::move(msg.content)};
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

// A kernel's services without its shell and control servers: iopub has no subscribers (see
// `subscribe`), and the stdin socket listens on a free loopback port. Subshell commands go
// nowhere. `qmax` bounds the iopub and output queues.
inline engine::KernelServices kernel_services(const asio::any_io_executor& ex,
                                              engine::HoldTimeout hold_timeout,
                                              std::size_t qmax = 16) {
  velkin::wire::Session wire("key", "kernel");
  transport::tcp::acceptor stdin_listener(
      ex, transport::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto commands = platform::async::channel<lang::SessionCommand>(platform::async::unbounded);
  return engine::KernelServices{wire,
                                transport::Iopub(wire, qmax),
                                engine::Stdin::start(std::move(stdin_listener), wire),
                                std::make_shared<const json::Value>(json::Value::object()),
                                qmax,
                                hold_timeout,
                                commands.first,
                                false,
                                ex};
}

// The services of one shell of `k` serving `session`.
inline engine::ShellServices shell_services(const engine::KernelServices& k,
                                            std::shared_ptr<lang::LanguageSession> session) {
  return engine::ShellServices{std::move(session), k.iopub,    k.stdin_channel, k.wire,
                               k.connection,       k.commands, k.qmax,          k.hold_timeout,
                               k.subshells,        k.executor};
}

// Serves `iopub` on a free loopback port and connects a subscriber, which gets everything
// published from its return on.
inline asio::awaitable<pellum::socket::Sub> subscribe(const transport::Iopub& iopub) {
  const auto ex = co_await asio::this_coro::executor;
  transport::tcp::acceptor listener(ex,
                                    transport::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  asio::co_spawn(
      ex,
      [](transport::Iopub io, transport::tcp::acceptor l) -> asio::awaitable<void> {
        (void)co_await io.serve(std::move(l));
      }(iopub, std::move(listener)),
      [](std::exception_ptr) {});
  auto sub = co_await pellum::socket::Sub::connect(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(sub);
  // Listed before it is welcomed.
  EXPECT_TRUE(co_await sub->subscribe(pellum::Bytes()));
  EXPECT_TRUE(co_await sub->recv_multipart());
  co_return std::move(*sub);
}

// Closes `sub` and waits until `iopub` has unlisted it, so that none of its tasks is left running
// when the test body returns. A subscriber is unlisted by the first publish after it has gone.
inline asio::awaitable<void> unsubscribe(const transport::Iopub& iopub,
                                         const velkin::wire::Session& wire,
                                         pellum::socket::Sub sub) {
  { const auto gone = std::move(sub); }
  const auto notice = wire.message("status", json::parse(R"({"execution_state": "idle"})").value());
  while (co_await iopub.subscriber_count() > 0) {
    (void)co_await iopub.publish(notice);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace script_kernel
