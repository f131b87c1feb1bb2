#include "prefilter.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SKELDA_AVX2 1
#endif

namespace skelda::search::detail {

namespace {

using Set = std::vector<std::string>;

// Sets grow by cross products: beyond these bounds a node's strings are no longer tracked.
constexpr std::size_t max_set = 16;
constexpr std::size_t max_literal = 256;

// What is known of the strings one piece of a pattern matches.
struct Info {
  std::optional<Set> exact;     // every string it matches, when there are few
  std::optional<Set> required;  // one of these stands in every string it matches
};

// Longer shortest member first, then fewer members; an empty member makes a set useless.
bool better(const Set& a, const std::optional<Set>& b) {
  auto shortest = [](const Set& s) {
    std::size_t n = SIZE_MAX;
    for (const auto& x : s) n = std::min(n, x.size());
    return s.empty() ? 0 : n;
  };
  if (shortest(a) == 0) return false;
  if (!b) return true;
  std::size_t la = shortest(a), lb = shortest(*b);
  return la != lb ? la > lb : a.size() < b->size();
}

void dedupe(Set& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

std::optional<Set> cross(const Set& a, const Set& b) {
  if (a.size() * b.size() > max_set) return std::nullopt;
  Set out;
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x.size() + y.size() > max_literal) return std::nullopt;
      out.push_back(x + y);
    }
  }
  dedupe(out);
  return out;
}

// Sets `required` to `exact` where that is the better filter.
Info settle(Info i) {
  if (i.exact && better(*i.exact, i.required)) i.required = i.exact;
  return i;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A recursive descent over the pattern that understands just enough to know which strings must
// occur. `ok_` turns false at anything it does not follow; the result is then unused.
class Analyzer {
 public:
  explicit Analyzer(std::string_view p) : p_(p) {}

  std::optional<Set> run() {
    Info root = alternation(0);
    if (!ok_ || i_ != p_.size() || !root.required) return std::nullopt;
    return root.required;
  }

 private:
  std::string_view p_;
  std::size_t i_ = 0;
  bool ok_ = true;

  bool at_end() const { return i_ >= p_.size(); }
  char peek() const { return p_[i_]; }
  Info fail() {
    ok_ = false;
    return {};
  }

  Info alternation(int depth) {
    if (depth > 64) return fail();
    std::vector<Info> branches;
    branches.push_back(concat(depth));
    while (ok_ && !at_end() && peek() == '|') {
      ++i_;
      branches.push_back(concat(depth));
    }
    if (!ok_) return {};
    if (branches.size() == 1) return std::move(branches.front());
    Info out;
    out.exact.emplace();
    out.required.emplace();
    for (auto& b : branches) {
      if (out.exact && b.exact) {
        out.exact->insert(out.exact->end(), b.exact->begin(), b.exact->end());
        if (out.exact->size() > max_set) out.exact.reset();
      } else {
        out.exact.reset();
      }
      if (out.required && b.required) {
        out.required->insert(out.required->end(), b.required->begin(), b.required->end());
        if (out.required->size() > max_set) out.required.reset();
      } else {
        out.required.reset();
      }
    }
    if (out.exact) dedupe(*out.exact);
    if (out.required) dedupe(*out.required);
    return settle(std::move(out));
  }

  Info concat(int depth) {
    std::vector<Info> items;
    while (ok_ && !at_end() && peek() != '|' && peek() != ')') items.push_back(repeated(depth));
    if (!ok_) return {};
    Info out;
    // Runs of pieces with known strings give the strings of the run; every piece's own
    // requirement is a candidate too. The best candidate is the requirement of the whole.
    std::optional<Set> run = Set{""};
    auto flush = [&] {
      if (run && better(*run, out.required)) out.required = run;
      run = Set{""};
    };
    out.exact = Set{""};
    for (auto& it : items) {
      if (out.exact) out.exact = it.exact ? cross(*out.exact, *it.exact) : std::nullopt;
      if (it.required && better(*it.required, out.required)) out.required = it.required;
      if (!it.exact) {
        flush();
        continue;
      }
      auto joined = cross(*run, *it.exact);
      if (!joined) {
        flush();
        joined = cross(*run, *it.exact);
      }
      run = std::move(joined);
    }
    flush();
    return settle(std::move(out));
  }

  Info repeated(int depth) {
    Info a = atom(depth);
    if (!ok_ || at_end()) return a;
    char c = peek();
    std::size_t min = 1;
    if (c == '*' || c == '?') {
      ++i_;
      min = 0;
    } else if (c == '+') {
      ++i_;
    } else if (c == '{') {
      auto close = p_.find('}', i_);
      if (close == std::string_view::npos) return fail();
      std::string_view body = p_.substr(i_ + 1, close - i_ - 1);
      auto comma = body.find(',');
      std::string_view lo = body.substr(0, comma);
      if (lo.empty() || !std::all_of(lo.begin(), lo.end(), is_digit)) return fail();
      if (comma != std::string_view::npos) {
        std::string_view hi = body.substr(comma + 1);
        if (!std::all_of(hi.begin(), hi.end(), is_digit)) return fail();
      }
      min = lo.find_first_not_of('0') == std::string_view::npos ? 0 : 1;
      i_ = close + 1;
    } else {
      return a;
    }
    if (!at_end() && peek() == '?') ++i_;  // lazy: the same strings
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '{')) return fail();
    Info out;
    if (min > 0) out.required = a.required;  // a repeated piece stands at least once
    return out;
  }

  Info literal(std::string s) {
    Info out;
    out.exact = Set{s};
    out.required = Set{std::move(s)};
    return out;
  }

  Info atom(int depth) {
    char c = peek();
    switch (c) {
      case '(': {
        ++i_;
        if (!at_end() && peek() == '?') {
          // Only plain and named groups; inline flags change what the letters match.
          if (p_.substr(i_).starts_with("?:")) {
            i_ += 2;
          } else if (p_.substr(i_).starts_with("?P<") ||
                     (p_.substr(i_).starts_with("?<") && !p_.substr(i_).starts_with("?<=") &&
                      !p_.substr(i_).starts_with("?<!"))) {
            auto close = p_.find('>', i_);
            if (close == std::string_view::npos) return fail();
            i_ = close + 1;
          } else {
            return fail();
          }
        }
        Info inner = alternation(depth + 1);
        if (!ok_ || at_end() || peek() != ')') return fail();
        ++i_;
        return inner;
      }
      case '[':
        return skip_class() ? Info{} : fail();
      case '.':
      case '^':
      case '$':
        ++i_;
        return {};
      case '*':
      case '+':
      case '?':
      case '{':
      case ')':
        return fail();
      case '\\': {
        if (i_ + 1 >= p_.size()) return fail();
        char e = p_[i_ + 1];
        i_ += 2;
        if (static_cast<unsigned char>(e) >= 0x80) return fail();
        if (!is_ascii_alnum(e)) return literal(std::string(1, e));
        if (e == 'Q' || e == 'E') return fail();
        if (e == 'p' || e == 'P' || e == 'x') {
          if (!at_end() && peek() == '{') {
            auto close = p_.find('}', i_);
            if (close == std::string_view::npos) return fail();
            i_ = close + 1;
          } else {
            i_ = std::min(p_.size(), i_ + (e == 'x' ? 2 : 1));
          }
        } else if (is_digit(e)) {
          while (!at_end() && is_digit(peek())) ++i_;
        }
        return {};  // a class, an assertion or a character written as a code
      }
      default: {
        // One whole UTF-8 character.
        auto u = static_cast<unsigned char>(c);
        std::size_t n = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
        if (i_ + n > p_.size()) return fail();
        std::string s(p_.substr(i_, n));
        i_ += n;
        return literal(std::move(s));
      }
    }
  }

  // Steps over a bracket expression, [:name:] members and escapes included.
  bool skip_class() {
    ++i_;
    if (!at_end() && peek() == '^') ++i_;
    if (!at_end() && peek() == ']') ++i_;
    while (!at_end()) {
      char c = peek();
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[' && p_.substr(i_).starts_with("[:")) {
        auto close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return false;
        i_ = close + 2;
        continue;
      }
      ++i_;
    }
    return false;
  }
};

