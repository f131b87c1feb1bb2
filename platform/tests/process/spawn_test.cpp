// Spawning, waiting and signalling children.
#include <platform/os_error.hpp>
#include <platform/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Fd;
using platform::process::Child;
using platform::process::Command;
using platform::process::Env;
using platform::process::Grouping;
using platform::process::spawn;
using platform::process::Stdio;
using platform::process::Step;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path write(const std::string& rel, const std::string& body, fs::perms mode) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    fs::permissions(p, mode);
    return p;
  }

 private:
  fs::path root_;
};

std::string read_all(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(Fd& fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd.get(), s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs a command to its end with its standard output captured.
struct Ran {
  std::string out;
  int code;
};
Ran run(Command cmd) {
  cmd.out = Stdio::pipe();
  auto child = spawn(cmd);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {"", -1000};
  Fd out = child->take_stdout();
  std::string text = read_all(out);
  auto st = child->wait();
  EXPECT_TRUE(st);
  return {text, st ? st->code_or_signal() : -1000};
}

std::set<std::string> fds_of(pid_t pid) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.insert(e.path().filename().string());
  }
  return names;
}

std::size_t own_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Fields of /proc/<pid>/stat after the command name: state is field 3, so index i is field i+3.
std::vector<long long> stat_fields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  rest >> state;
  std::vector<long long> v{0};
  for (long long x; rest >> x;) v.push_back(x);
  return v;
}

// A child blocked reading its standard input: alive until that pipe is closed.
struct Cat {
  Child child;
  Fd in, out;
  explicit Cat(Command cmd = {}) {
    cmd.argv = {"/bin/cat"};
    cmd.in = Stdio::pipe();
    cmd.out = Stdio::pipe();
    auto c = spawn(cmd);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return;
    child = std::move(*c);
    in = child.take_stdin();
    out = child.take_stdout();
  }
  // Once cat echoes a line it has finished starting up.
  void round_trip() {
    write_all(in, "ping\n");
    char buf[5];
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(out.get(), buf + got, sizeof buf - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(buf, 5), "ping\n");
  }
  int finish() {
    in.reset();
    auto st = child.wait();
    EXPECT_TRUE(st);
    return st ? st->code_or_signal() : -1000;
  }
};

TEST(Spawn, ChildHasOnlyStandardDescriptors) {
  // A descriptor this process holds without close-on-exec must not reach the child.
  Fd leaky(::dup(2));
  ASSERT_TRUE(leaky);
  Cat cat;
  cat.round_trip();
  EXPECT_EQ(fds_of(cat.child.pid()), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(cat.finish(), 0);
}

// Restores the thread's signal mask and two dispositions when the test ends.
struct SignalGuard {
  sigset_t mask;
  struct sigaction pipe_act, int_act, usr_act;
  SignalGuard() {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    ::sigaction(SIGPIPE, nullptr, &pipe_act);
    ::sigaction(SIGINT, nullptr, &int_act);
    ::sigaction(SIGUSR1, nullptr, &usr_act);
  }
  ~SignalGuard() {
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &pipe_act, nullptr);
    ::sigaction(SIGINT, &int_act, nullptr);
    ::sigaction(SIGUSR1, &usr_act, nullptr);
  }
};

void on_usr1(int) {}

TEST(Spawn, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  SignalGuard guard;
  sigset_t block;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGINT);
  ::sigaddset(&block, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ign, nullptr), 0);
  struct sigaction caught {};
  caught.sa_handler = on_usr1;
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, nullptr), 0);

  // cat reads its own status: exec keeps the mask and ignored signals, so what it shows is what
  // the spawn left.
  Ran r = run(Command{.argv = {"/bin/cat", "/proc/self/status"}});
  ASSERT_EQ(r.code, 0);
  for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
    auto at = r.out.find(std::string("\n") + field);
    ASSERT_NE(at, std::string::npos) << field;
    std::istringstream line(r.out.substr(at + 1 + std::string(field).size()));
    std::string hex;
    line >> hex;
    EXPECT_EQ(std::strtoull(hex.c_str(), nullptr, 16), 0u) << field << " " << hex;
  }
}

