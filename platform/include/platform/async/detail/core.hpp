// The waiter queue every primitive of platform::async is built on. Internal: include the public
// headers instead.
//
// A primitive's shared state derives from WaitOwner: one std::mutex guards its own fields and a
// FIFO queue of Waiters. Decisions (who gets the lock, the permit, the wake-up) are made under that
// mutex; completions are collected in a Batch and run after it is released, so no handler ever runs
// under an internal lock. Each Waiter completes exactly once: granted, or aborted (cancelled, or
// the primitive went away).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::async::detail {

class WaitOwner;

class Waiter {
 public:
  explicit Waiter(std::weak_ptr<WaitOwner> owner) noexcept : owner_(std::move(owner)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Hands the outcome to the waiting operation. Called once, with no internal lock held.
  virtual void complete(bool granted) noexcept = 0;

  // What the owner decides on: permits wanted, or the version already seen. Set before start().
  std::uint64_t arg = 0;

 protected:
  // Alive whenever complete(true) runs: grants come from a live owner.
  const std::weak_ptr<WaitOwner>& owner() const noexcept { return owner_; }

 private:
  friend class WaitOwner;
  enum class Phase : std::uint8_t { fresh, queued, done };

  const std::weak_ptr<WaitOwner> owner_;  // fixed at construction: read by cancellation handlers
  std::shared_ptr<Waiter> self_;          // the queue's reference while queued
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  Phase phase_ = Phase::fresh;
  bool cancel_requested_ = false;  // cancelled before start() queued it
};

// Completions decided under a lock, run after it is released.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { run(); }

  void add(std::shared_ptr<Waiter> w, bool granted) { items_.emplace_back(std::move(w), granted); }
  void run() noexcept;

 private:
  std::vector<std::pair<std::shared_ptr<Waiter>, bool>> items_;
};

class WaitOwner : public std::enable_shared_from_this<WaitOwner> {
 public:
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;
  // Waiters still queued when the last reference goes complete as aborted.
  virtual ~WaitOwner();

  // Grants the wait at once when ready_locked() allows it, else queues it (FIFO).
  void start(std::shared_ptr<Waiter> w);
  // From a cancellation slot, on any thread: a queued waiter leaves the queue as aborted.
  static void cancel(const std::shared_ptr<Waiter>& w) noexcept;
  // The primitive is gone: queued waiters complete as aborted, and so do later waits.
  void close() noexcept;

  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }

 protected:
  WaitOwner() = default;

  // Under the mutex: whether a new waiter is granted at once; takes what it grants.
  virtual bool ready_locked(Waiter& w) = 0;
  // Under the mutex, after a waiter left the queue by cancellation.
  virtual void after_cancel_locked(Batch&) {}

  bool closed_locked() const noexcept { return closed_; }
  bool empty_locked() const noexcept { return head_ == nullptr; }
  Waiter* front_locked() const noexcept { return head_; }
  void pop_front_locked(Batch& b, bool granted);
  void wake_all_locked(Batch& b, bool granted);

 private:
  std::shared_ptr<Waiter> unlink_locked(Waiter& w) noexcept;

  std::mutex mu_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  bool closed_ = false;
};

// Waits on `owner` with `arg`, blocking the calling thread, which must not be one that runs the
// waited-for primitive's completions (a thread of the asynchronous runtime could be the one that
// has to make progress). True when granted, false when aborted.
bool blocking_wait(const std::shared_ptr<WaitOwner>& owner, std::uint64_t arg);

// A FIFO counting semaphore with weighted acquisition: Mutex (1 of 1), RwLock (1 or all of
// kRwLockPermits) and Semaphore (1 of n). The queue's front blocks everyone behind it.
class SemaphoreCore final : public WaitOwner {
 public:
  explicit SemaphoreCore(std::size_t permits) noexcept : permits_(permits) {}

  bool try_acquire(std::size_t n);
  void release(std::size_t n) noexcept;
  std::size_t available();

 private:
  bool ready_locked(Waiter& w) override;
  void after_cancel_locked(Batch& b) override { grant_locked(b); }
  void grant_locked(Batch& b);

  std::size_t permits_;
};

inline constexpr std::size_t kRwLockPermits = std::size_t{1} << 40;

// Releases permits of a SemaphoreCore on destruction.
class Permits {
 public:
  Permits() noexcept = default;
  Permits(std::shared_ptr<SemaphoreCore> core, std::size_t n) noexcept
      : core_(std::move(core)), n_(n) {}
  Permits(Permits&& o) noexcept : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}
  Permits& operator=(Permits&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~Permits() { release(); }

  void release() noexcept {
    if (core_) {
      std::exchange(core_, nullptr)->release(std::exchange(n_, 0));
    }
  }
  bool held() const noexcept { return core_ != nullptr; }

 private:
  std::shared_ptr<SemaphoreCore> core_;
  std::size_t n_ = 0;
};

// A single stored permit: notify_one wakes the first waiter, or leaves the permit for the next.
class NotifyCore final : public WaitOwner {
 public:
  void notify_one();

 private:
  bool ready_locked(Waiter& w) override;
  bool permit_ = false;
};

// Set once; every waiter, present and future, is released.
class EventCore : public WaitOwner {
 public:
  void set_locked(Batch& b);
  bool is_set_locked() const noexcept { return set_; }

 private:
  bool ready_locked(Waiter&) override { return set_; }
  bool set_ = false;
};

// A version counter: a waiter that has seen version v waits until it moves or the sender closes.
class WatchCore : public WaitOwner {
 public:
  void bump_locked(Batch& b);
  void close_sender();
  std::uint64_t version_locked() const noexcept { return version_; }
  bool sender_closed_locked() const noexcept { return sender_closed_; }

 private:
  bool ready_locked(Waiter& w) override;
  std::uint64_t version_ = 0;
  bool sender_closed_ = false;
};

}  // namespace platform::async::detail
