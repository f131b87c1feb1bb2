#include <platform/process.hpp>

#include "child_state.hpp"
#include "kept.hpp"
#include "reaper.hpp"

#include <cerrno>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

namespace platform::process {

namespace {

// The outcome of a reap attempt made under the state lock.
Result<std::optional<ExitStatus>> reap_locked(Child::State& s, int options) {
  if (s.reaped) {
    if (s.lost) return Error::from_errno(ECHILD);
    return std::optional<ExitStatus>(s.status);
  }
  if (s.kept) {
    // The keeper lets go of the group while its number is still the child's: before the reap.
    if ((options & WNOHANG) != 0 && !detail::terminated_unreaped(s.pid)) {
      return std::optional<ExitStatus>();
    }
    detail::unkeep(s.pid);
    s.kept = false;
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) {
    int e = errno;
    if (e == ECHILD) {
      // Reaped behind our back: the pid is no longer ours to signal.
      s.reaped = true;
      s.lost = true;
    }
    return Error::from_errno(e);
  }
  s.reaped = true;
  s.status = ExitStatus{st};
  return std::optional<ExitStatus>(s.status);
}

}  // namespace

Child::Child() noexcept = default;
Child::Child(std::unique_ptr<State> s) noexcept : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child gone(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return;
  auto r = reap_locked(*s_, WNOHANG);
  if (r && !r->has_value()) detail::adopt(s_->pid, std::move(s_->pidfd), s_->kept);
}

pid_t Child::pid() const noexcept {
  return s_ ? s_->pid : -1;
}
int Child::pidfd() const noexcept {
  return s_ ? s_->pidfd.get() : -1;
}

Fd Child::take_stdin() noexcept {
  return s_ ? std::move(s_->in) : Fd();
}
Fd Child::take_stdout() noexcept {
  return s_ ? std::move(s_->out) : Fd();
}
Fd Child::take_stderr() noexcept {
  return s_ ? std::move(s_->err) : Fd();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!s_) return Error::from_errno(ECHILD);
  std::lock_guard lk(s_->mu);
  return reap_locked(*s_, WNOHANG);
}

Result<ExitStatus> Child::wait() {
  if (!s_) return Error::from_errno(ECHILD);
  for (;;) {
    // Wait for the end without reaping and without the lock, so signals can still be sent
    // meanwhile; the reap itself happens under the lock.
    siginfo_t si{};
    int r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &si, WEXITED | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    int e = r < 0 ? errno : 0;
    std::lock_guard lk(s_->mu);
    if (e != 0 && !s_->reaped) return Error::from_errno(e);
    auto got = reap_locked(*s_, WNOHANG);
    if (!got) return got.error();
    if (got->has_value()) return **got;
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (!s_) return Error::from_errno(ECHILD);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  for (;;) {
    auto got = try_wait();
    if (!got || got->has_value()) return got;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return got;
    if (s_->pidfd) {
      pollfd p{s_->pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

namespace detail {

Result<std::optional<ExitStatus>> status_unreaped(pid_t pid) {
  siginfo_t si{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::from_errno(errno);
  if (si.si_pid == 0) return std::optional<ExitStatus>();
  // The status word wait(2) would give.
  int raw = si.si_status & 0x7f;
  if (si.si_code == CLD_EXITED) raw = (si.si_status & 0xff) << 8;
  if (si.si_code == CLD_DUMPED) raw |= 0x80;
  return std::optional<ExitStatus>(ExitStatus{raw});
}

bool terminated_unreaped(pid_t pid) {
  auto status = status_unreaped(pid);
  return !status || status->has_value();
}

}  // namespace detail

Result<std::optional<ExitStatus>> Child::peek() {
  if (!s_) return Error::from_errno(ECHILD);
  std::lock_guard lk(s_->mu);
  if (s_->reaped) {
    if (s_->lost) return Error::from_errno(ECHILD);
    return std::optional<ExitStatus>(s_->status);
  }
  return detail::status_unreaped(s_->pid);
}

Result<bool> Child::terminated() {
  if (!s_) return Error::from_errno(ECHILD);
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return true;
  auto status = detail::status_unreaped(s_->pid);
  if (!status) return status.error();
  return status->has_value();
}

Result<void> Child::signal(int sig) {
  if (!s_) return Error::from_errno(ESRCH);
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return Error::from_errno(ESRCH);
  if (::kill(s_->pid, sig) != 0) return Error::from_errno(errno);
  return {};
}

Result<void> Child::signal_group(int sig) {
  if (!s_) return Error::from_errno(ESRCH);
  if (!s_->own_group) return Error::invalid_input("the child has no process group of its own");
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return Error::from_errno(ESRCH);
  if (::kill(-s_->pid, sig) != 0) return Error::from_errno(errno);
  return {};
}

Result<Held> Child::signal_all(int sig) {
  if (!s_) return Error::from_errno(ESRCH);
  if (!s_->own_group) return Error::invalid_input("the child has no process group of its own");
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return Error::from_errno(ESRCH);
  // The unreaped child holds its number: no other group or session can have it meanwhile.
  const bool group = ::kill(-s_->pid, sig) == 0;
  auto members = detail::session_members(s_->pid, sig);
  if (!members) {
    // Without a /proc of this PID namespace only the group is known.
    if (!group) return Error::from_errno(ESRCH);
    Held held;
    detail::hold(held, s_->pid, Fd(), true);
    return held;
  }
  if (!group && members->empty()) return Error::from_errno(ESRCH);
  return std::move(*members);
}

void Child::signal_all(std::span<Child* const> children, int sig) {
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<pid_t> ids;
  for (Child* c : children) {
    if (c == nullptr || !c->s_ || !c->s_->own_group) continue;
    std::unique_lock lk(c->s_->mu);
    if (c->s_->reaped) continue;
    (void)::kill(-c->s_->pid, sig);
    ids.push_back(c->s_->pid);
    locks.push_back(std::move(lk));
  }
  // Each stays unreaped, and so its number its own, until the walk is done.
  detail::signal_sessions(ids, sig);
}

Result<bool> Child::any_running() {
  if (!s_) return Error::from_errno(ESRCH);
  if (!s_->own_group) return Error::invalid_input("the child has no process group of its own");
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return false;
  auto members = detail::session_members(s_->pid, 0);
  if (!members) return ::kill(-s_->pid, 0) == 0;
  return !members->empty();
}

}  // namespace platform::process