TEST(Spawn, FailuresBeforeTheProgramRunsCarryTheSystemTextAndTheStepThatFailed) {
  TempDir dir;
  fs::path plain = dir.write("plain.txt", "not a program", fs::perms::owner_read);
  fs::path junk = dir.write("junk", "\x01\x02 neither a script nor a binary", fs::perms::owner_all);
  fs::create_symlink("loop", dir.root() / "loop");
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
    Step step;
  };
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string eacces = "Permission denied (os error 13)";
  std::vector<Case> cases = {
      {"missing absolute program", {.argv = {"/nonexistent/prog"}}, enoent, Step::program},
      {"missing program on PATH",
       {.argv = {"no-such-program-anywhere"}, .env = {{"PATH", "/usr/bin:/bin"}}},
       enoent,
       Step::program},
      {"no PATH falls back to the system's",
       {.argv = {"no-such-program-anywhere"}},
       enoent,
       Step::program},
      {"empty program name", {.argv = {""}}, enoent, Step::program},
      {"missing working directory",
       {.argv = {"/bin/true"}, .cwd = (dir.root() / "absent").string()},
       enoent,
       Step::directory},
      {"working directory is a file",
       {.argv = {"/bin/true"}, .cwd = plain.string()},
       "Not a directory (os error 20)",
       Step::directory},
      {"working directory is a link to itself",
       {.argv = {"/bin/true"}, .cwd = (dir.root() / "loop").string()},
       "Too many levels of symbolic links (os error 40)",
       Step::directory},
      {"program not executable", {.argv = {plain.string()}}, eacces, Step::program},
      {"found but not executable on PATH",
       {.argv = {"plain.txt"}, .env = {{"PATH", dir.root().string()}}},
       eacces,
       Step::program},
      {"directory as program", {.argv = {dir.root().string()}}, eacces, Step::program},
      {"no program format",
       {.argv = {junk.string()}},
       "Exec format error (os error 8)",
       Step::program},
      {"arguments too long",
       {.argv = {"/bin/true", std::string(1 << 20, 'x')}},
       "Argument list too long (os error 7)",
       Step::program},
      {"empty argv", {}, "argv must not be empty", Step::input},
      {"NUL in an argument",
       {.argv = {"/bin/echo", std::string("a\0b", 3)}},
       "nul byte found in provided data",
       Step::input},
      {"NUL in the environment",
       {.argv = {"/bin/true"}, .env = {{"A", std::string("x\0", 2)}}},
       "nul byte found in provided data",
       Step::input},
  };
  std::size_t before = own_fd_count();
  for (auto& c : cases) {
    c.cmd.in = Stdio::null();
    c.cmd.out = Stdio::pipe();
    auto r = spawn(c.cmd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(r.error().step(), c.step) << c.name;
  }
  // Every pipe and null device opened on the way was closed again.
  EXPECT_EQ(own_fd_count(), before);
  EXPECT_EQ(platform::process::Error::from_errno(ENOENT).message(), enoent);
  EXPECT_EQ(platform::os_error_text(ENOENT), enoent);
}

TEST(Spawn, ExactEnvironmentAndLookupThroughItsPath) {
  TempDir dir;
  dir.write("tools/greet", "#!/bin/sh\necho \"$WHO\"; pwd\n", fs::perms::owner_all);
  fs::create_directories(dir.root() / "work/bin");
  dir.write("work/bin/local", "#!/bin/sh\necho local\n", fs::perms::owner_all);
  std::string work = (dir.root() / "work").string();

  Ran env = run(Command{.argv = {"/usr/bin/env"}, .env = {{"A", "1"}, {"B", "two words"}}});
  EXPECT_EQ(env.out, "A=1\nB=two words\n");
  Ran none = run(Command{.argv = {"/usr/bin/env"}});
  EXPECT_EQ(none.out, "");

  Ran greet = run(Command{
      .argv = {"greet"},
      .env = {{"PATH", "/nonexistent:" + (dir.root() / "tools").string()}, {"WHO", "world"}},
      .cwd = work});
  EXPECT_EQ(greet.out, "world\n" + work + "\n");
  // A relative PATH entry counts from the child's working directory.
  Ran local = run(Command{.argv = {"local"}, .env = {{"PATH", "bin"}}, .cwd = work});
  EXPECT_EQ(local.out, "local\n");

  Env mine = platform::process::current_env();
  ASSERT_NE(::getenv("PATH"), nullptr);
  EXPECT_EQ(mine["PATH"], ::getenv("PATH"));
}