// How often a byte turns up in source text and prose, roughly: the rarest bytes of a needle are
// the ones scanned for.
int byte_rank(unsigned char b) {
  static constexpr std::string_view common =
      " etaoinsrhldcu\n_mfpgwybv,.;()=*/\t-\"'0123456789kxjqz";
  auto k = common.find(static_cast<char>(b));
  if (k != std::string_view::npos) return 255 - static_cast<int>(k);
  if (b >= 'A' && b <= 'Z') return 40;
  return 20;
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Without case, a letter other than k and s matches itself in either case and nothing else (k
// also matches the Kelvin sign, s the long s, each of another length); other ASCII bytes match
// themselves. Such bytes keep their distances in every matching text.
bool foldable(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return false;
  char l = static_cast<char>(c | (is_letter(c) ? 0x20 : 0));
  return l != 'k' && l != 's';
}

bool verify(const char* at, const std::string& bytes, const std::string& fold) {
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (static_cast<char>(at[k] | fold[k]) != bytes[k]) return false;
  }
  return true;
}

#if SKELDA_AVX2
// Thirty-two starts at a time where the processor has AVX2: the first start from `from` on
// that holds the needle, or npos with `from` moved to where the narrower scan goes on.
__attribute__((target("avx2"))) std::size_t scan_avx2(const char* h, std::size_t& from,
                                                      std::size_t last, const std::string& bytes,
                                                      const std::string& fold, std::size_t i1,
                                                      std::size_t i2) {
  const __m256i b1 = _mm256_set1_epi8(bytes[i1]), f1 = _mm256_set1_epi8(fold[i1]);
  const __m256i b2 = _mm256_set1_epi8(bytes[i2]), f2 = _mm256_set1_epi8(fold[i2]);
  std::size_t k = from;  // a local: the stores through `from` would stay in the loop
  while (k + 32 <= last + 1) {
    __m256i v1 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + k + i1)), f1);
    __m256i v2 =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + k + i2)), f2);
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(v1, b1), _mm256_cmpeq_epi8(v2, b2))));
    while (mask != 0) {
      std::size_t at = k + static_cast<std::size_t>(__builtin_ctz(mask));
      if (verify(h + at, bytes, fold)) {
        from = k;
        return at;
      }
      mask &= mask - 1;
    }
    k += 32;
  }
  from = k;
  return std::string_view::npos;
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::vector<std::string> required_literals(std::string_view pattern) {
  auto s = Analyzer(pattern).run();
  if (!s) return {};
  return std::move(*s);
}

