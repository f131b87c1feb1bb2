#pragma once

// The replay buffer of a terminal: the newest `capacity` bytes of its output, addressed by
// offsets that count bytes since the terminal started (the first byte ever written is 0).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tessik::ring {

// One pushed piece of output, at its offset.
struct Chunk {
  std::uint64_t offset = 0;
  std::string bytes;
};

// What a reader gets from a position: the retained bytes from it on, the position to pass next
// time (the ring's end), and how many bytes it will never see because they were trimmed.
struct Read {
  std::string bytes;
  std::uint64_t next = 0;
  std::uint64_t missed = 0;
};

// After every operation: the chunks are contiguous, none is empty, the first starts at start(),
// and they hold end() - start() <= capacity() bytes. Trimming is byte-exact.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  // Appends output (an empty piece is ignored) and trims the oldest bytes beyond capacity.
  void push(std::string_view bytes);

  // The retained bytes from max(pos, start()) on. A reader that starts at start() and always
  // passes the `next` it was given sees every byte once, unless it falls more than capacity()
  // behind, which a non-zero `missed` tells it.
  [[nodiscard]] Read read_from(std::uint64_t pos) const;

  [[nodiscard]] std::uint64_t start() const noexcept { return start_; }
  [[nodiscard]] std::uint64_t end() const noexcept { return end_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] const std::deque<Chunk>& chunks() const noexcept { return chunks_; }

 private:
  std::deque<Chunk> chunks_;
  std::size_t capacity_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace tessik::ring
