#include <platform/async/detail/core.hpp>

#include <condition_variable>

namespace platform::async::detail {

void Batch::run() noexcept {
  // Moved out first: a completion may start another wait that fills a new batch.
  auto items = std::move(items_);
  items_.clear();
  for (auto& [w, granted] : items) {
    w->complete(granted);
  }
}

WaitOwner::~WaitOwner() {
  Batch b;
  wake_all_locked(b, false);  // nobody else can reach a dying owner: no lock needed
  b.run();
}

void WaitOwner::start(std::shared_ptr<Waiter> w) {
  Batch b;
  {
    std::lock_guard lk(mu_);
    if (w->cancel_requested_ || closed_) {
      w->phase_ = Waiter::Phase::done;
      b.add(std::move(w), false);
    } else if (ready_locked(*w)) {
      w->phase_ = Waiter::Phase::done;
      b.add(std::move(w), true);
    } else {
      Waiter* raw = w.get();
      raw->self_ = std::move(w);
      raw->phase_ = Waiter::Phase::queued;
      raw->prev_ = tail_;
      raw->next_ = nullptr;
      (tail_ ? tail_->next_ : head_) = raw;
      tail_ = raw;
    }
  }
  b.run();
}

void WaitOwner::cancel(const std::shared_ptr<Waiter>& w) noexcept {
  auto owner = w->owner_.lock();
  if (!owner) {
    return;  // the owner is gone and has already aborted its waiters
  }
  Batch b;
  {
    std::lock_guard lk(owner->mu_);
    switch (w->phase_) {
      case Waiter::Phase::fresh:
        w->cancel_requested_ = true;  // start() will abort it
        return;
      case Waiter::Phase::done:
        return;  // already granted or aborted: the grant stands
      case Waiter::Phase::queued:
        b.add(owner->unlink_locked(*w), false);
        owner->after_cancel_locked(b);
        break;
    }
  }
  b.run();
}

void WaitOwner::close() noexcept {
  Batch b;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    wake_all_locked(b, false);
  }
  b.run();
}

std::shared_ptr<Waiter> WaitOwner::unlink_locked(Waiter& w) noexcept {
  (w.prev_ ? w.prev_->next_ : head_) = w.next_;
  (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.phase_ = Waiter::Phase::done;
  return std::move(w.self_);
}

void WaitOwner::pop_front_locked(Batch& b, bool granted) {
  b.add(unlink_locked(*head_), granted);
}

void WaitOwner::wake_all_locked(Batch& b, bool granted) {
  while (head_ != nullptr) {
    pop_front_locked(b, granted);
  }
}

// Blocking waits

namespace {

// Completed from whichever thread grants or aborts the wait; the waiting thread sleeps on a
// condition variable until then.
class BlockingWaiter final : public Waiter {
 public:
  using Waiter::Waiter;

  void complete(bool granted) noexcept override {
    {
      std::lock_guard lk(mu_);
      granted_ = granted;
      done_ = true;
    }
    cv_.notify_one();
  }

  bool wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return granted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool granted_ = false;
};

}  // namespace

bool blocking_wait(const std::shared_ptr<WaitOwner>& owner, std::uint64_t arg) {
  auto w = std::make_shared<BlockingWaiter>(owner);
  w->arg = arg;
  owner->start(w);
  return w->wait();
}

// SemaphoreCore

bool SemaphoreCore::try_acquire(std::size_t n) {
  auto lk = lock();
  if (closed_locked() || !empty_locked() || permits_ < n) {
    return false;
  }
  permits_ -= n;
  return true;
}

void SemaphoreCore::release(std::size_t n) noexcept {
  Batch b;
  {
    auto lk = lock();
    permits_ += n;
    grant_locked(b);
  }
  b.run();
}

std::size_t SemaphoreCore::available() {
  auto lk = lock();
  return permits_;
}

bool SemaphoreCore::ready_locked(Waiter& w) {
  // FIFO: nobody overtakes a queued waiter, even one that wants more than is free.
  if (!empty_locked() || permits_ < w.arg) {
    return false;
  }
  permits_ -= w.arg;
  return true;
}

void SemaphoreCore::grant_locked(Batch& b) {
  while (Waiter* w = front_locked()) {
    if (permits_ < w->arg) {
      break;
    }
    permits_ -= w->arg;
    pop_front_locked(b, true);
  }
}

// NotifyCore

void NotifyCore::notify_one() {
  Batch b;
  {
    auto lk = lock();
    if (!empty_locked()) {
      pop_front_locked(b, true);
    } else {
      permit_ = true;
    }
  }
  b.run();
}

bool NotifyCore::ready_locked(Waiter&) {
  return std::exchange(permit_, false);
}

// EventCore

void EventCore::set_locked(Batch& b) {
  set_ = true;
  wake_all_locked(b, true);
}

// WatchCore

void WatchCore::bump_locked(Batch& b) {
  ++version_;
  wake_all_locked(b, true);
}

void WatchCore::close_sender() {
  Batch b;
  {
    auto lk = lock();
    sender_closed_ = true;
    wake_all_locked(b, true);
  }
  b.run();
}

bool WatchCore::ready_locked(Waiter& w) {
  return w.arg != version_ || sender_closed_;
}

}  // namespace platform::async::detail
