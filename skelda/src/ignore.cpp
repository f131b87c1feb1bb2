#include "ignore.hpp"

#include "fs_util.hpp"
#include "glob_compile.hpp"
#include "messages.hpp"

#include <re2/re2.h>

#include <fmt/format.h>
#include <platform/ascii.hpp>
#include <platform/file.hpp>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

namespace skelda::ignore {

struct PatternFile::Pattern {
  glob::Compiled::Kind kind;
  std::string literal;
  std::unique_ptr<re2::RE2> re;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the relative path, else against the name
};

PatternFile::~PatternFile() = default;

namespace {

RE2::Options pattern_options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(true);
  o.set_case_sensitive(true);
  return o;
}

bool ends_with_dir_name(std::string_view path, std::string_view name) {
  if (path == name) return true;
  return path.size() > name.size() && path.ends_with(name) &&
         path[path.size() - name.size() - 1] == '/';
}

// Trailing blanks go unless escaped with a backslash.
std::string_view trim_trailing_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') {
    std::size_t bs = 0;
    for (std::size_t k = s.size() - 1; k > 0 && s[k - 1] == '\\'; --k) ++bs;
    if (bs % 2 == 1) break;  // "\ " keeps the blank
    s.remove_suffix(1);
  }
  return s;
}

std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// Reads an ignore file that may be absent; a problem other than absence is reported.
std::shared_ptr<const PatternFile> load_file(const std::string& path, const std::string& base,
                                             std::vector<std::string>& problems) {
  auto text = platform::read_file(path);
  if (!text) {
    const auto& e = text.error();
    bool absent =
        e.kind == platform::FileError::Kind::os &&
        (e.os == std::errc::no_such_file_or_directory || e.os == std::errc::not_a_directory);
    if (!absent) problems.push_back(msg::file_problem(path, e.message()));
    return nullptr;
  }
  std::vector<std::string> file_problems;
  auto pf = PatternFile::parse(base, *text, file_problems);
  for (auto& p : file_problems) problems.push_back(msg::file_problem(path, p));
  return pf;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// core.excludesFile from one git config file, if set there.
std::optional<std::string> excludes_file_from_config(const std::string& path) {
  auto read = platform::read_file(path);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::optional<std::string> found;
  std::string section;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = trim(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      section = platform::to_ascii_lower(
          trim(line.substr(1, close == std::string::npos ? 0 : close - 1)));
      line = close == std::string::npos ? std::string() : trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (section != "core") continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (platform::to_ascii_lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string raw = trim(line.substr(eq + 1));
    std::string value;
    bool quoted = false;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      char c = raw[k];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else if (c == '\\' && k + 1 < raw.size()) {
        value.push_back(raw[++k]);
      } else {
        value.push_back(c);
      }
    }
    found = trim(value);
  }
  return found;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The directory holding a repository's "info" for a ".git" entry in `dir` (ending in '/').
std::optional<std::string> git_dir_for(const std::string& dir) {
  std::string dotgit = dir + ".git";
  struct stat st {};
  if (::stat(dotgit.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dotgit;
  // A ".git" file points elsewhere: "gitdir: PATH", relative to this directory.
  auto text = platform::read_file(dotgit);
  if (!text) return std::nullopt;
  std::string line = trim(text->substr(0, text->find('\n')));
  if (!line.starts_with("gitdir:")) return std::nullopt;
  std::string gitdir = trim(line.substr(7));
  if (gitdir.empty()) return std::nullopt;
  if (gitdir[0] != '/') gitdir = dir + gitdir;
  // A linked worktree keeps info/exclude in the common directory.
  if (auto read = platform::read_file(gitdir + "/commondir")) {
    std::string common = trim(*read);
    if (!common.empty()) gitdir = common[0] == '/' ? common : gitdir + "/" + common;
  }
  return gitdir;
}

}  // namespace

std::shared_ptr<const PatternFile> PatternFile::parse(std::string base, std::string_view contents,
                                                      std::vector<std::string>& problems) {
  auto pf = std::make_shared<PatternFile>();
  pf->base_ = with_slash(std::move(base));
  auto opts = pattern_options();
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < contents.size()) {
    std::size_t nl = contents.find('\n', pos);
    if (nl == std::string_view::npos) nl = contents.size();
    std::string_view line = contents.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_blanks(line);
    if (line.empty()) continue;
    Pattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/' &&
        !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (!line.empty() && line[0] == '/') {
      p.anchored = true;
      line.remove_prefix(1);
    } else {
      p.anchored = line.find('/') != std::string_view::npos;
    }
    if (line.empty()) continue;
    glob::Compiled c = glob::compile_glob(line, glob::Dialect::ignore);
    if (!c.error.empty()) {
      problems.push_back(msg::ignore_glob(line_no, line, c.error));
      continue;
    }
    p.kind = c.kind;
    p.literal = std::move(c.literal);
    if (c.kind == glob::Compiled::Kind::regex) {
      p.re = std::make_unique<re2::RE2>(c.regex, opts);
      if (!p.re->ok()) {
        problems.push_back(msg::ignore_glob(line_no, line, p.re->error()));
        continue;
      }
    }
    pf->patterns_.push_back(std::move(p));
  }
  return pf;
}

Verdict PatternFile::matched(std::string_view rel, std::string_view name, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    std::string_view text = p.anchored ? rel : name;
    bool hit = false;
    using K = glob::Compiled::Kind;
    switch (p.kind) {
      case K::exact:
        hit = text == p.literal;
        break;
      case K::suffix:
        hit =
            text.ends_with(p.literal) && (!p.anchored || text.find('/') == std::string_view::npos);
        break;
      case K::any_dir_name:
        hit = ends_with_dir_name(text, p.literal);
        break;
      case K::under_dir:
        hit = text.size() > p.literal.size() && text.starts_with(p.literal) &&
              text[p.literal.size()] == '/';
        break;
      case K::everything:
        hit = true;
        break;
      case K::regex:
        hit = re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *p.re);
        break;
    }
    if (hit) return p.negated ? Verdict::whitelist : Verdict::ignore;
  }
  return Verdict::none;
}

