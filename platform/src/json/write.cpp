// The compact and the indented writers: every JSON byte this program writes comes from here.
#include "scan.hpp"

#include <platform/hex.hpp>
#include <platform/json.hpp>
#include <platform/json_bounded.hpp>

#include <algorithm>
#include <ostream>
#include <vector>

namespace platform::json {

namespace {

struct EscapeTable {
  // 0: as is; otherwise the character after the backslash ('u' for \u00xx).
  char esc[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) esc[i] = 'u';
    for (const auto& e : detail::kShortEscapes) esc[static_cast<unsigned char>(e[1])] = e[0];
  }
};
constexpr EscapeTable kEscape;

// memcpy for the short runs of keys and lines: overlapping word moves, no call.
void copy_short(char* d, const char* s, std::size_t n) noexcept {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

// Asks for the storage of a container about to be written: writing is bound by memory.
void ahead(const Value& v) noexcept {
  if (const Array* a = v.if_array())
    __builtin_prefetch(a->data());
  else if (const Object* o = v.if_object())
    __builtin_prefetch(o->begin());
}

// Thrown inside a bounded write when the text passes its bounds; caught where it began.
struct OutOfBounds {
  Bounded why;
};

// Writes through a pointer into a small buffer of its own, which it appends to the caller's
// string when full and at the end: the string grows by appending (no zero filling, doubling
// capacity), and long runs of plain text go to it directly.

class Out {
 public:
  explicit Out(std::string& s) : s_(&s), p_(buf_) {}
  // Bounded: stops with OutOfBounds past `max_size` bytes in all; without a string, only counts.
  Out(std::string* s, std::size_t max_size) : s_(s), max_size_(max_size), p_(buf_) {}
  // Bounded, handing each full buffer (and each long run) to `sink` instead of a string.
  Out(const std::function<void(std::string_view)>& sink, std::size_t max_size)
      : s_(nullptr), sink_(&sink), max_size_(max_size), p_(buf_) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (s_ != nullptr) s_->append(buf_, static_cast<std::size_t>(p_ - buf_));
  }

  // Room for `n` more bytes (n at most kRoom).
  void need(std::size_t n) {
    if (static_cast<std::size_t>(buf_ + sizeof buf_ - p_) < n) flush();
  }
  void put(char c) noexcept { *p_++ = c; }
  void put(const char* d, std::size_t n) noexcept {
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }
  char* at() noexcept { return p_; }
  void skip(std::size_t n) noexcept { p_ += n; }
  // `n` times `c`, any number of them.
  void fill(char c, std::size_t n) {
    while (n != 0) {
      const std::size_t k = std::min(n, kRoom);
      need(k);
      std::memset(p_, c, k);
      p_ += k;
      n -= k;
    }
  }
  // Any number of bytes.
  void write(const char* d, std::size_t n) {
    if (static_cast<std::size_t>(buf_ + sizeof buf_ - p_) >= n) {
      put(d, n);
      return;
    }
    flush();
    if (n < sizeof buf_) {
      put(d, n);
    } else {
      count(n);
      emit(d, n);
    }
  }
  void flush() {
    const auto n = static_cast<std::size_t>(p_ - buf_);
    count(n);
    emit(buf_, n);
    p_ = buf_;
  }
  // The bytes counted so far; all of them after a flush.
  [[nodiscard]] std::size_t written() const noexcept { return written_; }

  // A JSON string with its quotes: runs of plain bytes are copied whole.
  void string(const char* s, std::size_t n) {
    const char* const end = s + n;
    if (n <= kShort) {
      need(6 * n + 2);
      short_string(s, n);
      return;
    }
    need(1);
    put('"');
    for (;;) {
      const char* q = detail::find_escape(s, end);
      write(s, static_cast<std::size_t>(q - s));
      if (q == end) break;
      need(6);
      escape(static_cast<unsigned char>(*q));
      s = q + 1;
    }
    need(1);
    put('"');
  }

  // A string of at most kShort bytes, room for the worst case (6n + 2) given: no call to copy
  // the runs.
  void short_string(const char* s, std::size_t n) noexcept {
    const char* const end = s + n;
    put('"');
    for (;;) {
      const char* q = detail::find_escape(s, end);
      copy_short(p_, s, static_cast<std::size_t>(q - s));
      p_ += q - s;
      if (q == end) break;
      escape(static_cast<unsigned char>(*q));
      s = q + 1;
    }
    put('"');
  }
  // `before` (when not 0), the key and `after`: one room check for the usual short key.
  void key(const String& k, char before, std::string_view after) {
    const std::size_t n = k.size();
    if (n <= kShort) {
      need(6 * n + 3 + after.size());
      if (before != 0) put(before);
      short_string(k.data(), n);
      put(after);
      return;
    }
    need(1);
    if (before != 0) put(before);
    string(k.data(), n);
    need(after.size());
    put(after);
  }

  // The escape of `c` (room for six bytes given).
  void escape(unsigned char c) noexcept {
    const char e = kEscape.esc[c];
    put('\\');
    put(e);
    if (e == 'u') {
      put("00", 2);
      put(platform::hex_digits[c >> 4]);
      put(platform::hex_digits[c & 0xF]);
    }
  }

  void scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::null:
        need(4);
        put("null", 4);
        break;
      case Kind::boolean:
        if (*v.as_bool()) {
          need(4);
          put("true", 4);
        } else {
          need(5);
          put("false", 5);
        }
        break;
      case Kind::number: {
        const std::string_view t = v.if_number()->text();
        write(t.data(), t.size());
        break;
      }
      case Kind::string: {
        const String& s = *v.if_string();
        string(s.data(), s.size());
        break;
      }
      default:
        break;
    }
  }

  void compact(const Value& v) {
    if (const Array* a = v.if_array()) {
      need(2);
      put('[');
      const std::size_t n = a->size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n) ahead((*a)[i + 1]);
        if (i != 0) {
          need(1);
          put(',');
        }
        compact((*a)[i]);
      }
      need(1);
      put(']');
    } else if (const Object* o = v.if_object()) {
      object(*o);
    } else {
      scalar(v);
    }
  }

  void object(const Object& o) {
    need(2);
    put('{');
    const std::size_t n = o.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n) ahead(o[i + 1].value);
      key(o[i].key, i == 0 ? 0 : ',', ":");
      compact(o[i].value);
    }
    need(1);
    put('}');
  }

 private:
  static constexpr std::size_t kRoom = 4096;  // the most need() may ask for
  static constexpr std::size_t kShort = (kRoom - 2) / 6;

  void emit(const char* d, std::size_t n) {
    if (s_ != nullptr) {
      s_->append(d, n);
    } else if (sink_ != nullptr && n != 0) {
      (*sink_)(std::string_view(d, n));
    }
  }

  // Counts `n` bytes leaving the buffer, before they are appended.
  void count(std::size_t n) {
    written_ += n;
    if (written_ > max_size_) {
      p_ = buf_;  // nothing more is appended, by the destructor neither
      throw OutOfBounds{Bounded::too_large};
    }
  }

  std::string* s_;
  const std::function<void(std::string_view)>* sink_ = nullptr;
  std::size_t max_size_ = SIZE_MAX;
  std::size_t written_ = 0;
  char* p_;
  char buf_[4 * kRoom];
};

