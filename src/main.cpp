// The entry of the one executable: "service", "native-kernel", the gateway's keeper, or the
// gateway server.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <platform/os_error.hpp>
#include <platform/process.hpp>

#include "app/cli.hpp"
#include "app/server.hpp"
#include "app/service.hpp"
#include "native/native.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolvar;

// An event loop run by one thread. Its shutdown is public so that all loops can drop their
// pending work before the first of them is destroyed.
class Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

void print_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::optional<std::string> current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// One event loop per processor, each run by its own thread, and two more for the kernels.
// Start-up and the registries live on the first; connections are spread over the processors'
// loops and stay on theirs, so a request's reads, handler and writes never wait for another
// thread. Everything a kernel owns (its sockets, pumps and liveness) runs on the kernels' loop:
// decoding a flood of output there never holds up the writers of the clients it goes to, which
// get the processors' loops to themselves. The last loop only reads the kernels' iopub, so that
// nothing delays taking in what a kernel publishes (README: execution model).
int run_server(cli::ServerOptions options) {
  // A client that goes away while a file is sent to it (sendfile has no MSG_NOSIGNAL) must end
  // that connection with EPIPE, not the whole server. Spawned processes get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads + 2; ++i) {
    loops.push_back(std::make_unique<Loop>());
    // Makes the loop's own descriptors (its epoll set and wake-up events) now, not when its
    // first connection arrives: the process's open files stay the same while it serves.
    asio::steady_timer{*loops.back()};
    work.push_back(asio::make_work_guard(*loops.back()));
    executors.emplace_back(loops.back()->get_executor());
  }
  int status = 1;
  server::KernelLoops kernel_loops{executors[threads], executors[threads + 1]};
  executors.resize(threads);
  asio::co_spawn(*loops.front(), server::run(std::move(options), executors, kernel_loops),
                 [&](std::exception_ptr failure, int result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       print_line(fmt::format("internal error: {}", e.what()));
                     } catch (...) {
                       print_line("internal error");
                     }
                   } else {
                     status = result;
                   }
                   for (auto& guard : work) guard.reset();
                   for (auto& loop : loops) loop->stop();
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < loops.size(); ++i) {
    workers.emplace_back([&loops, i] { loops[i]->run(); });
  }
  loops.front()->run();
  for (auto& worker : workers) worker.join();
  // What is left on one loop may hold objects of another (a WebSocket session waiting on a
  // kernel's queue): every loop drops its work before any of them is destroyed.
  for (auto& loop : loops) loop->shutdown();
  executors.clear();
  kernel_loops = {};
  work.clear();
  loops.clear();
  return status;
}

// The Luau kernel on a small multi-threaded runtime (its interpreter has a thread of its own).
// Ends the process: 0 once the kernel has shut down, 1 with "native kernel: {}" on failure.
[[noreturn]] void run_native_kernel(std::vector<std::string> args) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  asio::io_context runtime(static_cast<int>(threads));
  std::optional<std::string> failure;
  asio::co_spawn(runtime, native::run(std::move(args)),
                 [&](std::exception_ptr thrown, velkin::Result<void> result) {
                   if (thrown) {
                     failure = "the kernel task ended by an exception";
                   } else if (!result) {
                     failure = result.error().full();
                   }
                   runtime.stop();
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { runtime.run(); });
  runtime.run();
  for (auto& worker : workers) worker.join();
  if (failure) print_line(fmt::format("native kernel: {}", *failure));
  std::fflush(stderr);
  // The kernel's detached tasks and the worker thread end with the process; nothing is left to
  // unwind.
  std::_Exit(failure ? 1 : 0);
}

int entry(std::span<const std::string> argv) {
  const std::string& program = argv.front();
  auto args = argv.subspan(1);
  if (!args.empty() && args.front() == "service") {
    auto outcome = service::run(program, std::vector<std::string>(args.begin() + 1, args.end()));
    if (const int* status = std::get_if<int>(&outcome)) return *status;
    print_line(std::get<std::string>(outcome));
    return 2;
  }
  if (!args.empty() && args.front() == "native-kernel") {
    run_native_kernel(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args.front() == server::keeper_mode) {
    // Signals meant for the gateway (a terminal's Ctrl-C or hang-up) must not end its keeper:
    // it ends when the gateway has.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    platform::process::keep_groups(STDIN_FILENO);
    return 0;
  }

  auto cwd = current_dir();
  if (!cwd) {
    print_line(fmt::format("cwd: {}", platform::errno_text(errno)));
    return 1;
  }
  auto parsed = cli::parse_server_args(args, *cwd);
  if (!parsed) {
    print_line(parsed.error().message);
    return parsed.error().status;
  }
  cli::ServerOptions options;
  options.token = parsed->token;
  if (parsed->token_file) {
    auto token = cli::read_token_file(*parsed->token_file);
    if (!token) {
      print_line(token.error().message);
      return token.error().status;
    }
    options.token = std::move(*token);
  }
  if (options.token) {
    if (auto warning = cli::token_warning(*options.token)) print_line(*warning);
  }
  auto root = cli::absolute_root(parsed->root, *cwd);
  if (!root) {
    print_line("absolute served root: the root is empty");
    return 1;
  }
  // A root that cannot be served would answer every request wrongly: refused before anything
  // starts.
  if (auto why = service::unreadable_dir(*root)) {
    print_line(fmt::format("served root {}: {}", *root, *why));
    return 1;
  }
  options.host = parsed->host;
  options.port = parsed->port;
  options.trust_loopback = parsed->trust_loopback;
  options.root = std::move(*root);
  options.tls = parsed->tls;
  options.exec_allow = parsed->exec_allow;
  options.autorun = parsed->autorun;
  return run_server(std::move(options));
}

// What a burst allocated goes back to the system afterwards (README: execution model). Left to
// itself, glibc raises two thresholds each time it frees a large block: the size from which a
// block is mapped on its own (up to 32 MiB) and the free space a heap may keep at its top (twice
// that). After one 17 MB body, later ones then stay in the heaps of the threads that served
// them, whose tops even malloc_trim does not give back. Fixed, large blocks are mapped and
// unmapped, and a heap that frees its top returns all but 128 KiB of it.
void fix_allocator_thresholds() {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  fix_allocator_thresholds();
  if (argc < 1 || argv[0] == nullptr) {
    std::fputs("tolvar: started without a program name\n", stderr);
    return 2;
  }
  std::vector<std::string> args(argv, argv + argc);
  return entry(args);
}
