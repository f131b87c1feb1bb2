#include "app/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/blocking.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/fd.hpp>

#include "api/app_state.hpp"
#include "app/autorun.hpp"
#include "mcp/mcp.hpp"
#include "kernels/registry.hpp"
#include "api/router.hpp"
#include "terminals/term.hpp"
#include "http/tls.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::server {

namespace asio = boost::asio;

SelfUrl SELF_URL;

void SelfUrl::set(std::string url) {
  url_ = std::move(url);
  set_.store(true, std::memory_order_release);
}

const std::string& SelfUrl::get() const {
  static const std::string none;
  return set_.load(std::memory_order_acquire) ? url_ : none;
}

std::string self_url_for(bool tls, const http::SocketAddress& bound) {
  const char* scheme = tls ? "https" : "http";
  bool wildcard = std::all_of(bound.bytes.begin(), bound.bytes.begin() + (bound.v6 ? 16 : 4),
                              [](unsigned char b) { return b == 0; });
  std::string host;
  if (wildcard) {
    host = bound.v6 ? "[::1]" : "127.0.0.1";
  } else {
    host = bound.v6 ? fmt::format("[{}]", bound.address_text()) : bound.address_text();
  }
  return fmt::format("{}://{}:{}", scheme, host, bound.port);
}

asio::any_io_executor blocking_pool() {
  static asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool.get_executor();
}

namespace {

using platform::Fd;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t client_queue_capacity = 1000;
constexpr std::size_t exec_permits = 8;
constexpr std::chrono::seconds tls_grace{5};

void print_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The addresses `--host` names: an IP literal as it is, else what the resolver finds.
boost::system::result<std::vector<sockaddr_storage>, std::string> resolve(const std::string& host,
                                                                          std::uint16_t port) {
  std::vector<sockaddr_storage> out;
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.push_back(ss);
    return out;
  }
  ss = {};
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.push_back(ss);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage entry{};
    std::memcpy(&entry, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&entry)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&entry)->sin6_port = htons(port);
    }
    out.push_back(entry);
  }
  ::freeaddrinfo(found);
  return out;
}

boost::system::result<Fd, std::string> bind_listener(const std::string& host, std::uint16_t port) {
  auto addresses = resolve(host, port);
  if (!addresses) return addresses.error();
  if (addresses->empty()) return std::string("could not resolve to any address");
  std::string last_error;
  for (const auto& address : *addresses) {
    Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int on = 1;
    socklen_t len = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), len) != 0 ||
        ::listen(fd.get(), 128) != 0) {
      last_error = std::strerror(errno);
      continue;
    }
    return fd;
  }
  return last_error;
}

boost::system::result<http::SocketAddress, std::string> local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::string(std::strerror(errno));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<unsigned char, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return http::SocketAddress::ipv6(bytes, ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(ss);
  std::array<unsigned char, 4> bytes;
  std::memcpy(bytes.data(), &v4.sin_addr, 4);
  return http::SocketAddress::ipv4(bytes, ntohs(v4.sin_port));
}

// The shell of new terminals: $SHELL when it is set and UTF-8, else bash; interactive.
std::vector<std::string> shell_command() {
  const char* shell = std::getenv("SHELL");
  std::string program = shell != nullptr && cli::is_utf8(shell) ? shell : "bash";
  return {std::move(program), "-i"};
}

// The first Ctrl-C or SIGTERM starts the drain; a second one stops waiting for open
// connections, so the gateway can always be stopped without orphaning its kernels. Later
// signals change nothing: the set stays installed until the process ends.
asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<http::Server> server, bool tls) {
  auto [ec, sig] = co_await signals->async_wait(use_tuple);
  if (ec == asio::error::operation_aborted) co_return;
  server->shutdown(tls ? std::optional<std::chrono::milliseconds>(tls_grace) : std::nullopt);
  auto [ec2, sig2] = co_await signals->async_wait(use_tuple);
  if (ec2 == asio::error::operation_aborted) co_return;
  server->force_close();
  for (;;) {
    auto [ec3, sig3] = co_await signals->async_wait(use_tuple);
    if (ec3) co_return;
  }
}

}  // namespace

asio::awaitable<int> run(cli::ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto root = std::make_shared<const std::filesystem::path>(options.root);

  auto [watch, paths] = watch::Watch::create(*root);
  auto kernels = std::make_shared<registry::Kernels>(*root, watch, client_queue_capacity);
  asio::co_spawn(executor, watch::run(watch, std::move(paths)), asio::detached);
  auto terminals = std::make_shared<term::Terminals>(shell_command(), *root);
  AppState state{
      .kernels = kernels,
      .terminals = terminals,
      .token = options.token,
      .root = root,
      .watch = watch,
      .exec_allow = std::make_shared<const std::vector<std::string>>(options.exec_allow),
      .exec_limit = std::make_shared<platform::async::Semaphore>(exec_permits),
      .mcp = std::make_shared<mcp::Mcp>(),
      .trust_loopback = options.trust_loopback,
      .host = options.host,
  };

  // Installed before the port accepts, so a signal that arrives while starting up is not
  // fatal: it is answered by a normal shutdown once serving begins.
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) {
    print_line(fmt::format("SIGTERM handler: {}", ec.message()));
    co_return 1;
  }

  auto listener = bind_listener(options.host, options.port);
  if (!listener) {
    print_line(fmt::format("bind failed: {}", listener.error()));
    co_return 1;
  }
  auto bound = local_address(listener->get());
  if (!bound) {
    print_line(fmt::format("bound: {}", bound.error()));
    co_return 1;
  }
  SELF_URL.set(self_url_for(options.tls, *bound));

  // TLS is set up before autorun starts kernels, so its failure leaves none behind.
  std::shared_ptr<tls::Config> tls_config;
  if (options.tls) {
    auto material = tls::make_self_signed(options.host);
    if (!material) {
      print_line(material.error().message());
      co_return 1;
    }
    auto config = co_await platform::async::spawn_blocking(
        blocking_pool(), [&material] { return tls::Config::create(*material); });
    if (!config) {
      print_line(fmt::format("tls config: {}", config.error().message()));
      co_return 1;
    }
    if (!*config) {
      print_line(config->error().message());
      co_return 1;
    }
    tls_config = std::move(**config);
  }

  autorun::Autorun autorun;
  if (options.autorun) autorun.discover(state, *options.autorun);

  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    print_line(fmt::format("nonblocking: {}", std::strerror(errno)));
    co_return 1;
  }
  auto server =
      http::Server::create(executor, listener->release(), tls_config, router::router(state));
  if (!server) {
    print_line(server.error().message());
    co_return 1;
  }
  asio::co_spawn(executor, watch_signals(signals, *server, options.tls), asio::detached);
  auto served = co_await (*server)->run();
  if (!served) {
    print_line(served.error().message());
    co_return 1;
  }

  co_await autorun.shutdown();
  co_await kernels->shutdown();
  if (auto saved = co_await watch->write_now("", true); !saved) {
    print_line(fmt::format("shutdown: {}", saved.error().message()));
  }
  for (auto& name : terminals->names()) {
    (void)co_await terminals->remove(name);
  }
  co_return 0;
}

}  // namespace tolvar::server
