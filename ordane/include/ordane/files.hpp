#pragma once

// The layer between the edit engine and the file system: path texts, target prefixes on
// addresses (path:ADDR, nb.ipynb:CELL:ADDR), plain-file and notebook-cell buffers, the canonical
// notebook text, multi-target edits and their diffs. Everything runs on the caller's thread.

#include <ordane/commands.hpp>
#include <ordane/engine.hpp>
#include <ordane/error.hpp>
#include <ordane/parse.hpp>

#include <platform/json.hpp>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ordane::files {

// The error of this layer and of multi-target edits; its display form is `message()`.
class FileError {
 public:
  enum class Kind : std::uint8_t {
    Io,    // a platform input/output error, or one made here with its own text
    Edit,  // an EditError, also used for this layer's format messages
    Cell,  // a cell lookup failure
    Json,  // a notebook that is not JSON
  };

  FileError() : kind_(Kind::Io) {}
  // Edit errors convert implicitly: every EditError of the layers below passes through.
  FileError(EditError e) : kind_(Kind::Edit), text_(std::move(e.msg)) {}  // NOLINT

  static FileError io(std::error_code code, std::string text) {
    return FileError(Kind::Io, code, std::move(text));
  }
  // The platform's error for `errno` value `err`, shown as "{description} (os error {err})".
  static FileError from_errno(int err);
  static FileError cell(std::string text) { return FileError(Kind::Cell, {}, std::move(text)); }
  // "{message} at line {line} column {column}", or the message alone without a position.
  static FileError json(const platform::json::Error& e);

  Kind kind() const noexcept { return kind_; }
  // The platform error of an Io error (empty for the other kinds).
  const std::error_code& code() const noexcept { return code_; }
  bool is_not_found() const noexcept {
    return kind_ == Kind::Io && code_ == std::errc::no_such_file_or_directory;
  }
  const std::string& message() const noexcept { return text_; }

  friend bool operator==(const FileError&, const FileError&) = default;

 private:
  FileError(Kind kind, std::error_code code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  std::error_code code_;
  std::string text_;
};

// Called only when a caller reads the value of a failed result (a programming error).
[[noreturn]] void throw_exception_from_error(const FileError& e, const boost::source_location& loc);

template <class T>
using FileResult = boost::system::result<T, FileError>;

// Where an address points: a normalised path, and for a notebook cell the id (or the first
// characters of one) as the caller wrote it.
struct Target {
  std::string path;
  std::optional<std::string> cell;
  friend bool operator==(const Target&, const Target&) = default;
};

// One loaded text.
struct Buffer {
  std::optional<std::size_t> cell_index;  // position in the notebook's "cells"; cells only
  std::string path;                       // normalised
  std::optional<std::string> cell;        // the cell's full id; cells only
  std::string text;                       // as loaded (a plain file's line endings made LF)
  bool bom = false;                       // a plain file that starts with a byte-order mark

  // The path for a plain file; path, ':' and full id for a cell.
  std::string name() const;
};

// The buffers of one edit call. Each notebook is read at most once per call; every cell buffer of
// it refers to the one parsed value here.
struct Files {
  std::vector<Buffer> buffers;  // in load order; never removed or reloaded
  std::map<std::string, platform::json::Value> notebooks;

