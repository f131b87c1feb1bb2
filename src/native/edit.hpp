#pragma once
// The `ex` functions: line-addressed views and edits of texts, files and notebook cells through
// the line-hash editor. They run on the worker thread, synchronously: the execution's interrupt
// flag is looked at before them, between the commands of a batch, and after them; the editor's
// writes, once begun, are never cut short.
#include <vector>

#include <ordane/commands.hpp>
#include <ordane/engine.hpp>
#include <ordane/files.hpp>
#include <ordane/parse.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>
#include <platform/luau.hpp>

#include "native/active.hpp"
#include "native/options.hpp"

namespace tolvar::native::edit {

// The options of `ex.edit_file` and `ex.edit_cell`.
struct Options {
  Usize sw{4};          // the indent width of > and <
  bool inplace = true;  // false previews: the same result, nothing written
};
TOLVAR_RECORD(Options, platform::json::info("").deny_unknown(),
              TOLVAR_FIELD(sw, platform::json::doc().defaulted()),
              TOLVAR_FIELD(inplace, platform::json::doc().defaulted()))

// The options of a table (the defaults without one), or the deserialize error.
[[nodiscard]] platform::luau::Result<Options> options(
    platform::luau::Lua& lua, const std::optional<platform::luau::Table>& table);

// Command arrays, each parsed as it stands (no target prefixes); the first failure is the
// editor's.
[[nodiscard]] platform::luau::Result<std::vector<ordane::parse::Command>> local_commands(
    const ordane::commands::Batch& batch);

// The edit record of one target: path, cell (null for a plain file), changed, diff, lines,
// hashes, modified, deleted, origins (null for a created line) and printed.
[[nodiscard]] platform::json::Value result(const ordane::files::FileEdit& edit);

// Adds "edit_text", "lnhash", "view_text", "view_file", "view_cell", "edit_file" and
// "edit_cell" to `ex`; all but lnhash and view_text reach the running execution through `cell`.
[[nodiscard]] platform::luau::Result<void> register_edit(platform::luau::Lua& lua,
                                                         ActiveHandle cell,
                                                         const platform::luau::Table& ex);

}  // namespace tolvar::native::edit
