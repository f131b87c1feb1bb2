#include "glob_compile.hpp"
#include "messages.hpp"

#include <re2/re2.h>
#include <platform/unicode.hpp>

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace skelda::glob {
namespace {

struct Token {
  enum class Type { lit, any, star, rec_prefix, rec_suffix, rec_middle, rec_all, cls, alt };
  Type type;
  std::string text;  // lit: the bytes; cls and alt: the finished expression
};

using Tokens = std::vector<Token>;

struct Range {
  char32_t lo;
  char32_t hi;
};

std::string hex_char(char32_t c) {
  return fmt::format("\\x{{{:X}}}", static_cast<unsigned>(c));
}

class Parser {
 public:
  Parser(std::string_view g, Dialect d) : g_(g), d_(d) {}

  bool parse(Tokens& out) { return parse_seq(out, false); }
  const std::string& error() const { return error_; }

 private:
  std::string_view g_;
  Dialect d_;
  std::size_t i_ = 0;
  std::string error_;

  static void push_lit(Tokens& out, std::string_view bytes) {
    if (!out.empty() && out.back().type == Token::Type::lit) {
      out.back().text.append(bytes);
    } else {
      out.push_back({Token::Type::lit, std::string(bytes)});
    }
  }

  // One UTF-8 character at i_ (ill-formed bytes count one each).
  std::string_view take_char() {
    auto dec = platform::unicode::decode(g_.substr(i_));
    std::size_t len = dec.length == 0 ? 1 : dec.length;
    auto s = g_.substr(i_, len);
    i_ += len;
    return s;
  }

  bool parse_seq(Tokens& out, bool in_alt) {
    while (i_ < g_.size()) {
      char c = g_[i_];
      if (in_alt && (c == ',' || c == '}')) return true;
      switch (c) {
        case '\\':
          if (i_ + 1 >= g_.size()) {
            error_ = msg::dangling_escape();
            return false;
          }
          ++i_;
          push_lit(out, take_char());
          break;
        case '?':
          ++i_;
          out.push_back({Token::Type::any, {}});
          break;
        case '*':
          parse_stars(out, in_alt);
          break;
        case '[':
          if (!parse_class(out)) return false;
          break;
        case '{':
          if (d_ != Dialect::filter) {
            push_lit(out, take_char());
            break;
          }
          if (in_alt) {
            error_ = msg::nested_alternates();
            return false;
          }
          if (!parse_alt(out)) return false;
          break;
        default:
          push_lit(out, take_char());
      }
    }
    return true;
  }

  void parse_stars(Tokens& out, bool in_alt) {
    std::size_t start = i_;
    std::size_t j = i_;
    while (j < g_.size() && g_[j] == '*') ++j;
    i_ = j;
    bool comp_start = start == 0 || g_[start - 1] == '/';
    bool comp_end = j == g_.size() || g_[j] == '/';
    bool last_is_slash = !out.empty() && out.back().type == Token::Type::lit &&
                         !out.back().text.empty() && out.back().text.back() == '/';
    if (j - start >= 2 && comp_start && comp_end && !in_alt) {
      if (start == 0 && j == g_.size()) {
        out.push_back({Token::Type::rec_all, {}});
        return;
      }
      if (start == 0) {
        out.push_back({Token::Type::rec_prefix, {}});
        ++i_;  // the '/'
        return;
      }
      if (last_is_slash) {
        out.back().text.pop_back();
        if (out.back().text.empty()) out.pop_back();
        if (j == g_.size()) {
          out.push_back({Token::Type::rec_suffix, {}});
        } else {
          out.push_back({Token::Type::rec_middle, {}});
          ++i_;
        }
        return;
      }
    }
    // Not a whole component: any run of stars is one '*'.
    if (out.empty() || out.back().type != Token::Type::star) out.push_back({Token::Type::star, {}});
  }

  bool read_class_char(char32_t& c) {
    if (g_[i_] == '\\') {
      if (i_ + 1 >= g_.size()) {
        error_ = msg::unclosed_class();
        return false;
      }
      ++i_;
    }
    auto dec = platform::unicode::decode(g_.substr(i_));
    c = dec.value;
    i_ += dec.length == 0 ? 1 : dec.length;
    return true;
  }

  bool parse_class(Tokens& out) {
    ++i_;  // '['
    bool negated = false;
    if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
      negated = true;
      ++i_;
    }
    std::vector<Range> ranges;
    bool first = true;
    while (true) {
      if (i_ >= g_.size()) {
        error_ = msg::unclosed_class();
        return false;
      }
      if (g_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      char32_t lo = 0;
      if (!read_class_char(lo)) return false;
      char32_t hi = lo;
      if (i_ + 1 < g_.size() && g_[i_] == '-' && g_[i_ + 1] != ']') {
        ++i_;
        if (!read_class_char(hi)) return false;
        if (hi < lo) {
          error_ = msg::invalid_range(platform::unicode::encode(lo), platform::unicode::encode(hi));
          return false;
        }
      }
      ranges.push_back({lo, hi});
    }
    if (d_ == Dialect::ignore) {
      // A class never matches the separator: take '/' out of every range.
      std::vector<Range> split;
      for (auto r : ranges) {
        if (r.lo <= U'/' && U'/' <= r.hi) {
          if (r.lo < U'/') split.push_back({r.lo, U'/' - 1});
          if (r.hi > U'/') split.push_back({U'/' + 1, r.hi});
        } else {
          split.push_back(r);
        }
      }
      ranges = std::move(split);
      if (negated) ranges.push_back({U'/', U'/'});
    }
    std::string re;
    if (ranges.empty()) {
      re = negated ? "(?s:.)" : "[^\\x00-\\x{10FFFF}]";
    } else {
      re = negated ? "[^" : "[";
      for (auto r : ranges) {
        re += hex_char(r.lo);
        if (r.hi != r.lo) {
          re += '-';
          re += hex_char(r.hi);
        }
      }
      re += "]";
    }
    out.push_back({Token::Type::cls, std::move(re)});
    return true;
  }

  bool parse_alt(Tokens& out) {
    ++i_;  // '{'
    std::string re = "(?:";
    bool first = true;
    while (true) {
      Tokens alt;
      if (!parse_seq(alt, true)) return false;
      if (i_ >= g_.size()) {
        error_ = msg::unclosed_alternates();
        return false;
      }
      if (!first) re += "|";
      first = false;
      re += emit(alt, d_);
      char c = g_[i_++];
      if (c == '}') break;
    }
    re += ")";
    out.push_back({Token::Type::alt, std::move(re)});
    return true;
  }

 public:
  static std::string emit(const Tokens& toks, Dialect d) {
    std::string re;
    bool filter = d == Dialect::filter;
    for (const auto& t : toks) {
      switch (t.type) {
        case Token::Type::lit:
          re += RE2::QuoteMeta(t.text);
          break;
        case Token::Type::any:
          re += filter ? "(?s:.)" : "[^/]";
          break;
        case Token::Type::star:
          re += filter ? "(?s:.*)" : "[^/]*";
          break;
        case Token::Type::rec_prefix:
          re += "(?s:.*/)?";
          break;
        case Token::Type::rec_suffix:
          re += "/(?s:.*)";
          break;
        case Token::Type::rec_middle:
          re += "/(?s:.*/)?";
          break;
        case Token::Type::rec_all:
          re += "(?s:.*)";
          break;
        case Token::Type::cls:
        case Token::Type::alt:
          re += t.text;
          break;
      }
    }
    return re;
  }
};

}  // namespace

Compiled compile_glob(std::string_view glob, Dialect dialect) {
  Compiled c;
  Parser p(glob, dialect);
  Tokens toks;
  if (!p.parse(toks)) {
    c.error = p.error();
    return c;
  }
  c.regex = Parser::emit(toks, dialect);
  using T = Token::Type;
  auto is = [&](std::initializer_list<T> types) {
    if (toks.size() != types.size()) return false;
    std::size_t k = 0;
    for (auto t : types) {
      if (toks[k++].type != t) return false;
    }
    return true;
  };
  bool filter = dialect == Dialect::filter;
  if (toks.empty()) {
    c.kind = Compiled::Kind::exact;
  } else if (is({T::lit})) {
    c.kind = Compiled::Kind::exact;
    c.literal = toks[0].text;
  } else if (is({T::star, T::lit}) && (filter || toks[1].text.find('/') == std::string::npos)) {
    // In the ignore dialect only a basename is matched this way (the caller knows).
    c.kind = Compiled::Kind::suffix;
    c.literal = toks[1].text;
  } else if (is({T::rec_prefix, T::star, T::lit}) && filter) {
    c.kind = Compiled::Kind::suffix;
    c.literal = toks[2].text;
  } else if (is({T::rec_prefix, T::lit})) {
    c.kind = Compiled::Kind::any_dir_name;
    c.literal = toks[1].text;
  } else if (is({T::lit, T::rec_suffix})) {
    c.kind = Compiled::Kind::under_dir;
    c.literal = toks[0].text;
  } else if (is({T::rec_all})) {
    c.kind = Compiled::Kind::everything;
  } else {
    c.kind = Compiled::Kind::regex;
  }
  return c;
}

}  // namespace skelda::glob
