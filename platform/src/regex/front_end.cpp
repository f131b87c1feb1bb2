#include "front_end.hpp"

#include <platform/hex.hpp>
#include <platform/unicode.hpp>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace platform::regex::detail {
namespace {

namespace uc = platform::unicode;

constexpr char32_t max_code_point = 0x10FFFF;

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}
using platform::hex_value;

void append_code_point(std::string& out, char32_t c) {
  out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
}

void append_ranges(std::string& out, const std::vector<uc::CodeRange>& ranges) {
  for (const auto& r : ranges) {
    append_code_point(out, r.first);
    if (r.last != r.first) {
      out += '-';
      append_code_point(out, r.last);
    }
  }
}

// Class members (without brackets) of the Unicode forms of \d, \s and \w.
const std::string& digit_members() {
  static const std::string s = "\\p{Nd}";
  return s;
}

const std::string& space_members() {
  static const std::string s = [] {
    auto t = uc::white_space_ranges();
    std::string out;
    append_ranges(out, {t.begin(), t.end()});
    return out;
  }();
  return s;
}

// Alphabetic, marks, decimal digits, connector punctuation and Join_Control: the word characters
// of Unicode's regular-expression guidelines. Alphabetic is letters, letter numbers and
// Other_Alphabetic; the few Other_Alphabetic code points outside L, M and Nl come from our tables.
const std::string& word_members() {
  static const std::string s = [] {
    std::string out = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}";
    auto t = uc::alphabetic_beyond_letters_ranges();
    append_ranges(out, {t.begin(), t.end()});
    return out;
  }();
  return s;
}

const std::string& members_of(char perl) {
  switch (perl) {
    case 'd':
    case 'D':
      return digit_members();
    case 's':
    case 'S':
      return space_members();
    default:
      return word_members();
  }
}

// The stand-alone form of a Perl class (outside brackets).
std::string perl_class_expansion(char perl) {
  switch (perl) {
    case 'd':
      return "\\p{Nd}";
    case 'D':
      return "\\P{Nd}";
    case 's':
    case 'w':
      return "[" + members_of(perl) + "]";
    default:
      return "[^" + members_of(perl) + "]";
  }
}

char to_positive(char perl) {
  return static_cast<char>(perl - 'A' + 'a');
}
bool is_negated_perl(char perl) {
  return perl == 'D' || perl == 'S' || perl == 'W';
}

enum class EscapeKind { literal, perl_class, unicode_group, other };

struct Escape {
  EscapeKind kind;
  std::size_t length;  // bytes of the escape, backslash included
  char32_t code_point = 0;
  char perl = 0;
};

