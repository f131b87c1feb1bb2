#pragma once

// The core of one ZMTP connection after its handshake, shared by the socket objects that own it,
// its reader task and its writer.
//
// Reading: one task cuts every complete frame out of what each read brought before it reads
// again, and hands the messages to the owner in one batch: one wake-up per batch, not per
// message. It stops reading while the owner lags too far behind, so that TCP pushes back; an
// owner's allowance lets it read on, within a bound of its own.
//
// Writing: a send encodes its message into the queue and returns. The first message after a
// pause is written at once by its sender; one that follows a write closely schedules a write on
// the sender's own executor, which runs once the sender yields (or at once when the sender waits
// to receive) and puts every queued message on the wire with one gather write. The socket is
// written without blocking; only when it is full does the writer wait, on a duplicate descriptor
// of its own, so the reader and the writer never share an I/O object and need no strand.
//
// Owners: a socket object (or each half of a split peer) holds sides of the connection; letting
// go of a side wakes that side's waiting operations with Closed. Waiting operations keep the
// connection alive, never the socket object. Once both sides are let go, what is queued still
// goes out (for at most `linger`), then the connection is shut down and closes when its tasks end.

#include <sys/uio.h>

#include <climits>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pellum/socket.hpp"

namespace pellum::socket::detail {

using boost::system::error_code;

inline Error io_error(const error_code& ec) {
  const bool system = ec.category() == boost::system::system_category() ||
                      ec.category() == boost::system::generic_category();
  return Error::io(ec.message(), system ? ec.value() : 0);
}

// One suspended operation. It lives in the waiting coroutine's frame, which stays alive while
// the operation is parked.
struct Parked {
  std::uint64_t id = 0;
  std::uint64_t target = 0;  // what a flush waits for: the bytes written so far
  Parked* prev = nullptr;
  Parked* next = nullptr;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor work;  // tracked, so that run() does not return under it
};

// A woken operation taken out of its list, to be resumed once the lock is released.
struct Resumption {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor work;
  error_code ec;
  // Resumes it at once when this thread runs its executor, else queues it there: a reader that
  // hands over a batch lets its owner run on the same thread right away.
  void dispatch() &&;
};

// Parked operations, guarded by one of the connection's mutexes.
class ParkList {
 public:
  [[nodiscard]] bool empty() const { return head_ == nullptr; }
  [[nodiscard]] Parked* find(std::uint64_t id) const;
  void push(Parked& p);
  // Unlinks the first operation for resuming after the lock is released.
  [[nodiscard]] Resumption take_front();
  // Unlinks `p` and completes its operation on its own executor (never inline).
  void wake(Parked& p, error_code ec = {});
  void wake_all();
  // Wakes the flushes whose bytes have all been written.
  void wake_written(std::uint64_t written);

 private:
  void unlink(Parked& p);
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
};

class Conn;

// What the reader hands its owner: an item, and for a message the frames it read past and the
// sink that saw them.
struct Item {
  Incoming in;
  std::vector<Skipped> skipped;
  std::shared_ptr<FrameSink> sink;
  std::size_t bytes = 0;  // of a message's frames kept
};

// Sits in the parked coroutine's cancellation slot; finds its operation by id, so a late call
// (the operation already woken, its frame gone) touches nothing.
struct CancelPark {
  std::weak_ptr<Conn> conn;
  std::mutex* mu;
  ParkList* list;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t type) const;
};

// Encoded frames waiting for the writer: headers and small bodies are copied into one buffer,
// large bodies are sent from where they lie.
class OutQueue {
 public:
  void add_message(const std::vector<Bytes>& frames);
  void add_command(std::span<const std::uint8_t> body);
  [[nodiscard]] bool empty() const { return bytes_ == 0; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] std::size_t messages() const { return messages_; }
  // The whole queue as I/O vectors, in order.
  void gather(std::vector<iovec>& out) const;
  // Empties the queue; a buffer grown large by a burst is given back.
  void clear();

