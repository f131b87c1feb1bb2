// The HTTP server over real loopback sockets: HTTP/1.1 and HTTP/2 (h2c by prior knowledge)
// through curl, raw HTTP/1.1 for connection reuse and drain, Beast for the WebSocket takeover.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <platform/async/notify.hpp>
#include <platform/file.hpp>

#include "http/upgrade.hpp"
#include "support/live_server.hpp"
#include "support/memory.hpp"

namespace tolvar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

asio::awaitable<void> echo(std::shared_ptr<beast::websocket::stream<PlainStream>> ws,
                           beast::http::request<beast::http::empty_body> request) {
  auto [ec] = co_await ws->async_accept(request, use_tuple);
  if (ec) co_return;
  for (;;) {
    beast::flat_buffer buf;
    auto [rec, n] = co_await ws->async_read(buf, use_tuple);
    if (rec) co_return;
    ws->text(true);
    auto [wec, m] = co_await ws->async_write(buf.data(), use_tuple);
    if (wec) co_return;
  }
}

struct Hold {
  std::promise<void> entered;
  // A stored permit: a release that comes before the handler starts waiting is not lost.
  std::shared_ptr<platform::async::Notify> release = std::make_shared<platform::async::Notify>();
};

class HttpServerTest : public test_support::LiveServerTest {
 protected:
  void start() {
    start_server([this](Request& r) { return handle(r); });
  }

  void TearDown() override {
    stop_server([this] { hold_.release->notify_one(); });
  }

  asio::awaitable<Response> handle(Request& req) {
    auto path = req.path();
    if (path == "/body") {
      auto body = co_await req.read_body(std::stoul(std::string(req.query())));
      if (!body) {
        co_return text(body.error().is_length_limit() ? 413 : 400, body.error().message());
      }
      co_return text(200, *body);
    }
    if (path == "/size") {
      auto body = co_await req.read_body(std::stoul(std::string(req.query())));
      if (!body) co_return text(body.error().is_length_limit() ? 413 : 400, "");
      co_return text(200, std::to_string(body->size()));
    }
    if (path == "/ignore") co_return text(200, "ignored");
    if (path == "/twice") {
      (void)co_await req.read_body(100);
      auto again = co_await req.read_body(100);
      co_return text(again ? 200 : 409, again ? std::string() : again.error().message());
    }
    if (path == "/peer") co_return text(200, req.peer().address_text());
    if (path == "/target") {
      co_return text(200, fmt_target(req));
    }
    if (path == "/probe") {
      co_return text(200, std::string(req.headers().get("X-Probe").value_or("none")));
    }
    if (path == "/auth") {
      co_return text(200, "[" + std::string(req.headers().get("authorization").value_or("")) + "]");
    }
    if (path == "/throw") throw std::runtime_error("the handler broke");
    if (path == "/file" || path == "/file-short") {
      // The file named by the query; "-short" announces more than it holds.
      auto opened = platform::open_regular(std::string(req.query()));
      if (!opened) co_return Response::empty(404);
      Response r;
      r.headers.add("Content-Type", "application/octet-stream");
      std::uint64_t size = opened->size + (path == "/file-short" ? 100000 : 0);
      r.file = std::make_shared<FileBody>(FileBody{std::move(opened->fd), size});
      co_return r;
    }
    if (path == "/hold") {
      hold_.entered.set_value();
      auto release = hold_.release;
      co_await release->notified();
      co_return text(200, "held");
    }
    if (path == "/ws") {
      auto upgrade = req.take_upgrade();
      if (!upgrade) co_return Response::empty(426);
      auto ws = std::make_shared<beast::websocket::stream<PlainStream>>(
          std::move(std::get<PlainStream>(upgrade->stream)));
      auto ex = ws->get_executor();
      asio::co_spawn(ex, echo(ws, std::move(upgrade->request)), asio::detached);
      co_return Response::empty(500);  // not sent: the connection was taken over
    }
    co_return Response::empty(404);
  }

  static std::string fmt_target(const Request& req) {
    return std::string(req.method()) + "|" + std::string(req.path()) + "|" +
           std::string(req.query());
  }

  void release_hold() { hold_.release->notify_one(); }

