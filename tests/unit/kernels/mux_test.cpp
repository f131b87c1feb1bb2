// The multiplexer with client queues and taps attached directly, in front of an in-memory
// kernel.
#include "kernels/mux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pellum/socket.hpp>
#include <platform/async/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel_support.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::test_support {
namespace {

using mux::ClientQueue;
using mux::KernelMux;
using platform::async::Receiver;

Client attach(KernelMux& m, const std::string& id, std::size_t cap = 1000) {
  auto [queue, rx] = ClientQueue::make(cap);
  m.attach(id, queue);
  return {std::move(queue), std::move(rx), {}};
}

std::shared_ptr<KernelMux> make_mux(const asio::any_io_executor& ex, std::size_t queue_cap = 1000) {
  return std::make_shared<KernelMux>(ex, velkin::wire::Session("", "tolvar"),
                                     watch::Watch::create("/").first, std::nullopt, queue_cap);
}

// A multiplexer in front of an in-memory kernel, pumping, with clients "A" and "B" and one tap.
struct Rig {
  explicit Rig(const asio::any_io_executor& io, const std::string& tap_id = "internal-1")
      : m(make_mux(io)), a(attach(*m, "A")), b(attach(*m, "B")) {
    auto [tap_tx, tap_rx] = platform::async::channel<session::Msg>(platform::async::unbounded);
    m->add_tap(tap_id, std::move(tap_tx));
    tap.emplace(std::move(tap_rx));
    m->start(kernel.channels, std::move(kernel.rx), std::string(kernel_session));
  }

  static constexpr std::string_view kernel_session = "session-of-the-kernel";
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
    auto a1 = co_await next_of(a);
    auto a2 = co_await next_of(a);
    auto b1 = co_await next_of(b);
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
    EXPECT_TRUE(drained(t_client));
    EXPECT_EQ(tap_rx.try_receive().status, platform::async::ReceiveStatus::empty);
    EXPECT_TRUE(drained(a));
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
      auto fa = co_await next_of(a);
      auto fb = co_await next_of(b);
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

    // What a message that fails verification says reaches no one: everyone is told it was
    // dropped, and why.
    velkin::wire::Session stranger("another key", "x");
    auto forged = stranger.encode(kernel.message("stream", json::Object{{"text", "forged"}}));
    CO_ASSERT_TRUE(forged.has_value());
    CO_ASSERT_TRUE(co_await kernel.emit_raw("iopub", std::move(*forged)));
    auto idle = kernel.message("status", json::Object{{"execution_state", "idle"}}, "X", "p1");
    CO_ASSERT_TRUE(co_await kernel.emit("iopub", idle));
    auto notice = co_await next_of(a);
    CO_ASSERT_TRUE(notice);
    const std::string told = text_at(frame_json(*notice), {"content", "text"});
    EXPECT_NE(told.find("invalid message signature"), std::string::npos) << told;
    EXPECT_EQ(told.find("forged"), std::string::npos) << told;
    auto next = co_await next_of(a);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(frame_msg_id(*next), msg_id_of(idle));
    co_await m->close();
  });
}

TEST(KernelMux, AMessageThatDoesNotReadIsToldToThoseItWasFor) {
  // Content nested past what the reader takes: an output is replaced for every client by a
  // notice on the request's own output, and a reply by an error reply of its kind to the one it
  // answers; neither goes silently.
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io);
    auto& [kernel, m, a, b, tap] = rig;
    json::Value deep = json::Value::array();
    for (int i = 0; i < 600; ++i) deep = json::Value(json::Array{std::move(deep)});
    auto output = kernel.message("display_data", json::Object{{"data", deep}}, "X", "request-1");
    CO_ASSERT_TRUE(co_await kernel.emit("iopub", output));
    for (auto* c : {&a, &b}) {
      auto f = co_await next_of(*c);
      CO_ASSERT_TRUE(f);
      auto v = frame_json(*f);
      EXPECT_EQ(text_at(v, {"header", "msg_type"}), "stream");
      EXPECT_EQ(text_at(v, {"content", "name"}), "stderr");
      EXPECT_EQ(text_at(v, {"parent_header", "msg_id"}), "request-1");
      const std::string text = text_at(v, {"content", "text"});
      EXPECT_NE(text.find("display_data"), std::string::npos) << text;
      EXPECT_NE(text.find("recursion limit exceeded"), std::string::npos) << text;
    }
    auto reply =
        kernel.message("execute_reply", json::Object{{"user_expressions", deep}}, "A", "request-2");
    CO_ASSERT_TRUE(co_await kernel.emit("shell", reply));
    auto f = co_await next_of(a);
    CO_ASSERT_TRUE(f);
    auto v = frame_json(*f);
    EXPECT_EQ(text_at(v, {"channel"}), "shell");
    EXPECT_EQ(text_at(v, {"header", "msg_type"}), "execute_reply");
    EXPECT_EQ(text_at(v, {"parent_header", "msg_id"}), "request-2");
    EXPECT_EQ(text_at(v, {"content", "status"}), "error");
    EXPECT_NE(text_at(v, {"content", "evalue"}).find("recursion limit"), std::string::npos);
    EXPECT_TRUE(drained(b));
    // A reply to a session that is not attached: whom it was for is not known, so everyone
    // hears of it.
    auto orphan =
        kernel.message("execute_reply", json::Object{{"user_expressions", deep}}, "gone", "r-3");
    CO_ASSERT_TRUE(co_await kernel.emit("shell", orphan));
    for (auto* c : {&a, &b}) {
      auto notice = co_await next_of(*c);
      CO_ASSERT_TRUE(notice);
      auto n = frame_json(*notice);
      EXPECT_EQ(text_at(n, {"header", "msg_type"}), "stream");
      EXPECT_TRUE(text_at(n, {"content", "text"})
                      .starts_with("[tolvar] KERNEL MESSAGE DROPPED: the kernel's execute_reply "
                                   "message on shell could not be read: "))
          << text_at(n, {"content", "text"});
    }
    co_await m->close();
  });
}

TEST(KernelMux, WhatTheGatewayMakesOfAKernelsParentHeaderIsTheFieldsClientsFileByCleaned) {
  // A message that does not read, whose parent header holds a long field beside its own and
  // control characters in its type: what the gateway makes in its place (a notice, an error reply,
  // an input request) carries of that header only the fields a client files by, each escaped and
  // cut, so it stays small and holds no control character.
  struct Case {
    std::string channel;
    std::string type;
    std::size_t frames;  // what client A gets: the notice, the reply, or both
  };
  const std::vector<Case> cases = {
      {"iopub", "display_data", 1}, {"shell", "execute_reply", 1}, {"stdin", "input_request", 2}};
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor io) -> asio::awaitable<void> {
      Rig rig(io);
      auto& [kernel, m, a, b, tap] = rig;
      json::Value deep = json::Value::array();
      for (int i = 0; i < 600; ++i) deep = json::Value(json::Array{std::move(deep)});
      auto msg = kernel.message(c.type, json::Object{{"data", deep}}, "A", "request-1");
      msg.parent_header.set("msg_type", "execute_\x1b[31m\x07\nrequest");
      msg.parent_header.set("username", std::string(300, 'u'));
      msg.parent_header.set("padding", std::string(std::size_t{1} << 20, 'p'));
      msg.parent_header.set("date", "2026-01-01T00:00:00.000000Z");
      msg.parent_header.set("version", "5.3");
      CO_ASSERT_TRUE(co_await kernel.emit(c.channel, msg));
      for (std::size_t i = 0; i < c.frames; ++i) {
        auto f = co_await next_of(a);
        CO_ASSERT_TRUE(f);
        EXPECT_LT(f->data.size(), std::size_t{4} << 10) << c.channel;
        auto v = frame_json(*f);
        const json::Value* parent = v.find("parent_header");
        CO_ASSERT_TRUE(parent != nullptr && parent->is_object());
        EXPECT_EQ(text_at(*parent, {"msg_id"}), "request-1") << c.channel;
        EXPECT_EQ(text_at(*parent, {"session"}), "A") << c.channel;
        EXPECT_EQ(text_at(*parent, {"msg_type"}), "execute_\\x1b[31m\\x07\\nrequest") << c.channel;
        EXPECT_EQ(text_at(*parent, {"username"}), std::string(200, 'u') + "\u2026") << c.channel;
        EXPECT_EQ(parent->find("padding"), nullptr) << c.channel;
        EXPECT_EQ(text_at(*parent, {"date"}), "2026-01-01T00:00:00.000000Z") << c.channel;
        EXPECT_EQ(text_at(*parent, {"version"}), "5.3") << c.channel;
      }
      co_await m->close();
    });
  }
}

// A kernel's publisher on loopback, read by the gateway's iopub task within a backlog of `limit`
// bytes, whose queue a multiplexer relays to one client, "A", holding `cap` frames: what the reader
// drops and tells is what the client hears.
struct PublishingKernel {
  FakeKernel kernel;  // signs what the publisher sends, and reads it back for the multiplexer
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<pellum::socket::PeerReader> subscriptions;
  std::optional<pellum::socket::PeerWriter> publisher;
  std::shared_ptr<channels::Backlog> backlog;
  std::shared_ptr<KernelMux> m;
  std::optional<Client> a;

