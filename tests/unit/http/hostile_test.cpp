// The HTTP server against clients that misbehave on purpose: malformed HTTP/1.1, hand-made
// HTTP/2 frames, clients that go silent, reset, flood or stop reading. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <platform/async/watch.hpp>
#include <platform/file.hpp>

#include "http/server.hpp"
#include "http/upgrade.hpp"
#include "support/live_server.hpp"

namespace tolvar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> echo(std::shared_ptr<beast::websocket::stream<PlainStream>> ws,
                           beast::http::request<beast::http::empty_body> request) {
  auto [ec] = co_await ws->async_accept(request, use_tuple);
  if (ec) co_return;
  for (;;) {
    beast::flat_buffer buf;
    auto [rec, n] = co_await ws->async_read(buf, use_tuple);
    if (rec) co_return;
    auto [wec, m] = co_await ws->async_write(buf.data(), use_tuple);
    if (wec) co_return;
  }
}

// A blocking loopback client socket whose reads give up after `wait`.
struct Client {
  Client(asio::io_context& ioc, std::uint16_t port, std::chrono::seconds wait = 30s) : socket(ioc) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }

  // Everything up to the peer's close, or nullopt when the wait ran out first.
  std::optional<std::string> read_to_close() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) return out;
      return std::nullopt;
    }
  }

  // Reads until `text` arrived; false when the connection ended or the wait ran out first.
  bool read_until(std::string_view text) {
    char buf[65536];
    while (received.find(text) == std::string::npos) {
      ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      received.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  tcp::socket socket;
  std::string received;
};

// ---- HTTP/2 frames by hand ----

enum FrameType : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  RST_STREAM = 3,
  SETTINGS = 4,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9
};
constexpr std::uint8_t END_STREAM = 1, END_HEADERS = 4, ACK = 1;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  auto len = payload.size();
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

std::string u32(std::uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  return s;
}

// An HPACK string (no Huffman) with a 7-bit prefix length.
std::string hpack_string(std::string_view text) {
  std::string out;
  std::size_t n = text.size();
  if (n < 127) {
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(127));
    n -= 127;
    while (n >= 128) {
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
  }
  out.append(text);
  return out;
}

// A literal field without indexing, new name.
std::string field(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_string(name) + hpack_string(value);
}

std::string request_block(std::string_view method, std::string_view path) {
  return field(":method", method) + field(":scheme", "http") + field(":path", path) +
         field(":authority", "x");
}

const std::string preface =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(SETTINGS, 0, 0, "");

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

struct H2Client : Client {
  using Client::Client;

