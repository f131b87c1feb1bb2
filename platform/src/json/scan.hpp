// Finding the bytes a JSON string cannot hold as they are (quote, backslash, controls), many at a
// time: the reader's string scan and the writers' escaping share it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json::detail {

// The escapes of one letter: the letter after the backslash and the byte it stands for. The
// reader also takes "\/" for '/', which the writers never write.
inline constexpr char kShortEscapes[][2] = {{'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'f', '\f'},
                                            {'n', '\n'}, {'r', '\r'},  {'t', '\t'}};

inline bool is_special(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\';
}

#if defined(__SSE2__)
// Bit i set when byte i of `v` is a quote, a backslash or below 0x20.
inline unsigned special_mask(__m128i v) noexcept {
  // Bytes up to 0x1F are those that the unsigned minimum with 0x1F leaves unchanged.
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// Stores the sixteen bytes at `s` whole at `d` (the caller has room for them), notes them in
// `seen`, and moves both past the plain bytes among them: true when all sixteen were plain.
inline bool copy_block(const char*& s, char*& d, __m128i& seen) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  seen = _mm_or_si128(seen, v);
  const unsigned mask = special_mask(v);
  const int k = mask == 0 ? 16 : __builtin_ctz(mask);
  s += k;
  d += k;
  return mask == 0;
}
#endif

// The first byte in [p, end) that is a quote, a backslash or below 0x20, or `end`. `high` gets
// set when a byte of 0x80 or above was seen on the way (it may also be set by bytes just past
// the returned position, which only makes the caller check more than it needs).
inline const char* find_special(const char* p, const char* end, bool& high) noexcept {
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    seen = _mm_or_si128(seen, v);
    const unsigned mask = special_mask(v);
    if (mask != 0) {
      if (_mm_movemask_epi8(seen) != 0) high = true;
      return p + __builtin_ctz(mask);
    }
    p += 16;
  }
  if (_mm_movemask_epi8(seen) != 0) high = true;
#else
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
        ((w - ones * 0x20) & ~w & highs))
      break;
    high |= (w & highs) != 0;
    p += 8;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (is_special(c)) break;
    high |= c >= 0x80;
  }
  return p;
}

// The first byte of [begin, end) that a JSON string must escape (quote, backslash, below 0x20),
// or `end`, reading nothing outside the range: the writers' scan. The last bytes of a range are
// read with one load ending at `end` (overlapping bytes already seen) instead of one by one.
inline const char* find_escape(const char* begin, const char* end) noexcept {
  const char* p = begin;
#if defined(__SSE2__)
  if (end - begin >= 16) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    auto hits = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    for (; end - p >= 16; p += 16)
      if (const unsigned m = hits(p); m != 0) return p + __builtin_ctz(m);
    if (p == end) return end;
    const char* last = end - 16;
    const unsigned m = hits(last) >> (p - last);
    return m != 0 ? p + __builtin_ctz(m) : end;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    if (end - begin >= 8) {
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      auto hits = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        // The lowest flag of each test is exact (borrows only flag bytes above a true one).
        return zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
               ((w - ones * 0x20) & ~w & highs);
      };
      for (; end - p >= 8; p += 8)
        if (const std::uint64_t m = hits(p); m != 0) return p + __builtin_ctzll(m) / 8;
      if (p == end) return end;
      const char* last = end - 8;
      const std::uint64_t m = hits(last) >> (8 * (p - last));
      return m != 0 ? p + __builtin_ctzll(m) / 8 : end;
    }
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace platform::json::detail
