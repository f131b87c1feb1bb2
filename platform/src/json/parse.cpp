// The JSON text reader: values with exact number texts, and the cursor the typed readers share.
#include "text_reader.hpp"

#include "key_places.hpp"
#include "scan.hpp"

#include <platform/hex.hpp>
#include <platform/unicode.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace platform::json {
namespace detail {

namespace {

// What the one-letter escapes stand for; 0 for the others.
struct EscapedTable {
  char byte[256] = {};
  constexpr EscapedTable() {
    for (const auto& e : kShortEscapes) byte[static_cast<unsigned char>(e[0])] = e[1];
    byte[static_cast<unsigned char>('/')] = '/';
  }
};
constexpr EscapedTable kEscaped;

}  // namespace

Error TextReader::at(Error e, std::size_t offset) const {
  // Line and column are computed only when an error is reported.
  std::size_t start_of_line = 0, line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  e.set_position(line, offset - start_of_line);
  return e;
}

int TextReader::skip_ws_run() noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time: indented text has runs of a line feed and many blanks.
  const __m128i blank = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'),
                cr = _mm_set1_epi8('\r');
  while (end_ - p_ >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, lf)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFF;
    if (other != 0) {
      p_ += __builtin_ctz(other);
      return static_cast<unsigned char>(*p_);
    }
    p_ += 16;
  }
#endif
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  return peek();
}

bool TextReader::parse_ident(std::string_view rest, Error& e) {
  for (char expected : rest) {
    if (p_ == end_) {
      e = error(ErrorCode::eof_value);
      return false;
    }
    char got = *p_++;
    if (got != expected) {
      e = error(ErrorCode::expected_ident);
      return false;
    }
  }
  return true;
}

bool TextReader::scan_number(std::string_view& text, Error& e) {
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  // Integer part: the byte is consumed even when it is not a digit.
  if (p_ == end_) {
    e = error(ErrorCode::invalid_number);
    return false;
  }
  char c = *p_++;
  if (c == '0') {
    if (digit()) {
      e = peek_error(ErrorCode::invalid_number);
      return false;
    }
  } else if (c >= '1' && c <= '9') {
    while (digit()) ++p_;
  } else {
    e = error(ErrorCode::invalid_number);
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digit()) {
      e = peek_error(p_ < end_ ? ErrorCode::invalid_number : ErrorCode::eof_value);
      return false;
    }
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) {
      if (p_ < end_) ++p_;
      e = error(ErrorCode::invalid_number);
      return false;
    }
    while (digit()) ++p_;
  }
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool TextReader::hex4(unsigned& v, Error& e) {
  if (end_ - p_ < 4) {
    p_ = end_;
    e = error(ErrorCode::eof_string);
    return false;
  }
  v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int d = platform::hex_value(p_[i]);
    if (d < 0) ok = false;
    v = v * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
  }
  p_ += 4;
  if (!ok) {
    e = error(ErrorCode::invalid_escape);
    return false;
  }
  return true;
}

