// A kernel's WebSocket clients over real loopback sockets: the HTTP server hands the upgraded
// connection to the client session, whose kernel is an in-memory one behind a real multiplexer.
#include "kernels/client.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http/upgrade.hpp"
#include "kernel_support.hpp"
#include "kernels/mux.hpp"
#include "kernels/registry.hpp"
#include "notebooks/watch.hpp"
#include "support/live_server.hpp"

namespace tolvar::test_support {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;

// The end of a loopback connection that this process accepted on `server_port` from
// `client_port`; -1 when there is none.
int accepted_end(std::uint16_t server_port, std::uint16_t client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

int nodelay_of(int fd) {
  int on = -1;
  socklen_t len = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  return on;
}

class KernelClientTest : public LiveServerTest {
 protected:
  void SetUp() override {
    auto child = platform::process::spawn({.argv = {"/bin/true"}});
    ASSERT_TRUE(child.has_value());
    mux_ =
        std::make_shared<mux::KernelMux>(ioc_.get_executor(), velkin::wire::Session("", "tolvar"),
                                         watch::Watch::create("/").first, std::nullopt, 1000);
    kernel_ = std::make_shared<registry::GatewayKernel>(
        "k", json::Object{}, mux_, proc::KernelProc(std::move(*child), "/nonexistent", {}),
        "python");
    start_server([this](http::Request& r) -> asio::awaitable<http::Response> {
      if (r.path() == "/plain") co_return http::Response::empty(204);
      auto upgrade = r.take_upgrade();
      if (!upgrade) co_return http::Response::empty(400);
      const auto query = r.query();
      std::optional<std::string> id;
      if (query.starts_with("session_id=")) id = std::string(query.substr(11));
      kernels::start_kernel_client(std::move(upgrade), kernel_, std::move(id));
      co_return http::Response::empty(101);
    });
    run([this]() -> asio::awaitable<void> {
      auto slot = co_await mux_->channels().write();
      slot.get() = fake_.channels;
    });
    mux_->start(fake_.channels, std::move(fake_.rx));
  }

  void TearDown() override {
    run([this]() -> asio::awaitable<void> { co_await mux_->close(); });
    stop_server([] {});
  }

  // Runs `fn` on a strand of the server's loop and waits for it.
  template <class F>
  void run(F fn) {
    asio::co_spawn(asio::make_strand(ioc_), fn(), asio::use_future).get();
  }

  beast::websocket::stream<tcp::socket> connect(const std::string& target) {
    beast::websocket::stream<tcp::socket> ws(client_ioc_);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.handshake("127.0.0.1", target);
    return ws;
  }

  std::string read_text(beast::websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buf.data());
  }

  // Reads a message, or gives up after `patience`: an error (timed_out) instead of a hang.
  boost::system::error_code read_within(beast::websocket::stream<tcp::socket>& ws,
                                        beast::flat_buffer& buf,
                                        std::chrono::steady_clock::duration patience) {
    std::optional<boost::system::error_code> got;
    ws.async_read(buf, [&](boost::system::error_code ec, std::size_t) { got = ec; });
    client_ioc_.restart();
    client_ioc_.run_for(patience);
    if (got) return *got;
    ws.next_layer().cancel();
    client_ioc_.restart();
    client_ioc_.run();
    return asio::error::timed_out;
  }

  FakeKernel fake_;
  std::shared_ptr<mux::KernelMux> mux_;
  std::shared_ptr<registry::GatewayKernel> kernel_;
};

TEST_F(KernelClientTest, TheGatewaysEndOfHttpConnectionsAndWebSocketsSendsWithoutDelay) {
  tcp::socket http(client_ioc_);
  http.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(http, asio::buffer(std::string_view("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer;
  asio::read_until(http, asio::dynamic_buffer(answer), "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
  const int http_end = accepted_end(port_, http.local_endpoint().port());
  ASSERT_GE(http_end, 0);
  EXPECT_EQ(nodelay_of(http_end), 1);

  auto ws = connect("/channels?session_id=S");
  // A broadcast after the handshake reaches the client: it was attached before the answer.
  mux_->synthesize_status("busy");
  EXPECT_NE(read_text(ws).find(R"("execution_state":"busy")"), std::string::npos);
  const int ws_end = accepted_end(port_, ws.next_layer().local_endpoint().port());
  ASSERT_GE(ws_end, 0);
  EXPECT_EQ(nodelay_of(ws_end), 1);
  EXPECT_EQ(mux_->client_count(), 1u);
}

TEST_F(KernelClientTest, FramesReachTheKernelAndItsRepliesComeBackAsTextOrBinary) {
  auto ws = connect("/channels?session_id=S");
  // An undecodable frame is dropped and the connection stays.
  ws.binary(true);
  ws.write(asio::buffer(std::string_view("abc")));
  ws.text(true);
  const std::string request =
      R"({"header":{"msg_id":"r1","msg_type":"kernel_info_request","session":"S"},)"
      R"("parent_header":{},"metadata":{},"content":{},"channel":"shell"})";
  ws.write(asio::buffer(request));

  std::optional<velkin::wire::Message> got;
  run([&]() -> asio::awaitable<void> { got = co_await fake_.take("shell"); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(msg_id_of(*got), "r1");

  auto reply = fake_.reply_to(*got, "kernel_info_reply", json::Object{{"status", "ok"}});
  auto with_buffers = fake_.reply_to(*got, "comm_msg", json::Object{});
  with_buffers.buffers = {pellum::Bytes::copy(std::string_view("payload"))};
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await fake_.emit("shell", reply));
    EXPECT_TRUE(co_await fake_.emit("shell", with_buffers));
  });
  auto text = json::parse(read_text(ws));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text_at(*text, {"header", "msg_type"}), "kernel_info_reply");
  EXPECT_EQ(text_at(*text, {"parent_header", "msg_id"}), "r1");

  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_TRUE(ws.got_binary());
  auto parts = session::split_binary(pellum::Bytes::copy(beast::buffers_to_string(buf.data())));
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->buffers.size(), 1u);
  EXPECT_EQ(parts->buffers[0], "payload");
  ws.close(beast::websocket::close_code::normal);
}

TEST_F(KernelClientTest, AClientEndsAtItsOwnCloseAtTakeoverAndWhenTheKernelGoes) {
  auto first = connect("/channels?session_id=S");
  auto other = connect("/channels?session_id=T");
  // Same session id: the newer connection takes over and the older one is dropped.
  auto second = connect("/channels?session_id=S");
  beast::flat_buffer buf;
  boost::system::error_code ec;
  first.read(buf, ec);
  EXPECT_TRUE(ec) << "the first connection should have been ended";
  // The older connection's clean-up leaves the newer one's registration alone.
  mux_->synthesize_status("idle");
  EXPECT_NE(read_text(second).find("idle"), std::string::npos);
  EXPECT_EQ(mux_->client_count(), 2u);

  run([this]() -> asio::awaitable<void> { co_await mux_->close(); });
  second.read(buf, ec);
  EXPECT_TRUE(ec) << "deleting the kernel should end its clients";
}

// A reply that arrives while the client's writer is busy with output goes out with that output
// or right after it, never left waiting for the next frame: here nothing follows it.
TEST_F(KernelClientTest, AReplyBesideOutputIsSentWithoutWaitingForMore) {
  auto ws = connect("/channels?session_id=S");
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "r" + std::to_string(i);
    auto output = fake_.message("stream", json::Object{{"name", "stdout"}, {"text", "x"}});
    auto reply = fake_.message("execute_reply", json::Object{{"status", "ok"}}, "S", id);
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await fake_.emit("iopub", output));
      EXPECT_TRUE(co_await fake_.emit("shell", reply));
    });
    for (;;) {
      beast::flat_buffer buf;
      const auto ec = read_within(ws, buf, std::chrono::seconds(20));
      ASSERT_FALSE(ec) << "the reply to " << id << " did not come: " << ec.message();
      const auto text = beast::buffers_to_string(buf.data());
      if (text.find(R"("msg_id":")" + id + '"') != std::string::npos) break;
    }
  }
  ws.close(beast::websocket::close_code::normal);
}