  // Sends one message on iopub as the kernel publishes it.
  asio::awaitable<bool> publish(const velkin::wire::Message& msg) {
    auto frames = kernel.session().encode(msg);
    EXPECT_TRUE(frames.has_value());
    co_return frames && (co_await publisher->send(std::move(*frames))).has_value();
  }
  // Ends the kernel's output for good: the publisher goes once what it sent is written, and
  // nothing listens any more.
  asio::awaitable<void> end() {
    if (publisher) (void)co_await publisher->flush();
    publisher.reset();
    subscriptions.reset();
    if (acceptor) acceptor->close();
  }
};

asio::awaitable<std::unique_ptr<PublishingKernel>> publishing_kernel(asio::any_io_executor io,
                                                                     std::size_t limit,
                                                                     std::size_t cap) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  auto k = std::make_unique<PublishingKernel>();
  k->acceptor.emplace(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = fmt::format("127.0.0.1:{}", k->acceptor->local_endpoint().port());
  k->backlog = std::make_shared<channels::Backlog>(limit, address);
  auto options = channels::read_past_options(k->kernel.channels->session());
  options.allowance = k->backlog->allowance();
  auto sub = co_await connect_iopub(*k, address, options);
  if (!sub) co_return nullptr;
  auto [tx, rx] = platform::async::channel<channels::Inbound>(platform::async::unbounded);
  asio::co_spawn(
      ex, channels::sub_actor(std::move(*sub), std::move(tx), k->backlog, address, {}, options),
      asio::detached);
  auto& received = k->kernel.rx;
  received.receivers.erase("iopub");
  received.receivers.emplace("iopub", std::move(rx));
  received.iopub_backlog = k->backlog;
  received.iopub_taker = std::shared_ptr<const void>(
      nullptr, [backlog = k->backlog](const void*) { backlog->discard(); });
  k->m = make_mux(io, cap);
  k->a.emplace(attach(*k->m, "A", cap));
  k->m->start(k->kernel.channels, std::move(k->kernel.rx));
  co_return k;
}

TEST(KernelMux, WhereTheReaderDropsItsClientsHearHowManyForEachCellThenItsLastLinesAndItsEnd) {
  // A kernel floods one client that reads nothing, with short lines and some long ones, past all
  // that the relay holds; then its client reads. Whatever the machine's pace, every line of each
  // cell reaches the client or is counted in a notice on that cell's own output, the counts told
  // are exactly what was dropped, and they come once the kernel has sent its last message: ahead
  // of the cell's idle, once it falls quiet, or ahead of the end of its output. The newest lines
  // are those kept: nothing after the last notice is older than a line dropped.
  enum class End { idle, quiet, closed };
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> parents;  // whose lines, in turn (none: no parent)
    End end;
  };
  const std::vector<Case> cases = {
      {"a cell that ends", {"cell-1"}, End::idle},
      {"a kernel that falls quiet", {"cell-1"}, End::quiet},
      {"output that ends", {"cell-1"}, End::closed},
      {"lines of two cells and of none", {"cell-1", "cell-2", std::nullopt}, End::idle},
  };
  constexpr std::size_t limit = std::size_t{64} << 10;
  constexpr int lines = 3000;
  const std::string long_text(4000, 'y');
  const auto is_long = [](int i) { return i % 30 == 29; };
  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto k = co_await publishing_kernel(io, limit, 10);
      CO_ASSERT_TRUE(k);
      auto& kernel = k->kernel;
      auto& a = *k->a;
      const std::string last = c.parents.back().value_or("cell-1");
      auto line = [&](const std::optional<std::string>& parent, std::string text) {
        return kernel.message("stream", json::Object{{"name", "stdout"}, {"text", std::move(text)}},
                              parent ? std::optional<std::string>("S") : std::nullopt, parent);
      };
      // Made before they are awaited: g++ cannot keep an initializer list's array in a
      // coroutine's frame.
      const auto status = [&](std::string state) {
        return kernel.message("status", json::Object{{"execution_state", std::move(state)}}, "S",
                              last);
      };
      const auto busy = status("busy");
      CO_ASSERT_TRUE(co_await k->publish(busy));
      std::map<std::string, int> sent;  // lines by their parent's msg_id ("": none)
      for (int i = 0; i <= lines; ++i) {
        const auto& parent = i < lines ? c.parents[i % c.parents.size()] : last;
        const std::string text = i == lines   ? fmt::format("{} all done\n", i)
                                 : is_long(i) ? fmt::format("{} {}\n", i, long_text)
                                              : fmt::format("{}\n", i);
        CO_ASSERT_TRUE(co_await k->publish(line(parent, text)));
        ++sent[parent.value_or("")];
      }
      if (c.end == End::idle) {
        const auto idle_status = status("idle");
        CO_ASSERT_TRUE(co_await k->publish(idle_status));
      } else if (c.end == End::closed) {
        co_await k->end();
      }
      // The client reads once the reader has dropped (its backlog is past its limit only then).
      for (int i = 0; i < 2000 && k->backlog->bytes() <= limit; ++i) {
        co_await sleep_for(std::chrono::milliseconds(10));
      }
      std::map<std::string, std::uint64_t> told;
      std::map<std::string, int> got;
      std::vector<int> order;             // the lines received, in order
      std::size_t after_last_notice = 0;  // of `order`
      std::vector<std::string> kinds;     // what came, in order: "line", "notice", "idle", "ended"
      bool ended = false;
      bool idle = false;
      const auto told_in_all = [&] {
        std::uint64_t n = 0;
        for (const auto& [p, count] : told) n += count;
        for (const auto& [p, count] : got) n += count;
        return n;
      };
      while (!(c.end == End::idle && idle) && !(c.end == End::closed && ended) &&
             !(c.end == End::quiet && told_in_all() == lines + 1)) {
        auto f = co_await next_of(a);
        if (!f) break;
        a.queue->written(1, f->data.size());
        const auto v = frame_json(*f);
        const std::string type = text_at(v, {"header", "msg_type"});
        const std::string parent = text_at(v, {"parent_header", "msg_id"});
        const std::string text = text_at(v, {"content", "text"});
        constexpr std::string_view dropped = "[tolvar] KERNEL OUTPUT LOST: the gateway dropped ";
        if (type == "status") {
          idle = text_at(v, {"content", "execution_state"}) == "idle" && parent == last;
          if (idle) kinds.push_back("idle");
        } else if (text.starts_with(dropped)) {
          told[parent] += std::stoull(text.substr(dropped.size()));
          kinds.push_back("notice");
          after_last_notice = order.size();
          if (parent.empty()) {
            EXPECT_EQ(json::to_string(*v.find("parent_header")), "{}") << c.name;
          }
        } else if (text.starts_with("[tolvar] KERNEL OUTPUT LOST: the kernel's iopub channel")) {
          ended = true;
          kinds.push_back("ended");
        } else if (type == "stream") {
          order.push_back(std::stoi(text));
          ++got[parent];
          kinds.push_back(text.ends_with("all done\n") ? "all done" : "line");
        }
      }
      std::uint64_t dropped_in_all = 0;
      for (const auto& [parent, count] : sent) {
        EXPECT_EQ(got[parent] + told[parent], static_cast<std::uint64_t>(count))
            << c.name << ": the lines of '" << parent << "'";
        dropped_in_all += told[parent];
      }
      EXPECT_GT(dropped_in_all, 0u) << c.name;
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.name;
      // The newest short lines were kept: those received after the last notice follow every short
      // one lost.
      std::vector<bool> received(lines + 1);
      for (int i : order) received[i] = true;
      int newest_lost = -1;
      for (int i = 0; i <= lines; ++i) {
        if (!received[i] && !is_long(i)) newest_lost = i;
      }
      if (after_last_notice < order.size()) {
        EXPECT_GT(order[after_last_notice], newest_lost) << c.name;
      }
      // How it ends: the cell's last line, then its idle; or the count, then the end.
      if (c.end == End::idle) {
        CO_ASSERT_TRUE(kinds.size() >= 2);
        EXPECT_EQ(kinds[kinds.size() - 2], "all done") << c.name;
        EXPECT_EQ(kinds.back(), "idle") << c.name;
      } else if (c.end == End::closed) {
        EXPECT_EQ(kinds.back(), "ended") << c.name;
      }
      co_await k->m->close();
      co_await k->end();
    });
  }
}

TEST(KernelMux, AFrameBroadcastForTheWatcherReachesEveryClientAndNoTap) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io);
    auto& [kernel, m, a, b, tap] = rig;
    session::Msg cells{m->session().message("cell_ops", json::Object{{"ops", json::Array{}}}),
                       "cells"};
    const session::Frame frame = session::to_frame(cells);
    m->broadcast_frame(frame);
    for (auto* rx : {&a.rx, &b.rx}) {
      auto f = rx->try_receive();
      CO_ASSERT_TRUE(f.value.has_value());
      EXPECT_TRUE(f.value->data.shares_block_with(frame.data));
    }
    EXPECT_EQ(tap->try_receive().status, platform::async::ReceiveStatus::empty);
    co_await m->close();
  });
}

