#pragma once

// Ignore files in git's pattern syntax (".gitignore", ".ignore", ".rgignore", info/exclude and
// git's global excludes file), applied whether or not the tree is a git repository.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace skelda::ignore {

enum class Verdict { none, ignore, whitelist };

// The patterns of one ignore file, relative to the directory `base` (absolute, ending in '/').
class PatternFile {
 public:
  // Invalid lines are left out; each one adds a text to `problems`.
  static std::shared_ptr<const PatternFile> parse(std::string base, std::string_view contents,
                                                  std::vector<std::string>& problems);
  PatternFile() = default;
  PatternFile(const PatternFile&) = delete;
  PatternFile& operator=(const PatternFile&) = delete;
  ~PatternFile();

  const std::string& base() const { return base_; }
  // `rel` is the entry's path relative to base(), `name` its last component.
  [[nodiscard]] Verdict matched(std::string_view rel, std::string_view name, bool is_dir) const;

 private:
  struct Pattern;
  std::string base_;
  std::vector<Pattern> patterns_;
};

// The rules in effect for a directory and for its descendants down to the next directory that
// has ignore files of its own. A directory without any shares its parent's node.
struct Node {
  std::shared_ptr<const Node> parent;
  std::string dir;  // absolute, ending in '/'
  std::shared_ptr<const PatternFile> rgignore;
  std::shared_ptr<const PatternFile> dot_ignore;
  std::shared_ptr<const PatternFile> gitignore;
  std::shared_ptr<const PatternFile> exclude;  // info/exclude, at a repository's top directory
  bool has_git = false;
};

// What a directory listing says about ignore sources.
struct DirSources {
  bool rgignore = false;
  bool dot_ignore = false;
  bool gitignore = false;
  bool git = false;  // ".git", a directory or a file pointing elsewhere
};

[[nodiscard]] inline bool is_source_name(std::string_view name) {
  return name == ".rgignore" || name == ".ignore" || name == ".gitignore" || name == ".git";
}

// Reads the ignore sources of directory `dir` (absolute, ending in '/') into a node below
// `parent`; nullptr when `sources` names none (the parent's node stays in effect). Problems
// are appended as texts.
[[nodiscard]] std::shared_ptr<const Node> read_dir_node(std::shared_ptr<const Node> parent,
                                                        const std::string& dir,
                                                        const DirSources& sources,
                                                        std::vector<std::string>& problems);

// Looks at `dir` itself for sources (for the root and its ancestors).
[[nodiscard]] DirSources probe_dir(const std::string& dir);

// The ignore rules of one walk: the node chain of the root's ancestors and the global file.
class Rules {
 public:
  // `root` is canonical and absolute. Problems with ignore files above the root (and with the
  // global file) are appended to `problems`.
  static std::shared_ptr<const Rules> load(const std::string& root,
                                           std::vector<std::string>& problems);

  // The node chain of the root's ancestors (nullptr when none has ignore sources); the walker
  // reads the root's own sources from its listing.
  const std::shared_ptr<const Node>& ancestors() const { return ancestors_; }

  [[nodiscard]] Verdict matched(const Node* node, std::string_view abs_path, std::string_view name,
                                bool is_dir) const;

 private:
  std::shared_ptr<const Node> ancestors_;
  std::shared_ptr<const PatternFile> global_;
};

// Path of git's global excludes file from the environment (core.excludesFile in
// ~/.gitconfig or $XDG_CONFIG_HOME/git/config, else $XDG_CONFIG_HOME/git/ignore, with
// ~/.config for an unset XDG_CONFIG_HOME); nullopt when HOME and XDG_CONFIG_HOME are unset.
[[nodiscard]] std::optional<std::string> global_excludes_path();

}  // namespace skelda::ignore
