#include "http/server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>
#include <platform/ascii.hpp>
#include <platform/async/timed.hpp>
#include <platform/os_error.hpp>

#include "http/body.hpp"
#include "http/endpoint.hpp"
#include "http/h2.hpp"
#include "http/tls.hpp"
#include "http/upgrade.hpp"

namespace tolvar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto linger_time = std::chrono::seconds(2);
constexpr auto quiet_time = std::chrono::seconds(1);
constexpr std::size_t linger_bytes = 8 * 1024 * 1024;
// Bounds what one HTTP/1.1 connection buffers beyond the parser's own limits (a chunk line
// that never ends, for one).
constexpr std::size_t read_buffer_limit = 1024 * 1024;
// The piece a request body is read in, and a file answer written in over TLS.
constexpr std::size_t body_piece = 64 * 1024;
// Files up to this size are read whole and sent with their header.
constexpr std::uint64_t small_file = 16 * 1024;
// The most one sendfile call is asked to move, so that one fast client cannot hold its loop.
constexpr off_t sendfile_piece = 1024 * 1024;

using platform::iequals_ascii;

// Whether a comma-separated header value lists `token` (ASCII case folded).
bool has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals_ascii(item, token)) return true;
  }
  return false;
}

}  // namespace

// ---- addresses, headers, errors ----

SocketAddress SocketAddress::ipv4(std::array<unsigned char, 4> b, std::uint16_t port) {
  SocketAddress a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::ipv6(std::array<unsigned char, 16> b, std::uint16_t port) {
  SocketAddress a;
  a.v6 = true;
  a.bytes = b;
  a.port = port;
  return a;
}

std::string SocketAddress::address_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", address_text(), port)
            : fmt::format("{}:{}", address_text(), port);
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals_ascii(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals_ascii(f.first, name); });
}

std::string BodyError::message() const {
  switch (code_) {
    case Code::length_limit:
      return "length limit exceeded";
    case Code::read_failed:
      return detail_;
    case Code::already_read:
      return "body already read";
  }
  return detail_;
}

