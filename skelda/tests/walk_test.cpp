// Tree walk, path filters, globs, ignore files and name search.

#include "fixture.hpp"

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace skelda::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using V = std::vector<std::string>;

// ---- globs -----------------------------------------------------------------------------

struct GlobCase {
  V globs;
  std::string path;
  bool matches;
};

TEST(Globs, MatchWholeRelativePaths) {
  const std::vector<GlobCase> cases = {
      {{"build"}, "build", true},
      {{"build"}, "x/build", true},
      {{"build"}, "build/a.txt", false},
      {{"src/*.rs"}, "src/a/b.rs", true},  // '*' also matches '/'
      {{"a.MD"}, "a.md", false},           // case-sensitive
      {{"*.py"}, "a.py", true},
      {{"*.py"}, "d/e/a.py", true},
      {{"*.py"}, "a.pyc", false},
      {{"py"}, "a.py", false},  // a bare extension names a file
      {{"**/x"}, "x", true},
      {{"**/x"}, "a/b/x", true},
      {{"a/**"}, "a/b/c", true},
      {{"a/**"}, "a", false},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"a**b"}, "axyb", true},  // "**" inside a component is a plain '*'
      {{"x/a**"}, "x/a/b/c", true},
      {{"*.{py,rs}"}, "a.rs", true},
      {{"*.{py,rs}"}, "a.c", false},
      {{"[ab].txt"}, "a.txt", true},
      {{"[ab].txt"}, "c.txt", false},
      {{"[!ab].txt"}, "c.txt", true},
      {{"[^ab].txt"}, "a.txt", false},
      {{"[]x]"}, "]", true},
      {{"[a-c]z"}, "bz", true},
      {{"a\\*b"}, "a*b", true},
      {{"a\\*b"}, "axb", false},
      {{"?.txt"}, "d/a.txt", true},
      {{"a?b"}, "a/b", true},
      {{"*"}, "anything/at/all", true},
      {{"x", "y/*.c"}, "y/z/q.c", true},
      {{"é?"}, "éa", true},
  };
  for (const auto& c : cases) {
    auto set = glob::GlobSet::build(c.globs);
    ASSERT_TRUE(set) << c.globs[0];
    EXPECT_EQ(set->is_match(c.path), c.matches) << c.globs[0] << " vs " << c.path;
  }
}

TEST(Globs, ErrorsNameTheGlobAndTheReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[ab", "error parsing glob '[ab': unclosed character class; missing ']'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const auto& [g, msg] : cases) {
    auto set = walk::build_globs({g});
    ASSERT_FALSE(set) << g;
    EXPECT_EQ(set.error().msg, msg);
  }
  auto none = walk::build_globs({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());  // no filter, not "matches nothing"
}

TEST(PathFilters, OrderAndAnchoring) {
  auto f = walk::PathFilters::create({.excludes = {"build"}, .path_re = "test"});
  ASSERT_TRUE(f);
  EXPECT_FALSE((*f)->path_allowed("build"));
  EXPECT_FALSE((*f)->path_allowed("x/build"));
  EXPECT_TRUE((*f)->path_allowed("a/test_x.py"));  // unanchored regex
  EXPECT_FALSE((*f)->path_allowed("a/x.py"));

  auto all = walk::PathFilters::create({});
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->path_allowed("any/thing"));

  auto bad = walk::PathFilters::create({.path_re = "("});
  EXPECT_FALSE(bad);
}

