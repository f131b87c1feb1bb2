#include "files/files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolvar::files::Errc;
using namespace std::string_literals;

// A fresh directory per test: root/ holds the served tree, outside/ lies next to it.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvar-files-XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "d");
    fs::create_directories(base_ / "outside");
    write(root_ / "d" / "f.txt", "hello");
    write(root_ / "f", "plain");
    fs::create_directory_symlink("d", root_ / "ln");              // alias inside the root
    fs::create_directory_symlink(root_ / "d", root_ / "abs_in");  // absolute, still inside
    fs::create_directory_symlink(base_ / "outside", root_ / "out");
    fs::create_directory_symlink("..", root_ / "up");
    fs::create_symlink("nothing", root_ / "dangling");
    fs::create_directory_symlink("root", base_ / "rootlink");  // the root reached via a link
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The canonical root ("/tmp" may itself be a link on some systems).
  fs::path croot() const { return fs::canonical(root_); }

  fs::path base_, root_;
};

// What a call should give: a path (as text, compared exactly) or an error message.
struct Expect {
  const char* rel;
  const char* path;     // relative to the root in question; nullptr when an error is expected
  const char* message;  // the error's message
};

const char* const k_escapes = "path escapes the served root";
const char* const k_not_canonical = "use a canonical root-relative path";
const char* const k_alias = "path aliases are not supported; use the canonical path";
const char* const k_not_found = "No such file or directory (os error 2)";
const char* const k_not_dir = "Not a directory (os error 20)";
const char* const k_nul = "Invalid argument (os error 22)";

template <class R>
void check(const R& got, const fs::path& root, const Expect& e) {
  SCOPED_TRACE(std::string("rel = \"") + e.rel + "\"");
  if (e.path != nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const fs::path want = *e.path ? root / e.path : root;
    EXPECT_EQ(got->native(), want.native());
  } else {
    ASSERT_FALSE(got.has_value()) << got->native();
    EXPECT_EQ(got.error().message(), e.message);
  }
}

TEST_F(TempTree, ResolveJoinsByTextAlone) {
  const Expect cases[] = {
      {"", "", nullptr},
      {"a/b", "a/b", nullptr},
      {"/etc/passwd", "etc/passwd", nullptr},
      {"a//b/", "a/b", nullptr},
      {"a/./b", "a/./b", nullptr},
      {"a b/.../c", "a b/.../c", nullptr},
      {"ln/f.txt", "ln/f.txt", nullptr},  // links are not looked at
      {"a/../b", nullptr, k_escapes},
      {"..", nullptr, k_escapes},
      {"/../x", nullptr, k_escapes},
  };
  for (const auto& e : cases) check(tolvar::files::resolve(root_, e.rel), root_, e);
  // A NUL byte in any segment, where a system call would end the path: never a name.
  const std::string nul_cases[] = {"..\0"s,      "a/..\0/b"s, "\0"s,       "a\0b"s,
                                   "d/f.txt\0"s, "\0/.."s,    "ok/\0../x"s};
  for (const auto& rel : nul_cases) {
    SCOPED_TRACE(rel);
    for (auto got : {tolvar::files::resolve(root_, rel), tolvar::files::canonical_rel(root_, rel),
                     tolvar::files::realpath(root_, rel)}) {
      ASSERT_FALSE(got.has_value()) << got->native();
      EXPECT_EQ(got.error().message(), k_nul);
    }
  }
  // The root keeps its configured spelling, links and all.
  check(tolvar::files::resolve(base_ / "rootlink", "x"), base_ / "rootlink", {"x", "x", nullptr});
}

TEST_F(TempTree, CanonicalRelAcceptsOnlyTheOneSpelling) {
  const Expect cases[] = {
      {"", "", nullptr},
      {"d", "d", nullptr},
      {"d/f.txt", "d/f.txt", nullptr},
      {"new/dir/nb.ipynb", "new/dir/nb.ipynb", nullptr},  // missing tails are fine
      {"d/missing", "d/missing", nullptr},
      {"a/", nullptr, k_not_canonical},
      {"./a", nullptr, k_not_canonical},
      {"/a", nullptr, k_not_canonical},
      {"a//b", nullptr, k_not_canonical},
      {"d/.", nullptr, k_not_canonical},
      {"a/../b", nullptr, k_escapes},
      {"ln", nullptr, k_alias},
      {"ln/f.txt", nullptr, k_alias},
      {"abs_in/f.txt", nullptr, k_alias},
      {"ln/new", nullptr, k_alias},
      {"out", nullptr, k_escapes},
      {"up", nullptr, k_escapes},
      {"dangling", nullptr, k_not_found},
      {"f/x", nullptr, k_not_dir},
  };
  for (const auto& e : cases) check(tolvar::files::canonical_rel(root_, e.rel), root_, e);
}

