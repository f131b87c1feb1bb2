#include "pellum/socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <platform/ascii.hpp>
#include <platform/unicode.hpp>

#include "conn.hpp"

namespace pellum::socket {

namespace {

using boost::system::error_code;
using wire::Frame;
using wire::ReadBuffer;
using wire::WriteBuffer;
namespace command = wire::command;

using detail::io_error;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Room a handshake read asks for at least.
constexpr std::size_t read_chunk = 4096;

// The next frame of the handshake, reading from the socket as needed.
asio::awaitable<Result<Frame>> read_frame(tcp::socket& sock, ReadBuffer& rbuf, std::size_t cap) {
  for (;;) {
    auto frame = wire::decode_frame(rbuf, cap);
    if (!frame) co_return frame.error();
    if (*frame) co_return std::move(**frame);
    auto space = rbuf.prepare(read_chunk);
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (!rbuf.empty()) co_return Error::protocol("connection closed during a multipart message");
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
    auto frame = co_await read_frame(sock, out.rbuf, cap);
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
    if (!platform::iequals_ascii(prop.name, "Socket-Type")) continue;
    auto peer_type = platform::unicode::utf8_lossy(prop.value.view());
    if (!wire::compatible(socket_type, peer_type)) {
      co_return Error::protocol(
          fmt::format("peer socket type {} is incompatible with {}", peer_type, socket_type));
    }
    break;
  }
  co_return std::move(out);
}

// `receive_buffer` (0: the system's default) is set before connecting, when the window it
// offers is agreed on: SO_RCVBUFFORCE where the process may pass the system's cap, else
// SO_RCVBUF within it.
void set_receive_buffer(tcp::socket& sock, std::size_t bytes) {
  if (bytes == 0) return;
  const int size = static_cast<int>(std::min<std::size_t>(bytes, 1U << 30));
  if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

asio::awaitable<Result<tcp::socket>> open(std::string address, std::size_t receive_buffer = 0) {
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
    error_code opened;
    sock.open(entry.endpoint().protocol(), opened);
    if (opened) {
      last = opened;
      continue;
    }
    set_receive_buffer(sock, receive_buffer);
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

struct Handle {
  Handle(std::shared_ptr<Conn> c, unsigned s) : conn(std::move(c)), sides(s) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (conn) conn->release(sides);
  }
  std::shared_ptr<Conn> conn;
  unsigned sides;
};

}  // namespace detail

namespace {

std::shared_ptr<detail::Conn> conn_of(const std::unique_ptr<detail::Handle>& h) {
  return h ? h->conn : nullptr;
}

Result<std::unique_ptr<detail::Handle>> launch(tcp::socket sock, ReadBuffer rbuf, std::size_t cap,
                                               bool accepting, Options options = {}) {
  auto conn =
      detail::Conn::launch(std::move(sock), std::move(rbuf), cap, accepting, std::move(options));
  if (!conn) return conn.error();
  return std::make_unique<detail::Handle>(std::move(*conn), detail::Conn::both_sides);
}

}  // namespace

// ZmtpStream

void keep_apart(Message& frames) {
  std::size_t apart = 0;
  for (const auto& f : frames) {
    if (f.size() < max_read_block) apart += f.size();
  }
  // One allocation, its counts beside its bytes.
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(apart);
  std::size_t at = 0;
  Message kept;
  kept.reserve(frames.size());
  for (auto& f : frames) {
    if (f.size() >= max_read_block) {
      kept.push_back(std::move(f));
    } else if (f.empty()) {
      kept.emplace_back();
    } else {
      std::memcpy(block.get() + at, f.data(), f.size());
      kept.emplace_back(block, block.get() + at, f.size());
      at += f.size();
    }
  }
  frames.swap(kept);
}

ZmtpStream::ZmtpStream(std::unique_ptr<detail::Handle> h, wire::Properties props)
    : handle_(std::move(h)), properties_(std::move(props)) {}
ZmtpStream::ZmtpStream(ZmtpStream&&) noexcept = default;
ZmtpStream& ZmtpStream::operator=(ZmtpStream&&) noexcept = default;
ZmtpStream::~ZmtpStream() = default;

asio::awaitable<Result<ZmtpStream>> ZmtpStream::handshake(tcp::socket stream,
                                                          std::string socket_type,
                                                          std::optional<Bytes> identity,
                                                          std::size_t cap, Options options) {
  // The handshake reads with the cap whatever the options: nothing is read past before the
  // connection stands.
  auto greeted = co_await greet(stream, false, std::move(socket_type), std::move(identity), cap);
  if (!greeted) co_return greeted.error();
  auto handle = launch(std::move(stream), std::move(greeted->rbuf), cap, false, options);
  if (!handle) co_return handle.error();
  co_return ZmtpStream(std::move(*handle), std::move(greeted->properties));
}

// The operations below are not coroutines: what they hand back holds the connection, not
// `this`, so the socket may be destroyed or assigned to while they wait.

asio::awaitable<Result<Message>> ZmtpStream::recv_multipart() {
  return detail::Conn::receive<Message>(conn_of(handle_));
}

Message ZmtpStream::cut_short() const {
  auto conn = conn_of(handle_);
  return conn ? conn->cut_short() : Message();
}

asio::awaitable<Result<Received>> ZmtpStream::recv() {
  return detail::Conn::receive<Received>(conn_of(handle_));
}

std::optional<Result<Received>> ZmtpStream::try_recv() {
  auto conn = conn_of(handle_);
  if (!conn) return Result<Received>(Error::closed());
  return conn->try_receive();
}

asio::awaitable<Result<void>> ZmtpStream::send(std::vector<Bytes> frames) {
  return detail::Conn::enqueue(conn_of(handle_), std::move(frames), {});
}

asio::awaitable<Result<void>> ZmtpStream::flush() {
  return detail::Conn::flush(conn_of(handle_));
}

// Dealer and Sub

asio::awaitable<Result<Dealer>> Dealer::connect(std::string address, std::optional<Bytes> identity,
                                                Options options) {
  auto sock = co_await open(std::move(address));
  if (!sock) co_return sock.error();
  co_return co_await from_stream(std::move(*sock), std::move(identity), options);
}

asio::awaitable<Result<Dealer>> Dealer::from_stream(tcp::socket stream,
                                                    std::optional<Bytes> identity,
                                                    Options options) {
  auto s = co_await ZmtpStream::handshake(std::move(stream), "DEALER", std::move(identity),
                                          wire::frame_cap, options);
  if (!s) co_return s.error();
  co_return Dealer(std::move(*s));
}

asio::awaitable<Result<Sub>> Sub::connect(std::string address, std::size_t receive_buffer,
                                          Options options) {
  auto sock = co_await open(std::move(address), receive_buffer);
  if (!sock) co_return sock.error();
  co_return co_await from_stream(std::move(*sock), options);
}

asio::awaitable<Result<Sub>> Sub::from_stream(tcp::socket stream, Options options) {
  auto s = co_await ZmtpStream::handshake(std::move(stream), "SUB", std::nullopt, wire::frame_cap,
                                          options);
  if (!s) co_return s.error();
  co_return Sub(std::move(*s));
}

asio::awaitable<Result<void>> Sub::subscribe(Bytes topic) {
  return detail::Conn::enqueue(conn_of(stream_.handle_), {}, wire::subscribe_command(topic.span()));
}

// Peer

Peer::Peer(std::unique_ptr<detail::Handle> h, wire::Properties props)
    : handle_(std::move(h)), properties_(std::move(props)) {}
Peer::Peer(Peer&&) noexcept = default;
Peer& Peer::operator=(Peer&&) noexcept = default;
Peer::~Peer() = default;

asio::awaitable<Result<Peer>> Peer::accept(tcp::socket stream, std::string socket_type) {
  auto greeted =
      co_await greet(stream, true, std::move(socket_type), std::nullopt, wire::frame_cap);
  if (!greeted) co_return greeted.error();
  auto handle = launch(std::move(stream), std::move(greeted->rbuf), wire::frame_cap, true);
  if (!handle) co_return handle.error();
  co_return Peer(std::move(*handle), std::move(greeted->properties));
}

std::pair<PeerReader, PeerWriter> Peer::split() && {
  properties_.clear();
  // The halves take over the sides; a moved-from peer gives two closed halves.
  auto conn = handle_ ? std::move(handle_->conn) : nullptr;
  handle_.reset();
  if (!conn) return {PeerReader(nullptr), PeerWriter(nullptr)};
  auto reader = std::make_unique<detail::Handle>(conn, detail::Conn::read_side);
  auto writer = std::make_unique<detail::Handle>(std::move(conn), detail::Conn::write_side);
  return {PeerReader(std::move(reader)), PeerWriter(std::move(writer))};
}

PeerReader::PeerReader(std::unique_ptr<detail::Handle> h) : handle_(std::move(h)) {}
PeerReader::PeerReader(PeerReader&&) noexcept = default;
PeerReader& PeerReader::operator=(PeerReader&&) noexcept = default;
PeerReader::~PeerReader() = default;

asio::awaitable<Result<Incoming>> PeerReader::recv() {
  return detail::Conn::receive<Incoming>(conn_of(handle_));
}

PeerWriter::PeerWriter(std::unique_ptr<detail::Handle> h) : handle_(std::move(h)) {}
PeerWriter::PeerWriter(PeerWriter&&) noexcept = default;
PeerWriter& PeerWriter::operator=(PeerWriter&&) noexcept = default;
PeerWriter::~PeerWriter() = default;

asio::awaitable<Result<void>> PeerWriter::send(std::vector<Bytes> frames) {
  return detail::Conn::enqueue(conn_of(handle_), std::move(frames), {});
}

asio::awaitable<Result<void>> PeerWriter::pong(Bytes context) {
  return detail::Conn::enqueue(conn_of(handle_), {}, wire::pong_command(context.span()));
}

asio::awaitable<Result<void>> PeerWriter::flush() {
  return detail::Conn::flush(conn_of(handle_));
}

}  // namespace pellum::socket
