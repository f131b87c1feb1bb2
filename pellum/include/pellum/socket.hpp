#pragma once

// ZMTP 3.1 connections (NULL mechanism) over TCP: the connecting `Dealer` and `Sub`, and the
// accepting `Peer` with its reading and writing halves.
//
// Each connection has one reader task, which cuts every frame a read brings and hands whole
// messages (and, on the accepting side, subscriptions and PINGs) to its owner in batches, reading
// ahead up to a bound; and one writer, which puts every message queued since its last write on
// the wire with one gather write. So a receive abandoned while it waits loses nothing, and an
// abandoned send never leaves half a message behind.
//
// Sending queues: `send` returns once the message is queued whole (it waits only while the queue
// is full). A message sent after a pause is written before `send` returns; messages sent in
// quick succession go out together as soon as the sending task yields or waits to receive.
// `flush` waits until everything queued before is on the wire and reports a failed write. A
// failed write fails every later send.
//
// Letting go of a socket (destroying it, or assigning another to it) while one of its operations
// waits is safe: the operation ends with Closed, and nothing it does touches the socket object.
// What was queued still goes out, for a short while, before the connection closes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pellum/bytes.hpp"
#include "pellum/wire.hpp"

namespace pellum::socket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wire::Error;
using wire::Result;

// The bodies of all frames of one message, in order.
using Message = std::vector<Bytes>;

// Frames are cut from the blocks a connection reads into, and each keeps its whole block alive.
// Frames smaller than this share blocks of at most twice this size; a larger frame gets a block
// that ends where it ends, at most twice its size.
inline constexpr std::size_t max_read_block = std::size_t{256} << 10;
// Copies the frames of `frames` smaller than `max_read_block` into one allocation of their own
// (an empty frame holds none), and leaves the vector no larger than its frames: a message kept
// while those read with it are let go then keeps only its own bytes alive, not the blocks they
// were read into.
void keep_apart(Message& frames);

struct Subscribe {
  Bytes topic;
};
struct Cancel {
  Bytes topic;
};
struct Ping {
  std::uint16_t ttl = 0;
  Bytes context;
};
// What the accepting side receives.
using Incoming = std::variant<Message, Subscribe, Cancel, Ping>;

// Sees every data frame of a message that has a frame read past, in order, kept or not, so that
// its owner can check what covers the whole message (a signature) without it being held. It is
// made when the message's first frame is read past, and first handed the frames kept before it.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // The next frame, kept: its whole body.
  virtual void kept(std::span<const std::uint8_t> body) = 0;
  // The next frame, read past: its size, then its bytes in pieces as they pass.
  virtual void passing(std::uint64_t size) = 0;
  virtual void passed(std::span<const std::uint8_t> bytes) = 0;
};

namespace detail {
class Conn;
}  // namespace detail

// Bytes a connection's reader may read while its owner lags behind the reader's bound. The owner
// grants as many as its own readers took, so that a peer which counts what its reader takes sees
// this connection take bytes at the pace of the readers behind it, not only whenever the owner
// takes a whole message (a large one can take a slow reader minutes). What waits for the owner
// stays within `ahead` bytes, besides the message being read, whatever is granted; and what goes
// unused of a grant is kept only up to the reader's own bound. Shared by the owner and each
// connection made with it; `grant` may be called from any thread.
//
// The system frees what a socket holds, and opens its window to the peer again, only in whole
// buffers of what arrived (which it merges as they come), not as bytes are read: grants smaller
// than what the socket holds may leave the peer seeing nothing taken for as long as they take to
// add up to it. So, with `empty_every`, a reader that was granted bytes since it last emptied the
// socket, and has not done so for that long, reads everything the socket holds at the next grant:
// the peer sees bytes taken at least that long after the last time plus the time between two
// grants, at the cost of reading ahead of its owner by what the socket holds, at most once each
// `empty_every`.
class ReadAllowance {
 public:
  explicit ReadAllowance(std::size_t ahead, std::chrono::milliseconds empty_every = {})
      : ahead_(ahead), empty_every_(empty_every) {}
  void grant(std::size_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  friend class detail::Conn;
  // What the reader may read now, when the socket holds `queued` bytes; and what it read of it.
  [[nodiscard]] std::size_t available(std::size_t queued);
  void spend(std::size_t bytes);
  // The reader read all the socket held.
  void emptied();
  void attach(std::weak_ptr<detail::Conn> conn);

  const std::size_t ahead_;
  const std::chrono::milliseconds empty_every_;
  std::mutex mu_;
  std::size_t bytes_ = 0;
  bool granted_ = false;  // since the socket was last emptied
  Clock::time_point emptied_ = Clock::now();
  std::weak_ptr<detail::Conn> conn_;  // the connection that reads now
};

// Options of a connecting socket (`Dealer`, `Sub`).
//
// A data frame whose body passes the cap ends the connection with a protocol error, unless
// `skip_oversized` is set: then its body is read and dropped as it arrives (never held), the
// other frames of its message are kept, and the message comes out of `recv` marked, so that one
// oversized message costs that message and not the connection. What is kept of such a message
// stays within the cap: when the first frame is read past, the largest frames kept before it are
// let go until the rest fits, and any later frame that would pass it is read past too. An
// oversized command frame, or any oversized frame during the handshake, still ends the
// connection.
struct Options {
  bool skip_oversized = false;
  // Made for each message read past (none: no sink), and handed out with it in `Received`.
  std::function<std::shared_ptr<FrameSink>()> sink{};
  // Lets the reader read on while its owner lags (none: it waits for the owner).
  std::shared_ptr<ReadAllowance> allowance{};
};

// A data frame read past: its place in the message, and its size.
struct Skipped {
  std::size_t frame = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

// A message as a connecting socket receives it. Frames read past are listed in `skipped`, in
// order, and stand in `frames` as empty bodies, so that the others keep their places; `sink` is
// the one that saw them.
struct Received {
  Message frames;
  std::vector<Skipped> skipped;
  std::shared_ptr<FrameSink> sink{};
};

// Cuts received bytes into messages and command frames, reading past as `Options` say. No I/O:
// the connection's reader hands it what each read brought.
class MessageReader {
 public:
  MessageReader(std::size_t cap, Options options) : cap_(cap), options_(std::move(options)) {}

