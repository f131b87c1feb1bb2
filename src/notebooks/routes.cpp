// The contents and cells routes.
#include "notebooks/routes.hpp"

#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>

#include "api/routes.hpp"
#include "files/files.hpp"
#include "kernels/records.hpp"
#include "kernels/registry.hpp"
#include "notebooks/cells.hpp"
#include "notebooks/cells_doc.hpp"
#include "notebooks/contents.hpp"
#include "notebooks/watch.hpp"

namespace tolvar {

namespace {

using api::Body;
using api::Qry;
using api::state_param;
using pavlet::Param;
using pavlet::Pavlet;

}  // namespace

namespace contents {
namespace {

constexpr Param rel_param{"Path(rel)", "Path<String>",
                          "Path relative to the served root; `..` is rejected (400)"};
constexpr Param get_root_params[] = {state_param, {"Qry(q)", "Qry<GetQ>", ""}};
constexpr Param get_path_params[] = {state_param, rel_param, {"Qry(q)", "Qry<GetQ>", ""}};
constexpr Param put_path_params[] = {
    state_param, rel_param, {"Qry(q)", "Qry<PutQ>", ""}, {"Body(body)", "Body<PutBody>", ""}};
constexpr Param post_path_params[] = {state_param,
                                      {"Path(rel)", "Path<String>",
                                       "Destination path relative to the served root; `..` is "
                                       "rejected (400)"},
                                      {"Qry(q)", "Qry<CopyQ>", ""},
                                      {"Body(body)", "Body<CopyBody>", ""}};
constexpr Param patch_path_params[] = {
    state_param,
    {"Path(rel)", "Path<String>",
     "Current path relative to the served root; `..` is rejected (400)"},
    {"Body(body)", "Body<PatchBody>", ""}};
constexpr Param delete_path_params[] = {state_param, rel_param};

constexpr Pavlet get_root_doc{.name = "get_root",
                              .module = "tolvar::contents",
                              .doc = "The served root as a directory model.",
                              .params = get_root_params,
                              .ret = "Response"};
constexpr Pavlet get_path_doc{
    .name = "get_path",
    .module = "tolvar::contents",
    .doc =
        "A file or directory model; 404 when absent.\n"
        "\n"
        "Models carry `name`, `path`, `type` (`file`, `directory`, or `notebook` by extension), "
        "`size`, `mtime`\n"
        "(epoch seconds), and `writable`. A directory's `content` lists its entries.",
    .params = get_path_params,
    .ret = "Response"};
constexpr Pavlet put_path_doc{
    .name = "put_path",
    .module = "tolvar::contents",
    .doc =
        "Write a file or create a directory, returning its stat model: 201 on create, 200 on "
        "overwrite.\n"
        "\n"
        "Writes are atomic. Missing file parents are created; directory parents require "
        "`parents=true`.",
    .params = put_path_params,
    .ret = "Response"};
constexpr Pavlet post_path_doc{
    .name = "post_path",
    .module = "tolvar::contents",
    .doc =
        "Copy a file to this path, returning its model (201 on create, 200 on overwrite).\n"
        "Missing destination parents are created.",
    .params = post_path_params,
    .ret = "Response"};
constexpr Pavlet patch_path_doc{
    .name = "patch_path",
    .module = "tolvar::contents",
    .doc =
        "Rename a file or directory to the body's `path`, returning the model at its new path.\n"
        "\n"
        "A bound notebook stays bound under the new name.\n"
        "An existing destination is 409: a rename never overwrites.\n"
        "Missing destination parents are created.",
    .params = patch_path_params,
    .ret = "Response"};
constexpr Pavlet delete_path_doc{
    .name = "delete_path",
    .module = "tolvar::contents",
    .doc =
        "Delete a file or an empty directory (204).\n"
        "\n"
        "A non-empty directory is 400; a file bound to a kernel is 409: shut the kernel down "
        "first.",
    .params = delete_path_params,
    .ret = "Response"};

}  // namespace
}  // namespace contents

namespace cells {
namespace {

constexpr Param notebook_param{"Path(rel)", "Path<String>",
                               "Notebook path relative to the served root"};
constexpr Param get_cells_params[] = {state_param, notebook_param, {"Qry(q)", "Qry<CellsQ>", ""}};
constexpr Param post_cells_params[] = {
    state_param, notebook_param, {"Body(body)", "Body<OpsBody>", ""}};
constexpr Param get_kernel_cells_params[] = {state_param, kid_param, {"Qry(q)", "Qry<CellsQ>", ""}};
constexpr Param post_kernel_cells_params[] = {
    state_param, kid_param, {"Body(body)", "Body<OpsBody>", ""}};
constexpr Param get_att_params[] = {state_param, notebook_param, {"Qry(q)", "Qry<AttQ>", ""}};

constexpr Pavlet get_cells_doc{
    .name = "get_cells",
    .module = "tolvar::cells",
    .doc =
        "Read an ipynb's cells and optional notebook metadata.\n"
        "\n"
        "For a bound notebook this is the gateway-held state, not the disk. Any git failure on "
        "`ref=` is 404\n"
        "carrying git's message.\n"
        "\n"
        "`ids=`, `idx=`, `section=`, `ancestors=`, `before=` and `after=` select cells (union; no "
        "selectors means all), then `q=`, `cell_type=`, `meta=`,\n"
        "and `meta_not=` filter the selection, `limit=` caps it, and `context=` adds neighbours, "
        "with\n"
        "the response's `matched` naming the true matches. `fields=` projects the returned "
        "cells.\n"
        "Headings are Markdown cells whose first nonblank, non-`#|` line matches `^#{1,6} \\w`.\n"
        "Missing selector IDs match nothing. Collapse metadata does not affect hierarchy.",
    .params = get_cells_params,
    .ret = "Response"};
constexpr Pavlet post_cells_doc{
    .name = "post_cells",
    .module = "tolvar::cells",
    .doc =
        "Apply cell ops in order and return `{\"added_ids\"}`. Last accepted edit wins.\n"
        "\n"
        "Ops never refuse structurally: an add whose id exists updates in place, an update or "
        "merge whose id is\n"
        "missing appends, a delete or toggle of an absent id is a no-op, and an anchor that does "
        "not exist appends.\n"
        "Every client on the notebook's kernels hears the effective ops, always in the "
        "add/update/delete vocabulary.\n"
        "400 for a malformed op (unknown `op`, missing fields, a key outside the op's "
        "vocabulary), 409 for an\n"
        "unparseable file. Earlier successful\n"
        "operations remain applied and are broadcast even when a later op fails.",
    .params = post_cells_params,
    .ret = "Response"};
constexpr Pavlet get_kernel_cells_doc{
    .name = "get_kernel_cells",
    .module = "tolvar::cells",
    .doc =
        "Read the current notebook bound to this kernel, using the same selection as the path "
        "cells API.",
    .params = get_kernel_cells_params,
    .ret = "Response"};
constexpr Pavlet post_kernel_cells_doc{
    .name = "post_kernel_cells",
    .module = "tolvar::cells",
    .doc =
        "Apply cell operations to the kernel's current notebook binding, including after a rename.",
    .params = post_kernel_cells_params,
    .ret = "Response"};
constexpr Pavlet get_att_doc{
    .name = "get_att",
    .module = "tolvar::cells",
    .doc =
        "One attachment's raw bytes, `Content-Type` from its stored mime.\n"
        "\n"
        "Content under an attachment id is immutable \u2014 a replaced image gets a fresh id "
        "\u2014 so the response\n"
        "carries a far-future immutable `Cache-Control`. 404 for a missing file, cell, or "
        "attachment id.",
    .params = get_att_params,
    .ret = "Response"};

using Applying = watch::Result<std::vector<std::string>>;

http::Response applied_answer(const Applying& done) {
  if (!done) return api::err(done.error().status(), done.error().message());
  platform::json::Array ids;
  for (const auto& id : *done) ids.emplace_back(id);
  return api::json_answer(200, platform::json::Object{{"added_ids", std::move(ids)}});
}

}  // namespace

boost::asio::awaitable<http::Response> post_cells(api::Call& call, Body<OpsBody> body) {
  const AppState& state = call.state;
  const std::string& rel = call.captures.at(0);
  if (auto checked = files::canonical_rel(*state.root, rel); !checked) {
    co_return api::err(400, checked.error().message());
  }
  // The batch reads and writes files under the watcher's map lock: off the event loop.
  auto done = co_await platform::async::spawn_blocking(*state.blocking, [&]() -> Applying {
    auto held = state.watch->lock_map();
    return state.watch->apply_cells_locked(held, rel, body->ops);
  });
  if (!done) co_return api::err(500, done.error().message());
  co_return applied_answer(*done);
}

boost::asio::awaitable<http::Response> post_kernel_cells(api::Call& call, Body<OpsBody> body) {
  const AppState& state = call.state;
  auto kernel = co_await state.kernels->get(call.captures.at(0));
  if (!kernel) co_return api::err(404, "no such kernel");
  auto done = co_await platform::async::spawn_blocking(*state.blocking, [&]() -> Applying {
    // One lock for both steps, so the binding cannot change in between.
    auto held = state.watch->lock_map();
    auto rel = watch::Watch::kernel_path(held, *kernel->mux());
    if (!rel) return rel.error();
    return state.watch->apply_cells_locked(held, *rel, body->ops);
  });
  if (!done) co_return api::err(500, done.error().message());
  co_return applied_answer(*done);
}

}  // namespace cells

namespace notebooks {

void add_routes(api::Routes& routes) {
  using api::endpoint;
  const auto model = &help::schema_of<files::ContentsModel>;
  {
    using namespace contents;
    routes.add({.method = "GET",
                .path = "/api/contents",
                .handler = endpoint(get_root),
                .response = model,
                .doc = &get_root_doc});
    routes.add({.method = "GET",
                .path = "/api/contents/{*path}",
                .handler = endpoint(get_path),
                .response = model,
                .doc = &get_path_doc});
    routes.add({.method = "PUT",
                .path = "/api/contents/{*path}",
                .handler = endpoint(put_path),
                .response = model,
                .doc = &put_path_doc});
    routes.add({.method = "PATCH",
                .path = "/api/contents/{*path}",
                .handler = endpoint(patch_path),
                .response = model,
                .doc = &patch_path_doc});
    routes.add({.method = "POST",
                .path = "/api/contents/{*path}",
                .handler = endpoint(post_path),
                .response = model,
                .doc = &post_path_doc});
    routes.add({.method = "DELETE",
                .path = "/api/contents/{*path}",
                .handler = endpoint(delete_path),
                .doc = &delete_path_doc});
  }
  {
    using namespace cells;
    routes.add({.method = "GET",
                .path = "/api/cells/{*path}",
                .handler = endpoint(&get_cells),
                .response = &help::schema_of<CellsDoc>,
                .doc = &get_cells_doc});
    routes.add({.method = "POST",
                .path = "/api/cells/{*path}",
                .handler = endpoint(&post_cells),
                .response = &help::schema_of<Applied>,
                .doc = &post_cells_doc});
    routes.add({.method = "GET",
                .path = "/api/kernels/{kid}/cells",
                .handler = endpoint(&get_kernel_cells),
                .response = &help::schema_of<CellsDoc>,
                .doc = &get_kernel_cells_doc});
    routes.add({.method = "POST",
                .path = "/api/kernels/{kid}/cells",
                .handler = endpoint(&post_kernel_cells),
                .response = &help::schema_of<Applied>,
                .doc = &post_kernel_cells_doc});
    routes.add({.method = "GET",
                .path = "/api/att/{*path}",
                .handler = endpoint(&get_att),
                .doc = &get_att_doc});
  }
}

}  // namespace notebooks
}  // namespace tolvar
