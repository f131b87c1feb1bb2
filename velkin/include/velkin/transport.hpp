#pragma once

// The kernel's five sockets as ZMTP 3.1 servers: shell, control and stdin as ROUTER
// (`serve_router`, one writer task per connection behind a `ReplySink`), iopub as XPUB (`Iopub`,
// every published message encoded once and its frames shared by all subscribers) and the
// heartbeat as REP (`serve_heartbeat`, an echo).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <pellum/bytes.hpp>
#include <pellum/wire.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/oneshot.hpp>

#include "velkin/error.hpp"
#include "velkin/wire.hpp"

namespace velkin::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wire::Frames;

// Room of each ROUTER connection's writer queue.
inline constexpr std::size_t writer_queue_bound = 128;
// A subscriber that takes no byte for this long while messages wait for it is let go. Progress
// counts the bytes its connection takes, not whole messages, so a reader that reads at any pace
// keeps its place. Last in the order of limits: a gateway relaying this kernel waits on its own
// clients (and gives up on them) well within it, so the kernel never lets go of a gateway that
// still waits for a client that reads.
inline constexpr std::chrono::seconds subscriber_stall_limit{120};
// Bytes that may wait for one subscriber, besides its bound in messages: a slow reader slows the
// cell down instead of filling the kernel's memory. One message always fits into an empty queue.
inline constexpr std::size_t subscriber_byte_bound = std::size_t{32} << 20;
// Bytes of statuses a subscriber's queue takes beyond its bounds. Statuses do not wait for output,
// so that requests answered beside a cell whose output waits get their replies at once; past this
// allowance (thousands of requests) a status waits for room like any message, and its request
// for its reader.
inline constexpr std::size_t status_allowance = std::size_t{4} << 20;
// How long the queue of a subscriber let go for stalling waits for the next subscriber, which
// gets it whole and in order: a gateway that connects again loses nothing published meanwhile.
inline constexpr std::chrono::seconds orphan_grace{10};

// The publisher's limits; tests shorten them.
struct IopubLimits {
  std::chrono::milliseconds stall = subscriber_stall_limit;
  std::size_t bytes = subscriber_byte_bound;
  std::size_t status_bytes = status_allowance;
  std::chrono::milliseconds grace = orphan_grace;
};

// The largest message, all its frames together, that the kernel sends. A peer's ZMTP reader
// refuses a larger frame and ends the whole connection with it (a gateway's relay of every
// client's output), and a client takes a message as one piece.
inline constexpr std::size_t message_cap = pellum::wire::frame_cap;

// The bytes of all the frames of one message.
[[nodiscard]] std::size_t encoded_size(const Frames& frames);
// Fails with "message of {} bytes exceeds the cap of {} bytes" when `frames` pass `message_cap`.
[[nodiscard]] Result<void> check_size(const Frames& frames);

// One write order for a ROUTER connection's writer task.
struct SendRequest {
  enum class Kind { message, pong };
  Kind kind = Kind::message;
  Frames frames;  // a pong carries one frame: the PING's context
  // The writer's outcome; absent for a pong, which nobody waits for.
  std::optional<platform::async::OneshotSender<Result<void>>> done;
};

// A cheap-to-copy handle on one ROUTER connection's writer. The writer runs while any copy
// exists and no write has failed.
class ReplySink {
 public:
  explicit ReplySink(platform::async::Sender<SendRequest> queue);

  // Hands one multipart message to the connection's writer and waits until the writer has queued
  // it on the connection, in order; it goes out at once after a pause, else together with the
  // messages that follow closely, so success does not mean it is on the wire. Fails with "channel
  // closed" once the writer has ended, else with the error of an earlier write that failed.
  [[nodiscard]] asio::awaitable<Result<void>> send(Frames frames) const;
  // Queues a PONG carrying `context` without waiting for it; false when the writer has ended.
  [[nodiscard]] asio::awaitable<bool> pong(pellum::Bytes context) const;

  // True when both handles feed the same writer.
  [[nodiscard]] bool same_writer(const ReplySink& other) const { return queue_ == other.queue_; }

 private:
  std::shared_ptr<platform::async::Sender<SendRequest>> queue_;
};

