// Waiting on several receivers, and on a deadline, at once.
//
//   for (;;) {
//     auto ready = co_await ready_any(deadline, requests, commands);
//     if (!ready) { ... the deadline passed ... }
//     ... take from each receiver with try_receive: at least one has a message or is closed ...
//   }
//
// One wait registers with every receiver and with one timer; the first source to become ready
// completes it and the others are withdrawn at once. No coroutine is spawned per source and no
// exception is thrown for the sources that lost. A receiver is ready when it has a message to
// take or is closed (a moved-from receiver is closed). The wait takes nothing, so nothing can be
// lost to it: a caller that takes from every receiver after waking favours none of them.
#pragma once

#include <platform/async/channel.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace platform::async {

// A point of the monotonic clock, or none: no time limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace detail {

struct ReceiverAccess {
  template <class T>
  static std::shared_ptr<WaitOwner> owner(const Receiver<T>& r) {
    return r.state_;
  }
};

// The wait over the receivers' shared states; a null state is a closed receiver.
boost::asio::awaitable<std::optional<std::size_t>> ready_any(
    Deadline deadline, std::vector<std::shared_ptr<WaitOwner>> owners);

}  // namespace detail

// Waits until one of `receivers` has a message to take or is closed, and gives its position
// among them; or until `deadline` passes, and gives nothing (without a deadline it waits without
// limit). Takes nothing. Each receiver must not be received from elsewhere meanwhile. Throws
// boost::system::system_error(operation_aborted) when cancelled.
template <class... Ts>
boost::asio::awaitable<std::optional<std::size_t>> ready_any(Deadline deadline,
                                                             Receiver<Ts>&... receivers) {
  std::vector<std::shared_ptr<detail::WaitOwner>> owners;
  owners.reserve(sizeof...(Ts));
  (owners.push_back(detail::ReceiverAccess::owner(receivers)), ...);
  return detail::ready_any(deadline, std::move(owners));
}

}  // namespace platform::async
