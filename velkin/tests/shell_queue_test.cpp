// A shell serving a scripted language, with its replies caught at the connection's writer: what
// the queue does around a failure, seen from a client that acts on each reply as it comes; the
// input an execution's context may ask for; and requests answered while a cell's output waits for
// a subscriber that does not read.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <pellum/socket.hpp>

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

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits, after the subscribers have gone, until the publisher has let go of them too: no
// connection task is left behind when the runtime stops.
asio::awaitable<void> wait_unlisted(const transport::Iopub& iopub,
                                    const velkin::wire::Session& wire) {
  const auto probe = wire.message("probe", json::Value::object());
  while (co_await iopub.subscriber_count() > 0) {
    (void)co_await iopub.publish(probe);
    co_await pause(5ms);
  }
}

// The next reply, unless `bound` passes first.
asio::awaitable<std::optional<Reply>> next_within(Client& client, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto r = co_await (client.next_written() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// The replies a client waits for, by the msg_id of their request.
struct Awaited {
  std::vector<std::string> ids;
  std::vector<Reply> answered;

  void take(Reply r) { answered.push_back(std::move(r)); }
  const Reply* find(const std::string& id) const {
    auto it = std::find_if(answered.begin(), answered.end(),
                           [&](const Reply& r) { return r.parent == id; });
    return it == answered.end() ? nullptr : &*it;
  }
  bool all() const {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return find(id); });
  }
};

asio::awaitable<void> read_replies(Client& client, Awaited& awaited) {
  while (!awaited.all()) awaited.take(co_await client.next_written());
}

// One iopub message as the checks below read it: its type, its parent's msg_id, and the execution
// state of a status or the number of a display.
struct Published {
  std::string msg_type;
  std::string parent;
  std::string detail;
};

// Reads until the status `last_parent` "idle", or until the subscriber is dropped.
asio::awaitable<void> read_iopub(pellum::socket::Sub& sub, velkin::wire::Session wire,
                                 std::string last_parent, std::vector<Published>& out) {
  for (;;) {
    auto frames = co_await sub.recv_multipart();
    EXPECT_TRUE(frames.has_value()) << "the subscriber was dropped";
    if (!frames) co_return;
    auto msg = wire.decode(*frames).value();
    const json::Value* parent = msg.parent_header.find("msg_id");
    Published item{msg.msg_type(), parent ? std::string(parent->as_string().value_or("")) : "", ""};
    if (const json::Value* st = msg.content.find("execution_state")) {
      item.detail = std::string(st->as_string().value_or(""));
    } else if (const json::Value* data = msg.content.find("data")) {
      item.detail = std::string(data->find("text/plain")->as_string().value_or(""));
    }
    const bool last = item.parent == last_parent && item.detail == "idle";
    out.push_back(std::move(item));
    if (last) co_return;
  }
}

