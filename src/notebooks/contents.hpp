#pragma once
// The contents routes: the read, write and copy queries, the write, move and copy bodies, the
// encoding of a file body, the helpers the handlers share, and the handlers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <platform/json_record.hpp>

#include "api/routes.hpp"
#include "files/files.hpp"

namespace tolvar::watch {
class Watch;
}

namespace tolvar::contents {

// How a file body travels in a request or an answer.
enum class Format { text, base64 };
TOLVAR_WORDS(Format, "A file body's encoding.", "text", "base64")

// The query of the contents reads.
struct GetQ {
  std::optional<std::string> fields;
};
TOLVAR_RECORD(GetQ, platform::json::info("").title("The read query."),
              TOLVAR_FIELD(fields, "`content` includes the file body"))

// The query of PUT /api/contents/{*path}.
struct PutQ {
  std::optional<bool> overwrite;  // absent: true
  std::optional<bool> unique;     // absent: false
  std::optional<bool> parents;    // absent: false
};
TOLVAR_RECORD(PutQ, platform::json::info("").title("The write query."),
              TOLVAR_FIELD(overwrite,
                           "Whether an existing destination may be overwritten "
                           "(default true); false returns 409 if it exists"),
              TOLVAR_FIELD(unique,
                           "Write to the first free `name_n.ext` beside the target "
                           "instead"),
              TOLVAR_FIELD(parents, "Create missing parents of a directory"))

// The body of PUT /api/contents/{*path}.
struct PutBody {
  std::optional<std::string> content;  // absent: empty
  std::optional<Format> format;        // absent: text
  std::optional<std::string> type;
};
TOLVAR_RECORD(PutBody,
              platform::json::info("").title(
                  "The PUT body: a file write, or `{\"type\": \"directory\"}` for a mkdir."),
              TOLVAR_FIELD(content, "The file body; default empty"),
              TOLVAR_FIELD(format, "How `content` is encoded; default `text`"),
              TOLVAR_FIELD(type, "`directory` creates one instead of writing a file"))

// The body of PATCH /api/contents/{*path}.
struct PatchBody {
  std::string path;
};
TOLVAR_RECORD(PatchBody, platform::json::info("").title("The PATCH body."),
              TOLVAR_FIELD(path, "The new path"))

// The query of POST /api/contents/{*path}.
struct CopyQ {
  std::optional<bool> overwrite;  // absent: true
  std::optional<bool> unique;     // absent: false
};
TOLVAR_RECORD(CopyQ, platform::json::info("").title("The copy query."),
              TOLVAR_FIELD(overwrite,
                           "Whether an existing destination may be overwritten "
                           "(default true); false returns 409 if it exists"),
              TOLVAR_FIELD(unique,
                           "Write to the first free `name_n.ext` beside the target "
                           "instead"))

// The body of POST /api/contents/{*path}.
struct CopyBody {
  std::string copy_from;
};
TOLVAR_RECORD(CopyBody, platform::json::info("").title("The POST body."),
              TOLVAR_FIELD(copy_from, "The source path to copy from"))

// A checked request path.
struct Req {
  std::filesystem::path abs;        // as files::canonical_rel gives it
  std::string rel;                  // the request path without leading and trailing "/"
  std::vector<std::string> fields;  // the field list split at every ","; none without one
  bool unique = false;              // write to the first free name beside the target
};

// The request, or the 400 answer to a path that is not canonical under the root.
[[nodiscard]] boost::system::result<Req, http::Response> parse(
    const std::filesystem::path& root, std::string_view path,
    std::optional<std::string_view> fields, bool unique);

// Without `unique`, the request as it is. With it, the first name not taken among the target
// and "{stem}_{n}{.ext}" beside it for n = 1, 2, ...; a name is taken when anything stands
// there (a dangling link too) or the watcher holds a notebook under it. Blocking.
[[nodiscard]] Req uniquify(watch::Watch& watch, Req req);

// The answer to a write: saves the held notebooks at `rel` and directly inside it, then the
// model of what stands there, 201 when `created`, else 200. Blocking.
[[nodiscard]] http::Response write_model(watch::Watch& watch, const std::string& rel, bool created);

// Appends the JSON array of the models of the entries of the directory `dir` (at `dir_rel`
// under the root), links followed, sorted by name as bytes; entries that cannot be read or
// stat'ed are left out. Each is written as `files::to_json` writes its model. False, with
// nothing appended, when the directory cannot be opened.
[[nodiscard]] bool write_listing(std::string& out, const std::filesystem::path& dir,
                                 std::string_view dir_rel);

// The handlers of the contents routes (notebooks/routes.cpp declares them).
[[nodiscard]] boost::asio::awaitable<http::Response> get_root(api::Call& call, api::Qry<GetQ> q);
[[nodiscard]] boost::asio::awaitable<http::Response> get_path(api::Call& call, api::Qry<GetQ> q);
[[nodiscard]] boost::asio::awaitable<http::Response> put_path(api::Call& call, api::Qry<PutQ> q,
                                                              api::Body<PutBody> body);
[[nodiscard]] boost::asio::awaitable<http::Response> post_path(api::Call& call, api::Qry<CopyQ> q,
                                                               api::Body<CopyBody> body);
[[nodiscard]] boost::asio::awaitable<http::Response> patch_path(api::Call& call,
                                                                api::Body<PatchBody> body);
[[nodiscard]] boost::asio::awaitable<http::Response> delete_path(api::Call& call);

}  // namespace tolvar::contents
