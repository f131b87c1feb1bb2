// Which notebooks autorun finds in its folder.
#include "app/autorun.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <async/harness.hpp>

#include "support/test_dir.hpp"

namespace tolvar::autorun {
namespace {

using tolvar::test_support::TestDir;

namespace fs = std::filesystem;

class FindNotebooks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "auto" / "sub");
    fs::create_directories(root_ / "auto" / "dir.ipynb");
    for (const char* name : {"b.ipynb", "a.ipynb", "A.ipynb", "X.IPYNB", ".ipynb", "n.ipynb.bak",
                             "sub/c.ipynb", "target"}) {
      std::ofstream(root_ / "auto" / name) << "{}";
    }
    fs::create_symlink("target", root_ / "auto" / "link.ipynb");
    fs::create_symlink("nowhere", root_ / "auto" / "dangling.ipynb");
  }
  TestDir dir_{"tolvar-autorun-test"};
  const fs::path& root_ = dir_.path();
};

TEST_F(FindNotebooks, RegularNotebookFilesDirectlyInTheFolderSortedByBytes) {
  const std::vector<std::string> expected = {"auto/A.ipynb", "auto/a.ipynb", "auto/b.ipynb",
                                             "auto/link.ipynb"};
  for (const char* dir : {"auto", "/auto", "auto/", "//auto"}) {
    auto found = find_notebooks(root_, dir);
    EXPECT_FALSE(found.failure) << dir;
    EXPECT_EQ(found.notebooks, expected) << dir;
  }
}

TEST_F(FindNotebooks, FoldersThatGiveNothing) {
  auto escapes = find_notebooks(root_, "../x");
  EXPECT_EQ(escapes.failure, "path escapes the served root");
  auto missing = find_notebooks(root_, "nothing/here");
  EXPECT_FALSE(missing.failure);
  EXPECT_TRUE(missing.notebooks.empty());
  auto file = find_notebooks(root_, "auto/a.ipynb");
  EXPECT_EQ(file.failure, "Not a directory (os error 20)");
  EXPECT_TRUE(file.notebooks.empty());
}

// The launch specification is JSON: a notebook whose folder cannot be spelled in it ends its
// run before any kernel is made (the state has no registry to make one with).
TEST(AutorunNotebook, AFolderThatIsNoTextEndsTheRun) {
  AppState state;
  state.root = std::make_shared<const fs::path>("/srv/not-utf8-\xff");
  auto [flag, rx] = platform::async::watch_channel<bool>(false);
  std::optional<std::string> failed;
  // clang 14 cannot capture a structured binding: the receiver is captured through a reference.
  async_test::run_io(1, [&, &rx = rx]() -> boost::asio::awaitable<void> {
    failed = co_await notebook(state, "auto/n.ipynb", rx);
  });
  EXPECT_EQ(failed, "notebook folder is not valid UTF-8");
}

}  // namespace
}  // namespace tolvar::autorun