// A subscriber stops reading while a cell floods iopub, so that the cell's output waits for room
// (as a gateway pacing the kernel to slow clients makes it wait). Requests answered beside the
// cell get their replies at once all the same; once the subscriber reads again it finds every
// output in order, the cell's idle after them, and each request's busy before its idle.
asio::awaitable<void> replies_beside_waiting_output() {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  const engine::KernelServices services =
      kernel_services(ex, engine::HoldTimeout(std::chrono::hours(1)));
  transport::tcp::acceptor listener(ex,
                                    transport::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  asio::co_spawn(ex, services.iopub.serve(std::move(listener)), asio::detached);
  // A small window, but not below one loopback segment: reading it all afterwards stays quick.
  auto sub = co_await pellum::socket::Sub::connect(fmt::format("127.0.0.1:{}", port), 128 << 10);
  EXPECT_TRUE(sub.has_value());
  if (!sub) co_return;
  while (co_await services.iopub.subscriber_count() == 0) co_await pause(5ms);

  auto gate = platform::async::channel<bool>(1);
  auto session = std::make_shared<ScriptSession>(std::move(gate.second));
  const std::shared_ptr<Flood> flood = session->flood_state();
  engine::ShellHandle shell = services.spawn_shell(session);
  Client client(shell, services.wire);
  Awaited awaited;
  const std::string cell = co_await client.send("execute_request", R"({"code": "flood"})");
  awaited.ids.push_back(cell);

  // Every buffer between the cell and the subscriber is full once the flood stops advancing. A
  // pause misjudged on a busy machine only lets the requests below go out before the output
  // waits; the replies are expected at once either way.
  for (std::uint64_t seen = 0, quiet = 0; quiet < 3;) {
    co_await pause(100ms);
    const std::uint64_t now = flood->shown.load();
    quiet = now == seen && now > 0 ? quiet + 1 : 0;
    seen = now;
  }

  // Well before the subscriber counts as stalled, so that it is still listed when it reads again.
  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(transport::subscriber_stall_limit / 2);
  const std::pair<std::string_view, std::string_view> requests[] = {
      {"kernel_info_request", "{}"}, {"complete_request", R"({"code": "x", "cursor_pos": 1})"}};
  for (const auto& [msg_type, content] : requests) {
    const std::string id = co_await client.send(msg_type, content);
    awaited.ids.push_back(id);
    const auto reply = co_await next_within(client, bound);
    if (reply) awaited.take(*reply);
    EXPECT_TRUE(reply && reply->parent == id && reply->msg_type == engine::reply_type(msg_type))
        << msg_type << " not answered while the output waits";
  }

  // The cell's reply comes once its output is out, so both are read at once.
  flood->stop = true;
  std::vector<Published> published;
  co_await (read_replies(client, awaited) && read_iopub(*sub, services.wire, cell, published));

  std::vector<std::string> want = {"status busy", "execute_input "};
  for (std::uint64_t i = 0; i < flood->shown.load(); ++i) {
    want.push_back("display_data " + std::to_string(i));
  }
  want.push_back("status idle");
  EXPECT_EQ(awaited.find(cell)->status, "ok");
  std::size_t counted = 0;
  for (const std::string& id : awaited.ids) {
    std::vector<std::string> of_request;
    for (const auto& m : published) {
      if (m.parent == id) of_request.push_back(m.msg_type + " " + m.detail);
    }
    counted += of_request.size();
    if (id == cell) {
      EXPECT_EQ(of_request, want);
    } else {
      EXPECT_EQ(of_request, (std::vector<std::string>{"status busy", "status idle"})) << id;
    }
  }
  EXPECT_EQ(published.size(), counted);
  co_await engine::stop_shell(std::move(shell), false);
  { const auto gone = std::move(*sub); }
  co_await wait_unlisted(services.iopub, services.wire);
}

TEST(Iopub, RequestsAreAnsweredWhileTheOutputWaits) {
  run_body(replies_beside_waiting_output);
}

// The number a status below carries as its execution state.
std::optional<std::uint64_t> status_number(const velkin::wire::Session& wire,
                                           const pellum::socket::Message& frames) {
  auto msg = wire.decode(frames);
  if (!msg) return std::nullopt;
  const json::Value* st = msg->content.find("execution_state");
  if (!st || !st->as_string()) return std::nullopt;
  return std::stoull(std::string(*st->as_string()));
}

// Statuses pass a full queue only within their allowance: a subscriber that reads nothing does not
// make them pile up without end. Past it they wait, until the stalled subscriber is let go and no
// other adopts its queue; what it had received is in order. One that reads gets them all.
asio::awaitable<void> statuses_past_a_stalled_subscriber() {
  const auto ex = co_await asio::this_coro::executor;
  const velkin::wire::Session wire("key", "kernel");
  transport::IopubLimits limits;
  limits.stall = 500ms;
  limits.status_bytes = 256 << 10;
  limits.grace = 200ms;
  const transport::Iopub iopub(wire, 1, limits);
  transport::tcp::acceptor listener(ex,
                                    transport::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
  asio::co_spawn(ex, iopub.serve(std::move(listener)), asio::detached);
  auto stalled = co_await pellum::socket::Sub::connect(address, 4096);
  auto reader = co_await pellum::socket::Sub::connect(address);
  EXPECT_TRUE(stalled && reader);
  if (!stalled || !reader) co_return;
  while (co_await iopub.subscriber_count() < 2) co_await pause(5ms);

  auto parent = wire.message("kernel_info_request", json::Value::object());
  // Statuses that fill the connection's buffers sooner: each carries this header as its parent.
  parent.header.push_back("pad", std::string(4096, 'x'));
  std::uint64_t sent = 0;
  // Far more than the stalled connection's buffers and queue hold.
  constexpr std::uint64_t most = 100000;
  while (sent < most && co_await iopub.subscriber_count() == 2) {
    for (int i = 0; i < 64; ++i, ++sent) {
      json::Object content;
      content.push_back("execution_state", std::to_string(sent));
      EXPECT_TRUE(
          co_await iopub.publish_status(wire.message("status", json::Value(content), &parent)));
    }
    for (std::uint64_t want = sent - 64; want < sent; ++want) {
      auto frames = co_await reader->recv_multipart();
      EXPECT_TRUE(frames && status_number(wire, *frames) == want) << want;
      if (!frames) co_return;
    }
  }
  EXPECT_LT(sent, most) << "the stalled subscriber was never dropped";
  EXPECT_EQ(co_await iopub.subscriber_count(), 1u);

  std::uint64_t got = 0;
  const velkin::wire::Session second("key", "client");  // has not seen the reader's signatures
  for (;;) {
    auto frames = co_await stalled->recv_multipart();
    if (!frames) break;
    EXPECT_EQ(status_number(second, *frames), got);
    ++got;
  }
  EXPECT_LT(got, sent);
  { const auto gone = std::move(*stalled); }
  { const auto gone = std::move(*reader); }
  co_await wait_unlisted(iopub, wire);
}

TEST(Iopub, StatusesPastTheirAllowanceWaitForAStalledSubscriber) {
  run_body(statuses_past_a_stalled_subscriber);
}

}  // namespace
