#pragma once
// Paths under the served root and the few file operations the gateway shares.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <platform/fd.hpp>
#include <platform/file.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>

namespace tolvar::files {

namespace fs = std::filesystem;

// Why a path or file operation failed. The fixed texts are shown to clients as they are.
enum class Errc {
  escapes_root,   // "path escapes the served root"
  not_canonical,  // "use a canonical root-relative path"
  alias,          // "path aliases are not supported; use the canonical path"
  os,             // an operating-system failure, carried in `os`
};

struct Error {
  Errc kind = Errc::os;
  std::error_code os;

  [[nodiscard]] static Error from_os(std::error_code ec) { return {Errc::os, ec}; }
  [[nodiscard]] static Error from_errno(int e) {
    return {Errc::os, std::error_code(e, std::generic_category())};
  }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// The status a route answers when writing at a path the client named failed with `e`: 409 for
// something in the way (a directory where a file goes, a file where a folder goes), 400 for a
// name the system refuses, 500 for the rest, the gateway's own failures (no room, no
// permission, I/O).
[[nodiscard]] unsigned write_status(const Error& e);

template <class T>
using Result = boost::system::result<T, Error>;

// Joins rel under root by text alone: empty segments are skipped, ".." is refused, nothing is
// looked up on disk. A NUL byte anywhere is refused (EINVAL): no name holds one.
[[nodiscard]] Result<fs::path> resolve(const fs::path& root, std::string_view rel);

// Like resolve, but rel must be the one canonical spelling: no empty or "." segments and no
// symbolic link on the way. Missing tails are accepted.
[[nodiscard]] Result<fs::path> canonical_rel(const fs::path& root, std::string_view rel);

// Whether `refusal`, canonical_rel's answer for rel, comes from a symbolic link standing at rel
// itself (pointing nowhere, or out of the root) in a folder that passes the rules: the name is
// taken all the same, by the link.
[[nodiscard]] bool link_stands_at(const fs::path& root, std::string_view rel, const Error& refusal);

// Resolves the symbolic links of rel under the canonical root without ever leaving it;
// a missing tail is kept as written. A link whose target lies outside the root is refused as
// escaping it whatever the system says of that target (missing, no folder, a loop); a link
// pointing nowhere inside is not found.
// At most 40 links are followed in all, as the system follows for one path.
[[nodiscard]] Result<fs::path> realpath(const fs::path& root, std::string_view rel);

// The walk `realpath` makes, one component of rel at a time: each name is looked up once,
// relative to the folder reached so far, and a name below a missing one is not looked up at
// all, so a walk costs the length of its path (and of the links it follows), never a look-up
// from the root per component. Callers that need each ancestor of a path resolved walk once
// and fork where they look aside.
class RealWalk {
 public:
  enum class Found { dir, other, missing };

  // At the canonical root.
  [[nodiscard]] static Result<RealWalk> start(const fs::path& root);
  RealWalk(RealWalk&&) noexcept = default;
  RealWalk& operator=(RealWalk&&) noexcept = default;

  // A second walk from the same place.
  [[nodiscard]] Result<RealWalk> fork() const;

  // One component of a root-relative path: a name, "" or ".", or "..". After it the walk must
  // still lie under the canonical root. After a failure the walk is spent.
  [[nodiscard]] Result<void> step(std::string_view component);

  // Where the walk stands: existing places resolved, a missing tail as written.
  [[nodiscard]] std::string path() const;
  // What stands there: a directory, something else, or nothing.
  [[nodiscard]] Found found() const { return found_; }

 private:
  struct Root;
  RealWalk() = default;
  [[nodiscard]] Result<void> walk(std::string_view component, bool in_link);
  [[nodiscard]] Result<void> look_up(std::string_view name, bool in_link);
  [[nodiscard]] Result<void> follow(const std::string& target);
  [[nodiscard]] Result<void> up();
  void push(std::string_view name);
  void pop();
  [[nodiscard]] bool under_root() const;

