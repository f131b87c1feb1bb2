// The keeper's work (keep_groups, run here on a thread over a pipe this test writes), and what a
// child leaves of its group and session: peek, signal_all, any_running.
#include <platform/fd.hpp>
#include <platform/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "limit.hpp"
#include "observe.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Fd;
using platform::process::Child;
using platform::process::Command;
using platform::process::Grouping;
using platform::process::spawn;
using platform::process::Stdio;

// `script` in a shell that leads a group (or session) of its own; its standard output, where
// the script says it is ready, is returned in `ready`.
Child start(const std::string& script, Grouping grouping, Fd& ready) {
  auto child =
      spawn(Command{.argv = {"/bin/sh", "-c", script}, .out = Stdio::pipe(), .grouping = grouping});
  EXPECT_TRUE(child);
  ready = child->take_stdout();
  return std::move(*child);
}

// Reads the first line the script wrote: the process id it names.
pid_t wait_ready(const Fd& out) {
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  return line.empty() ? -1 : std::stoi(line);
}

bool ended(Child& child) {
  auto got = child.wait_for(30s);
  return got && got->has_value();
}

bool ends(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!process_test::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);  // another process's child: nothing here to await
  }
  return true;
}

TEST(Keeper, EndsWhatIsStillKeptOnceItsWriterHasEnded) {
  Fd out_kept, out_released, out_stubborn, out_session;
  // A group kept to the end, one released before, one that ignores SIGTERM, and a session
  // whose member moved to a group of its own.
  Child kept = start("echo $$; exec sleep 60", Grouping::own_group, out_kept);
  Child released = start("echo $$; exec sleep 60", Grouping::own_group, out_released);
  // Its child is started before it says it is ready: what starts after the writer's end is
  // spared.
  Child stubborn =
      start("trap '' TERM; sleep 60 & echo $$; wait", Grouping::own_group, out_stubborn);
  Child session = start(
      "/usr/bin/python3 -c 'import os, time; os.setpgid(0, 0); print(os.getpid(), flush=True); "
      "time.sleep(60)' & wait",
      Grouping::new_session, out_session);
  ASSERT_EQ(wait_ready(out_kept), kept.pid());
  ASSERT_EQ(wait_ready(out_released), released.pid());
  ASSERT_EQ(wait_ready(out_stubborn), stubborn.pid());
  const pid_t moved = wait_ready(out_session);
  ASSERT_GT(moved, 0);
  ASSERT_EQ(::getpgid(moved), moved);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd reader(p[0]), writer(p[1]);
  std::thread keeper([fd = reader.get()] { platform::process::keep_groups(fd); });
  const std::string lines = "+" + std::to_string(kept.pid()) + "\n+" +
                            std::to_string(released.pid()) + "\n+" +
                            std::to_string(stubborn.pid()) + "\n+" + std::to_string(session.pid()) +
                            "\nnoise\n+x\n-" + std::to_string(released.pid()) + "\n";
  ASSERT_EQ(::write(writer.get(), lines.data(), lines.size()), ssize_t(lines.size()));
  writer.reset();
  keeper.join();

  EXPECT_TRUE(ended(kept));
  EXPECT_EQ(kept.wait()->signal(), SIGTERM);
  EXPECT_TRUE(ended(stubborn));
  EXPECT_EQ(stubborn.wait()->signal(), SIGKILL);
  EXPECT_TRUE(ends(moved));
  EXPECT_TRUE(ended(session));
  auto still = released.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE(released.signal(SIGKILL));
  EXPECT_TRUE(ended(released));
}

// The keeper ends only what its writer left: a process started in a kept session after the
// writer ended (here by the leader, once the keeper's SIGTERM reached it, in a later clock tick
// since start times come in ticks) is spared, as one that took a freed number and made itself a
// session leader would be.
TEST(Keeper, SparesWhatStartedAfterItsWriterEnded) {
  auto child =
      spawn(Command{.argv = {"/usr/bin/python3", "-c",
                             "import os, signal, subprocess, time\n"
                             "def tick():\n"
                             "    return time.clock_gettime_ns(time.CLOCK_BOOTTIME) * "
                             "os.sysconf('SC_CLK_TCK') // 10**9\n"
                             "def later(*_):\n"
                             "    now = tick()\n"
                             "    while tick() == now: time.sleep(0.001)\n"
                             "    print(subprocess.Popen(['sleep', '60']).pid, flush=True)\n"
                             "signal.signal(signal.SIGTERM, later)\n"
                             "print('ready', flush=True)\n"
                             "while True: signal.pause()\n"},
                    .env = platform::process::current_env(),
                    .out = Stdio::pipe(),
                    .grouping = Grouping::new_session});
  ASSERT_TRUE(child);
  Child& leader = *child;
  Fd out = leader.take_stdout();
  char c;
  std::string ready;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') ready += c;
  ASSERT_EQ(ready, "ready");

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd reader(p[0]), writer(p[1]);
  std::thread keeper([fd = reader.get()] { platform::process::keep_groups(fd); });
  const std::string line = "+" + std::to_string(leader.pid()) + "\n";
  ASSERT_EQ(::write(writer.get(), line.data(), line.size()), ssize_t(line.size()));
  writer.reset();
  keeper.join();
  (void)leader.signal(SIGKILL);  // should the keeper have left it: the pipe then ends
  const pid_t later = wait_ready(out);

  ASSERT_GT(later, 0);
  EXPECT_TRUE(ended(leader));
  EXPECT_EQ(leader.wait()->signal(), SIGKILL);
  EXPECT_FALSE(process_test::process_gone(later));
  ::kill(later, SIGKILL);
}

