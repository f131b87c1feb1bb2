#include "pellum/socket.hpp"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <platform/async/channel.hpp>

namespace pellum::socket {

namespace {

using boost::system::error_code;
using wire::Frame;
using wire::ReadBuffer;
using wire::WriteBuffer;
namespace command = wire::command;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Room a socket read asks for at least; the buffer itself grows geometrically.
constexpr std::size_t read_chunk = 4096;
// Items read ahead of the owner; beyond this the reader stops and TCP pushes back.
constexpr std::size_t inbox_depth = 64;
constexpr std::size_t outbox_depth = 64;
// Messages coalesced into one socket write.
constexpr std::size_t write_batch = 64;

Error io_error(const error_code& ec) {
  return Error::io(ec.message());
}

// The next frame, reading from the socket as needed. `in_message` says frames of an
// unfinished message have been collected, which turns an end of stream into a protocol error.
asio::awaitable<Result<Frame>> read_frame(tcp::socket& sock, ReadBuffer& rbuf, bool in_message,
                                          std::size_t cap) {
  for (;;) {
    auto frame = wire::decode_frame(rbuf, cap);
    if (!frame) co_return frame.error();
    if (*frame) co_return std::move(**frame);
    auto space = rbuf.prepare(read_chunk);
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (!rbuf.empty() || in_message) {
        co_return Error::protocol("connection closed during a multipart message");
      }
      co_return Error::closed();
    }
    if (ec) co_return io_error(ec);
    rbuf.commit(n);
  }
}

WriteBuffer command_frame(const WriteBuffer& body) {
  WriteBuffer out;
  out.reserve(body.size() + 9);
  wire::encode_frame(body, false, true, out);
  return out;
}

WriteBuffer message_frames(const std::vector<Bytes>& frames) {
  std::size_t total = 0;
  for (const auto& f : frames) total += f.size() + 9;
  WriteBuffer out;
  out.reserve(total);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    wire::encode_frame(frames[i].span(), i + 1 < frames.size(), false, out);
  }
  return out;
}

asio::awaitable<Result<void>> write_all(tcp::socket& sock, std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return io_error(ec);
  if (n != bytes.size()) co_return Error::io("write zero");
  co_return Result<void>{};
}

struct Greeted {
  ReadBuffer rbuf;
  wire::Properties properties;
};

// Greeting and READY exchange, identical on both sides but for the as-server byte.
asio::awaitable<Result<Greeted>> greet(tcp::socket& sock, bool accepting, std::string socket_type,
                                       std::optional<Bytes> identity, std::size_t cap) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);

  auto ours = wire::greeting(accepting);
  auto sent = co_await write_all(sock, ours);
  if (!sent) co_return sent.error();

  // Exactly 64 bytes: whatever follows belongs to the frame reader.
  std::array<std::uint8_t, wire::greeting_size> peer{};
  auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(peer), use_tuple);
  if (rec == asio::error::eof) co_return Error::io("early eof");
  if (rec) co_return io_error(rec);
  if (auto g = wire::check_greeting(peer); !g) co_return g.error();

  std::optional<std::span<const std::uint8_t>> id;
  if (identity) id = identity->span();
  auto ready = command_frame(wire::ready_command(socket_type, id));
  sent = co_await write_all(sock, ready);
  if (!sent) co_return sent.error();

  Greeted out;
  for (bool done = false; !done;) {
    auto frame = co_await read_frame(sock, out.rbuf, false, cap);
    if (!frame) co_return frame.error();
    if (!frame->command) co_return Error::protocol("message frame before handshake completed");
    auto cmd = wire::parse_command(frame->body);
    if (!cmd) co_return cmd.error();
    if (auto* err = std::get_if<command::Error>(&*cmd)) {
      co_return Error::protocol(fmt::format("peer rejected handshake: {}", err->reason));
    }
    if (auto* ping = std::get_if<command::Ping>(&*cmd)) {
      auto pong = command_frame(wire::pong_command(ping->context.span()));
      auto w = co_await write_all(sock, pong);
      if (!w) co_return w.error();
      continue;
    }
    if (std::holds_alternative<command::Subscribe>(*cmd) ||
        std::holds_alternative<command::Cancel>(*cmd)) {
      co_return Error::protocol("subscription command during handshake");
    }
    if (auto* ready_cmd = std::get_if<command::Ready>(&*cmd)) {
      out.properties = std::move(ready_cmd->properties);
      done = true;
    }
  }

  for (const auto& prop : out.properties) {
    if (!wire::iequals_ascii(prop.name, "Socket-Type")) continue;
    auto peer_type = wire::utf8_lossy(prop.value.span());
    if (!wire::compatible(socket_type, peer_type)) {
      co_return Error::protocol(
          fmt::format("peer socket type {} is incompatible with {}", peer_type, socket_type));
    }
    break;
  }
  co_return std::move(out);
}

