#include <platform/regex.hpp>

#include <platform/unicode.hpp>

#include <re2/re2.h>

#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "front_end.hpp"

namespace platform::regex {
namespace {

// Unicode classes under (?i) outgrow RE2's default budget of 8 MiB.
constexpr std::int64_t max_mem = 64 << 20;

// The fixed message texts; `compile` errors carry the engine's own text instead.
std::string_view fixed_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::compile:
      return "invalid pattern";
    case ErrorCode::literal_line_feed:
      return literal_line_feed_message;
    case ErrorCode::unsupported_class:
      return "\\D, \\S or \\W inside a negated bracket expression with other members is not "
             "supported";
  }
  return "invalid pattern";
}

Error fixed_error(ErrorCode code) {
  return {code, std::string(fixed_message(code))};
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A null data pointer would make every group look absent.
std::string_view non_null(std::string_view text) {
  return text.data() ? text : std::string_view("");
}

}  // namespace

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

struct Regex::Impl {
  std::string pattern;
  bool ignore_case = false;
  std::unique_ptr<RE2> re;
  std::size_t groups = 1;
  std::vector<std::string> names;

  std::optional<Match> find(std::string_view text, std::size_t start, Captures captures) const {
    text = non_null(text);
    if (start > text.size()) return std::nullopt;
    const std::size_t wanted = captures == Captures::whole ? 1 : groups;
    std::vector<re2::StringPiece> sp(wanted);
    if (!re->Match(re2::StringPiece(text.data(), text.size()), start, text.size(), RE2::UNANCHORED,
                   sp.data(), static_cast<int>(wanted))) {
      return std::nullopt;
    }
    Match m;
    m.groups.reserve(wanted);
    for (const auto& g : sp) {
      if (g.data() == nullptr) {
        m.groups.emplace_back(std::nullopt);
      } else {
        auto begin = static_cast<std::size_t>(g.data() - text.data());
        m.groups.emplace_back(Span{begin, begin + g.size()});
      }
    }
    return m;
  }

  std::optional<Span> find_span(std::string_view text, std::size_t start) const {
    text = non_null(text);
    if (start > text.size()) return std::nullopt;
    re2::StringPiece whole;
    if (!re->Match(re2::StringPiece(text.data(), text.size()), start, text.size(), RE2::UNANCHORED,
                   &whole, 1)) {
      return std::nullopt;
    }
    auto begin = static_cast<std::size_t>(whole.data() - text.data());
    return Span{begin, begin + whole.size()};
  }

  // Calls f(match) for every match left to right until f returns false; `find_at(pos)` gives the
  // match at or after pos (a Match or a Span), `span_of` its span.
  template <class Find, class SpanOf, class F>
  static void each(std::string_view text, Find&& find_at, SpanOf&& span_of, F&& f) {
    text = non_null(text);
    std::size_t pos = 0;
    std::optional<std::size_t> previous_end;
    while (pos <= text.size()) {
      auto m = find_at(pos);
      if (!m) return;
      Span s = span_of(*m);
      if (s.empty()) {
        if (previous_end != s.start && !f(*m)) return;
        // Step one whole character, so that no later match starts inside it.
        std::size_t step = unicode::char_length(text.substr(s.start));
        pos = s.start + (step == 0 ? 1 : step);
      } else {
        if (!f(*m)) return;
        pos = s.end;
      }
      previous_end = s.end;
    }
  }

  template <class F>
  void for_each_match(std::string_view text, Captures captures, F&& f) const {
    each(
        text, [&](std::size_t pos) { return find(text, pos, captures); },
        [](const Match& m) { return m.span(); }, f);
  }
};

Result<Regex> Regex::compile(std::string_view pattern, const Options& options) {
  detail::Analysis a = detail::analyse(pattern);
  if (options.ban_line_feed && a.has_line_feed_literal) {
    return fixed_error(ErrorCode::literal_line_feed);
  }
  if (a.error) return fixed_error(*a.error);

  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  switch (options.case_mode) {
    case CaseMode::sensitive:
      impl->ignore_case = false;
      break;
    case CaseMode::insensitive:
      impl->ignore_case = true;
      break;
    case CaseMode::smart:
      impl->ignore_case = a.has_literal && !a.has_uppercase_literal;
      break;
  }

  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_log_errors(false);
  o.set_max_mem(max_mem);
  o.set_case_sensitive(!impl->ignore_case);
  // Takes the line feed out of every class (\s, [^a], \P{..}); literal ones were refused above.
  o.set_never_nl(options.ban_line_feed);

  std::string full = options.multi_line ? "(?m)" + a.rewritten : a.rewritten;
  impl->re = std::make_unique<RE2>(full, o);
  if (!impl->re->ok()) {
    // The engine quotes pieces of the pattern; show the caller's own text where it fails too.
    RE2 shown(a.display, o);
    return Error{ErrorCode::compile, shown.ok() ? impl->re->error() : shown.error()};
  }
  impl->groups = static_cast<std::size_t>(impl->re->NumberOfCapturingGroups()) + 1;
  impl->names.assign(impl->groups, std::string());
  for (const auto& [index, name] : impl->re->CapturingGroupNames()) {
    if (index >= 0 && static_cast<std::size_t>(index) < impl->groups) {
      impl->names[static_cast<std::size_t>(index)] = name;
    }
  }
  return Regex(std::move(impl));
}

