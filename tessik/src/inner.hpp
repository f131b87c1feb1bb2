#pragma once

// The state a pty child's handle shares with its reader thread and its input writer.

#include <tessik/ring.hpp>

#include <platform/fd.hpp>
#include <platform/process.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessik::session {

// What readers of the output need together.
struct State {
  explicit State(std::size_t capacity) : ring(capacity) {}
  ring::Ring ring;
  std::optional<std::int32_t> exit_code;
  double last_activity = 0;
  bool alive = true;
};

// Input waiting for the writer thread, with what to run once it is written or dropped.
struct Input {
  std::string bytes;
  std::function<void()> done;
};

// Three independent locks (state, callback, input); no path holds two of them at once.
struct Inner {
  Inner(std::size_t capacity, platform::process::Child c, platform::Fd m, platform::Fd w);

  // Bumps seq, wakes blocking waiters, then runs the callback with no lock held.
  void notify();
  // Sets last_activity to now.
  void stamp();

  mutable std::mutex state_mu;
  State state;  // guarded by state_mu

  std::mutex callback_mu;
  std::shared_ptr<const std::function<void()>> callback;  // guarded by callback_mu

  std::atomic<std::uint32_t> seq{0};  // also a futex word
  mutable std::atomic<std::uint32_t> waiters{0};

  platform::process::Child child;  // safe to wait on and signal from different threads
  std::uint32_t pid;
  // Non-blocking. Its number never changes while the Inner lives: closing the terminal swaps
  // the null device in, so no thread can ever use a recycled descriptor number.
  platform::Fd master;
  platform::Fd wake;  // an eventfd that stays readable from close() on
  std::atomic<bool> closing{false};

  std::mutex input_mu;
  std::condition_variable input_cv;
  std::deque<Input> input;      // guarded by input_mu
  bool writing = false;         // guarded by input_mu: the writer holds input taken off the queue
  bool writer_started = false;  // guarded by input_mu
};

// Seconds since the Unix epoch, with the fraction.
double now_epoch();

}  // namespace tessik::session
