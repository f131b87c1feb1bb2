#include <platform/line_hash.hpp>

#include <zlib.h>

#include <algorithm>
#include <charconv>

namespace platform {

std::uint16_t line_hash(std::string_view line) noexcept {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: long lines go through in pieces.
  while (!line.empty()) {
    std::size_t n = std::min<std::size_t>(line.size(), std::size_t{1} << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(n));
    line.remove_prefix(n);
  }
  return static_cast<std::uint16_t>(crc & 0xFFFFu);
}

std::string line_address(std::uint64_t number, std::uint16_t hash) {
  // Made by hand: an edit makes one for every line of its result.
  char buf[32];
  char* end = std::to_chars(buf, buf + 20, number).ptr;
  constexpr char digits[] = "0123456789abcdef";
  *end++ = '|';
  for (int shift = 12; shift >= 0; shift -= 4) *end++ = digits[(hash >> shift) & 0xF];
  *end++ = '|';
  return std::string(buf, end);
}

}  // namespace platform
