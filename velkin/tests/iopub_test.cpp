// The iopub publisher's limits, with short time limits: a queue bounded in bytes, a subscriber let
// go only when it takes nothing, and its queue handed whole to the next subscriber.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <pellum/socket.hpp>

#include "script_kernel.hpp"

namespace {

using namespace script_kernel;

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A publisher serving on a free loopback port.
struct Served {
  velkin::wire::Session wire{"key", "kernel"};
  transport::Iopub iopub;
  std::string address;
};

asio::awaitable<std::unique_ptr<Served>> serve(std::size_t qmax, transport::IopubLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  auto s = std::unique_ptr<Served>(
      new Served{velkin::wire::Session("key", "kernel"),
                 transport::Iopub(velkin::wire::Session("key", "kernel"), qmax, limits), ""});
  transport::tcp::acceptor listener(ex,
                                    transport::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  s->address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
  asio::co_spawn(ex, s->iopub.serve(std::move(listener)), asio::detached);
  co_return s;
}

velkin::wire::Message numbered(const velkin::wire::Session& wire, std::uint64_t n,
                               std::size_t pad) {
  json::Object content;
  content.push_back("n", n);
  content.push_back("pad", std::string(pad, 'x'));
  return wire.message("display_data", json::Value(std::move(content)));
}

// The number a message carries, or nullopt for any other message (a status, a welcome).
std::optional<std::uint64_t> number_of(const velkin::wire::Session& wire,
                                       const pellum::socket::Message& frames) {
  auto msg = wire.decode(frames);
  EXPECT_TRUE(msg) << "a message did not decode";
  if (!msg) return std::nullopt;
  const json::Value* n = msg->content.find("n");
  if (!n) return std::nullopt;
  return n->as_uint64();
}

// Publishes `count` numbered messages on a task of its own, counting those published.
asio::awaitable<void> publish_numbered(const transport::Iopub& iopub,
                                       const velkin::wire::Session& wire, std::uint64_t count,
                                       std::size_t pad, std::shared_ptr<std::atomic<int>> done) {
  for (std::uint64_t i = 0; i < count; ++i) {
    EXPECT_TRUE(co_await iopub.publish(numbered(wire, i, pad)));
    done->fetch_add(1);
  }
}

// Returns once `done` has not moved for `quiet`.
asio::awaitable<int> settled(const std::atomic<int>& done, std::chrono::milliseconds quiet) {
  for (int seen = -1;;) {
    co_await nap(quiet);
    const int now = done.load();
    if (now == seen) co_return now;
    seen = now;
  }
}

// A subscriber that reads nothing holds back a publisher once its queue holds the byte bound,
// however few messages that is: the cell waits instead of filling memory. Once it reads, every
// message comes, in order.
asio::awaitable<void> byte_bound_holds_the_publisher() {
  transport::IopubLimits limits;
  limits.bytes = 1 << 20;
  auto s = co_await serve(1000, limits);
  auto sub = co_await pellum::socket::Sub::connect(s->address, 4096);
  EXPECT_TRUE(sub);
  if (!sub) co_return;
  while (co_await s->iopub.subscriber_count() == 0) co_await nap(5ms);
  constexpr std::uint64_t count = 200;
  constexpr std::size_t pad = 256 << 10;  // 50 MiB in all
  auto done = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(co_await asio::this_coro::executor,
                 publish_numbered(s->iopub, s->wire, count, pad, done), asio::detached);
  const int held = co_await settled(*done, 300ms);
  // The queue's MiB, the connection's buffers (a few MiB on loopback) and one message.
  EXPECT_LT(static_cast<std::size_t>(held) * pad, std::size_t{16} << 20) << held;
  for (std::uint64_t want = 0; want < count; ++want) {
    auto frames = co_await sub->recv_multipart();
    EXPECT_TRUE(frames);
    if (!frames) co_return;
    EXPECT_EQ(number_of(s->wire, *frames), want);
  }
  co_await unsubscribe(s->iopub, s->wire, std::move(*sub));
}

TEST(IopubLimits, TheByteBoundHoldsThePublisher) {
  run_body(byte_bound_holds_the_publisher);
}

// A subscriber let go for stalling leaves its queue to the next one: what the first had whole and
// what the second gets are every message once, in order, with the statuses published meanwhile
// (the idle among them) after them.
asio::awaitable<void> orphan_handed_to_the_next_subscriber() {
  transport::IopubLimits limits;
  limits.stall = 300ms;
  limits.grace = 60s;  // longer than the test: the second subscriber always comes in time
  auto s = co_await serve(4, limits);
  auto stalled = co_await pellum::socket::Sub::connect(s->address, 4096);
  EXPECT_TRUE(stalled);
  if (!stalled) co_return;
  while (co_await s->iopub.subscriber_count() == 0) co_await nap(5ms);
  constexpr std::uint64_t count = 100;
  constexpr std::size_t pad = 64 << 10;  // past the connection's buffers, and the queue's bound
  auto done = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(co_await asio::this_coro::executor,
                 publish_numbered(s->iopub, s->wire, count, pad, done), asio::detached);
  // The subscriber is let go (its queue stays listed), and publishes fill its queue meanwhile:
  // the publisher then waits for a subscriber, far longer than the stall limit.
  co_await settled(*done, 2000ms);
  EXPECT_LT(done->load(), static_cast<int>(count));
  EXPECT_EQ(co_await s->iopub.subscriber_count(), 1u);

  auto next = co_await pellum::socket::Sub::connect(s->address);
  EXPECT_TRUE(next);
  if (!next) co_return;
  std::vector<std::uint64_t> first;
  for (;;) {
    auto frames = co_await stalled->recv_multipart();
    if (!frames) break;  // cut after what was on its socket, maybe within a message
    if (auto n = number_of(s->wire, *frames)) first.push_back(*n);
  }
  json::Object idle;
  idle.push_back("execution_state", "idle");
  std::vector<std::uint64_t> second;
  for (bool status_sent = false;;) {
    if (!status_sent && done->load() == static_cast<int>(count)) {
      EXPECT_TRUE(co_await s->iopub.publish_status(s->wire.message("status", json::Value(idle))));
      status_sent = true;
    }
    auto frames = co_await next->recv_multipart();
    EXPECT_TRUE(frames);
    if (!frames) co_return;
    auto msg = s->wire.decode(*frames);
    EXPECT_TRUE(msg);
    if (!msg || msg->msg_type() == "status") break;
    second.push_back(msg->content.find("n")->as_uint64().value_or(count));
  }
  EXPECT_FALSE(first.empty());
  std::vector<std::uint64_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  std::vector<std::uint64_t> want(count);
  for (std::uint64_t i = 0; i < count; ++i) want[i] = i;
  EXPECT_EQ(all, want) << "first had " << first.size() << ", the next " << second.size();
  { const auto gone = std::move(*stalled); }
  co_await unsubscribe(s->iopub, s->wire, std::move(*next));
}

TEST(IopubLimits, ASubscriberLetGoLeavesItsQueueToTheNext) {
  run_body(orphan_handed_to_the_next_subscriber);
}

// Statuses past a full queue and past their allowance wait for a subscriber that reads, however
// many: it is never let go, and it gets every status in order.
asio::awaitable<void> statuses_wait_for_a_reader_that_progresses() {
  transport::IopubLimits limits;
  limits.stall = 400ms;
  limits.status_bytes = 16 << 10;
  auto s = co_await serve(2, limits);
  auto sub = co_await pellum::socket::Sub::connect(s->address, 4096);
  EXPECT_TRUE(sub);
  if (!sub) co_return;
  while (co_await s->iopub.subscriber_count() == 0) co_await nap(5ms);
  // Some 12 MiB: far past the allowance and what the connection's buffers hold.
  constexpr int count = 3000;
  auto published = std::make_shared<std::atomic<int>>(0);
  auto statuses = [](const Served& served, int n,
                     std::shared_ptr<std::atomic<int>> published) -> asio::awaitable<void> {
    auto parent = served.wire.message("kernel_info_request", json::Value::object());
    parent.header.push_back("pad", std::string(4096, 'x'));
    for (int i = 0; i < n; ++i) {
      json::Object content;
      content.push_back("execution_state", std::to_string(i));
      EXPECT_TRUE(co_await served.iopub.publish_status(
          served.wire.message("status", json::Value(std::move(content)), &parent)));
      published->fetch_add(1);
    }
  };
  asio::co_spawn(co_await asio::this_coro::executor, statuses(*s, count, published),
                 asio::detached);
  bool waited = false;
  for (int want = 0; want < count; ++want) {
    // A slow reader: the statuses wait for it.
    if (want % 100 == 0) {
      co_await nap(20ms);
      waited = waited || published->load() < count;
    }
    auto frames = co_await sub->recv_multipart();
    EXPECT_TRUE(frames) << "the subscriber was let go at " << want;
    if (!frames) co_return;
    auto msg = s->wire.decode(*frames);
    EXPECT_TRUE(msg && msg->content.find("execution_state")->as_string() == std::to_string(want));
  }
  EXPECT_TRUE(waited);
  co_await unsubscribe(s->iopub, s->wire, std::move(*sub));
}

TEST(IopubLimits, StatusesPastTheAllowanceWaitForAReader) {
  run_body(statuses_wait_for_a_reader_that_progresses);
}

}  // namespace
