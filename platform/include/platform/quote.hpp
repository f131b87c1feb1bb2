#pragma once

// The quoted form error messages use to show a text exactly, whatever bytes it holds.

#include <string>
#include <string_view>

#include <platform/hex.hpp>

namespace platform {

// Appends the two-character escape of \t \r \n \\ \" or NUL; false for any other character.
inline bool append_short_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\t':
      out += "\\t";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '"':
      out += "\\\"";
      return true;
    case '\0':
      out += "\\0";
      return true;
    default:
      return false;
  }
}

// Appends \u{hex} for `c` (lowercase, no leading zeros).
inline void append_unicode_escape(std::string& out, char32_t c) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = hex_digits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

// `text` in double quotes: \t \r \n \\ \" \0 escaped with a backslash, other controls and DEL
// as \u{hex} (lowercase, no leading zeros), every other byte (non-ASCII included) as it is.
[[nodiscard]] inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (append_short_escape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      append_unicode_escape(out, c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace platform
