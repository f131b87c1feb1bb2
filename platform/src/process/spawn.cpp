#include <platform/os_error.hpp>
#include <platform/process.hpp>

#include "child_state.hpp"
#include "kept.hpp"

#include <boost/throw_exception.hpp>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

Error Error::from_errno(int err, Step step) {
  return Error(err, step, os_error_text(err));
}

Error Error::invalid_input(std::string text) {
  return Error(EINVAL, Step::input, std::move(text));
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

Env current_env() {
  Env env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

int ExitStatus::code_or_signal() const {
  if (auto s = signal()) return -*s;
  return WEXITSTATUS(raw);
}

std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(raw);
}

namespace {

constexpr std::string_view k_default_path = "/bin:/usr/bin";

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Where the program is: what execvp would run, decided here because the child's PATH is not
// ours. 0, or the error number execvp would report (EACCES when a candidate was found but could
// not be run, else ENOENT).
int find_program(const Command& cmd, std::string& out) {
  const std::string& name = cmd.argv.front();
  if (name.find('/') != std::string::npos) {
    out = name;
    return 0;
  }
  if (name.empty()) return ENOENT;
  std::string_view path = k_default_path;
  if (auto it = cmd.env.find("PATH"); it != cmd.env.end()) path = it->second;
  int err = ENOENT;
  for (std::size_t pos = 0;;) {
    std::size_t colon = path.find(':', pos);
    std::string_view dir =
        path.substr(pos, colon == std::string_view::npos ? path.npos : colon - pos);
    std::string cand;
    if (dir.empty() || dir.front() != '/') {
      if (cmd.cwd) cand = *cmd.cwd + "/";
      if (dir.empty()) dir = ".";
    }
    cand.append(dir).append("/").append(name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
        out = std::move(cand);
        return 0;
      }
      err = EACCES;
    } else if (errno == EACCES) {
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return err;
}

// What the child does between its start and the program, prepared by the parent so that the
// child only makes system calls: it shares the parent's memory until the program runs, so it may
// not allocate, take locks or run anything a sanitizer or the C library keeps state for.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  Grouping grouping = Grouping::inherit;
  const char* terminal = nullptr;          // opened as 0, 1 and 2 (after setsid)
  std::array<int, 3> sources{-1, -1, -1};  // duplicated onto 0, 1, 2; -1 keeps the parent's
  const char* cwd = nullptr;
  long open_max = 0;  // descriptors below this are closed when close_range is missing
  int death_signal = 0;
  pid_t parent = 0;
  int error = 0;              // written by the child when it fails before the program runs
  Step failed = Step::setup;  // and what it was doing then
};

// The layout the kernel's rt_sigaction takes (not the C library's struct sigaction).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Raw system calls only (see ChildPlan); errno is the parent thread's, which waits meanwhile.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Every disposition back to the default: a handler of the parent must not run here, and the
  // program must not start with anything ignored (SIGPIPE above all). Signals stay blocked (the
  // parent blocked them all before the clone) until just before the program runs.
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  bool ok = true;
  if (plan->grouping == Grouping::own_group) ok = ::syscall(SYS_setpgid, 0, 0) == 0;
  if (plan->grouping == Grouping::new_session) ok = ::syscall(SYS_setsid) >= 0;
  if (ok && plan->terminal != nullptr) {
    // Just after setsid: opening the terminal makes it the controlling one, with the child's
    // group in the foreground.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, plan->terminal, O_RDWR);
    ok = fd >= 0;
    if (ok && fd != 0) ok = ::syscall(SYS_dup3, fd, 0, 0) == 0 && ::syscall(SYS_close, fd) == 0;
    if (ok) ok = ::syscall(SYS_dup3, 0, 1, 0) == 1 && ::syscall(SYS_dup3, 0, 2, 0) == 2;
  }
  for (int i = 0; ok && i < 3; ++i) {
    // Sources are never 0-2 themselves, so no duplicate overwrites a source still needed.
    if (plan->sources[i] >= 0) ok = ::syscall(SYS_dup3, plan->sources[i], i, 0) == i;
  }
  if (ok && plan->cwd != nullptr) {
    ok = ::syscall(SYS_chdir, plan->cwd) == 0;
    if (!ok) plan->failed = Step::directory;
  }
  if (ok && ::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    ok = errno == ENOSYS;  // before Linux 5.9: one by one
    for (long fd = 3; ok && fd < plan->open_max; ++fd) ::syscall(SYS_close, fd);
  }
  if (ok && plan->death_signal != 0) {
    ok = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan->death_signal, 0, 0, 0) == 0;
    // A parent that ended before the line above would never send it.
    if (ok && ::syscall(SYS_getppid) != plan->parent) {
      ::syscall(SYS_kill, ::syscall(SYS_getpid), plan->death_signal);
    }
  }
  if (ok) {
    const unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
    plan->failed = Step::program;
  }
  plan->error = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// A descriptor the child may duplicate onto 0-2: never one of 0-2 itself. Descriptors made here
// go to `temps`, closed once the child runs.
int above_standard(int fd, std::vector<Fd>& temps) {
  if (fd > 2) return fd;
  Fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!moved) return -1;
  const int out = moved.get();
  temps.push_back(std::move(moved));
  return out;
}