  using Event = std::variant<Received, wire::Frame>;
  // The next whole message or command frame from the front of `in` (a command may come between
  // the frames of a message); nullopt when more bytes are needed, or a protocol error.
  [[nodiscard]] Result<std::optional<Event>> next(wire::ReadBuffer& in);
  // Whether a message has been begun and not finished.
  [[nodiscard]] bool inside() const { return !collected_.empty() || skip_left_ > 0; }
  // The frames kept of the message begun and not finished.
  [[nodiscard]] const Message& begun() const { return collected_; }

 private:
  [[nodiscard]] bool must_pass(std::uint64_t size) const;
  void start_passing(std::uint64_t size, bool more);
  void keep_within_cap();
  [[nodiscard]] Received complete();

  const std::size_t cap_;
  const Options options_;
  Message collected_;
  std::size_t collected_bytes_ = 0;  // of the frames kept
  std::vector<Skipped> skipped_;
  std::shared_ptr<FrameSink> sink_;
  std::uint64_t skip_left_ = 0;  // body bytes still to be read past
  bool skip_more_ = false;       // the MORE bit of the frame read past
};

namespace detail {
// A socket object's share of its connection: the sides (reading, writing) it owns.
struct Handle;
}  // namespace detail

// One ZMTP connection after its handshake. Belongs to one task at a time.
class ZmtpStream {
 public:
  // Greets, exchanges READY and checks the peer's socket type; the connecting side.
  [[nodiscard]] static asio::awaitable<Result<ZmtpStream>> handshake(tcp::socket stream,
                                                                     std::string socket_type,
                                                                     std::optional<Bytes> identity,
                                                                     std::size_t cap,
                                                                     Options options = {});

  ZmtpStream(ZmtpStream&&) noexcept;
  ZmtpStream& operator=(ZmtpStream&&) noexcept;
  ~ZmtpStream();

  // The next whole message. PINGs are answered (queued before the frames after them are read);
  // READY, SUBSCRIBE, CANCEL and unknown commands are dropped; after an error every call gives
  // that error again. A message read past (`Options::skip_oversized`) fails this one call
  // with the cap's error: `recv` hands it over marked.
  [[nodiscard]] asio::awaitable<Result<Message>> recv_multipart();
  // As `recv_multipart`, with the frames read past marked.
  [[nodiscard]] asio::awaitable<Result<Received>> recv();
  // As `recv`, without waiting: none when no whole message has arrived (and the connection has not
  // failed), so that a caller arms a timer only when it would wait.
  [[nodiscard]] std::optional<Result<Received>> try_recv();
  // Data frames, MORE on all but the last; returns once they are queued.
  [[nodiscard]] asio::awaitable<Result<void>> send(std::vector<Bytes> frames);
  // Returns once everything sent before has been written.
  [[nodiscard]] asio::awaitable<Result<void>> flush();
  // Once the connection ended inside a message (the peer closed or reset it): the frames of it
  // that came whole (none when it ended between messages).
  [[nodiscard]] Message cut_short() const;
  // The peer's READY properties in arrival order.
  [[nodiscard]] const wire::Properties& properties() const { return properties_; }