  tcp::socket connect_raw() {
    tcp::socket s(client_ioc_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  Hold hold_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Runs curl and parses the last answer of its -i output.
Reply curl(const std::string& args) {
  std::string command = "curl -sS -i --max-time 60 " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  Reply reply;
  std::size_t pos = 0;
  for (;;) {
    auto end = out.find("\r\n\r\n", pos);
    if (out.compare(pos, 5, "HTTP/") != 0 || end == std::string::npos) {
      reply.body = "curl failed: " + out;
      return reply;
    }
    auto line_end = out.find("\r\n", pos);
    auto space = out.find(' ', pos);
    reply.status = std::atoi(out.c_str() + space + 1);
    reply.headers.clear();
    for (auto at = line_end + 2; at < end;) {
      auto next = out.find("\r\n", at);
      auto colon = out.find(':', at);
      std::string name = out.substr(at, colon - at);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = out.substr(colon + 1, next - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
      at = next + 2;
    }
    pos = end + 4;
    if (reply.status >= 200) break;
  }
  reply.body = out.substr(pos);
  return reply;
}

std::string temp_file(const std::string& content) {
  char path[] = "/tmp/tolvar-http-XXXXXX";
  int fd = ::mkstemp(path);
  (void)!::write(fd, content.data(), content.size());
  ::close(fd);
  return path;
}

const std::vector<std::string> protocols = {"--http1.1", "--http2-prior-knowledge"};

TEST_F(HttpServerTest, BodiesAreReadOnlyWhenAskedAndUnderTheLimit) {
  start();
  struct Case {
    std::string name, args;
    int status;
    std::string body;
  };
  auto eleven = temp_file("abcdefghijk");
  auto big = temp_file(std::string(300000, 'x'));
  const std::vector<Case> cases = {
      {"small", "--data-binary 12345 " + url("/body?10"), 200, "12345"},
      {"exactly the limit", "--data-binary 0123456789 " + url("/body?10"), 200, "0123456789"},
      {"announced above", "--data-binary @" + eleven + " " + url("/body?10"), 413,
       "length limit exceeded"},
      {"streamed above", "-X POST -T - " + url("/body?10") + " < " + eleven, 413,
       "length limit exceeded"},
      {"streamed far above", "-X POST -T - " + url("/body?10") + " < " + big, 413,
       "length limit exceeded"},
      {"streamed within", "-X POST -T - " + url("/body?300000") + " < " + big, 200,
       std::string(300000, 'x')},
      {"no body", url("/body?10"), 200, ""},
      {"never read", "--data-binary @" + big + " " + url("/ignore"), 200, "ignored"},
      {"read twice", "--data-binary 1 " + url("/twice"), 409, "body already read"},
  };
  // An answer given before the request body ended (over the limit, or not read at all) lets
  // the client finish sending before the stream or connection ends, over either protocol. Over
  // HTTP/2, curl 7.88 stops sending a body once a successful answer has come, and then waits
  // for ever: "never read" runs over HTTP/1.1 only.
  for (const auto& proto : protocols) {
    for (const auto& c : cases) {
      if (c.name == "never read" && proto != "--http1.1") continue;
      auto reply = curl(proto + " " + c.args);
      EXPECT_EQ(reply.status, c.status) << proto << " " << c.name << ": " << reply.body;
      EXPECT_EQ(reply.body, c.body) << proto << " " << c.name;
    }
  }
  std::remove(eleven.c_str());
  std::remove(big.c_str());
}

TEST_F(HttpServerTest, RequestPartsAndHead) {
  start();
  for (const auto& proto : protocols) {
    auto target = curl(proto + " '" + url("/target?a=%20b&c&token=x%26y") + "'");
    EXPECT_EQ(target.body, "GET|/target|a=%20b&c&token=x%26y") << proto;
    auto plain = curl(proto + " " + url("/target"));
    EXPECT_EQ(plain.body, "GET|/target|") << proto;
    auto peer = curl(proto + " " + url("/peer"));
    EXPECT_EQ(peer.body, "127.0.0.1") << proto;
    auto probe = curl(proto + " -H 'x-PROBE: v1' " + url("/probe"));
    EXPECT_EQ(probe.body, "v1") << proto;
    auto head = curl(proto + " -I " + url("/ignore"));
    EXPECT_EQ(head.status, 200) << proto;
    EXPECT_EQ(head.headers["content-length"], "7") << proto;
    EXPECT_EQ(head.body, "") << proto;
    auto missing = curl(proto + " " + url("/nothing"));
    EXPECT_EQ(missing.status, 404) << proto;
    EXPECT_EQ(missing.headers["content-length"], "0") << proto;
  }
  auto ws_without_upgrade = curl("--http1.1 " + url("/ws"));
  EXPECT_EQ(ws_without_upgrade.status, 426);
  auto ws_over_h2 = curl("--http2-prior-knowledge " + url("/ws"));
  EXPECT_EQ(ws_over_h2.status, 426);
}

std::string read_until_close(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST_F(HttpServerTest, ABodyCostsAtMostItsLimit) {
  if (!test_support::in_measuring_child()) {
    EXPECT_TRUE(test_support::measured_in_child());
    return;
  }
  // Measured on this process, which runs the server; the clients are curl processes.
  start();
  constexpr std::size_t mib = 1024 * 1024;
  constexpr std::size_t limit = 64 * mib;
  auto over = temp_file(std::string(80 * mib, 'o'));
  auto within = temp_file(std::string(60 * mib, 'w'));
  const std::string target = url("/size?" + std::to_string(limit));
  struct Case {
    std::string name, args;
    int status;
    std::size_t bound;
  };
  const Case cases[] = {
      // Refused at the limit: what was kept up to then, never a doubling beyond it.
      {"chunked over, HTTP/1.1",
       "--http1.1 -H 'Transfer-Encoding: chunked' --data-binary @" + over + " " + target, 413,
       limit + 24 * mib},
      {"streamed over, HTTP/2", "--http2-prior-knowledge -T - " + target + " < " + over, 413,
       limit + 24 * mib},
      // Within it: its size, whether its length was announced or not.
      {"announced within, HTTP/1.1", "--http1.1 --data-binary @" + within + " " + target, 200,
       60 * mib + 24 * mib},
      {"chunked within, HTTP/1.1",
       "--http1.1 -H 'Transfer-Encoding: chunked' --data-binary @" + within + " " + target, 200,
       60 * mib + 24 * mib},
      {"streamed within, HTTP/2", "--http2-prior-knowledge -T - " + target + " < " + within, 200,
       60 * mib + 24 * mib},
  };
  for (const auto& c : cases) {
    int status = 0;
    auto growth = test_support::peak_growth([&] {
      std::string command = "curl -s --max-time 120 -o /dev/null -w '%{http_code}' " + c.args;
      FILE* pipe = ::popen(command.c_str(), "r");
      if (std::fscanf(pipe, "%d", &status) != 1) status = -1;
      ::pclose(pipe);
    });
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_LT(growth, c.bound) << c.name;
  }
  std::remove(over.c_str());
  std::remove(within.c_str());
}

TEST_F(HttpServerTest, FilesAreSentFromDiskInPieces) {
  start();
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  auto path = temp_file(content);
  for (const auto& proto : protocols) {
    auto whole = curl(proto + " " + url("/file?" + path));
    EXPECT_EQ(whole.status, 200) << proto;
    EXPECT_EQ(whole.headers["content-length"], std::to_string(content.size())) << proto;
    EXPECT_TRUE(whole.body == content) << proto << ": " << whole.body.size() << " bytes";
    auto head = curl(proto + " -I " + url("/file?" + path));
    EXPECT_EQ(head.headers["content-length"], std::to_string(content.size())) << proto;
    EXPECT_EQ(head.body, "") << proto;
    // A file shorter than announced (truncated meanwhile) ends the answer short, never with
    // other bytes: curl sees the transfer cut.
    auto cut = curl(proto + " " + url("/file-short?" + path));
    EXPECT_NE(cut.body.find("curl: ("), std::string::npos) << proto;
    EXPECT_LE(cut.body.find("curl: ("), content.size()) << proto;
  }
  std::remove(path.c_str());
}

TEST_F(HttpServerTest, AFailingHandlerAnswers500AndSaysWhy) {
  start();
  for (const auto& proto : protocols) {
    ::testing::internal::CaptureStderr();
    auto reply = curl(proto + " " + url("/throw"));
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 500) << proto;
    EXPECT_EQ(said, "GET /throw: handler failed: the handler broke\n") << proto;
  }
}

TEST_F(HttpServerTest, TrailingWhiteSpaceOfAnAuthorizationValueIsKept) {
  start();
  // The parser drops white space around a value, as HTTP says; the authorization value keeps
  // what ended it, so that a token with a space after it is not taken for the token.
  struct Case {
    std::string sent, seen;
  };
  const Case cases[] = {
      {"token s3cret", "[token s3cret]"},
      {"token s3cret ", "[token s3cret ]"},
      {"token s3cret\t \t", "[token s3cret\t \t]"},
      {"  token s3cret", "[token s3cret]"},
  };
  for (const auto& c : cases) {
    auto s = connect_raw();
    asio::write(s, asio::buffer("GET /auth HTTP/1.1\r\nHost: x\r\nX-Other: a  \r\nAuthorization: " +
                                c.sent + "\r\nConnection: close\r\n\r\n"));
    auto out = read_until_close(s);
    EXPECT_NE(out.find(c.seen), std::string::npos) << out;
  }
}

TEST_F(HttpServerTest, KeepAliveCarriesPipelinedRequests) {
  start();
  auto s = connect_raw();
  std::string two =
      "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /ignore HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(two));
  auto out = read_until_close(s);
  EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("ignored"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerTest, AnnouncedBodiesTakeTheirLengthAndNoMore) {
  start();
  auto post = [](std::string_view target, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
  };
  {
    // Pipelined: the bytes after a body are the next request's.
    auto s = connect_raw();
    asio::write(s, asio::buffer(post("/body?10", "12345") +
                                post("/body?10", "abc", "Connection: close\r\n")));
    auto out = read_until_close(s);
    EXPECT_NE(out.find("\r\n\r\n12345HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nabc")) << out;
  }
  {
    // Several megabytes in uneven pieces, whatever the reads give.
    std::string big;
    for (std::size_t i = 0; big.size() < 3 * 1024 * 1024 + 7; ++i) big += std::to_string(i);
    auto s = connect_raw();
    const std::string whole = post("/body?4000000", big, "Connection: close\r\n");
    for (std::size_t at = 0; at < whole.size();) {
      const std::size_t n = std::min<std::size_t>(whole.size() - at, 77'777);
      asio::write(s, asio::buffer(whole.data() + at, n));
      at += n;
    }
    auto out = read_until_close(s);
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + big)) << out.size();
  }
  {
    // A body cut short by the client is refused as any other, and the server serves on.
    auto s = connect_raw();
    asio::write(s, asio::buffer(post("/body?100", std::string(50, 'x')).substr(0, 90)));
    s.shutdown(tcp::socket::shutdown_send);
    auto out = read_until_close(s);
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\npartial message")) << out;
  }
  auto s = connect_raw();
  asio::write(s, asio::buffer(post("/body?10", "ok", "Connection: close\r\n")));
  EXPECT_TRUE(read_until_close(s).ends_with("\r\n\r\nok"));
}

TEST_F(HttpServerTest, DrainClosesIdleConnectionsAtOnce) {
  start();
  auto silent = connect_raw();
  auto kept = connect_raw();
  asio::write(kept, asio::buffer(std::string("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string first;
  asio::read_until(kept, asio::dynamic_buffer(first), "127.0.0.1");
  server_->shutdown(std::nullopt);
  ASSERT_TRUE(drained_within(60s));
  EXPECT_TRUE(done_.get());
  EXPECT_EQ(read_until_close(silent), "");
  EXPECT_EQ(read_until_close(kept), "");
  server_.reset();
}

TEST_F(HttpServerTest, DrainLetsRequestsInFlightFinish) {
  start();
  auto s = connect_raw();
  auto idle = connect_raw();
  asio::write(s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  hold_.entered.get_future().wait();
  server_->shutdown(std::nullopt);
  EXPECT_EQ(read_until_close(idle), "");
  release_hold();
  // The answer is whole and the connection ends after it. (Whether it says "Connection:
  // close" depends on whether the drain reached the connection before the handler returned.)
  auto out = read_until_close(s);
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("held"), std::string::npos) << out;
  ASSERT_TRUE(drained_within(60s));
  server_.reset();
}

TEST_F(HttpServerTest, DrainSendsGoawayAndFinishesHttp2Streams) {
  start();
  auto reply = std::async(std::launch::async,
                          [&] { return curl("--http2-prior-knowledge " + url("/hold")); });
  hold_.entered.get_future().wait();
  server_->shutdown(std::nullopt);
  release_hold();
  auto got = reply.get();
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "held");
  ASSERT_TRUE(drained_within(60s));
  server_.reset();
}

TEST_F(HttpServerTest, GracePeriodClosesWhatIsStillOpen) {
  start();
  auto s = connect_raw();
  asio::write(s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  hold_.entered.get_future().wait();
  server_->shutdown(std::chrono::milliseconds(100));
  ASSERT_TRUE(drained_within(60s));
  EXPECT_EQ(read_until_close(s), "");
  server_.reset();
}

TEST_F(HttpServerTest, ForceCloseStopsWaitingForOpenConnections) {
  start();
  auto s = connect_raw();
  asio::write(s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  hold_.entered.get_future().wait();
  server_->shutdown(std::nullopt);
  server_->force_close();
  ASSERT_TRUE(drained_within(60s));
  EXPECT_EQ(read_until_close(s), "");
  server_.reset();
}

TEST_F(HttpServerTest, UpgradedWebSocketIsTheHandlersAndOutlivesTheDrain) {
  start();
  beast::websocket::stream<tcp::socket> ws(connect_raw());
  ws.handshake("127.0.0.1", "/ws");
  auto round_trip = [&](const std::string& text) {
    ws.write(asio::buffer(text));
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  };
  EXPECT_EQ(round_trip("before"), "before");
  server_->shutdown(std::nullopt);
  ASSERT_TRUE(drained_within(60s));
  EXPECT_EQ(round_trip("after"), "after");
  ws.close(beast::websocket::close_code::normal);
  server_.reset();
}

}  // namespace
}  // namespace tolvar::http