TEST(RelPath, StripsRootAndNormalises) {
  EXPECT_EQ(walk::rel_path("/a/b", "/a/b/c/d.txt"), "c/d.txt");
  EXPECT_EQ(walk::rel_path("/a/b", "/a/b"), "b");
  EXPECT_EQ(walk::rel_path("/", "/"), "");
  EXPECT_EQ(walk::rel_path("/", "/x/y"), "x/y");
  EXPECT_EQ(walk::rel_path("/a/b", "/a/b/x\\y.txt"), "x/y.txt");
  EXPECT_EQ(walk::rel_path("/a/b", "/a/b/x\xffy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(walk::rel_path("/a/b", "/elsewhere/f"), "/elsewhere/f");
}

// ---- name search -----------------------------------------------------------------------

TEST(FindIter, FilesDirsAndLinks) {
  HermeticHome home;
  TempTree t;
  t.write("a.txt", "a");
  t.write("d/b.txt", "b");
  t.symlink("d", "dlink");
  auto o = find_opts(t.str());
  EXPECT_EQ(run_find(o).paths, (V{"a.txt", "d/b.txt", "dlink"}));
  o.dirs = true;
  EXPECT_EQ(run_find(o).paths, (V{"a.txt", "d", "d/b.txt", "dlink"}));  // never the root
  o.files = false;
  o.dirs = false;
  EXPECT_EQ(run_find(o).paths, (V{"dlink"}));  // an unfollowed link goes on regardless
}

TEST(FindIter, NameRegexWithSmartCase) {
  HermeticHome home;
  TempTree t;
  t.write("README.md", "");
  t.write("readme.md", "");
  t.write("readme/a.txt", "");
  t.write("mdx.txt", "");
  t.write("other.txt", "");
  struct Case {
    std::string pattern;
    V expected;
  };
  const std::vector<Case> cases = {
      {"readme", {"README.md", "readme.md"}},  // only the entry's own name counts
      {"README", {"README.md"}},
      {"md", {"README.md", "mdx.txt", "readme.md"}},
      {"", {"README.md", "mdx.txt", "other.txt", "readme.md", "readme/a.txt"}},
  };
  for (const auto& c : cases) {
    auto o = find_opts(t.str());
    o.pattern = c.pattern;
    EXPECT_EQ(run_find(o).paths, c.expected) << c.pattern;
  }
}

TEST(FindIter, RootFileIsYieldedEvenWhenHiddenOrIgnored) {
  HermeticHome home;
  TempTree t;
  t.write(".gitignore", "ignored/\n");
  t.write("ignored/.secret", "x");
  auto o = find_opts(t.path("ignored/.secret").string());
  EXPECT_EQ(run_find(o).paths, (V{".secret"}));
  o = find_opts(t.str());
  o.walk.hidden = true;
  EXPECT_EQ(run_find(o).paths, (V{".gitignore"}));
}

TEST(FindIter, HiddenEntries) {
  HermeticHome home;
  TempTree t;
  t.write(".h", "");
  t.write(".hd/x", "");
  t.write("v", "");
  t.write(".dotroot/inner", "");
  auto o = find_opts(t.str());
  EXPECT_EQ(run_find(o).paths, (V{"v"}));
  o.walk.hidden = true;
  EXPECT_EQ(run_find(o).paths, (V{".dotroot/inner", ".h", ".hd/x", "v"}));
  // A root whose own name is hidden is walked.
  o = find_opts(t.path(".dotroot").string());
  EXPECT_EQ(run_find(o).paths, (V{"inner"}));
}

TEST(FindIter, PipesAreNeverYielded) {
  HermeticHome home;
  TempTree t;
  t.write("f", "");
  ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0644), 0);
  auto o = find_opts(t.str());
  o.dirs = true;
  EXPECT_EQ(run_find(o).paths, (V{"f"}));
}

TEST(FindIter, ExcludesDoNotPruneButSkipDirsDo) {
  HermeticHome home;
  TempTree t;
  t.write("build/x.o", "");
  t.write("sub/build/y.o", "");
  t.write("keep.c", "");
  auto o = find_opts(t.str());
  o.dirs = true;
  o.walk.excludes = {"build"};
  EXPECT_EQ(run_find(o).paths, (V{"build/x.o", "keep.c", "sub", "sub/build/y.o"}));
  o.walk.skip_dirs = {"build"};
  EXPECT_EQ(run_find(o).paths, (V{"keep.c", "sub"}));
  o = find_opts(t.str());
  o.walk.skip_dir_re = std::string("^sub");
  EXPECT_EQ(run_find(o).paths, (V{"build/x.o", "keep.c"}));
}

TEST(FindIter, FiltersTable) {
  HermeticHome home;
  TempTree t;
  for (auto p : {"src/a.rs", "src/x/b.rs", "src/c.py", "a.md", "a.MD", "tests/test_x.py"}) {
    t.write(p, "");
  }
  struct Case {
    const char* what;
    V includes, exts;
    std::optional<std::string> path_re, exclude_re;
    V expected;
  };
  const std::vector<Case> cases = {
      {"include star spans dirs", {"src/*.rs"}, {}, {}, {}, {"src/a.rs", "src/x/b.rs"}},
      {"case-sensitive", {"a.MD"}, {}, {}, {}, {"a.MD"}},
      {"exts", {}, {"*.py"}, {}, {}, {"src/c.py", "tests/test_x.py"}},
      {"bare ext names a file", {}, {"py"}, {}, {}, {}},
      {"path_re unanchored", {}, {}, std::string("test"), {}, {"tests/test_x.py"}},
      {"exclude_re", {}, {"*.py"}, {}, std::string("^tests/"), {"src/c.py"}},
      {"empty lists allow all",
       {},
       {},
       {},
       {},
       {"a.MD", "a.md", "src/a.rs", "src/c.py", "src/x/b.rs", "tests/test_x.py"}},
  };
  for (const auto& c : cases) {
    auto o = find_opts(t.str());
    o.walk.includes = c.includes;
    o.walk.exts = c.exts;
    o.walk.path_re = c.path_re;
    o.walk.exclude_re = c.exclude_re;
    EXPECT_EQ(run_find(o).paths, c.expected) << c.what;
  }
}

