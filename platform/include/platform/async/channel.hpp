// Queues between coroutines (and threads): many senders, one receiver, bounded or unbounded.
//
// How to use them:
// - `auto [tx, rx] = channel<Frame>(64);` makes a queue that holds at most 64 messages;
//   `channel<Msg>(unbounded)` one that never fills. Copy the Sender for each producer; the
//   Receiver is move-only and used by one coroutine at a time.
// - `tx.try_send(v)` never waits: SendStatus::full is the place for back-pressure or a documented
//   drop, and the value comes back in the result. `co_await tx.send(v)` waits for room; waiting
//   senders get room in the order they asked, and each sender's messages arrive in its order.
// - `co_await rx.receive()` returns the next message, or std::nullopt once the channel is closed
//   and every buffered message has been received: closing never discards a queued message.
// - The channel closes when close() is called on either side or the last Sender is gone: sends
//   fail with SendStatus::closed from then on, and senders waiting for room get their values back
//   with it. When the Receiver is gone, buffered messages are discarded and sends fail likewise;
//   a receive still waiting on it is aborted.
//
// Thread-safe; completions run on the waiting coroutine's executor. Waits throw
// boost::system::system_error(operation_aborted) when cancelled (a `||` with a timer, an aborted
// task, a cancellation signal), and a cancelled wait leaves the channel as if it had not been
// made: a cancelled receive takes nothing, a cancelled send queues nothing. The one exception is a
// send granted room whose message the receiver took before the cancellation reached it: that send
// happened, so it returns SendStatus::sent and the cancellation takes effect at the next co_await.
//
// Racing a wait with awaitable_operators' `||` drops the result of the side that lost even when it
// had completed: a receive that finishes in the same turn as its timer loses its message, and a
// send reported lost may have been sent. Where that matters, race with
// experimental::make_parallel_group(...).async_wait(wait_for_one(), ...), which hands over both
// results.
#pragma once

#include <platform/async/detail/core.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform::async {

// The capacity that makes a channel unbounded: sends never wait.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

enum class SendStatus {
  sent,
  full,    // only from try_send
  closed,  // closed by either side, the last Sender or the Receiver gone
};

// A send's outcome; the value comes back when it was not sent.
template <class T>
struct [[nodiscard]] SendResult {
  SendStatus status;
  std::optional<T> value;  // empty when sent

  bool sent() const noexcept { return status == SendStatus::sent; }
};

enum class ReceiveStatus {
  received,
  empty,   // nothing queued yet
  closed,  // closed and every message received
};

// try_receive's outcome; `value` is filled when received.
template <class T>
struct [[nodiscard]] TryReceiveResult {
  ReceiveStatus status;
  std::optional<T> value;
};

namespace detail {

// A wait in progress. It lives in the waiting coroutine's frame, which stays alive while the wait
// is queued, and the channel finds it through Waiter::arg: a granted send's value moves into the
// buffer under the channel's mutex, at its place in the senders' queue.
struct ChannelOp {
  enum class Outcome : std::uint8_t {
    waiting,
    sent,   // the value is in the buffer
    again,  // something changed: look again (a value to receive, room, or the channel closed)
  };
  explicit ChannelOp(bool send) noexcept : is_send(send) {}

  const bool is_send;
  Outcome outcome = Outcome::waiting;  // set under the mutex before the wait completes
  std::uint64_t id = 0;                // when sent: the message's number in the buffer
};

template <class T>
struct ChannelSendOp final : ChannelOp {
  explicit ChannelSendOp(T v) : ChannelOp(true), value(std::move(v)) {}
  std::optional<T> value;
};

class ChannelCore : public WaitOwner {
 public:
  // A wait granted, then cancelled before its coroutine resumed: undoes the grant. False when that
  // is no longer possible (the receiver already took the message).
  virtual bool give_back(ChannelOp& op) = 0;

