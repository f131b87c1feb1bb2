#pragma once

// The result stream of every search: a bounded queue (many walker threads send, one reader
// receives), a shared cancel flag and the walk thread's handle.

#include "skelda/error.hpp"
#include "skelda/walker.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace skelda::walk {

inline constexpr std::size_t queue_capacity = 8192;

// "search worker panicked": what `finish` reports after a walker thread threw.
[[nodiscard]] SkeldaError worker_panicked();

namespace detail {

// A bounded queue of items and errors, handed over in batches: one lock and at most one wake-up
// per batch, not per item. It holds about `capacity` items (a batch is let in while fewer are
// queued). It ends when the last sender is gone; once the receiver is gone every send is refused.
template <class T>
class Channel {
 public:
  using Entry = Result<T>;
  using Batch = std::vector<Entry>;
  using Clock = std::chrono::steady_clock;

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lk(mu_);
    if (--senders_ == 0) not_empty_.notify_all();
  }

  // One entry; blocks while the queue is full; false when the receiver has gone.
  bool send(Entry&& e) {
    Batch b;
    b.push_back(std::move(e));
    return send_batch(std::move(b));
  }

  // Entries in order; blocks while the queue is full; false when the receiver has gone. Frees
  // the batches the receiver has given back, after letting go of the lock.
  bool send_batch(Batch&& b) {
    if (b.empty()) return true;
    std::vector<Batch> spent;
    std::unique_lock lk(mu_);
    while (receiver_ && items_ >= capacity_) {
      ++blocked_senders_;
      not_full_.wait(lk);
      --blocked_senders_;
    }
    if (!receiver_) return false;
    items_ += b.size();
    q_.push_back(std::move(b));
    if (waiting_receiver_) not_empty_.notify_one();
    spent.swap(spent_);
    lk.unlock();
    return true;
  }

  // A batch the receiver is done with: a sender frees it with its next send (or the channel when
  // it goes), so the receiver, the slower side when it builds something from each item, is spared
  // the frees of all it has read.
  void give_back(Batch&& b) {
    std::lock_guard lk(mu_);
    spent_.push_back(std::move(b));
  }

  enum class Recv { entry, end, timeout };

  // Waits for the next batch, until `deadline` when given.
  Recv recv(Batch& out, std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(mu_);
    while (q_.empty()) {
      if (senders_ == 0) return Recv::end;
      waiting_receiver_ = true;
      if (deadline) {
        if (not_empty_.wait_until(lk, *deadline) == std::cv_status::timeout && q_.empty()) {
          waiting_receiver_ = false;
          return senders_ == 0 ? Recv::end : Recv::timeout;
        }
      } else {
        not_empty_.wait(lk);
      }
      waiting_receiver_ = false;
    }
    out = std::move(q_.front());
    q_.pop_front();
    items_ -= out.size();
    // Blocked senders are woken once half the room is free, not after every batch: one wake-up
    // of them all per many batches, and each then finds room (a wake-up costs the receiver more
    // than the batch it frees room for).
    if (blocked_senders_ > 0 && items_ <= capacity_ / 2) not_full_.notify_all();
    return Recv::entry;
  }

  // The receiver goes away: queued entries are dropped, blocked and later sends refused.
  void close_receiver() {
    std::deque<Batch> drop;
    std::vector<Batch> spent;
    {
      std::lock_guard lk(mu_);
      receiver_ = false;
      drop.swap(q_);
      spent.swap(spent_);
      items_ = 0;
    }
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Batch> q_;
  std::vector<Batch> spent_;
  std::size_t items_ = 0;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  std::size_t blocked_senders_ = 0;
  bool waiting_receiver_ = false;
  bool receiver_ = true;
};

// One sending end; the channel ends when the last one is destroyed.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  Sender(const Sender& o) : ch_(o.ch_) { ch_->add_sender(); }
  Sender& operator=(const Sender&) = delete;
  ~Sender() { ch_->drop_sender(); }

