// The fourteen operations, run by apply_subcommand on resolved line numbers.
#include <ordane/engine.hpp>

#include "messages.hpp"
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace ordane::engine {

using parse::Subcommand;
namespace re = platform::regex;

namespace {

Line new_line(std::string text) {
  Line l;
  l.text = std::move(text);
  l.modified = true;
  return l;
}

void note_deleted(std::set<std::uint64_t>& deleted, const Line& line) {
  if (line.origin) deleted.insert(*line.origin);
}

// Puts `fresh` into `lines` before position `pos`.
void put(LineSeq& lines, std::size_t pos, std::vector<Line>& fresh) {
  lines.insert(pos, std::move(fresh));
}

// Reference names of a replacement, scanned as s tests them: "$$" is skipped, "${name}" up to
// the next '}', "${" without one is passed over, "$name" is the longest [A-Za-z0-9_] run.
std::vector<std::string_view> reference_names(std::string_view rep) {
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < rep.size()) {
    if (rep[i] != '$') {
      ++i;
      continue;
    }
    if (i + 1 >= rep.size()) break;
    const char next = rep[i + 1];
    if (next == '$') {
      i += 2;
    } else if (next == '{') {
      const auto close = rep.find('}', i + 2);
      if (close == std::string_view::npos) {
        i += 2;
      } else {
        names.push_back(rep.substr(i + 2, close - i - 2));
        i = close + 1;
      }
    } else {
      std::size_t j = i + 1;
      while (j < rep.size()) {
        const char c = rep[j];
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) break;
        ++j;
      }
      if (j > i + 1) names.push_back(rep.substr(i + 1, j - i - 1));
      i = j == i + 1 ? i + 1 : j;
    }
  }
  return names;
}

std::vector<std::string> split_pieces(std::string_view s) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto lf = s.find('\n');
    pieces.emplace_back(s.substr(0, lf));
    if (lf == std::string_view::npos) return pieces;
    s.remove_prefix(lf + 1);
  }
}

}  // namespace

Result<re::Regex> build_regex(std::string_view pattern, bool case_insensitive) {
  re::Options options;
  options.case_mode = case_insensitive ? re::CaseMode::insensitive : re::CaseMode::sensitive;
  auto compiled = re::Regex::compile(pattern, options);
  if (!compiled) return msg::invalid_regex(compiled.error().msg);
  return std::move(*compiled);
}

Result<void> verify_template(std::size_t groups, const std::set<std::string, std::less<>>& names,
                             std::string_view name) {
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number beyond 64 bits can name no group; it is reported by its text like a bad name.
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
      return msg::group_name_unknown(name);
    }
    if (n >= groups) return msg::group_number_too_large(n, groups);
    return {};
  }
  if (names.find(name) == names.end()) return msg::group_name_unknown(name);
  return {};
}