 protected:
  static ChannelOp& op_of(const Waiter& w) noexcept {
    return *reinterpret_cast<ChannelOp*>(static_cast<std::uintptr_t>(w.arg));
  }
};

static_assert(sizeof(std::uintptr_t) <= sizeof(Waiter::arg));

// Waits on `core` for `op`. Throws boost::system::system_error(operation_aborted) when cancelled
// (undoing a grant that raced with the cancellation) or when the receiver is gone meanwhile.
boost::asio::awaitable<void> channel_wait(std::shared_ptr<ChannelCore> core, ChannelOp& op);

// The shared state. Invariants, whenever the mutex is free: senders wait only while the buffer is
// full and the channel open; receives wait only while it is empty and open. Each operation that
// changes the buffer or closes the channel restores them (settle_locked).
template <class T>
class ChannelState final : public ChannelCore {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  void add_sender() {
    auto lk = lock();
    ++senders_;
  }

  void drop_sender() {
    Batch b;
    {
      auto lk = lock();
      if (--senders_ == 0) {
        close_locked(b);
      }
    }
    b.run();
  }

  void close() {
    Batch b;
    {
      auto lk = lock();
      close_locked(b);
    }
    b.run();
  }

  void drop_receiver() {
    std::deque<Entry> discard;  // destroyed after the lock is released
    Batch b;
    {
      auto lk = lock();
      receiver_gone_ = true;
      discard.swap(buffer_);
      close_locked(b);
    }
    b.run();
  }

  // Moves the value out of `value` when sent: full once `limit` (at most the capacity) are
  // buffered. Never overtakes a waiting sender.
  SendStatus try_send(std::optional<T>& value, std::size_t limit) {
    Batch b;
    SendStatus status = SendStatus::sent;
    {
      auto lk = lock();
      if (closed_) {
        status = SendStatus::closed;
      } else if (buffer_.size() >= std::min(limit, capacity_) || sender_waits_locked()) {
        status = SendStatus::full;
      } else {
        push_locked(value);
        settle_locked(b);  // wakes a waiting receive
      }
    }
    b.run();
    return status;
  }

  ReceiveStatus try_receive(std::optional<T>& out) {
    Batch b;
    ReceiveStatus status = ReceiveStatus::received;
    {
      auto lk = lock();
      if (!buffer_.empty()) {
        out.emplace(std::move(buffer_.front().value));
        buffer_.pop_front();
        settle_locked(b);  // room for a waiting sender
      } else {
        status = closed_ ? ReceiveStatus::closed : ReceiveStatus::empty;
      }
    }
    b.run();
    return status;
  }

  // Moves up to `max` buffered messages to the end of `out`.
  ReceiveStatus try_receive_many(std::vector<T>& out, std::size_t max) {
    Batch b;
    ReceiveStatus status = ReceiveStatus::received;
    {
      auto lk = lock();
      if (!buffer_.empty()) {
        const std::size_t n = std::min(max, buffer_.size());
        for (std::size_t i = 0; i < n; ++i) {
          out.push_back(std::move(buffer_.front().value));
          buffer_.pop_front();
        }
        settle_locked(b);  // room for waiting senders
      } else {
        status = closed_ ? ReceiveStatus::closed : ReceiveStatus::empty;
      }
    }
    b.run();
    return status;
  }

  bool give_back(ChannelOp& op) override {
    if (op.outcome != ChannelOp::Outcome::sent) {
      return true;  // a grant to look again took nothing
    }
    Batch b;
    {
      auto lk = lock();
      auto it = std::lower_bound(buffer_.begin(), buffer_.end(), op.id,
                                 [](const Entry& e, std::uint64_t id) { return e.id < id; });
      if (it == buffer_.end() || it->id != op.id) {
        return false;
      }
      static_cast<ChannelSendOp<T>&>(op).value.emplace(std::move(it->value));
      buffer_.erase(it);
      settle_locked(b);  // the room goes to the next sender
    }
    b.run();
    return true;
  }

 private:
  struct Entry {
    std::uint64_t id;  // increasing along the buffer, so that a withdrawn send finds its message
    T value;
  };

