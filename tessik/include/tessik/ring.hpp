#pragma once

// The replay buffer of a terminal: the newest `capacity` bytes of its output, addressed by
// offsets that count bytes since the terminal started (the first byte ever written is 0).
//
// The bytes live in shared blocks that are never written again where a piece refers to them:
// the terminal's reader reads into a block and hands the ring views of it, and a reader of the
// ring takes views too, so output is copied neither into the ring nor out of it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::ring {

using Block = std::shared_ptr<const char[]>;

// Bytes inside a block, which stays alive as long as the piece does.
struct Piece {
  Block block;
  std::string_view bytes;
};

// A new block holding a copy of `bytes`.
[[nodiscard]] Piece copy_piece(std::string_view bytes);

// One pushed piece of output, at its offset.
struct Chunk {
  std::uint64_t offset = 0;
  Piece piece;
};

// What a reader gets from a position: the retained bytes from it on, the position to pass next
// time (the ring's end), and how many bytes it will never see because they were trimmed.
struct Read {
  std::string bytes;
  std::uint64_t next = 0;
  std::uint64_t missed = 0;
};

// The same without a copy: the bytes as pieces, in order, none empty.
struct Shared {
  std::vector<Piece> pieces;
  std::size_t size = 0;  // their bytes in all
  std::uint64_t next = 0;
  std::uint64_t missed = 0;
};

// The bytes of `pieces` in one string.
[[nodiscard]] std::string joined(const std::vector<Piece>& pieces);

// After every operation: the chunks are contiguous, none is empty, the first starts at start(),
// and they hold end() - start() <= capacity() bytes. Trimming is byte-exact; the blocks may hold
// more (the trimmed head of the oldest chunk's block, the unused tail of the newest), at most a
// block each.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  // Appends output (an empty piece is ignored) and trims the oldest bytes beyond capacity. A
  // piece that continues the newest chunk within the same block extends that chunk, so a child
  // writing a few bytes at a time costs no bookkeeping per piece.
  void push(Piece piece);
  // The same with a copy of `bytes`.
  void push(std::string_view bytes) { push(copy_piece(bytes)); }

  // The retained bytes from max(pos, start()) on. A reader that starts at start() and always
  // passes the `next` it was given sees every byte once, unless it falls more than capacity()
  // behind, which a non-zero `missed` tells it.
  [[nodiscard]] Shared share_from(std::uint64_t pos) const;
  // The same, copied into one string.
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
