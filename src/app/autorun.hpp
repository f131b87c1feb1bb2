#pragma once
// Autorun: at start, every notebook lying directly in `--autorun DIR` gets a kernel bound to it
// whose code cells then run once, top to bottom, their outputs captured into the notebook. A
// shutdown flag ends the runs; the kernels stay.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include "api/app_state.hpp"

namespace tolvar::autorun {

class Autorun {
 public:
  // The shutdown flag starts false; there are no tasks. Tasks run on `executor`.
  explicit Autorun(boost::asio::any_io_executor executor);
  // Aborts the tasks still running.
  ~Autorun();
  Autorun(const Autorun&) = delete;
  Autorun& operator=(const Autorun&) = delete;

  // Starts one task per notebook lying directly in `dir` (root-relative, a leading "/"
  // included); a task that fails prints "autorun {path}: {why}". A folder that cannot be
  // listed prints "autorun {dir}: {why}" and starts nothing; a missing one, nothing at all.
  void discover(const AppState& state, std::string_view dir);

  // Sets the shutdown flag, then awaits every task until none is left.
  boost::asio::awaitable<void> shutdown();

 private:
  Autorun(boost::asio::any_io_executor executor,
          std::pair<platform::async::WatchSender<bool>, platform::async::WatchReceiver<bool>> flag);

  boost::asio::any_io_executor executor_;
  platform::async::WatchSender<bool> flag_;
  platform::async::WatchReceiver<bool> flag_rx_;  // each task watches a copy
  std::vector<platform::async::TaskHandle> tasks_;
};

// What discovery found in a folder: the root-relative notebook paths, sorted by their bytes, or
// why nothing starts.
struct Found {
  std::vector<std::string> notebooks;
  std::optional<std::string> failure;
};
[[nodiscard]] Found find_notebooks(const std::filesystem::path& root, std::string_view dir);

// Runs the notebook at `rel`: makes its kernel, then runs its code cells in order until one
// raises an error or `shutdown` turns true. Why it stopped early, if it did.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> notebook(
    AppState state, std::string rel, platform::async::WatchReceiver<bool> shutdown);

}  // namespace tolvar::autorun