TEST_F(TempTree, CanonicalRelAnswersUnderTheRootAsConfigured) {
  const fs::path linked = base_ / "rootlink";
  check(tolvar::files::canonical_rel(linked, "d/f.txt"), linked, {"d/f.txt", "d/f.txt", nullptr});
  check(tolvar::files::canonical_rel(linked, "ln"), linked, {"ln", nullptr, k_alias});
  auto missing = tolvar::files::canonical_rel(base_ / "no-such-root", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), k_not_found);
}

TEST_F(TempTree, RealpathFollowsLinksWithoutLeavingTheRoot) {
  const Expect cases[] = {
      {"", "", nullptr},
      {"d/f.txt", "d/f.txt", nullptr},
      {"ln/f.txt", "d/f.txt", nullptr},
      {"ln", "d", nullptr},
      {"abs_in/f.txt", "d/f.txt", nullptr},
      {"ln/../f", "f", nullptr},  // ".." applies to the link's target
      {"/d//./f.txt", "d/f.txt", nullptr},
      {"d/..", "", nullptr},
      {"missing/..", "", nullptr},
      {"missing/x/y", "missing/x/y", nullptr},
      {"ln/missing", "d/missing", nullptr},
      {"..", nullptr, k_escapes},
      {"d/../..", nullptr, k_escapes},
      {"out", nullptr, k_escapes},
      {"out/x", nullptr, k_escapes},
      {"up", nullptr, k_escapes},
      {"dangling", nullptr, k_not_found},
      {"f/x", nullptr, k_not_dir},
  };
  const fs::path canon = croot();
  for (const auto& e : cases) check(tolvar::files::realpath(root_, e.rel), canon, e);
  // A link out of the root is refused as such whether or not its target exists, so that the
  // answer does not tell what is out there; one pointing nowhere inside is not found.
  fs::create_symlink(base_ / "outside" / "none", root_ / "out_missing");
  fs::create_symlink(base_ / "no-such-dir" / "x", root_ / "out_gone");
  fs::create_symlink("../outside/none", root_ / "rel_out_missing");
  fs::create_symlink("out_gone", root_ / "chain_out");
  fs::create_symlink("out/none", root_ / "through_out");
  fs::create_symlink("d/none", root_ / "in_missing");
  const Expect dangling[] = {
      {"out_missing", nullptr, k_escapes},  {"out_missing/x", nullptr, k_escapes},
      {"out_gone", nullptr, k_escapes},     {"rel_out_missing", nullptr, k_escapes},
      {"chain_out", nullptr, k_escapes},    {"through_out", nullptr, k_escapes},
      {"in_missing", nullptr, k_not_found}, {"in_missing/x", nullptr, k_not_found},
  };
  for (const auto& e : dangling) check(tolvar::files::realpath(root_, e.rel), canon, e);
  // A root given through a link answers in canonical terms.
  check(tolvar::files::realpath(base_ / "rootlink", "ln"), canon, {"ln", "d", nullptr});
}

