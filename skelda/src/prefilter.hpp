#pragma once

// The literal prefilter of the line searcher. From a pattern it takes a few literals, one of
// which every match must contain, and finds where they stand by scanning for a rare pair of
// their bytes many bytes at a time, without case when the pattern ignores case. It is only a
// filter: the lines it points at are still matched in full by the regex.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::search::detail {

// Literals one of which every match of `pattern` contains; empty when none is known. The
// analysis follows concatenation, alternation, groups and repetition, and gives up (returns
// none) on anything else it meets: inline flags, \Q…\E, a repetition it cannot read.
[[nodiscard]] std::vector<std::string> required_literals(std::string_view pattern);

class Prefilter {
 public:
  static constexpr std::size_t max_needles = 8;

  // None when the pattern yields no literal worth scanning for.
  [[nodiscard]] static std::optional<Prefilter> build(std::string_view pattern, bool ignore_case);

  // Where each needle next stands in one text, found lazily; one per text searched (a reused
  // buffer is a new text).
  struct Cursor {
    std::array<std::size_t, max_needles> next{};
    std::array<bool, max_needles> known{};
  };

  // The smallest offset at or after `from` where a needle starts, or npos.
  [[nodiscard]] std::size_t find(std::string_view hay, std::size_t from, Cursor& cur) const;

 private:
  struct Needle {
    std::string bytes;           // letters compared without case are lower case here
    std::string fold;            // per byte: 0x20 for a letter compared without case, else 0
    std::size_t i1 = 0, i2 = 0;  // the two rarest bytes, scanned for first
  };
  [[nodiscard]] static std::size_t find_needle(const Needle& n, std::string_view hay,
                                               std::size_t from);

  std::vector<Needle> needles_;
};

}  // namespace skelda::search::detail