void throw_exception_from_error(const BodyError& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

std::string ServeError::message() const {
  switch (code_) {
    case Code::listener:
      return fmt::format("tcp listener: {}", reason_);
    case Code::accept:
      return fmt::format("server failed: {}", reason_);
  }
  return reason_;
}

void throw_exception_from_error(const ServeError& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

std::unique_ptr<Upgrade> RequestIo::take_upgrade() {
  return nullptr;
}

asio::awaitable<void> RequestIo::hangup() {
  co_await detail::until_cancelled();
}

bool RequestIo::gone() {
  return false;
}

// ---- Request ----

Request::Request(std::string method, std::string target, Headers headers, SocketAddress peer,
                 Protocol protocol, RequestIo* io)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      peer_(peer),
      protocol_(protocol),
      io_(io) {}

std::string_view Request::path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

asio::awaitable<boost::system::result<std::string, BodyError>> Request::read_body(
    std::size_t limit) {
  if (io_ == nullptr) co_return std::string();
  co_return co_await io_->read_body(limit);
}

bool Request::is_websocket_upgrade() const {
  return protocol_ == Protocol::http1 && method_ == "GET" &&
         has_token(headers_.get("connection"), "upgrade") &&
         has_token(headers_.get("upgrade"), "websocket");
}

std::unique_ptr<Upgrade> Request::take_upgrade() {
  if (io_ == nullptr || !is_websocket_upgrade()) return nullptr;
  return io_->take_upgrade();
}

asio::awaitable<void> Request::hangup() {
  if (io_ == nullptr) {
    co_await detail::until_cancelled();
  } else {
    co_await io_->hangup();
  }
}

bool Request::gone() const {
  return io_ != nullptr && io_->gone();
}

// ---- HTTP/1.1 ----

namespace detail {

void leave_once(Connection& conn) {
  conn.on_drain = nullptr;
  conn.on_close = nullptr;
  if (auto leave = std::move(conn.leave)) {
    conn.leave = nullptr;
    leave();
  }
}

// A handler that throws answers 500 instead of taking the connection down, and says why on
// standard error.
asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
  std::string failure;
  try {
    co_return co_await handler(request);
  } catch (...) {
    failure = current_exception_text();
  }
  report(fmt::format("{} {}: handler failed: {}", request.method(), request.path(), failure));
  co_return Response::empty(500);
}

asio::awaitable<void> until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

bool status_without_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

}  // namespace detail

namespace {

template <class Stream>
void close_lowest(Stream& stream) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

enum class PeerState { gone, talking, quiet };

// What the socket tells of its peer without reading: its end or failure, bytes it sent, or
// nothing yet.
PeerState peer_state(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::talking;
  if (n == 0) return PeerState::gone;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? PeerState::quiet
                                                                   : PeerState::gone;
}

template <class Stream>
class H1Exchange final : public RequestIo {
 public:
  H1Exchange(Stream& stream, beast::flat_buffer& buffer,
             bhttp::request_parser<bhttp::empty_body>& parser, detail::Connection& conn)
      : stream_(stream), buffer_(buffer), parser_(parser), conn_(conn) {
    complete_ = parser_.is_done();
  }

  // Whether the whole request has been taken off the stream (the next one may follow).
  [[nodiscard]] bool complete() const { return complete_; }
  [[nodiscard]] bool upgraded() const { return upgraded_; }

  asio::awaitable<boost::system::result<std::string, BodyError>> read_body(
      std::size_t limit) override {
    if (taken_ || upgraded_) co_return BodyError(BodyError::Code::already_read);
    taken_ = true;
    if (complete_) co_return std::string();
    auto announced = parser_.content_length();
    // Refused before a byte of it is read.
    if (announced && *announced > limit) co_return BodyError(BodyError::Code::length_limit);
    if (has_token(header("expect"), "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(conn_.limits.stall);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(go_on), use_tuple);
      lowest().expires_never();
      if (ec) co_return BodyError(BodyError::Code::read_failed, ec.message());
    }
    if (announced && !parser_.chunked()) co_return co_await read_announced(*announced);
    bhttp::request_parser<bhttp::buffer_body> body_parser(std::move(parser_));
    body_parser.body_limit(static_cast<std::uint64_t>(limit));
    detail::BodyBuffer body;
    body.set_limit(limit);
    if (announced) body.expect(*announced);
    std::vector<char> piece(body_piece);
    // A body may take long as long as it keeps coming at its pace; one that stops or crawls is
    // abandoned.
    auto start = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    while (!body_parser.is_done()) {
      body_parser.get().body().data = piece.data();
      body_parser.get().body().size = piece.size();
      lowest().expires_at(detail::body_deadline(conn_.limits, start, body.size()));
      auto [rec, n] = co_await bhttp::async_read_some(stream_, buffer_, body_parser, use_tuple);
      std::size_t got = piece.size() - body_parser.get().body().size;
      if (got > 0 && !body.append(piece.data(), got)) {
        ec = bhttp::error::body_limit;
        break;
      }
      if (rec && rec != bhttp::error::need_buffer) {
        ec = rec;
        break;
      }
    }
    lowest().expires_never();
    if (ec == bhttp::error::body_limit) co_return BodyError(BodyError::Code::length_limit);
    if (ec) co_return BodyError(BodyError::Code::read_failed, ec.message());
    complete_ = true;
    co_return body.take();
  }

  // A body of known length, under the limit: what came with the header, then straight from the
  // socket into its string, in reads as large as the socket gives. Through the parser it took
  // 64 KiB reads and two more copies. The string is filled with zeros only a step ahead of the
  // data, so a client that announces much and sends little does not make the memory resident.
  asio::awaitable<boost::system::result<std::string, BodyError>> read_announced(
      std::uint64_t announced) {
    constexpr std::size_t step = 1024 * 1024;
    const auto length = static_cast<std::size_t>(announced);
    std::string body;
    body.reserve(length);
    const std::size_t early = std::min(buffer_.size(), length);
    const auto* ahead = static_cast<const char*>(buffer_.data().data());
    body.append(ahead, early);
    buffer_.consume(early);
    std::size_t filled = early;
    const auto start = std::chrono::steady_clock::now();
    while (filled < length) {
      if (filled == body.size()) body.resize(std::min(length, filled + step));
      lowest().expires_at(detail::body_deadline(conn_.limits, start, filled));
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(body.data() + filled, body.size() - filled), use_tuple);
      filled += n;
      if (ec) {
        lowest().expires_never();
        // Said as the parser says it for any other body that ends early.
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        co_return BodyError(BodyError::Code::read_failed, ec.message());
      }
    }
    lowest().expires_never();
    complete_ = true;
    co_return body;
  }

  asio::awaitable<void> hangup() override {
    // Before the whole request is off the wire, readable bytes are its own.
    if (complete_ && !upgraded_) {
      auto& socket = lowest().socket();
      for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (ec) co_return;  // the socket failed, or the server closed it
        const PeerState peer = peer_state(socket);
        if (peer == PeerState::gone) co_return;
        // A pipelined request: the client is still there, and its bytes wait for their turn.
        if (peer == PeerState::talking) break;
      }
    }
    co_await detail::until_cancelled();
  }

  bool gone() override {
    // Before the whole request is off the wire, readable bytes are its own.
    return complete_ && !upgraded_ && lowest().socket().is_open() &&
           peer_state(lowest().socket()) == PeerState::gone;
  }

  std::unique_ptr<Upgrade> take_upgrade() override {
    if (taken_ || upgraded_ || !beast::websocket::is_upgrade(parser_.get())) return nullptr;
    upgraded_ = true;
    // From here on the connection belongs to the handler; the drain no longer waits for it.
    detail::leave_once(conn_);
    std::shared_ptr<void> lease(nullptr, [ended = conn_.answered](void*) {
      if (ended) ended();
    });
    return std::make_unique<Upgrade>(
        std::variant<PlainStream, TlsStream>(std::in_place_type<Stream>, std::move(stream_)),
        parser_.release(), std::move(lease));
  }

 private:
  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }

  std::optional<std::string_view> header(std::string_view name) const {
    auto it = parser_.get().find(name);
    if (it == parser_.get().end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::empty_body>& parser_;
  detail::Connection& conn_;
  bool complete_ = false;
  bool taken_ = false;
  bool upgraded_ = false;
};

// Writes the pieces, as many at a time as the socket takes: an answer may take long as long as
// the client keeps reading it.
template <class Stream>
asio::awaitable<boost::system::error_code> write_paced(Stream& stream,
                                                       std::array<asio::const_buffer, 2> pieces,
                                                       std::chrono::milliseconds stall) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  while (!ec && pieces[0].size() + pieces[1].size() > 0) {
    lowest.expires_after(stall);
    auto [wec, n] = co_await stream.async_write_some(pieces, use_tuple);
    ec = wec;
    for (auto& piece : pieces) {
      std::size_t taken = std::min(n, piece.size());
      piece += taken;
      n -= taken;
    }
  }
  lowest.expires_never();
  co_return ec;
}

// Sends a file answer's bytes, one bounded piece read at a time.
template <class Stream>
asio::awaitable<boost::system::error_code> write_file(Stream& stream, const FileBody& file,
                                                      std::chrono::milliseconds stall) {
  auto& lowest = beast::get_lowest_layer(stream);
  std::vector<char> piece(body_piece);
  boost::system::error_code ec;
  for (std::uint64_t offset = 0; !ec && offset < file.size;) {
    long got = detail::read_piece(file, offset, piece.data(), piece.size());
    if (got <= 0) {
      // Shorter than announced (truncated meanwhile) or unreadable: only closing tells.
      ec = got == 0 ? asio::error::make_error_code(asio::error::misc_errors::eof)
                    : boost::system::error_code(errno, boost::system::system_category());
      break;
    }
    lowest.expires_after(stall);
    auto [wec, n] = co_await asio::async_write(
        stream, asio::buffer(piece.data(), static_cast<std::size_t>(got)), use_tuple);
    ec = wec;
    offset += static_cast<std::uint64_t>(got);
  }
  lowest.expires_never();
  co_return ec;
}

// Plain TCP: the kernel copies the file to the socket itself, as fast as the client takes it;
// while the socket's buffer is full the connection waits for room, at most `stall` each time.
asio::awaitable<boost::system::error_code> write_file(PlainStream& stream, const FileBody& file,
                                                      std::chrono::milliseconds stall) {
  auto& socket = stream.socket();
  off_t offset = 0;
  const auto size = static_cast<off_t>(file.size);
  while (offset < size) {
    auto left = static_cast<std::size_t>(std::min<off_t>(size - offset, sendfile_piece));
    ssize_t sent = ::sendfile(socket.native_handle(), file.fd.get(), &offset, left);
    if (sent > 0) continue;
    if (sent == 0) co_return asio::error::make_error_code(asio::error::misc_errors::eof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN)
      co_return boost::system::error_code(errno, boost::system::system_category());
    auto room = co_await platform::async::within(
        socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)), stall);
    if (!room) co_return asio::error::make_error_code(asio::error::timed_out);
    if (auto [ec] = *room; ec) co_return ec;
  }
  co_return boost::system::error_code();
}