asio::awaitable<Result<tcp::socket>> open(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return Error::io("invalid socket address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(ex);
  // GCC 12 mishandles structured bindings of non-trivial values taken from co_await.
  auto resolved = co_await resolver.async_resolve(host, port, use_tuple);
  if (std::get<0>(resolved)) co_return io_error(std::get<0>(resolved));
  auto endpoints = std::move(std::get<1>(resolved));
  if (endpoints.empty()) co_return Error::io("could not resolve to any address");
  error_code last;
  for (const auto& entry : endpoints) {
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(entry.endpoint(), use_tuple);
    if (!cec) {
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      co_return std::move(sock);
    }
    last = cec;
  }
  co_return io_error(last);
}

}  // namespace

namespace detail {

using Item = std::variant<Message, Subscribe, Cancel, Ping, Error>;
// The writer's answer: null when the bytes are on the wire.
using Outcome = std::shared_ptr<const Error>;
struct WriteReq {
  WriteBuffer bytes;
  platform::async::Sender<Outcome> done;
};

struct Conn {
  Conn(tcp::socket s, ReadBuffer rb, std::size_t cap_bytes, bool accepting_side,
       std::pair<platform::async::Sender<Item>, platform::async::Receiver<Item>> in,
       std::pair<platform::async::Sender<WriteReq>, platform::async::Receiver<WriteReq>> out)
      : strand(asio::make_strand(s.get_executor())),
        sock(std::move(s)),
        rbuf(std::move(rb)),
        cap(cap_bytes),
        accepting(accepting_side),
        inbox_tx(std::move(in.first)),
        inbox_rx(std::move(in.second)),
        outbox_tx(std::move(out.first)),
        outbox_rx(std::move(out.second)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::socket sock;
  ReadBuffer rbuf;
  Message collected;
  std::size_t cap;
  bool accepting;
  platform::async::Sender<Item> inbox_tx;         // the reader's
  platform::async::Receiver<Item> inbox_rx;       // the owner's
  platform::async::Sender<WriteReq> outbox_tx;    // the owner's, and the reader's for PONGs
  platform::async::Receiver<WriteReq> outbox_rx;  // the writer's

  // Queues encoded bytes for the writer and waits until they are on the wire. An abandoned
  // wait leaves the request queued: it still goes out whole. Holds the connection, so a send
  // still waiting when its owner lets go ends with the connection's close.
  static asio::awaitable<Result<void>> write(std::shared_ptr<Conn> c, WriteBuffer bytes) {
    auto done = platform::async::channel<Outcome>(1);
    WriteReq req{std::move(bytes), std::move(done.first)};
    std::optional<Outcome> answer;
    std::optional<Error> abandoned;
    try {
      auto queued = co_await c->outbox_tx.send(std::move(req));
      if (queued.sent()) answer = co_await done.second.receive();
    } catch (const boost::system::system_error& e) {
      abandoned = io_error(e.code());
    }
    if (abandoned) co_return *abandoned;
    // Not queued, or dropped unanswered: the connection closed first.
    if (!answer) co_return Error::io("connection closed");
    if (*answer) co_return **answer;
    co_return Result<void>{};
  }

  asio::awaitable<bool> deliver(Item item) {
    auto sent = co_await inbox_tx.send(std::move(item));
    co_return sent.sent();
  }

  // Cuts frames, collects messages and handles commands until the connection fails; the
  // failure is the last item the owner receives.
  static asio::awaitable<void> reader(std::shared_ptr<Conn> c) {
    for (;;) {
      auto frame = co_await read_frame(c->sock, c->rbuf, !c->collected.empty(), c->cap);
      if (!frame) {
        Item failure = frame.error();
        co_await c->deliver(std::move(failure));
        co_return;
      }
      if (!frame->command) {
        c->collected.push_back(std::move(frame->body));
        if (!frame->more) {
          Message msg;
          msg.swap(c->collected);
          if (!co_await c->deliver(std::move(msg))) co_return;
        }
        continue;
      }
      auto cmd = wire::parse_command(frame->body);
      if (!cmd) {
        Item failure = cmd.error();
        co_await c->deliver(std::move(failure));
        co_return;
      }
      if (auto* err = std::get_if<command::Error>(&*cmd)) {
        Item failure = Error::protocol(fmt::format("peer error: {}", err->reason));
        co_await c->deliver(std::move(failure));
        co_return;
      }
      std::optional<Item> item;
      if (auto* ping = std::get_if<command::Ping>(&*cmd)) {
        if (c->accepting) {
          item = Ping{ping->ttl, std::move(ping->context)};
        } else {
          // Answered before reading on, so a PING between frames of a message is answered
          // before the rest of the message arrives.
          auto pong = command_frame(wire::pong_command(ping->context.span()));
          auto w = co_await write(c, std::move(pong));
          if (!w) {
            Item failure = w.error();
            co_await c->deliver(std::move(failure));
            co_return;
          }
        }
      } else if (auto* sub = std::get_if<command::Subscribe>(&*cmd); sub && c->accepting) {
        item = Subscribe{std::move(sub->topic)};
      } else if (auto* cancel = std::get_if<command::Cancel>(&*cmd); cancel && c->accepting) {
        item = Cancel{std::move(cancel->topic)};
      }
      if (item && !co_await c->deliver(std::move(*item))) co_return;
    }
  }

  // Puts queued messages on the wire whole, several per write when they queue up.
  static asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    std::shared_ptr<const Error> failed;
    std::vector<WriteReq> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      // Once closed, what is still queued is answered too (with the write's failure).
      auto next = co_await c->outbox_rx.receive();
      if (!next) co_return;
      batch.clear();
      batch.push_back(std::move(*next));
      while (batch.size() < write_batch) {
        auto more = c->outbox_rx.try_receive();
        if (!more.value) break;
        batch.push_back(std::move(*more.value));
      }
      if (!failed) {
        buffers.clear();
        std::size_t total = 0;
        for (const auto& r : batch) {
          if (r.bytes.empty()) continue;
          buffers.push_back(asio::buffer(r.bytes));
          total += r.bytes.size();
        }
        if (total != 0) {
          auto [wec, n] = co_await asio::async_write(c->sock, buffers, use_tuple);
          if (wec) {
            failed = std::make_shared<const Error>(io_error(wec));
          } else if (n != total) {
            failed = std::make_shared<const Error>(Error::io("write zero"));
          }
        }
      }
      for (auto& r : batch) {
        (void)r.done.try_send(failed);
      }
    }
  }

