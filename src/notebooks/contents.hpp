#pragma once
// The records of the contents routes: the read, write and copy queries, the write, move and
// copy bodies, and the encoding of a file body.
#include <optional>
#include <string>

#include <platform/json_record.hpp>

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

}  // namespace tolvar::contents