bool key_less(const Member* x, const Member* y) noexcept {
  return x->key < y->key;
}

class PrettyWriter {
 public:
  PrettyWriter(Out& out, const PrettyOptions& o, std::size_t max_depth = SIZE_MAX)
      : out_(out), o_(o), max_depth_(max_depth) {}

  void value(const Value& v, std::size_t level) {
    // A container at `level` is the (level + 1)-th one nested, as the reader counts.
    if (level >= max_depth_ && (v.is_array() || v.is_object()))
      throw OutOfBounds{Bounded::too_deep};
    if (const Array* a = v.if_array()) {
      if (a->empty()) {
        out_.need(2);
        out_.put("[]", 2);
        return;
      }
      out_.need(1);
      out_.put('[');
      const std::size_t n = a->size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n) ahead((*a)[i + 1]);
        line(level + 1, i == 0 ? 0 : ',');
        value((*a)[i], level + 1);
      }
      line(level, 0);
      out_.need(1);
      out_.put(']');
    } else if (const Object* o = v.if_object()) {
      if (o->empty()) {
        out_.need(2);
        out_.put("{}", 2);
        return;
      }
      out_.need(1);
      out_.put('{');
      const std::size_t n = o->size();
      bool sorted = true;
      if (o_.sort_keys)
        for (std::size_t i = 1; i < n && sorted; ++i) sorted = !((*o)[i].key < (*o)[i - 1].key);
      if (sorted) {
        for (std::size_t i = 0; i < n; ++i) {
          if (i + 1 < n) ahead((*o)[i + 1].value);
          member((*o)[i], level, i == 0);
        }
      } else {
        // Stored files are sorted already; the others sort a list of pointers, kept on one
        // stack for the nested objects.
        const std::size_t base = scratch_.size();
        for (const Member& m : *o) scratch_.push_back(&m);
        std::sort(scratch_.begin() + static_cast<std::ptrdiff_t>(base), scratch_.end(), key_less);
        for (std::size_t i = 0; i < n; ++i) member(*scratch_[base + i], level, i == 0);
        scratch_.resize(base);
      }
      line(level, 0);
      out_.need(1);
      out_.put('}');
    } else {
      out_.scalar(v);
    }
  }

 private:
  // A line feed (after `sep` when not 0) and the indent of `level`.
  void line(std::size_t level, char sep) {
    const std::size_t blanks = level * o_.indent;
    if (blanks < sizeof kBlanks) {  // the common case, in one step
      out_.need(blanks + 2);
      if (sep != 0) out_.put(sep);
      out_.put('\n');
      copy_short(out_.at(), kBlanks, blanks);
      out_.skip(blanks);
      return;
    }
    out_.need(2);
    if (sep != 0) out_.put(sep);
    out_.put('\n');
    out_.fill(' ', blanks);
  }
  void member(const Member& m, std::size_t level, bool first) {
    line(level + 1, first ? 0 : ',');
    out_.key(m.key, 0, ": ");
    value(m.value, level + 1);
  }

  static constexpr char kBlanks[] =
      "                                                                ";  // 64

  Out& out_;
  const PrettyOptions& o_;
  std::size_t max_depth_;
  std::vector<const Member*> scratch_;
};

}  // namespace