  bool ready_locked(Waiter& w) override {
    ChannelOp& op = op_of(w);
    if (!op.is_send) {
      if (buffer_.empty() && !closed_) {
        return false;
      }
      op.outcome = ChannelOp::Outcome::again;
      return true;
    }
    if (closed_) {
      op.outcome = ChannelOp::Outcome::again;
      return true;
    }
    if (buffer_.size() >= capacity_ || sender_waits_locked()) {
      return false;
    }
    if (!empty_locked()) {
      // A receive waits and must be woken, which needs a Batch: the sender sends again.
      op.outcome = ChannelOp::Outcome::again;
      return true;
    }
    push_locked(static_cast<ChannelSendOp<T>&>(op));
    return true;
  }

  void after_cancel_locked(Batch& b) override { settle_locked(b); }

  bool sender_waits_locked() const noexcept {
    const Waiter* w = front_locked();
    return w != nullptr && op_of(*w).is_send;
  }

  void push_locked(std::optional<T>& value) {
    buffer_.push_back(Entry{next_id_++, std::move(*value)});
    value.reset();
  }

  void push_locked(ChannelSendOp<T>& op) {
    op.id = next_id_;
    push_locked(op.value);
    op.outcome = ChannelOp::Outcome::sent;
  }

  void close_locked(Batch& b) {
    closed_ = true;
    settle_locked(b);
  }

  // Grants the waits at the front of the queue that the buffer or the closed state allow.
  void settle_locked(Batch& b) {
    while (Waiter* w = front_locked()) {
      ChannelOp& op = op_of(*w);
      if (op.is_send) {
        if (closed_) {
          op.outcome = ChannelOp::Outcome::again;  // it finds the channel closed, value in hand
        } else if (buffer_.size() < capacity_) {
          push_locked(static_cast<ChannelSendOp<T>&>(op));
        } else {
          break;
        }
      } else if (receiver_gone_) {
        pop_front_locked(b, false);
        continue;
      } else if (!buffer_.empty() || closed_) {
        op.outcome = ChannelOp::Outcome::again;
      } else {
        break;
      }
      pop_front_locked(b, true);
    }
  }

  const std::size_t capacity_;
  std::deque<Entry> buffer_;
  std::uint64_t next_id_ = 0;
  std::size_t senders_ = 1;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class Receiver;

namespace detail {
struct ReceiverAccess;
}

// Copyable: one copy per producer. The channel closes when the last copy is gone. A moved-from
// Sender acts as one of a closed channel.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      state_->add_sender();
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;  // the old channel is released with `o`
  }
  ~Sender() {
    if (state_) {
      state_->drop_sender();
    }
  }

  // Never waits: sent, full (while the buffer is full or other senders wait for room), or closed.
  // With `limit`, the buffer counts as full once it holds that many (a bound below the capacity
  // that this send alone keeps).
  [[nodiscard]] SendResult<T> try_send(T value, std::size_t limit = unbounded) const {
    std::optional<T> v(std::move(value));
    const SendStatus status = state_ ? state_->try_send(v, limit) : SendStatus::closed;
    return SendResult<T>{status, std::move(v)};
  }

  // Waits for room: sent, or closed (also when the channel closes while it waits). Throws
  // boost::system::system_error(operation_aborted) when cancelled; see the notes at the top.
  [[nodiscard]] boost::asio::awaitable<SendResult<T>> send(T value) const {
    auto state = state_;  // the coroutine must not use `this` once suspended
    if (!state) {
      co_return SendResult<T>{SendStatus::closed, std::move(value)};
    }
    detail::ChannelSendOp<T> op(std::move(value));
    for (;;) {
      const SendStatus status = state->try_send(op.value, unbounded);
      if (status != SendStatus::full) {
        co_return SendResult<T>{status, std::move(op.value)};
      }
      op.outcome = detail::ChannelOp::Outcome::waiting;
      co_await detail::channel_wait(state, op);
      if (op.outcome == detail::ChannelOp::Outcome::sent) {
        co_return SendResult<T>{SendStatus::sent, std::nullopt};
      }
    }
  }

