#pragma once

// The generated range tables (see gen_tables.py): sorted, disjoint, inclusive ranges.

#include <platform/unicode.hpp>

#include <span>
#include <string_view>

namespace platform::unicode::tables {

extern const std::string_view version;
extern const std::span<const CodeRange> white_space;
extern const std::span<const CodeRange> alphanumeric;
extern const std::span<const CodeRange> uppercase;
extern const std::span<const CodeRange> printable;
extern const std::span<const CodeRange> grapheme_extend;
extern const std::span<const CodeRange> decimal_digit;
extern const std::span<const CodeRange> alphabetic_beyond_letters;

}  // namespace platform::unicode::tables
