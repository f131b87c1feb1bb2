#include "app/autorun.hpp"

namespace tolvar::autorun {

namespace {

auto make_flag() {
  return platform::async::watch_channel<bool>(false);
}

}  // namespace

Autorun::Autorun() : Autorun(make_flag()) {}

Autorun::Autorun(
    std::pair<platform::async::WatchSender<bool>, platform::async::WatchReceiver<bool>> flag)
    : flag_(std::move(flag.first)), flag_rx_(std::move(flag.second)) {}

void Autorun::discover(const AppState&, std::string_view) {}

boost::asio::awaitable<void> Autorun::shutdown() {
  flag_.send(true);
  for (auto& task : tasks_) {
    // A task that ended by a fault is passed over.
    co_await task.join();
  }
  tasks_.clear();
}

}  // namespace tolvar::autorun