  static void start(const std::shared_ptr<Conn>& c) {
    asio::co_spawn(c->strand, reader(c), asio::detached);
    asio::co_spawn(c->strand, writer(c), asio::detached);
  }
};

struct Handle {
  explicit Handle(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // The queues close here, from any thread: a task waiting on one is woken through its
    // executor, so none is left parked in a queue it keeps alive (which would leak the
    // connection if the executor stops first). The writer still answers what is queued: it
    // goes out if the socket is not closed yet, else fails.
    conn->inbox_rx.close();
    conn->outbox_tx.close();
    // The tasks run on the connection's strand; closing the socket there does not race a
    // read or write being started.
    asio::post(conn->strand, [c = conn] {
      error_code ignored;
      c->sock.close(ignored);
    });
  }
  std::shared_ptr<Conn> conn;
};

}  // namespace detail

namespace {

// The next item of the connection; an Error item when it failed. The connection's failure is
// kept in `failed` and given again by every later receive. A cancelled wait is not the
// connection's failure: it is not kept, and the item it waited for stays queued.
asio::awaitable<detail::Item> receive(detail::Handle* handle, std::optional<Error>& failed) {
  if (failed) co_return *failed;
  std::optional<detail::Item> next;
  if (handle != nullptr) {
    std::optional<Error> abandoned;
    try {
      next = co_await handle->conn->inbox_rx.receive();
    } catch (const boost::system::system_error& e) {
      abandoned = io_error(e.code());
    }
    if (abandoned) co_return std::move(*abandoned);
  }
  if (!next) next = Error::closed();
  if (const auto* err = std::get_if<Error>(&*next)) failed = *err;
  co_return std::move(*next);
}

std::shared_ptr<detail::Handle> launch(tcp::socket sock, ReadBuffer rbuf, std::size_t cap,
                                       bool accepting) {
  auto conn =
      std::make_shared<detail::Conn>(std::move(sock), std::move(rbuf), cap, accepting,
                                     platform::async::channel<detail::Item>(inbox_depth),
                                     platform::async::channel<detail::WriteReq>(outbox_depth));
  detail::Conn::start(conn);
  return std::make_shared<detail::Handle>(std::move(conn));
}

}  // namespace