std::optional<Prefilter> Prefilter::build(std::string_view pattern, bool ignore_case) {
  constexpr std::size_t min_needle = 3;
  auto lits = required_literals(pattern);
  if (lits.empty() || lits.size() > max_needles) return std::nullopt;
  Prefilter pf;
  for (const auto& lit : lits) {
    Needle n;
    if (!ignore_case) {
      n.bytes = lit;
      n.fold.assign(lit.size(), 0);
    } else {
      // The longest run of bytes that fold to themselves alone.
      std::size_t best = 0, best_len = 0, start = 0;
      for (std::size_t k = 0; k <= lit.size(); ++k) {
        if (k == lit.size() || !foldable(lit[k])) {
          if (k - start > best_len) {
            best = start;
            best_len = k - start;
          }
          start = k + 1;
        }
      }
      for (std::size_t k = best; k < best + best_len; ++k) {
        char c = lit[k];
        bool letter = is_letter(c);
        n.bytes.push_back(static_cast<char>(letter ? (c | 0x20) : c));
        n.fold.push_back(static_cast<char>(letter ? 0x20 : 0));
      }
    }
    if (n.bytes.size() < min_needle) return std::nullopt;
    std::vector<std::size_t> order(n.bytes.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return byte_rank(static_cast<unsigned char>(n.bytes[a])) <
             byte_rank(static_cast<unsigned char>(n.bytes[b]));
    });
    n.i1 = std::min(order[0], order[1]);
    n.i2 = std::max(order[0], order[1]);
    pf.needles_.push_back(std::move(n));
  }
  return pf;
}

std::size_t Prefilter::find_needle(const Needle& n, std::string_view hay, std::size_t from) {
  const std::size_t m = n.bytes.size();
  if (hay.size() < m || from > hay.size() - m) return std::string_view::npos;
  const std::size_t last = hay.size() - m;  // the last start that fits
  const char* h = hay.data();
  std::size_t k = from;
#if SKELDA_AVX2
  if (has_avx2) {
    std::size_t at = scan_avx2(h, k, last, n.bytes, n.fold, n.i1, n.i2);
    if (at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i b1 = _mm_set1_epi8(n.bytes[n.i1]), f1 = _mm_set1_epi8(n.fold[n.i1]);
  const __m128i b2 = _mm_set1_epi8(n.bytes[n.i2]), f2 = _mm_set1_epi8(n.fold[n.i2]);
  // Sixteen starts at a time: both rare bytes in place.
  while (k + 16 <= last + 1) {
    __m128i v1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k + n.i1)), f1);
    __m128i v2 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k + n.i2)), f2);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v1, b1), _mm_cmpeq_epi8(v2, b2))));
    while (mask != 0) {
      std::size_t at = k + static_cast<std::size_t>(__builtin_ctz(mask));
      if (verify(h + at, n.bytes, n.fold)) return at;
      mask &= mask - 1;
    }
    k += 16;
  }
#endif
  const char c1 = n.bytes[n.i1], g1 = n.fold[n.i1];
  for (; k <= last; ++k) {
    if (static_cast<char>(h[k + n.i1] | g1) == c1 && verify(h + k, n.bytes, n.fold)) return k;
  }
  return std::string_view::npos;
}

std::size_t Prefilter::find(std::string_view hay, std::size_t from, Cursor& cur) const {
  std::size_t best = std::string_view::npos;
  for (std::size_t j = 0; j < needles_.size(); ++j) {
    if (!cur.known[j] || (cur.next[j] != std::string_view::npos && cur.next[j] < from)) {
      cur.next[j] = find_needle(needles_[j], hay, from);
      cur.known[j] = true;
    }
    best = std::min(best, cur.next[j]);
  }
  return best;
}

}  // namespace skelda::search::detail
