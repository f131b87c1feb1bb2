#pragma once
// Server start-up and shutdown: builds the shared state, binds, serves HTTP/1.1 and HTTP/2
// (over TLS with --tls) until Ctrl-C or SIGTERM, then shuts down autorun tasks, kernels,
// notebooks and terminals in that order.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/cli.hpp"
#include "http/server.hpp"

namespace tolvar::server {

// The gateway's own URL, given to kernels: written once at start-up before the first kernel
// can start, read-only afterwards.
class SelfUrl {
 public:
  void set(std::string url);
  // Empty before start-up has set it.
  [[nodiscard]] const std::string& get() const;

 private:
  std::string url_;
  std::atomic<bool> set_{false};
};

extern SelfUrl SELF_URL;

// "{scheme}://{address}:{port}" naming an address the listener really accepts on: 127.0.0.1
// for the IPv4 wildcard, [::1] for the IPv6 wildcard, else the bound address itself.
[[nodiscard]] std::string self_url_for(bool tls, const http::SocketAddress& bound);

// The executor of the pool for blocking work (process spawns, file scans, TLS set-up), for
// platform::async::spawn_blocking.
[[nodiscard]] boost::asio::any_io_executor blocking_pool();

// Runs the server from start-up to the end of shutdown. Start-up failures are printed;
// the result is the process's exit status.
[[nodiscard]] boost::asio::awaitable<int> run(cli::ServerOptions options);

}  // namespace tolvar::server
