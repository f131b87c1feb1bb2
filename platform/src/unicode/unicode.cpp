#include <platform/quote.hpp>
#include <platform/unicode.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tables.hpp"

namespace platform::unicode {
namespace {

bool in_table(std::span<const CodeRange> table, char32_t c) noexcept {
  // First range whose end is not below c; c is in the table when that range starts at or below c.
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const CodeRange& r, char32_t v) { return r.last < v; });
  return it != table.end() && it->first <= c;
}

}  // namespace

std::string_view data_version() noexcept {
  return tables::version;
}

bool is_white_space(char32_t c) noexcept {
  return in_table(tables::white_space, c);
}
bool is_alphanumeric(char32_t c) noexcept {
  return in_table(tables::alphanumeric, c);
}
bool is_uppercase(char32_t c) noexcept {
  return in_table(tables::uppercase, c);
}
bool is_printable(char32_t c) noexcept {
  return in_table(tables::printable, c);
}
bool is_grapheme_extend(char32_t c) noexcept {
  return in_table(tables::grapheme_extend, c);
}
bool is_decimal_digit(char32_t c) noexcept {
  return in_table(tables::decimal_digit, c);
}

std::span<const CodeRange> white_space_ranges() noexcept {
  return tables::white_space;
}
std::span<const CodeRange> alphabetic_beyond_letters_ranges() noexcept {
  return tables::alphabetic_beyond_letters;
}

Decoded decode(std::string_view bytes) noexcept {
  if (bytes.empty()) return {0, 0, false};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t value;
  // Bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF
  // (Unicode table 3-7), so any shortfall is found at the first byte that breaks the pattern.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {replacement_character, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {replacement_character, i, false};
    unsigned char bi = b(i);
    if (i == 1 ? (bi < lo || bi > hi) : (bi < 0x80 || bi > 0xBF)) {
      return {replacement_character, i, false};
    }
    value = (value << 6) | (bi & 0x3F);
  }
  return {value, need + 1, true};
}

std::size_t encode_utf8(char32_t c, char* out) noexcept {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_character;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode_utf8(c, buf));
}

std::string encode(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

bool is_blank(std::string_view text) noexcept {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!d.valid || !is_white_space(d.value)) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!d.valid || !is_white_space(d.value)) break;
    text.remove_prefix(d.length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    // The last character starts after at most three continuation bytes; it counts only when it
    // decodes to exactly the end.
    std::size_t at = text.size() - 1;
    for (int back = 0; back < 3 && at > 0; ++back) {
      if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) break;
      --at;
    }
    const Decoded d = decode(text.substr(at));
    if (!d.valid || at + d.length != text.size() || !is_white_space(d.value)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    Decoded d = decode(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      append_utf8(out, replacement_character);
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::size_t incomplete_tail(std::string_view bytes) noexcept {
  // A sequence is at most 4 bytes long, so only the last 3 can be an unfinished one.
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the lead lies further back
    const Decoded d = decode(bytes.substr(bytes.size() - k));
    // Ill-formed only because it stops early: the whole tail is the maximal subpart.
    return b >= 0xC2 && b <= 0xF4 && !d.valid && d.length == k ? k : 0;
  }
  return 0;
}

std::size_t count_scalars(std::string_view bytes) noexcept {
  std::size_t n = 0;
  while (!bytes.empty()) {
    bytes.remove_prefix(decode(bytes).length);
    ++n;
  }
  return n;
}

std::size_t char_length(std::string_view bytes) noexcept {
  return decode(bytes).length;
}

}  // namespace platform::unicode

namespace platform {

std::string quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const unicode::Decoded d = unicode::decode(text);
    if (!d.valid) {
      // A byte that is not UTF-8 has no code point; show what it is rather than guess.
      for (std::size_t k = 0; k < d.length; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
      }
    } else if (!append_short_escape(out, d.value)) {
      if (!unicode::is_printable(d.value) || unicode::is_grapheme_extend(d.value)) {
        append_unicode_escape(out, d.value);
      } else {
        out.append(text.substr(0, d.length));
      }
    }
    text.remove_prefix(d.length);
  }
  out.push_back('"');
  return out;
}

}  // namespace platform
