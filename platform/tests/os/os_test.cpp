#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <platform/file.hpp>
#include <platform/os_error.hpp>
#include <platform/uuid.hpp>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "platform-os-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(OsError, Texts) {
  EXPECT_EQ(platform::errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::os_error_text(std::error_code(EACCES, std::generic_category())),
            "Permission denied (os error 13)");
}

TEST(Uuid, Forms) {
  const std::regex hyphenated(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string a = platform::uuid_v4(), b = platform::uuid_v4_hex();
    EXPECT_TRUE(std::regex_match(a, hyphenated)) << a;
    EXPECT_TRUE(std::regex_match(b, hex)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ReadFile, RegularFilesWholeAndNothingElse) {
  TempDir dir;
  const fs::path file = dir.path() / "f.txt";
  write(file, std::string("two\0lines\n", 10));
  EXPECT_EQ(platform::read_file(file), std::string("two\0lines\n", 10));
  write(dir.path() / "empty", "");
  EXPECT_EQ(platform::read_file(dir.path() / "empty"), "");
  EXPECT_EQ(platform::regular_file_size(file), 10u);

  // A FIFO without a writer would block a plain reader for good.
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = platform::read_file(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FileError::Kind::not_regular);
  EXPECT_EQ(r.error().message(), "not a regular file");

  r = platform::read_file(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(r.error().reason(), "Is a directory");

  r = platform::read_file(dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");

  r = platform::read_file(dir.path() / std::string("f.txt\0x", 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os, std::errc::no_such_file_or_directory);

  r = platform::read_file(file, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file too large: 10 bytes (at most 9)");
  EXPECT_EQ(platform::read_file(file, 10).value().size(), 10u);
  EXPECT_FALSE(platform::regular_file_size(file, 9));
}

TEST(AtomicWrite, ReplacesKeepsModeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "sub" / "nb.ipynb";
  ASSERT_TRUE(platform::atomic_write(target, "one"));
  EXPECT_EQ(platform::read_file(target), "one");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(platform::atomic_write(target, "two"));
  EXPECT_EQ(platform::read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);

  // A directory in the way: the failure leaves nothing behind.
  fs::create_directory(dir.path() / "d");
  auto failed = platform::atomic_write(dir.path() / "d", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(AtomicWrite, TemporaryNames) {
  const std::regex digits("[0-9a-f]{32}");
  const std::pair<const char*, const char*> cases[] = {{"/r/nb.ipynb", "/r/nb.tmp-"},
                                                       {"/r/Makefile", "/r/Makefile.tmp-"},
                                                       {"/r/a.tar.gz", "/r/a.tar.tmp-"},
                                                       {"/r/.bashrc", "/r/.bashrc.tmp-"}};
  for (auto [target, prefix] : cases) {
    std::string t = platform::temp_sibling(target).native();
    ASSERT_TRUE(t.starts_with(prefix)) << t;
    EXPECT_TRUE(std::regex_match(t.substr(std::string_view(prefix).size()), digits)) << t;
    EXPECT_TRUE(platform::is_temp_sibling(t)) << t;
  }
  const std::string hex(32, 'a');
  for (const std::string& other : std::vector<std::string>{
           "/r/nb.ipynb", "/r/tmp-" + hex, "/r/nb.tmp-" + hex + "0", "/r/nb.tmp-" + hex.substr(1),
           "/r/nb.tmp-" + std::string(32, 'A'), "/r/nb.tmp-" + hex + "/x"}) {
    EXPECT_FALSE(platform::is_temp_sibling(other)) << other;
  }
}

TEST(AtomicWrite, StampedIsTheModificationTimeOfTheWrittenFile) {
  TempDir dir;
  const fs::path target = dir.path() / "nb.ipynb";
  for (int i = 0; i < 3; ++i) {
    auto stamp = platform::atomic_write_stamped(target, std::string(i + 1, 'x'));
    ASSERT_TRUE(stamp);
    ASSERT_TRUE(*stamp);
    EXPECT_EQ(**stamp, platform::modified_time(target));
  }
  EXPECT_FALSE(platform::modified_time(dir.path() / "missing"));
  fs::create_directory(dir.path() / "d");
  EXPECT_FALSE(platform::atomic_write_stamped(dir.path() / "d", "x"));
}

}  // namespace
