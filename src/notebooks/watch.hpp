#pragma once
// The notebook watcher. For now it holds no notebook: start-up and shutdown already call it
// in their order.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace tolvar::mux {
class KernelMux;
}

namespace tolvar::watch {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& message() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// The receiving end of the watcher's path channel, consumed by `run`.
class PathReceiver {};

class Watch {
 public:
  explicit Watch(std::filesystem::path root);

  // The watcher and the receiving end of its path channel.
  [[nodiscard]] static std::pair<std::shared_ptr<Watch>, PathReceiver> create(
      std::filesystem::path root);

  // Saves the notebook bound to `mux` and drops the binding.
  boost::asio::awaitable<void> unbind(std::shared_ptr<mux::KernelMux> mux);

  // Writes the held notebooks at `rel` (every one below it when `deep`) to disk now.
  [[nodiscard]] boost::asio::awaitable<boost::system::result<void, Error>> write_now(
      std::string rel, bool deep);

 private:
  std::filesystem::path root_;
};

// The watcher's loop; runs until the process ends.
boost::asio::awaitable<void> run(std::shared_ptr<Watch> watch, PathReceiver paths);

}  // namespace tolvar::watch