TEST(FindIter, DepthLimits) {
  HermeticHome home;
  TempTree t;
  t.write("a.txt", "");
  t.write("d/b.txt", "");
  t.write("d/e/c.txt", "");
  struct Case {
    std::optional<std::size_t> min, max;
    V expected;
  };
  const std::vector<Case> cases = {
      {{}, 0, {}},  // the root alone
      {{}, 1, {"a.txt", "d"}},
      {{}, 2, {"a.txt", "d", "d/b.txt", "d/e"}},
      {3, 1, {"a.txt", "d"}},  // min above max runs as both 1
      {2, {}, {"d/b.txt", "d/e", "d/e/c.txt"}},
  };
  for (const auto& c : cases) {
    auto o = find_opts(t.str());
    o.dirs = true;
    o.walk.min_depth = c.min;
    o.walk.max_depth = c.max;
    EXPECT_EQ(run_find(o).paths, c.expected);
  }
}

TEST(FindIter, MaxFilesize) {
  HermeticHome home;
  TempTree t;
  t.write("small", "12345");
  t.write("big", std::string(100, 'x'));
  auto o = find_opts(t.str());
  o.walk.max_filesize = 5;
  EXPECT_EQ(run_find(o).paths, (V{"small"}));
}

TEST(FindIter, BackslashInNameReadsAsSlash) {
  HermeticHome home;
  TempTree t;
  t.write("a\\b.txt", "");
  EXPECT_EQ(run_find(find_opts(t.str())).paths, (V{"a/b.txt"}));
}

TEST(FindIter, SetupErrors) {
  HermeticHome home;
  TempTree t;
  auto o = find_opts(t.str() + "/missing");
  o.pattern = "(";
  EXPECT_EQ(run_find(o).error, "root does not exist: " + t.str() + "/missing");
  o = find_opts(t.str());
  o.walk.includes = {"[x"};
  EXPECT_EQ(run_find(o).error, "error parsing glob '[x': unclosed character class; missing ']'");
  o = find_opts(t.str());
  o.pattern = "(";
  EXPECT_TRUE(run_find(o).error.has_value());
}

TEST(FindIter, FollowedLinkLoopIsAnError) {
  HermeticHome home;
  TempTree t;
  t.write("a/f.txt", "");
  t.symlink("..", "a/up");
  auto o = find_opts(t.str());
  EXPECT_EQ(run_find(o).paths, (V{"a/f.txt", "a/up"}));
  o.walk.follow_links = true;
  auto r = run_find(o);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(*r.error, StartsWith("File system loop found: " + t.str() + "/a/up"));
}

TEST(FindIter, FollowedLinksReachTheirTargets) {
  HermeticHome home;
  TempTree t;
  t.write("real/f.txt", "");
  t.symlink("../real", "top/link");
  t.symlink("nowhere", "top/dangling");
  auto o = find_opts(t.path("top").string());
  o.walk.follow_links = true;
  EXPECT_EQ(run_find(o).paths, (V{"dangling", "link/f.txt"}));
}

// ---- ignore files ----------------------------------------------------------------------

struct IgnoreCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  V expected;                                              // files found from the root
};