// The white space HTTP allows around a field value, as the header writer drops it.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The status line and header block of an answer, written straight into one string: fields in
// the order given, those of one name kept together after the first of them, then the length
// and "Connection: close" when the connection ends after it.
std::string header_block(const Response& res, std::optional<std::string_view> length,
                         bool keep_alive) {
  // Few fields: a linear search keeps them in order without allocating for an index.
  std::array<const Headers::Field*, 32> inline_order{};
  std::vector<const Headers::Field*> more;
  std::size_t count = 0;
  auto at = [&](std::size_t i) -> const Headers::Field*& {
    return i < inline_order.size() ? inline_order[i] : more[i - inline_order.size()];
  };
  std::size_t bytes = 64;
  for (const auto& field : res.headers) {
    const auto& [name, value] = field;
    if (iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding") ||
        iequals_ascii(name, "connection")) {
      continue;
    }
    bytes += name.size() + value.size() + 4;
    if (count >= inline_order.size()) more.emplace_back();
    std::size_t place = count;
    for (std::size_t i = count; i-- > 0;) {
      if (iequals_ascii(at(i)->first, name)) {
        place = i + 1;
        break;
      }
    }
    for (std::size_t i = count; i > place; --i) at(i) = at(i - 1);
    at(place) = &field;
    ++count;
  }
  std::string out;
  out.reserve(bytes);
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + res.status / 100);
  out += static_cast<char>('0' + res.status / 10 % 10);
  out += static_cast<char>('0' + res.status % 10);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out += "\r\n";
  auto add = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += trim_ows(value);
    out += "\r\n";
  };
  for (std::size_t i = 0; i < count; ++i) add(at(i)->first, at(i)->second);
  if (length) add("Content-Length", *length);
  if (!keep_alive) add("Connection", "close");
  out += "\r\n";
  return out;
}