// Children ending side by side share walks of /proc: each is answered with its own session, in
// full, and none with another's.
TEST(Child, SessionsSignalledAtOnceAreEachAnsweredWithTheirOwn) {
  constexpr int n = 8;
  std::vector<Child> leaders(n);
  std::vector<pid_t> moved(n);
  for (int i = 0; i < n; ++i) {
    Fd out;
    // The leader outlives SIGTERM, so that it is still there to be held.
    leaders[i] = start(
        "trap '' TERM; /usr/bin/python3 -c 'import os, signal, time; "
        "signal.signal(signal.SIGTERM, signal.SIG_DFL); os.setpgid(0, 0); "
        "print(os.getpid(), flush=True); time.sleep(60)' & wait",
        Grouping::new_session, out);
    moved[i] = wait_ready(out);
    ASSERT_GT(moved[i], 0);
  }
  std::vector<std::size_t> held(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto got = leaders[i].signal_all(SIGTERM);
      held[i] = got ? got->size() : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    // The leader (a shell waiting) and the process in a group of its own.
    EXPECT_EQ(held[i], 2u) << i;
    EXPECT_TRUE(ends(moved[i])) << i;
    ASSERT_TRUE(leaders[i].signal(SIGKILL));
    EXPECT_TRUE(ended(leaders[i])) << i;
  }
}

TEST(Child, TheSessionIsSignalledAndLookedAtUntilTheReap) {
  Fd out;
  Child leader = start(
      "/usr/bin/python3 -c 'import os, time; os.setpgid(0, 0); print(os.getpid(), flush=True); "
      "time.sleep(60)' & exit 3",
      Grouping::new_session, out);
  const pid_t moved = wait_ready(out);
  ASSERT_GT(moved, 0);
  ASSERT_EQ(::getpgid(moved), moved);
  // The leader has ended but is not reaped: its status is there, and its session still runs.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!*leader.peek() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  auto how = leader.peek();
  ASSERT_TRUE(how && how->has_value());
  EXPECT_EQ((*how)->code(), 3);
  EXPECT_TRUE(*leader.any_running());
  ASSERT_TRUE(leader.signal_all(SIGTERM));
  EXPECT_TRUE(ends(moved));
  EXPECT_FALSE(*leader.any_running());
  EXPECT_EQ(leader.wait()->code(), 3);
  EXPECT_FALSE(*leader.any_running());
  EXPECT_FALSE(leader.signal_all(SIGTERM));  // reaped: its number is no longer its own
  EXPECT_EQ((*leader.peek())->code(), 3);
}

// Without the descriptors to list /proc, or to read the stat of a member found there, a session
// is not taken for ended: what cannot be looked at is held as running.
TEST(Child, ASessionThatCannotBeLookedAtIsTakenToRun) {
  for (int spare : {0, 1}) {  // no listing of /proc; a listing but no stat read
    Fd out;
    Child leader = start(
        "/usr/bin/python3 -c 'import os, time; os.setpgid(0, 0); print(os.getpid(), flush=True); "
        "time.sleep(60)' & wait",
        Grouping::new_session, out);
    const pid_t moved = wait_ready(out);
    ASSERT_GT(moved, 0);
    ASSERT_EQ(::getpgid(moved), moved);
    auto runs = [&] {
      process_test::FdLimit limit(spare);
      return leader.any_running();
    }();
    ASSERT_TRUE(runs) << spare;
    EXPECT_TRUE(*runs) << spare;
    ASSERT_TRUE(leader.signal_all(SIGKILL));
    EXPECT_TRUE(ends(moved)) << spare;
    EXPECT_TRUE(ended(leader)) << spare;
  }
}

}  // namespace