  bool send(typename Channel<T>::Entry&& e) const { return ch_->send(std::move(e)); }
  bool send_batch(typename Channel<T>::Batch&& b) const { return ch_->send_batch(std::move(b)); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// What the walk thread and the stream share besides the queue.
struct WalkShared {
  std::atomic<bool> cancel{false};
  std::atomic<bool> panicked{false};
  // A folder below the root could not be read and was passed over.
  std::atomic<bool> left_out{false};
  WalkLimits limits{cancel};
};

}  // namespace detail

// What a fold's function asks for after an item.
enum class Flow { go_on, stop };

// How a fold ended when no error ended it: the stream's end, the time limit, or Flow::stop.
enum class FoldEnd { end, timed_out, stopped };

template <class T>
struct Collected {
  std::vector<T> items;
  bool timed_out = false;
};

template <class T>
class StreamIter {
 public:
  StreamIter(std::shared_ptr<detail::Channel<T>> ch, std::shared_ptr<detail::WalkShared> shared,
             std::thread thread)
      : ch_(std::move(ch)), shared_(std::move(shared)), thread_(std::move(thread)) {}
  StreamIter(StreamIter&&) noexcept = default;
  StreamIter& operator=(StreamIter&& o) noexcept {
    if (this != &o) {
      release();
      ch_ = std::move(o.ch_);
      shared_ = std::move(o.shared_);
      thread_ = std::move(o.thread_);
      batch_ = std::move(o.batch_);
      at_ = o.at_;
      left_out_ = o.left_out_;
    }
    return *this;
  }
  StreamIter(const StreamIter&) = delete;
  StreamIter& operator=(const StreamIter&) = delete;
  // Releasing cancels the walk without waiting for it.
  ~StreamIter() { release(); }

  // The next item or error; nullopt at the end of the stream.
  [[nodiscard]] std::optional<Result<T>> next() {
    if (!ch_) return std::nullopt;
    if (take(std::nullopt) != detail::Channel<T>::Recv::entry) return std::nullopt;
    return std::move(batch_[at_++]);
  }

  enum class Poll { entry, timed_out, ended };

  // Waits at most `limit` for the next item or error, which `entry` then points at: it stays in
  // the stream's keeping (the reader may move from it) until the next call. A reader that must
  // look at something else meanwhile (an interrupt flag) polls with a short limit. The stream
  // stays open: end it with `finish`.
  [[nodiscard]] Poll poll_for(std::chrono::nanoseconds limit, Result<T>*& entry) {
    if (!ch_) return Poll::ended;
    // An item at hand needs no deadline worked out (a clock read per item).
    const auto taken = at_ < batch_.size() ? detail::Channel<T>::Recv::entry
                                           : take(detail::Channel<T>::Clock::now() + limit);
    switch (taken) {
      case detail::Channel<T>::Recv::entry:
        entry = &batch_[at_++];
        return Poll::entry;
      case detail::Channel<T>::Recv::timeout:
        return Poll::timed_out;
      case detail::Channel<T>::Recv::end:
        break;
    }
    return Poll::ended;
  }
  // The item `n` places after the one `poll_for` gave last, when it has already arrived with it
  // (and is not an error); else null. For readers that get memory ready for items to come.
  [[nodiscard]] const T* peek(std::size_t n) const {
    const std::size_t i = at_ - 1 + n;
    if (at_ == 0 || i >= batch_.size() || !batch_[i]) return nullptr;
    return &*batch_[i];
  }

  // The same, the item or error moved to `entry`.
  [[nodiscard]] Poll poll_for(std::chrono::nanoseconds limit, std::optional<Result<T>>& entry) {
    Result<T>* at = nullptr;
    const Poll polled = poll_for(limit, at);
    if (polled == Poll::entry) entry.emplace(std::move(*at));
    return polled;
  }