bool TextReader::parse_escape(std::string& out, Error& e) {
  if (p_ == end_) {
    e = error(ErrorCode::eof_string);
    return false;
  }
  const char letter = *p_++;
  if (const char c = kEscaped.byte[static_cast<unsigned char>(letter)]; c != 0) {
    out += c;
    return true;
  }
  if (letter != 'u') {
    e = error(ErrorCode::invalid_escape);
    return false;
  }
  unsigned n = 0;
  if (!hex4(n, e)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) {
    e = error(ErrorCode::lone_leading_surrogate);
    return false;
  }
  if (n < 0xD800 || n > 0xDBFF) {
    platform::unicode::append_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (p_ == end_) {
      e = error(ErrorCode::eof_string);
      return false;
    }
    if (*p_++ != want) {
      e = error(ErrorCode::unexpected_end_of_hex_escape);
      return false;
    }
  }
  unsigned n2 = 0;
  if (!hex4(n2, e)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    e = error(ErrorCode::lone_leading_surrogate);
    return false;
  }
  platform::unicode::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool TextReader::parse_string(std::string& out, Error& e) {
  out.clear();
  return string_rest(&out, e);
}

bool TextReader::skip_string(Error& e) {
  return string_rest(nullptr, e);
}

namespace {

// Kept strings with escapes are decoded in one loop from this length on.
constexpr std::size_t kDecodeAtOnceFrom = 64 * 1024;

}  // namespace

void TextReader::decode_long(std::string& out, bool& non_ascii) {
  // Room for the rest of the input, which bounds the string, is reserved but filled a step at
  // a time: the string is never copied as it grows, and only the pages written get touched.
  out.reserve(out.size() + rest());
  constexpr std::ptrdiff_t kStep = 1 << 20;
  constexpr std::size_t kEscapeRoom = 12;  // an escape may run past a step's end
  std::size_t len = out.size();
  const char* s = p_;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
#endif
  for (bool more = true; more;) {
    const char* const stop = end_ - s > kStep ? s + kStep : end_;
    out.resize(std::min(out.capacity(), len + static_cast<std::size_t>(stop - s) + kEscapeRoom));
    char* const d0 = out.data();
    char* d = d0 + len;
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time, each block stored whole: the room reaches 12 bytes past the
      // step, and the decoded text never outruns the raw.
      if (stop - s >= 16) {
        if (copy_block(s, d, seen)) continue;
      } else
#endif
      {
        const char* t = find_special(s, stop, non_ascii);
        std::memcpy(d, s, static_cast<std::size_t>(t - s));
        d += t - s;
        s = t;
        if (s == stop) {
          more = s != end_;
          break;
        }
      }
      // The closing quote, or a fault the caller reports.
      if (*s != '\\' || !unescape_one(s, end_, d)) {
        more = false;
        break;
      }
    }
    len = static_cast<std::size_t>(d - d0);
  }
#if defined(__SSE2__)
  non_ascii |= _mm_movemask_epi8(seen) != 0;
#endif
  out.resize(len);
  // A string far shorter than what followed it gives the excess back.
  if (out.capacity() > 2 * len + kStep) out.shrink_to_fit();
  p_ = s;
}

bool TextReader::string_rest(std::string* out, Error& e) {
  const char* const first = p_;
  const char* start = p_;
  bool non_ascii = false;
  bool long_done = false;
  std::string dropped;  // an escape of a string not kept, checked and let go
  for (;;) {
    p_ = find_special(p_, end_, non_ascii);
    if (p_ == end_) {
      e = error(ErrorCode::eof_string);
      return false;
    }
    const char c = *p_;
    if (c == '"') {
      // Escapes are ASCII and decode to whole characters, so the raw text of a string not kept
      // is valid UTF-8 exactly when its decoded text is.
      if (out != nullptr) out->append(start, p_);
      const std::string_view text =
          out != nullptr ? std::string_view(*out)
                         : std::string_view(first, static_cast<std::size_t>(p_ - first));
      ++p_;
      if (non_ascii && !platform::unicode::is_valid_utf8(text)) {
        e = error(ErrorCode::invalid_unicode_code_point);
        return false;
      }
      return true;
    }
    if (c == '\\') {
      if (out != nullptr) {
        out->append(start, p_);
        // A long string with escapes (a document sent inside a string): decoded in one loop
        // into room made once, instead of piece by piece with a copy at every doubling of its
        // buffer.
        if (!long_done && out->size() >= kDecodeAtOnceFrom) {
          long_done = true;
          decode_long(*out, non_ascii);
          start = p_;
          continue;  // at the quote, or at what stopped the decoding, reported as usual
        }
      }
      ++p_;
      dropped.clear();
      if (!parse_escape(out != nullptr ? *out : dropped, e)) return false;
      start = p_;
      continue;
    }
    ++p_;
    e = error(ErrorCode::control_character);
    return false;
  }
}

namespace {

int hex4_value(const char* s) noexcept {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = platform::hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool TextReader::unescape_one(const char*& s, const char* end, char*& d) noexcept {
  if (end - s < 2) return false;
  if (const char c = kEscaped.byte[static_cast<unsigned char>(s[1])]; c != 0) {
    *d++ = c;
    s += 2;
    return true;
  }
  if (s[1] != 'u') return false;
  if (end - s < 6) return false;
  const int n = hex4_value(s + 2);
  if (n < 0 || (n >= 0xDC00 && n <= 0xDFFF)) return false;
  char32_t c = static_cast<char32_t>(n);
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (end - s < 12 || s[6] != '\\' || s[7] != 'u') return false;
    const int n2 = hex4_value(s + 8);
    if (n2 < 0xDC00 || n2 > 0xDFFF) return false;
    c = ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
    s += 6;
  }
  s += 6;
  d += platform::unicode::encode_utf8(c, d);
  return true;
}

bool TextReader::parse_text_slowly(const char* start, String& out, Error& e) {
  p_ = start;
  std::string slow;
  if (!parse_string(slow, e)) return false;
  out = String(std::move(slow));  // not reached: the fast path fails only where this one does
  arena_.note_foreign();
  return true;
}

bool TextReader::parse_text(String& out, Error& e) {
#if defined(__SSE2__)
  // Keys and short values: ASCII without escapes, closed within sixteen bytes, taken inline
  // straight from the input.
  if (end_ - p_ >= 24) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const unsigned mask = special_mask(v);
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << k) - 1);
      if (p_[k] == '"' && high == 0) {
        out.reset();
        out.set_inline_padded(p_, k);
        p_ += k + 1;
        return true;
      }
    }
  }
