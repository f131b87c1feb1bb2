// The multiplexer with client queues and taps attached directly, in front of an in-memory
// kernel.
#include "kernels/mux.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kernel_support.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::testing {
namespace {

using mux::ClientQueue;
using mux::KernelMux;
using platform::async::Receiver;

struct Client {
  std::shared_ptr<ClientQueue> queue;
  Receiver<session::Frame> rx;
};

Client attach(KernelMux& m, const std::string& id, std::size_t cap = 1000) {
  auto [queue, rx] = ClientQueue::make(cap);
  m.attach(id, queue);
  return {std::move(queue), std::move(rx)};
}

std::shared_ptr<KernelMux> make_mux(const asio::any_io_executor& ex) {
  return std::make_shared<KernelMux>(ex, velkin::wire::Session("", "tolvar"),
                                     watch::Watch::create("/").first, std::nullopt, 1000);
}

// A multiplexer in front of an in-memory kernel, pumping, with clients "A" and "B" and one tap.
struct Rig {
  explicit Rig(const asio::any_io_executor& io, const std::string& tap_id = "internal-1")
      : m(make_mux(io)), a(attach(*m, "A")), b(attach(*m, "B")) {
    auto [tap_tx, tap_rx] = platform::async::channel<session::Msg>(platform::async::unbounded);
    m->add_tap(tap_id, std::move(tap_tx));
    tap.emplace(std::move(tap_rx));
    m->start(kernel.channels, std::move(kernel.rx));
  }

  FakeKernel kernel;
  std::shared_ptr<KernelMux> m;
  Client a;
  Client b;
  std::optional<Receiver<session::Msg>> tap;
};

// The msg_id of the message a client frame carries.
std::string frame_msg_id(const session::Frame& f) {
  return text_at(frame_json(f), {"header", "msg_id"});
}

asio::awaitable<bool> fired(ClientQueue& q, std::chrono::milliseconds bound) {
  co_return co_await platform::async::within(q.overflowed(), bound);
}

TEST(KernelMux, RepliesGoOnlyToTheSessionTheParentNames) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io, "T");
    auto& [kernel, m, a, b, tap] = rig;
    auto& tap_rx = *tap;
    auto t_client = attach(*m, "T");

    struct Step {
      const char* id;
      std::optional<std::string> session;
    } steps[] = {{"r1", "A"}, {"r2", "nobody"}, {"r3", std::nullopt},
                 {"r4", "T"}, {"r5", "B"},      {"r6", "A"}};
    for (const auto& s : steps) {
      auto msg = kernel.message("execute_reply", json::Object{{"id", s.id}}, s.session, "p");
      CO_ASSERT_TRUE(co_await kernel.emit("shell", msg));
    }
    // One channel's messages are routed in order, so what a queue holds before its last
    // expected message is everything it will get.
    auto a1 = co_await next_of(a.rx);
    auto a2 = co_await next_of(a.rx);
    auto b1 = co_await next_of(b.rx);
    CO_ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(text_at(frame_json(*a1), {"content", "id"}), "r1");
    EXPECT_EQ(text_at(frame_json(*a2), {"content", "id"}), "r6");
    EXPECT_EQ(text_at(frame_json(*b1), {"content", "id"}), "r5");
    EXPECT_EQ(text_at(frame_json(*a1), {"channel"}), "shell");
    // The tap of a session wins over a client with the same id.
    auto tapped = co_await next_of(tap_rx);
    CO_ASSERT_TRUE(tapped);
    EXPECT_EQ(text_at(json::Value(tapped->msg.content), {"id"}), "r4");
    EXPECT_EQ(tapped->channel, "shell");
    EXPECT_EQ(t_client.rx.try_receive().status, platform::async::ReceiveStatus::empty);
    EXPECT_EQ(tap_rx.try_receive().status, platform::async::ReceiveStatus::empty);
    EXPECT_EQ(a.rx.try_receive().status, platform::async::ReceiveStatus::empty);
    co_await m->close();
  });
}

TEST(KernelMux, IopubReachesEveryQueueAsOneSharedFrameAndTracksStatus) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io);
    auto& [kernel, m, a, b, tap] = rig;
    auto& tap_rx = *tap;
    EXPECT_EQ(m->status(), "starting");

    auto busy = kernel.message("status", json::Object{{"execution_state", "busy"}}, "X", "p1");
    CO_ASSERT_TRUE(co_await kernel.emit("iopub", busy));
    auto stream =
        kernel.message("stream", json::Object{{"name", "stdout"}, {"text", "hi"}}, "X", "p1");
    CO_ASSERT_TRUE(co_await kernel.emit("iopub", stream));

    for (const auto& want : {msg_id_of(busy), msg_id_of(stream)}) {
      auto fa = co_await next_of(a.rx);
      auto fb = co_await next_of(b.rx);
      auto ft = co_await next_of(tap_rx);
      CO_ASSERT_TRUE(fa && fb && ft);
      EXPECT_EQ(frame_msg_id(*fa), want);
      EXPECT_EQ(msg_id_of(ft->msg), want);
      EXPECT_EQ(ft->channel, "iopub");
      // Encoded once: both clients hold the same bytes.
      EXPECT_TRUE(fa->data.shares_block_with(fb->data));
      EXPECT_EQ(fa->data, fb->data);
    }
    EXPECT_EQ(m->status(), "busy");

    // A message that fails verification reaches no one.
    velkin::wire::Session stranger("another key", "x");
    auto forged = stranger.encode(kernel.message("stream", json::Object{{"text", "forged"}}));
    CO_ASSERT_TRUE(forged.has_value());
    CO_ASSERT_TRUE(co_await kernel.emit_raw("iopub", std::move(*forged)));
    auto idle = kernel.message("status", json::Object{{"execution_state", "idle"}}, "X", "p1");
    CO_ASSERT_TRUE(co_await kernel.emit("iopub", idle));
    auto next = co_await next_of(a.rx);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(frame_msg_id(*next), msg_id_of(idle));
    co_await m->close();
  });
}