// The answer to a client's close frame goes out after the output on its way, never instead of
// it: the client reads both, and its close completes.
TEST_F(KernelClientTest, AClientsCloseIsAnsweredAfterTheOutputOnItsWay) {
  auto ws = connect("/channels?session_id=S");
  // Output far larger than what the sockets hold for a client that reads nothing yet.
  auto output = fake_.message(
      "stream", json::Object{{"name", "stdout"}, {"text", std::string(8 << 20, 'x')}});
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await fake_.emit("iopub", output)); });
  const int end = accepted_end(port_, ws.next_layer().local_endpoint().port());
  ASSERT_GE(end, 0);
  // Its write is on its way once the gateway's socket holds bytes the client has not taken.
  int queued = 0;
  for (int i = 0; i < 1000 && queued == 0; ++i) {
    ASSERT_EQ(::ioctl(end, SIOCOUTQ, &queued), 0);
    if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(queued, 0);
  // The close reads past the output to the answer; it fails if the connection ends first.
  boost::system::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(KernelClientTest, AFrameOverTheSizeLimitClosesThatConnectionAsTooBigAndOnlyIt) {
  auto big = connect("/channels?session_id=S");
  auto other = connect("/channels?session_id=T");
  // Only the header of a masked binary frame one byte over 64 MiB: the limit is checked before
  // any of the payload is read.
  const std::uint64_t size = 64 * 1024 * 1024 + 1;
  std::string head = {'\x82', '\xFF'};
  for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>(size >> (56 - 8 * i)));
  head += "mask";
  asio::write(big.next_layer(), asio::buffer(head));
  beast::flat_buffer buf;
  boost::system::error_code ec;
  big.read(buf, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(big.reason().code, beast::websocket::close_code::too_big);

  // The other client and the kernel carry on.
  mux_->synthesize_status("busy");
  EXPECT_NE(read_text(other).find(R"("execution_state":"busy")"), std::string::npos);
  other.close(beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace tolvar::test_support