// Whatever the system says of a link's target out of the root (not there, no folder, a loop),
// the answer is the same, and it comes before anything met out there: the gateway's answers
// tell nothing of what exists outside. Also for a name beneath the link, as a write asks.
TEST_F(TempTree, ALinkOutOfTheRootTellsNothingOfWhatIsThere) {
  write(base_ / "outside" / "file", "secret");
  fs::create_symlink("loop", base_ / "outside" / "loop");
  const fs::path out = base_ / "outside";
  const std::pair<const char*, fs::path> links[] = {
      {"to_passwd_below", "/etc/passwd/x"},
      {"to_nowhere", "/nonexistent_zz/x"},
      {"to_dir", out},
      {"to_file", out / "file"},
      {"to_below_file", out / "file" / "x"},
      {"to_up_from_file", out / "file" / ".."},
      {"to_loop", out / "loop"},
      {"to_dir_rel", "../outside"},
      {"to_below_file_rel", "../outside/file/x"},
  };
  const fs::path canon = croot();
  for (const auto& [name, target] : links) {
    fs::create_symlink(target, root_ / name);
    const std::string rel = name;
    for (const std::string& asked : {rel, rel + "/x", rel + "/x/y.txt", rel + "/.."}) {
      check(tolvar::files::realpath(root_, asked), canon, {asked.c_str(), nullptr, k_escapes});
      check(tolvar::files::canonical_rel(root_, asked), root_, {asked.c_str(), nullptr, k_escapes});
    }
  }
  // Inside the root the system's own answer stays.
  fs::create_symlink("f/x", root_ / "below_file");
  check(tolvar::files::realpath(root_, "below_file"), canon, {"below_file", nullptr, k_not_dir});
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A path costs its own length: 100,000 components, resolved from the root again for each one,
// took hours; walked once, a fraction of a second.
TEST_F(TempTree, ResolvingAPathWalksItOnce) {
  constexpr std::size_t n = 100'000;
  const std::string missing = repeat("a/", n) + "x";
  const std::string back = "d/" + repeat("m/", n) + repeat("../", n) + "f.txt";
  const std::string bounce = repeat("d/../", n / 10) + "f";
  const fs::path canon = croot();
  const std::string long_missing = "d/" + missing;
  const Expect cases[] = {
      {missing.c_str(), missing.c_str(), nullptr},
      {long_missing.c_str(), long_missing.c_str(), nullptr},
      {back.c_str(), "d/f.txt", nullptr},
      {bounce.c_str(), "f", nullptr},
  };
  for (const auto& e : cases) check(tolvar::files::realpath(root_, e.rel), canon, e);
  check(tolvar::files::canonical_rel(root_, missing), root_, {"", missing.c_str(), nullptr});
  check(tolvar::files::canonical_rel(root_, "ln/" + missing), root_, {"", nullptr, k_alias});
  check(tolvar::files::canonical_rel(root_, "f/" + missing), root_, {"", nullptr, k_not_dir});
}

// Links count as the system counts them in one path: forty in all, then a loop.
TEST_F(TempTree, RealpathFollowsFortyLinksInAll) {
  fs::create_directory_symlink(".", root_ / "self");
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  fs::create_symlink("f/", root_ / "file_slash");
  fs::create_symlink("f/..", root_ / "file_up");
  fs::create_symlink("missing/../d", root_ / "through_missing");
  const std::string forty = repeat("self/", 40) + "f";
  const std::string forty_one = repeat("self/", 41) + "f";
  const char* const k_loop = "Too many levels of symbolic links (os error 40)";
  const Expect cases[] = {
      {forty.c_str(), "f", nullptr},
      {forty_one.c_str(), nullptr, k_loop},
      {"loop_a", nullptr, k_loop},
      // In a link's target, "/" and ".." after a file fail, as the system reads a target.
      {"file_slash", nullptr, k_not_dir},
      {"file_up", nullptr, k_not_dir},
      // A target that passes through something missing points nowhere, wherever it ends.
      {"through_missing", nullptr, k_not_found},
  };
  for (const auto& e : cases) check(tolvar::files::realpath(root_, e.rel), croot(), e);
}

TEST_F(TempTree, RealWalkForksToLookAside) {
  using Found = tolvar::files::RealWalk::Found;
  auto walk = tolvar::files::RealWalk::start(root_);
  ASSERT_TRUE(walk) << walk.error().message();
  ASSERT_TRUE(walk->step("ln"));
  EXPECT_EQ(walk->path(), (croot() / "d").native());
  EXPECT_EQ(walk->found(), Found::dir);
  auto aside = walk->fork();
  ASSERT_TRUE(aside);
  ASSERT_TRUE(aside->step("f.txt"));
  EXPECT_EQ(aside->found(), Found::other);
  EXPECT_EQ(walk->path(), (croot() / "d").native());  // the first walk stays where it was
  ASSERT_TRUE(walk->step("none"));
  EXPECT_EQ(walk->found(), Found::missing);
  ASSERT_TRUE(walk->step(".."));
  EXPECT_EQ(walk->found(), Found::dir);
  ASSERT_TRUE(walk->step(".."));
  EXPECT_EQ(walk->path(), croot().native());
  auto escaped = walk->step("..");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), k_escapes);
}