 private:
  void add_frame(const Bytes* body, std::span<const std::uint8_t> bytes, bool more, bool command);
  // A run of `staged_` or a body referenced where it lies.
  struct Piece {
    std::size_t begin = 0;  // into staged_ when `body` is empty
    std::size_t end = 0;
    Bytes body;
  };
  std::vector<std::uint8_t> staged_;
  std::vector<Piece> pieces_;
  std::size_t bytes_ = 0;
  std::size_t messages_ = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum Side : unsigned { read_side = 1, write_side = 2, both_sides = 3 };

  // Starts the reader on the socket's executor. `rbuf` holds what arrived after the handshake;
  // `options` say what is read past (see `Options`).
  [[nodiscard]] static Result<std::shared_ptr<Conn>> launch(tcp::socket sock, wire::ReadBuffer rbuf,
                                                            std::size_t cap, bool accepting,
                                                            Options options = {});
  Conn(tcp::socket sock, tcp::socket wsock, wire::ReadBuffer rbuf, std::size_t cap, bool accepting,
       Options options);
  ~Conn();

  // The owner's operations; a null connection (a moved-from socket) gives Closed. They hold the
  // connection, never the socket object, so the object may go while they wait.
  //
  // The next item (`Incoming`), or the next message (`Message`, or `Received` with the frames
  // read past: a connecting socket's reader queues nothing else).
  template <class T>
  [[nodiscard]] static asio::awaitable<Result<T>> receive(std::shared_ptr<Conn> self);
  // The next message with the frames read past, when one is there now; none otherwise.
  [[nodiscard]] std::optional<Result<Received>> try_receive();
  // Queues a message (data frames, MORE on all but the last; none: nothing) or, with no frames,
  // one command frame; waits only while the queue is full.
  [[nodiscard]] static asio::awaitable<Result<void>> enqueue(std::shared_ptr<Conn> self,
                                                             std::vector<Bytes> frames,
                                                             wire::WriteBuffer command);
  // Returns once everything queued before is on the wire.
  [[nodiscard]] static asio::awaitable<Result<void>> flush(std::shared_ptr<Conn> self);

  // The whole frames of the message the peer ended the connection in, once it has (none when it
  // ended between messages, or before a frame of it was whole).
  [[nodiscard]] Message cut_short();

  // An owner lets go of sides; see the top of this file.
  void release(unsigned sides);
  // The owner granted its reader more bytes (`ReadAllowance`).
  void allowance_granted();

 private:
  friend struct CancelPark;

  // Parks the calling coroutine in `list` until woken; `ready` (checked under `mu` once it is
  // parked) wakes it at once. operation_aborted when cancelled, also when the cancellation came
  // after the wake-up but before the coroutine ran on: a cancelled wait then takes nothing, as
  // its caller acts only after a wake-up without error.
  template <class Ready>
  asio::awaitable<error_code> park(std::mutex& mu, ParkList& list, Parked& p, Ready ready);

  // Reading.
  static asio::awaitable<void> read_loop(std::shared_ptr<Conn> self);
  [[nodiscard]] bool deliver(std::vector<Item>& ready, std::size_t bytes);
  void finish_reading(std::vector<Item>& ready, std::size_t bytes, Error failure);
  [[nodiscard]] bool inbox_full_locked() const;
  // Bytes the reader may read while the inbox is full, when the socket holds `queued`.
  [[nodiscard]] std::size_t allowed_locked(std::size_t queued) const;
  // What the socket holds that the reader has not read (0 without an allowance).
  [[nodiscard]] std::size_t queued_bytes() const;
  // The owner's next item, if one is there; Closed once the read side is let go.
  [[nodiscard]] std::optional<Result<Item>> take();

