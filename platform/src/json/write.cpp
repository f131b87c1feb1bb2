// The compact and the indented writers: every JSON byte this program writes comes from here.
#include "scan.hpp"

#include <platform/hex.hpp>
#include <platform/json.hpp>

#include <algorithm>
#include <vector>

namespace platform::json {

namespace {

struct EscapeTable {
  // 0: as is; otherwise the character after the backslash ('u' for \u00xx).
  char esc[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) esc[i] = 'u';
    esc[static_cast<unsigned char>('\b')] = 'b';
    esc[static_cast<unsigned char>('\t')] = 't';
    esc[static_cast<unsigned char>('\n')] = 'n';
    esc[static_cast<unsigned char>('\f')] = 'f';
    esc[static_cast<unsigned char>('\r')] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

// Writes through a pointer into the caller's string, which grows ahead of it; the string is cut
// to what was written when the writer ends.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), p_(s.data() + s.size()), end_(p_) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }

  // Room for `n` more bytes.
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) noexcept { *p_++ = c; }
  void put(const char* d, std::size_t n) noexcept {
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }
  void fill(char c, std::size_t n) noexcept {
    std::memset(p_, c, n);
    p_ += n;
  }

  // A JSON string with its quotes: runs of plain bytes are copied whole.
  void string(const char* s, std::size_t n) {
    need(n + 2);
    put('"');
    const char* const end = s + n;
    for (;;) {
      bool high = false;
      const char* q = detail::find_special(s, end, high);
      put(s, static_cast<std::size_t>(q - s));
      if (q == end) break;
      need(static_cast<std::size_t>(end - q) + 6);
      const auto c = static_cast<unsigned char>(*q);
      const char e = kEscape.esc[c];
      put('\\');
      put(e);
      if (e == 'u') {
        put("00", 2);
        put(platform::hex_digits[c >> 4]);
        put(platform::hex_digits[c & 0xF]);
      }
      s = q + 1;
    }
    put('"');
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
        need(t.size());
        put(t);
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
      bool first = true;
      for (const Value& e : *a) {
        if (!first) {
          need(1);
          put(',');
        }
        first = false;
        compact(e);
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
    bool first = true;
    for (const Member& m : o) {
      if (!first) {
        need(1);
        put(',');
      }
      first = false;
      string(m.key.data(), m.key.size());
      need(1);
      put(':');
      compact(m.value);
    }
    need(1);
    put('}');
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - s_.data());
    std::size_t want = std::max(used + n, s_.size() + s_.size() / 2);
    if (want < 256) want = 256;
    s_.resize(want);
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_;
  char* end_;
};

bool key_less(const Member* x, const Member* y) noexcept {
  return x->key.view() < y->key.view();
}

class PrettyWriter {
 public:
  PrettyWriter(Out& out, const PrettyOptions& o) : out_(out), o_(o) {}

  void value(const Value& v, std::size_t level) {
    if (const Array* a = v.if_array()) {
      if (a->empty()) {
        out_.need(2);
        out_.put("[]", 2);
        return;
      }
      out_.need(1);
      out_.put('[');
      bool first = true;
      for (const Value& e : *a) {
        line(level + 1, first ? 0 : ',');
        first = false;
        value(e, level + 1);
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
        for (std::size_t i = 1; i < n && sorted; ++i)
          sorted = !((*o)[i].key.view() < (*o)[i - 1].key.view());
      if (sorted) {
        for (std::size_t i = 0; i < n; ++i) member((*o)[i], level, i == 0);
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
    out_.need(blanks + 2);
    if (sep != 0) out_.put(sep);
    out_.put('\n');
    out_.fill(' ', blanks);
  }
  void member(const Member& m, std::size_t level, bool first) {
    line(level + 1, first ? 0 : ',');
    out_.string(m.key.data(), m.key.size());
    out_.need(2);
    out_.put(": ", 2);
    value(m.value, level + 1);
  }

  Out& out_;
  const PrettyOptions& o_;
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

void write_pretty(std::string& out, const Value& v, const PrettyOptions& options) {
  Out o(out);
  PrettyWriter(o, options).value(v, 0);
  if (options.final_newline) {
    o.need(1);
    o.put('\n');
  }
}

std::string to_pretty_string(const Value& v, const PrettyOptions& options) {
  std::string out;
  write_pretty(out, v, options);
  return out;
}

}  // namespace platform::json
