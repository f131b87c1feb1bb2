// The blocks that hold long texts, and the parser's arena that packs a document's texts into a few
// of them.
#pragma once

#include <platform/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace platform::json::detail {

// A block's header; its bytes follow it. `refs` counts the texts pointing into it.
struct TextBlock {
  enum Kind : std::uint8_t { bytes, adopted };
  std::atomic<std::size_t> refs;
  std::size_t size;  // the length of the one text of a block made for it
  Kind kind;

  char* data() noexcept { return reinterpret_cast<char*>(this + 1); }

  // A block with room for `capacity` bytes.
  static TextBlock* make(std::size_t capacity, std::size_t refs) {
    void* p = ::operator new(sizeof(TextBlock) + capacity);
    return new (p) TextBlock{{refs}, capacity, bytes};
  }
  static void destroy(TextBlock* b) noexcept;
};

// A block that took over a std::string's buffer (long texts moved into a value).
struct AdoptedBlock : TextBlock {
  std::string text;
};

inline void TextBlock::destroy(TextBlock* b) noexcept {
  if (b->kind == adopted) {
    delete static_cast<AdoptedBlock*>(b);
    return;
  }
  b->~TextBlock();
  ::operator delete(b);
}

// Hands out room for texts from large blocks. The references taken while parsing are counted
// here and added to a block once when it is left (over a bias that keeps a block alive while
// texts taken from it are dropped during the parse), so a text costs no atomic operation.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() { seal(); }

  // platform::json::append, which needs the text's insides as the arena does.
  static void append(String& text, std::string_view more);

  // Room for `n` bytes; `expected_rest` bounds what the rest of the input can still need, so a
  // small document gets a small block.
  char* room(std::size_t n, std::size_t expected_rest) {
    if (static_cast<std::size_t>(limit_ - next_) < n) {
      seal(block_, taken_);
      start_block(n, expected_rest);
    }
    return next_;
  }
  char* limit() const noexcept { return limit_; }

  // Where the arena stands: while `serial` stays, every reference taken is to the same block.
  struct Mark {
    std::uint64_t serial;
    std::size_t taken;
  };
  Mark mark() const noexcept { return {serial_, taken_}; }
  // The references taken since `m` when they are all to the present block.
  std::optional<std::size_t> taken_since(Mark m) const noexcept {
    if (m.serial != serial_) return std::nullopt;
    return taken_ - m.taken;
  }
  // A text made outside the arena: marks taken before cannot account for everything.
  void note_foreign() noexcept { ++serial_; }
  // Moves the `used` bytes being written at room() to a new block with room for `n` bytes.
  char* extend(std::size_t used, std::size_t n, std::size_t expected_rest) {
    TextBlock* old = block_;
    const std::size_t old_taken = taken_;
    const char* from = next_;
    start_block(n, expected_rest);
    std::memcpy(next_, from, used);
    seal(old, old_taken);
    return next_;
  }
  // Room for `bytes` aligned for any object, holding a reference to `block`.
  void* take_aligned(std::size_t bytes, TextBlock*& block, std::size_t expected_rest) {
    constexpr std::size_t align = alignof(std::max_align_t);
    room(bytes + align - 1, expected_rest);
    const auto at = (reinterpret_cast<std::uintptr_t>(next_) + align - 1) & ~(align - 1);
    char* p = next_ + (at - reinterpret_cast<std::uintptr_t>(next_));
    next_ = p + bytes;
    ++taken_;
    block = block_;
    return p;
  }
  // Makes `out` the `n` bytes written at room(): inline when short (reading 24 bytes there,
  // which room() must have given), else shared from the block.
  void take(String& out, std::size_t n) {
    out.reset();
    if (n <= String::inline_capacity) {
      out.set_inline_padded(next_, n);
      return;
    }
    if (n >= std::uint32_t{0xFFFFFFFF}) {  // a size the text cannot hold with a shared block
      out = String(std::string_view(next_, n));
      note_foreign();
      return;
    }
    const char* data = next_;
    next_[n] = '\0';
    next_ += n + 1;
    ++taken_;
    out.set_shared(block_, data, n);
  }

 private:
  static constexpr std::size_t kBias = std::size_t{1} << 62;
  static constexpr std::size_t kMinBlock = 256, kMaxBlock = std::size_t{256} << 10;

  void start_block(std::size_t n, std::size_t expected_rest) {
    std::size_t cap = expected_rest < kMaxBlock ? expected_rest : kMaxBlock;
    if (cap < kMinBlock) cap = kMinBlock;
    if (cap < n) cap = n;
    block_ = TextBlock::make(cap, kBias);
    ++serial_;
    taken_ = 0;
    next_ = block_->data();
    limit_ = next_ + cap;
  }
  static void seal(TextBlock* b, std::size_t taken) noexcept {
    if (b == nullptr) return;
    const std::size_t add = taken - kBias;  // modulo 2^64
    if (b->refs.fetch_add(add, std::memory_order_acq_rel) + add == 0) TextBlock::destroy(b);
  }
  void seal() noexcept {
    seal(block_, taken_);
    block_ = nullptr;
    next_ = limit_ = nullptr;
    taken_ = 0;
  }

  TextBlock* block_ = nullptr;
  char* next_ = nullptr;
  char* limit_ = nullptr;
  std::size_t taken_ = 0;
  std::uint64_t serial_ = 0;
};

}  // namespace platform::json::detail