// One decoded request, with the sink of the connection it came on and that peer's identity.
struct Inbound {
  wire::Message message;
  ReplySink reply;
  pellum::Bytes identity;  // the peer's READY "Identity"; empty when it announced none
};

// The live connections of one ROUTER socket by peer identity (the stdin channel's), so that the
// kernel can reach the stdin connection of the client that sent a shell request. Copies are
// handles on one table.
class RouterPeers {
 public:
  RouterPeers();

  // Registers a connection; a later connection with the same identity replaces the earlier.
  void insert(const pellum::Bytes& identity, ReplySink sink) const;
  // Unregisters it, unless a newer connection with that identity replaced it already.
  void remove(const pellum::Bytes& identity, const ReplySink& sink) const;
  // Waits, without a time limit, until a connection with this identity is registered.
  [[nodiscard]] asio::awaitable<ReplySink> wait(pellum::Bytes identity) const;
  // The registered connection, if any.
  [[nodiscard]] std::optional<ReplySink> find(const pellum::Bytes& identity) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Accepts connections on `listener` and serves each as a ROUTER peer: every message is decoded
// with `session` (signature and replay check) and handed to `inbound`, waiting while it is full.
// A replayed message is dropped; any other failure ends only that connection, with one line
// "router peer ended: {}" on standard error unless the peer closed cleanly. With `peers` every
// connection registers under its identity while it lasts. Completes only when accepting fails.
[[nodiscard]] asio::awaitable<Result<void>> serve_router(
    tcp::acceptor listener, wire::Session session, platform::async::Sender<Inbound> inbound,
    std::optional<RouterPeers> peers = std::nullopt);

// The iopub publisher: copies share the subscriber list and the session.
//
// Every subscriber has a queue of its own, bounded by `qmax` messages and `limits.bytes` bytes.
// Its writer hands the connection one message at a time and counts it written once it is on the
// socket; a message the connection has not taken whole stays queued. A subscriber that takes no
// byte for `limits.stall` while messages wait is let go: its connection is cut after what is on
// the socket, and its queue (from the message that was being written on) waits `limits.grace`
// for the next subscriber, which gets those messages first, then everything later. Publishes go
// on into such a queue within its bounds; once the grace passes unclaimed it is dropped.
class Iopub {
 public:
  // `qmax` bounds every subscriber's queue in messages (0 is taken as 1).
  Iopub(wire::Session session, std::size_t qmax, IopubLimits limits = {});

  // Accepts subscribers on `listener`, each greeted as XPUB in a task of its own (a failed
  // greeting ends only that connection). Completes only when accepting fails.
  [[nodiscard]] asio::awaitable<Result<void>> serve(tcp::acceptor listener) const;

  // Encodes `msg` once and queues its frames for every listed subscriber, waiting while a queue
  // has no room. Such publishes run one at a time. Fails only when the message cannot be encoded
  // or is larger than `message_cap` (then nothing is sent).
  [[nodiscard]] asio::awaitable<Result<void>> publish(const wire::Message& msg) const;
  // The same for a message already encoded with the kernel's session (the one this publisher
  // signs with).
  [[nodiscard]] asio::awaitable<Result<void>> publish_encoded(Frames frames) const;
  // The same for a "status" message, which does not wait for room: it goes at the end of every
  // queue, full or not, within the queue's `limits.status_bytes` beyond its bounds, after whatever
  // the caller published before, and may pass a publish that waits for room. Only where that
  // allowance is spent too does it wait, as other publishes do.
  [[nodiscard]] asio::awaitable<Result<void>> publish_status(const wire::Message& msg) const;

  // Waits until every connected subscriber has been written all that was published to it, or
  // `limit` has passed: what a kernel published just before it ends goes out before the process.
  [[nodiscard]] asio::awaitable<void> drain(std::chrono::milliseconds limit) const;

  // Subscribers currently listed, queues waiting for the next subscriber included (tests).
  [[nodiscard]] asio::awaitable<std::size_t> subscriber_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Accepts heartbeat connections on `listener` and echoes every message back unchanged.
// Completes only when accepting fails.
[[nodiscard]] asio::awaitable<Result<void>> serve_heartbeat(tcp::acceptor listener);

}  // namespace velkin::transport
