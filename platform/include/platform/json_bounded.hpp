// The indented writer with bounds: whether a value's stored text stays within what the reader
// takes back (its nesting limit, a most size), found while writing or only measuring it; and the
// measures of a text without writing it.
#pragma once

#include <platform/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::json {

enum class Bounded : std::uint8_t { fits, too_deep, too_large };

struct TextBounds {
  std::size_t max_depth = ParseOptions{}.max_depth;  // containers nested at most this deep
  std::size_t max_size = SIZE_MAX;                   // bytes, the final newline included
};

// write_pretty that stops as soon as the text passes `bounds` (`out` then holds less than the
// whole text); with `out` null it only measures. Its walk is at most max_depth + 1 deep.
[[nodiscard]] Bounded write_pretty_bounded(std::string* out, const Value& v,
                                           const TextBounds& bounds,
                                           const PrettyOptions& options = {});

// The same, handing the text to `sink` piece by piece as it is made, so that no whole copy of it
// is held; what went before the text passed its bounds has gone to the sink.
[[nodiscard]] Bounded write_pretty_bounded(const std::function<void(std::string_view)>& sink,
                                           const Value& v, const TextBounds& bounds,
                                           const PrettyOptions& options = {});

// The length of the indented text of `v` where it stands `level` containers deep in a larger
// value (its inner lines indented that much more), without a final newline; nothing is stored.
[[nodiscard]] std::size_t pretty_size(const Value& v, std::size_t level = 0,
                                      const PrettyOptions& options = {});

// The length of the compact text of `v` (what `write` makes), counted no further than `limit`:
// past it, `limit` + 1. Nothing is stored.
[[nodiscard]] std::size_t compact_size(const Value& v, std::size_t limit = SIZE_MAX - 1);

}  // namespace platform::json