// A connected loopback TCP pair: `writer` is the gateway's end, `reader` the client's.
struct SocketPair {
  SocketPair() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    reader = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&addr), len), 0);
    writer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~SocketPair() {
    ::close(writer);
    ::close(reader);
  }
  // Writes until the socket takes no more: the client has stopped reading.
  void back_up() const {
    ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) | O_NONBLOCK);
    const std::string chunk(64 * 1024, 'x');
    while (::write(writer, chunk.data(), chunk.size()) > 0) {
    }
  }
  // The client reads some of it; returns once the system has sent more in its place.
  void drain_some() const {
    const int before = unsent();
    std::string buf(1 << 20, '\0');
    (void)::read(reader, buf.data(), buf.size());
    for (int i = 0; i < 10'000 && unsent() >= before; ++i) ::usleep(1000);
  }
  int unsent() const {
    int n = 0;
    ::ioctl(writer, SIOCOUTQ, &n);
    return n;
  }
  int writer = -1;
  int reader = -1;
};

TEST(ClientQueue, IsIdleOnlyWhileFramesWaitAndItsClientTakesNothing) {
  // A client is idle when frames wait for it and its socket's acknowledgements stand still
  // with bytes unsent: it stopped reading. A socket with nothing unsent is the writer's delay,
  // not the client's; the writer's writes and the acknowledgements of a reading client are
  // progress.
  using Clock = ClientQueue::Clock;
  const auto later = std::chrono::seconds(30);
  struct Case {
    const char* name;
    bool frames_wait;
    bool stops_reading;
    bool reads_meanwhile;
    bool writer_writes;
    bool idle;
  };
  const Case cases[] = {
      {"nothing waits", false, true, false, false, false},
      {"its socket has nothing unsent", true, false, false, false, false},
      {"it stopped reading", true, true, false, false, true},
      {"it stopped, then read some", true, true, true, false, false},
      {"it stopped, and the writer wrote", true, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    auto [queue, rx] = ClientQueue::make(10);
    queue->watch_socket(pair.writer);
    if (c.frames_wait) queue->put_frame(session::Frame{false, pellum::Bytes::copy("x")});
    if (c.stops_reading) pair.back_up();
    const auto start = Clock::now();
    (void)queue->idle_for(start);  // the first look
    if (c.reads_meanwhile) pair.drain_some();
    if (c.writer_writes) queue->written(0, 0);
    const auto idle = queue->idle_for(start + later);
    EXPECT_EQ(idle >= later, c.idle) << std::chrono::duration<double>(idle).count();
    queue->watch_socket(-1);
  }
}

TEST(ClientQueue, IsGoneOnlyOnceItTookNothingForItsGoneCutWhileFramesWaited) {
  // However slowly a client reads, it is not gone while it takes bytes; one that takes nothing
  // is gone after its gone cut (a minute), not sooner, and says so for the log.
  using Clock = ClientQueue::Clock;
  const auto gone = limits::gone_cut;
  struct Case {
    const char* name;
    bool frames_wait;
    bool takes_meanwhile;
    Clock::duration after;
    bool is_gone;
  };
  const Case cases[] = {
      {"nothing waits", false, false, 2 * gone, false},
      {"took nothing for less than its cut", true, false, gone - std::chrono::seconds(1), false},
      {"took nothing for its cut", true, false, gone, true},
      {"took a byte meanwhile", true, true, gone - std::chrono::seconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [queue, rx] = ClientQueue::make(10);
    const auto start = Clock::now();
    if (c.frames_wait) queue->put_frame(session::Frame{false, pellum::Bytes::copy("x")});
    if (c.takes_meanwhile) queue->written(0, 0);
    EXPECT_EQ(queue->gone(start + c.after), c.is_gone);
    EXPECT_EQ(queue->ending(), c.is_gone ? mux::Ending::gone : mux::Ending::none);
    if (c.is_gone) {
      EXPECT_NE(queue->cut_reason().find("60 s"), std::string::npos);
    }
  }
}

TEST(ClientQueue, OnlyProducersThatDoNotWaitCutAClientOffAtTheCeiling) {
  constexpr std::size_t cap = 2;
  // Reached in frames (small ones), or in bytes (frames of a quarter of the byte ceiling, all
  // sharing one block).
  const std::size_t frame_ceiling = ClientQueue::ceiling_factor * ClientQueue::lag_factor * cap;
  const std::size_t quarter = ClientQueue::ceiling_factor * ClientQueue::lag_bytes / 4;
  const pellum::Bytes big = pellum::Bytes::copy(std::string(quarter, 'x'));
  struct Case {
    const char* name;
    std::size_t fit;  // frames put before the ceiling is reached
    bool big;
  };
  for (const Case& c : {Case{"frames", frame_ceiling, false}, Case{"bytes", 4, true}}) {
    for (bool paced : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (paced ? ", paced" : ", not paced"));
      auto [queue, rx] = ClientQueue::make(c.big ? 1'000'000 : cap);
      for (std::size_t i = 0; i <= c.fit; ++i) {
        queue->put_frame(
            session::Frame{false, c.big ? big : pellum::Bytes::copy(std::to_string(i))}, paced);
      }
      EXPECT_EQ(queue->ending(), paced ? mux::Ending::none : mux::Ending::overflow);
      std::size_t kept = 0;
      for (auto f = rx.try_receive(); f.value; f = rx.try_receive()) {
        if (!c.big) {
          EXPECT_EQ(f.value->data.view(), std::to_string(kept));
        }
        ++kept;
      }
      EXPECT_EQ(kept, paced ? c.fit + 1 : c.fit);
    }
  }
}

// A client of `m` whose writer takes each frame `every` apart and says so, as its connection's
// writer does; none: it takes nothing.
struct Reader {
  explicit Reader(Client c) : client(std::move(c)) {}

  Client client;
  std::vector<std::string> got;
  std::size_t most_held = 0;

  asio::awaitable<void> read(std::size_t count, std::chrono::milliseconds every) {
    while (got.size() < count) {
      most_held = std::max(most_held, client.queue->held_frames());
      auto f = co_await next_of(client);
      if (!f) co_return;
      if (every.count() > 0) co_await sleep_for(every);
      got.push_back(frame_msg_id(*f));
      client.queue->written(1, f->data.size());
    }
  }
};

// Has the kernel send `total` iopub streams, noting their ids in `ids`.
asio::awaitable<void> emit_streams(FakeKernel& kernel, std::size_t total,
                                   std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < total; ++i) {
    auto msg = kernel.message("stream", json::Object{{"n", i}}, "X", "p");
    ids.push_back(msg_id_of(msg));
    EXPECT_TRUE(co_await kernel.emit("iopub", msg));
  }
}

// A client whose writes wake the pump, as a connection's do.
Client attach_paced(KernelMux& m, const std::string& id, mux::Cuts cuts = {}) {
  auto [queue, rx] = m.make_queue(cuts);
  m.attach(id, queue);
  return {std::move(queue), std::move(rx), {}};
}

TEST(KernelMux, ThePumpWaitsForASlowSoleClientAndCutsOffNoClientThatReads) {
  // A client that reads, however slowly, is never cut off: alone, or beside a faster one, the
  // pump waits for it, and what it holds stays near its bounds.
  constexpr std::size_t cap = 4;
  constexpr std::size_t total = 3 * ClientQueue::lag_factor * cap;
  for (bool beside_a_fast_one : {false, true}) {
    SCOPED_TRACE(beside_a_fast_one ? "beside a fast one" : "alone");
    run_async([&](asio::any_io_executor io) -> asio::awaitable<void> {
      FakeKernel kernel;
      auto m = make_mux(io, cap);
      Reader slow{attach_paced(*m, "slow")};
      Reader fast{attach_paced(*m, "fast")};
      if (!beside_a_fast_one) m->detach("fast", fast.client.queue);
      m->start(kernel.channels, std::move(kernel.rx));
      std::vector<std::string> ids;
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      auto reads =
          asio::co_spawn(ex, slow.read(total, std::chrono::milliseconds(1)), asio::use_awaitable);
      if (beside_a_fast_one) {
        co_await (emit_streams(kernel, total, ids) && std::move(reads) &&
                  fast.read(total, std::chrono::milliseconds(0)));
      } else {
        co_await (emit_streams(kernel, total, ids) && std::move(reads));
      }
      EXPECT_EQ(slow.client.queue->ending(), mux::Ending::none);
      EXPECT_EQ(slow.got, ids);
      if (beside_a_fast_one) {
        EXPECT_EQ(fast.got, ids);
      }
      // The pump waits while its fastest client holds its capacity, and for one that is a lag
      // bound behind: one turn's messages more at most.
      EXPECT_LE(slow.most_held, ClientQueue::lag_factor * cap + 64);
      co_await m->close();
    });
  }
}

TEST(KernelMux, AClientThatStopsReadingIsCutOffOnceItHoldsTheOthersBack) {
  // It falls a lag bound behind the reader and holds it back for its held-back cut: it goes, and
  // the reader gets every message.
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    constexpr std::size_t cap = 2;
    constexpr std::size_t total = 4 * ClientQueue::lag_factor * cap;
    FakeKernel kernel;
    auto m = make_mux(io, cap);
    auto stopped = attach_paced(*m, "stopped", {.held_back = std::chrono::milliseconds(200)});
    Reader reader{attach_paced(*m, "reader")};
    m->start(kernel.channels, std::move(kernel.rx));
    std::vector<std::string> ids;
    using namespace asio::experimental::awaitable_operators;
    co_await (emit_streams(kernel, total, ids) && reader.read(total, std::chrono::milliseconds(0)));
    EXPECT_EQ(reader.got, ids);
    EXPECT_TRUE(co_await fired(*stopped.queue, std::chrono::seconds(20)));
    EXPECT_EQ(stopped.queue->ending(), mux::Ending::held_back);
    EXPECT_EQ(m->client_count(), 1u);
    // It kept what it was given before it fell behind, in order.
    std::size_t kept = 0;
    for (auto f = stopped.rx.try_receive(); f.value; f = stopped.rx.try_receive()) {
      EXPECT_EQ(frame_msg_id(*f.value), ids[kept]);
      ++kept;
    }
    EXPECT_GE(kept, ClientQueue::lag_factor * cap);
    EXPECT_LT(kept, total);
    co_await m->close();
  });
}

