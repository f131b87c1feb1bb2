#pragma once

// Character-level helpers shared by the readers and the engine: UTF-8 stepping and the Unicode
// properties the editor's rules name (white space, alphanumeric, printable, combining marks).

#include <cstddef>
#include <string>
#include <string_view>

namespace ordane::text {

// One decoded character. An invalid byte decodes as U+FFFD with length 1 and valid false, so
// callers can keep the raw byte instead of the replacement.
struct Char {
  char32_t cp = 0;
  std::size_t len = 0;
  bool valid = true;
};

[[nodiscard]] Char decode(std::string_view s, std::size_t pos) noexcept;
[[nodiscard]] std::size_t count_chars(std::string_view s) noexcept;

[[nodiscard]] bool is_white_space(char32_t cp) noexcept;
[[nodiscard]] bool is_alphanumeric(char32_t cp) noexcept;
[[nodiscard]] bool is_printable(char32_t cp) noexcept;
[[nodiscard]] bool is_grapheme_extend(char32_t cp) noexcept;

[[nodiscard]] std::string_view trim_start(std::string_view s) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view s) noexcept;
[[nodiscard]] inline std::string_view trim(std::string_view s) noexcept {
  return trim_end(trim_start(s));
}
// True when `s` holds nothing but white space.
[[nodiscard]] inline bool is_blank(std::string_view s) noexcept {
  return trim_start(s).empty();
}

// The last character of `s` (s non-empty): its start offset and decoded form.
[[nodiscard]] std::size_t last_char_start(std::string_view s) noexcept;

}  // namespace ordane::text
