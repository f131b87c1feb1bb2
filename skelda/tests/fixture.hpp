#pragma once

// Small fixture trees in temporary directories, and helpers to run searches to completion.

#include "skelda/nb.hpp"
#include "skelda/search.hpp"
#include "skelda/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace skelda::testing {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "skelda-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    root_ = fs::canonical(tmpl);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    // Restore permissions a test took away so that removal succeeds.
    for (auto it = fs::recursive_directory_iterator(
             root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  std::string str() const { return root_.string(); }
  fs::path path(const std::string& rel) const { return root_ / rel; }

  // Writes a file, creating its directories.
  void write(const std::string& rel, std::string_view content) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void mkdir(const std::string& rel) const { fs::create_directories(root_ / rel); }
  void symlink(const std::string& target, const std::string& rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }

 private:
  fs::path root_;
};

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A home without any git configuration, so that no global excludes file applies.
class HermeticHome {
 public:
  HermeticHome() {
    env_.set("HOME", home_.str());
    env_.unset("XDG_CONFIG_HOME");
  }
  const TempTree& home() const { return home_; }
  EnvGuard& env() { return env_; }

 private:
  TempTree home_;
  EnvGuard env_;
};

inline walk::FindOptions find_opts(const std::string& root) {
  walk::FindOptions o;
  o.walk.root = root;
  return o;
}

inline search::RgOptions rg_opts(const std::string& root, const std::string& pattern) {
  search::RgOptions o;
  o.walk.root = root;
  o.pattern = pattern;
  return o;
}

inline nb::NbOptions nb_opts(const std::string& root, const std::string& pattern) {
  nb::NbOptions o;
  o.walk.root = root;
  o.walk.exts = {"*.ipynb"};
  o.pattern = pattern;
  return o;
}

// The paths a search found, sorted; an error as its text in place of the list.
struct Found {
  std::vector<std::string> paths;
  std::optional<std::string> error;
};

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The paths of a stream of paths, sorted; the error text when the search failed.
template <class Start>
Found run_paths(Start start) {
  Found f;
  auto it = start();
  if (!it) {
    f.error = it.error().msg;
    return f;
  }
  auto all = std::move(*it).collect();
  if (!all) {
    f.error = all.error().msg;
    return f;
  }
  f.paths = sorted(std::move(*all));
  return f;
}

inline Found run_find(const walk::FindOptions& o) {
  return run_paths([&] { return walk::find_iter(o); });
}

// Records of a content search; the error text when the search failed.
struct Lines {
  std::vector<search::SearchLine> lines;
  std::optional<std::string> error;
};

inline Lines run_rg(const search::RgOptions& o) {
  Lines l;
  auto it = search::rg_iter(o);
  if (!it) {
    l.error = it.error().msg;
    return l;
  }
  auto all = std::move(*it).collect();
  if (!all) {
    l.error = all.error().msg;
    return l;
  }
  l.lines = std::move(*all);
  return l;
}

inline std::vector<std::string> files_of(const std::vector<search::SearchLine>& lines) {
  std::set<std::string> s;
  for (const auto& l : lines) s.insert(l.path);
  return {s.begin(), s.end()};
}

}  // namespace skelda::testing