TEST(KernelMux, AClientIsCutOnceItHasHeldTheOthersBackForItsCutInAll) {
  // A slow reader beside a fast one: the relay waits for it at the lag bound, its gap dips below
  // the bound each time it takes a frame and rises again with the next turn. The waits add up to
  // its cut, however often the gap dips. One that pauses as long each time and catches up in
  // between holds the fast one back as long in all, and is cut the same.
  //
  // The slow one pauses only once it sees the relay waiting for it (the fast one has room and it
  // is a lag bound behind), so each pause is waiting on the relay's clock however late a loaded
  // machine runs either side: it is cut after the number of pauses that make up its cut, counted,
  // not timed.
  constexpr std::size_t cap = 2;
  constexpr std::size_t lag = ClientQueue::lag_factor * cap;
  constexpr auto cut = std::chrono::milliseconds(1500);
  constexpr auto pause = std::chrono::milliseconds(500);
  // Frames the kernel sends: room for twice the pauses the cut needs, and the fast one's rest.
  constexpr std::size_t total = 12 * lag;
  for (bool catches_up : {false, true}) {
    SCOPED_TRACE(catches_up ? "catches up between pauses" : "steadily slow");
    run_async([&](asio::any_io_executor io) -> asio::awaitable<void> {
      FakeKernel kernel;
      auto m = make_mux(io, cap);
      Reader slow{attach_paced(*m, "slow", {.held_back = cut})};
      Reader fast{attach_paced(*m, "fast")};
      m->start(kernel.channels, std::move(kernel.rx));
      bool emitted = false;
      // Whether the relay now waits for the slow one, as it judges (KernelMux::room); false once
      // it is cut, or once the fast one has everything (nobody is left to hold back).
      auto held_back = [&]() -> asio::awaitable<bool> {
        for (;;) {
          if (slow.client.queue->ending() != mux::Ending::none) co_return false;
          const std::size_t s = slow.client.queue->held_frames();
          const std::size_t f = fast.client.queue->held_frames();
          if (f < cap && s >= f + lag) co_return true;
          if (emitted && fast.got.size() == total) co_return false;
          co_await sleep_for(std::chrono::milliseconds(1));
        }
      };
      auto take_one = [&]() -> asio::awaitable<bool> {
        auto f = co_await next_of(slow.client);
        if (!f) co_return false;
        slow.got.push_back(frame_msg_id(*f));
        slow.client.queue->written(1, f->data.size());
        co_return true;
      };
      // Steadily slow: a frame every `pause` / lag while the relay waits, so that the cut is
      // spread over many dips. Catching up: a pause, then everything that waits at once.
      const auto every = std::max(pause / static_cast<int>(lag), std::chrono::milliseconds(1));
      std::size_t pauses = 0;
      auto slow_reads = [&]() -> asio::awaitable<void> {
        while (co_await held_back()) {
          ++pauses;
          const auto wait = catches_up ? pause : every;
          co_await sleep_for(wait);
          if (!co_await take_one()) co_return;
          while (catches_up && slow.client.queue->held_frames() > 0) {
            if (!co_await take_one()) co_return;
          }
        }
      };
      std::vector<std::string> ids;
      auto emit = [&]() -> asio::awaitable<void> {
        co_await emit_streams(kernel, total, ids);
        emitted = true;
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (emit() && fast.read(total, std::chrono::milliseconds(0)) && slow_reads());
      EXPECT_EQ(fast.got, ids);
      EXPECT_EQ(slow.client.queue->ending(), mux::Ending::held_back);
      // Each pause was a wait of at least its length on the relay's clock (a loaded machine only
      // makes it longer): the cut came by the pause that made it up, or the next.
      const auto each = catches_up ? pause : every;
      const auto needed =
          static_cast<std::size_t>((cut + each - std::chrono::milliseconds(1)) / each);
      EXPECT_LE(pauses, needed + 1);
      EXPECT_LT(slow.got.size(), total);
      EXPECT_EQ(m->client_count(), 1u);
      co_await m->close();
    });
  }
}

TEST(KernelMux, RepliesGoAheadOfTheOutputTheirClientHoldsAndNeverWaitForRoom) {
  // The relay of the kernel's output waits for a client that holds its capacity; the replies
  // addressed to it wait for nothing and go ahead of that output, which keeps its order.
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    constexpr std::size_t cap = 4;
    FakeKernel kernel;
    auto m = make_mux(io, cap);
    Reader a{attach_paced(*m, "A")};
    m->start(kernel.channels, std::move(kernel.rx));
    std::vector<std::string> ids;
    co_await emit_streams(kernel, 2 * cap, ids);
    while (a.client.queue->held_frames() < cap) co_await sleep_for(std::chrono::milliseconds(1));
    std::vector<std::string> replies;
    for (std::string channel : {"shell", "control", "stdin"}) {
      auto reply = kernel.message(channel == "stdin" ? "input_request" : "kernel_info_reply",
                                  json::Object{}, "A", "p");
      replies.push_back(msg_id_of(reply));
      CO_ASSERT_TRUE(co_await kernel.emit(channel, reply));
    }
    // Routed while the relay of the output waits, into the lane its writer takes first.
    std::vector<std::string> first;
    for (int waited = 0; first.size() < replies.size() && waited < 5000; ++waited) {
      for (auto& f : a.client.queue->take_replies()) {
        first.push_back(frame_msg_id(f));
        a.client.queue->written(1, f.data.size());
      }
      co_await sleep_for(std::chrono::milliseconds(1));
    }
    std::ranges::sort(first);
    std::ranges::sort(replies);
    EXPECT_EQ(first, replies);
    co_await a.read(ids.size(), std::chrono::milliseconds(0));
    EXPECT_EQ(a.got, ids);
    co_await m->close();
  });
}

TEST(KernelMux, ClientsSurviveAChannelSwapAndHearMadeUpStatuses) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel before;
    auto m = make_mux(io);
    auto a = attach(*m, "A");
    // Until a kernel's session is known, made-up messages carry the multiplexer's own; then
    // the session of the kernel they speak for, which a restart replaces.
    m->synthesize_status("starting");
    m->start(before.channels, std::move(before.rx), "session-before");

    m->synthesize_status("restarting");
    co_await m->stop_channels();
    // The old pumps are gone: nothing takes from the old kernel's queues any more.
    const auto stream = before.message("stream", json::Object{});
    EXPECT_FALSE(co_await before.emit("iopub", stream));
    FakeKernel after;
    m->start(after.channels, std::move(after.rx), "session-after");
    m->synthesize_status("starting");
    EXPECT_EQ(m->status(), "starting");
    auto from_new = after.message("stream", json::Object{{"text", "new"}}, "X", "p");
    CO_ASSERT_TRUE(co_await after.emit("iopub", from_new));

    const std::pair<const char*, std::string> made[] = {{"starting", m->session().session_id()},
                                                        {"restarting", "session-before"},
                                                        {"starting", "session-after"}};
    for (const auto& [state, session] : made) {
      auto f = co_await next_of(a);
      CO_ASSERT_TRUE(f);
      auto v = frame_json(*f);
      EXPECT_EQ(text_at(v, {"header", "msg_type"}), "status");
      EXPECT_EQ(text_at(v, {"header", "session"}), session);
      EXPECT_EQ(text_at(v, {"content", "execution_state"}), state);
      EXPECT_EQ(text_at(v, {"channel"}), "iopub");
      const json::Value* parent = v.find("parent_header");
      CO_ASSERT_TRUE(parent != nullptr && parent->if_object() != nullptr);
      EXPECT_TRUE(parent->if_object()->empty());
    }
    auto f = co_await next_of(a);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(frame_msg_id(*f), msg_id_of(from_new));
    EXPECT_EQ(m->client_count(), 1u);
    co_await m->close();
  });
}

