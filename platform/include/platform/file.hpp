#pragma once

// Whole files: the one reader (guarded against what is not a regular file, and against sizes
// that would exhaust memory) and the one atomic writer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <platform/fd.hpp>

namespace platform {

// Why a file could not be read whole.
struct FileError {
  enum class Kind {
    os,           // a system call failed: `os` says why (a directory is EISDIR)
    not_regular,  // a FIFO, a socket, a device: reading could block or never end
    too_large,    // larger than the reader's limit: `size` bytes
  };
  Kind kind = Kind::os;
  std::error_code os;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  // "{description} (os error {n})", "not a regular file" or "file too large: {size} bytes (at
  // most {limit})".
  [[nodiscard]] std::string message() const;
  // The same, with an OS error as its bare description: "No such file or directory".
  [[nodiscard]] std::string reason() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

// Its message, for test output.
std::ostream& operator<<(std::ostream& os, const FileError& e);

[[noreturn]] void throw_exception_from_error(const FileError& e, const boost::source_location& loc);

// The most `read_file` reads unless told otherwise (256 MiB).
inline constexpr std::uint64_t default_read_limit = 268'435'456;

// The whole file at `path`, links followed. It is opened without blocking and must be a
// regular file of at most `limit` bytes; a file that grows past the limit while being read is
// refused too.
[[nodiscard]] boost::system::result<std::string, FileError> read_file(
    const std::filesystem::path& path, std::uint64_t limit = default_read_limit);

// A regular file open for reading, and its size when opened.
struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
};

// The file at `path`, links followed, opened as `read_file` opens it: without blocking (a FIFO
// would wait for a writer), close-on-exec, refused unless it is a regular file of at most
// `limit` bytes. For readers that stream a file rather than hold it.
[[nodiscard]] boost::system::result<OpenFile, FileError> open_regular(
    const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

// What `read_file` would check, without reading: the size of the regular file at `path`.
[[nodiscard]] boost::system::result<std::uint64_t, FileError> regular_file_size(
    const std::filesystem::path& path, std::uint64_t limit = default_read_limit);

// Writes all of `data` to the descriptor `fd`, retrying after interruptions; the error of the
// first failed write.
[[nodiscard]] boost::system::result<void, std::error_code> write_all(int fd, std::string_view data);

// Where the program's temporary files go: $TMPDIR when it is set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temp_directory();

// The sibling temporary name atomic writes use: the target's name with its extension replaced
// by "tmp-" and 32 hexadecimal digits ("nb.ipynb" gives "nb.tmp-…", ".bashrc" gives
// ".bashrc.tmp-…").
[[nodiscard]] std::filesystem::path temp_sibling(const std::filesystem::path& target);
// Whether the name of `path` has the form temp_sibling gives: "tmp-" and 32 lowercase
// hexadecimal digits after a ".".
[[nodiscard]] bool is_temp_sibling(const std::filesystem::path& path);
// The same test on a bare file name. Listings and searches leave such names out: a save cut
// short (the process killed between writing and renaming) leaves one behind, and it is kept, as
// it may hold the newest version of the file, but it is no file of the user's.
[[nodiscard]] bool is_temp_name(std::string_view name);

// Replaces `path` by `data` in one step: writes a synced sibling temporary file that keeps the
// replaced file's permission bits (a new file gets 0666 less the umask), then renames it over
// the target. Missing parents are created. The temporary file never outlives a failure.
[[nodiscard]] boost::system::result<void, std::error_code> atomic_write(
    const std::filesystem::path& path, std::string_view data);

// How `replace_file` put its data in place.
enum class Replaced {
  renamed,   // a new file took the name, as atomic_write does it
  in_place,  // the old file was truncated and rewritten
};

// Writes `data` as the file at `path`, for an editor: as atomic_write does (readers see the old
// file or the new one, never a part), keeping the whole mode and also the owner and group. A
// symbolic link is followed and stays a link: the file it leads to is replaced. Where a new file
// could not stand in for the old one, the old file is rewritten in place instead: it has other
// hard links (they would keep the old text), its owner or group cannot be given to another file,
// no sibling can be made in its folder, or it is a link that leads nowhere yet (the write
// creates the file it names). A missing file is created, its parent must exist.
[[nodiscard]] boost::system::result<Replaced, std::error_code> replace_file(
    const std::filesystem::path& path, std::string_view data);

// atomic_write that never replaces anything: EEXIST when something (a dangling link too)
// stands at `path` at the moment of the final rename.
[[nodiscard]] boost::system::result<void, std::error_code> atomic_create(
    const std::filesystem::path& path, std::string_view data);

// A file's modification time as the file system records it, to the nanosecond.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The modification time of what `path` names, links followed; none when it cannot be read.
[[nodiscard]] std::optional<FileTime> modified_time(const std::filesystem::path& path);

// atomic_write, answering the modification time of the file it wrote, taken from the temporary
// file just before the rename (which keeps it): a stat after the rename could see another
// program's file. None when that time could not be read.
[[nodiscard]] boost::system::result<std::optional<FileTime>, std::error_code> atomic_write_stamped(
    const std::filesystem::path& path, std::string_view data);
// The same with the data written by `fill` to the temporary file's descriptor, for data too big
// to be made whole first; an error it answers fails the write like any other.
[[nodiscard]] boost::system::result<std::optional<FileTime>, std::error_code> atomic_write_stamped(
    const std::filesystem::path& path, const std::function<std::error_code(int fd)>& fill);

}  // namespace platform
