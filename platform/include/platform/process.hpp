#pragma once

// Starting child processes, and owning each one until it has been reaped.
//
// The child starts with exactly the environment it is given, descriptors 0-2 as asked and every
// other descriptor closed, default dispositions for every signal (SIGPIPE included) and an empty
// signal mask, whatever the spawning thread blocks or ignores. It is started the way posix_spawn
// starts one (a clone sharing memory until the program runs, the spawning thread waiting), so
// spawning is safe from any thread of a multi-threaded program. A failure before the program
// runs (a missing program or working directory, a refused exec) comes back as the system's error.
//
// The program must not ignore SIGCHLD or reap with waitpid(-1): a child reaped behind a Child's
// back reports ECHILD.

#include <platform/fd.hpp>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform::process {

// Which part of a start failed, so that a caller can tell what it asked for (a program, a
// folder) from its own means (descriptors, memory, the new process).
enum class Step {
  setup,      // the spawn's own means, or no spawn at all (a wait, a signal)
  input,      // the command was refused before anything started
  directory,  // changing to the working directory
  program,    // finding the program or running it (exec); E2BIG: arguments and environment
};

// Why a spawn, wait or signal failed: the error number (EINVAL for refused input) and the text
// users see, "{description} (os error {number})" for the system's errors.
class Error {
 public:
  Error() = default;
  [[nodiscard]] static Error from_errno(int err, Step step = Step::setup);
  // Input refused before anything started; the text is shown as it is.
  [[nodiscard]] static Error invalid_input(std::string text);