// A restart as the registry makes it, with client A having read everything and client B
// nothing: each hears "restarting" before anything of the new kernel, and nothing of the old one
// after it. What of the old kernel's output still waited for B is let go, told as lost to the
// request still open whose output it was; a status waiting passes, and a request it closed is
// not told.
TEST(KernelMux, ARestartLetsGoTheOldOutputStillQueuedAndTheNewKernelFollowsItsStatuses) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    constexpr int flood = 20;
    FakeKernel before;
    auto m = make_mux(io);
    auto a = attach(*m, "A");
    auto b = attach(*m, "B");
    m->start(before.channels, std::move(before.rx), "session-before");
    const auto stream = [](const FakeKernel& k, const char* parent, std::string text) {
      return k.message("stream", json::Object{{"name", "stdout"}, {"text", std::move(text)}}, "A",
                       std::string(parent));
    };
    CO_ASSERT_TRUE(co_await before.emit("iopub", stream(before, "done", "answered")));
    const auto idle = before.message("status", json::Object{{"execution_state", "idle"}}, "A",
                                     std::string("done"));
    CO_ASSERT_TRUE(co_await before.emit("iopub", idle));
    for (int i = 0; i < flood; ++i) {
      CO_ASSERT_TRUE(co_await before.emit("iopub", stream(before, "open", std::to_string(i))));
    }
    for (int i = 0; i < flood + 2; ++i) CO_ASSERT_TRUE(co_await next_of(a));
    for (int waited = 0; b.queue->held_frames() < flood + 2 && waited < 20'000; ++waited) {
      co_await sleep_for(std::chrono::milliseconds(1));
    }
    CO_ASSERT_TRUE(b.queue->held_frames() == std::size_t{flood + 2});

    co_await m->stop_channels();
    m->announce_restart();
    EXPECT_EQ(m->status(), "restarting");
    FakeKernel after;
    m->set_kernel_session("session-after");
    m->synthesize_status("starting");
    m->start(after.channels, std::move(after.rx), "session-after");
    std::vector<std::string> news;
    for (const char* client : {"A", "B"}) {
      auto request = after.message("execute_request", json::Object{}, client, "q");
      auto reply = after.reply_to(request, "execute_reply", json::Object{{"status", "ok"}});
      reply.parent_header.set("session", client);
      news.push_back(msg_id_of(reply));
      CO_ASSERT_TRUE(co_await after.emit("shell", reply));
    }
    auto new_output = stream(after, "q", "new");
    news.push_back(msg_id_of(new_output));
    CO_ASSERT_TRUE(co_await after.emit("iopub", new_output));

    // What each client hears, in order, up to the new kernel's messages: a status by its state,
    // a notice by its parent.
    const auto heard = [](Client& c, std::size_t n) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      for (std::size_t i = 0; i < n; ++i) {
        auto f = co_await next_of(c);
        if (!f) break;
        auto v = frame_json(*f);
        const auto type = text_at(v, {"header", "msg_type"});
        if (type == "status") {
          got.push_back(text_at(v, {"content", "execution_state"}));
        } else if (text_at(v, {"content", "text"}).find("KERNEL OUTPUT LOST") !=
                   std::string::npos) {
          EXPECT_NE(text_at(v, {"content", "text"}).find(std::to_string(flood)), std::string::npos);
          got.push_back("lost:" + text_at(v, {"parent_header", "msg_id"}));
        } else {
          got.push_back(type + ":" + text_at(v, {"parent_header", "msg_id"}));
        }
      }
      co_return got;
    };
    const std::vector<std::string> a_heard = co_await heard(a, 2);
    EXPECT_EQ(a_heard, (std::vector<std::string>{"restarting", "starting"}));
    const std::vector<std::string> b_heard = co_await heard(b, 4);
    EXPECT_EQ(b_heard, (std::vector<std::string>{"idle", "lost:open", "restarting", "starting"}));
    // Then the new kernel's reply to each, and its output, in whichever order.
    for (Client* c : {&a, &b}) {
      std::vector<std::string> rest;
      for (int i = 0; i < 2; ++i) {
        auto f = co_await next_of(*c);
        CO_ASSERT_TRUE(f);
        rest.push_back(frame_msg_id(*f));
      }
      const std::string& reply = c == &a ? news[0] : news[1];
      std::ranges::sort(rest);
      std::vector<std::string> want{reply, news[2]};
      std::ranges::sort(want);
      EXPECT_EQ(rest, want);
      EXPECT_TRUE(drained(*c));
    }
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
    auto f = co_await next_of(newer);
    EXPECT_TRUE(f.has_value());
    m->detach("S", newer.queue);
    EXPECT_EQ(m->client_count(), 0u);
  });
}

TEST(CellIds, KeepsTheTenThousandMostRecentlyRecorded) {
  mux::CellIds ids;
  const auto msg = [](std::size_t i) { return "m" + std::to_string(i); };
  for (std::size_t i = 1; i <= mux::CellIds::capacity; ++i) ids.record(msg(i), "c" + msg(i));
  EXPECT_EQ(ids.size(), mux::CellIds::capacity);
  EXPECT_EQ(ids.find(msg(1)), "cm1");

  // The 10,001st evicts the first and only it.
  ids.record(msg(10'001), "last");
  EXPECT_EQ(ids.size(), mux::CellIds::capacity);
  EXPECT_EQ(ids.find(msg(1)), std::nullopt);
  for (std::size_t i : {2u, 3u, 5'000u, 10'000u}) EXPECT_EQ(ids.find(msg(i)), "c" + msg(i)) << i;
  EXPECT_EQ(ids.find(msg(10'001)), "last");

  // Recording a msg_id again replaces its cell and makes it the newest: the next eviction takes
  // the one after it.
  ids.record(msg(2), "again");
  ids.record(msg(10'002), "x");
  EXPECT_EQ(ids.find(msg(2)), "again");
  EXPECT_EQ(ids.find(msg(3)), std::nullopt);
  EXPECT_EQ(ids.find(msg(4)), "cm4");
  ids.clear();
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_EQ(ids.find(msg(2)), std::nullopt);
}

// Named: a coroutine taking a reference must not get a temporary made for the call.
const std::string client_a = "A";

// A message as a client would send it on `channel`.
session::Msg client_msg(const FakeKernel& k, std::string_view type, std::string channel,
                        json::Object metadata = {}) {
  auto m = k.message(type, json::Object{{"code", "1"}});
  m.header.set("session", "A");
  m.metadata = std::move(metadata);
  return session::Msg{std::move(m), std::move(channel)};
}

TEST(KernelMux, SendMsgRefusesCellsAnnouncesExecutesAndRecordsTheirCells) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io);
    auto& [kernel, m, a, b, tap] = rig;
    auto& tap_rx = *tap;
    const auto& channels = *kernel.channels;

    auto cells = co_await m->send_msg(channels, client_a, client_msg(kernel, "cell_ops", "cells"));
    CO_ASSERT_TRUE(!cells);
    EXPECT_EQ(cells.error().message(), "cell ops are REST-only; use POST /api/cells");
    auto elsewhere = co_await m->send_msg(channels, client_a, client_msg(kernel, "x", "nowhere"));
    CO_ASSERT_TRUE(!elsewhere);
    EXPECT_EQ(elsewhere.error().message(), "no such channel nowhere");

    // With and without a cell id, every client and tap hears `execute_queued` (parent: the
    // request's header) before the request is even queued for the kernel.
    for (bool with_cell : {true, false}) {
      json::Object meta;
      if (with_cell) meta.set("cellId", "cell-1");
      auto request = client_msg(kernel, "execute_request", "shell", std::move(meta));
      const std::string id = msg_id_of(request.msg);
      const json::Object header = request.msg.header;
      auto sent = co_await m->send_msg(channels, client_a, std::move(request));
      CO_ASSERT_TRUE(sent.has_value());
      for (auto* rx : {&a.rx, &b.rx}) {
        auto f = rx->try_receive();
        CO_ASSERT_TRUE(f.value.has_value());
        auto v = frame_json(*f.value);
        EXPECT_EQ(text_at(v, {"header", "msg_type"}), "execute_queued");
        EXPECT_EQ(text_at(v, {"header", "session"}), Rig::kernel_session);
        EXPECT_EQ(text_at(v, {"channel"}), "iopub");
        EXPECT_EQ(*v.find("parent_header"), json::Value(header));
        EXPECT_EQ(*v.find("content"), json::Value::object());
      }
      auto tapped = tap_rx.try_receive();
      CO_ASSERT_TRUE(tapped.value.has_value());
      EXPECT_EQ(tapped.value->msg.msg_type(), "execute_queued");
      auto got = co_await kernel.take("shell");
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(msg_id_of(*got), id);
      EXPECT_EQ(m->cell_id(id), with_cell ? std::optional<std::string>("cell-1") : std::nullopt);
    }

    // Not on "shell": no announcement, nothing recorded.
    auto on_control =
        client_msg(kernel, "execute_request", "control", json::Object{{"cellId", "cell-2"}});
    const std::string control_id = msg_id_of(on_control.msg);
    auto sent = co_await m->send_msg(channels, client_a, std::move(on_control));
    CO_ASSERT_TRUE(sent.has_value());
    auto got = co_await kernel.take("control");
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(msg_id_of(*got), control_id);
    EXPECT_EQ(m->cell_id(control_id), std::nullopt);
    EXPECT_TRUE(drained(a));

    // A restart forgets the cells.
    co_await m->stop_channels();
    EXPECT_EQ(m->cell_id(msg_id_of(*got)), std::nullopt);
    co_await m->close();
  });
}

TEST(KernelMux, AStdinReplyWithoutParentAnswersTheLastInputRequestOnce) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io);
    auto& [kernel, m, a, b, tap] = rig;
    auto asked = kernel.message("input_request", json::Object{{"prompt", "? "}}, "A", "p");
    CO_ASSERT_TRUE(co_await kernel.emit("stdin", asked));
    auto f = co_await next_of(a);  // routed after its header was stored
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(text_at(frame_json(*f), {"header", "msg_type"}), "input_request");

    const json::Object own{{"msg_id", "mine"}};
    const json::Object given[] = {own, {}, {}};
    const json::Object expected[] = {own, asked.header, {}};
    // A reply with its own parent goes as it is and leaves the stored header for the next.
    for (const auto& parent : given) {
      auto reply = client_msg(kernel, "input_reply", "stdin");
      reply.msg.parent_header = parent;
      auto sent = co_await m->send_msg(*kernel.channels, client_a, std::move(reply));
      CO_ASSERT_TRUE(sent.has_value());
    }
    for (const auto& want : expected) {
      auto sent = co_await kernel.take("stdin");
      CO_ASSERT_TRUE(sent);
      EXPECT_EQ(sent->parent_header, want);
    }
    co_await m->close();
  });
}

