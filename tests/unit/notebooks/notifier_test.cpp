// The inotify notifier: the paths of changes in watched directories, and nothing else.
#include "notebooks/notifier.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvar::watch {
namespace {

namespace fs = std::filesystem;

// Collects what the notifier's thread reports.
class Seen {
 public:
  void add(fs::path p) {
    std::lock_guard lock(lock_);
    paths_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits (generously) until `p` was reported.
  bool wait_for(const fs::path& p) {
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::find(paths_.begin(), paths_.end(), p) != paths_.end(); });
  }
  std::vector<fs::path> take() {
    std::lock_guard lock(lock_);
    return std::exchange(paths_, {});
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<fs::path> paths_;
};

// The names of this process's threads, as a process listing shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    out.push_back(name);
  }
  return out;
}

// Its thread bears its name from the start, not once it first runs: on a busy machine that may
// be long after, and a thread seen meanwhile under the process's name was taken for another.
TEST(Notifier, ItsThreadIsNamedBeforeItFirstRuns) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  // On this thread's processor alone, the new thread waits until this one gives way.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::vector<std::unique_ptr<Notifier>> made;
  for (int i = 0; i < 8; ++i) made.push_back(Notifier::create([](fs::path) {}));
  const auto names = thread_names();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  for (const auto& n : made) ASSERT_TRUE(n);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tolvar-inotify"), 8)
      << ::testing::PrintToString(names);
}

TEST(Notifier, ReportsChangesInWatchedDirectoriesOnly) {
  tolvar::test_support::TestDir dir("tolvar-notifier-test");
  const fs::path& base = dir.path();
  fs::create_directories(base / "a" / "deep");
  fs::create_directories(base / "b");
  Seen seen;
  auto n = Notifier::create([&seen](fs::path p) { seen.add(std::move(p)); });
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->watch(base / "a"));
  ASSERT_TRUE(n->watch(base / "a"));  // once is enough
  EXPECT_FALSE(n->watch(base / "missing"));

  std::ofstream(base / "b" / "x") << "x";           // not watched
  std::ofstream(base / "a" / "deep" / "y") << "y";  // not recursive
  std::ofstream(base / "a" / "n.ipynb") << "{}";
  ASSERT_TRUE(seen.wait_for(base / "a" / "n.ipynb"));
  for (const auto& p : seen.take()) {
    EXPECT_TRUE(p == base / "a" / "n.ipynb" || p == base / "a" / "deep") << p;
  }

  // Unwatched, the directory reports nothing more; watched again, it does.
  n->unwatch(base / "a");
  std::ofstream(base / "a" / "quiet") << "q";
  ASSERT_TRUE(n->watch(base / "b"));
  std::ofstream(base / "b" / "z") << "z";
  ASSERT_TRUE(seen.wait_for(base / "b" / "z"));
  // (The first file's later events may still come in.)
  for (const auto& p : seen.take()) EXPECT_NE(p, base / "a" / "quiet");

  n.reset();  // stops its thread
}

}  // namespace
}  // namespace tolvar::watch