TEST(KernelMux, AFullQueueLosesTheNextFrameAndOverflowsWhileOthersGetIt) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto m = make_mux(io);
    auto stalled = attach(*m, "stalled");
    auto reader = attach(*m, "reader");
    m->start(kernel.channels, std::move(kernel.rx));

    constexpr int total = 1001;
    std::vector<std::string> ids;
    for (int i = 0; i < total; ++i) {
      auto msg = kernel.message("stream", json::Object{{"n", i}}, "X", "p");
      ids.push_back(msg_id_of(msg));
      CO_ASSERT_TRUE(co_await kernel.emit("iopub", msg));
      auto got = co_await next_of(reader.rx);
      CO_ASSERT_TRUE(got);
      CO_ASSERT_TRUE(frame_msg_id(*got) == ids.back());
    }
    EXPECT_TRUE(co_await fired(*stalled.queue, std::chrono::seconds(20)));
    // Exactly the first thousand are kept.
    int kept = 0;
    for (auto f = stalled.rx.try_receive(); f.value; f = stalled.rx.try_receive()) {
      EXPECT_EQ(frame_msg_id(*f.value), ids[kept]);
      ++kept;
    }
    EXPECT_EQ(kept, 1000);
    // The reader's queue never overflowed.
    EXPECT_FALSE(co_await fired(*reader.queue, std::chrono::milliseconds(50)));
    co_await m->close();
  });
}

TEST(KernelMux, ClientsSurviveAChannelSwapAndHearMadeUpStatuses) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel before;
    auto m = make_mux(io);
    auto a = attach(*m, "A");
    m->start(before.channels, std::move(before.rx));

    m->synthesize_status("restarting");
    co_await m->stop_channels();
    // The old pumps are gone: nothing takes from the old kernel's queues any more.
    EXPECT_FALSE(co_await before.emit("iopub", before.message("stream", json::Object{})));
    FakeKernel after;
    m->start(after.channels, std::move(after.rx));
    m->synthesize_status("starting");
    EXPECT_EQ(m->status(), "starting");
    auto from_new = after.message("stream", json::Object{{"text", "new"}}, "X", "p");
    CO_ASSERT_TRUE(co_await after.emit("iopub", from_new));

    for (const char* state : {"restarting", "starting"}) {
      auto f = co_await next_of(a.rx);
      CO_ASSERT_TRUE(f);
      auto v = frame_json(*f);
      EXPECT_EQ(text_at(v, {"header", "msg_type"}), "status");
      EXPECT_EQ(text_at(v, {"content", "execution_state"}), state);
      EXPECT_EQ(text_at(v, {"channel"}), "iopub");
      const json::Value* parent = v.find("parent_header");
      CO_ASSERT_TRUE(parent != nullptr && parent->if_object() != nullptr);
      EXPECT_TRUE(parent->if_object()->empty());
    }
    auto f = co_await next_of(a.rx);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(frame_msg_id(*f), msg_id_of(from_new));
    EXPECT_EQ(m->client_count(), 1u);
    co_await m->close();
  });
}

TEST(KernelMux, CloseEndsEveryClientAndTap) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io);
    auto& [kernel, m, a, b, tap] = rig;
    co_await m->close();
    EXPECT_TRUE(co_await fired(*a.queue, std::chrono::seconds(20)));
    EXPECT_TRUE(co_await fired(*b.queue, std::chrono::seconds(20)));
    EXPECT_EQ(m->client_count(), 0u);
    auto tapped = co_await platform::async::receive_for(*tap, std::chrono::seconds(20));
    EXPECT_TRUE(tapped.closed());
  });
}

TEST(KernelMux, ANewerClientUnderTheSameIdReplacesTheOlder) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto m = make_mux(io);
    auto older = attach(*m, "S");
    auto newer = attach(*m, "S");
    EXPECT_TRUE(co_await fired(*older.queue, std::chrono::seconds(20)));
    m->detach("S", older.queue);  // the older connection's clean-up
    EXPECT_EQ(m->client_count(), 1u);
    m->synthesize_status("busy");
    auto f = co_await next_of(newer.rx);
    EXPECT_TRUE(f.has_value());
    m->detach("S", newer.queue);
    EXPECT_EQ(m->client_count(), 0u);
  });
}

}  // namespace
}  // namespace tolvar::testing