  std::shared_ptr<const Root> root_;
  std::string text_;                 // "/name" per component; empty for "/"
  std::vector<std::size_t> starts_;  // where each component begins in text_
  platform::Fd dir_;                 // the deepest folder looked up
  std::size_t tail_ = 0;             // components after that folder's
  Found found_ = Found::dir;
  std::size_t matched_ = 0;  // leading components equal to the canonical root's
  int links_ = 0;            // links followed so far
  bool dangling_ = false;    // the link being followed leads to something missing
};

// Whether `p` names `base` or a place below it, by text alone: components are compared whole
// (a/bc is not below a/b), and empty and "." components do not count.
[[nodiscard]] bool within(const fs::path& p, const fs::path& base);
// Whether the two name the same place by text alone, as `within` compares.
[[nodiscard]] bool same_place(const fs::path& a, const fs::path& b);

// The working directory of a started process: an absolute cwd as given, a relative one under
// the root, else the bound notebook's folder under the root, else none.
[[nodiscard]] Result<std::optional<fs::path>> process_cwd(
    const fs::path& root, std::optional<std::string_view> cwd,
    std::optional<std::string_view> notebook_dir);

// The sibling temporary name used by atomic_write: the extension replaced by "tmp-" and 32
// hexadecimal digits.
using platform::temp_sibling;

// Replaces path by data in one step (platform::atomic_write): a synced sibling temporary file
// that keeps the replaced file's permission bits is renamed over the target. Missing parents
// are created.
[[nodiscard]] Result<void> atomic_write(const fs::path& path, std::string_view data);
// The same, answering the written file's modification time (platform::atomic_write_stamped).
[[nodiscard]] Result<std::optional<platform::FileTime>> atomic_write_stamped(const fs::path& path,
                                                                             std::string_view data);
// The same with the data written by `fill` to the temporary file (platform::atomic_write_stamped).
[[nodiscard]] Result<std::optional<platform::FileTime>> atomic_write_stamped(
    const fs::path& path, const std::function<std::error_code(int fd)>& fill);

// A file or directory as the contents API reports it. Members in the order of its JSON keys.
struct ContentsModel {
  std::string name;
  std::string path;                   // relative to the served root; "" for the root itself
  std::string type;                   // "file", "directory" or "notebook"
  std::optional<std::uint64_t> size;  // none for a directory, written as null
  double mtime = 0;                   // seconds since the epoch
  bool writable = false;              // any write bit of the mode is set
  std::optional<platform::json::Value> content;
  std::optional<std::string> format;
};

TOLVAR_RECORD(ContentsModel,
              "A file or directory, as the contents API reports it. The cheap tier (through "
              "`writable`) is free\nwith the stat call; `content` and `format` arrive when "
              "requested through `fields=`.",
              TOLVAR_FIELD(name, "Base name"),
              TOLVAR_FIELD(path, "Path relative to the served root"),
              TOLVAR_FIELD(type, "`file`, `directory`, or `notebook` (by extension)"),
              TOLVAR_FIELD(size, "Bytes; null for a directory"),
              TOLVAR_FIELD(mtime, "Modification time, epoch seconds"),
              TOLVAR_FIELD(writable, "May the file be written?"),
              TOLVAR_FIELD(content, platform::json::doc("A directory's entries (this model, "
                                                        "recursively), or the file body when "
                                                        "`fields=content`")
                                        .skip_none()),
              TOLVAR_FIELD(format, platform::json::doc("How `content` encodes a file body: "
                                                       "`text` when valid UTF-8, else `base64`")
                                       .skip_none()))

// The compact JSON object; `size` is always written (null for a directory), `content` and
// `format` only when present.
[[nodiscard]] platform::json::Value to_json(const ContentsModel& m);

// The model of a file whose stat is `st`, named `name` at `rel` under the root.
[[nodiscard]] ContentsModel model_from_stat(std::string_view name, std::string_view rel,
                                            const struct ::stat& st);

// Appends the bytes `to_json` of `model_from_stat(name, rel, st)` writes, without making the
// model or the value: a listing writes one per entry of folders of 100,000s.
void write_stat_json(std::string& out, std::string_view name, std::string_view rel,
                     const struct ::stat& st);

// Describes what abs names (links followed); none when it cannot be read or lies outside root.
[[nodiscard]] std::optional<ContentsModel> stat_model(const fs::path& root, const fs::path& abs);

}  // namespace tolvar::files
