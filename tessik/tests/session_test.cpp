// Pty children: start-up and its failures, output into the ring, the end and its exit code,
// input, window size, signals and closing.
#include <tessik/session.hpp>

#include <gtest/gtest.h>
#include <process/observe.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process_test::process_gone;
using process_test::threads_named;
using tessik::session::PtyCore;

constexpr std::size_t k_capacity = 1'000'000;
constexpr auto k_limit = 30s;  // generous: a loaded two-core machine under the sanitizers

const std::map<std::string, std::string> k_env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};

PtyCore start(const std::string& script, std::optional<std::string> cwd = {}) {
  auto pty = PtyCore::spawn({"/bin/sh", "-c", script}, k_env, cwd, 24, 80, k_capacity);
  EXPECT_TRUE(pty) << pty.error().message();
  return std::move(pty).value();
}

// Blocks until `done` holds, woken by the pty's change counter; false after k_limit.
template <class Pred>
bool await(const PtyCore& pty, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + k_limit;
  for (;;) {
    std::uint32_t seen = pty.seq();
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pty.wait_change(seen, left);
  }
}

std::string output(const PtyCore& pty) {
  return pty.read_from(0).bytes;
}

bool await_output(const PtyCore& pty, const std::string& needle) {
  return await(pty, [&] { return output(pty).find(needle) != std::string::npos; });
}

bool await_end(const PtyCore& pty) {
  return await(pty, [&] { return !pty.alive(); });
}

