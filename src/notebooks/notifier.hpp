#pragma once
// The file-change notifier of the notebook watcher: non-recursive inotify watches on
// directories, read by a thread of its own that hands every affected path to a callback.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <platform/fd.hpp>

namespace tolvar::watch {

class Notifier {
 public:
  // Called on the notifier's thread with the path of each change: the directory joined with
  // the entry's name, or the directory itself for a change of the directory. Must not block.
  using Handler = std::function<void(std::filesystem::path)>;

  // None when inotify cannot be set up (too many instances, no such facility).
  [[nodiscard]] static std::unique_ptr<Notifier> create(Handler handler);

  // Stops the thread and drops every watch.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the entries of `dir` (not its subdirectories); whether the watch exists now.
  bool watch(const std::filesystem::path& dir);
  // Drops the watch of `dir`; nothing when it has none.
  void unwatch(const std::filesystem::path& dir);

 private:
  Notifier(platform::Fd inotify, platform::Fd wake, Handler handler);
  void read_loop();
  // The paths that the events in `buf` concern.
  std::vector<std::filesystem::path> paths_of(const char* buf, std::size_t len);

  platform::Fd inotify_;
  platform::Fd wake_;  // an eventfd: written once to stop the thread
  Handler handler_;

  // Watch descriptors and the directories they were added for. Two names of one directory
  // share one descriptor, which is only removed with the last of them.
  std::mutex lock_;
  std::unordered_map<int, std::vector<std::filesystem::path>> dirs_of_;
  std::unordered_map<std::string, int> wd_of_;

  std::thread thread_;
};

}  // namespace tolvar::watch
