#include "text.hpp"

#include <platform/unicode.hpp>

namespace ordane::text {

Char decode(std::string_view s, std::size_t pos) noexcept {
  const auto d = platform::unicode::decode(s.substr(pos));
  return {d.value, d.length, d.valid};
}

std::size_t count_chars(std::string_view s) noexcept {
  return platform::unicode::count_scalars(s);
}

bool is_white_space(char32_t cp) noexcept {
  return platform::unicode::is_white_space(cp);
}
bool is_alphanumeric(char32_t cp) noexcept {
  return platform::unicode::is_alphanumeric(cp);
}
bool is_printable(char32_t cp) noexcept {
  return platform::unicode::is_printable(cp);
}
bool is_grapheme_extend(char32_t cp) noexcept {
  return platform::unicode::is_grapheme_extend(cp);
}

std::string_view trim_start(std::string_view s) noexcept {
  return platform::unicode::trim_start(s);
}

std::size_t last_char_start(std::string_view s) noexcept {
  // Step back over at most three continuation bytes, then check the sequence decodes exactly.
  std::size_t i = s.size() - 1;
  for (std::size_t back = 0; back < 3 && i > 0; ++back) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
    --i;
  }
  const Char c = decode(s, i);
  if (c.valid && i + c.len == s.size()) return i;
  return s.size() - 1;
}

std::string_view trim_end(std::string_view s) noexcept {
  return platform::unicode::trim_end(s);
}

}  // namespace ordane::text
