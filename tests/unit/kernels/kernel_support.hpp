#pragma once
// What the kernel tests share: running a test coroutine on a multi-threaded loop (through the
// async toolkit's test harness), and an in-memory kernel on the far side of a KernelChannels (no
// sockets), whose queues a test reads and fills as the kernel would; and for the iopub reader's
// tests, a kernel's publisher connected to the gateway's subscriber on loopback.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <async/harness.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pellum/socket.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/timed.hpp>
#include <platform/json.hpp>
#include <velkin/wire.hpp>

#include "kernels/channels.hpp"
#include "kernels/mux.hpp"
#include "kernels/session.hpp"

namespace tolvar::test_support {

namespace asio = boost::asio;
namespace json = platform::json;
using channels::Frames;

using async_test::sleep_for;

// Runs one test coroutine on a strand of a loop run by two threads, and returns once it has
// finished and what it started has wound down (closed sockets, ended tasks). It gets the loop's
// own executor for what it starts, so pumps, actors and tasks run on threads of their own.
template <class Fn>
void run_async(Fn fn) {
  async_test::run_io(2, [&fn]() { return fn(async_test::io_executor()); });
}

// The next item of `rx` within a generous bound; none when it did not come or the queue closed.
template <class T>
asio::awaitable<std::optional<T>> next_of(
    platform::async::Receiver<T>& rx, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto got = co_await platform::async::receive_for(rx, bound);
  co_return std::move(got.value);
}

// A client of a multiplexer, as its connection sees it.
struct Client {
  std::shared_ptr<mux::ClientQueue> queue;
  platform::async::Receiver<session::Frame> rx;
  std::deque<session::Frame> replies;  // taken from the queue, not yet looked at
};

// Whether the writer writes `f`, a frame it took from the queue: not a wake-up, and not let go
// by a restart (what was let go counts as written).
inline bool written_out(Client& c, const session::Frame& f) {
  if (f.data.empty()) return false;
  if (c.queue->pass()) return true;
  c.queue->written(1, f.data.size());
  return false;
}

// The client's next frame as its connection's writer sends it: the replies waiting go ahead of
// the queue's frames, and the empty frames that only woke the writer for them are passed over,
// as is what a restart let go.
inline asio::awaitable<std::optional<session::Frame>> next_of(
    Client& c, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  for (;;) {
    for (auto& r : c.queue->take_replies()) c.replies.push_back(std::move(r));
    if (!c.replies.empty()) {
      auto f = std::move(c.replies.front());
      c.replies.pop_front();
      co_return f;
    }
    auto f = co_await next_of(c.rx, bound);
    if (!f || written_out(c, *f)) co_return f;
  }
}

// Whether the client has been given nothing more.
inline bool drained(Client& c) {
  for (auto& r : c.queue->take_replies()) c.replies.push_back(std::move(r));
  if (!c.replies.empty()) return false;
  for (auto f = c.rx.try_receive(); f.value; f = c.rx.try_receive()) {
    if (written_out(c, *f.value)) return false;
  }
  for (auto& r : c.queue->take_replies()) c.replies.push_back(std::move(r));
  return c.replies.empty();
}

inline std::string msg_id_of(const velkin::wire::Message& m) {
  const json::Value* id = m.header.find("msg_id");
  return id != nullptr && id->is_string() ? std::string(*id->as_string()) : std::string();
}

// A client frame read back as JSON (text frames only).
inline json::Value frame_json(const session::Frame& f) {
  auto v = json::parse(f.data.view());
  EXPECT_TRUE(v.has_value()) << f.data.view();
  return v ? std::move(*v) : json::Value();
}

inline std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at->find(key);
    if (at == nullptr) return {};
  }
  return at->is_string() ? std::string(*at->as_string()) : std::string();
}

// "channel/msg_type" of a client frame read back.
inline std::string kind_of(const json::Value& v) {
  return text_at(v, {"channel"}) + "/" + text_at(v, {"header", "msg_type"});
}

// What client `c` is told of the request `id`, up to and including its status "idle" or "dead";
// frames of other parents are passed over. Fewer when nothing more comes within the bound.
inline asio::awaitable<std::vector<json::Value>> told_of(Client& c, std::string id) {
  std::vector<json::Value> out;
  for (;;) {
    auto f = co_await next_of(c);
    if (!f) co_return out;
    auto v = frame_json(*f);
    if (text_at(v, {"parent_header", "msg_id"}) != id) continue;
    const std::string state = text_at(v, {"content", "execution_state"});
    out.push_back(std::move(v));
    if (state == "idle" || state == "dead") co_return out;
  }
}

// Connects a kernel's publisher, accepted on `rig.acceptor` (listening at `address`), and the
// gateway's subscriber of it, made with `options`: the rig keeps the publisher's two halves, and
// the subscriber is returned for the reader under test. None when either side could not connect;
// the test then failed.
template <class Rig>
asio::awaitable<std::optional<pellum::socket::Sub>> connect_iopub(Rig& rig, std::string address,
                                                                  pellum::socket::Options options) {
  using namespace asio::experimental::awaitable_operators;
  auto accept = [&]() -> asio::awaitable<std::optional<pellum::socket::Peer>> {
    auto sock = co_await rig.acceptor->async_accept(asio::use_awaitable);
    auto peer = co_await pellum::socket::Peer::xpublisher(std::move(sock));
    if (!peer) co_return std::nullopt;
    co_return std::move(*peer);
  };
  auto subscribe = [&]() -> asio::awaitable<std::optional<pellum::socket::Sub>> {
    auto sub = co_await pellum::socket::Sub::connect(address, 0, options);
    if (!sub || !(co_await sub->subscribe(pellum::Bytes()))) co_return std::nullopt;
    co_return std::move(*sub);
  };
  // Not a structured binding: g++ 12 mishandles those of values from co_await.
  auto both = co_await (accept() && subscribe());
  auto& peer = std::get<0>(both);
  auto& sub = std::get<1>(both);
  if (!peer || !sub) {
    ADD_FAILURE() << "the publisher and its subscriber did not connect";
    co_return std::nullopt;
  }
  auto [in, out] = std::move(*peer).split();
  rig.subscriptions.emplace(std::move(in));
  rig.publisher.emplace(std::move(out));
  co_return std::move(*sub);
}

