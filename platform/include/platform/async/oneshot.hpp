// One-shot replies: one value from one sender to one receiver. The sender may live on any thread,
// including threads that run no Asio executor.
#pragma once

#include <platform/async/detail/core.hpp>
#include <platform/async/error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace platform::async {

namespace detail {

template <class T>
struct OneshotState final : EventCore {
  std::optional<T> value;      // guarded by the core's mutex
  bool receiver_gone = false;  // likewise
};

// Waits until the event is set. Throws boost::system::system_error(operation_aborted) when
// cancelled or when the event's owner closes it.
boost::asio::awaitable<void> event_wait(std::shared_ptr<EventCore> core);

}  // namespace detail

template <class T>
class OneshotReceiver;

// Move-only. Destroying it without sending wakes the receiver with ErrorCode::sender_dropped.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // From any thread. False when the receiver is already gone (the value is discarded) or the
  // sender was used before.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    auto state = std::exchange(state_, nullptr);
    detail::Batch b;
    {
      auto lk = state->lock();
      if (state->is_set_locked() || state->receiver_gone) {
        return false;
      }
      state->value.emplace(std::move(value));
      state->set_locked(b);
    }
    b.run();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() noexcept {
    if (auto state = std::exchange(state_, nullptr)) {
      detail::Batch b;
      {
        auto lk = state->lock();
        state->set_locked(b);  // set without a value: the sender dropped
      }
      b.run();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Move-only. Destroying it discards an unreceived value and makes later sends return false.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or ErrorCode::sender_dropped once the sender is gone without sending (also for a
  // second receive after the value was taken). Throws
  // boost::system::system_error(operation_aborted) when cancelled; a cancelled receive leaves
  // the value for the next one.
  boost::asio::awaitable<boost::system::result<T, Error>> receive() {
    auto state = state_;
    co_await detail::event_wait(state);
    co_return take(*state);
  }

  // The same, blocking the calling thread: for threads outside the asynchronous runtime, which
  // must not block while the sender may need that very thread to make progress.
  boost::system::result<T, Error> receive_blocking() {
    if (!state_) {
      return Error(ErrorCode::sender_dropped);
    }
    detail::blocking_wait(state_, 0);
    return take(*state_);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  static boost::system::result<T, Error> take(detail::OneshotState<T>& state) {
    std::optional<T> v;
    {
      auto lk = state.lock();
      v.swap(state.value);
    }
    if (!v) {
      return Error(ErrorCode::sender_dropped);
    }
    return std::move(*v);
  }
  void drop() noexcept {
    if (auto state = std::exchange(state_, nullptr)) {
      std::optional<T> discard;
      {
        auto lk = state->lock();
        discard.swap(state->value);
        state->receiver_gone = true;
      }
      state->close();  // a receive still waiting on this receiver completes as aborted
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace platform::async