TEST(IgnoreFiles, GitSyntaxAndPrecedence) {
  const std::vector<IgnoreCase> cases = {
      {"gitignore without a repository",
       {{".gitignore", "*.log\n"}, {"a.log", ""}, {"a.txt", ""}},
       {"a.txt"}},
      {"negation",
       {{".gitignore", "*.log\n!keep.log\n"}, {"a.log", ""}, {"keep.log", ""}},
       {"keep.log"}},
      {"nested files at several depths",
       {{".gitignore", "*.tmp\n"},
        {"sub/.gitignore", "!x.tmp\n"},
        {"sub/deep/.gitignore", "x.tmp\n"},
        {"x.tmp", ""},
        {"sub/x.tmp", ""},
        {"sub/y.tmp", ""},
        {"sub/deep/x.tmp", ""},
        {"sub/deep/z.txt", ""}},
       {"sub/deep/z.txt", "sub/x.tmp"}},
      {"anchored patterns",
       {{".gitignore", "/top.txt\ndocs/*.md\n"},
        {"top.txt", ""},
        {"sub/top.txt", ""},
        {"docs/a.md", ""},
        {"docs/x/b.md", ""},
        {"sub/docs/a.md", ""}},
       {"docs/x/b.md", "sub/docs/a.md", "sub/top.txt"}},
      {"directory-only patterns",
       {{".gitignore", "out/\n"}, {"out/a", ""}, {"x/out", ""}},
       {"x/out"}},
      {"double stars",
       {{".gitignore", "**/gen/**\nlogs/**/*.log\n"},
        {"a/gen/x.c", ""},
        {"gen/y.c", ""},
        {"logs/a/b/c.log", ""},
        {"logs/c.log", ""},
        {"logs/c.txt", ""}},
       {"logs/c.txt"}},
      {"comments, escapes and trailing blanks",
       {{".gitignore", "# c.txt\n\\#h.txt\nsp.txt   \n\\!bang.txt\n"},
        {"c.txt", ""},
        {"#h.txt", ""},
        {"sp.txt", ""},
        {"!bang.txt", ""}},
       {"c.txt"}},
      {"an ignored directory cannot be re-included from inside",
       {{".gitignore", "d/\n!d/keep\n"}, {"d/keep", ""}, {"e", ""}},
       {"e"}},
      {"a bad line leaves the valid lines in force",
       {{".gitignore", "[abc\n*.log\n"}, {"a.log", ""}, {"b.txt", ""}},
       {"b.txt"}},
      {".ignore over .gitignore",
       {{".gitignore", "a.txt\n"}, {".ignore", "!a.txt\n"}, {"a.txt", ""}},
       {"a.txt"}},
      {".rgignore over .ignore",
       {{".ignore", "!a.txt\n"}, {".rgignore", "a.txt\n"}, {"a.txt", ""}, {"b.txt", ""}},
       {"b.txt"}},
      {".gitignore over info/exclude",
       {{".git/info/exclude", "b.txt\nc.txt\n"},
        {".gitignore", "!b.txt\n"},
        {"b.txt", ""},
        {"c.txt", ""},
        {"d.txt", ""}},
       {"b.txt", "d.txt"}},
      {"a deeper file wins within its kind",
       {{".ignore", "*.x\n"}, {"s/.ignore", "!*.x\n"}, {"a.x", ""}, {"s/b.x", ""}},
       {"s/b.x"}},
      {"a whitelisted hidden file stays hidden",
       {{".gitignore", "!.env\n"}, {".env", ""}, {"v", ""}},
       {"v"}},
      {"a .git file points to the repository elsewhere",
       {{"repo/.git", "gitdir: ../store/repo.git\n"},
        {"store/repo.git/info/exclude", "e.txt\n"},
        {"repo/e.txt", ""},
        {"repo/f.txt", ""}},
       {"repo/f.txt", "store/repo.git/info/exclude"}},
  };
  for (const auto& c : cases) {
    HermeticHome home;
    TempTree t;
    for (const auto& [p, content] : c.files) t.write(p, content);
    auto o = find_opts(t.str());
    auto r = run_find(o);
    EXPECT_FALSE(r.error.has_value()) << c.what << ": " << r.error.value_or("");
    EXPECT_EQ(r.paths, c.expected) << c.what;
  }
}

TEST(IgnoreFiles, IgnoreOffWalksEverything) {
  HermeticHome home;
  TempTree t;
  t.write(".gitignore", "a.txt\n");
  t.write(".rgignore", "b.txt\n");
  t.write("a.txt", "");
  t.write("b.txt", "");
  auto o = find_opts(t.str());
  EXPECT_THAT(run_find(o).paths, IsEmpty());
  o.walk.ignore = false;
  EXPECT_EQ(run_find(o).paths, (V{"a.txt", "b.txt"}));
}

TEST(IgnoreFiles, ParentDirectoriesCount) {
  HermeticHome home;
  TempTree t;
  t.write(".gitignore", "*.x\n");
  t.write(".ignore", "*.y\n");
  t.write("plain/a.x", "");
  t.write("plain/a.y", "");
  t.write("plain/a.z", "");
  t.write("repo/.git/HEAD", "");
  t.write("repo/a.x", "");
  t.write("repo/a.y", "");
  EXPECT_EQ(run_find(find_opts(t.path("plain").string())).paths, (V{"a.z"}));
  // Git's own files stop at the top of the repository; .ignore files do not.
  EXPECT_EQ(run_find(find_opts(t.path("repo").string())).paths, (V{"a.x"}));
}

