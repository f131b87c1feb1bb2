#pragma once

// Unicode character properties and UTF-8 helpers. The property tables are generated at build
// time from the Unicode Character Database shipped by the system (UnicodeData.txt, PropList.txt,
// DerivedCoreProperties.txt); a code point outside 0..0x10FFFF has none of the properties.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::unicode {

// The Unicode version of the tables, e.g. "15.0.0".
[[nodiscard]] std::string_view data_version() noexcept;

// White_Space (PropList.txt): TAB..CR, SPACE, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;
// True when `text` holds nothing but White_Space characters (the empty text included);
// ill-formed bytes are not white space.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;
// `text` without its leading, trailing or surrounding White_Space; ill-formed bytes stop it.
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;
[[nodiscard]] inline std::string_view trim(std::string_view text) noexcept {
  return trim_end(trim_start(text));
}

// Alphabetic (DerivedCoreProperties.txt) or Numeric (general category Nd, Nl or No): letters and
// numbers of every script, not only ASCII.
[[nodiscard]] bool is_alphanumeric(char32_t c) noexcept;

// The Uppercase property (DerivedCoreProperties.txt): category Lu plus Other_Uppercase.
[[nodiscard]] bool is_uppercase(char32_t c) noexcept;

// Printable: every assigned code point except the general categories Cc (controls), Cf (format),
// Cs (surrogates), Co (private use), Zs, Zl and Zp (separators); U+0020 SPACE is printable, and
// unassigned code points (Cn) are not. Used to decide which characters a quoted text shows as
// an escape.
[[nodiscard]] bool is_printable(char32_t c) noexcept;

// Grapheme_Extend (DerivedCoreProperties.txt): combining marks and the other characters that
// extend the character before them.
[[nodiscard]] bool is_grapheme_extend(char32_t c) noexcept;

// Decimal digit of any script (general category Nd).
[[nodiscard]] bool is_decimal_digit(char32_t c) noexcept;

// An inclusive range of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// The White_Space table: sorted, disjoint ranges, for building character classes.
[[nodiscard]] std::span<const CodeRange> white_space_ranges() noexcept;

// Alphabetic code points outside the general categories L*, M* and Nl (circled letters and the
// like): what a word-character class needs beyond those category escapes. Sorted, disjoint.
[[nodiscard]] std::span<const CodeRange> alphabetic_beyond_letters_ranges() noexcept;

// --- UTF-8 -------------------------------------------------------------------------------------

inline constexpr char32_t replacement_character = U'\uFFFD';

// One scalar value read from the front of a byte string.
struct Decoded {
  char32_t value;      // the scalar value, or U+FFFD when the bytes are not well-formed
  std::size_t length;  // bytes consumed: 1..4; 0 only for empty input
  bool valid;          // false when `value` is the replacement for ill-formed bytes
};

// Decodes the scalar value at the start of `bytes` (strict UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF). Ill-formed input yields U+FFFD and consumes the maximal
// subpart of the ill-formed sequence (at least one byte), as Unicode recommends.
[[nodiscard]] Decoded decode(std::string_view bytes) noexcept;

// Writes the UTF-8 form of `c` (1 to 4 bytes) to `out` and returns its length; a surrogate or a
// value above U+10FFFF writes U+FFFD.
std::size_t encode_utf8(char32_t c, char* out) noexcept;
// Appends the UTF-8 form of `c` to `out`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);
[[nodiscard]] std::string encode(char32_t c);

// True when `bytes` is well-formed UTF-8 throughout (no overlong forms, no surrogates, nothing
// above U+10FFFF). Runs of ASCII are checked eight bytes at a time.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every ill-formed subsequence replaced by U+FFFD: one replacement for the maximal
// subpart of each, as `decode` consumes it.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Length of the incomplete sequence that ends `bytes`: the bytes after the last lead byte when
// they are a proper prefix of a well-formed sequence whose remaining bytes may still come (a
// stream split between reads); 0 when `bytes` ends with a complete or ill-formed sequence.
[[nodiscard]] std::size_t incomplete_tail(std::string_view bytes) noexcept;

// Number of scalar values in `bytes`; each ill-formed subsequence counts as one (U+FFFD).
[[nodiscard]] std::size_t count_scalars(std::string_view bytes) noexcept;

// Length in bytes of the character starting at `bytes[0]`, as `decode` consumes it (an ill-formed
// subsequence counts as one character). Steps over one character without splitting it; 0 for
// empty input.
[[nodiscard]] std::size_t char_length(std::string_view bytes) noexcept;

}  // namespace platform::unicode