  // Every item until the end; the first error instead of the items.
  [[nodiscard]] Result<std::vector<T>> collect() && {
    auto r = std::move(*this).collect_until(std::nullopt);
    if (!r) return r.error();
    return std::move(r->items);
  }

  // Items until the end or until `limit` has passed (timed_out then true); the first error
  // instead of the items. Releases the stream, which cancels a walk still running.
  [[nodiscard]] Result<Collected<T>> collect_until(
      std::optional<std::chrono::nanoseconds> limit) && {
    Collected<T> c;
    auto r =
        std::move(*this).fold_until(limit, [&c](T&& item) { c.items.push_back(std::move(item)); });
    if (!r) return r.error();
    c.timed_out = *r == FoldEnd::timed_out;
    return c;
  }

  // Hands each item to `fn` as it arrives, keeping none, until the end, until `limit` has passed,
  // or until `fn` returns Flow::stop (`fn` may also return nothing, to go on); so a reader that
  // reduces items holds only its reduction, never the whole stream. The first error ends the
  // fold and is the result. Releases the stream, which cancels a walk still running.
  template <class Fn>
  [[nodiscard]] Result<FoldEnd> fold_until(std::optional<std::chrono::nanoseconds> limit,
                                           Fn&& fn) && {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    auto done = [this](FoldEnd how) -> Result<FoldEnd> {
      release();
      return how;
    };
    while (ch_) {
      if (deadline && Clock::now() >= *deadline) return done(FoldEnd::timed_out);
      auto st = take(deadline);
      if (st == detail::Channel<T>::Recv::end) return done(FoldEnd::end);
      if (st == detail::Channel<T>::Recv::timeout) return done(FoldEnd::timed_out);
      Result<T>& e = batch_[at_++];
      if (!e) {
        SkeldaError err = e.error();
        release();
        return err;
      }
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&, T&&>>) {
        fn(std::move(*e));
      } else {
        if (fn(std::move(*e)) == Flow::stop) return done(FoldEnd::stopped);
      }
    }
    return done(FoldEnd::end);
  }

  // Whether the walk passed over a folder it could not read; final once the stream has ended,
  // and kept when the stream is released.
  [[nodiscard]] bool left_out() const {
    return shared_ ? shared_->left_out.load(std::memory_order_relaxed) : left_out_;
  }

  // Cancels the walk, drains the queue and waits for the walk thread.
  [[nodiscard]] Result<void> finish() && {
    if (!ch_) return {};
    shared_->cancel.store(true, std::memory_order_relaxed);
    batch_.clear();
    while (ch_->recv(batch_, std::nullopt) != detail::Channel<T>::Recv::end) batch_.clear();
    if (thread_.joinable()) thread_.join();
    bool panicked = shared_->panicked.load();
    release();
    if (panicked) return worker_panicked();
    return {};
  }

 private:
  // Makes batch_[at_] the next entry, receiving a batch when the last one is used up (and giving
  // that one back to be freed by a sender).
  typename detail::Channel<T>::Recv take(
      std::optional<typename detail::Channel<T>::Clock::time_point> deadline) {
    if (at_ < batch_.size()) return detail::Channel<T>::Recv::entry;
    if (!batch_.empty()) ch_->give_back(std::move(batch_));
    batch_.clear();
    at_ = 0;
    return ch_->recv(batch_, deadline);
  }

  void release() {
    batch_ = {};
    at_ = 0;
    if (!ch_) return;
    shared_->cancel.store(true, std::memory_order_relaxed);
    left_out_ = shared_->left_out.load(std::memory_order_relaxed);
    ch_->close_receiver();
    if (thread_.joinable()) thread_.detach();
    ch_.reset();
    shared_.reset();
  }

  std::shared_ptr<detail::Channel<T>> ch_;
  std::shared_ptr<detail::WalkShared> shared_;
  std::thread thread_;
  typename detail::Channel<T>::Batch batch_;  // received, read from `at_` on
  std::size_t at_ = 0;
  bool left_out_ = false;
};

}  // namespace skelda::walk