  // Makes sure a buffer for `target` exists and returns its name. `create` lets a missing plain
  // file start as an empty buffer when its parent directory exists (nothing is created on disk).
  [[nodiscard]] FileResult<std::string> load(Target target, bool create);
};

// "~" and "~/..." expanded from HOME, "." and empty components dropped, ".." kept; "." when
// nothing is left. Not made absolute, links not resolved.
[[nodiscard]] FileResult<std::string> normalize_path(std::string_view path);

// Empty, or a line warning that `path` holds what looks like an unexpanded variable; appended to
// every not-found message.
[[nodiscard]] std::string unexpanded(std::string_view path);

// The whole file as UTF-8 text, line endings as they are: the platform's error, or "stream did
// not contain valid UTF-8".
[[nodiscard]] FileResult<std::string> read_text(std::string_view path);
// The UTF-8 byte-order mark. At the start of a plain file it is no part of the first line, as
// search leaves it out of that line, so that search's address of the line edits it; a changed
// file is written with the mark again.
inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
// A plain file's text as edits see it: a leading byte-order mark left out, "\r\n" and a lone
// "\r" both made "\n".
[[nodiscard]] std::string plain_line_endings(std::string_view text);
// The file read whole as UTF-8 and parsed as JSON (numbers keep their text, objects their order).
[[nodiscard]] FileResult<platform::json::Value> read_notebook(std::string_view path);

// Why `text`, stored as a notebook, would not read back as one: longer than a whole file is
// read, not JSON (nested deeper than the JSON reader goes, among others), or without a "cells"
// array of objects. None when it reads back.
[[nodiscard]] std::optional<std::string> unreadable_notebook(std::string_view text);

// Position of the cell whose id is `wanted` or begins with it (an exact match wins; more than one
// prefix match is ambiguous). `path` is used in messages only.
[[nodiscard]] FileResult<std::size_t> cell_index(const platform::json::Value& notebook,
                                                 std::string_view wanted, std::string_view path);

// The cell's "source" as one text (an array of texts concatenated).
[[nodiscard]] FileResult<std::string> cell_text(const platform::json::Value& cell);

// Replaces the cell's "source" by `text`: an array source stays an array of lines each keeping
// its line feed; any other source becomes the text.
void set_source(platform::json::Value& cell, std::string_view text);

// The lines joined with line feeds, one more at the end with `final_lf`; no lines give "".
[[nodiscard]] std::string output_text(std::span<const std::string> lines, bool final_lf);

// The one stored form of a notebook: members of every object sorted by key bytes, one blank of
// indent per level, numbers as read, a final line feed. Never fails; `notebook` is not changed.
[[nodiscard]] FileResult<std::string> notebook_text(const platform::json::Value& notebook);

struct AddressField {
  Target target;
  std::string address;  // exactly "$", "%" or "N|hhhh|"
  std::string rest;     // what follows the address, unchanged
};

// Reads an optional target prefix and the address at the start of `field`; without a prefix the
// target is `default_target`.
[[nodiscard]] FileResult<AddressField> address(std::string_view field,
                                               const Target& default_target);

// The outcome for one file or notebook cell.
struct FileEdit {
  std::string path;                 // the buffer name
  std::optional<std::string> cell;  // the full cell id, for a cell
  std::string old_text;
  std::vector<std::string> lines;
  std::vector<std::string> hashes;
  std::vector<std::uint64_t> modified;
  std::vector<std::uint64_t> deleted;
  std::vector<std::optional<std::uint64_t>> origins;
  std::vector<std::uint64_t> printed;

  // True when the new lines differ from the old ones (line endings do not count).
  [[nodiscard]] bool changed() const;
  // The change with line addresses ("--- path", "+++ path", then " ", "-" and "+" lines with one
  // entry of context), or the printed view when nothing changed.
  [[nodiscard]] std::string format_diff() const;

  friend bool operator==(const FileEdit&, const FileEdit&) = default;
};

// Edits files and notebook cells with one batch of command arrays whose addresses may carry
// target prefixes; commands without one go to `default_path`. Everything is verified and applied
// in memory first; with `inplace`, changed plain files are then written in the order they were
// first named, then each changed notebook once, in ascending path order. One FileEdit per buffer
// in load order. A batch that would leave a notebook that does not read back (a `.ipynb` edited
// as text, unless it did not read back before either; or one grown too long by its cells'
// edits) is refused whole, before anything is written. Once `stop` is set, the batch fails
// before its next command ("edit interrupted"), nothing written.
[[nodiscard]] FileResult<std::vector<FileEdit>> edit_files(
    std::string_view default_path, std::span<const commands::CommandArray> batch, std::uint64_t sw,
    bool inplace, const std::atomic<bool>* stop = nullptr);

// Edits one notebook cell (exact id or unique prefix) with parsed commands; `stop` as for
// edit_files.
[[nodiscard]] FileResult<FileEdit> edit_cell(std::string_view path, std::string_view cell_id,
                                             std::span<const parse::Command> commands,
                                             std::uint64_t sw, bool inplace,
                                             const std::atomic<bool>* stop = nullptr);

// The numbered view of one notebook cell.
[[nodiscard]] FileResult<std::vector<std::string>> view_cell(std::string_view path,
                                                             std::string_view cell_id,
                                                             std::optional<std::uint64_t> start,
                                                             std::optional<std::uint64_t> end);

}  // namespace ordane::files

namespace ordane::engine {

// One command bound to the buffers it works on.
struct BufferCommand {
  parse::Command command;
  std::string source;               // buffer name of its target
  std::optional<std::string> dest;  // m and t only: buffer name of the destination
};

// One buffer's outcome before it becomes a FileEdit.
struct BufferEditResult {
  std::string name;
  std::string old_text;
  EditResult result;
};

}  // namespace ordane::engine
