#pragma once

// Hexadecimal digits: lowercase when written, either case when read.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char hex_digits[] = "0123456789abcdef";

// The value of one hexadecimal digit (either case); -1 for any other byte.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lowercase digits per byte, written at `out` (which holds 2 * bytes.size() characters).
inline void hex_encode_to(std::span<const unsigned char> bytes, char* out) noexcept {
  for (unsigned char b : bytes) {
    *out++ = hex_digits[b >> 4];
    *out++ = hex_digits[b & 0xF];
  }
}

[[nodiscard]] inline std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string out(2 * bytes.size(), '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

[[nodiscard]] inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace platform