TEST_F(TempTree, ProcessCwdChoosesTheDirectory) {
  using tolvar::files::process_cwd;
  struct Case {
    std::optional<std::string_view> cwd, nb_dir;
    std::optional<std::string> want;  // "@" stands for the root
  };
  const Case cases[] = {
      {"", std::nullopt, "@"},
      {"/tmp", std::nullopt, "/tmp"},
      {"/elsewhere/../x", std::nullopt, "/elsewhere/../x"},  // absolute: taken as given
      {"sub", std::nullopt, "@/sub"},
      {"sub", "nbs", "@/sub"},  // an explicit cwd wins
      {std::nullopt, "nbs/deep", "@/nbs/deep"},
      {std::nullopt, "", "@"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = process_cwd(root_, c.cwd, c.nb_dir);
    ASSERT_TRUE(got) << got.error().message();
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    std::string want = *c.want;
    if (want.starts_with('@')) want = root_.native() + want.substr(1);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->native(), want);
  }
  for (auto [cwd, nb] :
       {std::pair<std::optional<std::string_view>, std::optional<std::string_view>>{"sub/..",
                                                                                    std::nullopt},
        {std::nullopt, "../x"}}) {
    auto got = process_cwd(root_, cwd, nb);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), k_escapes);
  }
}

TEST(TempSibling, ReplacesTheExtensionWithTmpAndAUuid) {
  const std::pair<const char*, const char*> cases[] = {
      {"/r/nb.ipynb", "/r/nb.tmp-"},
      {"/r/Makefile", "/r/Makefile.tmp-"},
      {"/r/archive.tar.gz", "/r/archive.tar.tmp-"},
      {"/r/.bashrc", "/r/.bashrc.tmp-"},
      {"/r/sub/a.", "/r/sub/a.tmp-"},
  };
  for (const auto& [target, prefix] : cases) {
    const std::string got = tolvar::files::temp_sibling(target).native();
    const std::string_view p(prefix);
    ASSERT_TRUE(got.starts_with(p)) << got;
    const std::string digits = got.substr(p.size());
    EXPECT_EQ(digits.size(), 32u) << got;
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << got;
  }
  EXPECT_NE(tolvar::files::temp_sibling("/r/a.txt"), tolvar::files::temp_sibling("/r/a.txt"));
}

TEST_F(TempTree, AtomicWriteCreatesParentsAndLeavesNoTemporaryFile) {
  const fs::path target = root_ / "dir" / "sub" / "nb.ipynb";
  ASSERT_TRUE(tolvar::files::atomic_write(target, "{\"cells\": []}\n"));
  EXPECT_EQ(read(target), "{\"cells\": []}\n");
  EXPECT_THAT(entries(target.parent_path()), ::testing::ElementsAre("nb.ipynb"));

  // Replacing with a shorter text leaves nothing of the old one.
  ASSERT_TRUE(tolvar::files::atomic_write(target, "{}"));
  EXPECT_EQ(read(target), "{}");
  EXPECT_THAT(entries(target.parent_path()), ::testing::ElementsAre("nb.ipynb"));
}

TEST_F(TempTree, AtomicWriteKeepsThePermissionBitsOfTheReplacedFile) {
  const mode_t old_umask = ::umask(022);
  for (unsigned mode : {0600u, 0755u, 0666u, 0444u, 0640u}) {
    SCOPED_TRACE(mode);
    const fs::path target = root_ / "kept";
    write(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(tolvar::files::atomic_write(target, "new"));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), mode);
    fs::remove(target);
  }
  // A new file gets 0666 less the umask.
  ASSERT_TRUE(tolvar::files::atomic_write(root_ / "fresh", "x"));
  EXPECT_EQ(mode_of(root_ / "fresh"), 0644u);
  ::umask(old_umask);
}

