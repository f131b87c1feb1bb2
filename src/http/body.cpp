#include "http/body.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace tolvar::http::detail {

namespace {

constexpr std::size_t first_block = 16 * 1024;
constexpr std::size_t largest_block = 1024 * 1024;
// Blocks this large come from the system, and go back to it when released.
constexpr std::size_t mapped_block = 128 * 1024;

}  // namespace

BodyBuffer::Block BodyBuffer::allocate(std::size_t capacity) {
  Block block;
  block.capacity = capacity;
  if (capacity >= mapped_block) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    block.data = static_cast<char*>(p);
    block.mapped = true;
  } else {
    block.data = new char[capacity];
  }
  return block;
}

void BodyBuffer::release(Block& block) noexcept {
  if (block.mapped) {
    ::munmap(block.data, block.capacity);
  } else {
    delete[] block.data;
  }
  block = Block{};
}

void BodyBuffer::set_limit(std::size_t limit) {
  limit_ = limit;
  if (size_ > limit_) {
    clear();
    over_ = true;
  }
}

void BodyBuffer::expect(std::uint64_t length) {
  if (size_ == 0 && blocks_.empty() && !announced_ && length > 0 && length <= limit_) {
    whole_.reserve(static_cast<std::size_t>(length));
    announced_ = true;
  }
}

bool BodyBuffer::append(const char* data, std::size_t n) {
  if (over_) return false;
  if (n > limit_ - std::min(size_, limit_)) {
    clear();
    over_ = true;
    return false;
  }
  size_ += n;
  if (announced_ && whole_.size() + n <= whole_.capacity() && blocks_.empty()) {
    whole_.append(data, n);
    return true;
  }
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) {
      std::size_t next =
          blocks_.empty() ? first_block : std::min(largest_block, 2 * blocks_.back().capacity);
      blocks_.push_back(allocate(std::max(next, first_block)));
    }
    auto& block = blocks_.back();
    std::size_t take = std::min(block.capacity - block.size, n);
    std::memcpy(block.data + block.size, data, take);
    block.size += take;
    data += take;
    n -= take;
  }
  return true;
}

std::string BodyBuffer::take() {
  std::string out = std::move(whole_);
  if (!blocks_.empty()) {
    out.reserve(size_);
    for (auto& block : blocks_) {
      out.append(block.data, block.size);
      release(block);
    }
  }
  clear();
  return out;
}

void BodyBuffer::clear() {
  for (auto& block : blocks_) release(block);
  blocks_.clear();
  blocks_.shrink_to_fit();
  std::string().swap(whole_);
  announced_ = false;
  size_ = 0;
}

std::chrono::steady_clock::time_point body_deadline(const Limits& limits,
                                                    std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto paced = start + limits.body_allowance;
  if (limits.body_rate > 0) {
    // Seconds earned by what came, capped far beyond any real upload (no overflow).
    auto earned = std::min<std::uint64_t>(received / limits.body_rate, 365ull * 24 * 3600);
    paced += seconds(static_cast<seconds::rep>(earned));
  }
  return std::min(now + limits.stall, paced);
}

long read_piece(const FileBody& file, std::uint64_t offset, char* out, std::size_t n) {
  if (offset >= file.size) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file.size - offset));
  for (;;) {
    ssize_t got = ::pread(file.fd.get(), out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : static_cast<long>(got);
  }
}

void report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tolvar::http::detail
