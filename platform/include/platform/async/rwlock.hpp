// A fair, writer-preferring asynchronous reader-writer lock.
#pragma once

#include <platform/async/detail/core.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace platform::async {

// Shared access; released on destruction.
class [[nodiscard]] ReadGuard {
 public:
  ReadGuard() noexcept = default;
  explicit ReadGuard(detail::Permits p) noexcept : p_(std::move(p)) {}

  bool owns_lock() const noexcept { return p_.held(); }
  explicit operator bool() const noexcept { return p_.held(); }
  void unlock() noexcept { p_.release(); }

 private:
  detail::Permits p_;
};

// Exclusive access; released on destruction.
class [[nodiscard]] WriteGuard {
 public:
  WriteGuard() noexcept = default;
  explicit WriteGuard(detail::Permits p) noexcept : p_(std::move(p)) {}

  bool owns_lock() const noexcept { return p_.held(); }
  explicit operator bool() const noexcept { return p_.held(); }
  void unlock() noexcept { p_.release(); }

 private:
  detail::Permits p_;
};

// One FIFO queue for readers and writers: once a writer waits, readers that come later wait
// behind it, so a stream of readers cannot starve a writer. Consecutive readers at the front of
// the queue are admitted together. Thread-safe; destroying the lock aborts its waiters.
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Both throw boost::system::system_error(operation_aborted) when the wait is cancelled or the
  // lock is destroyed meanwhile; a cancelled waiter leaves the queue and takes nothing.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace platform::async