std::string join_strings(std::string_view a, std::string_view b) {
  b = text::trim_start(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  const text::Char last = text::decode(a, text::last_char_start(a));
  if (!(last.valid && text::is_white_space(last.cp))) out.push_back(' ');
  out.append(b);
  return out;
}

Result<void> Engine::insert_before(std::uint64_t n, std::span<const std::string> texts) {
  if (n > lines.size()) return msg::address_out_of_range(n, lines.size());
  const std::size_t pos = n == 0 ? 0 : static_cast<std::size_t>(n - 1);
  std::vector<Line> fresh;
  fresh.reserve(texts.size());
  for (const auto& t : texts) fresh.push_back(new_line(t));
  put(lines, pos, fresh);
  return {};
}

namespace {

// Every operation, with the engine it works on; one member per operation.
class Ops {
 public:
  Ops(Engine& e, std::uint64_t start, std::uint64_t end, bool is_range, bool report)
      : e_(e), start_(start), end_(end), is_range_(is_range), report_(report) {}

  Result<void> operator()(const Subcommand::Delete&) {
    auto r = range();
    if (!r) return r.error();
    for (std::size_t i = r->first; i <= r->last; ++i) note_deleted(e_.deleted, e_.lines[i]);
    erase(r->first, r->last + 1);
    return {};
  }

  Result<void> operator()(const Subcommand::Substitute& s) {
    auto r = range();
    if (!r) return r.error();
    auto rx = build_regex(s.pattern, s.case_insensitive);
    if (!rx) return rx.error();
    std::set<std::string, std::less<>> names;
    for (const auto& n : rx->group_names()) {
      if (!n.empty()) names.insert(n);
    }
    for (const auto name : reference_names(s.replacement)) {
      if (auto ok = verify_template(rx->num_groups(), names, name); !ok) return ok;
    }
    const auto replace = [&](std::string_view t) {
      return s.global ? rx->replace_all(t, s.replacement) : rx->replace_first(t, s.replacement);
    };
    bool matched = false;
    const bool multi_line =
        s.pattern.find('\n') != std::string::npos || s.replacement.find('\n') != std::string::npos;
    if (!multi_line) {
      for (std::size_t i = r->first; i <= r->last; ++i) {
        Line& line = e_.lines[i];
        auto out = replace(line.text);
        if (!out) continue;
        matched = true;
        if (*out != line.text) {
          line.text = std::move(*out);
          line.modified = true;
        }
      }
    } else {
      std::string joined;
      for (std::size_t i = r->first; i <= r->last; ++i) {
        if (i != r->first) joined.push_back('\n');
        joined += e_.lines[i].text;
      }
      if (auto out = replace(joined)) {
        matched = true;
        if (*out != joined) replace_range_by_pieces(r->first, r->last, split_pieces(*out));
      }
    }
    if (!matched && report_) return msg::no_match(s.pattern, start_, end_);
    return {};
  }

  Result<void> operator()(const Subcommand::Transliterate& y) {
    auto r = range();
    if (!r) return r.error();
    std::unordered_map<char32_t, std::string> map;
    for (std::size_t i = 0, j = 0; i < y.source.size() && j < y.dest.size();) {
      const text::Char a = text::decode(y.source, i);
      const text::Char b = text::decode(y.dest, j);
      // Later pairs of the same source character win.
      if (a.valid) map[a.cp] = std::string(y.dest.substr(j, b.len));
      i += a.len;
      j += b.len;
    }
    if (map.empty()) return {};
    for (std::size_t k = r->first; k <= r->last; ++k) {
      Line& line = e_.lines[k];
      std::string out;
      out.reserve(line.text.size());
      for (std::size_t i = 0; i < line.text.size();) {
        const text::Char c = text::decode(line.text, i);
        const auto it = c.valid ? map.find(c.cp) : map.end();
        if (it != map.end()) {
          out += it->second;
        } else {
          out.append(line.text, i, c.len);  // invalid bytes are kept as they are
        }
        i += c.len;
      }
      if (out != line.text) {
        line.text = std::move(out);
        line.modified = true;
      }
    }
    return {};
  }

  Result<void> operator()(const Subcommand::Append& a) {
    std::uint64_t pos = 0;
    if (start_ != 0) {
      if (end_ > e_.lines.size()) return msg::address_out_of_range(end_, e_.lines.size());
      pos = end_;
    }
    // Inserting before line pos+1 is inserting after line pos.
    return insert_at(static_cast<std::size_t>(pos), a.lines);
  }

  Result<void> operator()(const Subcommand::Insert& i) { return e_.insert_before(start_, i.lines); }

  Result<void> operator()(const Subcommand::Change& c) {
    auto r = range();
    if (!r) return r.error();
    const std::size_t removed = r->last - r->first + 1;
    std::vector<Line> fresh;
    fresh.reserve(c.lines.size());
    for (std::size_t k = 0; k < c.lines.size(); ++k) {
      Line l = new_line(c.lines[k]);
      if (c.lines.size() == removed) l.call_start = e_.lines[r->first + k].call_start;
      fresh.push_back(std::move(l));
    }
    for (std::size_t i = r->first; i <= r->last; ++i) note_deleted(e_.deleted, e_.lines[i]);
    erase(r->first, r->last + 1);
    put(e_.lines, r->first, fresh);
    return {};
  }

  Result<void> operator()(const Subcommand::Join&) {
    if (is_range_) {
      auto r = range();
      if (!r) return r.error();
      if (r->first == r->last) return {};
      std::string joined = e_.lines[r->first].text;
      for (std::size_t i = r->first + 1; i <= r->last; ++i) {
        joined = join_strings(joined, e_.lines[i].text);
      }
      set_text(e_.lines[r->first], std::move(joined));
      for (std::size_t i = r->first + 1; i <= r->last; ++i) note_deleted(e_.deleted, e_.lines[i]);
      erase(r->first + 1, r->last + 1);
      return {};
    }
    if (start_ == 0) return msg::join_address_zero();
    if (e_.lines.size() < 2) return msg::join_too_few_lines();
    if (start_ >= e_.lines.size()) return msg::join_no_next_line();
    const auto at = static_cast<std::size_t>(start_ - 1);
    set_text(e_.lines[at], join_strings(e_.lines[at].text, e_.lines[at + 1].text));
    note_deleted(e_.deleted, e_.lines[at + 1]);
    erase(at + 1, at + 2);
    return {};
  }

  Result<void> operator()(const Subcommand::Move& m) {
    auto d = destination(m.dest);
    if (!d) return d.error();
    auto r = range();
    if (!r) return r.error();
    if (*d > e_.lines.size()) return msg::destination_out_of_range(*d, e_.lines.size());
    if (*d >= start_ && *d <= end_) return msg::destination_within_range();
    const std::size_t count = r->last - r->first + 1;
    std::vector<Line> moved = e_.lines.take(r->first, r->last + 1);
    for (auto& l : moved) l.modified = true;
    const std::size_t pos =
        *d < start_ ? static_cast<std::size_t>(*d) : static_cast<std::size_t>(*d) - count;
    put(e_.lines, pos, moved);
    return {};
  }

  Result<void> operator()(const Subcommand::Copy& t) {
    auto d = destination(t.dest);
    if (!d) return d.error();
    auto r = range();
    if (!r) return r.error();
    if (*d > e_.lines.size()) return msg::destination_out_of_range(*d, e_.lines.size());
    std::vector<Line> copies;
    copies.reserve(r->last - r->first + 1);
    for (std::size_t i = r->first; i <= r->last; ++i) copies.push_back(new_line(e_.lines[i].text));
    put(e_.lines, static_cast<std::size_t>(*d), copies);
    return {};
  }

  Result<void> operator()(const Subcommand::Global& g) {
    auto r = range();
    if (!r) return r.error();
    auto rx = build_regex(g.pattern, false);
    if (!rx) return rx.error();
    clear_marks(r->first);
    for (std::size_t i = r->first; i <= r->last; ++i) {
      Line& line = e_.lines[i];
      line.mark = rx->is_match(line.text) != g.invert;
      if (line.mark) ++e_.marked;
    }
    // Marks travel with their lines, so lines the subcommand inserts or moves are not revisited.
    // No line before the range is marked, and the walk ends with the last mark.
    for (std::size_t p = r->first; e_.marked > 0 && p < e_.lines.size();) {
      Line& line = e_.lines[p];
      if (!line.mark) {
        ++p;
        continue;
      }
      line.mark = false;
      --e_.marked;
      if (auto res = e_.apply_subcommand(p + 1, p + 1, false, *g.sub, false); !res) return res;
    }
    clear_marks(r->first);
    return {};
  }

  Result<void> operator()(const Subcommand::Indent& in) {
    auto r = range();
    if (!r) return r.error();
    if (in.count == 0 || e_.sw == 0) return {};
    if (in.count > max_indent_prefix / e_.sw) {
      return msg::indent_too_long(in.count, e_.sw, max_indent_prefix);
    }
    const std::string prefix(static_cast<std::size_t>(in.count * e_.sw), ' ');
    for (std::size_t i = r->first; i <= r->last; ++i) {
      Line& line = e_.lines[i];
      line.text.insert(0, prefix);
      line.modified = true;
    }
    return {};
  }

  Result<void> operator()(const Subcommand::Dedent& de) {
    auto r = range();
    if (!r) return r.error();
    if (de.count == 0 || e_.sw == 0) return {};
    for (std::size_t i = r->first; i <= r->last; ++i) {
      Line& line = e_.lines[i];
      std::string_view t = line.text;
      // Each round removes something or stops, so a huge count ends with the text.
      for (std::uint64_t k = 0; k < de.count && !t.empty(); ++k) {
        if (t.front() == '\t') {
          t.remove_prefix(1);
        } else if (t.front() == ' ') {
          std::size_t n = 0;
          while (n < t.size() && n < e_.sw && t[n] == ' ') ++n;
          t.remove_prefix(n);
        } else {
          break;
        }
      }
      if (t.size() != line.text.size()) {
        line.text.erase(0, line.text.size() - t.size());
        line.modified = true;
      }
    }
    return {};
  }

  Result<void> operator()(const Subcommand::Sort&) {
    auto r = range();
    if (!r) return r.error();
    if (r->first == r->last) return {};
    const auto by_text = [](const Line& x, const Line& y) { return x.text < y.text; };
    std::vector<Line> range_lines = e_.lines.take(r->first, r->last + 1);
    if (!std::is_sorted(range_lines.begin(), range_lines.end(), by_text)) {
      std::stable_sort(range_lines.begin(), range_lines.end(), by_text);
      for (auto& l : range_lines) l.modified = true;
    }
    put(e_.lines, r->first, range_lines);
    return {};
  }

  Result<void> operator()(const Subcommand::Print&) {
    auto r = range();
    if (!r) return r.error();
    for (std::size_t i = r->first; i <= r->last; ++i) e_.lines[i].printed = true;
    return {};
  }

 private:
  Result<Positions> range() const { return Engine::resolve_range(e_.lines.size(), start_, end_); }

  Result<std::uint64_t> destination(const Address& dest) const {
    if (dest.is_whole()) return msg::destination_whole();
    if (dest.is_last()) {
      if (e_.lines.empty()) return msg::last_on_empty();
      return std::uint64_t{e_.lines.size()};
    }
    return dest.as_line()->number;
  }

  void erase(std::size_t from, std::size_t to) {
    for (const Line& l : e_.lines.take(from, to)) {
      if (l.mark) --e_.marked;
    }
  }

  // Clears every mark. Marks are set only by a global running, on lines past the one it runs its
  // subcommand on; a global that subcommand runs starts at that line, so the walk starts there.
  void clear_marks(std::size_t from) {
    for (std::size_t p = from; e_.marked > 0 && p < e_.lines.size(); ++p) {
      Line& line = e_.lines[p];
      if (line.mark) {
        line.mark = false;
        --e_.marked;
      }
    }
    if (e_.marked > 0) {
      e_.lines.for_each([](Line& l) { l.mark = false; });
      e_.marked = 0;
    }
  }

  Result<void> insert_at(std::size_t pos, const std::vector<std::string>& texts) {
    std::vector<Line> fresh;
    fresh.reserve(texts.size());
    for (const auto& t : texts) fresh.push_back(new_line(t));
    put(e_.lines, pos, fresh);
    return {};
  }

  static void set_text(Line& line, std::string text) {
    if (text == line.text) return;
    line.text = std::move(text);
    line.modified = true;
  }

  // The multi-line form of s: piece k takes over the origin and call-start of range line k.
  void replace_range_by_pieces(std::size_t first, std::size_t last,
                               std::vector<std::string> pieces) {
    const std::size_t count = last - first + 1;
    std::vector<Line> fresh;
    fresh.reserve(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      Line l = new_line(std::move(pieces[k]));
      if (k < count) {
        l.origin = e_.lines[first + k].origin;
        l.call_start = e_.lines[first + k].call_start;
      }
      fresh.push_back(std::move(l));
    }
    for (std::size_t k = pieces.size(); k < count; ++k) {
      note_deleted(e_.deleted, e_.lines[first + k]);
    }
    erase(first, last + 1);
    put(e_.lines, first, fresh);
  }

  Engine& e_;
  std::uint64_t start_;
  std::uint64_t end_;
  bool is_range_;
  bool report_;
};

}  // namespace

Result<void> Engine::apply_subcommand(std::uint64_t start, std::uint64_t end, bool is_range,
                                      const Subcommand& sub, bool report_no_match) {
  if (is_range && start == 0 && end == 0) {
    // % on an empty buffer: text commands insert at the top, the rest have nothing to do.
    if (const auto* a = std::get_if<Subcommand::Append>(&sub.v)) return insert_before(0, a->lines);
    if (const auto* i = std::get_if<Subcommand::Insert>(&sub.v)) return insert_before(0, i->lines);
    if (const auto* c = std::get_if<Subcommand::Change>(&sub.v)) return insert_before(0, c->lines);
    return {};
  }
  return std::visit(Ops(*this, start, end, is_range, report_no_match), sub.v);
}

}  // namespace ordane::engine