// Limits for starting real kernels in tests: a Python kernel that binds its ports in a second on
// a quiet machine has taken over 30 s on a loaded two-core one.
inline channels::ConnectLimits loaded_machine_limits() {
  channels::ConnectLimits limits;
  limits.deadline = std::chrono::seconds(90);
  return limits;
}

// The kernel side of in-memory channels signed with one key.
class FakeKernel {
 public:
  static constexpr std::string_view key = "secret-key";

  FakeKernel() : session_(key, "kernel") {
    std::map<std::string, platform::async::Sender<Frames>, std::less<>> senders;
    for (std::string name : {"shell", "control", "stdin", "iopub"}) {
      auto [in_tx, in_rx] = platform::async::channel<channels::Inbound>(channels::inbound_capacity);
      to_gateway_.emplace(name, std::move(in_tx));
      rx.receivers.emplace(name, std::move(in_rx));
      if (name == "iopub") continue;
      auto [out_tx, out_rx] = platform::async::channel<Frames>(channels::outbound_capacity);
      senders.emplace(name, std::move(out_tx));
      from_gateway_.emplace(name, std::move(out_rx));
    }
    channels = std::make_shared<channels::KernelChannels>(
        "127.0.0.1:0", velkin::wire::Session(key, "tolvar"), std::move(senders));
  }

  std::shared_ptr<channels::KernelChannels> channels;
  channels::ChannelRx rx;  // moved to the code under test

  // A message as the kernel makes it, its parent header naming `session` and `parent_id`.
  velkin::wire::Message message(std::string_view type, json::Value content,
                                std::optional<std::string> session = std::nullopt,
                                std::optional<std::string> parent_id = std::nullopt) const {
    auto m = session_.message(type, std::move(content));
    if (session) m.parent_header.set("session", *session);
    if (parent_id) m.parent_header.set("msg_id", *parent_id);
    return m;
  }

  // A reply to `request` (a message the gateway sent), with the request's header as parent.
  velkin::wire::Message reply_to(const velkin::wire::Message& request, std::string_view type,
                                 json::Value content) const {
    return session_.message(type, std::move(content), &request);
  }

  // Puts `m`, signed with the kernel's key, into the gateway's inbound queue of `channel`.
  asio::awaitable<bool> emit(const std::string& channel, const velkin::wire::Message& m) {
    auto frames = session_.encode(m);
    EXPECT_TRUE(frames.has_value());
    channels::Inbound in{std::move(*frames)};
    auto sent = co_await to_gateway_.at(channel).send(std::move(in));
    co_return sent.sent();
  }
  // Raw frames, as a kernel with another key (or a broken one) would send them.
  asio::awaitable<bool> emit_raw(const std::string& channel, Frames frames) {
    channels::Inbound in{std::move(frames)};
    co_return co_await emit_inbound(channel, std::move(in));
  }
  // Queues `in` as the channel's task would: a message, or a mark where messages were lost.
  asio::awaitable<bool> emit_inbound(const std::string& channel, channels::Inbound in) {
    auto sent = co_await to_gateway_.at(channel).send(std::move(in));
    co_return sent.sent();
  }
  // Ends one inbound queue, as when the kernel's connection closes.
  void hang_up(const std::string& channel) { to_gateway_.erase(channel); }
  // Ends channel `name` as its task does when its connection fails: the mark that says why
  // (none with an empty `why`: the gateway's sends find it gone before its pump hears of it), and
  // neither queue is there any more.
  asio::awaitable<void> end_channel(const std::string& name, std::string why) {
    if (!why.empty()) {
      channels::Inbound mark;
      mark.ended = std::move(why);
      EXPECT_TRUE(co_await emit_inbound(name, std::move(mark)));
    }
    to_gateway_.erase(name);
    from_gateway_.erase(name);
  }

  // The next message the gateway queued on `channel`, decoded.
  asio::awaitable<std::optional<velkin::wire::Message>> take(const std::string& channel) {
    auto frames = co_await next_of(from_gateway_.at(channel));
    if (!frames) co_return std::nullopt;
    auto m = session_.decode(*frames);
    EXPECT_TRUE(m.has_value());
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }

  // Whether the gateway has queued nothing (more) on `channel`.
  bool nothing_sent(const std::string& channel) {
    return !from_gateway_.at(channel).try_receive().value.has_value();
  }

  const velkin::wire::Session& session() const { return session_; }

 private:
  velkin::wire::Session session_;
  std::map<std::string, platform::async::Sender<channels::Inbound>> to_gateway_;
  std::map<std::string, platform::async::Receiver<Frames>> from_gateway_;
};

}  // namespace tolvar::test_support
