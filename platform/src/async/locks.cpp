#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/async/semaphore.hpp>

#include "wait_op.hpp"

namespace platform::async {

namespace asio = boost::asio;

namespace {

// Waits for n permits; the permits travel inside the completion, so a completion that is
// destroyed without running (its executor shut down) gives them back.
asio::awaitable<detail::Permits> acquire_permits(std::shared_ptr<detail::SemaphoreCore> core,
                                                 std::size_t n) {
  const detail::LateCancel late(co_await asio::this_coro::cancellation_state);
  detail::Permits permits =
      co_await detail::async_wait<void(boost::system::error_code, detail::Permits)>(
          core, n, [n](bool granted, const std::shared_ptr<detail::WaitOwner>& owner) {
            return std::make_tuple(
                detail::wait_error(granted),
                granted ? detail::Permits(std::static_pointer_cast<detail::SemaphoreCore>(owner), n)
                        : detail::Permits());
          });
  if (late.fired()) {
    detail::throw_aborted();  // `permits` goes back on the way out
  }
  co_return permits;
}

detail::Permits try_permits(const std::shared_ptr<detail::SemaphoreCore>& core, std::size_t n) {
  return core->try_acquire(n) ? detail::Permits(core, n) : detail::Permits();
}

}  // namespace

// Mutex

Mutex::Mutex() : core_(std::make_shared<detail::SemaphoreCore>(1)) {}

Mutex::~Mutex() {
  core_->close();
}

asio::awaitable<MutexGuard> Mutex::lock() {
  co_return MutexGuard(co_await acquire_permits(core_, 1));
}

MutexGuard Mutex::try_lock() {
  return MutexGuard(try_permits(core_, 1));
}

// RwLock

RwLock::RwLock() : core_(std::make_shared<detail::SemaphoreCore>(detail::kRwLockPermits)) {}

RwLock::~RwLock() {
  core_->close();
}

asio::awaitable<ReadGuard> RwLock::read() {
  co_return ReadGuard(co_await acquire_permits(core_, 1));
}

asio::awaitable<WriteGuard> RwLock::write() {
  co_return WriteGuard(co_await acquire_permits(core_, detail::kRwLockPermits));
}

// Semaphore

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Semaphore::~Semaphore() {
  core_->close();
}

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  co_return SemaphorePermit(co_await acquire_permits(core_, 1));
}

SemaphorePermit Semaphore::try_acquire() {
  return SemaphorePermit(try_permits(core_, 1));
}

std::size_t Semaphore::available() const {
  return core_->available();
}

// Notify

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::~Notify() {
  core_->close();
}

void Notify::notify_one() {
  core_->notify_one();
}

asio::awaitable<void> Notify::notified() {
  auto core = core_;
  const detail::LateCancel late(co_await asio::this_coro::cancellation_state);
  co_await detail::plain_wait(core, 0);
  if (late.fired()) {
    core->notify_one();  // pass the notification on: this waiter no longer wants it
    detail::throw_aborted();
  }
}

}  // namespace platform::async