#endif
  return parse_long_text(out, e);
}

bool TextReader::parse_long_text(String& out, Error& e) {
  // One pass: plain bytes are stored into the arena sixteen at a time while looking for the
  // end. Any fault sends the string to parse_string, which reports it where it is.
  constexpr std::ptrdiff_t kSlack = 48;  // a 16-byte store, an escape, the NUL, inline reads
  const char* const start = p_;
  const char* s = start;
  char* d0 = arena_.room(2 * kSlack, rest() + kSlack);
  char* d = d0;
  char* limit = arena_.limit();
  bool high = false;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
#endif
  for (;;) {
    if (limit - d < kSlack) {
      const auto used = static_cast<std::size_t>(d - d0);
      d0 = arena_.extend(used, 2 * used + 2 * kSlack, used + rest() + kSlack);
      d = d0 + used;
      limit = arena_.limit();
    }
#if defined(__SSE2__)
    if (end_ - s >= 16) {
      if (copy_block(s, d, seen)) continue;
    } else
#endif
    {
      const char* q =
          find_special(s, s + std::min<std::ptrdiff_t>(end_ - s, limit - d - kSlack + 1), high);
      std::memcpy(d, s, static_cast<std::size_t>(q - s));
      d += q - s;
      s = q;
      if (s == end_) break;
      if (!is_special(static_cast<unsigned char>(*s))) continue;  // the room ran short
    }
    if (*s != '\\' || !unescape_one(s, end_, d)) break;
  }
#if defined(__SSE2__)
  high |= _mm_movemask_epi8(seen) != 0;
#endif
  if (s == end_ || *s != '"') return parse_text_slowly(start, out, e);
  p_ = s + 1;
  const auto n = static_cast<std::size_t>(d - d0);
  if (high && !platform::unicode::is_valid_utf8(std::string_view(d0, n))) {
    e = error(ErrorCode::invalid_unicode_code_point);
    return false;
  }
  arena_.take(out, n);
  return true;
}

Value& TextReader::reset(Value& out, Kind kind) noexcept {
  if (out.kind_ > Kind::boolean) out.destroy();
  out.kind_ = kind;
  out.whole_ = 0;
  return out;
}

bool TextReader::parse_value(Value& out, Error& e) {
  int c = skip_ws();
  switch (c) {
    case -1:
      e = peek_error(ErrorCode::eof_value);
      return false;
    case 'n':
      eat();
      if (!parse_ident("ull", e)) return false;
      reset(out, Kind::null);
      return true;
    case 't':
      eat();
      if (!parse_ident("rue", e)) return false;
      reset(out, Kind::boolean).b_ = true;
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse", e)) return false;
      reset(out, Kind::boolean).b_ = false;
      return true;
    case '"': {
      eat();
      String* s = new (&reset(out, Kind::string).s_) String();
      return parse_text(*s, e);
    }
    case '[':
      return parse_array(out, e);
    case '{':
      return parse_object(out, e);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view text;
        if (!scan_number(text, e)) return false;
        String t;
        if (text.size() <= String::inline_capacity && end_ - text.data() >= 24) {
          t.set_inline_padded(text.data(), text.size());
        } else {
          char* d = arena_.room(text.size() + 24, rest() + text.size() + 24);
          std::memcpy(d, text.data(), text.size());
          arena_.take(t, text.size());
        }
        new (&reset(out, Kind::number).n_) Number(Number::from_text_unchecked(std::move(t)));
        return true;
      }
      e = peek_error(ErrorCode::expected_value);
      return false;
  }
}

