#pragma once
// Reading notebooks for the cells routes (the held copy, the file, or a git revision), the
// cells document those reads answer, and the attachment route's answer.
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <platform/json.hpp>

#include "api/routes.hpp"
#include "notebooks/cells.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::cells {

// The current notebook at `rel`: a copy of the watcher's when it holds a parsed one there,
// else the file. 400 for a path that is not canonical, 404 "no such file" when it cannot be
// read, 409 "cannot parse as a notebook". Blocking.
[[nodiscard]] watch::Result<platform::json::Value> load(const std::filesystem::path& root,
                                                        watch::Watch& watch, std::string_view rel);

// The notebook at `rel` as committed at git revision `ref`, read with `git show`. 400 for a
// path that escapes the root or names no file, 500 "git failed: ..." when git cannot run, 404
// with git's own message when it fails, 409 "cannot parse as a notebook". Blocking.
[[nodiscard]] watch::Result<platform::json::Value> ref_load(const std::filesystem::path& root,
                                                            std::string_view rel,
                                                            std::string_view ref);

// Whether `value` contains `pattern`: null holds for anything, an object for an object holding
// each of its keys with a value that contains the pattern's, anything else for an equal value.
[[nodiscard]] bool meta_subset(const platform::json::Value& pattern,
                               const platform::json::Value& value);

// The answer of a cells read of notebook `nb` (loaded: its cells are objects) reported under
// `rel`: 200 with the selected, filtered and projected cells as compact JSON, or 400 for a
// selection value it cannot use.
[[nodiscard]] http::Response cells_doc(std::string_view rel, const platform::json::Value& nb,
                                       const CellsQ& q);

// The answer of the attachment route for notebook `nb`: the decoded bytes under their stored
// type, or why not (404, 409, and a plain-text 500 for a type no header can carry).
[[nodiscard]] http::Response att_answer(const platform::json::Value& nb, const AttQ& q);

// The handlers of GET /api/cells/{*path}, GET /api/kernels/{kid}/cells and GET
// /api/att/{*path}.
[[nodiscard]] boost::asio::awaitable<http::Response> get_cells(api::Call& call, api::Qry<CellsQ> q);
[[nodiscard]] boost::asio::awaitable<http::Response> get_kernel_cells(api::Call& call,
                                                                      api::Qry<CellsQ> q);
[[nodiscard]] boost::asio::awaitable<http::Response> get_att(api::Call& call, api::Qry<AttQ> q);

}  // namespace tolvar::cells
