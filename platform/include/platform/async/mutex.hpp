// A first-come-first-served asynchronous mutex.
#pragma once

#include <platform/async/detail/core.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace platform::async {

// Holds the mutex; unlocks on destruction (also when a cancelled coroutine frame unwinds).
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard() noexcept = default;
  explicit MutexGuard(detail::Permits p) noexcept : p_(std::move(p)) {}

  bool owns_lock() const noexcept { return p_.held(); }
  explicit operator bool() const noexcept { return p_.held(); }
  // Unlocks early; the guard is empty afterwards.
  void unlock() noexcept { p_.release(); }

 private:
  detail::Permits p_;
};

// Waiters get the mutex strictly in the order they asked; unlock hands it to the first of them.
// Thread-safe. Destroying the mutex aborts its waiters; guards still held stay valid.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Throws boost::system::system_error(operation_aborted) when the wait is cancelled or the mutex
  // is destroyed meanwhile; a cancelled wait never takes the mutex.
  boost::asio::awaitable<MutexGuard> lock();
  // An empty guard when the mutex is held or has waiters.
  MutexGuard try_lock();

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace platform::async