TEST_F(TempTree, AtomicWriteFailureLeavesTheTargetIntact) {
  const fs::path target = root_ / "d" / "keep.txt";
  write(target, "precious");
  // A file size limit makes the write of the temporary file fail part way, as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = tolvar::files::atomic_write(target, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "File too large (os error 27)");
  EXPECT_EQ(read(target), "precious");
  EXPECT_THAT(entries(root_ / "d"), ::testing::ElementsAre("f.txt", "keep.txt"));

  // A rename that cannot happen (the target is a non-empty directory) leaves both as they were.
  auto over_dir = tolvar::files::atomic_write(root_ / "d", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().kind, Errc::os);
  EXPECT_EQ(read(root_ / "d" / "f.txt"), "hello");
  EXPECT_THAT(entries(root_),
              ::testing::ElementsAre("abs_in", "d", "dangling", "f", "ln", "out", "up"));

  // A parent that is a file cannot be created.
  auto under_file = tolvar::files::atomic_write(root_ / "f" / "x", "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(read(root_ / "f"), "plain");
}

TEST_F(TempTree, StatModelDescribesFilesAndDirectories) {
  using tolvar::files::stat_model;
  write(root_ / "d" / "NB.IPYNB", "x");
  write(root_ / "d" / ".ipynb", "12345");
  write(root_ / "d" / "a.ipynb", "{}");
  write(root_ / "ro.txt", "abc");
  ASSERT_EQ(::chmod((root_ / "ro.txt").c_str(), 0444), 0);
  fs::create_symlink("d/f.txt", root_ / "flink");

  struct Case {
    fs::path rel;
    const char *name, *path, *type;
    std::optional<std::uint64_t> size;
    bool writable;
  };
  const Case cases[] = {
      {"", "root", "", "directory", std::nullopt, true},
      {"d", "d", "d", "directory", std::nullopt, true},
      {"d/f.txt", "f.txt", "d/f.txt", "file", 5, true},
      {"d/NB.IPYNB", "NB.IPYNB", "d/NB.IPYNB", "file", 1, true},
      {"d/.ipynb", ".ipynb", "d/.ipynb", "notebook", 5, true},
      {"d/a.ipynb", "a.ipynb", "d/a.ipynb", "notebook", 2, true},
      {"flink", "flink", "flink", "file", 5, true},  // the target's type, the link's name
      {"ln", "ln", "ln", "directory", std::nullopt, true},
      {"ro.txt", "ro.txt", "ro.txt", "file", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.native());
    auto m = stat_model(root_, c.rel.empty() ? root_ : root_ / c.rel);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->path, c.path);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->size, c.size);
    EXPECT_EQ(m->writable, c.writable);
    EXPECT_GT(m->mtime, 1e9);
    EXPECT_FALSE(m->content.has_value());
    EXPECT_FALSE(m->format.has_value());
  }
  EXPECT_FALSE(stat_model(root_, root_ / "missing"));
  EXPECT_FALSE(stat_model(root_, root_ / "dangling"));
  EXPECT_FALSE(stat_model(root_ / "d", root_ / "f"));   // outside the root given
  EXPECT_FALSE(stat_model(root_ / "d", root_ / "dd"));  // a prefix by text, not by component
}

