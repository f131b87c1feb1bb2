#pragma once

// The quoted form error messages use to show a text exactly, whatever bytes it holds.

#include <string>
#include <string_view>

#include <platform/hex.hpp>

namespace platform {

// `text` in double quotes: \t \r \n \\ \" \0 escaped with a backslash, other controls and DEL
// as \u{hex} (lowercase, no leading zeros), every other byte (non-ASCII included) as it is.
[[nodiscard]] inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex_digits[c >> 4];
          out += hex_digits[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace platform
