// Running a chain's process: both streams read together, the output cap, exit statuses, spawn
// failures, and the process group ended at the time limit or when the caller lets go.
#include "exec/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <process/observe.hpp>

#include "async/harness.hpp"
#include "support/scratch.hpp"

namespace tolvar::exec {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using async_test::run_io;
using namespace asio::experimental::awaitable_operators;

// A scratch folder of the test's own.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tolvar::test_support::scratch_dir("exec-run"); }
  void TearDown() override { fs::remove_all(dir_); }

  Chain bash(std::string script,
             std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    return Chain{.argv = {"bash", "-c", std::move(script)}, .cwd = dir_.native(), .limit = limit};
  }

  // Waits until the chain has made `name` in the folder.
  asio::awaitable<void> appears(std::string name) {
    co_await tolvar::test_support::appears(dir_ / name);
  }

  // Runs `script` as another user until it makes "ready", then lets go of it: what it wrote into
  // "signals" as it was ended.
  std::string signals_when_let_go(std::string script) {
    run_io(2, [&]() -> asio::awaitable<void> {
      auto spec = bash(std::move(script));
      spec.as_user = true;
      auto got = co_await (run(std::move(spec)) || appears("ready"));
      EXPECT_EQ(got.index(), 1u);
    });
    std::ifstream signals(dir_ / "signals");
    return {std::istreambuf_iterator<char>(signals), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// A sleep no other test runs: "sleep 1000.<pid><n>".
std::string marked_sleep(int n) {
  return "sleep 1000." + std::to_string(::getpid()) + std::to_string(n);
}

// Live processes (zombies aside) whose command line holds `needle`.
std::vector<pid_t> running(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (args.find(needle) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (!process_test::process_gone(pid)) out.push_back(pid);
  }
  return out;
}

// Whether every process holding `needle` ends within a generous time.
bool all_end(const std::string& needle) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!running(needle).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(RunTest, AnswersBothStreamsAndTheExitStatus) {
  run_io(2, [&]() -> asio::awaitable<void> {
    auto got = co_await run(bash("printf out; printf err >&2; exit 3"));
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->out, "out");
    EXPECT_EQ(got->err, "err");
    CO_ASSERT_TRUE(got->status.has_value());
    EXPECT_EQ(got->status->code_or_signal(), 3);
    EXPECT_FALSE(got->truncated);
  });
}

TEST_F(RunTest, ReadsTheStreamsTogetherSoNeitherPipeFillsUp) {
  run_io(2, [&]() -> asio::awaitable<void> {
    auto got = co_await run(bash(
        "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 1000 /dev/zero >&2"));
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->out.size(), 2'000'000u);
    EXPECT_EQ(got->err.size(), 3'001'000u);
    EXPECT_EQ(got->status->code_or_signal(), 0);
  });
}

TEST_F(RunTest, KeepsTheFirstBytesUpToTheCapAndReadsTheRest) {
  struct Case {
    int bytes;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {{0, 0, false},
                        {999, 999, false},
                        {1000, 1000, false},
                        {1001, 1000, true},
                        {500'000, 1000, true}};
  std::string pattern;
  while (pattern.size() < 1000) pattern += "abcdefghi\n";
  for (const auto& c : cases) {
    run_io(2, [&]() -> asio::awaitable<void> {
      auto spec = bash("yes abcdefghi | head -c " + std::to_string(c.bytes) + "; printf x >&2");
      spec.cap = 1000;
      auto got = co_await run(std::move(spec));
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->out, pattern.substr(0, c.kept)) << c.bytes;
      EXPECT_EQ(got->err, "x");
      EXPECT_EQ(got->truncated, c.truncated) << c.bytes;
      // The writer was never blocked: it ran to its end.
      EXPECT_EQ(got->status->code_or_signal(), 0) << c.bytes;
    });
  }
}

TEST_F(RunTest, ASignalEndingTheShellIsItsNegatedNumber) {
  run_io(2, [&]() -> asio::awaitable<void> {
    auto got = co_await run(bash("kill -TERM $$"));
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status->code_or_signal(), -SIGTERM);
  });
}

TEST_F(RunTest, AStartThatFailsIsASpawnFailure) {
  Chain missing_program = bash("true");
  missing_program.argv = {"/nonexistent/program"};
  Chain missing_folder = bash("true");
  missing_folder.cwd = (dir_ / "missing").native();
  for (Chain* chain : {&missing_program, &missing_folder}) {
    run_io(1, [&]() -> asio::awaitable<void> {
      auto got = co_await run(std::move(*chain));
      CO_ASSERT_TRUE(!got.has_value());
      EXPECT_EQ(got.error().message(), "spawn failed: No such file or directory (os error 2)");
    });
  }
}

TEST_F(RunTest, AtTheLimitTheGroupIsKilledAndNothingIsAnswered) {
  const std::string sleeper = marked_sleep(1);
  run_io(2, [&]() -> asio::awaitable<void> {
    auto got = co_await run(
        bash(sleeper + " & echo early; echo late >&2; wait", std::chrono::milliseconds(300)));
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->status.has_value());
    EXPECT_EQ(got->out, "");
    EXPECT_EQ(got->err, "");
  });
  EXPECT_TRUE(all_end(sleeper));
}

TEST_F(RunTest, ABackgroundProcessHoldingThePipesIsWaitedForUntilTheLimit) {
  const std::string sleeper = marked_sleep(2);
  run_io(2, [&]() -> asio::awaitable<void> {
    auto got = co_await run(bash(sleeper + " & true", std::chrono::milliseconds(300)));
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->status.has_value());
  });
  EXPECT_TRUE(all_end(sleeper));
}

TEST_F(RunTest, ACallerThatLetsGoEndsTheGroup) {
  const std::string sleeper = marked_sleep(3);
  run_io(2, [&]() -> asio::awaitable<void> {
    auto got = co_await (run(bash(sleeper + " & touch ready; wait")) || appears("ready"));
    EXPECT_EQ(got.index(), 1u);
  });
  // run_io returned once the task finishing the group had reaped its leader.
  EXPECT_TRUE(all_end(sleeper));
}

TEST_F(RunTest, ForAnotherUserTheGroupIsAskedFirstAndKilledWhenItDoesNotListen) {
  const std::string sleeper = marked_sleep(4);
  // The leader notes SIGTERM and goes on; its child ignores it. The child makes "ready" once it
  // ignores the signal (and so after the leader's trap is set), whatever the pace.
  EXPECT_EQ(signals_when_let_go("trap 'echo TERM >> signals' TERM; (trap '' TERM; touch ready; "
                                "exec " +
                                sleeper + ") & while :; do wait; done"),
            "TERM\n");
  EXPECT_TRUE(all_end(sleeper));
}

// Asked to end, a group may still say so on its output: the pipes stay open until it has ended,
// or the write would kill it with SIGPIPE before it could clean up.
TEST_F(RunTest, AGroupAskedToEndMayStillWriteItsOutput) {
  const std::string sleeper = marked_sleep(5);
  EXPECT_EQ(signals_when_let_go(
                "trap 'echo stopping; echo stopping >&2; echo TERM >> signals; exit' TERM; " +
                sleeper + " & touch ready; wait"),
            "TERM\n");
  EXPECT_TRUE(all_end(sleeper));
}

}  // namespace
}  // namespace tolvar::exec
