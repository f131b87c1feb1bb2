#pragma once
// The notebook watcher. For now it holds no notebook: start-up, shutdown and the kernel
// registry already call it in their order, and the kernel routes take its map lock as they
// will once it holds notebooks.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <platform/json.hpp>

namespace tolvar::mux {
class KernelMux;
}

namespace tolvar::watch {

// Why the watcher refused: the text, and the status a route answers it with.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(unsigned status, std::string text) : status_(status), text_(std::move(text)) {}
  [[nodiscard]] unsigned status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return text_; }

 private:
  unsigned status_ = 500;
  std::string text_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// The receiving end of the watcher's path channel, consumed by `run`.
class PathReceiver {};

// One held notebook.
struct NbIndex {
  std::optional<platform::json::Value> nb;  // none: the file is not a parseable notebook
  std::unordered_set<std::string> pending_clear;
  std::weak_ptr<mux::KernelMux> mux;  // the bound kernel's multiplexer
  bool dirty = false;
};

// The held notebooks by root-relative path.
using NbMap = std::unordered_map<std::string, NbIndex>;

class Watch {
 public:
  // The map of held notebooks with its lock held for as long as this lives. The map lock comes
  // before every lock of a kernel's multiplexer.
  class MapLock {
   public:
    [[nodiscard]] NbMap& map() const { return *map_; }

   private:
    friend class Watch;
    MapLock(std::mutex& m, NbMap& map) : lock_(m), map_(&map) {}
    std::unique_lock<std::mutex> lock_;
    NbMap* map_;
  };

  explicit Watch(std::filesystem::path root);

  // The watcher and the receiving end of its path channel.
  [[nodiscard]] static std::pair<std::shared_ptr<Watch>, PathReceiver> create(
      std::filesystem::path root);

  [[nodiscard]] MapLock lock_map();

  // Holds the notebook at the multiplexer's path for that kernel; nothing for an unbound
  // kernel. Refuses a path that is not canonical under the root, and "path already bound to a
  // kernel" while another live kernel holds it.
  [[nodiscard]] boost::asio::awaitable<boost::system::result<void, Error>> bind(
      std::shared_ptr<mux::KernelMux> mux);

  // Saves the notebook bound to `mux` and drops the binding.
  boost::asio::awaitable<void> unbind(std::shared_ptr<mux::KernelMux> mux);

  // The root-relative path of the notebook held for this kernel; 409 "kernel has no notebook
  // binding" when it holds none.
  [[nodiscard]] static boost::system::result<std::string, Error> kernel_path(
      const MapLock& held, const mux::KernelMux& mux);

  // Moves the file or folder `from` to `to` under the served root and re-keys the notebook
  // held under `from`. Refusals carry their status (400, 404 or 409).
  [[nodiscard]] boost::system::result<void, Error> rename_locked(const MapLock& held,
                                                                 const std::string& from,
                                                                 std::string_view to);

  // Watches exactly the folders of the held notebooks. Takes the map lock itself.
  void sync_dirs_only();

  // Writes the held notebooks at `rel` (every one below it when `deep`) to disk now.
  [[nodiscard]] boost::asio::awaitable<boost::system::result<void, Error>> write_now(
      std::string rel, bool deep);

 private:
  std::filesystem::path root_;
  std::mutex map_lock_;
  NbMap map_;
};

// The watcher's loop; runs until the process ends.
boost::asio::awaitable<void> run(std::shared_ptr<Watch> watch, PathReceiver paths);

}  // namespace tolvar::watch
