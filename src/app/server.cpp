#include "app/server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/blocking.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/file.hpp>
#include <platform/process.hpp>
#include <platform/unicode.hpp>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "app/autorun.hpp"
#include "app/features.hpp"
#include "http/endpoint.hpp"
#include "http/tls.hpp"
#include "kernels/registry.hpp"
#include "kernels/temp_files.hpp"
#include "mcp/mcp.hpp"
#include "notebooks/watch.hpp"
#include "terminals/term.hpp"

namespace tolvar::server {

namespace asio = boost::asio;
using asio::ip::tcp;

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

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t client_queue_capacity = 1000;
constexpr std::size_t exec_permits = 8;
// How long open connections may finish after Ctrl-C or SIGTERM before they are closed, with
// or without TLS: a stalled client or a hung handler cannot hold the shutdown.
constexpr std::chrono::seconds drain_grace{5};
// How long the shutdown waits for blocking work still running once everything else ended.
constexpr std::chrono::milliseconds pool_grace{500};
// After a second signal, the most the shutdown may still take before the process ends as it
// stands.
constexpr std::chrono::seconds second_signal_grace{1};

void print_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The addresses `--host` names: an IP literal as it is, else what the resolver finds. The
// resolver runs on a thread of its own, so the event loop never waits for it.
asio::awaitable<boost::system::result<std::vector<tcp::endpoint>, std::string>> resolve(
    const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(literal, port);
    co_return out;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port),
                                                      tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return rec.message();
  for (const auto& entry : found) out.push_back(entry.endpoint());
  co_return out;
}

// A listening socket on the first of the host's addresses that accepts it.
asio::awaitable<boost::system::result<tcp::acceptor, std::string>> bind_listener(
    const std::string& host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto addresses = co_await resolve(host, port);
  if (!addresses) co_return addresses.error();
  if (addresses->empty()) co_return std::string("could not resolve to any address");
  std::string last_error;
  for (const auto& address : *addresses) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    // Kernels and other children must not inherit the listener (they would keep the port).
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    co_return std::move(acceptor);
  }
  co_return last_error;
}

// The shell of new terminals: $SHELL when it is set and UTF-8, else bash; interactive.
std::vector<std::string> shell_command() {
  const char* shell = std::getenv("SHELL");
  std::string program =
      shell != nullptr && platform::unicode::is_valid_utf8(shell) ? shell : "bash";
  return {std::move(program), "-i"};
}

// Ends the process now, as it stands: for when waiting longer could be for ever. Nothing is
// destroyed, so no thread still at work can touch what is gone; but no kernel outlives the
// gateway, nor a connection file (it holds the kernel's key).
[[noreturn]] void end_now(const std::string& why, int status) {
  proc::end_all_now();
  print_line(why);
  std::fflush(stderr);
  std::_Exit(status);
}

// The first Ctrl-C or SIGTERM starts the drain, which closes what is still open after the
// grace period; a second one closes every connection at once and ends the process a second
// later at most, whatever the shutdown is still waiting for (then its kernels are killed, which
// takes a little more). Later signals change nothing: the set
// stays installed until the process ends.
asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<http::Server> server) {
  auto [ec, sig] = co_await signals->async_wait(use_tuple);
  if (ec == asio::error::operation_aborted) co_return;
  server->shutdown(drain_grace);
  auto [ec2, sig2] = co_await signals->async_wait(use_tuple);
  if (ec2 == asio::error::operation_aborted) co_return;
  server->force_close();
  // A thread of its own, so that a shutdown stuck on every worker still ends.
  std::thread([] {
    std::this_thread::sleep_for(second_signal_grace);
    end_now("shutdown: ended by a second signal before it finished", 1);
  }).detach();
  for (;;) {
    auto [ec3, sig3] = co_await signals->async_wait(use_tuple);
    if (ec3) co_return;
  }
}

// Lets go of the gateway's lock in the temporary folder when the server ends in order.
struct LockHeld {
  LockHeld() = default;
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;
  ~LockHeld() { proc::drop_gateway_lock(); }
};

// The pool for blocking work, owned by the running server through its state.
std::shared_ptr<asio::thread_pool> make_blocking_pool() {
  auto threads = static_cast<std::size_t>(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return std::make_shared<asio::thread_pool>(threads);
}

}  // namespace

