#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <platform/os_error.hpp>
#include <platform/unicode.hpp>

namespace tolvar::files {

namespace {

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

// Where the dangling link `link` (absolute, its folder canonical) points: its target resolved
// as `realpath` resolves, links followed as far as they lead and a missing rest kept as written.
Result<fs::path> dangling_target(const fs::path& link, int hops) {
  if (hops > 40) return Error::from_errno(ELOOP);
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return Error::from_os(ec);
  fs::path cur = target.is_absolute() ? fs::path("/") : link.parent_path();
  for (const auto& comp : target) {
    const std::string& s = comp.native();
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == "..") {
      cur = cur.parent_path();
      continue;
    }
    cur /= s;
    auto resolved = canonicalize(cur);
    if (resolved) {
      cur = std::move(*resolved);
    } else if (resolved.error().os != std::errc::no_such_file_or_directory) {
      return resolved.error();
    } else if (names_symlink(cur)) {
      auto next = dangling_target(cur, hops + 1);
      if (!next) return next.error();
      cur = std::move(*next);
    }
  }
  return cur;
}

// What a model says of the file whose stat is `st`: model_from_stat and write_stat_json share
// these, so the two cannot drift apart.
std::string_view type_of(std::string_view valid_name, const struct ::stat& st) {
  if (S_ISDIR(st.st_mode)) return "directory";
  return valid_name.ends_with(".ipynb") ? "notebook" : "file";
}

std::optional<std::uint64_t> size_of(const struct ::stat& st) {
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

double mtime_of(const struct ::stat& st) {
  // Times before the epoch are not meaningful to clients; they read as 0.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) +
         static_cast<double>(st.st_mtim.tv_nsec) / 1'000'000'000.0;
}

bool writable_of(const struct ::stat& st) {
  return (st.st_mode & 0222) != 0;
}

// `bytes` as the model names it: itself when it is UTF-8 (nearly always), else the lossy
// decoding, kept in `scratch`.
std::string_view valid_utf8(std::string_view bytes, std::string& scratch) {
  if (platform::unicode::is_valid_utf8(bytes)) return bytes;
  scratch = platform::unicode::utf8_lossy(bytes);
  return scratch;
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
  return platform::os_error_text(os);
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

unsigned write_status(const Error& e) {
  if (e.kind != Errc::os) return 400;
  switch (e.os.value()) {
    case EISDIR:
    case ENOTDIR:
    case EEXIST:
      return 409;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
      return 400;
    default:
      return 500;
  }
}

Result<fs::path> resolve(const fs::path& root, std::string_view rel) {
  // No name holds a NUL, and a system call would cut the path short at it ("..\0" is "..").
  if (rel.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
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

bool link_stands_at(const fs::path& root, std::string_view rel, const Error& refusal) {
  if (refusal.kind == Errc::not_canonical) return false;
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  auto joined = resolve(root, rel);
  return joined && canonical_rel(root, parent) && names_symlink(*joined);
}

Result<fs::path> realpath(const fs::path& root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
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
        // One pointing out of the root is refused as out of the root: whether something exists
        // out there must not show.
        if (names_symlink(cur)) {
          auto target = dangling_target(cur, 0);
          if (target && !starts_with_components(components(*target), root_parts)) {
            return Error{Errc::escapes_root, {}};
          }
          return resolved.error();
        }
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

bool within(const fs::path& p, const fs::path& base) {
  return starts_with_components(components(p), components(base));
}

bool same_place(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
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

Result<void> atomic_write(const fs::path& path, std::string_view data) {
  auto written = platform::atomic_write(path, data);
  if (!written) return Error::from_os(written.error());
  return {};
}

Result<std::optional<platform::FileTime>> atomic_write_stamped(const fs::path& path,
                                                               std::string_view data) {
  auto written = platform::atomic_write_stamped(path, data);
  if (!written) return Error::from_os(written.error());
  return *written;
}

Result<std::optional<platform::FileTime>> atomic_write_stamped(
    const fs::path& path, const std::function<std::error_code(int fd)>& fill) {
  auto written = platform::atomic_write_stamped(path, fill);
  if (!written) return Error::from_os(written.error());
  return *written;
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

  std::string rel;
  for (std::size_t i = root_parts.size(); i < abs_parts.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel += abs_parts[i];
  }
  std::string_view name;
  if (!abs_parts.empty() && abs_parts.back() != "/" && abs_parts.back() != "..") {
    name = abs_parts.back();
  }
  return model_from_stat(name, rel, st);
}

ContentsModel model_from_stat(std::string_view name, std::string_view rel,
                              const struct ::stat& st) {
  ContentsModel m;
  m.path = platform::unicode::utf8_lossy(rel);
  m.name = platform::unicode::utf8_lossy(name);
  m.type = type_of(m.name, st);
  m.size = size_of(st);
  m.mtime = mtime_of(st);
  m.writable = writable_of(st);
  return m;
}

void write_stat_json(std::string& out, std::string_view name, std::string_view rel,
                     const struct ::stat& st) {
  std::string name_scratch;
  std::string rel_scratch;
  name = valid_utf8(name, name_scratch);
  rel = valid_utf8(rel, rel_scratch);
  out += "{\"name\":";
  platform::json::write_string(out, name);
  out += ",\"path\":";
  platform::json::write_string(out, rel);
  out += ",\"type\":\"";
  out += type_of(name, st);  // a word of plain letters: nothing to escape
  out += "\",\"size\":";
  if (auto size = size_of(st)) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *size).ptr;
    out.append(digits, end);
  } else {
    out += "null";
  }
  out += ",\"mtime\":";
  out += platform::json::format_double(mtime_of(st));
  out += writable_of(st) ? ",\"writable\":true}" : ",\"writable\":false}";
}

}  // namespace tolvar::files
