// Turns a WaitOwner wait into an Asio asynchronous operation for coroutines.
#pragma once

#include <platform/async/detail/core.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <tuple>
#include <utility>

namespace platform::async::detail {

namespace asio = boost::asio;

inline boost::system::error_code wait_error(bool granted) {
  return granted ? boost::system::error_code() : asio::error::operation_aborted;
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Owns the handler while it waits, with outstanding work on its executor so that run() does not
// return under a waiting coroutine. The completion is always posted to that executor.
template <class Handler, class Make>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(std::weak_ptr<WaitOwner> owner, Handler h, Make make)
      : Waiter(std::move(owner)),
        handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)),
        make_(std::move(make)) {}

  Handler& handler() noexcept { return handler_; }

  void complete(bool granted) noexcept override {
    auto args = make_(granted, granted ? owner().lock() : nullptr);
    auto ex = std::move(work_);
    asio::post(ex, [h = std::move(handler_), args = std::move(args)]() mutable {
      std::apply(std::move(h), std::move(args));
    });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  Make make_;
};

// Lives in the waiting operation's cancellation slot. Holds only weak references: it may be
// invoked long after the wait ended, or after the primitive is gone.
struct CancelWaiter {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) {
      return;
    }
    if (auto w = waiter.lock()) {
      WaitOwner::cancel(w);
    }
  }
};

// Waits on `owner` with `arg`; completes with the arguments `make(granted, owner)` returns, which
// must start with an error_code (operation_aborted when not granted).
template <class Signature, class Make>
auto async_wait(const std::shared_ptr<WaitOwner>& owner, std::uint64_t arg, Make make) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [arg](auto handler, std::shared_ptr<WaitOwner> owner, Make make) {
        using W = HandlerWaiter<decltype(handler), Make>;
        auto w = std::make_shared<W>(owner, std::move(handler), std::move(make));
        w->arg = arg;
        // Installed before the waiter becomes visible to other threads, so that nobody can
        // complete it (and resume the coroutine, which reuses the slot) while it is installed.
        auto slot = asio::get_associated_cancellation_slot(w->handler());
        if (slot.is_connected()) {
          slot.template emplace<CancelWaiter>(CancelWaiter{w});
        }
        owner->start(std::move(w));
      },
      asio::use_awaitable, owner, std::move(make));
}

// A wait whose completion carries no value.
inline asio::awaitable<void> plain_wait(std::shared_ptr<WaitOwner> owner, std::uint64_t arg) {
  return async_wait<void(boost::system::error_code)>(
      owner, arg, [](bool granted, const std::shared_ptr<WaitOwner>&) {
        return std::make_tuple(wait_error(granted));
      });
}

// Cancellation that reached the coroutine while it waited, after the wait had been granted (the
// grant and the cancellation raced): the caller gives back what it was granted and throws, so a
// cancelled wait never consumes anything. Cancellation from before the wait is not counted: the
// coroutine chose to go on waiting despite it.
class LateCancel {
 public:
  // Construct from `co_await asio::this_coro::cancellation_state` before waiting.
  explicit LateCancel(asio::cancellation_state cs)
      : state_(cs), was_cancelled_(cs.cancelled() != asio::cancellation_type::none) {}
  bool fired() const {
    return !was_cancelled_ && state_.cancelled() != asio::cancellation_type::none;
  }

 private:
  asio::cancellation_state state_;
  bool was_cancelled_;
};

}  // namespace platform::async::detail