template <class T>
void TextReader::settle(Slots<T>& slots, std::vector<T>& stack, std::size_t base) {
  // The elements go to the arena, next to the texts they hold.
  const std::size_t n = stack.size() - base;
  if (n == 0) return;
  if (n > Slots<T>::max_size) throw std::length_error("JSON container too large");
  const std::size_t bytes = n * sizeof(T);
  auto* data = static_cast<T*>(arena_.take_aligned(bytes, slots.block, rest() + bytes));
  for (std::size_t i = 0; i < n; ++i) new (data + i) T(std::move(stack[base + i]));
  slots.data = data;
  slots.size = slots.cap = static_cast<std::uint32_t>(n);
  stack.resize(base);
}

void TextReader::note_whole(Value& v, TextArena::Mark start) noexcept {
  if (auto refs = arena_.taken_since(start); refs && *refs <= 0xFFFFFFFF) {
    v.whole_ = 1;
    v.whole_refs_ = static_cast<std::uint32_t>(*refs);
  }
}

bool TextReader::parse_array(Value& out, Error& e) {
  if (!enter(e)) return false;
  eat();
  const TextArena::Mark start = arena_.mark();
  const std::size_t base = values_.size();
  for (bool first = true;; first = false) {
    int c = skip_ws();
    if (c < 0) {
      e = peek_error(ErrorCode::eof_list);
      return false;
    }
    if (c == ']') break;
    if (!first) {
      if (c != ',') {
        e = peek_error(ErrorCode::expected_list_comma_or_end);
        return false;
      }
      eat();
      c = skip_ws();
      if (c == ']') {
        e = peek_error(ErrorCode::trailing_comma);
        return false;
      }
      if (c < 0) {
        e = peek_error(ErrorCode::eof_value);
        return false;
      }
    }
    Value v;
    if (!parse_value(v, e)) return false;
    values_.push_back(std::move(v));
  }
  eat();
  leave();
  Array* arr = new (&reset(out, Kind::array).a_) Array();
  settle(arr->e_, values_, base);
  note_whole(out, start);
  return true;
}

bool TextReader::parse_object(Value& out, Error& e) {
  if (!enter(e)) return false;
  eat();
  const TextArena::Mark start = arena_.mark();
  const std::size_t base = members_.size();
  KeyPlaces places;
  String key;
  for (bool first = true;; first = false) {
    int c = skip_ws();
    if (c < 0) {
      e = peek_error(ErrorCode::eof_object);
      return false;
    }
    if (c == '}') break;
    if (first) {
      if (c != '"') {
        e = peek_error(ErrorCode::key_must_be_string);
        return false;
      }
    } else {
      if (c != ',') {
        e = peek_error(ErrorCode::expected_object_comma_or_end);
        return false;
      }
      eat();
      c = skip_ws();
      if (c != '"') {
        e = peek_error(c == '}' ? ErrorCode::trailing_comma
                       : c < 0  ? ErrorCode::eof_value
                                : ErrorCode::key_must_be_string);
        return false;
      }
    }
    eat();
    if (!parse_text(key, e)) return false;
    c = skip_ws();
    if (c != ':') {
      e = peek_error(c < 0 ? ErrorCode::eof_object : ErrorCode::expected_colon);
      return false;
    }
    eat();
    Value v;
    if (!parse_value(v, e)) return false;
    const std::span<const Member> so_far(members_.data() + base, members_.size() - base);
    if (const std::size_t pos = places.find(key.view(), so_far); pos != Object::npos) {
      // The value replaced gives back what it took: no container around it is whole.
      arena_.note_foreign();
      members_[base + pos].value = std::move(v);
    } else {
      places.added(key.view(), so_far.size());
      members_.push_back(Member{std::move(key), std::move(v)});
    }
  }
  eat();
  leave();
  Object* obj = new (&reset(out, Kind::object).o_) Object();
  settle(obj->m_, members_, base);
  note_whole(out, start);
  return true;
}

bool TextReader::finish(Error& e) {
  if (skip_ws() >= 0) {
    e = peek_error(ErrorCode::trailing_characters);
    return false;
  }
  return true;
}

}  // namespace detail

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  detail::TextReader r(text, options.max_depth);
  Value v;
  Error e;
  if (!r.parse_value(v, e) || !r.finish(e)) return e;
  return v;
}

}  // namespace platform::json
