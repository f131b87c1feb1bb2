#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <platform/fd.hpp>
#include <platform/process.hpp>
#include <velkin/engine.hpp>

#include "native/native.hpp"
#include "native/process.hpp"
#include "native/session.hpp"

namespace tolvar::native {

namespace {

// How long the worker gets to tear down after the kernel has ended without doing it: after
// SIGTERM, the kernel's grace and this end within a second.
constexpr std::chrono::milliseconds teardown_limit{500};
// How long the kernel may take to end on its own once its starter is gone.
constexpr std::chrono::seconds orphan_grace{5};

// The process JPY_PARENT_PID names, when it is one of this process's ancestors: the program that
// started the kernel, possibly through others (sudo) that stand between.
std::optional<pid_t> starter() {
  const char* text = std::getenv("JPY_PARENT_PID");
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  pid_t named = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), named);
  if (ec != std::errc() || end != digits.data() + digits.size() || named <= 1) return std::nullopt;
  constexpr int most_between = 8;
  pid_t at = ::getppid();
  for (int step = 0; step < most_between && at > 1; ++step) {
    if (at == named) return named;
    auto up = platform::process::read_stat(at);
    if (!up) {
      std::fprintf(stderr,
                   "cannot find the program that started this kernel (%s): the kernel "
                   "may outlive it\n",
                   up.error().message().c_str());
      return std::nullopt;
    }
    if (!*up) return std::nullopt;  // gone meanwhile
    at = (*up)->parent;
  }
  return std::nullopt;
}

// Ends the kernel once whoever started it is gone, as the gateway's parent-death signal does for
// the kernels it starts itself: that signal does not survive a set-user-ID program such as sudo,
// and another starter may not ask for it. Gone means the starter named by JPY_PARENT_PID has
// ended, or this process has a new parent. The kernel gets SIGTERM, its clean way out (cells'
// processes go with it), and ends at once if that has not ended it after a grace period.
void watch_starter() {
  const pid_t parent = ::getppid();
  platform::Fd starter_fd;
  if (auto pid = starter()) starter_fd = platform::Fd(::pidfd_open(*pid, 0));
  if (parent <= 1 && !starter_fd) return;
  std::thread([parent, fd = std::move(starter_fd)] {
    constexpr int look_ms = 500;
    for (;;) {
      bool gone = parent > 1 && ::getppid() != parent;
      if (!gone && fd) {
        pollfd p{fd.get(), POLLIN, 0};
        gone = ::poll(&p, 1, look_ms) > 0;
      } else if (!gone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(look_ms));
      }
      if (gone) break;
    }
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(orphan_grace);
    process::end_all();
    ::_exit(1);
  }).detach();
}

}  // namespace

boost::asio::awaitable<velkin::Result<void>> run(std::vector<std::string> args) {
  if (args.size() != 2 || args[0] != "-f") co_return velkin::Error(std::string(usage));
  // A write into a pipe whose reader is gone (a cell's child) fails with EPIPE instead of ending
  // the kernel; children get the default disposition back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  watch_starter();
  auto session = co_await NativeSession::start();
  if (!session) co_return session.error();
  std::unique_ptr<velkin::language::Language> language = std::make_unique<NativeLanguage>(*session);
  auto result = co_await velkin::engine::run_kernel(std::move(args[1]), std::move(language));
  // Every stop of the kernel (a shutdown request, SIGTERM) shuts the main session down, which
  // tears the worker down; after a failure the worker still goes first, before the process ends.
  co_await session->stop(teardown_limit);
  // A worker still busy in a cell (its output blocked, a long call) has torn nothing down: what
  // the cells started ends with the kernel all the same.
  process::end_all();
  co_return result;
}

}  // namespace tolvar::native
