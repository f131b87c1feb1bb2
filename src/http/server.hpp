#pragma once
// The transport-neutral request and response of the HTTP server, and the server itself.
// HTTP/1.1 and HTTP/2 requests reach one handler through the same `Request`; the transport
// details stay in server.cpp and h2.cpp. Upgraded WebSocket streams: upgrade.hpp.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <platform/fd.hpp>

namespace tolvar::tls {
class Config;
}

namespace tolvar::http {

// A TCP endpoint: the peer of a connection, or the address a listener is bound to.
struct SocketAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; IPv4 uses the first four
  std::uint16_t port = 0;

  [[nodiscard]] static SocketAddress ipv4(std::array<unsigned char, 4> b, std::uint16_t port);
  [[nodiscard]] static SocketAddress ipv6(std::array<unsigned char, 16> b, std::uint16_t port);
  // "127.0.0.1", "::1", "::ffff:127.0.0.1".
  [[nodiscard]] std::string address_text() const;
  // "127.0.0.1:8787", "[::1]:8787".
  [[nodiscard]] std::string to_string() const;
};

// Header fields in the order received; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Why a request body could not be read. The length limit is told apart from every other
// failure because it answers 413 where the rest answer 400.
class BodyError {
 public:
  enum class Code { length_limit, read_failed, already_read };

  BodyError() = default;
  BodyError(Code code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}
  [[nodiscard]] Code code() const { return code_; }
  [[nodiscard]] bool is_length_limit() const { return code_ == Code::length_limit; }
  // "length limit exceeded", the transport's reason, or "body already read".
  [[nodiscard]] std::string message() const;

 private:
  Code code_ = Code::read_failed;
  std::string detail_;
};

[[noreturn]] void throw_exception_from_error(const BodyError& e, const boost::source_location& loc);

enum class Protocol { http1, http2 };

class Upgrade;  // http/upgrade.hpp

// What a transport provides to a request while it is being served.
class RequestIo {
 public:
  virtual ~RequestIo() = default;
  virtual boost::asio::awaitable<boost::system::result<std::string, BodyError>> read_body(
      std::size_t limit) = 0;
  // Null unless the transport can hand its connection over.
  virtual std::unique_ptr<Upgrade> take_upgrade();
  // Completes once the client is known to have gone (Request::hangup); by default it only
  // waits for its cancellation.
  virtual boost::asio::awaitable<void> hangup();
  // Whether the client is known to have gone already (Request::gone); by default never.
  [[nodiscard]] virtual bool gone();
};

class Request {
 public:
  Request(std::string method, std::string target, Headers headers, SocketAddress peer,
          Protocol protocol, RequestIo* io);

  [[nodiscard]] std::string_view method() const { return method_; }
  // The request target as received: the path, and "?" and the query when there is one.
  [[nodiscard]] std::string_view target() const { return target_; }
  // The target up to its first "?", still percent-encoded.
  [[nodiscard]] std::string_view path() const;
  // The raw text after the first "?"; empty when there is none.
  [[nodiscard]] std::string_view query() const;
  [[nodiscard]] const Headers& headers() const { return headers_; }
  [[nodiscard]] const SocketAddress& peer() const { return peer_; }
  [[nodiscard]] Protocol protocol() const { return protocol_; }

  // Reads the whole body, at most `limit` bytes. The body is read only when asked, once; an
  // announced length above the limit is refused without reading.
  [[nodiscard]] boost::asio::awaitable<boost::system::result<std::string, BodyError>> read_body(
      std::size_t limit);

  // Whether this is an HTTP/1.1 WebSocket upgrade request (GET, "Connection: upgrade",
  // "Upgrade: websocket").
  [[nodiscard]] bool is_websocket_upgrade() const;
  // Takes the connection over for a WebSocket: null unless is_websocket_upgrade() and not
  // taken before. Once taken, the response the handler returns is not sent, and the server
  // no longer tracks the connection (a drain does not wait for it).
  [[nodiscard]] std::unique_ptr<Upgrade> take_upgrade();

  // Completes once the client is known to have gone while its request is handled: over
  // HTTP/1.1 the connection's end or failure once the whole request has been read (a client
  // that only shuts down its sending side counts as gone; with TLS, a close alert still
  // waiting to be read hides the end), over HTTP/2 the stream's reset or the connection's end.
  // Otherwise it waits until cancelled (operation_aborted): race it, from the handler's strand,
  // with the work that is useless once nobody waits for the answer.
  [[nodiscard]] boost::asio::awaitable<void> hangup();
  // Whether hangup() would complete at once: the client's end or failure is already here. A
  // request queued while its client gave up is found so when it is read.
  [[nodiscard]] bool gone() const;

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  SocketAddress peer_;
  Protocol protocol_;
  RequestIo* io_;
};

