// An asynchronous counting semaphore with FIFO waiters.
#pragma once

#include <platform/async/detail/core.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace platform::async {

// One permit; given back on destruction.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  explicit SemaphorePermit(detail::Permits p) noexcept : p_(std::move(p)) {}

  bool held() const noexcept { return p_.held(); }
  explicit operator bool() const noexcept { return p_.held(); }
  void release() noexcept { p_.release(); }

 private:
  detail::Permits p_;
};

// Thread-safe. Waiters get permits in the order they asked; destroying the semaphore aborts them.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Throws boost::system::system_error(operation_aborted) when the wait is cancelled or the
  // semaphore is destroyed meanwhile; a cancelled wait never takes a permit.
  boost::asio::awaitable<SemaphorePermit> acquire();
  // An empty permit when none is free or others are waiting.
  SemaphorePermit try_acquire();
  // Permits free right now (a snapshot).
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace platform::async
