#pragma once

// Plain POSIX file access for the editor: whole-file reads, whole-file writes, and the identity of
// the file a path names, so two spellings of one file can be told apart from two files.

#include <ordane/files.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ordane::files::io {

// The whole file as bytes; a failure is the platform's error.
[[nodiscard]] FileResult<std::string> read_all(const std::string& path);

// Replaces the file's content, creating the file when missing: a new file renamed over the old
// one where it can stand in for it, else in place (platform::replace_file).
[[nodiscard]] FileResult<void> write_all(const std::string& path, std::string_view bytes);

// Which file `path` names: its device and inode when it exists (links followed), else its parent
// directory's device and inode and its last component. Falls back to the path text.
struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::string name;  // last component of a missing file, or the path text as a last resort
  friend bool operator==(const Identity&, const Identity&) = default;
  friend auto operator<=>(const Identity&, const Identity&) = default;
};
[[nodiscard]] Identity identity(const std::string& path);

// Whether the platform gives metadata for `path` (links followed), whatever kind of entry it is.
[[nodiscard]] bool has_metadata(const std::string& path);

// The path without its last component; "." for one component, the root and the empty path.
[[nodiscard]] std::string parent_of(std::string_view path);

}  // namespace ordane::files::io