  [[nodiscard]] int code() const noexcept { return code_; }
  [[nodiscard]] Step step() const noexcept { return step_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(int code, Step step, std::string message)
      : code_(code), step_(step), message_(std::move(message)) {}
  int code_ = 0;
  Step step_ = Step::setup;
  std::string message_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// An environment by variable name.
using Env = std::map<std::string, std::string>;

// The calling process's environment at this moment (for a name given twice, the first entry,
// as getenv sees it).
[[nodiscard]] Env current_env();

// How one of the child's descriptors 0-2 is set up.
class Stdio {
 public:
  enum class Kind { inherit, null, fd, pipe };

  // The parent's own descriptor of that number.
  static Stdio inherit() { return Stdio(Kind::inherit, -1, false); }
  // The null device.
  static Stdio null() { return Stdio(Kind::null, -1, false); }
  // A duplicate of `fd`; the caller keeps `fd` and may close it once spawn returns.
  static Stdio fd(int fd) { return Stdio(Kind::fd, fd, false); }
  // A new pipe. The parent's end is close-on-exec (and non-blocking when asked) and is taken
  // from the Child with take_stdin / take_stdout / take_stderr.
  static Stdio pipe(bool nonblocking = false) { return Stdio(Kind::pipe, -1, nonblocking); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] int descriptor() const noexcept { return fd_; }
  [[nodiscard]] bool nonblocking() const noexcept { return nonblocking_; }

 private:
  Stdio(Kind k, int fd, bool nonblocking) : kind_(k), fd_(fd), nonblocking_(nonblocking) {}
  Kind kind_;
  int fd_;
  bool nonblocking_;
};

enum class Grouping {
  inherit,      // the parent's process group and session
  own_group,    // a new process group whose id is the child's pid
  new_session,  // a new session (setsid), led by the child, with a group of its own
};

struct Command {
  // The program first. A program without a slash is looked up in the PATH of `env` (the
  // system's default "/bin:/usr/bin" when `env` has none); relative PATH entries and a relative
  // program path count from `cwd`.
  std::vector<std::string> argv{};
  // Exactly the child's environment: nothing is inherited.
  Env env{};
  // The working directory the child changes to before the program runs; none keeps the
  // parent's.
  std::optional<std::string> cwd{};
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  Grouping grouping = Grouping::inherit;
  // With Grouping::new_session: a terminal (the slave side of a pty) that becomes the child's
  // controlling terminal and its descriptors 0, 1 and 2, in place of in, out and err. Its
  // foreground process group is the child's.
  int terminal = -1;
  // A signal the child gets when the thread that spawned it ends (0: none), the process's end
  // included, however it ends. The system clears it when the program is set-user-ID (sudo).
  // Spawn from a thread that lives as long as the child should.
  int parent_death_signal = 0;
  // With own_group or new_session: while the child is unreaped, the keeper (start_keeper) knows
  // its group and session, and ends them when this process ends, however it ends. The keeper is
  // told before the child is reaped, so it never signals a group whose number was reused.
  bool kept = false;
};

// How a child ended: the status word of wait(2).
struct ExitStatus {
  int raw = 0;

  // The exit status (0-255) after a normal exit.
  [[nodiscard]] std::optional<int> code() const;
  // The number of the signal that ended it.
  [[nodiscard]] std::optional<int> signal() const;
  // The exit status, or minus the signal number after a death by signal.
  [[nodiscard]] int code_or_signal() const;
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was dumped.
  [[nodiscard]] std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Held;
namespace detail {
void hold(Held& held, pid_t pid, Fd fd, bool group);
}

// Processes found in /proc and held by their process descriptors, so that they are looked at
// without /proc and never mistaken for a later process that took one's number.
class Held {
 public:
  [[nodiscard]] bool empty() const noexcept { return handles_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return handles_.size(); }
  // Whether one of them has not terminated yet. Where the system has no process descriptors
  // (before 5.3), each is looked up by its number instead.
  [[nodiscard]] bool any_running() const;

 private:
  friend void detail::hold(Held&, pid_t, Fd, bool);
  struct Handle {
    pid_t pid;
    Fd fd;
    bool group;  // the whole group `pid`, where /proc cannot tell its members
  };
  std::vector<Handle> handles_;
};

// A started child, owned until it is reaped. Waiting and signalling may be called from several
// threads at once; a child that has been reaped is never signalled again (its pid may belong
// to another process by then).
//
// Destroying a Child neither signals nor waits: one that has not been reaped yet is handed to
// a background reaper, so it never stays a zombie.
class Child {
 public:
  Child() noexcept;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  [[nodiscard]] bool valid() const noexcept { return s_ != nullptr; }
  [[nodiscard]] pid_t pid() const noexcept;
  // A process descriptor that polls readable once the child has terminated (before it is
  // reaped too), for asynchronous exit waits; -1 where the kernel offers none (before 5.3).
  // The Child keeps owning it: register a duplicate with an event loop.
  [[nodiscard]] int pidfd() const noexcept;

  // The parent's ends of the pipes asked for with Stdio::pipe (empty otherwise, or once taken).
  [[nodiscard]] Fd take_stdin() noexcept;
  [[nodiscard]] Fd take_stdout() noexcept;
  [[nodiscard]] Fd take_stderr() noexcept;

  // Reaps the child if it has terminated; none while it runs. After the reap the status is
  // remembered and returned again.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has terminated, then reaps it.
  [[nodiscard]] Result<ExitStatus> wait();
  // Like wait, but gives up after `limit`, answering none.
  [[nodiscard]] Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // How the child ended, once it has, without reaping it (its pid and group stay its own, so
  // the group can still be signalled); none while it runs. After the reap, the status reaped.
  [[nodiscard]] Result<std::optional<ExitStatus>> peek();
  // Whether the child has terminated, without reaping it. An unreaped child keeps its pid and
  // its process group id from being reused, so a group whose leader has ended can still be
  // signalled safely: check with this, signal the group, then reap.
  [[nodiscard]] Result<bool> terminated();

  // Sends `sig` to the child alone; ESRCH once it has been reaped.
  [[nodiscard]] Result<void> signal(int sig);
  // Sends `sig` to the child's process group (own_group or new_session only); ESRCH once the
  // child has been reaped.
  [[nodiscard]] Result<void> signal_group(int sig);
  // Sends `sig` to the child's process group and to every process of its session, the groups
  // its processes made included (found in /proc; without a /proc of this PID namespace, the
  // group alone). Only a process that left the session (setsid) is spared. Answers what of the
  // group and session still ran, held: wait for that to end without looking at /proc again.
  // One walk of /proc serves all the children asking at about the same time; it blocks.
  // own_group or new_session only; ESRCH once the child has been reaped, or when nothing got
  // the signal.
  [[nodiscard]] Result<Held> signal_all(int sig);
  // signal_all for each of `children` (those with a group of their own and not yet reaped),
  // with one walk of /proc for all; nothing is held.
  static void signal_all(std::span<Child* const> children, int sig);
  // Whether a process of the child's group or session runs, the child itself included until it
  // ends; zombies do not count (without a /proc of this PID namespace, they do). False once
  // the child has been reaped.
  [[nodiscard]] Result<bool> any_running();

  struct State;  // opaque outside the library

 private:
  friend Result<Child> spawn(const Command& cmd);
  explicit Child(std::unique_ptr<State> s) noexcept;
  std::unique_ptr<State> s_;
};

// Starts the program of `cmd`. Refuses an empty argv ("argv must not be empty") and a NUL byte
// in any text ("nul byte found in provided data") before anything starts.
[[nodiscard]] Result<Child> spawn(const Command& cmd);

// Sends `sig` to every process of this process's session outside its own group, when this
// process leads that session (its session id is its pid): what it started, and what those
// started, that stayed in the session, their own groups included. Its own group, itself within,
// is spared. Found in one walk of /proc (shared with whoever asks meanwhile), which blocks;
// nothing is sent without a /proc of this PID namespace. False when this process leads no
// session.
bool signal_own_session(int sig);

// What a child that ran to its end wrote, and how it ended.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the program of `cmd` to its end, blocking: standard input empty, standard output and
// error collected whole, both read as they come so that neither pipe fills up while the other
// is read. The streams of `cmd` are ignored. Fails as `spawn` does, or when reading or waiting
// fails (the child is then killed and reaped).
[[nodiscard]] Result<Output> output(Command cmd);

// The keeper: a process of its own that ends the groups and sessions of this process's kept
// children (Command::kept) once this process has ended, however it ended (a parent-death signal
// reaches a direct child only, not what that child started). It reads what to keep from a pipe
// whose writing end only this process holds (close-on-exec, and spawn closes every descriptor
// above 2 anyway); at its end of file it sends SIGTERM to every process still in a kept group or
// session, SIGKILL about a second later to what is left, and ends. It never signals a process
// that started after this process ended, nor one whose group or session number another process
// took meanwhile.
//
// A keeper that ends while this process runs is reaped, its end is logged on standard error, and
// another is started (at most one a second) and told every group and session still kept; so is
// a keeper whose pipe is full, after a SIGKILL.
//
// Starts `argv` as the keeper: a program (this executable in a mode of its own) that calls
// keep_groups on its standard input. Call it once, early, before any kept child starts; the
// program must ignore SIGPIPE. Later calls change nothing.
[[nodiscard]] Result<void> start_keeper(std::vector<std::string> argv);

// The keeper's work, on the reading end `fd`: returns once its writer has ended and the groups
// and sessions still kept have been ended. Ignore SIGINT, SIGTERM and SIGHUP first: signals
// meant for the writer (a terminal's Ctrl-C) must not end its keeper. Lines are "+ID START" (a
// group and session to keep, and its leader's start time in clock ticks after boot, as field 22
// of /proc/ID/stat gives it), "+ID" (start time unknown) and "-ID".
void keep_groups(int fd);

// The fields of a process's stat line (/proc/PID/stat) that finding, signalling and watching
// processes needs.
struct Stat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start = 0;  // clock ticks after boot (field 22)

  // Neither ended and left for its parent to reap (a zombie) nor dead.
  [[nodiscard]] bool running() const noexcept {
    return state != 'Z' && state != 'X' && state != 'x';
  }
};

// The stat of process `pid`. None once the process has gone, as it may while it is read: its
// file is missing (so is every one without /proc), the read fails with ESRCH, or it gives nothing
// or a line cut short. An error when the read fails otherwise (out of descriptors or memory): the
// process may well run.
[[nodiscard]] Result<std::optional<Stat>> read_stat(pid_t pid);

// The fields of one stat line as /proc gives it; none when it is cut short before the start time
// or holds no number where one belongs.
[[nodiscard]] std::optional<Stat> parse_stat(std::string_view line);

}  // namespace platform::process
