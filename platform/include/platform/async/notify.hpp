// A one-shot notification with a stored permit.
#pragma once

#include <platform/async/detail/core.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace platform::async {

// notify_one wakes the longest waiting waiter; with nobody waiting it stores a single permit
// (several notifications store one), and the next notified() returns at once, consuming it.
// Thread-safe, callable from any thread. Destroying it aborts its waiters.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Throws boost::system::system_error(operation_aborted) when the wait is cancelled or the
  // Notify is destroyed meanwhile; a cancelled wait never consumes a notification.
  boost::asio::awaitable<void> notified();

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace platform::async
