#pragma once
// What HTTP/1.1 and HTTP/2 share when they carry bodies: the request body collected under its
// limit, the pace a body must keep, and pieces of an answer's file. Private to src/http.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace tolvar::http::detail {

// A request body as it arrives, never more than its limit plus one block in memory. When its
// length was announced (and nothing came before) one exact string takes it. Otherwise bytes are
// kept in blocks that grow up to 1 MiB; large blocks are mapped from the system directly, so
// that `take`, which joins them, gives each back as soon as it is copied: a body costs its size
// plus a block, whatever the allocator keeps for itself.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { clear(); }

  // What is held already counts against the new limit.
  void set_limit(std::size_t limit);
  // Reserves one string of exactly `length` bytes when nothing has arrived yet.
  void expect(std::uint64_t length);
  // False (and everything dropped) once the bytes would pass the limit.
  [[nodiscard]] bool append(const char* data, std::size_t n);
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool over_limit() const { return over_; }
  [[nodiscard]] std::string take();
  void clear();

 private:
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool mapped = false;
  };
  [[nodiscard]] static Block allocate(std::size_t capacity);
  static void release(Block& block) noexcept;

  std::string whole_;  // the announced body
  bool announced_ = false;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t limit_ = static_cast<std::size_t>(-1);
  bool over_ = false;
};

// When the next body byte is due: within `stall` of now, and within the allowance plus
// `received / body_rate` seconds of the body's start.
[[nodiscard]] std::chrono::steady_clock::time_point body_deadline(
    const Limits& limits, std::chrono::steady_clock::time_point start, std::uint64_t received);

// Reads up to `n` bytes of `file` at `offset`; 0 when the file ended before its announced size,
// -1 on a read error.
[[nodiscard]] long read_piece(const FileBody& file, std::uint64_t offset, char* out, std::size_t n);

// One line on standard error.
void report(const std::string& line);

// The text of the exception in flight, for a report.
[[nodiscard]] std::string current_exception_text();

}  // namespace tolvar::http::detail
