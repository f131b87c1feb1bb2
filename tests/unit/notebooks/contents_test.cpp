// The contents helpers (request paths, unique names, the listing) and the watcher's writes and
// moves of files and of held notebooks.
#include "notebooks/contents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <platform/json.hpp>
#include <platform/unicode.hpp>

#include "support/test_dir.hpp"
#include "support/watch_fixture.hpp"

namespace tolvar::test_support {
namespace {

namespace fs = std::filesystem;

class ContentsTest : public WatchFixture {
 protected:
  std::shared_ptr<mux::KernelMux> bound(const std::string& rel) {
    auto mux = kernel(rel);
    EXPECT_TRUE(watch_->bind_blocking(mux));
    return mux;
  }

  bool held(const std::string& rel) {
    auto lock = watch_->lock_map();
    return lock.map().contains(rel);
  }

  watch::Result<void> rename(const std::string& from, std::string_view to) {
    auto lock = watch_->lock_map();
    return watch_->rename_locked(lock, from, to);
  }
};

TEST(ContentsParse, SplitsFieldsAndRefusesPathsThatAreNotCanonical) {
  TestDir dir("tolvar-contents-parse");
  auto req = contents::parse(dir.path(), "a/b.txt", std::string_view("a,,content"), true);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->rel, "a/b.txt");
  EXPECT_EQ(req->abs, dir.path() / "a/b.txt");
  EXPECT_EQ(req->fields, (std::vector<std::string>{"a", "", "content"}));
  EXPECT_TRUE(req->unique);
  auto empty = contents::parse(dir.path(), "", std::string_view(""), false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fields, std::vector<std::string>{""});
  EXPECT_EQ(empty->abs, dir.path());
  EXPECT_TRUE(contents::parse(dir.path(), "x", std::nullopt, false)->fields.empty());
  for (const char* bad : {"a//b", "a/", "/a", "./a", "a/../b"}) {
    auto r = contents::parse(dir.path(), bad, std::nullopt, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400u) << bad;
  }
}

TEST_F(ContentsTest, UniqueNamesPassOverFilesLinksAndHeldNotebooks) {
  write_file(root_ / "d/notes.txt", "x");
  ASSERT_EQ(::symlink("nowhere", (root_ / "d/notes_1.txt").c_str()), 0);
  auto mux = bound("d/notes_2.txt");  // held, no file
  for (auto [rel, want] : {std::pair<const char*, const char*>{"d/notes.txt", "d/notes_3.txt"},
                           {"d/fresh.txt", "d/fresh.txt"}}) {
    auto req = contents::parse(root_, rel, std::nullopt, true);
    ASSERT_TRUE(req);
    auto chosen = contents::uniquify(*watch_, *req);
    EXPECT_EQ(chosen.rel, want);
    EXPECT_EQ(chosen.abs, root_ / want);
  }
  write_file(root_ / "x.tar.gz", "");
  write_file(root_ / ".env", "");
  write_file(root_ / "notes", "");
  for (auto [rel, want] : {std::pair<const char*, const char*>{"x.tar.gz", "x.tar_1.gz"},
                           {".env", ".env_1"},
                           {"notes", "notes_1"}}) {
    auto chosen = contents::uniquify(*watch_, *contents::parse(root_, rel, std::nullopt, true));
    EXPECT_EQ(chosen.rel, want);
  }
  // Without the flag the name stays, taken or not.
  EXPECT_EQ(contents::uniquify(*watch_, *contents::parse(root_, ".env", std::nullopt, false)).rel,
            ".env");
}

// The listing as the models make it: the folder's entries in its own order, links followed and
// those pointing nowhere left out, each entry's model, sorted stably by the model's name.
std::string listing_of_models(const fs::path& dir, const std::string& rel) {
  std::vector<files::ContentsModel> models;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (name == "." || name == ".." || ::stat((dir / name).c_str(), &st) != 0) continue;
      models.push_back(files::model_from_stat(name, rel.empty() ? name : rel + "/" + name, st));
    }
    ::closedir(d);
  }
  std::stable_sort(models.begin(), models.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out = "[";
  for (const auto& m : models) {
    if (out.size() > 1) out += ',';
    out += platform::json::to_string(files::to_json(m));
  }
  return out + "]";
}