  // Waits for room blocking the calling thread: sent, or closed. For threads outside the
  // asynchronous runtime (a language's own worker thread, say): blocking a runtime thread could
  // stall the very receiver it waits for.
  [[nodiscard]] SendResult<T> send_blocking(T value) const {
    if (!state_) {
      return SendResult<T>{SendStatus::closed, std::move(value)};
    }
    detail::ChannelSendOp<T> op(std::move(value));
    for (;;) {
      const SendStatus status = state_->try_send(op.value, unbounded);
      if (status != SendStatus::full) {
        return SendResult<T>{status, std::move(op.value)};
      }
      op.outcome = detail::ChannelOp::Outcome::waiting;
      detail::blocking_wait(state_,
                            reinterpret_cast<std::uintptr_t>(static_cast<detail::ChannelOp*>(&op)));
      if (op.outcome == detail::ChannelOp::Outcome::sent) {
        return SendResult<T>{SendStatus::sent, std::nullopt};
      }
    }
  }

  // Closes the channel for every sender; the receiver still gets what is buffered.
  void close() const {
    if (state_) {
      state_->close();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Move-only, one consumer. Destroying it closes the channel and discards what is buffered. A
// moved-from Receiver acts as one of a closed, drained channel.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next message, or std::nullopt once the channel is closed and drained. Throws
  // boost::system::system_error(operation_aborted) when cancelled (the message stays first in
  // the queue) or when this Receiver is destroyed meanwhile.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;  // the coroutine must not use `this` once suspended
    if (!state) {
      co_return std::nullopt;
    }
    detail::ChannelOp op(false);
    for (;;) {
      std::optional<T> out;
      const ReceiveStatus status = state->try_receive(out);
      if (status == ReceiveStatus::received) {
        co_return std::move(out);
      }
      if (status == ReceiveStatus::closed) {
        co_return std::nullopt;
      }
      op.outcome = detail::ChannelOp::Outcome::waiting;
      co_await detail::channel_wait(state, op);
    }
  }

  // Waits for at least one message, then takes every message already queued, at most `max` (0 is
  // taken as 1), in order. Empty once the channel is closed and drained. Cancellation as for
  // receive(): a cancelled wait takes nothing.
  [[nodiscard]] boost::asio::awaitable<std::vector<T>> receive_batch(std::size_t max) {
    auto state = state_;
    std::vector<T> out;
    if (!state) {
      co_return out;
    }
    max = std::max<std::size_t>(max, 1);
    detail::ChannelOp op(false);
    for (;;) {
      const ReceiveStatus status = state->try_receive_many(out, max);
      if (status != ReceiveStatus::empty) {
        co_return out;  // received, or closed and drained (empty)
      }
      op.outcome = detail::ChannelOp::Outcome::waiting;
      co_await detail::channel_wait(state, op);
    }
  }

  // The same as receive(), blocking the calling thread: for threads outside the asynchronous
  // runtime (a language's own worker thread, say), which must not be the one the senders need.
  [[nodiscard]] std::optional<T> receive_blocking() {
    if (!state_) {
      return std::nullopt;
    }
    detail::ChannelOp op(false);
    for (;;) {
      std::optional<T> out;
      const ReceiveStatus status = state_->try_receive(out);
      if (status == ReceiveStatus::received) {
        return out;
      }
      if (status == ReceiveStatus::closed) {
        return std::nullopt;
      }
      op.outcome = detail::ChannelOp::Outcome::waiting;
      detail::blocking_wait(state_,
                            reinterpret_cast<std::uintptr_t>(static_cast<detail::ChannelOp*>(&op)));
    }
  }

  [[nodiscard]] TryReceiveResult<T> try_receive() {
    TryReceiveResult<T> r{ReceiveStatus::closed, std::nullopt};
    if (state_) {
      r.status = state_->try_receive(r.value);
    }
    return r;
  }

  // Refuses further sends and wakes waiting senders with SendStatus::closed; what is buffered can
  // still be received.
  void close() {
    if (state_) {
      state_->close();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend struct detail::ReceiverAccess;  // waits on several receivers at once
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) noexcept : state_(std::move(s)) {}
  void drop() noexcept {
    if (auto state = std::exchange(state_, nullptr)) {
      state->drop_receiver();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` messages (0 is taken as 1), or any number with
// `unbounded`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async