template <class Stream>
asio::awaitable<boost::system::error_code> write_response(Stream& stream, Response res, bool head,
                                                          bool keep_alive,
                                                          std::chrono::milliseconds stall) {
  if (res.status < 100 || res.status > 999) res = Response::empty(500);
  bool bodiless = detail::status_without_body(res.status);
  bool header_only = head || bodiless;
  // A small file goes out with its header in one write, as a body held in memory would.
  if (res.file && !header_only && res.file->size <= small_file) {
    res.body.resize(static_cast<std::size_t>(res.file->size));
    long got = detail::read_piece(*res.file, 0, res.body.data(), res.body.size());
    // Shorter than announced (truncated meanwhile) or unreadable: only closing tells.
    if (got < 0 || static_cast<std::size_t>(got) != res.body.size()) {
      co_return got < 0 ? boost::system::error_code(errno, boost::system::system_category())
                        : asio::error::make_error_code(asio::error::misc_errors::eof);
    }
    res.file.reset();
  }
  std::optional<std::string_view> length;
  fmt::format_int counted(res.file ? res.file->size : res.body.size());
  if (!bodiless) {
    length = std::string_view(counted.data(), counted.size());
    // To a HEAD request, the length the handler gave (the last, if it gave several).
    for (const auto& [name, value] : res.headers) {
      if (head && iequals_ascii(name, "content-length")) length = value;
    }
  }
  std::string header = header_block(res, length, keep_alive);
  std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::const_buffer()};
  if (!header_only && !res.file) pieces[1] = asio::buffer(res.body);
  auto ec = co_await write_paced(stream, pieces, stall);
  if (ec || header_only || !res.file) co_return ec;
  co_return co_await write_file(stream, *res.file, stall);
}