TEST(IgnoreFiles, ProblemAboveTheRootEndsTheWalk) {
  HermeticHome home;
  TempTree t;
  t.write(".ignore", "[oops\n");
  t.write("sub/a", "");
  auto r = run_find(find_opts(t.path("sub").string()));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(*r.error, StartsWith(t.str() + "/.ignore: line 1: error parsing glob '[oops'"));
}

TEST(IgnoreFiles, GlobalExcludesFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> home_files;
    bool xdg;  // XDG_CONFIG_HOME points at HOME/xdg
    V expected;
  };
  const std::vector<Case> cases = {
      {"default under ~/.config", {{".config/git/ignore", "a.txt\n"}}, false, {"b.txt", "c.txt"}},
      {"default under XDG_CONFIG_HOME",
       {{"xdg/git/ignore", "b.txt\n"}, {".config/git/ignore", "a.txt\n"}},
       true,
       {"a.txt", "c.txt"}},
      {"core.excludesFile with ~",
       {{".gitconfig", "[user]\n name = x\n[core]\n\texcludesFile = ~/my-ignore\n"},
        {"my-ignore", "c.txt\n"},
        {".config/git/ignore", "a.txt\n"}},
       false,
       {"a.txt", "b.txt"}},
      {"core.excludesfile from the XDG config",
       {{"xdg/git/config", "[core]\nexcludesfile = \"~/other\"\n"}, {"other", "/a.txt\n"}},
       true,
       {"b.txt", "c.txt"}},
  };
  for (const auto& c : cases) {
    HermeticHome home;
    for (const auto& [p, content] : c.home_files) home.home().write(p, content);
    if (c.xdg) home.env().set("XDG_CONFIG_HOME", home.home().str() + "/xdg");
    TempTree t;
    t.write("a.txt", "");
    t.write("b.txt", "");
    t.write("c.txt", "");
    EXPECT_EQ(run_find(find_opts(t.str())).paths, c.expected) << c.what;
  }
}

TEST(IgnoreFiles, GlobalExcludesComeLast) {
  HermeticHome home;
  home.home().write(".config/git/ignore", "a.txt\nb.txt\n");
  TempTree t;
  t.write(".git/info/exclude", "!a.txt\n");
  t.write("a.txt", "");
  t.write("b.txt", "");
  EXPECT_EQ(run_find(find_opts(t.str())).paths, (V{"a.txt"}));
}

// ---- streams ---------------------------------------------------------------------------

TEST(Stream, FinishAndReleaseWithAFullQueue) {
  HermeticHome home;
  TempTree t;
  for (int d = 0; d < 10; ++d) {
    for (int i = 0; i < 1000; ++i) t.write(fmt::format("d{}/f{}", d, i), "");
  }
  {
    auto it = walk::find_iter(find_opts(t.str()));
    ASSERT_TRUE(it);
    auto first = it->next();
    ASSERT_TRUE(first && *first);
    auto done = std::move(*it).finish();  // drains, lets the thread see the flag, joins
    EXPECT_TRUE(done);
  }
  {
    auto it = walk::find_iter(find_opts(t.str()));
    ASSERT_TRUE(it);
    auto first = it->next();
    ASSERT_TRUE(first && *first);
    // Released here without waiting; the walk thread ends on its own.
  }
  auto it = walk::find_iter(find_opts(t.str()));
  ASSERT_TRUE(it);
  auto zero = std::move(*it).collect_until(std::chrono::milliseconds(0));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->items.empty());
  EXPECT_TRUE(zero->timed_out);
  auto it2 = walk::find_iter(find_opts(t.str()));
  ASSERT_TRUE(it2);
  auto all = std::move(*it2).collect_until(std::chrono::seconds(600));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items.size(), 10000u);
  EXPECT_FALSE(all->timed_out);
}

TEST(EntryErr, PermissionDeniedAtTheDepthLimitIsDropped) {
  walk::WalkError perm{"/x: Permission denied (os error 13)", EACCES, 2};
  EXPECT_FALSE(walk::entry_err(perm, 2));
  EXPECT_TRUE(walk::entry_err(perm, 3));
  EXPECT_TRUE(walk::entry_err(perm, std::nullopt));
  walk::WalkError other{"/x: No such file or directory (os error 2)", ENOENT, 5};
  EXPECT_EQ(walk::entry_err(other, 2)->msg, other.msg);
}

}  // namespace
}  // namespace skelda::testing
