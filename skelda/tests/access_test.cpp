// Unreadable entries, and the file lists compared with ripgrep's.

#include "fixture.hpp"

#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <functional>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>

namespace skelda::testing {
namespace {

using ::testing::StartsWith;
using V = std::vector<std::string>;

// Runs `fn` without the permission bypass of root (in a child as "nobody" when we are root);
// its result is the child's exit status: 0 for success.
int as_unprivileged(const std::function<int()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// A tree readable by everybody, with one unreadable directory at level 2 and one unreadable
// file.
void make_locked_tree(const TempTree& t) {
  t.write("a/hit.txt", "hit\n");
  t.write("a/locked/inner.txt", "hit\n");
  t.write("secret.txt", "hit\n");
  fs::permissions(t.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(t.path("a/locked"), fs::perms::none);
  fs::permissions(t.path("secret.txt"), fs::perms::none);
}

TEST(Access, UnreadableDirectoryInNameSearch) {
  HermeticHome home;
  TempTree t;
  make_locked_tree(t);
  std::string root = t.str();
  // Tolerated at the depth limit; an error below it.
  EXPECT_EQ(as_unprivileged([&] {
              auto o = find_opts(root);
              o.walk.max_depth = 2;
              auto r = run_find(o);
              return r.error ? 1 : r.paths == V{"a/hit.txt", "secret.txt"} ? 0 : 2;
            }),
            0);
  EXPECT_EQ(as_unprivileged([&] {
              auto r = run_find(find_opts(root));
              if (!r.error) return 1;
              std::string want = root + "/a/locked: Permission denied (os error 13)";
              return *r.error == want ? 0 : 2;
            }),
            0);
}

TEST(Access, ContentSearchPassesOverUnreadableEntries) {
  HermeticHome home;
  TempTree t;
  make_locked_tree(t);
  std::string root = t.str();
  EXPECT_EQ(as_unprivileged([&] {
              auto r = run_rg(rg_opts(root, "hit"));
              if (r.error) return 1;
              return files_of(r.lines) == V{"a/hit.txt"} ? 0 : 2;
            }),
            0);
  t.write("a/n.ipynb", R"({"cells": [{"source": "hit"}]})");
  fs::permissions(t.path("a/n.ipynb"),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(as_unprivileged([&] {
              auto it = nb::nb_iter(nb_opts(root, "hit"));
              if (!it) return 1;
              auto all = std::move(*it).collect();
              if (!all) return 2;
              return all->size() == 1 && (*all)[0].path == "a/n.ipynb" ? 0 : 3;
            }),
            0);
}

// What a content search passes over for want of permission is told, and what it was pointed at
// must be read: an error, never an answer that looks complete.
TEST(Access, ContentSearchTellsWhatItCouldNotRead) {
  HermeticHome home;
  TempTree t;
  make_locked_tree(t);
  t.write("open/hit.txt", "hit\n");
  const std::string root = t.str();
  // 0: found, and marked as leaving something out exactly when something was.
  auto told = [](auto started, bool left_out) {
    if (!started) return 1;
    auto all = std::move(*started).collect();
    if (!all || all->empty()) return 2;
    return started->left_out() == left_out ? 0 : 3;
  };
  EXPECT_EQ(as_unprivileged([&] { return told(search::rg_iter(rg_opts(root, "hit")), true); }), 0);
  EXPECT_EQ(
      as_unprivileged([&] { return told(search::rg_files_iter(rg_opts(root, "hit")), true); }), 0);
  EXPECT_EQ(as_unprivileged([&] {
              return told(search::rg_iter(rg_opts(t.path("open").string(), "hit")), false);
            }),
            0);
  // The root itself unreadable, a folder or a file: the error.
  for (const char* rel : {"a/locked", "secret.txt"}) {
    EXPECT_EQ(as_unprivileged([&] {
                auto r = run_rg(rg_opts(t.path(rel).string(), "hit"));
                return r.error && r.error->ends_with("Permission denied (os error 13)") ? 0 : 1;
              }),
              0)
        << rel;
    EXPECT_EQ(as_unprivileged([&] {
                auto it = search::rg_files_iter(rg_opts(t.path(rel).string(), "hit"));
                if (!it) return 1;
                return std::move(*it).collect() ? 2 : 0;
              }),
              0)
        << rel;
  }
  EXPECT_EQ(as_unprivileged([&] {
              auto it = nb::nb_iter(nb_opts(t.path("a/locked").string(), "hit"));
              if (!it) return 1;
              return std::move(*it).collect() ? 2 : 0;
            }),
            0);
}

// ---- ripgrep's file lists --------------------------------------------------------------

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<V> run_lines(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  V lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("./")) l = l.substr(2);
    lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Ripgrep, SameFileListsForTheSameIgnoreRules) {
  if (::system("command -v rg >/dev/null 2>&1") != 0) GTEST_SKIP() << "rg is not installed";
  HermeticHome home;
  home.home().write(".config/git/ignore", "*.global\n");
  TempTree t;
  const std::vector<std::pair<std::string, std::string>> files = {
      {".gitignore", "*.log\n!keep.log\nbuild/\n/rooted.txt\ndocs/*.md\n**/gen/**\n"},
      {".ignore", "*.ign\n!special.log\n"},
      {"a.txt", "alpha hit\n"},
      {"a.log", "hit\n"},
      {"keep.log", "hit\n"},
      {"special.log", "no\n"},
      {"x.ign", "hit\n"},
      {"x.global", "hit\n"},
      {"rooted.txt", "hit\n"},
      {"build/out.o", "hit\n"},
      {"docs/a.md", "hit\n"},
      {"docs/deep/b.md", "HIT\n"},
      {"src/gen/g.c", "hit\n"},
      {"src/main.c", "int main() { return 0; }\n"},
      {"src/rooted.txt", "hit\n"},
      {"src/.gitignore", "!a.log\n*.c\n!main.c\n"},
      {"src/a.log", "hit\n"},
      {"src/x.c", "hit\n"},
      {"src/deep/.rgignore", "*.txt\n"},
      {"src/deep/t.txt", "hit\n"},
      {"src/deep/u.md", "hit\n"},
      {".hidden/h.txt", "hit\n"},
      {".dot", "hit\n"},
      {"sub/.git/info/exclude", "ex.txt\n"},
      {"sub/.git/HEAD", "ref: refs/heads/main\n"},
      {"sub/ex.txt", "hit\n"},
      {"sub/in.txt", "hit\n"},
      {"utf16.txt", std::string("\xFF\xFEh\0i\0t\0\n\0", 10)},
      {"binary.bin", std::string("hit\0", 4)},
  };
  for (const auto& [p, c] : files) t.write(p, c);
  std::string env =
      "env -u RIPGREP_CONFIG_PATH HOME=" + shell_quote(home.home().str()) + " XDG_CONFIG_HOME= ";
  std::string rg = env + "rg --no-config --no-require-git --no-messages ";
  std::string cd = "cd " + shell_quote(t.str()) + " && ";

  auto theirs = run_lines(cd + rg + "--files");
  ASSERT_TRUE(theirs);
  auto ours = run_find(find_opts(t.str()));
  ASSERT_FALSE(ours.error);
  EXPECT_EQ(ours.paths, *theirs);

  for (std::string pattern : {"hit", "h.t", "HIT"}) {
    auto theirs_l = run_lines(cd + rg + "-l --smart-case " + shell_quote(pattern));
    ASSERT_TRUE(theirs_l);
    auto r = run_rg(rg_opts(t.str(), pattern));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(files_of(r.lines), *theirs_l) << pattern;
  }
}

}  // namespace
}  // namespace skelda::testing
