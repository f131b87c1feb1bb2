// The ROUTER server of the shell, control and stdin sockets, its reply sinks and the peer table.

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <pellum/socket.hpp>
#include <platform/ascii.hpp>
#include <platform/async/watch.hpp>

#include "transport/detail.hpp"
#include "velkin/transport.hpp"

namespace velkin::transport {

namespace detail {

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace detail

namespace {

using platform::async::Receiver;
using platform::async::Sender;

// The first READY property named "Identity" in any ASCII case, copied so that it does not pin
// the connection's read buffer.
pellum::Bytes identity_of(const pellum::wire::Properties& props) {
  for (const auto& p : props) {
    if (platform::iequals_ascii(p.name, "Identity")) return pellum::Bytes::copy(p.value.span());
  }
  return {};
}

// Puts queued requests on the wire in order until every sink is gone or a write fails; requests
// still queued then are dropped, which their senders see as "channel closed".
asio::awaitable<void> router_writer(pellum::socket::PeerWriter writer,
                                    Receiver<SendRequest> queue) {
  for (;;) {
    // Written out: g++ 12 miscompiles a co_await in a while condition.
    auto req = co_await queue.receive();
    if (!req) co_return;
    if (req->kind == SendRequest::Kind::pong) {
      pellum::Bytes context = req->frames.empty() ? pellum::Bytes() : req->frames[0];
      auto sent = co_await writer.pong(std::move(context));
      if (!sent) co_return;
      continue;
    }
    auto sent = co_await writer.send(std::move(req->frames));
    if (req->done) {
      (void)req->done->send(sent ? Result<void>() : Result<void>(detail::error_of(sent.error())));
    }
    if (!sent) co_return;
  }
}

// Reads and decodes until the connection ends, and says why.
asio::awaitable<detail::Ended> router_read(pellum::socket::PeerReader& reader,
                                           const wire::Session& session,
                                           const Sender<Inbound>& inbound, const ReplySink& sink,
                                           const pellum::Bytes& identity) {
  for (;;) {
    auto item = co_await reader.recv();
    if (!item) co_return detail::ended_by(item.error());
    if (auto* frames = std::get_if<pellum::socket::Message>(&*item)) {
      auto msg = session.decode(*frames);
      if (!msg) {
        if (msg.error().kind() == wire::WireError::Kind::DuplicateSignature) continue;
        co_return detail::Ended{false, msg.error().message()};
      }
      // A named value: g++ 12 mishandles a braced temporary handed to a coroutine.
      Inbound request{std::move(*msg), sink, identity};
      auto sent = co_await inbound.send(std::move(request));
      if (!sent.sent()) co_return detail::Ended{false, std::string(channel_closed)};
    } else if (auto* ping = std::get_if<pellum::socket::Ping>(&*item)) {
      // ZMTP 3.1 peers may probe liveness at any time; the answer goes through the writer so it
      // never lands inside a reply.
      if (!co_await sink.pong(ping->context)) {
        co_return detail::Ended{false, std::string(channel_closed)};
      }
    } else {
      co_return detail::Ended{false, "subscription command on ROUTER peer"};
    }
  }
}

asio::awaitable<void> router_connection(tcp::socket stream, wire::Session session,
                                        Sender<Inbound> inbound, std::optional<RouterPeers> peers) {
  detail::Ended ended;
  {
    auto peer = co_await pellum::socket::Peer::router(std::move(stream));
    if (!peer) {
      ended = detail::ended_by(peer.error());
    } else {
      const pellum::Bytes identity = identity_of(peer->properties());
      auto reader_writer = std::move(*peer).split();
      auto reader = std::move(reader_writer.first);
      auto writer = std::move(reader_writer.second);
      auto queue_tx_queue_rx = platform::async::channel<SendRequest>(writer_queue_bound);
      auto queue_tx = std::move(queue_tx_queue_rx.first);
      auto queue_rx = std::move(queue_tx_queue_rx.second);
      detail::spawn_detached(co_await asio::this_coro::executor,
                             router_writer(std::move(writer), std::move(queue_rx)));
      std::optional<ReplySink> sink(ReplySink(std::move(queue_tx)));
      if (peers) peers->insert(identity, *sink);
      ended = co_await router_read(reader, session, inbound, *sink, identity);
      if (peers) peers->remove(identity, *sink);
    }
  }
  if (!ended.quiet) detail::print_line(fmt::format("router peer ended: {}", ended.text));
}

}  // namespace

// ReplySink

ReplySink::ReplySink(Sender<SendRequest> queue)
    : queue_(std::make_shared<Sender<SendRequest>>(std::move(queue))) {}

asio::awaitable<Result<void>> ReplySink::send(Frames frames) const {
  auto done_tx_done_rx = platform::async::oneshot<Result<void>>();
  auto done_tx = std::move(done_tx_done_rx.first);
  auto done_rx = std::move(done_tx_done_rx.second);
  SendRequest req{SendRequest::Kind::message, std::move(frames), std::move(done_tx)};
  auto queued = co_await queue_->send(std::move(req));
  if (!queued.sent()) co_return Error(std::string(channel_closed));
  auto outcome = co_await done_rx.receive();
  if (!outcome) co_return Error(std::string(channel_closed));
  co_return std::move(*outcome);
}

asio::awaitable<bool> ReplySink::pong(pellum::Bytes context) const {
  SendRequest req{SendRequest::Kind::pong, Frames{std::move(context)}, std::nullopt};
  auto queued = co_await queue_->send(std::move(req));
  co_return queued.sent();
}

// RouterPeers

struct RouterPeers::State {
  State() : changed(platform::async::watch_channel<std::uint64_t>(0)) {}
  std::mutex mu;  // held for single map operations only
  std::unordered_map<std::string, ReplySink> peers;
  std::uint64_t version = 0;  // guarded by mu
  std::pair<platform::async::WatchSender<std::uint64_t>,
            platform::async::WatchReceiver<std::uint64_t>>
      changed;
};

RouterPeers::RouterPeers() : state_(std::make_shared<State>()) {}

void RouterPeers::insert(const pellum::Bytes& identity, ReplySink sink) const {
  std::uint64_t version;
  {
    std::lock_guard lk(state_->mu);
    state_->peers.insert_or_assign(identity.str(), std::move(sink));
    version = ++state_->version;
  }
  state_->changed.first.send(version);
}

void RouterPeers::remove(const pellum::Bytes& identity, const ReplySink& sink) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->peers.find(identity.str());
  if (it != state_->peers.end() && it->second.same_writer(sink)) state_->peers.erase(it);
}

namespace {

std::optional<ReplySink> find_in(RouterPeers::State& state, const pellum::Bytes& identity) {
  std::lock_guard lk(state.mu);
  auto it = state.peers.find(identity.str());
  if (it == state.peers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<ReplySink> RouterPeers::find(const pellum::Bytes& identity) const {
  return find_in(*state_, identity);
}

asio::awaitable<ReplySink> RouterPeers::wait(pellum::Bytes identity) const {
  auto state = state_;
  // Each wait marks the version it returns on as seen before the next look, so an insert between
  // a look and the following wait bumps a version not yet seen and the wait returns at once.
  auto changed = state->changed.second;
  for (;;) {
    if (auto found = find_in(*state, identity)) co_return std::move(*found);
    (void)co_await changed.changed();
  }
}

// serve_router

asio::awaitable<Result<void>> serve_router(tcp::acceptor listener, wire::Session session,
                                           Sender<Inbound> inbound,
                                           std::optional<RouterPeers> peers) {
  for (;;) {
    auto ec_stream = co_await listener.async_accept(detail::use_tuple);
    auto ec = std::move(std::get<0>(ec_stream));
    auto stream = std::move(std::get<1>(ec_stream));
    if (ec) co_return Error(ec.message());
    detail::spawn_detached(listener.get_executor(),
                           router_connection(std::move(stream), session, inbound, peers));
  }
}

}  // namespace velkin::transport
