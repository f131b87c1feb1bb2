#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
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
  auto walk = RealWalk::start(root);
  if (!walk) return walk.error();
  std::string want = walk->path();
  for (std::string_view seg : segments(rel)) {
    if (auto stepped = walk->step(seg); !stepped) return stepped.error();
  }
  // rel has no empty, "." or ".." segment: joined to the canonical root as text, it is what
  // the walk reached unless a link on the way led elsewhere.
  if (!rel.empty()) {
    if (want == "/") want.clear();
    want += '/';
    want += rel;
  }
  if (walk->path() != want) return Error{Errc::alias, {}};
  return joined;
}

bool link_stands_at(const fs::path& root, std::string_view rel, const Error& refusal) {
  if (refusal.kind == Errc::not_canonical) return false;
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  auto joined = resolve(root, rel);
  return joined && canonical_rel(root, parent) && names_symlink(*joined);
}

struct RealWalk::Root {
  std::vector<std::string> names;  // the canonical root's components
};

namespace {

// As many links as the system follows in one path; more is a loop, or as good as one.
constexpr int max_links = 40;
constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

Result<RealWalk> RealWalk::start(const fs::path& root) {
  auto croot = canonicalize(root);
  if (!croot) return croot.error();
  RealWalk w;
  w.dir_.reset(::open(croot->c_str(), dir_flags));
  if (!w.dir_) return Error::from_errno(errno);
  auto names = std::make_shared<Root>();
  for (const auto& comp : *croot) {
    const std::string& s = comp.native();
    if (s.empty() || s == "/" || s == ".") continue;
    names->names.push_back(s);
  }
  w.root_ = std::move(names);
  for (const auto& name : w.root_->names) w.push(name);
  return w;
}

Result<RealWalk> RealWalk::fork() const {
  RealWalk w;
  w.dir_.reset(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
  if (!w.dir_) return Error::from_errno(errno);
  w.root_ = root_;
  w.text_ = text_;
  w.starts_ = starts_;
  w.tail_ = tail_;
  w.found_ = found_;
  w.matched_ = matched_;
  w.links_ = links_;
  return w;
}

std::string RealWalk::path() const {
  return text_.empty() ? std::string("/") : text_;
}

bool RealWalk::under_root() const {
  return matched_ >= root_->names.size();
}

void RealWalk::push(std::string_view name) {
  const std::size_t at = starts_.size();
  if (matched_ == at && at < root_->names.size() && root_->names[at] == name) ++matched_;
  starts_.push_back(text_.size());
  text_ += '/';
  text_ += name;
}

void RealWalk::pop() {
  text_.resize(starts_.back());
  starts_.pop_back();
  matched_ = std::min(matched_, starts_.size());
}

Result<void> RealWalk::step(std::string_view component) {
  dangling_ = false;
  auto walked = walk(component, false);
  // A link that led out of the root is refused as such, whatever the walk met out there (nothing,
  // something that is no folder, no permission, a loop), so that what exists out there does not
  // show. Inside, a link leading to something missing is not found, whatever else its target
  // held.
  if (!under_root()) return Error{Errc::escapes_root, {}};
  if (dangling_) return Error::from_errno(ENOENT);
  return walked;
}

// In a link's target, as the system reads one, "." and ".." after something that is no folder
// fail; in rel they are taken by text.
Result<void> RealWalk::walk(std::string_view component, bool in_link) {
  if (component.empty() || component == ".") {
    if (in_link && found_ == Found::other) return Error::from_errno(ENOTDIR);
    return {};
  }
  if (component == "..") {
    if (in_link && found_ == Found::other) return Error::from_errno(ENOTDIR);
    return up();
  }
  switch (found_) {
    case Found::other:
      return Error::from_errno(ENOTDIR);
    case Found::missing:
      // Nothing stands below what is missing: the name is kept as written, not looked up.
      push(component);
      ++tail_;
      return {};
    case Found::dir:
      break;
  }
  return look_up(component, in_link);
}

Result<void> RealWalk::up() {
  if (starts_.empty()) return {};  // "/" is its own parent
  if (tail_ > 0) {
    pop();
    if (--tail_ == 0) found_ = Found::dir;
    return {};
  }
  // The path is canonical here: its parent by text is the folder's real parent.
  const int parent = ::openat(dir_.get(), "..", dir_flags);
  if (parent < 0) return Error::from_errno(errno);
  dir_.reset(parent);
  pop();
  return {};
}

Result<void> RealWalk::look_up(std::string_view name, bool in_link) {
  // The whole path must stay one the system can take, as when looked up from the root.
  if (text_.size() + 1 + name.size() >= PATH_MAX) return Error::from_errno(ENAMETOOLONG);
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    if (e != ENOENT) return Error::from_errno(e);
    if (in_link) dangling_ = true;
    push(name);
    tail_ = 1;
    found_ = Found::missing;
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (++links_ > max_links) return Error::from_errno(ELOOP);
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t got = ::readlinkat(dir_.get(), n.c_str(), target.data(), target.size());
      if (got < 0) return Error::from_errno(errno);
      if (static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        break;
      }
      // Replaced by a longer one meanwhile.
      if (target.size() > PATH_MAX) return Error::from_errno(ENAMETOOLONG);
      target.resize(target.size() * 2);
    }
    return follow(target);
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dir_.get(), n.c_str(), dir_flags | O_NOFOLLOW);
    if (fd < 0) return Error::from_errno(errno);
    dir_.reset(fd);
    push(name);
    return {};
  }
  push(name);
  tail_ = 1;
  found_ = Found::other;
  return {};
}

Result<void> RealWalk::follow(const std::string& target) {
  if (target.empty()) return Error::from_errno(ENOENT);
  if (target.front() == '/') {
    const int top = ::open("/", dir_flags);
    if (top < 0) return Error::from_errno(errno);
    dir_.reset(top);
    text_.clear();
    starts_.clear();
    matched_ = 0;
    tail_ = 0;
    found_ = Found::dir;
  }
  for (std::string_view piece : segments(target)) {
    if (auto walked = walk(piece, true); !walked) return walked;
  }
  return {};
}

Result<fs::path> realpath(const fs::path& root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
  auto walk = RealWalk::start(root);
  if (!walk) return walk.error();
  for (std::string_view seg : segments(rel)) {
    if (auto stepped = walk->step(seg); !stepped) return stepped.error();
  }
  return fs::path(walk->path());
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