// The bytes of an open regular file, answered in place of a body held in memory: the server
// reads them in bounded pieces as the client takes them, so a download costs the same memory
// whatever the file's size. A file that ends early (truncated meanwhile) ends the connection
// (HTTP/1.1) or the stream (HTTP/2), as the announced length can no longer be kept.
struct FileBody {
  platform::Fd fd;
  std::uint64_t size = 0;  // the bytes sent, from the file's start
};

// An answer. The server sets "content-length" from the body (or the file's size); to a HEAD
// request it sends the headers alone, with a "content-length" the handler set itself, else the
// body's length.
struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, sent instead of `body`

  [[nodiscard]] static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Why serving failed or could not start.
class ServeError {
 public:
  enum class Code { listener, accept };

  ServeError() = default;
  ServeError(Code code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  [[nodiscard]] Code code() const { return code_; }
  // "tcp listener: {reason}" or "server failed: {reason}".
  [[nodiscard]] std::string message() const;

 private:
  Code code_ = Code::accept;
  std::string reason_;
};

[[noreturn]] void throw_exception_from_error(const ServeError& e,
                                             const boost::source_location& loc);

// The most header bytes one request may carry: its request line and field lines over HTTP/1.1,
// names, values and 32 per field over HTTP/2. More is refused (431).
inline constexpr std::uint32_t header_limit = 64 * 1024;
// The longest request target that every route takes whatever else its request carries, within
// reason: the rest of header_limit is left to the other fields. A name a client chooses, to
// address what it names later, must fit, percent-encoded, in the longest route that takes it.
inline constexpr std::size_t target_limit = header_limit / 4;

// Per-connection bounds, so that a client that stops talking, or talks too slowly to matter,
// cannot hold a connection (and with it a drain) forever. Upgraded WebSockets are not subject
// to them.
struct Limits {
  // The TLS handshake and each HTTP/1.1 request header must be complete within this long of
  // the connection becoming idle; an HTTP/2 connection on which no stream made progress for
  // this long is closed (streams that only wait count as no progress).
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // A request body, a response, or an HTTP/2 header block that makes no progress for this long
  // is abandoned: the connection (HTTP/1.1) or the stream (HTTP/2) is closed and its buffers
  // freed. An unfinished HTTP/2 header block ends the whole connection, as nothing else may
  // pass on it meanwhile.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // A request body must also keep an average of `body_rate` bytes a second: the n-th byte is
  // due within `body_allowance` plus n / body_rate seconds of the body's start. A byte every
  // 59 seconds therefore ends after about the allowance, not after its whole length.
  std::chrono::milliseconds body_allowance = std::chrono::seconds(20);
  std::uint64_t body_rate = 1024;
};

// Serves HTTP/1.1 and HTTP/2 (h2c by prior knowledge; with TLS, by ALPN) on one listening
// socket until a shutdown has drained it.
class Server {
 public:
  struct Impl;

  // Takes over `listen_fd`, a bound, listening, non-blocking socket (closed on failure too).
  // Accepted connections are spread over `loops` in turn, each served wholly on its own (on
  // `executor` when none are given); the accept loop and the bookkeeping run on `executor`.
  [[nodiscard]] static boost::system::result<std::shared_ptr<Server>, ServeError> create(
      const boost::asio::any_io_executor& executor, int listen_fd, std::shared_ptr<tls::Config> tls,
      Handler handler, Limits limits = {}, std::vector<boost::asio::any_io_executor> loops = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves; returns once a shutdown has finished draining, or the accept loop failed.
  [[nodiscard]] boost::asio::awaitable<boost::system::result<void, ServeError>> run();

  // Stops accepting and drains: idle connections close at once, requests in flight finish
  // with "Connection: close", HTTP/2 sessions get GOAWAY. With a grace period the
  // connections still open when it ends are closed. Thread-safe; later calls do nothing.
  void shutdown(std::optional<std::chrono::milliseconds> grace);
  // Closes every open connection at once and stops waiting for them. Thread-safe.
  void force_close();

  explicit Server(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvar::http
