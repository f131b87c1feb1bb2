#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <platform/fd.hpp>

namespace tolvar::files {

namespace {

using platform::Fd;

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

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::string uuid_hex32() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

// The path with every symbolic link resolved; it must exist.
Result<fs::path> canonicalize(const fs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return Error::from_errno(errno);
  return fs::path(resolved.get());
}

bool names_symlink(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The components that name something: "/" for an absolute path, then every segment but the
// empty ones and ".". Two paths with equal components name the same place by text.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool starts_with_components(const std::vector<std::string>& p,
                            const std::vector<std::string>& base) {
  if (p.size() < base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (p[i] != base[i]) return false;
  }
  return true;
}

// Splits rel at every "/", empty segments included.
std::vector<std::string_view> segments(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(rel.substr(start));
      return out;
    }
    out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case Errc::escapes_root:
      return "path escapes the served root";
    case Errc::not_canonical:
      return "use a canonical root-relative path";
    case Errc::alias:
      return "path aliases are not supported; use the canonical path";
    case Errc::os:
      break;
  }
  return os_error_text(os);
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

std::string os_error_text(std::error_code ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

Result<fs::path> resolve(const fs::path& root, std::string_view rel) {
  fs::path out = root;
  for (std::string_view seg : segments(rel)) {
    if (seg.empty()) continue;
    if (seg == "..") return Error{Errc::escapes_root, {}};
    out /= seg;
  }
  return out;
}

Result<fs::path> canonical_rel(const fs::path& root, std::string_view rel) {
  auto joined = resolve(root, rel);
  if (!joined) return joined;
  if (!rel.empty()) {
    for (std::string_view seg : segments(rel)) {
      if (seg.empty() || seg == ".") return Error{Errc::not_canonical, {}};
    }
  }
  auto croot = canonicalize(root);
  if (!croot) return croot.error();
  auto real = realpath(*croot, rel);
  if (!real) return real.error();
  if (components(*real) != components(*croot / fs::path(rel))) return Error{Errc::alias, {}};
  return joined;
}

Result<fs::path> realpath(const fs::path& root, std::string_view rel) {
  auto croot = canonicalize(root);
  if (!croot) return croot.error();
  const auto root_parts = components(*croot);
  fs::path cur = *croot;
  for (const auto& comp : fs::path(rel)) {
    const std::string& s = comp.native();
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == "..") {
      cur = cur.parent_path();
    } else {
      cur /= s;
      auto resolved = canonicalize(cur);
      if (resolved) {
        cur = std::move(*resolved);
      } else if (resolved.error().os == std::errc::no_such_file_or_directory) {
        // A missing tail stays as written, but a link pointing nowhere is not a name to keep.
        if (names_symlink(cur)) return resolved.error();
      } else {
        return resolved.error();
      }
    }
    if (!starts_with_components(components(cur), root_parts)) {
      return Error{Errc::escapes_root, {}};
    }
  }
  return cur;
}

Result<std::optional<fs::path>> process_cwd(const fs::path& root,
                                            std::optional<std::string_view> cwd,
                                            std::optional<std::string_view> notebook_dir) {
  if (cwd) {
    if (cwd->starts_with('/')) return std::optional<fs::path>(fs::path(*cwd));
    auto p = resolve(root, *cwd);
    if (!p) return p.error();
    return std::optional<fs::path>(std::move(*p));
  }
  if (notebook_dir) {
    auto p = resolve(root, *notebook_dir);
    if (!p) return p.error();
    return std::optional<fs::path>(std::move(*p));
  }
  return std::optional<fs::path>();
}

fs::path temp_sibling(const fs::path& target) {
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".bashrc" keeps its whole name.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".tmp-" + uuid_hex32());
}

Result<void> atomic_write(const fs::path& path, std::string_view data) {
  if (!path.has_filename()) return Error::from_errno(EISDIR);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error::from_os(ec);
  }

  // The replacement keeps the permission bits of the file it replaces; the first mode given
  // to open is never wider than the final one, so the data is never briefly more exposed.
  std::optional<mode_t> keep_mode;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) keep_mode = old.st_mode & 0777;

  TempFile tmp(temp_sibling(path));
  Fd fd(::open(tmp.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
               keep_mode ? *keep_mode : 0666));
  if (fd.get() < 0) {
    const auto ec = last_error();
    tmp.release();  // nothing was created
    return Error::from_os(ec);
  }
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return Error::from_os(last_error());

  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_os(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Without the flush a crash after the rename could leave a short or empty target.
  if (::fsync(fd.get()) != 0) return Error::from_os(last_error());
  if (fd.close() != 0) return Error::from_os(last_error());

  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return Error::from_os(last_error());
  tmp.release();
  return {};
}

platform::json::Value to_json(const ContentsModel& m) {
  return platform::json::to_value(m);
}

std::optional<ContentsModel> stat_model(const fs::path& root, const fs::path& abs) {
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return std::nullopt;
  const auto abs_parts = components(abs);
  const auto root_parts = components(root);
  if (!starts_with_components(abs_parts, root_parts)) return std::nullopt;

  ContentsModel m;
  std::string rel;
  for (std::size_t i = root_parts.size(); i < abs_parts.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel += abs_parts[i];
  }
  m.path = platform::json::utf8_lossy(rel);
  if (!abs_parts.empty() && abs_parts.back() != "/" && abs_parts.back() != "..") {
    m.name = platform::json::utf8_lossy(abs_parts.back());
  }
  if (S_ISDIR(st.st_mode)) {
    m.type = "directory";
  } else {
    m.type = m.name.ends_with(".ipynb") ? "notebook" : "file";
    m.size = static_cast<std::uint64_t>(st.st_size);
  }
  // Times before the epoch are not meaningful to clients; they read as 0.
  if (st.st_mtim.tv_sec >= 0) {
    m.mtime = static_cast<double>(st.st_mtim.tv_sec) +
              static_cast<double>(st.st_mtim.tv_nsec) / 1'000'000'000.0;
  }
  m.writable = (st.st_mode & 0222) != 0;
  return m;
}

}  // namespace tolvar::files