TEST(Spawn, StandardStreamsFromNullDescriptorsAndPipes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd rd(p[0]), wr(p[1]);
  auto child = spawn(Command{.argv = {"/bin/sh", "-c", "echo out; echo err >&2; cat"},
                             .env = {{"PATH", "/usr/bin:/bin"}},
                             .in = Stdio::null(),
                             .out = Stdio::fd(wr.get()),
                             .err = Stdio::fd(wr.get())});
  ASSERT_TRUE(child) << child.error().message();
  wr.reset();                             // the child holds its own copies
  EXPECT_EQ(read_all(rd), "out\nerr\n");  // cat read the null device's end at once
  EXPECT_EQ(child->wait()->code_or_signal(), 0);

  auto nb = spawn(Command{.argv = {"/bin/true"}, .out = Stdio::pipe(true)});
  ASSERT_TRUE(nb);
  Fd out = nb->take_stdout();
  EXPECT_NE(::fcntl(out.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(nb->take_stdout());  // taken once
  EXPECT_TRUE(nb->wait());
}

TEST(Spawn, ProcessGroupAndSession) {
  struct Case {
    Grouping grouping;
    bool own_group, own_session;
  };
  for (Case c : {Case{Grouping::inherit, false, false}, Case{Grouping::own_group, true, false},
                 Case{Grouping::new_session, true, true}}) {
    Cat cat(Command{.grouping = c.grouping});
    cat.round_trip();
    pid_t pid = cat.child.pid();
    EXPECT_EQ(::getpgid(pid), c.own_group ? pid : ::getpgrp());
    EXPECT_EQ(::getsid(pid), c.own_session ? pid : ::getsid(0));
    auto group = cat.child.signal_group(0);
    EXPECT_EQ(bool(group), c.own_group);
    EXPECT_EQ(cat.finish(), 0);
  }
}

TEST(Spawn, NewSessionWithControllingTerminal) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  char name[128];
  ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);

  // The shell reports its own view, then waits for a line so its state can be read from here.
  auto child = spawn(Command{.argv = {"/bin/sh", "-c", "tty; read x; exit 4"},
                             .env = {{"PATH", "/usr/bin:/bin"}},
                             .grouping = Grouping::new_session,
                             .terminal = slave.get()});
  ASSERT_TRUE(child) << child.error().message();
  slave.reset();
  std::string seen;
  char buf[256];
  while (seen.find('\n') == std::string::npos) {
    ssize_t n = ::read(master.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(seen, std::string(name) + "\r\n");

  pid_t pid = child->pid();
  struct stat st;
  ASSERT_EQ(::stat(name, &st), 0);
  auto f = stat_fields(pid);  // f[1] ppid, f[2] pgrp, f[3] session, f[4] tty_nr, f[5] tpgid
  EXPECT_EQ(f[2], pid);
  EXPECT_EQ(f[3], pid);
  EXPECT_EQ(f[4], static_cast<long long>(st.st_rdev));
  EXPECT_EQ(f[5], pid);  // its group is the terminal's foreground group
  EXPECT_EQ(fds_of(pid), (std::set<std::string>{"0", "1", "2"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(i)),
              fs::path(name));
  }
  ASSERT_EQ(::write(master.get(), "\n", 1), 1);
  EXPECT_EQ(child->wait()->code_or_signal(), 4);
}

TEST(Spawn, ExitStatuses) {
  struct Case {
    const char* script;
    int code_or_signal;
    std::optional<int> code, signal;
  };
  for (const Case& c : {Case{"exit 0", 0, 0, {}}, Case{"exit 3", 3, 3, {}},
                        Case{"kill -KILL $$", -9, {}, 9}, Case{"kill -TERM $$", -15, {}, 15}}) {
    auto child = spawn(Command{.argv = {"/bin/sh", "-c", c.script}});
    ASSERT_TRUE(child);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code_or_signal(), c.code_or_signal) << c.script;
    EXPECT_EQ(st->code(), c.code) << c.script;
    EXPECT_EQ(st->signal(), c.signal) << c.script;
  }
}

TEST(Spawn, ParentDeathSignalFollowsTheSpawningThread) {
  // The signal comes when the thread that spawned the child ends; without one asked for, the
  // child outlives that thread. The program never runs past a wait that only the signal ends.
  for (int sig : {SIGKILL, SIGTERM, 0}) {
    platform::process::Result<Child> child = platform::process::Error::from_errno(ECHILD);
    std::thread([&] {
      child = spawn(Command{.argv = {"/bin/sleep", "300"}, .parent_death_signal = sig});
    }).join();
    ASSERT_TRUE(child) << child.error().message();
    if (sig == 0) {
      EXPECT_FALSE(child->wait_for(200ms)->has_value());
      ASSERT_TRUE(child->signal(SIGKILL));
      sig = SIGKILL;
    }
    EXPECT_EQ(child->wait()->signal(), sig);
  }
}

// Returns once the child has terminated, without reaping it.
void await_termination(Child& child) {
  if (child.pidfd() >= 0) {
    pollfd p{child.pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!*child.terminated() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);  // no process descriptor to wait on
  }
}

TEST(Child, NeverSignalledOnceReaped) {
  auto child = spawn(Command{.argv = {"/bin/sh", "-c", "exit 7"}, .grouping = Grouping::own_group});
  ASSERT_TRUE(child);
  // Terminated but not reaped: the zombie still holds its pid and group, signals may go out.
  await_termination(*child);
  ASSERT_TRUE(*child->terminated());
  EXPECT_TRUE(child->signal_group(0));
  EXPECT_TRUE(child->signal(0));
  EXPECT_EQ(child->wait()->code_or_signal(), 7);

  const std::string esrch = "No such process (os error 3)";
  auto s = child->signal(SIGKILL);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), esrch);
  auto g = child->signal_group(SIGKILL);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), esrch);
  // The status is remembered.
  EXPECT_EQ((*child->try_wait())->code_or_signal(), 7);
  EXPECT_EQ(child->wait()->code_or_signal(), 7);
  EXPECT_TRUE(*child->terminated());

  Child empty;
  EXPECT_FALSE(empty.signal(0));
  EXPECT_FALSE(empty.try_wait());
}