void write_string(std::string& out, std::string_view s) {
  Out(out).string(s.data(), s.size());
}

void write(std::string& out, const Value& v) {
  Out(out).compact(v);
}

void write_object(std::string& out, const Object& o) {
  Out(out).object(o);
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

void PrintTo(const Value& v, std::ostream* os) {
  *os << to_string(v);
}

void PrintTo(const Object& o, std::ostream* os) {
  std::string out;
  write_object(out, o);
  *os << out;
}

void PrintTo(const Array& a, std::ostream* os) {
  PrintTo(Value(a), os);
}

void write_pretty(std::string& out, const Value& v, const PrettyOptions& options) {
  Out o(out);
  PrettyWriter(o, options).value(v, 0);
  if (options.final_newline) {
    o.need(1);
    o.put('\n');
  }
}

namespace {

Bounded write_bounded(Out& o, const Value& v, const TextBounds& bounds,
                      const PrettyOptions& options) {
  try {
    PrettyWriter(o, options, bounds.max_depth).value(v, 0);
    if (options.final_newline) {
      o.need(1);
      o.put('\n');
    }
    o.flush();  // the last bytes are counted too
  } catch (const OutOfBounds& e) {
    return e.why;
  }
  return Bounded::fits;
}

}  // namespace

Bounded write_pretty_bounded(std::string* out, const Value& v, const TextBounds& bounds,
                             const PrettyOptions& options) {
  Out o(out, bounds.max_size);
  return write_bounded(o, v, bounds, options);
}

Bounded write_pretty_bounded(const std::function<void(std::string_view)>& sink, const Value& v,
                             const TextBounds& bounds, const PrettyOptions& options) {
  Out o(sink, bounds.max_size);
  return write_bounded(o, v, bounds, options);
}

std::size_t pretty_size(const Value& v, std::size_t level, const PrettyOptions& options) {
  Out o(nullptr, SIZE_MAX);
  PrettyWriter(o, options).value(v, level);
  o.flush();
  return o.written();
}

std::size_t compact_size(const Value& v, std::size_t limit) {
  try {
    Out o(nullptr, limit);
    o.compact(v);
    o.flush();
    return o.written();
  } catch (const OutOfBounds&) {
    return limit + 1;
  }
}

std::string to_pretty_string(const Value& v, const PrettyOptions& options) {
  std::string out;
  write_pretty(out, v, options);
  return out;
}

}  // namespace platform::json
