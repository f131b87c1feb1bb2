#include "kernels/temp_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <platform/fd.hpp>
#include <platform/os_error.hpp>
#include <platform/uuid.hpp>

namespace tolvar::proc {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t tag_digits = 32;
constexpr std::string_view lock_prefix = "tolvar-gateway-";
constexpr std::string_view lock_suffix = ".lock";
constexpr std::string_view conn_prefix = "tolvar-kernel-";
constexpr std::string_view conn_suffix = ".json";
constexpr std::string_view rc_prefix = "tolvar-rc-";

bool is_hex(std::string_view s) {
  return s.size() == tag_digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The tag of an owned name PREFIX TAG "-" KEY SUFFIX; none for any other name.
std::optional<std::string_view> owner_of(std::string_view name, std::string_view prefix,
                                         std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  if (name.size() != 2 * tag_digits + 1 || name[tag_digits] != '-') return std::nullopt;
  const auto tag = name.substr(0, tag_digits);
  if (!is_hex(tag) || !is_hex(name.substr(tag_digits + 1))) return std::nullopt;
  return tag;
}

fs::path lock_path(const fs::path& dir, std::string_view tag) {
  return dir / (std::string(lock_prefix) + std::string(tag) + std::string(lock_suffix));
}

// Whether `fd` is still the file at `path` (not removed, nor replaced, meanwhile).
bool still_at(int fd, const fs::path& path) {
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// This gateway's lock, once held.
struct Held {
  std::mutex lock;
  platform::Fd fd;  // under lock
  fs::path path;    // under lock
};

Held& held() {
  static Held& h = *new Held;  // never destroyed: a last removal may run while the program exits
  return h;
}

// One tag's files found in the folder.
struct Owned {
  bool lock_file = false;
  std::vector<fs::path> files;    // connection files
  std::vector<fs::path> folders;  // start-up folders
};

std::map<std::string, Owned, std::less<>> scan(const fs::path& dir) {
  std::map<std::string, Owned, std::less<>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code kind_ec;
    const auto kind = it->symlink_status(kind_ec).type();
    if (kind_ec) continue;
    // A link is no file of a gateway: it is never followed, nor removed.
    if (auto tag = owner_of(name, conn_prefix, conn_suffix);
        tag && kind == fs::file_type::regular) {
      found[std::string(*tag)].files.push_back(it->path());
    } else if (auto tag = owner_of(name, rc_prefix, ""); tag && kind == fs::file_type::directory) {
      found[std::string(*tag)].folders.push_back(it->path());
    } else if (name.starts_with(lock_prefix) && name.ends_with(lock_suffix) &&
               is_hex(std::string_view(name).substr(
                   lock_prefix.size(), name.size() - lock_prefix.size() - lock_suffix.size())) &&
               kind == fs::file_type::regular) {
      found[name.substr(lock_prefix.size(), tag_digits)].lock_file = true;
    }
  }
  return found;
}

}  // namespace

const std::string& gateway_tag() {
  static const std::string tag = platform::uuid_v4_hex();
  return tag;
}

std::string new_conn_file_name() {
  return std::string(conn_prefix) + gateway_tag() + "-" + platform::uuid_v4_hex() +
         std::string(conn_suffix);
}

std::string new_rc_dir_name() {
  return std::string(rc_prefix) + gateway_tag() + "-" + platform::uuid_v4_hex();
}

boost::system::result<void, std::string> hold_gateway_lock(const fs::path& dir) {
  Held& h = held();
  std::lock_guard guard(h.lock);
  if (h.fd) return {};
  const fs::path path = lock_path(dir, gateway_tag());
  // A gateway cleaning up may hold a lock file it found without files and remove it; the lock
  // counts once it is held on the file still found under its name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return platform::os_error_text(errno);
    int r;
    do {
      r = ::flock(fd.get(), LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return platform::os_error_text(errno);
    if (still_at(fd.get(), path)) {
      h.fd = std::move(fd);
      h.path = path;
      return {};
    }
  }
  return std::string("the lock file was removed each time it was made");
}

void drop_gateway_lock() {
  Held& h = held();
  std::lock_guard guard(h.lock);
  if (!h.fd) return;
  auto found = scan(h.path.parent_path());
  if (auto own = found.find(gateway_tag());
      own == found.end() || (own->second.files.empty() && own->second.folders.empty())) {
    std::error_code ignored;
    fs::remove(h.path, ignored);
  }
}

std::size_t remove_stale_files(const fs::path& dir) {
  std::size_t removed = 0;
  for (auto& [tag, owned] : scan(dir)) {
    if (!owned.lock_file || tag == gateway_tag()) continue;
    const fs::path path = lock_path(dir, tag);
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Unreadable (another user's), gone, or held: its owner may run.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_at(fd.get(), path)) continue;
    // Held now, by this gateway: the owner is gone. Its files first, its lock file last, so
    // that no file ever outlives the lock that tells whose it is.
    std::error_code ec;
    for (const auto& file : owned.files) removed += fs::remove(file, ec) ? 1 : 0;
    for (const auto& folder : owned.folders) {
      const auto gone = fs::remove_all(folder, ec);
      removed += !ec && gone > 0 ? 1 : 0;
    }
    fs::remove(path, ec);
  }
  return removed;
}

}  // namespace tolvar::proc
