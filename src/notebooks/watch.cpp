#include "notebooks/watch.hpp"

#include <stdexcept>

#include "files/files.hpp"
#include "kernels/mux.hpp"

namespace tolvar::watch {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

Watch::Watch(std::filesystem::path root) : root_(std::move(root)) {}

std::pair<std::shared_ptr<Watch>, PathReceiver> Watch::create(std::filesystem::path root) {
  return {std::make_shared<Watch>(std::move(root)), PathReceiver{}};
}

Watch::MapLock Watch::lock_map() {
  return MapLock(map_lock_, map_);
}

boost::asio::awaitable<boost::system::result<void, Error>> Watch::bind(
    std::shared_ptr<mux::KernelMux> mux) {
  // Nothing is held yet; the path must still be the canonical spelling of a path under the root.
  auto path = mux->path();
  if (path) {
    auto checked = files::canonical_rel(root_, *path);
    if (!checked) co_return Error(400, checked.error().message());
  }
  co_return boost::system::result<void, Error>();
}

boost::asio::awaitable<void> Watch::unbind(std::shared_ptr<mux::KernelMux>) {
  co_return;
}

boost::system::result<std::string, Error> Watch::kernel_path(const MapLock& held,
                                                             const mux::KernelMux& mux) {
  auto path = mux.path();
  if (path) {
    auto it = held.map().find(*path);
    if (it != held.map().end() && it->second.mux.lock().get() == &mux) {
      return boost::system::result<std::string, Error>(boost::system::in_place_value,
                                                       std::move(*path));
    }
  }
  return Error(409, "kernel has no notebook binding");
}

boost::system::result<void, Error> Watch::rename_locked(const MapLock&, const std::string&,
                                                        std::string_view) {
  // Reached only through a held notebook, and none is held yet.
  return Error(501, "not implemented");
}

void Watch::sync_dirs_only() {}

boost::asio::awaitable<boost::system::result<void, Error>> Watch::write_now(std::string, bool) {
  co_return boost::system::result<void, Error>();
}

boost::asio::awaitable<void> run(std::shared_ptr<Watch>, PathReceiver) {
  co_return;
}

}  // namespace tolvar::watch