  // The next whole frame, or nullopt when the connection ended or the wait ran out.
  std::optional<Frame> next() {
    char buf[65536];
    for (;;) {
      if (received.size() >= 9) {
        auto len = (std::size_t(std::uint8_t(received[0])) << 16) |
                   (std::size_t(std::uint8_t(received[1])) << 8) | std::uint8_t(received[2]);
        if (received.size() >= 9 + len) {
          Frame f;
          f.type = static_cast<std::uint8_t>(received[3]);
          f.flags = static_cast<std::uint8_t>(received[4]);
          f.stream = (std::uint32_t(std::uint8_t(received[5])) << 24 |
                      std::uint32_t(std::uint8_t(received[6])) << 16 |
                      std::uint32_t(std::uint8_t(received[7])) << 8 | std::uint8_t(received[8])) &
                     0x7fffffffu;
          f.payload = received.substr(9, len);
          received.erase(0, 9 + len);
          return f;
        }
      }
      ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads frames until one matches; nullopt when the connection ended first.
  template <class Pred>
  std::optional<Frame> until(Pred pred) {
    while (auto f = next()) {
      if (pred(*f)) return f;
    }
    return std::nullopt;
  }

  // Round-trips a PING: every frame sent before it has been processed by the server.
  bool sync() {
    send(frame(PING, 0, 0, "12345678"));
    return until([](const Frame& f) { return f.type == PING && (f.flags & ACK) != 0; }).has_value();
  }
};

class HostileTest : public test_support::LiveServerTest {
 protected:
  void start(Limits limits = {}) {
    start_server([this](Request& r) { return handle(r); }, limits);
  }

  void TearDown() override {
    stop_server([this] { release(); });
  }

  asio::awaitable<Response> handle(Request& req) {
    ++entered_;
    Response r;
    auto path = req.path();
    if (path == "/body") {
      auto body = co_await req.read_body(std::stoul(std::string(req.query())));
      if (!body) {
        r.status = body.error().is_length_limit() ? 413 : 400;
        r.body = body.error().message();
      } else {
        r.body = *body;
      }
    } else if (path == "/hold") {
      // A copy has seen nothing yet, so a release sent before this wait is not missed.
      auto released = released_;
      co_await released.changed();
      r.body = "held";
    } else if (path == "/big") {
      r.body.assign(std::stoul(std::string(req.query())), 'b');
    } else if (path == "/file") {
      // The file named by the query, streamed from disk.
      auto opened = platform::open_regular(std::string(req.query()));
      if (opened) {
        r.file = std::make_shared<FileBody>(FileBody{std::move(opened->fd), opened->size});
      } else {
        r.status = 404;
      }
    } else if (path == "/ws") {
      auto upgrade = req.take_upgrade();
      if (!upgrade) co_return Response::empty(426);
      auto ws = std::make_shared<beast::websocket::stream<PlainStream>>(
          std::move(std::get<PlainStream>(upgrade->stream)));
      auto ex = ws->get_executor();
      asio::co_spawn(ex, echo(ws, std::move(upgrade->request)), asio::detached);
    } else {
      r.body = "ok";
    }
    ++left_;
    co_return r;
  }

  void release() { release_.send(true); }

  Client client() { return Client(client_ioc_, port_); }
  H2Client h2() {
    H2Client c(client_ioc_, port_);
    c.send(preface);
    return c;
  }

  // The server still answers a plain request on a new connection.
  void expect_alive() {
    auto c = client();
    c.send("GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto out = c.read_to_close();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rfind("HTTP/1.1 200", 0), 0u) << *out;
  }

  // Held handlers wait for this cell to turn true.
  std::pair<platform::async::WatchSender<bool>, platform::async::WatchReceiver<bool>>
      release_cell_ = platform::async::watch_channel(false);
  platform::async::WatchSender<bool>& release_ = release_cell_.first;
  platform::async::WatchReceiver<bool>& released_ = release_cell_.second;
  std::atomic<int> entered_{0};
  std::atomic<int> left_{0};
};

constexpr Limits quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

// ---- HTTP/1.1 ----

TEST_F(HostileTest, MalformedHttp1RequestsAreRefusedAndTheServerLivesOn) {
  start();
  struct Case {
    std::string name, request, status;
    bool close_after = true;  // the client ends its side once the request is out
  };
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", "400"},
      {"unknown version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "400"},
      {"control byte in a value", std::string("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"), "400"},
      {"NUL in a value", "GET / HTTP/1.1\r\nX: a\0z\r\n\r\n"s, "400"},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rz\r\n\r\n", "400"},
      {"length not a number", "POST /body?10 HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "400"},
      {"negative length", "POST /body?10 HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"two lengths", "POST /body?10 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400"},
      {"length overflows",
       "POST /body?10 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "400"},
      {"one huge header", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n", "431"},
      {"many headers",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "a: b\r\n";
             return s;
           }() +
           "\r\n",
       "431"},
      {"bad chunk size",
       "POST /body?100 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "400"},
      {"chunk longer than said",
       "POST /body?100 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n",
       "400"},
      {"chunk size overflows",
       "POST /body?100 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", "4"},
      // A chunk line that never ends must not be buffered without bound: the answer comes
      // while the client is still sending it.
      {"endless chunk extension",
       "POST /body?100 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
           std::string(4 * 1024 * 1024, 'e'),
       "400", false},
      {"chunked and a length",
       "POST /body?100 HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "4", false},
  };
  for (const auto& c : cases) {
    auto s = client();
    // A writer thread, so that a server that stops reading cannot block the test.
    std::thread writer([&] {
      s.send(c.request);
      if (c.close_after) s.socket.shutdown(tcp::socket::shutdown_send);
    });
    bool answered = s.read_until("\r\n\r\n");
    writer.join();
    ASSERT_TRUE(answered) << c.name << ": " << s.received;
    EXPECT_EQ(s.received.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << s.received;
  }
  expect_alive();
}

TEST_F(HostileTest, SilentHttp1ConnectionsAreClosedAfterTheIdleTime) {
  start(quick);
  auto silent = client();
  auto partial = client();
  partial.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  auto kept = client();
  kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.read_until("ok"));
  EXPECT_EQ(silent.read_to_close(), std::optional<std::string>(""));
  auto partial_out = partial.read_to_close();
  ASSERT_TRUE(partial_out);
  EXPECT_TRUE(partial_out->empty() || partial_out->rfind("HTTP/1.1 4", 0) == 0) << *partial_out;
  auto kept_out = kept.read_to_close();
  ASSERT_TRUE(kept_out);
  EXPECT_EQ(*kept_out, "");
}

TEST_F(HostileTest, ABodyThatStopsArrivingDoesNotPinTheDrain) {
  start(quick);
  auto s = client();
  s.send("POST /body?100 HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n0123456789");
  auto chunked = client();
  chunked.send("POST /body?100 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
  // The connection ends (a timed-out socket is closed, so no answer need come).
  auto out = s.read_to_close();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty() || out->rfind("HTTP/1.1 400", 0) == 0) << *out;
  auto chunked_out = chunked.read_to_close();
  ASSERT_TRUE(chunked_out);
  EXPECT_TRUE(chunked_out->empty() || chunked_out->rfind("HTTP/1.1 400", 0) == 0) << *chunked_out;
  server_->shutdown(std::nullopt);
  EXPECT_TRUE(drained_within(30s));
  EXPECT_EQ(left_.load(), 2);
}

TEST_F(HostileTest, AClientThatStopsReadingDoesNotPinTheDrain) {
  start(quick);
  auto h1 = client();
  h1.send("GET /big?67108864 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h2c = h2();
  h2c.send(frame(WINDOW_UPDATE, 0, 0, u32(0x7fff0000)) +
           frame(SETTINGS, 0, 0, std::string("\x00\x04", 2) + u32(0x7fffffff)) +
           frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/big?67108864")));
  // Each client takes the start of its answer, then stops reading: the rest stalls.
  ASSERT_TRUE(h1.read_until("HTTP/1.1 200"));
  ASSERT_TRUE(h2c.until([](const Frame& f) { return f.type == DATA; }));
  server_->shutdown(std::nullopt);
  EXPECT_TRUE(drained_within(30s));
}

TEST_F(HostileTest, SlowButSteadyBodiesHandlersAndWebSocketsOutlastTheTimeouts) {
  Limits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(1500)};
  start(limits);
  // A body trickling in over several idle periods, each piece well within the stall time.
  auto s = client();
  s.send("POST /body?100 HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(150ms);  // pacing the client, not waiting for the server
    s.send("x");
  }
  ASSERT_TRUE(s.read_until("xxxxxxxx")) << s.received;
  EXPECT_EQ(s.received.rfind("HTTP/1.1 200", 0), 0u) << s.received;
  // A handler that takes longer than the idle time.
  auto held = client();
  held.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  beast::websocket::stream<tcp::socket> ws{tcp::socket(client_ioc_)};
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  ws.handshake("127.0.0.1", "/ws");
  std::this_thread::sleep_for(1s);  // several idle periods without a byte
  release();
  ASSERT_TRUE(held.read_until("held")) << held.received;
  EXPECT_EQ(held.received.rfind("HTTP/1.1 200", 0), 0u) << held.received;
  ws.write(asio::buffer(std::string("still here")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "still here");
  ws.close(beast::websocket::close_code::normal);
}

TEST_F(HostileTest, AnOverLimitLengthIsRefusedBeforeAnyBodyByte) {
  start();
  auto s = client();
  s.send("POST /body?10 HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
  ASSERT_TRUE(s.read_until("length limit exceeded")) << s.received;
  EXPECT_EQ(s.received.rfind("HTTP/1.1 413", 0), 0u) << s.received;
  auto c = h2();
  c.send(frame(HEADERS, END_HEADERS, 1,
               request_block("POST", "/body?10") + field("content-length", "11")));
  auto answer = c.until([](const Frame& f) { return f.type == HEADERS || f.type == GOAWAY; });
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->type, HEADERS);
  EXPECT_NE(answer->payload.find("413"), std::string::npos);
}

TEST_F(HostileTest, ABodyThatCrawlsIsGivenUpAfterItsAllowance) {
  // A byte every 100 ms is 10 bytes a second, far below the pace asked: the body ends after
  // the allowance though each byte comes well within the stall time, long before the client
  // has sent all of it.
  Limits limits{30s, 30s, std::chrono::milliseconds(600), 1000};
  start(limits);
  constexpr int body = 500;
  auto s = client();
  s.send("POST /body?1000 HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n");
  auto c = h2();
  c.send(frame(HEADERS, END_HEADERS, 1, request_block("POST", "/body?1000")));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread trickle([&] {
    while (!stop && sent < body) {
      s.send("x");
      c.send(frame(DATA, 0, 1, "x"));
      ++sent;
      std::this_thread::sleep_for(100ms);  // pacing the client, not waiting for the server
    }
  });
  auto reset = c.until([](const Frame& f) { return f.type == RST_STREAM || f.type == GOAWAY; });
  auto closed = s.read_to_close();
  const int sent_before_the_end = sent;
  stop = true;
  trickle.join();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->type, RST_STREAM);
  ASSERT_TRUE(closed);  // the connection ended, with or without an answer
  EXPECT_LT(sent_before_the_end, body);
  EXPECT_EQ(left_.load(), 2);
}

// ---- HTTP/2 ----

TEST_F(HostileTest, SilentHttp2ConnectionIsClosedAfterTheIdleTime) {
  start(quick);
  auto c = h2();
  EXPECT_TRUE(c.until([](const Frame& f) { return f.type == GOAWAY; }));
  EXPECT_FALSE(c.next());
}

TEST_F(HostileTest, Http2StreamWhoseBodyStopsArrivingIsResetAndDoesNotPinTheDrain) {
  start(quick);
  auto c = h2();
  c.send(frame(HEADERS, END_HEADERS, 1, request_block("POST", "/body?100")) +
         frame(DATA, 0, 1, "abc"));
  auto reset = c.until([](const Frame& f) { return f.type == RST_STREAM || f.type == GOAWAY; });
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->type, RST_STREAM);
  server_->shutdown(std::nullopt);
  EXPECT_TRUE(drained_within(30s));
  EXPECT_EQ(left_.load(), 1);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(HostileTest, Http2StreamsStalledOnAClosedWindowAreResetAndFreed) {
  // Answers that the client never lets flow (an initial window of 0): after the stall time
  // each stream is reset and what it held (here, its open file) is let go.
  std::string path = (std::filesystem::temp_directory_path() / "tolvar-stall-XXXXXX").native();
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 20'000'000), 0);
  ::close(fd);
  start(Limits{30s, std::chrono::milliseconds(500)});
  auto c = h2();
  ASSERT_TRUE(c.sync());
  int before = open_descriptors();
  std::string frames = frame(SETTINGS, 0, 0, std::string("\x00\x04", 2) + u32(0));
  constexpr std::uint32_t streams = 50;
  for (std::uint32_t i = 0; i < streams; ++i) {
    frames +=
        frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, request_block("GET", "/file?" + path));
  }
  c.send(frames);
  std::set<std::uint32_t> answered, reset;
  while (reset.size() < streams) {
    auto f = c.next();
    ASSERT_TRUE(f) << answered.size() << " answered, " << reset.size() << " reset";
    ASSERT_NE(f->type, DATA);  // nothing flows through a closed window
    ASSERT_NE(f->type, GOAWAY);
    if (f->type == HEADERS) answered.insert(f->stream);
    if (f->type == RST_STREAM) {
      EXPECT_EQ(f->payload, u32(8)) << "CANCEL";
      reset.insert(f->stream);
    }
  }
  EXPECT_EQ(answered.size(), streams);
  ASSERT_TRUE(c.sync());
  EXPECT_EQ(open_descriptors(), before);  // no file is held any more
  std::filesystem::remove(path);
}

TEST_F(HostileTest, Http2HeaderBlockThatNeverEndsEndsTheConnection) {
  // An idle time no test reaches: only the header time can end the connection before the
  // client's reads give up.
  start(Limits{std::chrono::hours(1), std::chrono::milliseconds(500)});
  auto c = h2();
  c.send(frame(HEADERS, 0, 1, request_block("GET", "/")));  // no END_HEADERS, no CONTINUATION
  EXPECT_TRUE(c.until([](const Frame& f) { return f.type == GOAWAY; }));
  EXPECT_FALSE(c.next());
  EXPECT_EQ(entered_.load(), 0);
}

TEST_F(HostileTest, Http2StalledStreamsCountAsIdle) {
  // A stream whose answer waits on a closed window makes no progress: the connection is told
  // GOAWAY after the idle time even though the stream is still open.
  start(Limits{std::chrono::milliseconds(300), 60s});
  auto c = h2();
  c.send(frame(SETTINGS, 0, 0, std::string("\x00\x04", 2) + u32(0)) +
         frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/big?100000")));
  auto first = c.until([](const Frame& f) { return f.type == HEADERS || f.type == GOAWAY; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, HEADERS);
  EXPECT_TRUE(c.until([](const Frame& f) { return f.type == GOAWAY; }));
}

TEST_F(HostileTest, Http2EarlyAnswerIsResetOnlyOnceTheClientHasReadIt) {
  // An answer given before the request body ended is followed by a PING. The stream is reset
  // (NO_ERROR) only after the client acknowledged it, so that the reset can never reach a
  // client in the same read as the answer it has yet to handle.
  start();
  auto c = h2();
  c.send(frame(HEADERS, END_HEADERS, 1, request_block("POST", "/body?10")) +
         frame(DATA, 0, 1, "0123456789abc"));
  bool answered = false;
  std::optional<Frame> ping;
  while (!ping) {
    auto f = c.next();
    ASSERT_TRUE(f);
    ASSERT_NE(f->type, RST_STREAM);
    if (f->stream == 1 && (f->flags & END_STREAM) != 0) answered = true;
    if (f->type == PING && (f->flags & ACK) == 0) ping = f;
  }
  EXPECT_TRUE(answered);  // the PING comes after the whole answer
  // Unacknowledged, the stream outlives the time a reset would otherwise wait; the client
  // still sends meanwhile, and what it sends is taken in.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(250ms);  // pacing the client past that time
    c.send(frame(DATA, 0, 1, "x"));
  }
  c.send(frame(PING, 0, 0, "syncsync"));
  auto synced = c.until([](const Frame& f) {
    return f.type == RST_STREAM || f.type == GOAWAY || (f.type == PING && (f.flags & ACK) != 0);
  });
  ASSERT_TRUE(synced);
  ASSERT_EQ(synced->type, PING) << int(synced->type);
  c.send(frame(PING, ACK, 0, ping->payload));
  auto reset = c.until([](const Frame& f) { return f.type == RST_STREAM || f.type == GOAWAY; });
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->type, RST_STREAM);
  EXPECT_EQ(reset->payload, u32(0)) << "NO_ERROR";
  EXPECT_EQ(left_.load(), 1);
}

TEST_F(HostileTest, Http2ResetOrGoawayMidBodyReleasesTheWaitingHandler) {
  start();
  {
    auto s = h2();
    s.send(frame(HEADERS, END_HEADERS, 1, request_block("POST", "/body?100")) +
           frame(DATA, 0, 1, "abc"));
    ASSERT_TRUE(s.sync());
    s.send(frame(RST_STREAM, 0, 1, u32(8)));
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(left_.load(), 1);
  }
  {
    auto s = h2();
    s.send(frame(HEADERS, END_HEADERS, 1, request_block("POST", "/body?100")) +
           frame(DATA, 0, 1, "abc"));
    ASSERT_TRUE(s.sync());
    s.send(frame(GOAWAY, 0, 0, u32(0) + u32(0)));
    ASSERT_TRUE(s.sync());
  }
  server_->shutdown(std::nullopt);
  EXPECT_TRUE(drained_within(30s));
}

TEST_F(HostileTest, Http2ProtocolViolationsEndInAResetOrGoaway) {
  start();
  struct Case {
    std::string name, frames;
    std::uint8_t answer;  // RST_STREAM or GOAWAY
  };
  std::string huge_settings = frame(SETTINGS, 0, 0, std::string("\x00\x04", 2) + u32(0x80000000u));
  const std::vector<Case> cases = {
      {"DATA before HEADERS", frame(DATA, END_STREAM, 1, "abc"), GOAWAY},
      {"CONTINUATION without HEADERS", frame(CONTINUATION, END_HEADERS, 1, field("a", "b")),
       GOAWAY},
      {"connection window overflow",
       frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)) + frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)),
       GOAWAY},
      {"stream window overflow",
       frame(HEADERS, END_HEADERS, 1, request_block("POST", "/body?10")) +
           frame(WINDOW_UPDATE, 0, 1, u32(0x7fffffff)) +
           frame(WINDOW_UPDATE, 0, 1, u32(0x7fffffff)),
       RST_STREAM},
      {"zero WINDOW_UPDATE", frame(WINDOW_UPDATE, 0, 0, u32(0)), GOAWAY},
      {"initial window too large", huge_settings, GOAWAY},
      {"missing :path",
       frame(HEADERS, END_HEADERS | END_STREAM, 1,
             field(":method", "GET") + field(":scheme", "http") + field(":authority", "x")),
       RST_STREAM},
      {"pseudo-header after a field",
       frame(HEADERS, END_HEADERS | END_STREAM, 1, field("x", "y") + request_block("GET", "/")),
       RST_STREAM},
      {"unknown pseudo-header",
       frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/") + field(":x", "y")),
       RST_STREAM},
      {"upper-case name",
       frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/") + field("X", "y")),
       RST_STREAM},
      {"control byte in a value",
       frame(HEADERS, END_HEADERS | END_STREAM, 1,
             request_block("GET", "/") + field("x", std::string("a\x01z"))),
       RST_STREAM},
      {"connection-specific field",
       frame(HEADERS, END_HEADERS | END_STREAM, 1,
             request_block("GET", "/") + field("connection", "close")),
       RST_STREAM},
      {"bad HPACK", frame(HEADERS, END_HEADERS | END_STREAM, 1, "\xff\xff\xff\xff\xff"), GOAWAY},
      {"even stream id", frame(HEADERS, END_HEADERS | END_STREAM, 2, request_block("GET", "/")),
       GOAWAY},
      {"more DATA than content-length",
       frame(HEADERS, END_HEADERS, 1,
             request_block("POST", "/body?10") + field("content-length", "1")) +
           frame(DATA, END_STREAM, 1, "abc"),
       RST_STREAM},
      {"HEADERS while other HEADERS continue",
       frame(HEADERS, 0, 1, request_block("GET", "/")) +
           frame(HEADERS, END_HEADERS, 3, request_block("GET", "/")),
       GOAWAY},
  };
  for (const auto& c : cases) {
    auto s = h2();
    s.send(c.frames);
    auto got = s.until([](const Frame& f) { return f.type == RST_STREAM || f.type == GOAWAY; });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->type, c.answer) << c.name;
  }
  expect_alive();
}

TEST_F(HostileTest, Http2HeaderListsAreBounded) {
  start();
  // Just over the limit, spread over CONTINUATION frames: refused without the handler.
  {
    auto s = h2();
    std::string block = request_block("GET", "/");
    for (int i = 0; i < 40; ++i) block += field("x-" + std::to_string(i), std::string(2000, 'v'));
    std::string frames;
    for (std::size_t at = 0; at < block.size(); at += 16384) {
      bool last = at + 16384 >= block.size();
      frames +=
          frame(at == 0 ? HEADERS : CONTINUATION,
                static_cast<std::uint8_t>((last ? END_HEADERS : 0) | (at == 0 ? END_STREAM : 0)), 1,
                block.substr(at, 16384));
    }
    s.send(frames);
    auto answer = s.until([](const Frame& f) { return f.stream == 1 || f.type == GOAWAY; });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->type == HEADERS || answer->type == RST_STREAM) << int(answer->type);
    EXPECT_EQ(entered_.load(), 0);
  }
  // HPACK amplification: one 4000-byte field added to the dynamic table, then referenced by
  // one byte each, 64 Ki times. Decoded, that is 256 MB: the connection is dropped instead.
  {
    auto s = h2();
    std::string first = request_block("GET", "/") + "\x40" + hpack_string("x-amp") +
                        hpack_string(std::string(4000, 'a'));
    std::string frames = frame(HEADERS, END_STREAM, 1, first);
    for (int i = 0; i < 4; ++i) {
      frames += frame(CONTINUATION, i == 3 ? END_HEADERS : 0, 1, std::string(16384, '\xbe'));
    }
    s.send(frames);
    auto end = s.until([](const Frame& f) { return f.type == GOAWAY || f.stream == 1; });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, GOAWAY);
    EXPECT_EQ(entered_.load(), 0);
  }
  expect_alive();
}

