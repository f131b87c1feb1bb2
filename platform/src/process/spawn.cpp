#include <platform/os_error.hpp>
#include <platform/process.hpp>

#include "child_state.hpp"

#include <boost/throw_exception.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

Error Error::from_errno(int err) {
  return Error(err, os_error_text(err));
}

Error Error::invalid_input(std::string text) {
  return Error(EINVAL, std::move(text));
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

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { ::posix_spawnattr_init(&a); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&a); }
};
struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { ::posix_spawn_file_actions_init(&a); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&a); }
};

// Sets up descriptor `target` of the child from `io`; descriptors to close after the spawn go
// to `temps`, the parent's end of a pipe to `parent_end`. 0, or an error number.
int plan_stdio(const Stdio& io, int target, FileActions& fa, std::vector<Fd>& temps,
               Fd& parent_end) {
  int src = -1;
  switch (io.kind()) {
    case Stdio::Kind::inherit:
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
      if (src <= 2) {
        // Moved out of the way so that setting up 0-2 in order never overwrites a source.
        Fd f(::fcntl(src, F_DUPFD_CLOEXEC, 3));
        if (!f) return errno;
        src = f.get();
        temps.push_back(std::move(f));
      }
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
  return ::posix_spawn_file_actions_adddup2(&fa.a, src, target);
}

}  // namespace

Result<Child> spawn(const Command& cmd) {
  if (cmd.argv.empty()) return Error::invalid_input("argv must not be empty");
  bool nul = cmd.cwd && has_nul(*cmd.cwd);
  for (const auto& a : cmd.argv) nul = nul || has_nul(a);
  for (const auto& [k, v] : cmd.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) return Error::invalid_input("nul byte found in provided data");

  std::string program;
  if (int e = find_program(cmd, program)) return Error::from_errno(e);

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

  // Signals: every disposition back to the default and an empty mask, whatever this thread
  // blocks or the program ignores (a child must not start with SIGPIPE ignored).
  SpawnAttr attr;
  sigset_t all, none;
  // Every bit, not sigfillset: that leaves out the C library's own two signals, which the child
  // would then start with ignored.
  std::memset(&all, 0xff, sizeof all);
  ::sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  ::posix_spawnattr_setsigdefault(&attr.a, &all);
  ::posix_spawnattr_setsigmask(&attr.a, &none);
  if (cmd.grouping == Grouping::own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr.a, 0);
  } else if (cmd.grouping == Grouping::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  ::posix_spawnattr_setflags(&attr.a, flags);

  FileActions fa;
  std::vector<Fd> temps;
  std::array<Fd, 3> parent_ends;
  int rc = 0;
  if (cmd.grouping == Grouping::new_session && cmd.terminal >= 0) {
    // The child has just called setsid, so opening the terminal (without O_NOCTTY) makes it the
    // session's controlling terminal, with the child's group in the foreground.
    char path[256];
    rc = ::ttyname_r(cmd.terminal, path, sizeof path);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa.a, 0, path, O_RDWR, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa.a, 0, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa.a, 0, 2);
  } else {
    const Stdio* ios[3] = {&cmd.in, &cmd.out, &cmd.err};
    for (int i = 0; i < 3 && rc == 0; ++i) rc = plan_stdio(*ios[i], i, fa, temps, parent_ends[i]);
  }
  if (rc == 0 && cmd.cwd) rc = ::posix_spawn_file_actions_addchdir_np(&fa.a, cmd.cwd->c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);
  if (rc != 0) return Error::from_errno(rc);

  // glibc runs the child on a vfork-like clone and hands back the errno of a failed chdir, open
  // or exec; a child that failed has been reaped already.
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &fa.a, &attr.a, argv.data(), envp.data());
  if (rc != 0) return Error::from_errno(rc);

  auto s = std::make_unique<Child::State>();
  s->pid = pid;
  s->pidfd = Fd(::pidfd_open(pid, 0));  // -1 (ENOSYS) on kernels before 5.3: waits then poll
  s->own_group = cmd.grouping != Grouping::inherit;
  s->in = std::move(parent_ends[0]);
  s->out = std::move(parent_ends[1]);
  s->err = std::move(parent_ends[2]);
  return Child(std::move(s));
}

}  // namespace platform::process
