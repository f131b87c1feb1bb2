#pragma once

// Line addresses "N|hhhh|": a line's 1-based number and the low 16 bits of the CRC-32 (IEEE, as
// zlib computes it) of its bytes without the line ending. The search library produces them and
// the editor checks them.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] std::uint16_t line_hash(std::string_view line) noexcept;

// "N|hhhh|": the number in decimal, the hash as four lowercase hexadecimal digits.
[[nodiscard]] std::string line_address(std::uint64_t number, std::uint16_t hash);

}  // namespace platform