// The names the listing of `dir` gives, after checking that it is the models' listing.
std::vector<std::string> listed_names(const fs::path& dir, const std::string& rel) {
  std::string text = "x";  // appended to what is there
  EXPECT_TRUE(contents::write_listing(text, dir, rel));
  const std::string want = "x" + listing_of_models(dir, rel);
  if (text != want) {
    // Big listings: only where they part.
    const auto at = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.end(), want.begin(), want.end()).first - text.begin());
    const std::size_t from = at < 200 ? 0 : at - 200;
    ADD_FAILURE() << "the listings part at byte " << at << "\n  written: " << text.substr(from, 400)
                  << "\n  models:  " << want.substr(from, 400);
  }
  std::vector<std::string> names;
  auto parsed = platform::json::parse(std::string_view(text).substr(1));
  if (!parsed || !parsed->if_array()) {
    ADD_FAILURE() << "not a JSON array";
    return names;
  }
  for (const auto& entry : *parsed->if_array()) {
    names.emplace_back(entry.if_object()->find("name")->if_string()->view());
  }
  return names;
}

TEST_F(ContentsTest, TheListingSortsByBytesAndLeavesOutDanglingLinks) {
  for (const char* name : {"b", "a.txt", "B", ".hidden", "n.ipynb", "\xc3\xa9.txt", "z.txt"}) {
    write_file(root_ / "l" / name, "xy");
  }
  fs::create_directories(root_ / "l/a");
  ASSERT_EQ(::symlink("nowhere", (root_ / "l/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("b", (root_ / "l/link").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root_ / "l/dirlink").c_str()), 0);
  EXPECT_EQ(listed_names(root_ / "l", "l"),
            (std::vector<std::string>{".hidden", "B", "a", "a.txt", "b", "dirlink", "link",
                                      "n.ipynb", "z.txt", "\xc3\xa9.txt"}));
  std::string missing;
  EXPECT_FALSE(contents::write_listing(missing, root_ / "missing", "missing"));
  EXPECT_EQ(missing, "");
  fs::create_directories(root_ / "empty");
  EXPECT_TRUE(listed_names(root_ / "empty", "empty").empty());
  // At the root: no "/" before the names.
  const auto at_root = listed_names(root_, "");
  EXPECT_NE(std::find(at_root.begin(), at_root.end(), "l"), at_root.end());
}

// A big folder is read and stat'ed on several threads: the order must still be the bytes' order,
// names that decode alike keep the folder's order among themselves, and nothing is lost.
TEST_F(ContentsTest, ABigListingKeepsTheOrderOfASmallOne) {
  const fs::path big = root_ / "big";
  fs::create_directories(big);
  constexpr int files = 26'000;  // enough for every helper thread
  for (int i = 0; i < files; ++i) {
    // Names sharing long heads, in an order unlike the sorted one.
    const std::string name = "same-head-" + std::to_string((i * 7919) % files) + ".txt";
    const int fd = ::open((big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Three names that decode to the same text (their sizes tell them apart), and a link
  // pointing nowhere.
  write_file(big / "t\xff.txt", "x");
  write_file(big / "t\xef\xbf\xbd.txt", "xx");
  write_file(big / "t\xfe.txt", "xxx");
  ASSERT_EQ(::symlink("nowhere", (big / "dangling").c_str()), 0);
  const auto names = listed_names(big, "big");
  EXPECT_EQ(names.size(), static_cast<std::size_t>(files) + 3);
}

TEST_F(ContentsTest, WritesWithoutOverwriteNeverReplaceAnything) {
  ASSERT_EQ(::symlink("target", (root_ / "link").c_str()), 0);
  auto r = watch_->write("link", "x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 409u);
  EXPECT_EQ(r.error().message(), "destination exists");
  EXPECT_FALSE(fs::exists(root_ / "target"));
  auto created = watch_->write("new/f.txt", "one", false);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_FALSE(watch_->write("new/f.txt", "two", false));
  auto replaced = watch_->write("new/f.txt", "two", true);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(read_file(root_ / "new/f.txt"), "two");
}

TEST_F(ContentsTest, WritesToAHeldNotebookReplaceItInMemory) {
  write_file(root_ / "h.ipynb", one_cell);
  auto mux = bound("h.ipynb");
  auto refused = watch_->write("h.ipynb", "not json", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 409u);
  EXPECT_EQ(refused.error().message(), "cannot parse as a notebook");
  EXPECT_EQ(watch_->write("h.ipynb", one_cell, false).error().message(), "destination exists");
  auto written = watch_->write("h.ipynb", R"({"cells":[{"id":"n"}]})", true);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  // Written out in its stored form before the write returns, not left to the loop.
  const std::string stored = "{\n \"cells\": [\n  {\n   \"id\": \"n\"\n  }\n ]\n}\n";
  EXPECT_EQ(read_file(root_ / "h.ipynb"), stored);
  auto nb = watch_->held("h.ipynb");
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->find("cells")->if_array()->size(), 1u);
  ASSERT_TRUE(watch_->write_now_blocking("h.ipynb", false));
  EXPECT_EQ(read_file(root_ / "h.ipynb"), stored);
}

TEST_F(ContentsTest, MovesRefuseWhatTheyWouldReplaceOrCannotDo) {
  write_file(root_ / "a.txt", "a");
  write_file(root_ / "b.txt", "b");
  write_file(root_ / "d/in.txt", "i");
  ASSERT_EQ(::symlink("nowhere", (root_ / "dangling").c_str()), 0);
  auto mux = bound("gone.ipynb");  // held without a file
  struct Case {
    const char* from;
    const char* to;
    unsigned status;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a.txt", "b.txt", 409, "destination exists"},
           {"a.txt", "a.txt", 409, "destination exists"},
           {"a.txt", "dangling", 409, "destination exists"},
           {"a.txt", "gone.ipynb", 409, "destination exists"},
           {"missing", "m", 404, "no such file"},
           {"d", "d/e", 400, "cannot move a directory into itself"},
           {"a.txt", "x//y", 400, "use a canonical root-relative path"},
           {"a.txt", "../y", 400, "path escapes the served root"},
       }) {
    auto r = rename(c.from, c.to);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error().status(), c.status) << c.to;
    EXPECT_EQ(r.error().message(), c.text) << c.to;
  }
  EXPECT_EQ(read_file(root_ / "b.txt"), "b");
  EXPECT_EQ(fs::read_symlink(root_ / "dangling"), "nowhere");
  ASSERT_TRUE(rename("d", "de"));
  EXPECT_EQ(read_file(root_ / "de/in.txt"), "i");
  ASSERT_TRUE(rename("a.txt", "new/dir/a.txt"));
  EXPECT_EQ(read_file(root_ / "new/dir/a.txt"), "a");
}

TEST_F(ContentsTest, MovesCarryHeldNotebooksAlongAlsoInsideMovedFolders) {
  write_file(root_ / "d/h.ipynb", one_cell);
  write_file(root_ / "d/sub/k.ipynb", one_cell);
  write_file(root_ / "dx/other.ipynb", one_cell);
  auto h = bound("d/h.ipynb");
  auto k = bound("d/sub/k.ipynb");
  auto other = bound("dx/other.ipynb");
  ASSERT_TRUE(rename("d/h.ipynb", "d/h2.ipynb"));
  EXPECT_EQ(h->path(), "d/h2.ipynb");
  ASSERT_TRUE(rename("d", "e"));
  EXPECT_EQ(h->path(), "e/h2.ipynb");
  EXPECT_EQ(k->path(), "e/sub/k.ipynb");
  EXPECT_EQ(other->path(), "dx/other.ipynb");  // "dx" is not inside "d"
  EXPECT_TRUE(held("e/h2.ipynb") && held("e/sub/k.ipynb") && held("dx/other.ipynb"));
  EXPECT_FALSE(held("d/h.ipynb") || held("d/h2.ipynb") || held("d/sub/k.ipynb"));
  // A save of a moved notebook goes to its new place; the old folder is not made again.
  {
    auto lock = watch_->lock_map();
    lock.map().at("e/sub/k.ipynb").dirty = true;
  }
  ASSERT_TRUE(watch_->write_now_blocking("", true));
  EXPECT_FALSE(fs::exists(root_ / "d"));
  EXPECT_TRUE(fs::exists(root_ / "e/sub/k.ipynb"));
}

}  // namespace
}  // namespace tolvar::test_support
