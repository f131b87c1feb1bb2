#pragma once

// Cutting output text to a size without splitting a character.

#include <cstddef>
#include <string_view>

#include <platform/unicode.hpp>

namespace velkin::engine::text {

// How many bytes of `text` to keep for at most `limit`: all of it when it fits, else `limit`
// moved back to the start of a character that would not fit whole.
[[nodiscard]] inline std::size_t fitting_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  return limit - platform::unicode::incomplete_tail(text.substr(0, limit));
}

}  // namespace velkin::engine::text
