// A watch cell: one sender publishes a value; receivers read it and learn of changes and of the
// sender's end.
#pragma once

#include <platform/async/detail/core.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace platform::async {

enum class WatchResult {
  changed,  // a value this receiver has not seen yet was sent
  closed,   // the sender is gone and every value was seen
};

namespace detail {

template <class T>
struct WatchState final : WatchCore {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;  // guarded by the core's mutex
};

// Waits until the version differs from `seen` or the sender closed. Throws
// boost::system::system_error(operation_aborted) when cancelled.
boost::asio::awaitable<void> watch_wait(std::shared_ptr<WatchCore> core, std::uint64_t seen);

}  // namespace detail

template <class T>
class WatchReceiver;

// Move-only. Destroying it closes the cell: waiting receivers wake with WatchResult::closed once
// they have seen the last value.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver; it does not matter whether any is left.
  void send(T value) {
    detail::Batch b;
    {
      auto lk = state_->lock();
      std::swap(state_->value, value);
      state_->bump_locked(b);
    }
    b.run();
  }  // the old value is destroyed here, outside the lock

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void close() noexcept {
    if (state_) {
      std::exchange(state_, nullptr)->close_sender();
    }
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copyable: each copy keeps its own record of the last value it has seen. One receiver object is
// used by one coroutine at a time.
template <class T>
class WatchReceiver {
 public:
  // A copy of the current value; does not mark it seen.
  T borrow() const {
    auto lk = state_->lock();
    return state_->value;
  }

  // Returns at once when a value not yet seen by this receiver exists, else waits for the next
  // send or the sender's end. The value counts as seen afterwards. Throws
  // boost::system::system_error(operation_aborted) when cancelled; a cancelled wait marks
  // nothing seen.
  boost::asio::awaitable<WatchResult> changed() {
    auto state = state_;
    co_await detail::watch_wait(state, seen_);
    auto lk = state->lock();
    if (state->version_locked() != seen_) {
      seen_ = state->version_locked();
      co_return WatchResult::changed;
    }
    co_return WatchResult::closed;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s)
      : state_(std::move(s)), seen_(state_->version_locked()) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace platform::async
