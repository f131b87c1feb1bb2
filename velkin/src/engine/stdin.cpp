// The stdin channel: input requests sent to the client that asked for an execution, and the
// routing of every "input_reply" to the request waiting for it.

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/fields.hpp"
#include "transport/detail.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
using InputReply = platform::async::OneshotReceiver<Result<std::string>>;

}  // namespace

struct Stdin::Pending {
  std::mutex mu;
  std::unordered_map<std::string, PendingInput> entries;  // guarded by mu
  std::uint64_t interrupts = 0;                           // guarded by mu

  // False, inserting nothing, when an interrupt came after the `seen`-th.
  bool insert(std::string key, PendingInput entry, std::optional<std::uint64_t> seen) {
    std::optional<PendingInput> replaced;  // its waiter sees its channel closed, outside the lock
    std::lock_guard lk(mu);
    if (seen && *seen != interrupts) return false;
    auto [it, fresh] = entries.try_emplace(std::move(key), std::move(entry));
    if (!fresh) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
    return true;
  }

  // The entry under `key`, taken out of the table.
  std::optional<PendingInput> take(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    std::optional<PendingInput> out(std::move(it->second));
    entries.erase(it);
    return out;
  }

  // The entry under `key`, else the first one of the peer `identity`, taken out of the table.
  std::optional<PendingInput> take_for_reply(const std::string& key,
                                             const pellum::Bytes& identity) {
    std::lock_guard lk(mu);
    auto it = entries.find(key);
    if (it == entries.end()) {
      it = std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.second.identity == identity; });
    }
    if (it == entries.end()) return std::nullopt;
    std::optional<PendingInput> out(std::move(it->second));
    entries.erase(it);
    return out;
  }

  bool contains(const std::string& key) {
    std::lock_guard lk(mu);
    return entries.contains(key);
  }

  // Every entry, for an interrupt.
  std::unordered_map<std::string, PendingInput> interrupt() {
    std::lock_guard lk(mu);
    ++interrupts;
    return std::exchange(entries, {});
  }

  std::uint64_t interrupt_count() {
    std::lock_guard lk(mu);
    return interrupts;
  }
};

namespace {

// Routes every "input_reply" of the stdin socket to its pending request: the one it names as
// parent, else the first one of the peer that sent it; anything else is dropped.
asio::awaitable<void> route_replies(platform::async::Receiver<transport::Inbound> inbound,
                                    std::shared_ptr<Stdin::Pending> pending) {
  for (;;) {
    // Written out: g++ 12 miscompiles a co_await in a while condition.
    auto item = co_await inbound.receive();
    if (!item) co_return;
    const wire::Message& reply = item->message;
    if (reply.msg_type() != "input_reply") continue;
    const std::string parent = fields::text(reply.parent_header, "msg_id");
    std::string value = reply.content.is_object() ? fields::text(reply.content, "value") : "";
    if (auto entry = pending->take_for_reply(parent, item->identity)) {
      (void)entry->reply.send(Result<std::string>(boost::system::in_place_value, std::move(value)));
    }
  }
}

// The peer's stdin connection once it is there, or the request's answer when that comes first
// (an interrupt fails a request still waiting for its connection).
struct PeerOrAnswer {
  std::optional<transport::ReplySink> sink;
  std::optional<Result<std::string>> answer;
};

// A sink has no empty state, which a spawned coroutine's result needs.
asio::awaitable<std::optional<transport::ReplySink>> connected(transport::RouterPeers peers,
                                                               pellum::Bytes identity) {
  co_return co_await peers.wait(std::move(identity));
}

asio::awaitable<PeerOrAnswer> wait_peer(const transport::RouterPeers& peers, pellum::Bytes identity,
                                        InputReply& reply) {
  PeerOrAnswer out;
  out.sink = peers.find(identity);
  if (out.sink) co_return out;
  auto ex = co_await asio::this_coro::executor;
  // Not a structured binding: g++ 12 mishandles those of non-trivial values from co_await.
  auto got = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, connected(peers, std::move(identity)), asio::deferred),
                 asio::co_spawn(ex, reply.receive(), asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A receive cancelled because the peer came first leaves its answer for the later wait.
  if (!std::get<1>(got)) out.sink = std::move(std::get<2>(got));
  if (!std::get<3>(got)) {
    auto& answer = std::get<4>(got);
    if (answer) {
      out.answer.emplace(std::move(*answer));
    } else {
      out.answer.emplace(Error(std::string(channel_closed)));
    }
  }
  co_return out;
}

}  // namespace

Stdin Stdin::start(transport::tcp::acceptor listener, wire::Session session) {
  auto ex = listener.get_executor();
  transport::RouterPeers peers;
  auto pending = std::make_shared<Pending>();
  auto [tx, rx] = platform::async::channel<transport::Inbound>(stdin_queue_bound);
  transport::detail::spawn_detached(ex,
                                    [](transport::tcp::acceptor l, wire::Session s,
                                       platform::async::Sender<transport::Inbound> in,
                                       transport::RouterPeers p) -> asio::awaitable<void> {
                                      (void)co_await transport::serve_router(
                                          std::move(l), std::move(s), std::move(in), std::move(p));
                                    }(std::move(listener), session, std::move(tx), peers));
  transport::detail::spawn_detached(ex, route_replies(std::move(rx), pending));
  return Stdin(std::move(peers), std::move(pending), std::move(session));
}

asio::awaitable<Result<std::string>> Stdin::request(
    pellum::Bytes identity, const wire::Message& parent, std::string prompt, bool password,
    std::optional<std::uint64_t> interrupts_seen) const {
  // Copies: `this` may be gone once suspended.
  const transport::RouterPeers peers = peers_;
  const std::shared_ptr<Pending> pending = pending_;
  const wire::Session session = session_;

  json::Object content;
  content.push_back("prompt", std::move(prompt));
  content.push_back("password", password);
  const wire::Message msg =
      session.message("input_request", json::Value(std::move(content)), &parent);
  const std::string key = fields::msg_id(msg);
  auto reply_tx_reply_rx = platform::async::oneshot<Result<std::string>>();
  InputReply reply = std::move(reply_tx_reply_rx.second);
  if (!pending->insert(key, PendingInput{identity, std::move(reply_tx_reply_rx.first)},
                       interrupts_seen)) {
    co_return Error(std::string(keyboard_interrupt));
  }

  auto peer = co_await wait_peer(peers, identity, reply);
  if (peer.answer) co_return std::move(*peer.answer);
  if (!peer.sink) co_return Error(std::string(channel_closed));
  // An interrupt that came meanwhile has answered the request: nothing is asked.
  if (pending->contains(key)) {
    auto frames = session.encode(msg);
    if (!frames) {
      (void)pending->take(key);
      co_return Error(frames.error().message());
    }
    if (auto sent = co_await peer.sink->send(std::move(*frames)); !sent) {
      (void)pending->take(key);
      co_return sent.error();
    }
  }
  auto answer = co_await reply.receive();
  if (!answer) co_return Error(std::string(channel_closed));
  co_return std::move(*answer);
}

std::uint64_t Stdin::interrupts() const {
  return pending_->interrupt_count();
}

asio::awaitable<void> Stdin::interrupt() const {
  auto taken = pending_->interrupt();
  for (auto& entry : taken) {
    (void)entry.second.reply.send(Error(std::string(keyboard_interrupt)));
  }
  co_return;
}

}  // namespace velkin::engine
