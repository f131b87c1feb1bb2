#pragma once
// GET /api/search: its query, its answer, and the pure steps of its handler (whose declaration,
// search/handlers.hpp, brings in Asio).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json_record.hpp>

namespace tolvar::search {

// A forced case choice for the pattern.
enum class Case { sensitive, insensitive };
TOLVAR_WORDS(Case, "A forced case choice.", "sensitive", "insensitive")

// The search query. Every key is optional; the handler applies the defaults.
struct SearchQ {
  std::optional<std::string> q;
  std::optional<std::string> up;
  std::optional<std::string> fields;
  bool notebooks = false;
  std::optional<Case> case_;
  std::optional<std::string> path;  // absent: ""
  bool dirs = false;
  std::optional<std::string> glob;
  std::optional<std::string> ext;
  std::optional<std::string> path_re;
  std::optional<std::string> skip_dir;
  std::optional<std::size_t> depth;
  std::optional<std::uint64_t> max_size;
  std::optional<std::uint64_t> timeout_ms;  // absent: 10000; capped at 60000
};
TOLVAR_RECORD(
    SearchQ, "The search query.",
    TOLVAR_FIELD(q, "A regex over content; without it the search is a name walk"),
    TOLVAR_FIELD(up,
                 "A bare name to find in `path` and each ancestor up to the root, nearest "
                 "first: the ancestor walk, on which the other filters do not apply"),
    TOLVAR_FIELD(fields,
                 "Comma-separated extra fields for ancestor-walk hits: `content` adds "
                 "each file's body"),
    TOLVAR_FIELD(notebooks, platform::json::doc("Search ipynb cell sources only, over .ipynb files")
                                .defaulted()),
    TOLVAR_FIELD(case_, platform::json::doc("Forces case sensitivity; the default is smart case, "
                                            "where the pattern decides")
                            .rename("case")),
    TOLVAR_FIELD(path,
                 "The directory to walk, relative to the served root; with `up`, it need "
                 "not exist"),
    TOLVAR_FIELD(dirs, platform::json::doc("Include directories in a name walk").defaulted()),
    TOLVAR_FIELD(glob, "Comma-separated include globs, e.g. `*.py`"),
    TOLVAR_FIELD(ext, "Comma-separated extensions, e.g. `py,ipynb`"),
    TOLVAR_FIELD(path_re, "A regex relative paths must match"),
    TOLVAR_FIELD(skip_dir, "Comma-separated directory globs to prune"),
    TOLVAR_FIELD(depth, "Maximum walk depth"),
    TOLVAR_FIELD(max_size, "Skip files larger than this many bytes"),
    TOLVAR_FIELD(timeout_ms, "Bounds the walk in milliseconds; default 10000, max 60000"))

// One ancestor-walk hit with its body.
struct Hit {
  std::string path;
  std::optional<std::string> content;  // absent when the file could not be read
  std::optional<std::string> format;   // "text" or "base64", with `content`
};
TOLVAR_RECORD(
    Hit, "One ancestor-walk hit with its body, when `fields=content`.",
    TOLVAR_FIELD(path, "Relative to the served root"),
    TOLVAR_FIELD(content, platform::json::doc("The file body, absent for a directory").skip_none()),
    TOLVAR_FIELD(format, platform::json::doc("How `content` is encoded: `text` when "
                                             "valid UTF-8, else `base64`")
                             .skip_none()))

// The answer of every mode.
struct SearchResult {
  std::vector<std::string> paths;
  bool complete = true;
  std::optional<std::vector<Hit>> files;  // the ancestor walk with fields=content only
};
TOLVAR_RECORD(SearchResult, "The paths that matched.",
              TOLVAR_FIELD(paths,
                           "Relative to the served root, deduplicated, in walk order "
                           "(parallel, so arbitrary)"),
              TOLVAR_FIELD(complete,
                           "False when the deadline ended the walk or a folder below could "
                           "not be read; the paths found so far are still here"),
              TOLVAR_FIELD(files, platform::json::doc("The ancestor walk's hits with their "
                                                      "bodies, when `fields=content`")
                                      .skip_none()))

// A comma-separated query value as a list: split at every ',', empty pieces dropped, the rest
// kept exactly as written; absent gives the empty list.
[[nodiscard]] std::vector<std::string> list(const std::optional<std::string>& value);

// One find of the ancestor walk: its path relative to the served root, and where it really lies.
struct UpFound {
  std::string path;
  std::filesystem::path real;
};

// The ancestor walk: what the bare `name` names in the directory `rel` (root-relative) and in
// each of its ancestors up to the root itself, nearest first, among what exists inside the root.
// `rel` is walked down once: below a level that is missing, or no directory, nothing stands.
// `gone` is asked before each level; true ends the walk (its client has gone).
[[nodiscard]] std::vector<UpFound> up_walk(const std::filesystem::path& root, std::string_view rel,
                                           std::string_view name,
                                           const std::function<bool()>& gone);

// The places the ancestor walk for `rel` and `name` looks at, as told to the watcher, which
// saves the notebooks it holds there (or directly inside them) before the walk looks.
class UpPlaces {
 public:
  UpPlaces(std::string_view rel, std::string_view name);
  // Whether the held notebook `key` stands at one of the places, or directly inside one; costs
  // the length of `key`, not of `rel`.
  [[nodiscard]] bool cover(std::string_view key) const;

 private:
  std::vector<std::string> segs_;  // rel's segments, without empty ones and "."
  std::string name_;
};

// The first occurrence of each path, in order.
[[nodiscard]] std::vector<std::string> uniq(std::vector<std::string> paths);

}  // namespace tolvar::search
