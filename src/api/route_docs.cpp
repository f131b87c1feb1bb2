// The documentation records of every route and of every handler outside the MCP endpoint. They
// register during static initialisation; this file is part of the gateway's object library, so
// the linker keeps it although nothing refers to it by name.
#include <cstddef>
#include <filesystem>
#include <vector>

#include <pavlet/pavlet.hpp>

#include "api/api.hpp"
#include "notebooks/cells.hpp"
#include "notebooks/contents.hpp"
#include "exec/exec.hpp"
#include "files/files.hpp"
#include "api/help.hpp"
#include "kernels/records.hpp"
#include "search/search.hpp"
#include "terminals/records.hpp"

namespace tolvar {
namespace {

using help::Route;
using help::schema_of;
using pavlet::Param;
using pavlet::Pavlet;

// Registers every record of an array onto a list, one node each.
template <class T, std::size_t N>
class RegisterAll {
 public:
  RegisterAll(pavlet::List<T>& list, const T (&records)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      nodes_[i].record = &records[i];
      list.push(nodes_[i]);
    }
  }

 private:
  typename pavlet::List<T>::Node nodes_[N];
};

constexpr Param state{"State(app)", "State<AppState>", ""};
constexpr Param kid{"Path(kid)", "Path<String>", "Kernel id"};

// ---- routes ----------------------------------------------------------------------------------

// The response models of the kernel, terminal, exec, cells and search routes are added to
// these records by the modules that define them.
constexpr Route route_records[] = {
    // kernels
    {"get", "/api/kernels", "tolvar::list_kernels", &schema_of<api::PathQ>, nullptr, nullptr},
    {"post", "/api/kernels", "tolvar::create_kernel", nullptr, &schema_of<CreateKernelBody>,
     nullptr},
    {"get", "/api/kernels/{kid}", "tolvar::get_kernel", nullptr, nullptr, nullptr},
    {"get", "/api/kernels/{kid}/realpath", "tolvar::kernel_realpath", &schema_of<RealpathQ>,
     nullptr, &schema_of<std::filesystem::path>},
    {"patch", "/api/kernels/{kid}", "tolvar::rename_kernel", nullptr, &schema_of<RenameKernelBody>,
     nullptr},
    {"delete", "/api/kernels/{kid}", "tolvar::delete_kernel", nullptr, nullptr, nullptr},
    {"post", "/api/kernels/{kid}/interrupt", "tolvar::interrupt", nullptr, nullptr, nullptr},
    {"post", "/api/kernels/{kid}/restart", "tolvar::restart", nullptr, nullptr, nullptr},
    {"get", "/api/kernels/{kid}/channels", "tolvar::channels_ws", &schema_of<ChannelsQ>, nullptr,
     nullptr},
    // help and OpenAPI
    {"get", "/", "tolvar::help::index", nullptr, nullptr, nullptr},
    {"get", "/help", "tolvar::help::index", nullptr, nullptr, nullptr},
    {"get", "/help/{*path}", "tolvar::help::detail", nullptr, nullptr, nullptr},
    {"get", "/openapi.json", "tolvar::openapi::openapi_json", nullptr, nullptr, nullptr},
    // MCP: routes only, no handler records
    {"post", "/mcp", "tolvar::mcp::post", nullptr, nullptr, nullptr},
    {"delete", "/mcp", "tolvar::mcp::delete_session", nullptr, nullptr, nullptr},
    {"post", "/mcp/{*path}", "tolvar::mcp::post_scoped", nullptr, nullptr, nullptr},
    // terminals
    {"get", "/api/terminals", "tolvar::term::list_terms", &schema_of<api::PathQ>, nullptr, nullptr},
    {"post", "/api/terminals", "tolvar::term::create_term", nullptr,
     &schema_of<term::TermCreateBody>, nullptr},
    {"get", "/api/terminals/{name}", "tolvar::term::get_term", nullptr, nullptr, nullptr},
    {"delete", "/api/terminals/{name}", "tolvar::term::delete_term", nullptr, nullptr, nullptr},
    {"get", "/api/terminals/{name}/channel", "tolvar::term::channel", nullptr, nullptr, nullptr},
    // contents
    {"get", "/api/contents", "tolvar::contents::get_root", &schema_of<contents::GetQ>, nullptr,
     &schema_of<files::ContentsModel>},
    {"get", "/api/contents/{*path}", "tolvar::contents::get_path", &schema_of<contents::GetQ>,
     nullptr, &schema_of<files::ContentsModel>},
    {"put", "/api/contents/{*path}", "tolvar::contents::put_path", &schema_of<contents::PutQ>,
     &schema_of<contents::PutBody>, &schema_of<files::ContentsModel>},
    {"patch", "/api/contents/{*path}", "tolvar::contents::patch_path", nullptr,
     &schema_of<contents::PatchBody>, &schema_of<files::ContentsModel>},
    {"post", "/api/contents/{*path}", "tolvar::contents::post_path", &schema_of<contents::CopyQ>,
     &schema_of<contents::CopyBody>, &schema_of<files::ContentsModel>},
    {"delete", "/api/contents/{*path}", "tolvar::contents::delete_path", nullptr, nullptr, nullptr},
    // exec
    {"post", "/api/exec", "tolvar::exec::exec", nullptr, &schema_of<exec::ExecBody>, nullptr},
    // cells
    {"get", "/api/cells/{*path}", "tolvar::cells::get_cells", &schema_of<cells::CellsQ>, nullptr,
     nullptr},
    {"post", "/api/cells/{*path}", "tolvar::cells::post_cells", nullptr, &schema_of<cells::OpsBody>,
     nullptr},
    {"get", "/api/kernels/{kid}/cells", "tolvar::cells::get_kernel_cells",
     &schema_of<cells::CellsQ>, nullptr, nullptr},
    {"post", "/api/kernels/{kid}/cells", "tolvar::cells::post_kernel_cells", nullptr,
     &schema_of<cells::OpsBody>, nullptr},
    {"get", "/api/att/{*path}", "tolvar::cells::get_att", &schema_of<cells::AttQ>, nullptr,
     nullptr},
    // search
    {"get", "/api/search", "tolvar::search::search", &schema_of<search::SearchQ>, nullptr,
     &schema_of<search::SearchResult>},
};

// ---- handlers: kernels -----------------------------------------------------------------------

constexpr Param list_kernels_params[] = {state, {"Qry(q)", "Qry<PathQ>", ""}};
constexpr Param create_kernel_params[] = {state, {"Body(b)", "Body<CreateKernelBody>", ""}};
constexpr Param kid_params[] = {state, kid};
constexpr Param realpath_params[] = {state, kid, {"Qry(q)", "Qry<RealpathQ>", ""}};
constexpr Param rename_params[] = {state, kid, {"Body(body)", "Body<RenameKernelBody>", ""}};
constexpr Param channels_params[] = {
    {"ws", "WebSocketUpgrade", ""}, state, kid, {"Qry(q)", "Qry<ChannelsQ>", ""}};

// ---- handlers: help and OpenAPI --------------------------------------------------------------

constexpr Param detail_params[] = {
    {"Path(p)", "Path<String>",
     "A route path, as a template (`api/kernels/{kid}`) or a concrete instance "
     "(`api/kernels/abc`)"}};

// ---- handlers: terminals and exec ------------------------------------------------------------

constexpr Param name{"Path(name)", "Path<String>", "Terminal name"};
constexpr Param list_terms_params[] = {state, {"Qry(q)", "Qry<PathQ>", ""}};
constexpr Param create_term_params[] = {state, {"Body(b)", "Body<TermCreateBody>", ""}};
constexpr Param name_params[] = {state, name};
constexpr Param term_channel_params[] = {{"ws", "WebSocketUpgrade", ""}, state, name};
constexpr Param exec_params[] = {state, {"Body(b)", "Body<ExecBody>", ""}};

// ---- handlers: contents ----------------------------------------------------------------------

constexpr Param get_root_params[] = {state, {"Qry(q)", "Qry<GetQ>", ""}};
constexpr Param get_path_params[] = {
    state,
    {"Path(rel)", "Path<String>", "Path relative to the served root; `..` is rejected (400)"},
    {"Qry(q)", "Qry<GetQ>", ""}};
constexpr Param put_path_params[] = {
    state,
    {"Path(rel)", "Path<String>", "Path relative to the served root; `..` is rejected (400)"},
    {"Qry(q)", "Qry<PutQ>", ""},
    {"Body(body)", "Body<PutBody>", ""}};
constexpr Param post_path_params[] = {state,
                                      {"Path(rel)", "Path<String>",
                                       "Destination path relative to the served root; `..` is "
                                       "rejected (400)"},
                                      {"Qry(q)", "Qry<CopyQ>", ""},
                                      {"Body(body)", "Body<CopyBody>", ""}};
constexpr Param patch_path_params[] = {
    state,
    {"Path(rel)", "Path<String>",
     "Current path relative to the served root; `..` is rejected (400)"},
    {"Body(body)", "Body<PatchBody>", ""}};
constexpr Param delete_path_params[] = {
    state,
    {"Path(rel)", "Path<String>", "Path relative to the served root; `..` is rejected (400)"}};

// ---- handlers: cells and search --------------------------------------------------------------

constexpr Param notebook{"Path(rel)", "Path<String>", "Notebook path relative to the served root"};
constexpr Param get_cells_params[] = {state, notebook, {"Qry(q)", "Qry<CellsQ>", ""}};
constexpr Param post_cells_params[] = {state, notebook, {"Body(body)", "Body<OpsBody>", ""}};
constexpr Param get_kernel_cells_params[] = {state, kid, {"Qry(q)", "Qry<CellsQ>", ""}};
constexpr Param post_kernel_cells_params[] = {state, kid, {"Body(body)", "Body<OpsBody>", ""}};
constexpr Param get_att_params[] = {state, notebook, {"Qry(q)", "Qry<AttQ>", ""}};
constexpr Param search_params[] = {state, {"Qry(q)", "Qry<SearchQ>", ""}};

constexpr Pavlet handler_records[] = {
    // kernels
    {"fn", "list_kernels", "tolvar", "List kernel models, whatever their state.",
     list_kernels_params, "Json<Vec<registry::KernelModel>>"},
    {"fn", "create_kernel", "tolvar",
     "Get or create a kernel, returning its model (200 when existing, 201 when new).\n"
     "\n"
     "Binding a `path` subscribes every client on the kernel's websocket to that notebook's "
     "change broadcasts;\n"
     "an existing non-dead kernel is returned unchanged, ignoring startup options. A dead holder "
     "does not block.\n"
     "A concurrent creation still starting is 409. 500 with the reason when the process fails to "
     "start or answer.",
     create_kernel_params, "Response"},
    {"fn", "get_kernel", "tolvar",
     "One kernel's model; 404 when unknown.\n"
     "\n"
     "The model carries `id`, `name`, `execution_state` (`alive`, `unresponsive`, `restarting`, "
     "`dead`),\n"
     "`connections`, `pid`, `last_heartbeat`, and `path` (null unless bound).",
     kid_params, "Response"},
    {"fn", "kernel_realpath", "tolvar",
     "The on-disk path relative to this kernel's notebook, or the served root with a leading "
     "slash.\n"
     "\n"
     "Returns a JSON string. The target need not exist. Relative paths require a notebook "
     "binding (409).\n"
     "Root-qualified paths need only a known kernel (404 otherwise). Symlinks and `..` resolve "
     "within the root; escapes and dangling symlinks are rejected (400).",
     realpath_params, "Response"},
    {"fn", "rename_kernel", "tolvar",
     "Rename this kernel's bound notebook without changing its id or subscriptions.", rename_params,
     "Response"},
    {"fn", "delete_kernel", "tolvar", "Shut the kernel down and forget it (204); 404 when unknown.",
     kid_params, "Response"},
    {"fn", "interrupt", "tolvar", "Send SIGINT to the kernel process (204); 404 when unknown.",
     kid_params, "Response"},
    {"fn", "restart", "tolvar",
     "Restart the kernel in place, keeping its id and its clients' websockets; returns the new "
     "model.\n"
     "\n"
     "Clients see `restarting`, then `starting` once the new process is ready. A busy kernel is "
     "killed and\n"
     "respawned. 500 with the reason when the respawn fails, leaving the kernel listed as "
     "`dead`; 404 when unknown.",
     kid_params, "Response"},
    {"fn", "channels_ws", "tolvar",
     "The kernel's client websocket: Jupyter messages with a `channel` key, as JSON or legacy "
     "binary frames.\n"
     "\n"
     "A message with binary buffers uses the legacy binary frame; the gateway accepts and "
     "produces both forms.\n"
     "Clients sign with any key: the gateway re-signs with the kernel's. A full outgoing queue "
     "closes\n"
     "the connection. Disconnected messages are not retained; reconnecting clients load current "
     "notebook state.",
     channels_params, "Response"},
    // help and OpenAPI
    {"fn", "index", "tolvar::help", "This listing: every route with its summary.", {}, "String"},
    {"fn", "detail", "tolvar::help",
     "The routes at a path: each method's documented parameters and what it does.", detail_params,
     "Response"},
    {"fn",
     "openapi_json",
     "tolvar::openapi",
     "This document: the whole API as OpenAPI 3.1, schemas included.",
     {},
     "Json<Value>"},
    // terminals and exec; their module's issue settles the final wording
    {"fn", "list_terms", "tolvar::term",
     "List terminal sessions, optionally only those bound to "
     "`path`.",
     list_terms_params, "Response"},
    {"fn", "create_term", "tolvar::term", "Get or start a terminal session, returning its model.",
     create_term_params, "Response"},
    {"fn", "get_term", "tolvar::term", "One terminal session's model; 404 when unknown.",
     name_params, "Response"},
    {"fn", "delete_term", "tolvar::term",
     "Terminate the terminal session and forget it (204); 404 when unknown.", name_params,
     "Response"},
    {"fn", "channel", "tolvar::term",
     "The terminal's websocket: binary frames carry terminal bytes both ways, text frames carry "
     "JSON control messages.",
     term_channel_params, "Response"},
    {"fn", "exec", "tolvar::exec", "Run an allow-listed command chain and return its result.",
     exec_params, "Response"},
    // contents
    {"fn", "get_root", "tolvar::contents", "The served root as a directory model.", get_root_params,
     "Response"},
    {"fn", "get_path", "tolvar::contents",
     "A file or directory model; 404 when absent.\n"
     "\n"
     "Models carry `name`, `path`, `type` (`file`, `directory`, or `notebook` by extension), "
     "`size`, `mtime`\n"
     "(epoch seconds), and `writable`. A directory's `content` lists its entries.",
     get_path_params, "Response"},
    {"fn", "put_path", "tolvar::contents",
     "Write a file or create a directory, returning its stat model: 201 on create, 200 on "
     "overwrite.\n"
     "\n"
     "Writes are atomic. Missing file parents are created; directory parents require "
     "`parents=true`.",
     put_path_params, "Response"},
    {"fn", "post_path", "tolvar::contents",
     "Copy a file to this path, returning its model (201 on create, 200 on overwrite).\n"
     "Missing destination parents are created.",
     post_path_params, "Response"},
    {"fn", "patch_path", "tolvar::contents",
     "Rename a file or directory to the body's `path`, returning the model at its new path.\n"
     "\n"
     "A bound notebook stays bound under the new name.\n"
     "An existing destination is 409: a rename never overwrites.\n"
     "Missing destination parents are created.",
     patch_path_params, "Response"},
    {"fn", "delete_path", "tolvar::contents",
     "Delete a file or an empty directory (204).\n"
     "\n"
     "A non-empty directory is 400; a file bound to a kernel is 409: shut the kernel down first.",
     delete_path_params, "Response"},
    // cells
    {"fn", "get_cells", "tolvar::cells",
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
     "the response's `matched` naming the true matches. `fields=` projects the returned cells.\n"
     "Headings are Markdown cells whose first nonblank, non-`#|` line matches `^#{1,6} \\w`.\n"
     "Missing selector IDs match nothing. Collapse metadata does not affect hierarchy.",
     get_cells_params, "Response"},
    {"fn", "post_cells", "tolvar::cells",
     "Apply cell ops in order and return `{\"added_ids\"}`. Last accepted edit wins.\n"
     "\n"
     "Ops never refuse structurally: an add whose id exists updates in place, an update or merge "
     "whose id is\n"
     "missing appends, a delete or toggle of an absent id is a no-op, and an anchor that does "
     "not exist appends.\n"
     "Every client on the notebook's kernels hears the effective ops, always in the "
     "add/update/delete vocabulary.\n"
     "400 for a malformed op (unknown `op`, missing fields, a key outside the op's vocabulary), "
     "409 for an\n"
     "unparseable file. Earlier successful\n"
     "operations remain applied and are broadcast even when a later op fails.",
     post_cells_params, "Response"},
    {"fn", "get_kernel_cells", "tolvar::cells",
     "Read the current notebook bound to this kernel, using the same selection as the path "
     "cells API.",
     get_kernel_cells_params, "Response"},
    {"fn", "post_kernel_cells", "tolvar::cells",
     "Apply cell operations to the kernel's current notebook binding, including after a rename.",
     post_kernel_cells_params, "Response"},
    {"fn", "get_att", "tolvar::cells",
     "One attachment's raw bytes, `Content-Type` from its stored mime.\n"
     "\n"
     "Content under an attachment id is immutable \u2014 a replaced image gets a fresh id \u2014 "
     "so the response\n"
     "carries a far-future immutable `Cache-Control`. 404 for a missing file, cell, or "
     "attachment id.",
     get_att_params, "Response"},
    // search
    {"fn", "search", "tolvar::search",
     "Find files under the served root by name, or by content with `q`: `{\"paths\", "
     "\"complete\"}`.\n"
     "\n"
     "Paths are relative to the root, deduplicated, in walk order (parallel, so arbitrary). "
     "`.gitignore` is\n"
     "respected and hidden files are skipped. `complete` is false when the deadline ended the "
     "walk, and the paths\n"
     "found so far are still returned. A malformed regex or glob is 400.\n"
     "With `up`, search the requested directory and its ancestors even when that directory does "
     "not exist.",
     search_params, "Response"},
};

const RegisterAll route_registrations(help::routes(), route_records);
const RegisterAll handler_registrations(pavlet::registry(), handler_records);

}  // namespace
}  // namespace tolvar