 private:
  friend class Sub;
  ZmtpStream(std::unique_ptr<detail::Handle> h, wire::Properties props);
  std::unique_ptr<detail::Handle> handle_;
  wire::Properties properties_;
};

class Dealer {
 public:
  // Connects to "host:port" (every resolved address in order), TCP_NODELAY, then handshake.
  [[nodiscard]] static asio::awaitable<Result<Dealer>> connect(std::string address,
                                                               std::optional<Bytes> identity,
                                                               Options options = {});
  [[nodiscard]] static asio::awaitable<Result<Dealer>> from_stream(tcp::socket stream,
                                                                   std::optional<Bytes> identity,
                                                                   Options options = {});

  [[nodiscard]] asio::awaitable<Result<void>> send(std::vector<Bytes> frames) {
    return stream_.send(std::move(frames));
  }
  [[nodiscard]] asio::awaitable<Result<Message>> recv_multipart() {
    return stream_.recv_multipart();
  }
  [[nodiscard]] asio::awaitable<Result<Received>> recv() { return stream_.recv(); }
  [[nodiscard]] ZmtpStream& stream() { return stream_; }

 private:
  explicit Dealer(ZmtpStream s) : stream_(std::move(s)) {}
  ZmtpStream stream_;
};

class Sub {
 public:
  // Connects as Dealer does; `receive_buffer` bytes (0: the system's default) let a publisher
  // go on sending while its subscriber is not reading for a moment.
  [[nodiscard]] static asio::awaitable<Result<Sub>> connect(std::string address,
                                                            std::size_t receive_buffer = 0,
                                                            Options options = {});
  [[nodiscard]] static asio::awaitable<Result<Sub>> from_stream(tcp::socket stream,
                                                                Options options = {});

  // Sends a SUBSCRIBE command for the topic (empty: everything).
  [[nodiscard]] asio::awaitable<Result<void>> subscribe(Bytes topic);
  [[nodiscard]] asio::awaitable<Result<Message>> recv_multipart() {
    return stream_.recv_multipart();
  }
  [[nodiscard]] asio::awaitable<Result<Received>> recv() { return stream_.recv(); }
  [[nodiscard]] std::optional<Result<Received>> try_recv() { return stream_.try_recv(); }
  // See ZmtpStream::cut_short.
  [[nodiscard]] Message cut_short() const { return stream_.cut_short(); }
  [[nodiscard]] ZmtpStream& stream() { return stream_; }

 private:
  explicit Sub(ZmtpStream s) : stream_(std::move(s)) {}
  ZmtpStream stream_;
};

class PeerReader;
class PeerWriter;

// The accepting side of one connection after its handshake.
class Peer {
 public:
  [[nodiscard]] static asio::awaitable<Result<Peer>> accept(tcp::socket stream,
                                                            std::string socket_type);
  [[nodiscard]] static asio::awaitable<Result<Peer>> router(tcp::socket stream) {
    return accept(std::move(stream), "ROUTER");
  }
  [[nodiscard]] static asio::awaitable<Result<Peer>> xpublisher(tcp::socket stream) {
    return accept(std::move(stream), "XPUB");
  }

  Peer(Peer&&) noexcept;
  Peer& operator=(Peer&&) noexcept;
  ~Peer();

  [[nodiscard]] const wire::Properties& properties() const { return properties_; }
  // Two halves over the one connection, usable from two tasks at once. The properties go.
  [[nodiscard]] std::pair<PeerReader, PeerWriter> split() &&;

 private:
  Peer(std::unique_ptr<detail::Handle> h, wire::Properties props);
  std::unique_ptr<detail::Handle> handle_;
  wire::Properties properties_;
};

class PeerReader {
 public:
  PeerReader(PeerReader&&) noexcept;
  PeerReader& operator=(PeerReader&&) noexcept;
  ~PeerReader();

  // The next message, SUBSCRIBE, CANCEL or PING; answering a PING is the owner's duty. After an
  // error every call gives that error again.
  [[nodiscard]] asio::awaitable<Result<Incoming>> recv();

 private:
  friend class Peer;
  explicit PeerReader(std::unique_ptr<detail::Handle> h);
  std::unique_ptr<detail::Handle> handle_;
};

class PeerWriter {
 public:
  PeerWriter(PeerWriter&&) noexcept;
  PeerWriter& operator=(PeerWriter&&) noexcept;
  ~PeerWriter();

  // Data frames, MORE on all but the last; an empty list writes nothing. Returns once queued;
  // several tasks may send at once, each message goes out whole.
  [[nodiscard]] asio::awaitable<Result<void>> send(std::vector<Bytes> frames);
  [[nodiscard]] asio::awaitable<Result<void>> pong(Bytes context);
  // Returns once everything sent before has been written.
  [[nodiscard]] asio::awaitable<Result<void>> flush();

 private:
  friend class Peer;
  explicit PeerWriter(std::unique_ptr<detail::Handle> h);
  std::unique_ptr<detail::Handle> handle_;
};

}  // namespace pellum::socket