TEST(KernelMux, AnInputRequestIsKeptOnlyForASessionAttachedWhileItIs) {
  // Each kept request may be as large as a frame: one per session a kernel names, or per client
  // that left with a question open, would grow without bound.
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    Rig rig(io);
    auto& m = rig.m;
    auto& a = rig.a;
    auto& b = rig.b;
    auto ask = [&rig](std::string_view session) -> asio::awaitable<velkin::wire::Message> {
      auto asked = rig.kernel.message("input_request", json::Object{{"prompt", "? "}},
                                      std::string(session), "p");
      (void)co_await rig.kernel.emit("stdin", asked);
      co_return asked;
    };
    // What a reply without a parent from `session` goes to the kernel with.
    auto answered = [&rig](const std::string& session) -> asio::awaitable<json::Object> {
      auto reply = client_msg(rig.kernel, "input_reply", "stdin");
      (void)co_await rig.m->send_msg(*rig.kernel.channels, session, std::move(reply));
      auto sent = co_await rig.kernel.take("stdin");
      co_return sent ? sent->parent_header : json::Object{{"taken", false}};
    };

    (void)co_await ask("nobody");
    (void)co_await ask("B");
    CO_ASSERT_TRUE(co_await next_of(b));  // routed after it was kept
    auto late = attach(*m, "nobody");
    EXPECT_EQ(co_await answered("nobody"), json::Object{});

    m->detach("B", b.queue);
    auto to_a = co_await ask("A");  // B's goes with it
    CO_ASSERT_TRUE(co_await next_of(a));
    auto back = attach(*m, "B");
    EXPECT_EQ(co_await answered("B"), json::Object{});
    EXPECT_EQ(co_await answered("A"), to_a.header);
    co_await m->close();
  });
}

TEST(KernelMux, HandleFrameReadsTextAndBinaryFramesAndReportsWhatItCannot) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto m = make_mux(io);
    auto none = co_await m->handle_frame(client_a, false, "{}");
    CO_ASSERT_TRUE(!none);
    EXPECT_EQ(none.error().message(), "kernel has no live channels");
    {
      auto slot = co_await m->channels().write();
      slot.get() = kernel.channels;
    }
    m->start(kernel.channels, std::move(kernel.rx));

    const std::string text =
        R"({"header":{"msg_id":"t1","msg_type":"kernel_info_request","session":"A"},)"
        R"("parent_header":{},"metadata":{},"content":{},"channel":"control"})";
    auto handled = co_await m->handle_frame(client_a, false, text);
    CO_ASSERT_TRUE(handled.has_value());
    auto got = co_await kernel.take("control");
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(msg_id_of(*got), "t1");

    // The legacy binary layout: its buffers reach the kernel.
    session::Msg with_buffers{kernel.message("comm_msg", json::Object{}), "shell"};
    with_buffers.msg.buffers = {pellum::Bytes::copy(std::string_view("\x01\x02")),
                                pellum::Bytes::copy(std::string_view("xyz"))};
    auto frame = session::to_frame(with_buffers);
    CO_ASSERT_TRUE(frame.binary);
    handled = co_await m->handle_frame(client_a, true, frame.data.view());
    CO_ASSERT_TRUE(handled.has_value());
    got = co_await kernel.take("shell");
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(msg_id_of(*got), msg_id_of(with_buffers.msg));
    CO_ASSERT_TRUE(got->buffers.size() == 2);
    EXPECT_EQ(got->buffers[1], "xyz");

    struct Bad {
      bool binary;
      std::string data;
      std::string error;
    } bad[] = {
        {true, "abc", "binary frame too short"},
        {true, std::string("\0\0\0\2\0\0\0\4", 8), "binary frame truncated"},
        {false, R"({"channel":"cells","header":{"msg_type":"cell_ops"}})",
         "cell ops are REST-only; use POST /api/cells"},
        {false, R"({"channel":"iopub"})", "no such channel iopub"},
    };
    for (const auto& c : bad) {
      auto r = co_await m->handle_frame(client_a, c.binary, c.data);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    auto broken = co_await m->handle_frame(client_a, false, "{not json");
    EXPECT_FALSE(broken.has_value());
    co_await m->close();
  });
}

TEST(KernelMux, InterruptGoesOnControlUnderTheMultiplexersOwnSession) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto m = make_mux(io);
    auto a = attach(*m, "A");
    auto none = co_await m->interrupt();
    CO_ASSERT_TRUE(!none);
    EXPECT_EQ(none.error().message(), "kernel has no live channels");
    {
      auto slot = co_await m->channels().write();
      slot.get() = kernel.channels;
    }
    m->start(kernel.channels, std::move(kernel.rx));
    auto interrupted = co_await m->interrupt();
    CO_ASSERT_TRUE(interrupted.has_value());
    auto got = co_await kernel.take("control");
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->msg_type(), "interrupt_request");
    EXPECT_EQ(text_at(json::Value(got->header), {"session"}), m->session().session_id());
    EXPECT_EQ(got->content, json::Value::object());
    // Its reply reaches no client; the next broadcast is the first thing A gets.
    auto reply = kernel.reply_to(*got, "interrupt_reply", json::Object{});
    CO_ASSERT_TRUE(co_await kernel.emit("control", reply));
    m->synthesize_status("busy");
    auto f = co_await next_of(a);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(text_at(frame_json(*f), {"header", "msg_type"}), "status");
    co_await m->close();
  });
}

asio::awaitable<void> run_interrupt(std::shared_ptr<KernelMux> m,
                                    platform::async::Sender<mux::Result<void>> out) {
  auto r = co_await m->interrupt();
  (void)out.try_send(std::move(r));
}

TEST(KernelMux, AnInterruptDuringARestartWaitsForItAndReachesTheNewKernel) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel before;
    FakeKernel after;
    auto m = make_mux(io);
    {
      auto slot = co_await m->channels().write();
      slot.get() = before.channels;
    }
    auto [tx, rx] = platform::async::channel<mux::Result<void>>(2);
    std::optional<platform::async::TaskHandle> task;
    {
      auto restart = co_await m->channels().write();  // as a restart holds the slot
      task.emplace(platform::async::spawn_task(io, run_interrupt(m, tx)));
      auto early = co_await platform::async::receive_for(rx, std::chrono::milliseconds(100));
      EXPECT_FALSE(early.value.has_value()) << "the interrupt did not wait for the restart";
      restart.get() = after.channels;
    }
    auto done = co_await next_of(rx);
    CO_ASSERT_TRUE(done && done->has_value());
    auto got = co_await after.take("control");
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->msg_type(), "interrupt_request");
    (void)co_await task->join();

    // A failed restart leaves the slot empty.
    {
      auto failed = co_await m->channels().write();
      failed.get().reset();
    }
    auto none = co_await m->interrupt();
    CO_ASSERT_TRUE(!none);
    EXPECT_EQ(none.error().message(), "kernel has no live channels");
  });
}

using Collected = mux::Result<std::vector<session::Msg>>;

asio::awaitable<void> run_execute(std::shared_ptr<KernelMux> m,
                                  std::optional<std::int64_t> priority,
                                  std::optional<std::string> cell,
                                  platform::async::Sender<Collected> out) {
  auto r = co_await m->execute("print(1)", priority, std::move(cell));
  (void)out.try_send(std::move(r));
}

// A multiplexer with live channels (in the slot and pumping) in front of `kernel`.
asio::awaitable<std::shared_ptr<KernelMux>> live_mux(const asio::any_io_executor& io,
                                                     FakeKernel& kernel) {
  auto m = make_mux(io);
  {
    auto slot = co_await m->channels().write();
    slot.get() = kernel.channels;
  }
  m->start(kernel.channels, std::move(kernel.rx));
  co_return m;
}

// The frames a client has been given so far, read back, without waiting for more.
std::vector<json::Value> given(Client& c) {
  std::vector<json::Value> out;
  for (auto& r : c.queue->take_replies()) c.replies.push_back(std::move(r));
  for (auto& r : c.replies) out.push_back(frame_json(r));
  c.replies.clear();
  for (auto f = c.rx.try_receive(); f.value; f = c.rx.try_receive()) {
    if (!f.value->data.empty()) out.push_back(frame_json(*f.value));
  }
  return out;
}

// Reads the client's frames until it has heard the kernel's status `state` with no parent.
asio::awaitable<bool> heard_status(Client& c, std::string_view state) {
  for (;;) {
    auto f = co_await next_of(c);
    if (!f) co_return false;
    auto v = frame_json(*f);
    if (text_at(v, {"header", "msg_type"}) == "status" &&
        text_at(v, {"content", "execution_state"}) == state &&
        text_at(v, {"parent_header", "msg_id"}).empty()) {
      co_return true;
    }
  }
}