// The white space that ends the raw value of an "authorization" field line among `lines`
// (whole header lines as received), if one does. The parser drops it, as HTTP says; the access
// check must not, so that a token sent with trailing white space does not pass.
std::optional<std::string> authorization_tail(std::string_view lines) {
  constexpr std::string_view name = "authorization:";
  while (!lines.empty()) {
    auto end = lines.find("\r\n");
    auto line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    if (line.size() < name.size() || !iequals_ascii(line.substr(0, name.size()), name)) continue;
    std::size_t keep = line.size();
    while (keep > name.size() && (line[keep - 1] == ' ' || line[keep - 1] == '\t')) --keep;
    return std::string(line.substr(keep));
  }
  return std::nullopt;
}

// Reads one request header into `parser`, as bhttp::async_read_header does, and notes the
// trailing white space of the first "authorization" field. The parser takes whole lines at a
// time, so each line is seen whole in the bytes it takes.
template <class Stream>
asio::awaitable<boost::system::error_code> read_request_header(
    Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::empty_body>& parser,
    std::optional<std::string>& auth_tail) {
  boost::system::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      auto data = buffer.data();
      std::size_t used = parser.put(data, ec);
      if (!auth_tail) {
        auth_tail =
            authorization_tail(std::string_view(static_cast<const char*>(data.data()), used));
      }
      buffer.consume(used);
      if (ec != bhttp::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return boost::system::error_code();
    }
    std::size_t room = std::min<std::size_t>(65536, buffer.max_size() - buffer.size());
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
    buffer.commit(n);
    if (rec == asio::error::eof && n == 0) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : bhttp::error::partial_message;
    }
    if (rec) co_return rec;
  }
}

template <class Stream>
asio::awaitable<void> answer_bad_request(Stream& stream, unsigned status,
                                         std::chrono::milliseconds stall) {
  co_await write_response(stream, Response::empty(status), false, false, stall);
}

