#pragma once
// Autorun: one task per notebook of `--autorun DIR`, and the shutdown flag that ends them.
// Discovery starts no task yet.
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include "api/app_state.hpp"

namespace tolvar::autorun {

class Autorun {
 public:
  // The shutdown flag starts false; there are no tasks.
  Autorun();

  // Starts one task per notebook lying directly in `dir` (root-relative).
  void discover(const AppState& state, std::string_view dir);

  // Sets the shutdown flag, then awaits every task until none is left.
  boost::asio::awaitable<void> shutdown();

 private:
  explicit Autorun(
      std::pair<platform::async::WatchSender<bool>, platform::async::WatchReceiver<bool>> flag);

  platform::async::WatchSender<bool> flag_;
  platform::async::WatchReceiver<bool> flag_rx_;  // each task watches a copy
  std::vector<platform::async::TaskHandle> tasks_;
};

}  // namespace tolvar::autorun
