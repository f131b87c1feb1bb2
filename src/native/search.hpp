#pragma once
// `rg.search`, `rg.find` and `fs.read_text`: the tree walks of the search library and whole-file
// reads, run on the worker thread while a cell executes. A walk runs on the library's threads;
// the worker collects its results straight into Luau tables, looking at the execution's
// interrupt flag at least every 10 ms, and always ends the walk and joins its thread before the
// call returns.
#include <optional>
#include <string>
#include <vector>

#include <platform/json_record.hpp>
#include <platform/luau.hpp>

#include "native/active.hpp"
#include "native/options.hpp"

namespace tolvar::native::api {

// The options table of `rg.search` and `rg.find`.
struct Options {
  std::string root = ".";
  std::optional<std::string> pattern;  // rg.find only: a regex the file's name must contain
  std::vector<std::string> includes;   // globs; when given, a path must match one
  std::vector<std::string> excludes;   // globs; a path matching one is left out
  std::vector<std::string> exts;       // globs, used as they are; when given, one must match
  bool hidden = false;
  bool ignore = true;
  std::optional<Usize> max_depth;
  std::optional<bool> case_sensitive;  // rg.search only
  Usize before_context;                // rg.search only
  Usize after_context;                 // rg.search only
  std::optional<Usize> max_results;    // none: unlimited
};
TOLVAR_RECORD(Options, platform::json::info("").deny_unknown(),
              TOLVAR_FIELD(root, platform::json::doc().defaulted()), TOLVAR_FIELD(pattern),
              TOLVAR_FIELD(includes, platform::json::doc().defaulted()),
              TOLVAR_FIELD(excludes, platform::json::doc().defaulted()),
              TOLVAR_FIELD(exts, platform::json::doc().defaulted()),
              TOLVAR_FIELD(hidden, platform::json::doc().defaulted()),
              TOLVAR_FIELD(ignore, platform::json::doc().defaulted()), TOLVAR_FIELD(max_depth),
              TOLVAR_FIELD(case_sensitive),
              TOLVAR_FIELD(before_context, platform::json::doc().defaulted()),
              TOLVAR_FIELD(after_context, platform::json::doc().defaulted()),
              TOLVAR_FIELD(max_results))

// The options of a table (the defaults without one), or the deserialize error.
[[nodiscard]] platform::luau::Result<Options> options(
    platform::luau::Lua& lua, const std::optional<platform::luau::Table>& table);

// The Luau functions, each holding the worker's active cell.
[[nodiscard]] platform::luau::Value rg_search(platform::luau::Lua& lua, ActiveHandle cell);
[[nodiscard]] platform::luau::Value rg_find(platform::luau::Lua& lua, ActiveHandle cell);
[[nodiscard]] platform::luau::Value read_text(platform::luau::Lua& lua, ActiveHandle cell);

}  // namespace tolvar::native::api
