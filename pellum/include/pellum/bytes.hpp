#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellum {

// An immutable slice of a reference-counted block. Copying a `Bytes` or cutting a slice out of
// it shares the block, so one frame can sit in a read buffer, a message and many outgoing
// queues without its bytes being copied.
class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of the vector without copying its bytes.
  explicit Bytes(std::vector<std::uint8_t>&& bytes);
  // Shares `len` bytes at `data`, kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t len)
      : owner_(std::move(owner)), data_(data), size_(len) {}

  [[nodiscard]] static Bytes copy(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Bytes copy(std::string_view text);

  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {data_, size_}; }
  [[nodiscard]] std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  [[nodiscard]] std::string str() const { return std::string(view()); }

  // A slice sharing this block; `offset + len` must lie within this slice.
  [[nodiscard]] Bytes slice(std::size_t offset, std::size_t len) const {
    return Bytes(owner_, data_ + offset, len);
  }
  // True when both slices live in the same block (no copy was made between them).
  [[nodiscard]] bool shares_block_with(const Bytes& other) const {
    return owner_ != nullptr && owner_ == other.owner_;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Shown as a quoted string with non-printable bytes escaped (test failure messages).
std::ostream& operator<<(std::ostream& os, const Bytes& b);

}  // namespace pellum
