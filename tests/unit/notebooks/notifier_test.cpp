// The inotify notifier: the paths of changes in watched directories, and nothing else.
#include "notebooks/notifier.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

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