// ZmtpStream

ZmtpStream::ZmtpStream(std::shared_ptr<detail::Handle> h, wire::Properties props)
    : handle_(std::move(h)), properties_(std::move(props)) {}
ZmtpStream::ZmtpStream(ZmtpStream&&) noexcept = default;
ZmtpStream& ZmtpStream::operator=(ZmtpStream&&) noexcept = default;
ZmtpStream::~ZmtpStream() = default;

asio::awaitable<Result<ZmtpStream>> ZmtpStream::handshake(tcp::socket stream,
                                                          std::string socket_type,
                                                          std::optional<Bytes> identity,
                                                          std::size_t cap) {
  auto greeted = co_await greet(stream, false, std::move(socket_type), std::move(identity), cap);
  if (!greeted) co_return greeted.error();
  auto handle = launch(std::move(stream), std::move(greeted->rbuf), cap, false);
  co_return ZmtpStream(std::move(handle), std::move(greeted->properties));
}

asio::awaitable<Result<Message>> ZmtpStream::recv_multipart() {
  auto item = co_await receive(handle_.get(), failed_);
  if (auto* err = std::get_if<Error>(&item)) co_return std::move(*err);
  co_return std::move(std::get<Message>(item));
}

asio::awaitable<Result<void>> ZmtpStream::send(std::vector<Bytes> frames) {
  if (frames.empty()) co_return Result<void>{};
  if (!handle_) co_return Error::closed();
  auto bytes = message_frames(frames);
  co_return co_await detail::Conn::write(handle_->conn, std::move(bytes));
}

asio::awaitable<Result<void>> ZmtpStream::flush() {
  if (!handle_) co_return Error::closed();
  co_return co_await detail::Conn::write(handle_->conn, WriteBuffer{});
}

// Dealer and Sub

asio::awaitable<Result<Dealer>> Dealer::connect(std::string address,
                                                std::optional<Bytes> identity) {
  auto sock = co_await open(std::move(address));
  if (!sock) co_return sock.error();
  co_return co_await from_stream(std::move(*sock), std::move(identity));
}

