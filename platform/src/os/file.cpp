#include <platform/file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

#include <platform/fd.hpp>
#include <platform/hex.hpp>
#include <platform/os_error.hpp>
#include <platform/uuid.hpp>

namespace platform {

namespace fs = std::filesystem;

namespace {

// What stands between a temporary file's stem and its random digits.
constexpr std::string_view temp_mark = ".tmp-";

using Read = boost::system::result<std::string, FileError>;

FileError os_failure(int err) {
  return FileError{FileError::Kind::os, std::error_code(err, std::generic_category())};
}

FileError too_large(std::uint64_t size, std::uint64_t limit) {
  return FileError{FileError::Kind::too_large, {}, size, limit};
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

boost::system::result<OpenFile, FileError> open_regular(const fs::path& path, std::uint64_t limit) {
  // A name with a NUL byte cannot exist, and must not be cut short at it by the system call.
  if (path.native().find('\0') != std::string::npos) return os_failure(ENOENT);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return os_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return FileError{FileError::Kind::not_regular, {}};
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return too_large(size, limit);
  return OpenFile{std::move(fd), size};
}

namespace {

// Removes a temporary file unless it was handed over by a successful rename.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

std::string FileError::message() const {
  return kind == Kind::os ? os_error_text(os) : reason();
}

std::string FileError::reason() const {
  switch (kind) {
    case Kind::os:
      return os.message();
    case Kind::not_regular:
      return "not a regular file";
    case Kind::too_large:
      return fmt::format("file too large: {} bytes (at most {})", size, limit);
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const FileError& e) {
  return os << e.message();
}

void throw_exception_from_error(const FileError& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

Read read_file(const fs::path& path, std::uint64_t limit) {
  auto file = open_regular(path, limit);
  if (!file) return file.error();
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return too_large(out.size(), limit);
  }
}

boost::system::result<std::uint64_t, FileError> regular_file_size(const fs::path& path,
                                                                  std::uint64_t limit) {
  auto file = open_regular(path, limit);
  if (!file) return file.error();
  return file->size;
}

boost::system::result<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::path temp_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

fs::path temp_sibling(const fs::path& target) {
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".bashrc" keeps its whole name.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return target.parent_path() / (stem + std::string(temp_mark) + uuid_v4_hex());
}

bool is_temp_name(std::string_view name) {
  constexpr std::size_t digits = 32;
  if (name.size() < temp_mark.size() + digits) return false;
  const std::size_t mark = name.size() - digits - temp_mark.size();
  if (name.compare(mark, temp_mark.size(), temp_mark) != 0) return false;
  return name.find_first_not_of(hex_digits, name.size() - digits) == std::string_view::npos;
}

bool is_temp_sibling(const fs::path& path) {
  return is_temp_name(path.filename().native());
}

std::optional<FileTime> modified_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

namespace {

// Why the one atomic writer gave up before touching the target, for a caller that then writes
// in place instead.
enum class GaveUp {
  no,
  owner,    // the replacement could not be given the old file's owner or group
  sibling,  // no file may be made in the target's folder
};

// What the one atomic writer keeps of the file it replaces, and how far it goes.
struct Keep {
  bool replace = true;        // false: the final step refuses (EEXIST) to replace anything
  mode_t mode_bits = 0777;    // the bits of the old mode the replacement takes
  bool owner = false;         // the old owner and group too, else give up
  bool make_parents = true;   // create missing folders on the way
  GaveUp* gave_up = nullptr;  // where to say why it gave up, when it may
};

// The one atomic writer: with `replace` false the final step refuses (EEXIST) to replace
// whatever stands at `path`, a dangling link included, even one made a moment before.
boost::system::result<std::optional<FileTime>, std::error_code> write_through_sibling(
    const fs::path& path, const std::function<std::error_code(int fd)>& fill, const Keep& keep) {
  if (!path.has_filename()) return std::error_code(EISDIR, std::generic_category());
  if (keep.make_parents && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return ec;
  }

  // The replacement keeps the permission bits of the file it replaces; the first mode given
  // to open is never wider than the final one, so the data is never briefly more exposed.
  std::optional<mode_t> keep_mode;
  struct stat old {};
  const bool had = ::stat(path.c_str(), &old) == 0 && !S_ISDIR(old.st_mode);
  if (had) keep_mode = old.st_mode & keep.mode_bits;

  TempFile tmp(temp_sibling(path));
  Fd fd(::open(tmp.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
               keep_mode ? *keep_mode & 0777 : 0666));
  if (!fd) {
    const auto ec = last_error();
    tmp.release();  // nothing was created
    if (keep.gave_up != nullptr &&
        (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)) {
      *keep.gave_up = GaveUp::sibling;
    }
    return ec;
  }
  if (keep.owner && had) {
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return last_error();
    // Only a change asks for the right to make it: a file of one's own needs none.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      if (keep.gave_up != nullptr) *keep.gave_up = GaveUp::owner;
      return last_error();
    }
  }
  // After the owner: a change of owner clears the set-user and set-group bits.
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return last_error();

  if (const std::error_code failed = fill(fd.get())) return failed;
  // Without the flush a crash after the rename could leave a short or empty target.
  if (::fsync(fd.get()) != 0) return last_error();
  std::optional<FileTime> stamp;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) stamp = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (fd.close() != 0) return last_error();

  const int moved = keep.replace ? ::rename(tmp.path().c_str(), path.c_str())
                                 : ::renameat2(AT_FDCWD, tmp.path().c_str(), AT_FDCWD, path.c_str(),
                                               RENAME_NOREPLACE);
  if (moved != 0) return last_error();
  tmp.release();
  return stamp;
}

// Writes all of `data`.
std::function<std::error_code(int)> all_of(std::string_view data) {
  return [data](int fd) {
    auto written = write_all(fd, data);
    return written ? std::error_code() : written.error();
  };
}

}  // namespace

boost::system::result<std::optional<FileTime>, std::error_code> atomic_write_stamped(
    const fs::path& path, std::string_view data) {
  return write_through_sibling(path, all_of(data), Keep{});
}

boost::system::result<std::optional<FileTime>, std::error_code> atomic_write_stamped(
    const fs::path& path, const std::function<std::error_code(int fd)>& fill) {
  return write_through_sibling(path, fill, Keep{});
}

boost::system::result<void, std::error_code> atomic_create(const fs::path& path,
                                                           std::string_view data) {
  auto written = write_through_sibling(path, all_of(data), Keep{.replace = false});
  if (!written) return written.error();
  return {};
}

boost::system::result<void, std::error_code> atomic_write(const fs::path& path,
                                                          std::string_view data) {
  auto written = atomic_write_stamped(path, data);
  if (!written) return written.error();
  return {};
}

boost::system::result<Replaced, std::error_code> replace_file(const fs::path& path,
                                                              std::string_view data) {
  fs::path target = path;
  bool in_place = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The link stays a link: what it leads to is the file replaced.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    } else {
      in_place = true;
    }
  }
  if (!in_place && ::stat(target.c_str(), &st) == 0) {
    in_place = !S_ISREG(st.st_mode) || st.st_nlink > 1;
  }
  if (!in_place) {
    GaveUp gave_up = GaveUp::no;
    auto written = write_through_sibling(
        target, all_of(data),
        Keep{.mode_bits = 07777, .owner = true, .make_parents = false, .gave_up = &gave_up});
    if (written) return Replaced::renamed;
    if (gave_up == GaveUp::no) return written.error();
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return last_error();
  if (auto written = write_all(fd.get(), data); !written) return written.error();
  if (fd.close() != 0 && errno != EINTR) return last_error();
  return Replaced::in_place;
}

}  // namespace platform
