#include "exec/run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/task.hpp>
#include <platform/fd.hpp>
#include <platform/os_error.hpp>

#include "kernels/process.hpp"

namespace tolvar::exec {

namespace asio = boost::asio;
namespace process = platform::process;
using namespace asio::experimental::awaitable_operators;

std::string RunError::message() const {
  if (stage == Stage::spawn) return fmt::format("spawn failed: {}", text);
  return fmt::format("wait failed: {}", text);
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a chain run through sudo has between SIGTERM and SIGKILL.
constexpr auto term_grace = std::chrono::seconds(1);
constexpr std::size_t chunk = 64 * 1024;

// Reads `pipe` to its end, keeping the first `cap` bytes in `into` and dropping the rest (which
// sets `truncated`). The text of a failed read.
asio::awaitable<std::optional<std::string>> drain(asio::posix::stream_descriptor& pipe,
                                                  std::string& into, std::size_t cap,
                                                  bool& truncated) {
  std::string spill;
  for (;;) {
    if (into.size() < cap) {
      const std::size_t had = into.size();
      const std::size_t room = std::min(chunk, cap - had);
      into.resize(had + room);
      auto [ec, n] =
          co_await pipe.async_read_some(asio::buffer(into.data() + had, room), use_tuple);
      into.resize(had + n);
      if (ec == asio::error::eof) co_return std::nullopt;
      if (ec) co_return platform::os_error_text(ec);
    } else {
      spill.resize(chunk);
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(spill), use_tuple);
      if (n > 0) truncated = true;
      if (ec == asio::error::eof) co_return std::nullopt;
      if (ec) co_return platform::os_error_text(ec);
    }
  }
}

// After the first signal: SIGKILL to the group (with `as_user` once the leader has ended or
// the grace has passed), then the leader is reaped. Whatever fails, the Child's own destructor
// still hands an unreaped leader to the background reaper.
asio::awaitable<void> finish(process::Child& child, bool as_user) {
  if (as_user) {
    asio::steady_timer grace(co_await asio::this_coro::executor, term_grace);
    co_await (proc::terminated(child) || grace.async_wait(asio::use_awaitable));
  }
  (void)child.signal_group(SIGKILL);
  co_await proc::terminated(child);
  (void)child.try_wait();
}

// `pipes`, the read ends of the output, stay open until the leader has been reaped: a group
// asked to end may still write (saying what it does), and a closed pipe would kill it with
// SIGPIPE before it could.
asio::awaitable<void> finish_owned(process::Child child,
                                   [[maybe_unused]] std::array<platform::Fd, 2> pipes,
                                   bool as_user) {
  co_await finish(child, as_user);
}

int first_signal(bool as_user) {
  return as_user ? SIGTERM : SIGKILL;
}

// The chain's process, with the read ends of its output, until it has been reaped. Dropped
// before that (the request abandoned or failing), it ends the process group: the first signal
// at once, the rest in a task of its own, which keeps the pipes open meanwhile.
class Group {
 public:
  Group(process::Child child, bool as_user, const asio::any_io_executor& ex)
      : child_(std::move(child)),
        as_user_(as_user),
        ex_(ex),
        out_(ex, child_.take_stdout().release()),
        err_(ex, child_.take_stderr().release()) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  ~Group() {
    if (!child_.valid()) return;
    // Released before the signal: the reads still pending (none when the wait has ended) are
    // cancelled, and the descriptors stay open.
    std::array<platform::Fd, 2> pipes{platform::Fd(out_.release()), platform::Fd(err_.release())};
    (void)child_.signal_group(first_signal(as_user_));
    try {
      platform::async::spawn_task(ex_, finish_owned(std::move(child_), std::move(pipes), as_user_));
    } catch (...) {
      // No task: kill now; the Child's destructor reaps through the background reaper.
      (void)child_.signal_group(SIGKILL);
    }
  }

  [[nodiscard]] process::Child& child() { return child_; }
  [[nodiscard]] asio::posix::stream_descriptor& out() { return out_; }
  [[nodiscard]] asio::posix::stream_descriptor& err() { return err_; }

  // Ends the group and reaps the leader.
  asio::awaitable<void> end() {
    (void)child_.signal_group(first_signal(as_user_));
    co_await finish(child_, as_user_);
    child_ = process::Child();
  }

  // The leader's status, reaping it, once it has terminated.
  [[nodiscard]] process::Result<process::ExitStatus> reap() {
    auto got = child_.try_wait();
    if (!got) return got.error();
    if (!*got) return process::Error::from_errno(ECHILD);
    child_ = process::Child();
    return **got;
  }

 private:
  process::Child child_;
  bool as_user_;
  asio::any_io_executor ex_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
};

}  // namespace

void throw_exception_from_error(const RunError& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

asio::awaitable<boost::system::result<Ran, RunError>> run(Chain spec) {
  process::Command cmd;
  cmd.argv = std::move(spec.argv);
  cmd.env = process::current_env();
  cmd.cwd = std::move(spec.cwd);
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::pipe(true);
  cmd.err = process::Stdio::pipe(true);
  cmd.grouping = process::Grouping::own_group;
  // Should the gateway be killed, the keeper ends the group: nothing else would.
  cmd.kept = true;
  auto spawned = process::spawn(cmd);
  if (!spawned) {
    co_return RunError{RunError::Stage::spawn, spawned.error().message(), spawned.error().code(),
                       spawned.error().step()};
  }

  auto ex = co_await asio::this_coro::executor;
  Group group(std::move(*spawned), spec.as_user, ex);
  asio::steady_timer deadline(ex, spec.limit);
  Ran ran;
  bool out_cut = false;
  bool err_cut = false;
  auto got = co_await ((drain(group.out(), ran.out, spec.cap, out_cut) &&
                        drain(group.err(), ran.err, spec.cap, err_cut) &&
                        proc::terminated(group.child())) ||
                       deadline.async_wait(asio::use_awaitable));
  if (got.index() == 1) {
    co_await group.end();
    co_return Ran{};
  }
  auto& waited = std::get<0>(got);
  std::optional<std::string> failure = std::move(std::get<0>(waited));
  if (!failure) failure = std::move(std::get<1>(waited));
  if (!failure) failure = std::move(std::get<2>(waited));
  if (failure) {
    co_await group.end();
    co_return RunError{RunError::Stage::wait, std::move(*failure), 0, process::Step::setup};
  }
  auto status = group.reap();
  if (!status) {
    co_await group.end();
    co_return RunError{RunError::Stage::wait, status.error().message(), status.error().code(),
                       process::Step::setup};
  }
  ran.status = *status;
  ran.truncated = out_cut || err_cut;
  co_return ran;
}

}  // namespace tolvar::exec
