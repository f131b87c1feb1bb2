#include "notebooks/notifier.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tolvar::watch {

namespace fs = std::filesystem;

namespace {

// Every kind of change of an entry, and of the directory itself; kinds are not told apart.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::unique_ptr<Notifier> Notifier::create(Handler handler) {
  platform::Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify) return nullptr;
  platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;
  std::unique_ptr<Notifier> n(
      new Notifier(std::move(inotify), std::move(wake), std::move(handler)));
  try {
    n->thread_ = std::thread([raw = n.get()] { raw->read_loop(); });
    // Named here, not by the thread: one not yet run would be seen under the process's name.
    ::pthread_setname_np(n->thread_.native_handle(), "tolvar-inotify");
  } catch (const std::system_error&) {
    return nullptr;
  }
  return n;
}

Notifier::Notifier(platform::Fd inotify, platform::Fd wake, Handler handler)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

Notifier::~Notifier() {
  const std::uint64_t one = 1;
  // An eventfd write of 1 only fails when the counter would overflow, which one write cannot.
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool Notifier::watch(const fs::path& dir) {
  std::lock_guard lock(lock_);
  if (wd_of_.contains(dir.native())) return true;
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), watch_mask);
  if (wd < 0) return false;
  wd_of_.emplace(dir.native(), wd);
  dirs_of_[wd].push_back(dir);
  return true;
}

void Notifier::unwatch(const fs::path& dir) {
  std::lock_guard lock(lock_);
  auto it = wd_of_.find(dir.native());
  if (it == wd_of_.end()) return;
  const int wd = it->second;
  wd_of_.erase(it);
  auto& dirs = dirs_of_[wd];
  std::erase(dirs, dir);
  if (!dirs.empty()) return;
  dirs_of_.erase(wd);
  ::inotify_rm_watch(inotify_.get(), wd);
}

std::vector<fs::path> Notifier::paths_of(const char* buf, std::size_t len) {
  std::vector<fs::path> out;
  std::lock_guard lock(lock_);
  for (std::size_t at = 0; at + sizeof(inotify_event) <= len;) {
    inotify_event ev;
    std::memcpy(&ev, buf + at, sizeof ev);
    const char* name = buf + at + sizeof(inotify_event);
    at += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: every watched directory counts as changed.
      for (const auto& [wd, dirs] : dirs_of_) out.insert(out.end(), dirs.begin(), dirs.end());
      continue;
    }
    auto it = dirs_of_.find(ev.wd);
    if (it == dirs_of_.end()) continue;
    const std::size_t name_len = ev.len > 0 ? ::strnlen(name, ev.len) : 0;
    for (const auto& dir : it->second) {
      out.push_back(name_len > 0 ? dir / std::string_view(name, name_len) : dir);
    }
    if (ev.mask & IN_IGNORED) {
      // The directory is gone (or was unwatched): its descriptor may be reused.
      for (const auto& dir : it->second) wd_of_.erase(dir.native());
      dirs_of_.erase(it);
    }
  }
  return out;
}

void Notifier::read_loop() {
  // inotify events are aligned for their header; a buffer of this size holds many.
  alignas(inotify_event) std::array<char, 65536> buf;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (auto& path : paths_of(buf.data(), static_cast<std::size_t>(n))) {
      handler_(std::move(path));
    }
  }
}

}  // namespace tolvar::watch