template <class Stream>
asio::awaitable<void> serve_http1(Stream stream, beast::flat_buffer buffer,
                                  std::shared_ptr<detail::Connection> conn,
                                  std::shared_ptr<const Handler> handler, SocketAddress peer) {
  bool idle = true;
  bool unread_body = false;
  // Between requests a connection is idle and a drain closes it at once; inside a request it
  // finishes with "Connection: close".
  conn->on_drain = [&] {
    if (idle) close_lowest(stream);
  };
  conn->on_close = [&] { close_lowest(stream); };
  buffer.max_size(read_buffer_limit);
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    if (conn->draining) break;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // bodies are limited when read, by the reader's limit
    idle = true;
    // A silent or slow client gets a fixed time for each request header, then the connection
    // closes; the time does not run while the request is handled.
    lowest.expires_after(conn->limits.idle);
    std::optional<std::string> auth_tail;
    auto ec = co_await read_request_header(stream, buffer, parser, auth_tail);
    lowest.expires_never();
    idle = false;
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        const int status = ec == bhttp::error::header_limit ? 431 : 400;
        co_await answer_bad_request(stream, status, conn->limits.stall);
      }
      break;
    }
    auto& msg = parser.get();
    Headers headers;
    for (const auto& field : msg) {
      std::string value(field.value());
      if (auth_tail && iequals_ascii(field.name_string(), "authorization")) {
        value += *auth_tail;
        auth_tail.reset();
      }
      headers.add(std::string(field.name_string()), std::move(value));
    }
    bool keep_alive = msg.keep_alive();
    bool head = msg.method() == bhttp::verb::head;
    H1Exchange<Stream> exchange(stream, buffer, parser, *conn);
    Request request(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                    peer, Protocol::http1, &exchange);
    Response response = co_await detail::call_handler(*handler, request);
    if (exchange.upgraded()) co_return;
    // A body nobody read is still on the wire: the connection cannot carry another request.
    unread_body = !exchange.complete();
    keep_alive = keep_alive && !unread_body && !conn->draining;
    auto wec =
        co_await write_response(stream, std::move(response), head, keep_alive, conn->limits.stall);
    if (conn->answered) conn->answered();
    if (wec || !keep_alive) break;
  }
  auto& tcp_stream = lowest;
  boost::system::error_code ignored;
  tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) {
    // Closing with unread bytes makes the kernel send a reset, which can destroy the answer
    // before the client has read it: take in and drop what the client still sends, briefly.
    idle = true;
    tcp_stream.expires_after(linger_time);
    std::vector<char> sink(16384);
    std::size_t dropped = 0;
    while (dropped < linger_bytes) {
      auto [ec, n] = co_await tcp_stream.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
      dropped += n;
    }
  }
  conn->on_drain = nullptr;
  conn->on_close = nullptr;
  close_lowest(stream);
}

// Reads until the bytes either are the HTTP/2 client preface or cannot become it.
asio::awaitable<std::optional<bool>> detect_h2(PlainStream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    auto data = buffer.data();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(seen.size(), h2::client_preface.size());
    if (seen.substr(0, n) != h2::client_preface.substr(0, n)) co_return false;
    if (n == h2::client_preface.size()) co_return true;
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return std::nullopt;
    buffer.commit(got);
  }
}

asio::awaitable<void> serve_connection_inner(std::shared_ptr<tls::Config> tls,
                                             std::shared_ptr<const Handler> handler,
                                             std::shared_ptr<detail::Connection> conn,
                                             tcp::socket socket, SocketAddress peer) {
  PlainStream plain(std::move(socket));
  beast::flat_buffer buffer;
  if (!tls) {
    conn->on_drain = conn->on_close = [&plain] { close_lowest(plain); };
    plain.expires_after(conn->limits.idle);
    auto is_h2 = co_await detect_h2(plain, buffer);
    plain.expires_never();
    conn->on_drain = conn->on_close = nullptr;
    if (!is_h2 || conn->draining) co_return;
    if (*is_h2) {
      co_await h2::serve(std::move(plain), std::move(buffer), conn, handler, peer);
    } else {
      co_await serve_http1(std::move(plain), std::move(buffer), conn, handler, peer);
    }
    co_return;
  }
  TlsStream secure(std::move(plain), tls->context());
  conn->on_drain = conn->on_close = [&secure] { close_lowest(secure); };
  beast::get_lowest_layer(secure).expires_after(conn->limits.idle);
  auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, use_tuple);
  beast::get_lowest_layer(secure).expires_never();
  conn->on_drain = conn->on_close = nullptr;
  if (ec || conn->draining) co_return;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(secure.native_handle(), &alpn, &alpn_len);
  if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
    co_await h2::serve(std::move(secure), std::move(buffer), conn, handler, peer);
  } else {
    co_await serve_http1(std::move(secure), std::move(buffer), conn, handler, peer);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<tls::Config> tls,
                                       std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<detail::Connection> conn, tcp::socket socket,
                                       SocketAddress peer) {
  // A connection's failure ends that connection only.
  try {
    co_await serve_connection_inner(std::move(tls), std::move(handler), conn, std::move(socket),
                                    peer);
  } catch (...) {
    detail::report(
        fmt::format("connection {}: {}", peer.to_string(), detail::current_exception_text()));
  }
  detail::leave_once(*conn);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::connection_reset ||
         ec == boost::system::error_code(EPROTO, boost::system::system_category());
}

