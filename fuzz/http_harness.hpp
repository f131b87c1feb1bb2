#pragma once
// For the libFuzzer targets of the HTTP layer: the gateway's HTTP server on a loopback port,
// served by a thread of its own for the life of the fuzzing process, and one exchange with it
// per input. The server is the real one (HTTP/1.1 parsing and bodies, HTTP/2 through nghttp2's
// session); its handler reads bodies, upgrades and answers, so that every path gets exercised.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"
#include "http/upgrade.hpp"

namespace fuzz_http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline asio::awaitable<tolvar::http::Response> handle(tolvar::http::Request& request) {
  tolvar::http::Response r;
  auto path = request.path();
  if (path.starts_with("/body")) {
    const std::size_t limit = path == "/body/small" ? 16 : 65536;
    auto body = co_await request.read_body(limit);
    r.status = body ? 200 : (body.error().is_length_limit() ? 413 : 400);
    r.body = body ? *body : body.error().message();
  } else if (path == "/upgrade") {
    auto taken = request.take_upgrade();  // dropped: the connection closes
    r.status = taken ? 101 : 426;
  } else {
    r.headers.add("X-Seen", std::string(request.headers().get("authorization").value_or("")));
    r.body = std::string(request.method()) + " " + std::string(request.target());
  }
  co_return r;
}

class Server {
 public:
  static Server& get() {
    static Server* server = new Server();  // lives as long as the process
    return *server;
  }

  // Sends `bytes` on a new connection, ends the sending side and reads until the server closes.
  void exchange(std::string_view bytes) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed early: a fine answer too
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }

 private:
  Server() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Short bounds, so that an input that leaves a request unfinished costs little time.
    tolvar::http::Limits limits{300ms, 300ms, 300ms, 1};
    auto server = tolvar::http::Server::create(ioc_.get_executor(), fd, nullptr, handle, limits);
    if (!server) std::abort();
    server_ = *server;
    asio::co_spawn(ioc_, server_->run(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::shared_ptr<tolvar::http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace fuzz_http