std::vector<std::string> own_fd_targets() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out.push_back(fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

// Polls a condition that no event announces (another process's or thread's end).
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + k_limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until the threads of earlier tests' sessions have ended: each ends just after the
// session it served, so counts taken before that would be off by one.
void settle() {
  ASSERT_TRUE(eventually(
      [] { return threads_named("tessik-reader") == 0 && threads_named("tessik-writer") == 0; }));
}

TEST(PtyCore, SpawnFailuresOpenNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    std::string want;
  };
  const std::string enoent = "No such file or directory (os error 2)";
  const std::vector<Case> cases = {
      {"empty argv", {}, {}, "argv must not be empty"},
      {"missing program on PATH", {"no-such-program-anywhere"}, {}, enoent},
      {"missing program by path", {"/nonexistent/prog"}, {}, enoent},
      {"missing working directory", {"/bin/true"}, "/nonexistent-directory", enoent},
  };
  settle();
  auto before = own_fd_targets();
  for (const Case& c : cases) {
    auto pty = PtyCore::spawn(c.argv, k_env, c.cwd, 24, 80, k_capacity);
    ASSERT_FALSE(pty) << c.name;
    EXPECT_EQ(pty.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(own_fd_targets().size(), before.size());
  EXPECT_EQ(threads_named("tessik-reader"), 0);
}

// Whatever the gateway has open, even without close-on-exec, stays out of the child: it has its
// terminal as descriptors 0-2 and nothing else.
TEST(PtyCore, TheChildHasOnlyItsTerminal) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // inheritable on purpose
  PtyCore pty = start("exec sleep 300");
  const fs::path fds = "/proc/" + std::to_string(pty.pid()) + "/fd";
  // The shell has become sleep once its command line says so.
  ASSERT_TRUE(eventually([&] {
    std::ifstream cmdline("/proc/" + std::to_string(pty.pid()) + "/cmdline");
    std::string s;
    std::getline(cmdline, s, '\0');
    return s == "sleep";
  }));
  // Right after the exec, sleep's loader opens and closes its libraries: what is open is read
  // until only the terminal is left, passing over an entry closed while it is read.
  std::vector<std::string> names, targets;
  const std::vector<std::string> terminal_only{"0", "1", "2"};
  (void)eventually([&] {
    names.clear();
    targets.clear();
    for (const auto& e : fs::directory_iterator(fds)) {
      std::error_code closed;
      auto target = fs::read_symlink(e.path(), closed);
      if (closed) continue;
      names.push_back(e.path().filename().string());
      targets.push_back(target.string());
    }
    std::sort(names.begin(), names.end());
    return names == terminal_only;
  });
  EXPECT_EQ(names, terminal_only);
  for (const auto& t : targets) {
    EXPECT_EQ(t.rfind("/dev/pts/", 0), 0u) << t;
    EXPECT_EQ(t, targets.front());
  }
  ::close(leak[0]);
  ::close(leak[1]);
  pty.close();
  ASSERT_TRUE(await_end(pty));
}

TEST(PtyCore, OutputFromOffsetZeroThenEndAndExitCode) {
  struct Case {
    const char* script;
    std::string out;
    std::int32_t code;
  };
  for (const Case& c :
       {Case{"printf abc; exit 3", "abc", 3}, Case{"printf 'a\\nb\\n'", "a\r\nb\r\n", 0},
        Case{"printf x; kill -KILL $$", "x", -9}, Case{"kill -TERM $$", "", -15}}) {
    SCOPED_TRACE(c.script);
    PtyCore pty = start(c.script);
    ASSERT_TRUE(await_end(pty));
    EXPECT_EQ(pty.start(), 0u);
    EXPECT_EQ(output(pty), c.out);
    EXPECT_EQ(pty.exit_code(), c.code);
    auto p = pty.read_pending(0);
    EXPECT_EQ(tessik::ring::joined(p.pieces), c.out);
    EXPECT_EQ(p.size, c.out.size());
    EXPECT_EQ(p.next, c.out.size());
    EXPECT_FALSE(p.alive);
    EXPECT_EQ(p.exit_code, c.code);
    // Reaped: the pid may belong to someone else now.
    EXPECT_FALSE(pty.signal_group(0));
  }
}

// A pump that takes the pending bytes with the end in one step never reports the end before
// the last output.
TEST(PtyCore, LastLineAlwaysPrecedesTheEnd) {
  for (int i = 0; i < 30; ++i) {
    PtyCore pty = start("printf 'last line\\n'; exit 0");
    std::string got;
    std::uint64_t pos = pty.start();
    bool ended = await(pty, [&] {
      auto p = pty.read_pending(pos);
      got += tessik::ring::joined(p.pieces);
      pos = p.next;
      return !p.alive;  // seen with the bytes of the same step: they are complete
    });
    ASSERT_TRUE(ended);
    ASSERT_EQ(got, "last line\r\n") << "run " << i;
  }
}

TEST(PtyCore, CallbackAfterEveryChunkAndOnceAtTheEnd) {
  PtyCore pty = start("read x; printf 'one'; exit 5");
  std::mutex mu;
  std::condition_variable called;
  std::vector<bool> alive_at_call;
  pty.set_callback([&] {
    bool a = pty.alive();
    std::lock_guard lk(mu);
    alive_at_call.push_back(a);
    called.notify_all();
  });
  std::uint32_t before = pty.seq();
  pty.write("\n");
  ASSERT_TRUE(await_end(pty));
  EXPECT_NE(pty.seq(), before);
  // The callback runs after the change counter moved: wait for the callback itself.
  std::unique_lock lk(mu);
  ASSERT_TRUE(called.wait_for(lk, k_limit,
                              [&] { return !alive_at_call.empty() && !alive_at_call.back(); }));
  EXPECT_GE(alive_at_call.size(), 2u);  // the echoed line and "one", then the end
  EXPECT_EQ(std::count(alive_at_call.begin(), alive_at_call.end(), false), 1);
}

TEST(PtyCore, BackgroundHolderKeepsItAlive) {
  fs::path fifo = fs::temp_directory_path() / ("tessik-fifo-" + std::to_string(::getpid()));
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The background reader inherits the terminal as its output and ignores the hangup its
  // session leader's exit causes.
  PtyCore pty = start("trap '' HUP; (read x < " + fifo.string() + ") & printf started; exit 0");
  ASSERT_TRUE(await_output(pty, "started"));
  pid_t shell = static_cast<pid_t>(pty.pid());
  ASSERT_TRUE(eventually([&] { return process_gone(shell); }));  // exited, not yet reaped
  EXPECT_TRUE(pty.alive());
  EXPECT_EQ(pty.exit_code(), std::nullopt);
  { std::ofstream(fifo) << "go\n"; }
  ASSERT_TRUE(await_end(pty));
  EXPECT_EQ(pty.exit_code(), 0);
  ::unlink(fifo.c_str());
}

TEST(PtyCore, EmptyWriteStampsActivity) {
  PtyCore pty = start("read x");
  double spawned = pty.last_activity();
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  double before = now();
  EXPECT_TRUE(pty.write(""));
  double after = now();
  EXPECT_LE(spawned, before);
  EXPECT_GE(pty.last_activity(), before - 0.001);
  EXPECT_LE(pty.last_activity(), after + 0.001);
  pty.write("\n");
  ASSERT_TRUE(await_end(pty));
}

TEST(PtyCore, InputWindowSizeAndWorkingDirectory) {
  fs::path dir = fs::canonical(fs::temp_directory_path());
  PtyCore pty = start("stty size; read a; stty size; read b; echo \"<$b>\"; pwd", dir.string());
  ASSERT_TRUE(await_output(pty, "24 80\r\n"));
  pty.resize(40, 120);
  pty.write("go\n");
  ASSERT_TRUE(await_output(pty, "40 120\r\n"));
  pty.write("hello\n");
  ASSERT_TRUE(await_end(pty));
  EXPECT_NE(output(pty).find("<hello>\r\n" + dir.string() + "\r\n"), std::string::npos)
      << output(pty);
  EXPECT_EQ(pty.exit_code(), 0);
}

// Input the terminal cannot take at once waits for the session's writer, in order, and never
// holds the caller.
TEST(PtyCore, InputInOrderWithoutBlockingTheCaller) {
  constexpr std::size_t k_pieces = 200, k_piece = 1000;
  // The child reads nothing for a second, so the terminal fills up and the rest must queue.
  PtyCore pty = start("stty raw -echo; printf ready; sleep 1; exec head -c " +
                      std::to_string(k_pieces * k_piece));
  ASSERT_TRUE(await_output(pty, "ready"));
  std::string sent;
  std::mutex mu;
  std::vector<std::size_t> done_order;
  std::size_t queued = 0;
  for (std::size_t i = 0; i < k_pieces; ++i) {
    std::string piece(k_piece, static_cast<char>('a' + i % 26));
    piece.replace(0, std::to_string(i).size(), std::to_string(i));
    sent += piece;
    bool now = pty.write(piece, [&, i] {
      std::lock_guard lk(mu);
      done_order.push_back(i);
    });
    queued += !now;
  }
  ASSERT_TRUE(await_end(pty));
  EXPECT_EQ(output(pty), "ready" + sent);
  EXPECT_GT(queued, 0u) << "the terminal took everything at once; the writer went untested";
  std::lock_guard lk(mu);
  EXPECT_EQ(done_order.size(), queued);
  EXPECT_TRUE(std::is_sorted(done_order.begin(), done_order.end()));
}

TEST(PtyCore, CloseDropsQueuedInputAndHangsUp) {
  PtyCore pty = start("printf ready; exec sleep 300");
  ASSERT_TRUE(await_output(pty, "ready"));
  std::promise<void> dropped;
  auto t0 = std::chrono::steady_clock::now();
  bool now = pty.write(std::string(1 << 20, 'x'), [&] { dropped.set_value(); });
  EXPECT_FALSE(now);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // no waiting for a reader
  pty.close();
  EXPECT_EQ(dropped.get_future().wait_for(k_limit), std::future_status::ready);
  ASSERT_TRUE(await_end(pty));
  EXPECT_EQ(pty.exit_code(), -SIGHUP);  // the hangup ended sleep
  EXPECT_TRUE(pty.write("late"));       // dropped, nothing to wait for
  pty.resize(10, 10);                   // ignored
  pty.close();                          // idempotent
}

TEST(PtyCore, SignalReachesTheWholeGroup) {
  PtyCore pty = start("sleep 300 & echo $!; wait");
  ASSERT_TRUE(await_output(pty, "\r\n"));
  pid_t sleeper = std::stoi(output(pty));
  EXPECT_TRUE(pty.signal_group(SIGTERM));
  ASSERT_TRUE(await_end(pty));
  EXPECT_EQ(pty.exit_code(), -SIGTERM);
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }));
}