// Reads the escape at p[i] == '\\' the way RE2 does; anything RE2 would refuse is `other`
// (passed through unchanged, so RE2 reports it).
Escape read_escape(std::string_view p, std::size_t i) {
  const std::size_t n = p.size();
  if (i + 1 >= n) return {EscapeKind::other, n - i};
  const char c = p[i + 1];
  switch (c) {
    case 'd':
    case 's':
    case 'w':
    case 'D':
    case 'S':
    case 'W':
      return {EscapeKind::perl_class, 2, 0, c};
    case 'p':
    case 'P': {
      if (i + 2 >= n) return {EscapeKind::other, 2};
      if (p[i + 2] == '{') {
        auto close = p.find('}', i + 3);
        if (close == std::string_view::npos) return {EscapeKind::other, n - i};
        return {EscapeKind::unicode_group, close + 1 - i};
      }
      return {EscapeKind::unicode_group, 2 + uc::char_length(p.substr(i + 2))};
    }
    case 'x': {
      if (i + 2 < n && p[i + 2] == '{') {
        std::size_t j = i + 3;
        char32_t v = 0;
        bool too_big = false;
        while (j < n && hex_value(p[j]) >= 0) {
          v = v * 16 + static_cast<char32_t>(hex_value(p[j]));
          if (v > max_code_point) {
            too_big = true;
            v = max_code_point + 1;
          }
          ++j;
        }
        if (j == i + 3 || j >= n || p[j] != '}' || too_big) return {EscapeKind::other, 2};
        return {EscapeKind::literal, j + 1 - i, v};
      }
      if (i + 3 < n && hex_value(p[i + 2]) >= 0 && hex_value(p[i + 3]) >= 0) {
        return {EscapeKind::literal, 4,
                static_cast<char32_t>(hex_value(p[i + 2]) * 16 + hex_value(p[i + 3]))};
      }
      return {EscapeKind::other, 2};
    }
    case 'a':
      return {EscapeKind::literal, 2, 0x07};
    case 'f':
      return {EscapeKind::literal, 2, 0x0C};
    case 'n':
      return {EscapeKind::literal, 2, 0x0A};
    case 'r':
      return {EscapeKind::literal, 2, 0x0D};
    case 't':
      return {EscapeKind::literal, 2, 0x09};
    case 'v':
      return {EscapeKind::literal, 2, 0x0B};
    default:
      break;
  }
  if (is_octal_digit(c)) {
    // \0 takes up to two more octal digits; \1..\7 only when a second digit follows (a lone
    // one would be a back-reference, which RE2 refuses).
    if (c != '0' && (i + 2 >= n || !is_octal_digit(p[i + 2]))) return {EscapeKind::other, 2};
    std::size_t j = i + 2;
    char32_t v = static_cast<char32_t>(c - '0');
    while (j < n && j < i + 4 && is_octal_digit(p[j]))
      v = v * 8 + static_cast<char32_t>(p[j++] - '0');
    return {EscapeKind::literal, j - i, v};
  }
  if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alpha(c) && !is_ascii_digit(c)) {
    return {EscapeKind::literal, 2, static_cast<char32_t>(c)};
  }
  return {EscapeKind::other, 1 + std::max<std::size_t>(1, uc::char_length(p.substr(i + 1)))};
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view p) : p_(p) {}

  Analysis run() {
    std::size_t i = 0;
    while (i < p_.size()) i = step(i);
    return std::move(a_);
  }

 private:
  void literal(char32_t c) {
    a_.has_literal = true;
    if (uc::is_uppercase(c)) a_.has_uppercase_literal = true;
  }

  void copy(std::size_t from, std::size_t to) {
    a_.rewritten.append(p_.substr(from, to - from));
    a_.display.append(p_.substr(from, to - from));
  }

  // One element outside brackets starting at i; returns the position after it.
  std::size_t step(std::size_t i) {
    const std::size_t n = p_.size();
    const char c = p_[i];
    switch (c) {
      case '\\': {
        if (i + 1 < n && p_[i + 1] == 'Q') return quoted(i);
        Escape e = read_escape(p_, i);
        if (e.kind == EscapeKind::perl_class) {
          a_.rewritten += perl_class_expansion(e.perl);
          a_.display.append(p_.substr(i, e.length));
          return i + e.length;
        }
        if (e.kind == EscapeKind::literal) {
          literal(e.code_point);
          if (e.code_point == '\n') a_.has_line_feed_literal = true;
        }
        copy(i, i + e.length);
        return i + e.length;
      }
      case '[':
        return bracket(i);
      case '(':
        return group_open(i);
      case '{': {
        std::size_t end = repetition_end(i);
        if (end == 0) {
          literal('{');
          end = i + 1;
        }
        copy(i, end);
        return end;
      }
      case '*':
      case '+':
      case '?':
      case '|':
      case ')':
      case '^':
      case '$':
      case '.':
        copy(i, i + 1);
        return i + 1;
      default: {
        auto d = uc::decode(p_.substr(i));
        if (d.valid) {
          literal(d.value);
          if (d.value == '\n') a_.has_line_feed_literal = true;
        }
        copy(i, i + d.length);
        return i + d.length;
      }
    }
  }

  // \Q...\E: everything up to \E (or the end) is literal.
  std::size_t quoted(std::size_t i) {
    std::size_t end = p_.find("\\E", i + 2);
    std::size_t body_end = end == std::string_view::npos ? p_.size() : end;
    std::string_view body = p_.substr(i + 2, body_end - (i + 2));
    while (!body.empty()) {
      auto d = uc::decode(body);
      if (d.valid) {
        literal(d.value);
        if (d.value == '\n') a_.has_line_feed_literal = true;
      }
      body.remove_prefix(d.length);
    }
    std::size_t next = end == std::string_view::npos ? p_.size() : end + 2;
    copy(i, next);
    return next;
  }

  // {n}, {n,} or {n,m}: a repetition; returns its end, or 0 when the brace is a literal.
  std::size_t repetition_end(std::size_t i) const {
    std::size_t j = i + 1;
    auto digits = [&] {
      std::size_t start = j;
      while (j < p_.size() && is_ascii_digit(p_[j])) ++j;
      return j > start;
    };
    if (!digits()) return 0;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      digits();
    }
    if (j < p_.size() && p_[j] == '}') return j + 1;
    return 0;
  }

  std::size_t group_open(std::size_t i) {
    const std::size_t n = p_.size();
    if (i + 1 >= n || p_[i + 1] != '?') {
      copy(i, i + 1);
      return i + 1;
    }
    auto name_end = [&](std::size_t from) {
      auto gt = p_.find('>', from);
      return gt == std::string_view::npos ? n : gt + 1;
    };
    if (p_.substr(i, 4) == "(?P<") {
      std::size_t end = name_end(i + 4);
      copy(i, end);
      return end;
    }
    if (p_.substr(i, 3) == "(?<" && i + 3 < n && p_[i + 3] != '=' && p_[i + 3] != '!') {
      // RE2 of this vintage knows only the (?P<name> spelling.
      std::size_t end = name_end(i + 3);
      a_.rewritten += "(?P<";
      a_.display += "(?P<";
      a_.rewritten.append(p_.substr(i + 3, end - (i + 3)));
      a_.display.append(p_.substr(i + 3, end - (i + 3)));
      return end;
    }
    // Flag groups (?i) and (?i: — the letters are no literals.
    std::size_t j = i + 2;
    while (j < n && (is_ascii_alpha(p_[j]) || p_[j] == '-')) ++j;
    if (j < n && (p_[j] == ')' || p_[j] == ':')) ++j;
    copy(i, j);
    return j;
  }

  // A bracket expression starting at p[i] == '['.
  std::size_t bracket(std::size_t i) {
    const std::size_t n = p_.size();
    std::size_t j = i + 1;
    bool negated = false;
    if (j < n && p_[j] == '^') {
      negated = true;
      ++j;
    }
    std::string members;
    std::vector<char> negated_perl;    // \D, \S, \W met in this bracket
    std::vector<uc::CodeRange> plain;  // characters and ranges
    bool only_plain = true;            // no other kind of member
    bool first = true;
    std::size_t count = 0;
    std::size_t line_feed_only = 0;  // members that are exactly the line feed
    // Anything this reader cannot follow goes to RE2 unchanged, to be refused there.
    auto give_up = [&] {
      copy(i, n);
      return n;
    };
    while (j < n && (p_[j] != ']' || first)) {
      first = false;
      ++count;
      if (p_[j] == '[' && j + 1 < n && p_[j + 1] == ':') {
        auto close = p_.find(":]", j + 2);
        if (close != std::string_view::npos) {
          members.append(p_.substr(j, close + 2 - j));
          only_plain = false;
          j = close + 2;
          continue;
        }
      }
      char32_t lo;
      std::size_t lo_end;
      if (p_[j] == '\\') {
        Escape e = read_escape(p_, j);
        if (e.kind == EscapeKind::perl_class) {
          if (is_negated_perl(e.perl)) {
            negated_perl.push_back(e.perl);
          } else {
            members += members_of(e.perl);
            only_plain = false;
          }
          j += e.length;
          continue;
        }
        if (e.kind != EscapeKind::literal) {
          members.append(p_.substr(j, e.length));
          only_plain = false;
          j += e.length;
          continue;
        }
        lo = e.code_point;
        lo_end = j + e.length;
      } else {
        auto d = uc::decode(p_.substr(j));
        if (!d.valid) return give_up();
        lo = d.value;
        lo_end = j + d.length;
      }
      char32_t hi = lo;
      std::size_t end = lo_end;
      if (lo_end + 1 < n && p_[lo_end] == '-' && p_[lo_end + 1] != ']') {
        std::size_t h = lo_end + 1;
        if (p_[h] == '\\') {
          Escape e = read_escape(p_, h);
          if (e.kind != EscapeKind::literal) return give_up();
          hi = e.code_point;
          end = h + e.length;
        } else {
          auto d = uc::decode(p_.substr(h));
          if (!d.valid) return give_up();
          hi = d.value;
          end = h + d.length;
        }
        if (hi < lo) return give_up();
      }
      literal(lo);
      if (hi != lo) literal(hi);
      if (lo == '\n' && hi == '\n') ++line_feed_only;
      plain.push_back({lo, hi});
      // An unescaped '-' could join a neighbour into a range once a member beside it is
      // rewritten or taken out ([\s-z], [a\D-z]).
      if (p_[j] == '-') {
        members += "\\-";
        members.append(p_.substr(j + 1, end - j - 1));
      } else {
        members.append(p_.substr(j, end - j));
      }
      j = end;
    }
    if (j >= n) return give_up();
    ++j;  // ']'
    a_.display.append(p_.substr(i, j - i));
    if (!negated && count > 0 && line_feed_only == count) a_.has_line_feed_literal = true;

    if (negated_perl.empty()) {
      a_.rewritten += negated ? "[^" : "[";
      a_.rewritten += members;
      a_.rewritten += ']';
      return j;
    }
    if (!negated) {
      // [\Da] is "not a digit, or a": an alternation of one-character matchers.
      std::string out = "(?:";
      bool any = false;
      if (!members.empty()) {
        out += members.front() == '^' ? "[\\" : "[";
        out += members;
        out += ']';
        any = true;
      }
      for (char perl : negated_perl) {
        if (any) out += '|';
        out += perl_class_expansion(perl);
        any = true;
      }
      out += ')';
      a_.rewritten += out;
      return j;
    }
    if (members.empty() && negated_perl.size() == 1) {
      a_.rewritten += perl_class_expansion(to_positive(negated_perl.front()));
      return j;
    }
    bool only_s = std::all_of(negated_perl.begin(), negated_perl.end(),
                              [](char perl) { return perl == 'S'; });
    if (only_s && only_plain) {
      // [^\S\n] is white space less the listed characters; white space has no case, so the
      // difference holds under (?i) too.
      std::vector<uc::CodeRange> left;
      for (auto r : uc::white_space_ranges()) {
        for (char32_t c = r.first; c <= r.last; ++c) {
          bool listed = std::any_of(plain.begin(), plain.end(), [c](const uc::CodeRange& m) {
            return m.first <= c && c <= m.last;
          });
          if (listed) continue;
          if (!left.empty() && left.back().last + 1 == c) {
            left.back().last = c;
          } else {
            left.push_back({c, c});
          }
        }
      }
      if (left.empty()) {
        a_.rewritten += "[^\\x00-\\x{10FFFF}]";  // matches nothing
      } else {
        a_.rewritten += '[';
        append_ranges(a_.rewritten, left);
        a_.rewritten += ']';
      }
      return j;
    }
    if (!a_.error) a_.error = ErrorCode::unsupported_class;
    a_.rewritten.append(p_.substr(i, j - i));
    return j;
  }

  std::string_view p_;
  Analysis a_;
};

}  // namespace

Analysis analyse(std::string_view pattern) {
  return Rewriter(pattern).run();
}

}  // namespace platform::regex::detail