const std::string& Regex::pattern() const noexcept {
  return impl_->pattern;
}
bool Regex::ignores_case() const noexcept {
  return impl_->ignore_case;
}
std::size_t Regex::num_groups() const noexcept {
  return impl_->groups;
}
const std::vector<std::string>& Regex::group_names() const noexcept {
  return impl_->names;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  const auto& named = impl_->re->NamedCapturingGroups();
  auto it = named.find(std::string(name));
  if (it == named.end()) return std::nullopt;
  return static_cast<std::size_t>(it->second);
}

bool Regex::is_match(std::string_view text) const {
  text = non_null(text);
  return impl_->re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                          RE2::UNANCHORED, nullptr, 0);
}

std::optional<Match> Regex::find(std::string_view text, std::size_t start,
                                 Captures captures) const {
  return impl_->find(text, start, captures);
}

std::optional<Span> Regex::find_span(std::string_view text, std::size_t start) const {
  return impl_->find_span(text, start);
}

void Regex::for_each_span(std::string_view text, const std::function<bool(Span)>& fn) const {
  Impl::each(
      text, [&](std::size_t pos) { return impl_->find_span(text, pos); }, [](Span s) { return s; },
      fn);
}

std::vector<Match> Regex::find_all(std::string_view text, Captures captures) const {
  std::vector<Match> out;
  impl_->for_each_match(text, captures, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

namespace {

std::optional<std::string> replace_matches(const Regex& re, std::string_view text,
                                           std::string_view replacement, bool all,
                                           const std::vector<Match>& matches) {
  if (matches.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (const auto& m : matches) {
    Span s = m.span();
    out.append(text.substr(last, s.start - last));
    re.expand(text, m, replacement, out);
    last = s.end;
    if (!all) break;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace

std::optional<std::string> Regex::replace_first(std::string_view text,
                                                std::string_view replacement) const {
  auto m = find(text);
  if (!m) return std::nullopt;
  return replace_matches(*this, text, replacement, false, {*m});
}

std::optional<std::string> Regex::replace_all(std::string_view text,
                                              std::string_view replacement) const {
  return replace_matches(*this, text, replacement, true, find_all(text));
}

void Regex::expand(std::string_view text, const Match& m, std::string_view replacement,
                   std::string& out) const {
  auto insert_group = [&](std::string_view name) {
    std::optional<std::size_t> index;
    if (auto number = group_number(name)) {
      if (!number->overflow && number->value < impl_->groups) {
        index = static_cast<std::size_t>(number->value);
      }
    } else {
      index = group_index(name);
    }
    if (!index) return;
    if (auto g = m.group(*index)) out.append(text.substr(g->start, g->size()));
  };
  const std::size_t n = replacement.size();
  std::size_t i = 0;
  while (i < n) {
    if (replacement[i] != '$') {
      std::size_t next = replacement.find('$', i);
      if (next == std::string_view::npos) next = n;
      out.append(replacement.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 < n && replacement[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (i + 1 < n && replacement[i + 1] == '{') {
      std::size_t close = replacement.find('}', i + 2);
      if (close != std::string_view::npos) {
        insert_group(replacement.substr(i + 2, close - (i + 2)));
        i = close + 1;
        continue;
      }
    } else {
      std::size_t j = i + 1;
      while (j < n && is_name_char(replacement[j])) ++j;
      if (j > i + 1) {
        insert_group(replacement.substr(i + 1, j - (i + 1)));
        i = j;
        continue;
      }
    }
    out += '$';
    ++i;
  }
}

std::optional<BadReference> Regex::check_template(std::string_view replacement) const {
  for (auto& name : template_references(replacement)) {
    if (auto number = group_number(name)) {
      if (number->overflow || number->value >= impl_->groups) {
        return BadReference{std::move(name), true,
                            number->overflow ? std::nullopt : std::optional(number->value)};
      }
    } else if (!group_index(name)) {
      return BadReference{std::move(name), false, std::nullopt};
    }
  }
  return std::nullopt;
}

std::vector<std::string> template_references(std::string_view replacement) {
  std::vector<std::string> names;
  const std::size_t n = replacement.size();
  std::size_t i = 0;
  while (i < n) {
    if (replacement[i] != '$' || i + 1 >= n) {
      ++i;
      continue;
    }
    if (replacement[i + 1] == '$') {
      i += 2;
    } else if (replacement[i + 1] == '{') {
      std::size_t close = replacement.find('}', i + 2);
      if (close == std::string_view::npos) {
        i += 2;
      } else {
        names.emplace_back(replacement.substr(i + 2, close - (i + 2)));
        i = close + 1;
      }
    } else {
      std::size_t j = i + 1;
      while (j < n && is_name_char(replacement[j])) ++j;
      if (j > i + 1) names.emplace_back(replacement.substr(i + 1, j - (i + 1)));
      i = j > i + 1 ? j : i + 1;
    }
  }
  return names;
}

std::optional<GroupNumber> group_number(std::string_view name) noexcept {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  GroupNumber g;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (g.value > (UINT64_MAX - digit) / 10) g.overflow = true;
    if (!g.overflow) g.value = g.value * 10 + digit;
  }
  if (g.overflow) g.value = UINT64_MAX;
  return g;
}

}  // namespace platform::regex
