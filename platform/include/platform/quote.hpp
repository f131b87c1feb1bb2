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

// `text` as a message shows a value the caller gave: in double quotes, with backslash and
// quote escaped, \t \r \n and \0 for tab, carriage return, line feed and NUL, \u{hex}
// (lowercase, no leading zeros) for the other non-printable characters and for combining
// marks, and \xhh for each byte that is not UTF-8. (Defined with the Unicode tables.)
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace platform