TEST_F(HostileTest, Http2StreamsResetByTheClientCannotPileUpHandlers) {
  start();
  auto s = h2();
  std::string burst;
  for (std::uint32_t i = 0; i < 150; ++i) {
    std::uint32_t id = 2 * i + 1;
    burst += frame(HEADERS, END_HEADERS | END_STREAM, id, request_block("GET", "/hold")) +
             frame(RST_STREAM, 0, id, u32(8));
  }
  s.send(burst);
  ASSERT_TRUE(s.sync());
  EXPECT_LE(entered_.load(), 100);
  release();
  expect_alive();
}

TEST_F(HostileTest, ClientsThatCloseMidResponseOrMidHandlerLeaveTheServerWhole) {
  start();
  {
    auto h1 = client();
    h1.send("GET /big?33554432 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(h1.read_until("bbbb"));
  }
  {
    auto c = h2();
    c.send(frame(WINDOW_UPDATE, 0, 0, u32(0x7fff0000)) +
           frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/big?33554432")));
    ASSERT_TRUE(c.until([](const Frame& f) { return f.type == DATA; }));
  }
  {
    auto h1 = client();
    h1.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    auto c = h2();
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/hold")) +
           frame(HEADERS, END_HEADERS, 3, request_block("POST", "/body?100")));
    ASSERT_TRUE(c.sync());
  }
  release();
  expect_alive();
  server_->shutdown(std::nullopt);
  EXPECT_TRUE(drained_within(30s));
}

}  // namespace
}  // namespace tolvar::http