TEST_F(TempTree, StatModelTimesAndNames) {
  const fs::path p = root_ / "t\xff.txt";  // not UTF-8
  write(p, "x");
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto m = tolvar::files::stat_model(root_, p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "t\xef\xbf\xbd.txt");
  EXPECT_EQ(m->path, "t\xef\xbf\xbd.txt");
  EXPECT_DOUBLE_EQ(m->mtime, 1700000000.25);

  const struct timespec before_epoch[2] = {{0, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(tolvar::files::stat_model(root_, p)->mtime, 0.0);
}

TEST(ContentsModelJson, KeysInOrderAndNumbersInShortestForm) {
  tolvar::files::ContentsModel dir{"d",          "a/d", "directory",  std::nullopt,
                                   1700000000.0, true,  std::nullopt, std::nullopt};
  EXPECT_EQ(platform::json::to_string(tolvar::files::to_json(dir)),
            R"({"name":"d","path":"a/d","type":"directory","size":null,"mtime":1700000000.0,)"
            R"("writable":true})");
  tolvar::files::ContentsModel file{"n\"b.ipynb",
                                    "n\"b.ipynb",
                                    "notebook",
                                    12,
                                    1700000000.25,
                                    false,
                                    platform::json::Value("text"),
                                    "text"};
  EXPECT_EQ(platform::json::to_string(tolvar::files::to_json(file)),
            R"({"name":"n\"b.ipynb","path":"n\"b.ipynb","type":"notebook","size":12,)"
            R"("mtime":1700000000.25,"writable":false,"content":"text","format":"text"})");
}

// The listing writes its entries without making models: the bytes must be those of the model
// path, whatever the name, type, size, time or mode.
TEST(ContentsModelJson, WrittenFromTheStatAsToJsonWritesTheModel) {
  struct Case {
    std::string name, rel;
    mode_t mode;
    off_t size;
    time_t sec;
    long nsec;
  };
  const Case cases[] = {
      {"a.txt", "d/a.txt", S_IFREG | 0644, 5, 1700000000, 250000000},
      {"nb.ipynb", "nb.ipynb", S_IFREG | 0600, 0, 1700000000, 0},
      {".ipynb", "x/.ipynb", S_IFREG | 0644, 12, 1700000000, 1},
      {"NB.IPYNB", "NB.IPYNB", S_IFREG | 0644, 1, 1700000000, 999999999},
      {"sub", "d/sub", S_IFDIR | 0755, 4096, 1797124385, 698279600},
      {"ro", "ro", S_IFREG | 0444, 3, 1600000000, 500},
      {"ro-dir", "ro-dir", S_IFDIR | 0555, 4096, 1600000000, 0},
      {"big", "big", S_IFREG | 0200, std::numeric_limits<off_t>::max(), 1, 0},
      {"old", "old", S_IFREG | 0644, 1, -100, 5},  // before the epoch: 0
      {"q\"b\\s\n\t\x01\x1f/\x7f", "d/q\"b\\s\n\t\x01\x1f/\x7f", S_IFREG | 0644, 2, 1700000000, 0},
      {"t\xff.txt", "d\xfe/t\xff.txt", S_IFREG | 0644, 2, 1700000000, 0},        // not UTF-8
      {"t\xe2\x82.ipynb", "t\xe2\x82.ipynb", S_IFREG | 0644, 2, 1700000000, 0},  // cut short
      {"\xed\xa0\x80", "\xc0\xaf", S_IFIFO | 0644, 0, 1700000000, 0},  // surrogate, overlong
      {"é—😀", "d/é—😀", S_IFREG | 0644, 7, 1700000000, 0},
      {"", "", S_IFDIR | 0700, 0, 0, 0},  // the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    struct stat st {};
    st.st_mode = c.mode;
    st.st_size = c.size;
    st.st_mtim.tv_sec = c.sec;
    st.st_mtim.tv_nsec = c.nsec;
    const auto model = tolvar::files::model_from_stat(c.name, c.rel, st);
    std::string written = "[";  // appended to what is there
    tolvar::files::write_stat_json(written, c.name, c.rel, st);
    EXPECT_EQ(written, "[" + platform::json::to_string(tolvar::files::to_json(model)));
  }
}

TEST(ContentsModelJson, SchemaNamesTheRequiredMembers) {
  platform::json::SchemaGenerator gen;
  const auto ref = platform::json::schema_of<tolvar::files::ContentsModel>(gen);
  EXPECT_EQ(platform::json::to_string(ref), R"({"$ref":"#/$defs/ContentsModel"})");
  const auto* def = gen.definition("ContentsModel");
  ASSERT_NE(def, nullptr);
  ASSERT_NE(def->find("required"), nullptr);
  EXPECT_EQ(platform::json::to_string(*def->find("required")),
            R"(["name","path","type","mtime","writable"])");
  EXPECT_EQ(def->find("description")->as_string(),
            "A file or directory, as the contents API reports it. The cheap tier (through "
            "`writable`) is free\nwith the stat call; `content` and `format` arrive when "
            "requested through `fields=`.");
  const auto* props = def->find("properties");
  ASSERT_NE(props, nullptr);
  std::vector<std::string> keys;
  for (const auto& m : *props->if_object()) keys.push_back(m.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "path", "type", "size", "mtime", "writable",
                                           "content", "format"));
}

}  // namespace