bool resource_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

}  // namespace

// ---- the server ----

SocketAddress socket_address(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return SocketAddress::ipv6(address.to_v6().to_bytes(), endpoint.port());
  return SocketAddress::ipv4(address.to_v4().to_bytes(), endpoint.port());
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor executor, asio::strand<asio::any_io_executor> strand,
       tcp::acceptor acceptor, std::shared_ptr<tls::Config> tls,
       std::shared_ptr<const Handler> handler, Limits limits,
       std::vector<asio::any_io_executor> loops)
      : executor(std::move(executor)),
        loops(std::move(loops)),
        strand(strand),
        acceptor(std::move(acceptor)),
        tls(std::move(tls)),
        handler(std::move(handler)),
        limits(limits),
        drained(strand),
        grace(strand),
        quiet(strand) {}

  asio::awaitable<boost::system::result<void, ServeError>> accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer backoff(strand);
    // Said once when accepting starts failing for want of resources and once when it works
    // again, not at every attempt: meanwhile new connections wait in the listen queue.
    bool starved = false;
    while (!draining) {
      // Each connection lives on one loop from accept to close: no completion of its own ever
      // waits for another thread.
      auto conn_strand = asio::make_strand(loops.empty() ? executor : loops[next_loop]);
      if (!loops.empty()) next_loop = (next_loop + 1) % loops.size();
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::any_io_executor(conn_strand), use_tuple);
      if (draining) {
        boost::system::error_code ignored;
        socket.close(ignored);
        break;
      }
      if (ec) {
        if (transient_accept_error(ec)) continue;
        if (resource_accept_error(ec)) {
          if (!starved) {
            detail::report(fmt::format(
                "cannot accept connections: {}; new ones wait until some close", ec.message()));
            starved = true;
          }
          // Out of descriptors: wait for connections to end rather than spin.
          backoff.expires_after(std::chrono::milliseconds(100));
          co_await backoff.async_wait(use_tuple);
          continue;
        }
        co_return ServeError(ServeError::Code::accept, ec.message());
      }
      if (starved) {
        detail::report("accepting connections again");
        starved = false;
      }
      start(std::move(socket), conn_strand);
    }
    while (!connections.empty() && !forced) {
      drained.expires_at(asio::steady_timer::time_point::max());
      co_await drained.async_wait(use_tuple);
    }
    grace.cancel();
    quiet.cancel();
    co_return boost::system::result<void, ServeError>();
  }

  void start(tcp::socket socket, asio::strand<asio::any_io_executor> conn_strand) {
    boost::system::error_code ec;
    // Jupyter traffic is many small frames; without this each waits for a delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return;  // the peer is already gone
    auto conn = std::make_shared<detail::Connection>(next_id++, conn_strand, limits);
    connections.emplace(conn->id, conn);
    std::weak_ptr<Impl> weak = shared_from_this();
    conn->leave = [weak, id = conn->id] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [self, id] { self->remove(id); });
      }
    };
    conn->answered = [weak, activity = activity] {
      // In a burst both are set already: nothing is written that other processors share.
      if (activity->busy.load(std::memory_order_relaxed) &&
          activity->armed.load(std::memory_order_relaxed)) {
        return;
      }
      if (auto self = weak.lock()) self->note_activity();
    };
    asio::co_spawn(
        conn_strand,
        serve_connection(tls, handler, conn, std::move(socket), socket_address(endpoint)),
        asio::detached);
  }

  void remove(std::uint64_t id) {
    connections.erase(id);
    if (connections.empty()) drained.cancel();
    note_activity();
  }

  // Once no request has been answered and no connection has ended for a moment, the memory a
  // burst freed goes back to the system, whether or not clients keep their connections open.
  // Many HTTP/2 streams answered at once leave their answers' blocks spread over the
  // allocator's heaps, which it would otherwise keep for good. Any thread.
  void note_activity() {
    // Read before written: every answer of a burst would otherwise write the same line.
    if (!activity->busy.load(std::memory_order_relaxed)) {
      activity->busy.store(true, std::memory_order_relaxed);
    }
    if (!activity->armed.load(std::memory_order_relaxed) && !activity->armed.exchange(true)) {
      asio::post(strand, [self = shared_from_this()] { self->trim_when_quiet(); });
    }
  }

  void trim_when_quiet() {
    if (draining) {
      activity->armed = false;
      return;
    }
    activity->busy.store(false, std::memory_order_relaxed);
    quiet.expires_after(quiet_time);
    quiet.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) {
        self->activity->armed = false;
        return;
      }
      if (self->activity->busy.load(std::memory_order_relaxed)) {
        self->trim_when_quiet();  // still busy: look again a moment later
        return;
      }
      self->activity->armed = false;
      ::malloc_trim(0);
    });
  }

  void stop_accepting() {
    draining = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  void begin_drain(std::optional<std::chrono::milliseconds> grace_period) {
    if (draining) return;
    stop_accepting();
    for (auto& [id, conn] : connections) {
      asio::post(conn->strand, [conn = conn] {
        conn->draining = true;
        if (conn->on_drain) conn->on_drain();
      });
    }
    if (grace_period) {
      grace.expires_after(*grace_period);
      grace.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->close_all();
      });
    }
    if (connections.empty()) drained.cancel();
  }

  void close_all() {
    if (!draining) stop_accepting();
    forced = true;
    for (auto& [id, conn] : connections) {
      asio::post(conn->strand, [conn = conn] {
        conn->draining = true;
        if (conn->on_close) conn->on_close();
      });
    }
    connections.clear();
    drained.cancel();
    grace.cancel();
    quiet.cancel();
  }

  asio::any_io_executor executor;
  const std::vector<asio::any_io_executor> loops;
  asio::strand<asio::any_io_executor> strand;  // everything below is touched only on it
  std::size_t next_loop = 0;
  tcp::acceptor acceptor;
  std::shared_ptr<tls::Config> tls;
  std::shared_ptr<const Handler> handler;
  const Limits limits;
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::Connection>> connections;
  std::uint64_t next_id = 1;
  bool draining = false;
  bool forced = false;
  asio::steady_timer drained;  // its wait ends when the last connection leaves
  asio::steady_timer grace;
  asio::steady_timer quiet;
  // Whether a request was answered or a connection ended since the quiet wait began, and
  // whether that wait is on; any thread.
  struct Activity {
    std::atomic<bool> busy{false};
    std::atomic<bool> armed{false};
  };
  const std::shared_ptr<Activity> activity = std::make_shared<Activity>();
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

boost::system::result<std::shared_ptr<Server>, ServeError> Server::create(
    const asio::any_io_executor& executor, int listen_fd, std::shared_ptr<tls::Config> tls,
    Handler handler, Limits limits, std::vector<asio::any_io_executor> loops) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    int err = errno;
    ::close(listen_fd);
    return ServeError(ServeError::Code::listener, platform::errno_text(err));
  }
  auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    return ServeError(ServeError::Code::listener, ec.message());
  }
  auto impl = std::make_shared<Impl>(executor, strand, std::move(acceptor), std::move(tls),
                                     std::make_shared<const Handler>(std::move(handler)), limits,
                                     std::move(loops));
  return std::make_shared<Server>(std::move(impl));
}

asio::awaitable<boost::system::result<void, ServeError>> Server::run() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->accept_loop(), asio::use_awaitable);
}

void Server::shutdown(std::optional<std::chrono::milliseconds> grace) {
  asio::post(impl_->strand, [impl = impl_, grace] { impl->begin_drain(grace); });
}

void Server::force_close() {
  asio::post(impl_->strand, [impl = impl_] { impl->close_all(); });
}

}  // namespace tolvar::http