asio::awaitable<int> run(cli::ServerOptions options, std::vector<asio::any_io_executor> loops,
                         std::optional<KernelLoops> kernel_loops) {
  auto executor = co_await asio::this_coro::executor;

  // Faulty route declarations stop the program before it binds anything.
  auto table = router::Table::build(app::routes());
  if (!table) {
    print_line(fmt::format("route table: {}", table.error()));
    co_return 1;
  }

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

  auto blocking = make_blocking_pool();
  // Before any kernel or chain starts: what they start ends with this process, however it ends.
  if (auto keeper = platform::process::start_keeper({"/proc/self/exe", std::string(keeper_mode)});
      !keeper) {
    print_line(
        fmt::format("process keeper: {}; the processes of kernels, terminals and command "
                    "chains may outlive a kill of the gateway",
                    keeper.error().message()));
  }
  // This gateway's lock in the temporary folder, then the files of gateways killed before they
  // could remove them: gone before this one accepts anything.
  LockHeld lock_held;
  (void)co_await platform::async::spawn_blocking(*blocking, [] {
    const auto temp = platform::temp_directory();
    if (auto held = proc::hold_gateway_lock(temp); !held) {
      print_line(fmt::format("lock in {}: {}; a later gateway cannot remove what this one leaves",
                             temp.string(), held.error()));
    }
    return proc::remove_stale_files(temp);
  });

  auto listener = co_await bind_listener(options.host, options.port);
  if (!listener) {
    print_line(fmt::format("bind failed: {}", listener.error()));
    co_return 1;
  }
  auto bound = listener->local_endpoint(ec);
  if (ec) {
    print_line(fmt::format("bound: {}", ec.message()));
    co_return 1;
  }

  auto root = std::make_shared<const std::filesystem::path>(options.root);
  auto [watch, paths] = watch::Watch::create(*root, blocking);
  auto self_url =
      std::make_shared<const std::string>(self_url_for(options.tls, http::socket_address(bound)));
  auto kernels =
      std::make_shared<registry::Kernels>(kernel_loops ? kernel_loops->kernels : executor, *root,
                                          watch, client_queue_capacity, blocking, *self_url);
  if (kernel_loops) kernels->set_iopub_reader(kernel_loops->iopub);
  // On a strand of its own: the loop races its channel against its deadlines.
  auto watch_loop = platform::async::spawn_task(executor, watch::run(watch, std::move(paths)));
  auto terminals = std::make_shared<term::Terminals>(executor, shell_command(), *root);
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
      .blocking = blocking,
      .self_url = self_url,
  };

  // TLS is set up before autorun starts kernels, so its failure leaves none behind.
  std::shared_ptr<tls::Config> tls_config;
  if (options.tls) {
    auto material = tls::make_self_signed(options.host);
    if (!material) {
      print_line(material.error().message());
      co_return 1;
    }
    auto config = co_await platform::async::spawn_blocking(
        *blocking, [&material] { return tls::Config::create(*material); });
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

  autorun::Autorun autorun(executor);
  if (options.autorun) autorun.discover(state, *options.autorun);

  int listen_fd = listener->release(ec);
  if (ec) {
    print_line(fmt::format("tcp listener: {}", ec.message()));
    co_return 1;
  }
  auto server =
      http::Server::create(executor, listen_fd, tls_config,
                           router::router(std::move(*table), state), {}, std::move(loops));
  if (!server) {
    print_line(server.error().message());
    co_return 1;
  }
  asio::co_spawn(executor, watch_signals(signals, *server), asio::detached);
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
  // Every held notebook is saved: what the loop still had pending is done.
  watch_loop.abort();
  (void)co_await watch_loop.join();
  co_await terminals->shutdown();
  // Blocking work still queued or running belongs to tasks that outlived the drain. It may
  // finish while the event loop still runs; work that does not (a hung handler) would post to
  // an event loop that is gone, so the process ends without tearing anything down.
  if (!co_await platform::async::finished_within(blocking, pool_grace)) {
    end_now("shutdown: blocking work still running; not waiting for it", 0);
  }
  co_return 0;
}

}  // namespace tolvar::server
