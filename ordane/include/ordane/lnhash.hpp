#pragma once

#include <ordane/error.hpp>
#include <platform/line_hash.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ordane::lnhash {

// Low 16 bits of the CRC-32 (IEEE, as zlib computes it) of the line's bytes.
using platform::line_hash;

// "N|hhhh|" for line number N and the given hash.
using platform::line_address;

// Exactly four lowercase hex digits, zero-padded.
[[nodiscard]] std::string format_hash(std::uint16_t hash);

// Divides a text into lines at line feeds: a carriage return directly before a line feed is
// dropped, a final line feed adds no line, an empty text has no lines.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);
// The same lines as views into `text`, for readers that copy none of them.
[[nodiscard]] std::vector<std::string_view> split_line_views(std::string_view text);
// Takes the first of those lines off a text that is not empty.
[[nodiscard]] std::string_view next_line(std::string_view& text);

// A piece of the caller's text as shown inside a message: double-quoted, with backslash and
// quote escaped, \t \r \n \0, and \u{...} for non-printable and combining characters.
[[nodiscard]] std::string quote(std::string_view text);

struct Prefix {
  std::uint64_t line = 0;
  std::uint16_t hash = 0;
  std::string_view rest;  // the text after the second bar, unchanged
};

// Reads "N|hhhh|" at the very start of `text` (no white space is skipped).
[[nodiscard]] Result<Prefix> parse_lnhash_prefix(std::string_view text);

// Numbered view of lines `start`..`end` (1-based, inclusive; defaults: whole text), one view
// line per text line: the number right-aligned to the width of the last number shown, then
// "|hhhh|" and the text.
[[nodiscard]] Result<std::vector<std::string>> lnhashview(std::span<const std::string> lines,
                                                          std::optional<std::uint64_t> start,
                                                          std::optional<std::uint64_t> end);
[[nodiscard]] Result<std::vector<std::string>> lnhashview(std::span<const std::string_view> lines,
                                                          std::optional<std::uint64_t> start,
                                                          std::optional<std::uint64_t> end);

}  // namespace ordane::lnhash