  // Writing.
  // yes: queued; write: queued, and the caller writes it now (write_ready) with the writer
  // reserved for it; full: no room; failed: a write failed before.
  enum class Queued { yes, write, full, failed };
  // Queues a message or command; when the writer is idle, hands the write to the caller or
  // schedules it on `ex`.
  Queued enqueue_locked(const std::vector<Bytes>* frames, std::span<const std::uint8_t> command,
                        bool bounded, const asio::any_io_executor& ex);
  [[nodiscard]] bool has_room_locked(std::size_t bytes) const;
  void schedule_writer_locked(const asio::any_io_executor& ex);
  // Runs a scheduled write now, on this thread (an owner about to wait writes first).
  void write_now_if_scheduled();
  void write_ready();
  void fail_writes(Error failure);
  void close_when_written();
  void shutdown_now();

  const asio::any_io_executor ex_;
  tcp::socket rsock_;  // the reader's
  tcp::socket wsock_;  // the writer's: a duplicate descriptor of the same connection
  const int fd_;
  const std::size_t cap_;
  const bool accepting_;
  const std::shared_ptr<ReadAllowance> allowance_;
  std::atomic<unsigned> sides_{both_sides};
  std::atomic<bool> shut_{false};
  std::atomic<std::uint64_t> park_ids_{0};

  // The reader task's own.
  wire::ReadBuffer rbuf_;
  MessageReader reader_;

  // Handed from the reader to the owner.
  std::mutex in_mu_;
  std::vector<Item> inbox_;
  std::size_t inbox_bytes_ = 0;
  std::optional<Error> read_failure_;
  Message cut_short_;  // the whole frames of a message the connection ended in
  bool read_open_ = true;
  // What of the owner's batch it has not been handed yet (counted only with an allowance).
  std::size_t batch_bytes_ = 0;
  ParkList receivers_;
  ParkList reader_room_;

  // The owner's own: a batch taken from the inbox at once.
  std::vector<Item> taken_;
  std::size_t taken_pos_ = 0;

  // Handed from the senders to the writer.
  std::mutex out_mu_;
  OutQueue queue_;
  std::uint64_t queued_total_ = 0;   // bytes ever queued
  std::uint64_t written_total_ = 0;  // bytes ever written
  std::optional<Error> write_failure_;
  bool write_open_ = true;
  // idle: the queue is empty and nobody writes; scheduled: a write job is deferred (job number
  // `write_job_`), and the first to start it runs it; running: a writer is on it, or waits for
  // room in the socket.
  enum class Writer { idle, scheduled, running };
  Writer writer_ = Writer::idle;
  std::uint64_t write_job_ = 0;
  std::chrono::steady_clock::time_point last_write_end_{};
  bool abandoned_ = false;  // both sides let go
  ParkList room_;
  ParkList flushes_;
  asio::steady_timer linger_;

  // The writer's own (one writer at a time, by writer_).
  OutQueue writing_;
  std::vector<iovec> iov_;
  std::size_t iov_pos_ = 0;
};

template <class Ready>
asio::awaitable<error_code> Conn::park(std::mutex& mu, ParkList& list, Parked& p, Ready ready) {
  // A cancellation from before the wait is not counted: the caller chose to wait despite it.
  const auto cancel = co_await asio::this_coro::cancellation_state;
  const bool cancelled_before = cancel.cancelled() != asio::cancellation_type::none;
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(error_code)>(
      [&](auto handler) {
        p.work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                              asio::execution::outstanding_work.tracked);
        // The wrapper takes over the handler's cancellation slot and offers one of its own.
        asio::any_completion_handler<void(error_code)> h(std::move(handler));
        auto slot = h.get_cancellation_slot();
        std::lock_guard lk(mu);
        p.id = ++park_ids_;
        if (slot.is_connected()) {
          slot.template emplace<CancelPark>(CancelPark{weak_from_this(), &mu, &list, p.id});
        }
        // Swapped in: Asio 1.26's move assignment of this type recurses without end.
        p.handler.swap(h);
        list.push(p);
        if (ready()) list.wake(p);
      },
      asio::as_tuple(asio::use_awaitable));
  if (!ec && !cancelled_before && cancel.cancelled() != asio::cancellation_type::none) {
    ec = asio::error::operation_aborted;
  }
  co_return ec;
}

}  // namespace pellum::socket::detail