TEST(Child, SignalWhileAnotherThreadWaits) {
  Cat cat(Command{.grouping = Grouping::own_group});
  cat.round_trip();
  Child& child = cat.child;
  platform::process::Result<platform::process::ExitStatus> got;
  std::thread waiter([&] { got = child.wait(); });
  // The blocked wait holds no lock the signal needs.
  EXPECT_TRUE(child.signal_group(SIGTERM));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code_or_signal(), -SIGTERM);
  EXPECT_FALSE(child.signal(SIGTERM));
}

TEST(Child, WaitForGivesUpAndThenSeesTheEnd) {
  Cat cat;
  auto early = cat.child.wait_for(30ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  EXPECT_FALSE(*cat.child.terminated());
  cat.in.reset();
  auto late = cat.child.wait_for(30s);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ((*late)->code_or_signal(), 0);
}

TEST(Child, DroppedChildIsReapedWhenItEnds) {
  pid_t pid;
  Fd in;
  {
    Cat cat;
    cat.round_trip();
    pid = cat.child.pid();
    in = std::move(cat.in);
  }  // dropped while running
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  ASSERT_TRUE(fs::exists(stat));
  in.reset();  // cat ends; the reaper must collect it
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(stat) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // nothing here to await: another thread reaps
  }
  EXPECT_FALSE(fs::exists(stat)) << "still a zombie";
}

TEST(Child, MoveKeepsOwnership) {
  auto child = spawn(Command{.argv = {"/bin/sh", "-c", "exit 2"}});
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  Child a = std::move(*child);
  EXPECT_FALSE(child->valid());
  Child b;
  b = std::move(a);
  EXPECT_EQ(b.pid(), pid);
  EXPECT_EQ(b.wait()->code_or_signal(), 2);
}

}  // namespace