// A request the kernel cannot be given: the kernel is held dead (its process ended, its restart
// failed, its channels are gone), or the request's channel has ended, as its pump heard or as the
// send found. Its sender is told at once, as of a message too large, with the kernel's status;
// nothing of it is announced or queued; an ended shell makes the kernel dead; once the channels
// start again requests go.
TEST(KernelMux, ARequestTheKernelCannotBeGivenIsAnsweredAtOnceAndNothingOfItIsQueued) {
  enum class Break { held_dead, shell_ended, shell_gone_unseen, control_gone_unseen, no_channels };
  struct Case {
    std::string what;
    Break how;
    std::string why;  // what the refusal says after "... not sent: "
    bool dead;        // every request is refused, and its sender told "dead"
  };
  const Case cases[] = {
      {"held dead", Break::held_dead, "the kernel is dead: its process ended (signal 9)", true},
      {"shell ended", Break::shell_ended,
       "the kernel's shell channel ended (connection reset by peer)", true},
      {"shell gone unseen", Break::shell_gone_unseen, "the kernel's shell channel ended", true},
      {"control gone unseen", Break::control_gone_unseen, "the kernel's control channel ended",
       false},
      {"no channels", Break::no_channels, "the kernel is dead: its restart failed", true},
  };
  struct Request {
    std::string channel;
    std::string type;
    std::vector<std::string> told;  // channel/msg_type of what its sender hears, in order
  };
  const Request requests[] = {
      {"shell", "execute_request", {"shell/execute_reply", "iopub/error", "iopub/status"}},
      {"control", "kernel_info_request", {"control/kernel_info_reply", "iopub/status"}},
  };
  run_async([&](asio::any_io_executor io) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      FakeKernel kernel;
      auto m = co_await live_mux(io, kernel);
      auto a = attach(*m, "A");
      auto b = attach(*m, "B");
      int shell_ended = 0;
      KernelMux* raw = m.get();  // not owned: the hook lives in the multiplexer
      m->on_shell_ended([&shell_ended, raw] {
        ++shell_ended;
        raw->synthesize_status("dead");
      });
      switch (c.how) {
        case Break::held_dead:
          m->hold_dead(c.why);
          break;
        case Break::shell_ended:
          co_await kernel.end_channel("shell", "connection reset by peer");
          for (auto* client : {&a, &b}) CO_ASSERT_TRUE(co_await heard_status(*client, "dead"));
          break;
        case Break::shell_gone_unseen:
          co_await kernel.end_channel("shell", "");
          break;
        case Break::control_gone_unseen:
          co_await kernel.end_channel("control", "");
          break;
        case Break::no_channels: {
          m->hold_dead(c.why);
          auto slot = co_await m->channels().write();
          slot.drop();
          break;
        }
      }
      const std::string ended_channel = c.how == Break::control_gone_unseen ? "control" : "shell";
      for (const auto& r : requests) {
        const std::string where = c.what + ": " + r.channel + " " + r.type;
        auto msg = client_msg(kernel, r.type, r.channel);
        const json::Object header = msg.msg.header;
        const std::string id = msg_id_of(msg.msg);
        auto frame = session::to_frame(msg);
        auto sent = co_await m->handle_frame(client_a, false, frame.data.view());
        if (!c.dead && r.channel != ended_channel) {
          // The channel that still runs takes it.
          EXPECT_TRUE(sent.has_value()) << where;
          auto got = co_await kernel.take(r.channel);
          CO_ASSERT_TRUE(got);
          EXPECT_EQ(msg_id_of(*got), id) << where;
          (void)given(a);
          (void)given(b);
          continue;
        }
        CO_ASSERT_TRUE(!sent);
        const std::string refusal = r.type + " not sent: " + c.why;
        if (c.how == Break::no_channels) {
          EXPECT_EQ(sent.error().message(), "kernel has no live channels") << where;
        } else {
          EXPECT_TRUE(sent.error().undelivered()) << where;
          EXPECT_EQ(sent.error().message(), refusal) << where;
        }
        if (c.how == Break::held_dead) {
          EXPECT_TRUE(kernel.nothing_sent(r.channel)) << where;
        }
        for (const auto& v : given(b)) {  // not announced: told to its sender alone
          EXPECT_NE(text_at(v, {"parent_header", "msg_id"}), id)
              << where << ": " << text_at(v, {"header", "msg_type"});
        }
        std::vector<std::string> told;
        const auto frames = co_await told_of(a, id);  // not the broadcast "dead"
        for (const auto& v : frames) {
          told.push_back(kind_of(v));
          EXPECT_EQ(*v.find("parent_header"), json::Value(header)) << where;
          if (told.back() == "iopub/status") {
            EXPECT_EQ(text_at(v, {"content", "execution_state"}), c.dead ? "dead" : "idle")
                << where;
            continue;
          }
          EXPECT_EQ(text_at(v, {"content", "ename"}), "KernelUnavailable") << where;
          EXPECT_EQ(text_at(v, {"content", "evalue"}), refusal) << where;
          if (told.back().ends_with("_reply")) {
            EXPECT_EQ(text_at(v, {"content", "status"}), "error") << where;
          }
        }
        EXPECT_EQ(told, r.told) << where;
      }
      const bool shell = c.how == Break::shell_ended || c.how == Break::shell_gone_unseen;
      EXPECT_EQ(shell_ended, shell ? 1 : 0) << c.what;

      // Restarted, the kernel serves as before.
      co_await m->stop_channels();
      FakeKernel fresh;
      {
        auto slot = co_await m->channels().write();
        slot.get() = fresh.channels;
      }
      m->start(fresh.channels, std::move(fresh.rx));
      for (const auto& r : requests) {
        auto msg = client_msg(fresh, r.type, r.channel);
        const std::string id = msg_id_of(msg.msg);
        auto frame = session::to_frame(msg);
        auto sent = co_await m->handle_frame(client_a, false, frame.data.view());
        EXPECT_TRUE(sent.has_value()) << c.what << ": " << sent.error().message();
        auto got = co_await fresh.take(r.channel);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(msg_id_of(*got), id) << c.what;
      }
      co_await m->close();
    }
  });
}

TEST(KernelMux, ExecuteCollectsItsOwnOutputsUntilItsIdle) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto m = co_await live_mux(io, kernel);
    auto a = attach(*m, "A");
    auto [tx, rx] = platform::async::channel<Collected>(1);
    auto task = platform::async::spawn_task(io, run_execute(m, std::nullopt, std::nullopt, tx));

    auto request = co_await kernel.take("shell");
    CO_ASSERT_TRUE(request);
    const std::string session = text_at(json::Value(request->header), {"session"});
    EXPECT_TRUE(session.starts_with("internal-"));
    EXPECT_EQ(session.size(), 41u);
    EXPECT_EQ(request->msg_type(), "execute_request");
    EXPECT_EQ(request->metadata, json::Object{});
    const std::string content =
        R"j({"code":"print(1)","silent":false,"store_history":true,"user_expressions":{},)j"
        R"j("allow_stdin":false,"stop_on_error":false})j";
    EXPECT_EQ(json::to_string(request->content), content);
    EXPECT_EQ(m->tap_count(), 1u);
    auto queued = co_await next_of(a);
    CO_ASSERT_TRUE(queued);
    EXPECT_EQ(text_at(frame_json(*queued), {"header", "msg_type"}), "execute_queued");

    const auto& req = *request;
    auto other = kernel.message("status", json::Object{{"execution_state", "idle"}}, "B", "x");
    auto stream = kernel.reply_to(req, "stream", json::Object{{"name", "stdout"}, {"text", "1"}});
    auto result = kernel.reply_to(req, "execute_result", json::Object{{"data", json::Object{}}});
    const velkin::wire::Message sequence[] = {
        kernel.reply_to(req, "status", json::Object{{"execution_state", "busy"}}),
        kernel.reply_to(req, "execute_input", json::Object{{"code", "print(1)"}}),
        stream,
        other,  // another request's idle does not end this one
        result,
        kernel.reply_to(req, "status", json::Object{{"execution_state", "idle"}})};
    for (const auto& msg : sequence) CO_ASSERT_TRUE(co_await kernel.emit("iopub", msg));
    auto reply = kernel.reply_to(req, "execute_reply", json::Object{});
    CO_ASSERT_TRUE(co_await kernel.emit("shell", reply));

    auto done = co_await next_of(rx);
    CO_ASSERT_TRUE(done && done->has_value());
    const auto& list = **done;
    CO_ASSERT_TRUE(list.size() == 2);
    EXPECT_EQ(msg_id_of(list[0].msg), msg_id_of(stream));
    EXPECT_EQ(msg_id_of(list[1].msg), msg_id_of(result));
    (void)co_await task.join();
    EXPECT_EQ(m->tap_count(), 0u);
    co_await m->close();
  });
}