// A job that ignores the hangup outlives the session, but no longer holds its reader thread or
// its pty.
TEST(PtyCore, CloseReleasesTheSessionWhileAJobLivesOn) {
  settle();
  auto fds = own_fd_targets().size();
  pid_t job;
  {
    PtyCore pty = start("trap '' HUP; sleep 300 & echo $!; exit 0");
    ASSERT_TRUE(await_output(pty, "\r\n"));
    job = std::stoi(output(pty));
    pid_t shell = static_cast<pid_t>(pty.pid());
    ASSERT_TRUE(eventually([&] { return process_gone(shell); }));
    EXPECT_TRUE(pty.alive());  // the job holds the terminal
    EXPECT_EQ(threads_named("tessik-reader"), 1);
    pty.close();
    for (const auto& t : own_fd_targets()) EXPECT_NE(t, "/dev/ptmx");
    ASSERT_TRUE(await_end(pty));
    EXPECT_EQ(pty.exit_code(), 0);
  }
  EXPECT_TRUE(eventually([&] { return threads_named("tessik-reader") == 0; }));
  EXPECT_EQ(own_fd_targets().size(), fds);
  EXPECT_FALSE(process_gone(job));
  ::kill(job, SIGKILL);
}

TEST(PtyCore, WaitChangeTimesOut) {
  PtyCore pty = start("read x");
  std::uint32_t seen = pty.seq();
  EXPECT_FALSE(pty.wait_change(seen, 20ms));
  pty.write("\n");
  EXPECT_TRUE(await_end(pty));
}

}  // namespace