// The source of descriptor `target` of the child from `io` (-1 to inherit); descriptors to close
// after the spawn go to `temps`, the parent's end of a pipe to `parent_end`. 0, or an error
// number.
int plan_stdio(const Stdio& io, int target, int& source, std::vector<Fd>& temps, Fd& parent_end) {
  int src = -1;
  switch (io.kind()) {
    case Stdio::Kind::inherit:
      source = -1;
      return 0;
    case Stdio::Kind::null: {
      Fd f(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!f) return errno;
      src = f.get();
      temps.push_back(std::move(f));
      break;
    }
    case Stdio::Kind::fd:
      src = io.descriptor();
      if (src < 0) return EBADF;
      break;
    case Stdio::Kind::pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      Fd rd(p[0]), wr(p[1]);
      Fd& child_end = target == 0 ? rd : wr;
      parent_end = std::move(target == 0 ? wr : rd);
      if (io.nonblocking()) {
        int fl = ::fcntl(parent_end.get(), F_GETFL);
        if (fl < 0 || ::fcntl(parent_end.get(), F_SETFL, fl | O_NONBLOCK) != 0) return errno;
      }
      src = child_end.get();
      temps.push_back(std::move(child_end));
      break;
    }
  }
  source = above_standard(src, temps);
  return source < 0 ? errno : 0;
}

// Signals blocked in the calling thread for the lifetime of the object.
class BlockAll {
 public:
  BlockAll() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockAll() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockAll(const BlockAll&) = delete;
  BlockAll& operator=(const BlockAll&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

Result<Child> spawn(const Command& cmd) {
  if (cmd.argv.empty()) return Error::invalid_input("argv must not be empty");
  bool nul = cmd.cwd && has_nul(*cmd.cwd);
  for (const auto& a : cmd.argv) nul = nul || has_nul(a);
  for (const auto& [k, v] : cmd.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) return Error::invalid_input("nul byte found in provided data");

  std::string program;
  if (int e = find_program(cmd, program)) return Error::from_errno(e, Step::program);

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  env_entries.reserve(cmd.env.size());
  for (const auto& [k, v] : cmd.env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.grouping = cmd.grouping;
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  plan.death_signal = cmd.parent_death_signal;
  plan.parent = ::getpid();
  plan.open_max = ::sysconf(_SC_OPEN_MAX);

  std::vector<Fd> temps;
  std::array<Fd, 3> parent_ends;
  char terminal[256];
  if (cmd.grouping == Grouping::new_session && cmd.terminal >= 0) {
    if (int rc = ::ttyname_r(cmd.terminal, terminal, sizeof terminal)) return Error::from_errno(rc);
    plan.terminal = terminal;
  } else {
    const Stdio* ios[3] = {&cmd.in, &cmd.out, &cmd.err};
    for (int i = 0; i < 3; ++i) {
      if (int rc = plan_stdio(*ios[i], i, plan.sources[i], temps, parent_ends[i])) {
        return Error::from_errno(rc);
      }
    }
  }

  // The child runs on a stack of its own in this process's memory, and this thread waits until
  // it has started the program or failed (CLONE_VFORK): the same shape as posix_spawn, which
  // offers no way to ask for a parent-death signal.
  constexpr std::size_t stack_size = 64 * 1024;
  auto stack = std::make_unique<std::byte[]>(stack_size);
  pid_t pid = -1;
  int clone_error = 0;
  {
    BlockAll blocked;
    pid = ::clone(child_main, stack.get() + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    clone_error = errno;
  }
  if (pid < 0) return Error::from_errno(clone_error);
  if (plan.error != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error::from_errno(plan.error, plan.failed);
  }

  auto s = std::make_unique<Child::State>();
  s->pid = pid;
  s->pidfd = Fd(::pidfd_open(pid, 0));  // -1 (ENOSYS) on kernels before 5.3: waits then poll
  s->own_group = cmd.grouping != Grouping::inherit;
  s->kept = cmd.kept && s->own_group;
  if (s->kept) detail::keep(pid);
  s->in = std::move(parent_ends[0]);
  s->out = std::move(parent_ends[1]);
  s->err = std::move(parent_ends[2]);
  return Child(std::move(s));
}

}  // namespace platform::process