TEST(KernelMux, ExecuteWithACellKeepsOnlyErrorsAndRecordsTheCell) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto m = co_await live_mux(io, kernel);
    auto [tx, rx] = platform::async::channel<Collected>(1);
    const std::optional<std::int64_t> priority = 7;
    const std::optional<std::string> cell = "c1";
    auto task = platform::async::spawn_task(io, run_execute(m, priority, cell, tx));
    auto request = co_await kernel.take("shell");
    CO_ASSERT_TRUE(request);
    EXPECT_EQ(json::to_string(json::Value(request->metadata)), R"({"priority":7,"cellId":"c1"})");
    EXPECT_EQ(m->cell_id(msg_id_of(*request)), "c1");
    auto error = kernel.reply_to(*request, "error", json::Object{{"ename", "E"}});
    const velkin::wire::Message sequence[] = {
        kernel.reply_to(*request, "stream", json::Object{{"text", "x"}}), error,
        kernel.reply_to(*request, "status", json::Object{{"execution_state", "idle"}})};
    for (const auto& msg : sequence) CO_ASSERT_TRUE(co_await kernel.emit("iopub", msg));
    auto done = co_await next_of(rx);
    CO_ASSERT_TRUE(done && done->has_value());
    CO_ASSERT_TRUE((*done)->size() == 1);
    EXPECT_EQ(msg_id_of((**done)[0].msg), msg_id_of(error));
    (void)co_await task.join();
    co_await m->close();
  });
}

TEST(KernelMux, ExecuteEndsWhenTheKernelRestartsDiesOrGoesAndWhenAbandoned) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    {
      auto m = make_mux(io);
      auto r = co_await m->execute("1");
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message(), "kernel has no live channels");
    }
    enum class End { restarting, dead, close, abandon };
    for (End end : {End::restarting, End::dead, End::close, End::abandon}) {
      FakeKernel kernel;
      auto m = co_await live_mux(io, kernel);
      auto [tx, rx] = platform::async::channel<Collected>(1);
      auto task = platform::async::spawn_task(io, run_execute(m, std::nullopt, std::nullopt, tx));
      auto sent = co_await kernel.take("shell");  // sent: the tap is in place
      CO_ASSERT_TRUE(sent.has_value());
      CO_ASSERT_TRUE(m->tap_count() == 1);
      std::string expected;
      if (end == End::restarting || end == End::dead) {
        const char* state = end == End::dead ? "dead" : "restarting";
        m->synthesize_status(state);
        expected = fmt::format("kernel became {} during execution", state);
      } else if (end == End::close) {
        co_await m->close();
        expected = "kernel channels closed during execution";
      } else {
        task.abort();
      }
      (void)co_await task.join();
      EXPECT_EQ(m->tap_count(), 0u);
      auto done = rx.try_receive();
      if (end == End::abandon) {
        EXPECT_FALSE(done.value.has_value());
      } else {
        CO_ASSERT_TRUE(done.value && !done.value->has_value());
        EXPECT_EQ(done.value->error().message(), expected);
      }
      co_await m->close();
    }
  });
}

TEST(KernelMux, AMessagePastTheKernelsFrameLimitIsRefusedToItsSenderAndTheNextOneGoes) {
  // Every way client text reaches a kernel: the gateway's own executions (the agent's tools,
  // autorun) and a client's shell, control and stdin messages. A frame past 64 MiB would end the
  // kernel's connection: the message is refused at once with the limit named, nothing of it
  // reaches the kernel or the other clients, and the next message goes.
  constexpr std::size_t cap = pellum::wire::frame_cap;
  const std::string big(cap, 'x');  // as a JSON text, 2 bytes more
  const std::string limit =
      fmt::format(" is past the kernel's frame limit of 64 MiB ({} bytes)", cap);
  run_async([&](asio::any_io_executor io) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto m = co_await live_mux(io, kernel);
    auto a = attach(*m, "A");
    auto b = attach(*m, "B");

    // The gateway's own execution fails with the error, leaving no tap behind.
    auto ran = co_await m->execute(big);
    CO_ASSERT_TRUE(!ran);
    EXPECT_TRUE(ran.error().too_large());
    EXPECT_TRUE(ran.error().message().starts_with("execute_request not sent: its content of "))
        << ran.error().message().substr(0, 200);
    EXPECT_TRUE(ran.error().message().ends_with(limit)) << ran.error().message().substr(0, 200);
    EXPECT_EQ(m->tap_count(), 0u);
    EXPECT_TRUE(kernel.nothing_sent("shell"));
    EXPECT_TRUE(drained(a));
    {
      auto [tx, rx] = platform::async::channel<Collected>(1);
      auto task = platform::async::spawn_task(io, run_execute(m, std::nullopt, std::nullopt, tx));
      auto request = co_await kernel.take("shell");
      CO_ASSERT_TRUE(request);
      // Made before it is awaited: g++ cannot keep an initializer list's array in a coroutine's
      // frame.
      const auto idle =
          kernel.reply_to(*request, "status", json::Object{{"execution_state", "idle"}});
      CO_ASSERT_TRUE(co_await kernel.emit("iopub", idle));
      auto done = co_await next_of(rx);
      CO_ASSERT_TRUE(done && done->has_value());
      (void)co_await task.join();
    }
    for (auto* c : {&a, &b}) {  // its execute_queued, then the kernel's idle
      for (;;) {
        auto f = co_await next_of(*c);
        CO_ASSERT_TRUE(f);
        if (text_at(frame_json(*f), {"header", "msg_type"}) == "status") break;
      }
    }

    // A client's stdin reply answers this input request.
    auto asked = kernel.message("input_request", json::Object{{"prompt", "? "}}, "A", "run-1");
    CO_ASSERT_TRUE(co_await kernel.emit("stdin", asked));
    auto prompt = co_await next_of(a);
    CO_ASSERT_TRUE(prompt);

    struct Case {
      std::string channel;
      std::string type;
      std::string part;  // the one past the limit
      // What the sender is told, as channel/msg_type, in the order it takes them.
      std::vector<std::string> told;
    };
    const Case cases[] = {
        {"shell",
         "execute_request",
         "content",
         {"shell/execute_reply", "iopub/error", "iopub/status"}},
        {"control",
         "kernel_info_request",
         "metadata",
         {"control/kernel_info_reply", "iopub/status"}},
        {"shell", "comm_msg", "buffer 1", {"iopub/stream"}},
        {"stdin", "input_reply", "content", {"stdin/input_request", "iopub/stream"}},
    };
    for (const auto& c : cases) {
      const std::string where = c.channel + " " + c.type;
      auto make = [&](bool oversized) {
        session::Msg msg{kernel.message(c.type, json::Object{{"value", "small"}}), c.channel};
        msg.msg.header.set("session", "A");
        if (oversized && c.part == "content") msg.msg.content = json::Object{{"value", big}};
        if (oversized && c.part == "metadata") msg.msg.metadata.set("value", big);
        if (c.part.starts_with("buffer")) {
          msg.msg.buffers = {pellum::Bytes::copy(std::string_view("b0")),
                             pellum::Bytes::copy(oversized ? big + "x" : std::string("b1"))};
        }
        return msg;
      };
      auto refused_msg = make(true);
      const json::Object header = refused_msg.msg.header;
      auto frame = session::to_frame(refused_msg);
      refused_msg = {};
      auto refused = co_await m->handle_frame("A", frame.binary, frame.data.view());
      frame = {};
      CO_ASSERT_TRUE(!refused);
      EXPECT_TRUE(refused.error().too_large()) << where;
      const std::string why = refused.error().message();
      EXPECT_TRUE(why.starts_with(c.type + " not sent: its " + c.part + " of ")) << why;
      EXPECT_TRUE(why.ends_with(limit)) << why;
      EXPECT_TRUE(kernel.nothing_sent(c.channel)) << where;
      EXPECT_TRUE(drained(b)) << where;  // not announced, and told only to its sender

      std::vector<std::string> told;
      for (std::size_t i = 0; i < c.told.size(); ++i) {
        auto f = co_await next_of(a);
        CO_ASSERT_TRUE(f);
        auto v = frame_json(*f);
        told.push_back(text_at(v, {"channel"}) + "/" + text_at(v, {"header", "msg_type"}));
        const std::string text = text_at(v, {"content", "text"}) +
                                 text_at(v, {"content", "evalue"}) +
                                 text_at(v, {"content", "prompt"});
        if (told.back() == "stdin/input_request") {
          EXPECT_EQ(*v.find("header"), json::Value(asked.header));  // the kernel's, asked again
          EXPECT_EQ(text, "? ");
          continue;
        }
        EXPECT_EQ(*v.find("parent_header"), json::Value(header)) << where;
        if (told.back() == "iopub/status") {
          EXPECT_EQ(text_at(v, {"content", "execution_state"}), "idle");
        } else {
          EXPECT_NE(text.find(why), std::string::npos) << where << ": " << text;
        }
        if (told.back().ends_with("_reply")) {
          EXPECT_EQ(text_at(v, {"content", "status"}), "error") << where;
        }
      }
      EXPECT_EQ(told, c.told) << where;
      EXPECT_TRUE(drained(a)) << where;

      // The next one goes, a stdin reply still to the input request it answers.
      auto next = make(false);
      const std::string id = msg_id_of(next.msg);
      auto next_frame = session::to_frame(next);
      auto sent = co_await m->handle_frame("A", next_frame.binary, next_frame.data.view());
      EXPECT_TRUE(sent.has_value()) << where << ": " << sent.error().message();
      CO_ASSERT_TRUE(sent.has_value());
      auto got = co_await kernel.take(c.channel);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(msg_id_of(*got), id) << where;
      if (c.channel == "stdin") {
        EXPECT_EQ(got->parent_header, asked.header);
      }
      for (auto* client : {&a, &b}) {
        while (!drained(*client)) {  // an execute request's execute_queued
        }
      }
    }
    co_await m->close();
  });
}

}  // namespace
}  // namespace tolvar::test_support
