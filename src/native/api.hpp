#pragma once
// The native API of Luau cells: `help`, `print` and `display`, the documentation of every API
// function with the quick-start guide, and the installation of the whole API (the search and
// file functions of search.hpp, the editing functions of edit.hpp) into a new VM.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <platform/luau.hpp>

#include "native/worker.hpp"

namespace tolvar::native::api {

// Every API function's documentation, in the order of the API index: the name, and two lines
// joined by "\n" (the signature, then the description), without a final newline. Its names are
// also the fixed completion names.
extern const std::array<std::pair<std::string_view, std::string_view>, 17> DOCS;

// The quick-start guide, a blank line, "## API index", a blank line, then the first line of every
// entry of DOCS, each ending in "\n".
[[nodiscard]] std::string guide();

// The documentation of exactly `name` (case-sensitive, untrimmed), or none.
[[nodiscard]] std::optional<std::string_view> documentation(std::string_view name);

// "No help for {}. Run help() for the guide and available API names." with the name as a
// quoted literal: \" \\ \t \r \n, and \u{hex} for every other control or unprintable character
// (NUL included); everything else, combining marks too, as it is.
[[nodiscard]] std::string no_help(std::string_view name);

// Installs, in this order, the globals `help`, `print` (in place of the base library's),
// `display`, `rg` {search, find}, `ex` {edit_text, lnhash, view_text, view_file, view_cell,
// edit_file, edit_cell} and `fs` {read_text}. Every function but `help` reaches the running
// execution through `scope.active`.
[[nodiscard]] platform::luau::Result<void> register_api(const ApiScope& scope);

}  // namespace tolvar::native::api
