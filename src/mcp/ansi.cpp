#include "mcp/ansi.hpp"

#include <platform/unicode.hpp>

namespace tolvar::mcp {

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t stop = text.find(esc, i);
    if (stop == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, stop - i));
    i = stop + 1;
    if (i >= n) break;
    const char kind = text[i];
    if (kind == '[') {
      // Every byte of a multi-byte character is at least 0x80, so a byte test finds the final.
      ++i;
      while (i < n && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      i = i < n ? i + 1 : n;
    } else if (kind == ']') {
      ++i;
      while (i < n) {
        if (text[i] == bel) {
          ++i;
          break;
        }
        if (text[i] == esc && i + 1 < n && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else {
      i += platform::unicode::char_length(text.substr(i));
    }
  }
  return out;
}

}  // namespace tolvar::mcp