DirSources probe_dir(const std::string& dir) {
  DirSources s;
  struct stat st {};
  auto exists = [&](const char* name) { return ::lstat((dir + name).c_str(), &st) == 0; };
  s.rgignore = exists(".rgignore");
  s.dot_ignore = exists(".ignore");
  s.gitignore = exists(".gitignore");
  s.git = exists(".git");
  return s;
}

std::shared_ptr<const Node> read_dir_node(std::shared_ptr<const Node> parent,
                                          const std::string& dir, const DirSources& sources,
                                          std::vector<std::string>& problems) {
  if (!sources.rgignore && !sources.dot_ignore && !sources.gitignore && !sources.git) {
    return nullptr;
  }
  auto node = std::make_shared<Node>();
  node->parent = std::move(parent);
  node->dir = dir;
  if (sources.rgignore) node->rgignore = load_file(dir + ".rgignore", dir, problems);
  if (sources.dot_ignore) node->dot_ignore = load_file(dir + ".ignore", dir, problems);
  if (sources.gitignore) node->gitignore = load_file(dir + ".gitignore", dir, problems);
  if (sources.git) {
    node->has_git = true;
    if (auto gitdir = git_dir_for(dir)) {
      node->exclude = load_file(*gitdir + "/info/exclude", dir, problems);
    }
  }
  return node;
}

std::optional<std::string> global_excludes_path() {
  std::string home = env("HOME");
  std::string xdg = env("XDG_CONFIG_HOME");
  auto expand = [&](std::string p) {
    if (p.starts_with("~/") && !home.empty()) p = home + p.substr(1);
    return p;
  };
  std::optional<std::string> configured;
  if (!home.empty()) configured = excludes_file_from_config(home + "/.gitconfig");
  if (!configured) {
    std::string xdg_config = !xdg.empty()    ? xdg + "/git/config"
                             : !home.empty() ? home + "/.config/git/config"
                                             : std::string();
    if (!xdg_config.empty()) configured = excludes_file_from_config(xdg_config);
  }
  if (configured && !configured->empty()) return expand(*configured);
  if (!xdg.empty()) return xdg + "/git/ignore";
  if (!home.empty()) return home + "/.config/git/ignore";
  return std::nullopt;
}

std::shared_ptr<const Rules> Rules::load(const std::string& root,
                                         std::vector<std::string>& problems) {
  auto rules = std::make_shared<Rules>();
  // Ancestors from the top down, so that each node's parent is the one above it.
  std::vector<std::string> dirs;
  std::string cur = root;
  while (root != "/") {
    auto slash = cur.find_last_of('/');
    if (slash == std::string::npos) break;
    cur = cur.substr(0, slash);
    dirs.push_back(cur.empty() ? "/" : cur + "/");
    if (cur.empty()) break;
  }
  std::reverse(dirs.begin(), dirs.end());
  std::shared_ptr<const Node> node;
  std::string repo_top;
  for (const auto& d : dirs) {
    auto sources = probe_dir(d);
    if (sources.git) repo_top = d;
    if (auto n = read_dir_node(node, d, sources, problems)) node = std::move(n);
  }
  rules->ancestors_ = std::move(node);
  std::string root_dir = with_slash(root);
  struct stat st {};
  if (::lstat((root_dir + ".git").c_str(), &st) == 0) repo_top = root_dir;
  if (auto path = global_excludes_path()) {
    // The global file belongs to the user's setup, not to the tree: a problem reading it
    // leaves whatever could be read in force instead of failing every search.
    std::vector<std::string> ignored;
    rules->global_ = load_file(*path, repo_top.empty() ? root_dir : repo_top, ignored);
  }
  return rules;
}

Verdict Rules::matched(const Node* node, std::string_view abs_path, std::string_view name,
                       bool is_dir) const {
  Verdict rg = Verdict::none, ig = Verdict::none, gi = Verdict::none, ex = Verdict::none;
  bool saw_git = false;
  for (const Node* n = node; n; n = n->parent.get()) {
    if (abs_path.size() < n->dir.size()) continue;
    std::string_view rel = abs_path.substr(n->dir.size());
    if (rg == Verdict::none && n->rgignore) {
      rg = n->rgignore->matched(rel, name, is_dir);
      if (rg != Verdict::none) return rg;  // the highest precedence, nearest first
    }
    if (ig == Verdict::none && n->dot_ignore) ig = n->dot_ignore->matched(rel, name, is_dir);
    // Git's own files stop at the top of the enclosing repository.
    if (!saw_git) {
      if (gi == Verdict::none && n->gitignore) gi = n->gitignore->matched(rel, name, is_dir);
      if (ex == Verdict::none && n->exclude) ex = n->exclude->matched(rel, name, is_dir);
    }
    saw_git = saw_git || n->has_git;
  }
  if (ig != Verdict::none) return ig;
  if (gi != Verdict::none) return gi;
  if (ex != Verdict::none) return ex;
  if (global_ && abs_path.size() >= global_->base().size() &&
      abs_path.starts_with(global_->base())) {
    return global_->matched(abs_path.substr(global_->base().size()), name, is_dir);
  }
  return Verdict::none;
}

}  // namespace skelda::ignore