asio::awaitable<Result<Dealer>> Dealer::from_stream(tcp::socket stream,
                                                    std::optional<Bytes> identity) {
  auto s = co_await ZmtpStream::handshake(std::move(stream), "DEALER", std::move(identity),
                                          wire::frame_cap);
  if (!s) co_return s.error();
  co_return Dealer(std::move(*s));
}

asio::awaitable<Result<Sub>> Sub::connect(std::string address) {
  auto sock = co_await open(std::move(address));
  if (!sock) co_return sock.error();
  co_return co_await from_stream(std::move(*sock));
}

asio::awaitable<Result<Sub>> Sub::from_stream(tcp::socket stream) {
  auto s = co_await ZmtpStream::handshake(std::move(stream), "SUB", std::nullopt, wire::frame_cap);
  if (!s) co_return s.error();
  co_return Sub(std::move(*s));
}

asio::awaitable<Result<void>> Sub::subscribe(Bytes topic) {
  if (!stream_.handle_) co_return Error::closed();
  auto bytes = command_frame(wire::subscribe_command(topic.span()));
  co_return co_await detail::Conn::write(stream_.handle_->conn, std::move(bytes));
}

// Peer

Peer::Peer(std::shared_ptr<detail::Handle> h, wire::Properties props)
    : handle_(std::move(h)), properties_(std::move(props)) {}
Peer::Peer(Peer&&) noexcept = default;
Peer& Peer::operator=(Peer&&) noexcept = default;
Peer::~Peer() = default;

asio::awaitable<Result<Peer>> Peer::accept(tcp::socket stream, std::string socket_type) {
  auto greeted =
      co_await greet(stream, true, std::move(socket_type), std::nullopt, wire::frame_cap);
  if (!greeted) co_return greeted.error();
  auto handle = launch(std::move(stream), std::move(greeted->rbuf), wire::frame_cap, true);
  co_return Peer(std::move(handle), std::move(greeted->properties));
}

std::pair<PeerReader, PeerWriter> Peer::split() && {
  properties_.clear();
  auto h = std::move(handle_);
  return {PeerReader(h), PeerWriter(h)};
}

PeerReader::PeerReader(std::shared_ptr<detail::Handle> h) : handle_(std::move(h)) {}
PeerReader::PeerReader(PeerReader&&) noexcept = default;
PeerReader& PeerReader::operator=(PeerReader&&) noexcept = default;
PeerReader::~PeerReader() = default;

asio::awaitable<Result<Incoming>> PeerReader::recv() {
  auto item = co_await receive(handle_.get(), failed_);
  if (auto* err = std::get_if<Error>(&item)) co_return std::move(*err);
  co_return std::visit(
      [](auto&& v) -> Incoming {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Error>) {
          return Message{};  // handled above
        } else {
          return std::move(v);
        }
      },
      std::move(item));
}

PeerWriter::PeerWriter(std::shared_ptr<detail::Handle> h) : handle_(std::move(h)) {}
PeerWriter::PeerWriter(PeerWriter&&) noexcept = default;
PeerWriter& PeerWriter::operator=(PeerWriter&&) noexcept = default;
PeerWriter::~PeerWriter() = default;

asio::awaitable<Result<void>> PeerWriter::send(std::vector<Bytes> frames) {
  if (frames.empty()) co_return Result<void>{};
  if (!handle_) co_return Error::closed();
  auto bytes = message_frames(frames);
  co_return co_await detail::Conn::write(handle_->conn, std::move(bytes));
}

asio::awaitable<Result<void>> PeerWriter::pong(Bytes context) {
  if (!handle_) co_return Error::closed();
  auto bytes = command_frame(wire::pong_command(context.span()));
  co_return co_await detail::Conn::write(handle_->conn, std::move(bytes));
}

asio::awaitable<Result<void>> PeerWriter::flush() {
  if (!handle_) co_return Error::closed();
  co_return co_await detail::Conn::write(handle_->conn, WriteBuffer{});
}

}  // namespace pellum::socket
