#pragma once
// Server start-up and shutdown: builds the route table and the shared state, binds, serves
// HTTP/1.1 and HTTP/2 (over TLS with --tls) until Ctrl-C or SIGTERM, then shuts down autorun
// tasks, kernels, notebooks and terminals in that order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/cli.hpp"
#include "http/server.hpp"

namespace tolvar::server {

// The hidden mode of the executable that runs a gateway's keeper ("tolvar process-keeper"):
// see platform::process::start_keeper.
inline constexpr std::string_view keeper_mode = "process-keeper";

// "{scheme}://{address}:{port}" naming an address the listener really accepts on: 127.0.0.1
// for the IPv4 wildcard, [::1] for the IPv6 wildcard, else the bound address itself.
[[nodiscard]] std::string self_url_for(bool tls, const http::SocketAddress& bound);

// The loops of the kernels, each run by a thread of its own: one for everything a kernel owns
// (its sockets, pumps and liveness), one that only reads their iopub.
struct KernelLoops {
  boost::asio::any_io_executor kernels;
  boost::asio::any_io_executor iopub;
};

// Runs the server from start-up to the end of shutdown, with connections spread over `loops`
// (event loops run by one thread each; the one it runs on when empty) and the kernels on
// `kernel_loops` (none: the loop it runs on). Start-up failures are printed; the result is the
// process's exit status.
[[nodiscard]] boost::asio::awaitable<int> run(
    cli::ServerOptions options, std::vector<boost::asio::any_io_executor> loops,
    std::optional<KernelLoops> kernel_loops = std::nullopt);

}  // namespace tolvar::server
