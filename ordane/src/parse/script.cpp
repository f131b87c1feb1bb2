// The compact script form: one command per line, delimited patterns, text blocks ended by ".".
#include <ordane/parse.hpp>

#include "messages.hpp"
#include "text.hpp"

namespace ordane::parse {

ScriptLines::ScriptLines(std::string_view script) : rest_(script) {}

std::optional<std::string_view> ScriptLines::next() {
  if (done_) return std::nullopt;
  const auto lf = rest_.find('\n');
  std::string_view line = rest_.substr(0, lf);
  if (lf == std::string_view::npos) {
    done_ = true;  // a final line feed still yields one more, empty, piece
  } else {
    rest_.remove_prefix(lf + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

namespace {

enum class DelimitedOp { Substitute, Transliterate, Global };

// Skips white space after the op and reads the delimiter character.
Result<text::Char> read_delimiter(std::string_view& s, DelimitedOp op) {
  s = text::trim_start(s);
  if (s.empty()) {
    switch (op) {
      case DelimitedOp::Substitute:
        return msg::substitute_requires();
      case DelimitedOp::Transliterate:
        return msg::transliterate_requires();
      case DelimitedOp::Global:
        return msg::global_requires();
    }
  }
  const text::Char c = text::decode(s, 0);
  if (c.cp == '\\' || (c.valid && text::is_alphanumeric(c.cp))) {
    switch (op) {
      case DelimitedOp::Substitute:
        return msg::substitute_delimiter();
      case DelimitedOp::Transliterate:
        return msg::transliterate_delimiter();
      case DelimitedOp::Global:
        return msg::global_delimiter();
    }
  }
  return c;
}

bool is_delim(const text::Char& c, char32_t delim) {
  return c.valid && c.cp == delim;
}

// Copies up to the next unescaped delimiter; `closed` tells whether one was found. A lone
// backslash at the very end is kept and leaves the text unclosed.
Delimited scan(std::string_view s, char32_t delim, bool& closed) {
  Delimited out;
  closed = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Char c = text::decode(s, i);
    if (c.cp == '\\' && c.valid) {
      if (i + 1 >= s.size()) {
        out.text.push_back('\\');
        i += 1;
        break;
      }
      const text::Char n = text::decode(s, i + 1);
      if (is_delim(n, delim)) {
        out.text.append(s.substr(i + 1, n.len));
      } else {
        out.text.append(s.substr(i, 1 + n.len));
      }
      i += 1 + n.len;
      continue;
    }
    if (is_delim(c, delim)) {
      closed = true;
      out.rest = s.substr(i + c.len);
      return out;
    }
    out.text.append(s.substr(i, c.len));
    i += c.len;
  }
  out.rest = s.substr(s.size());
  return out;
}

Result<Subcommand> read_substitute(std::string_view s) {
  auto d = read_delimiter(s, DelimitedOp::Substitute);
  if (!d) return d.error();
  auto pat = parse_delimited(s, d->cp);
  if (!pat) return pat.error();
  Delimited rep = scan_to_delim(pat->rest, d->cp);
  return subst_from_parts(std::move(pat->text), std::move(rep.text), rep.rest);
}

Result<SubcommandText> read_transliterate(std::string_view s) {
  auto d = read_delimiter(s, DelimitedOp::Transliterate);
  if (!d) return d.error();
  auto src = parse_delimited(s, d->cp);
  if (!src) return src.error();
  Delimited dst = scan_to_delim(src->rest, d->cp);
  auto sub = translit_from_parts(std::move(src->text), std::move(dst.text));
  if (!sub) return sub.error();
  return SubcommandText{std::move(*sub), dst.rest};
}

}  // namespace

Result<Delimited> parse_delimited(std::string_view s, char32_t delim) {
  if (s.empty()) return msg::missing_delimiter();
  const text::Char first = text::decode(s, 0);
  if (!first.valid || first.cp != delim) return msg::missing_delimiter();
  bool closed = false;
  Delimited out = scan(s.substr(first.len), delim, closed);
  if (!closed) return msg::unterminated_delimited();
  return out;
}

Delimited scan_to_delim(std::string_view s, char32_t delim) {
  bool closed = false;
  return scan(s, delim, closed);
}

Result<TextLines> parse_text_command(std::string_view s, ScriptLines& source) {
  TextLines out;
  if (!s.empty()) {
    out.lines.emplace_back(s);
    return out;
  }
  for (;;) {
    auto line = source.next();
    if (!line) return msg::eof_in_text_block();
    std::string_view l = *line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l == ".") return out;
    if (l == "..") {
      out.lines.emplace_back(".");
    } else {
      out.lines.emplace_back(l);
    }
  }
}

Result<SubcommandText> parse_global(std::string_view s, bool invert, ScriptLines& source) {
  auto d = read_delimiter(s, DelimitedOp::Global);
  if (!d) return d.error();
  auto pat = parse_delimited(s, d->cp);
  if (!pat) return pat.error();
  std::string_view rest = text::trim_start(pat->rest);
  if (rest.empty()) return msg::global_requires_subcommand();
  // A global inside a global would only ever run on the first selected line; refuse it.
  if (rest.front() == 'g' || rest.front() == 'v') return msg::global_cannot_nest();
  auto inner = parse_subcommand_with_text(rest, source);
  if (!inner) return inner.error();
  if (!text::is_blank(inner->rest)) return msg::trailing_in_global(inner->rest);
  return SubcommandText{Subcommand::Global(std::move(pat->text), invert, std::move(inner->sub)),
                        std::string_view{}};
}

Result<SubcommandText> parse_subcommand_with_text(std::string_view s, ScriptLines& source) {
  s = text::trim_start(s);
  if (s.empty()) return msg::missing_command();
  if (s.starts_with("sort")) return SubcommandText{Subcommand::Sort{}, s.substr(4)};
  if (s.starts_with("g!")) return parse_global(s.substr(2), true, source);
  const text::Char op = text::decode(s, 0);
  const std::string_view after = s.substr(op.len);
  const auto whole = [](Result<Subcommand> r) -> Result<SubcommandText> {
    if (!r) return r.error();
    return SubcommandText{std::move(*r), std::string_view{}};
  };
  switch (op.valid ? op.cp : 0xFFFD) {
    case 'd':
      return SubcommandText{Subcommand::Delete{}, after};
    case 'j':
      return SubcommandText{Subcommand::Join{}, after};
    case 'p':
      return SubcommandText{Subcommand::Print{}, after};
    case 's':
      return whole(read_substitute(after));
    case 'y':
      return read_transliterate(after);
    case 'a':
    case 'i':
    case 'c': {
      auto t = parse_text_command(after, source);
      if (!t) return t.error();
      if (op.cp == 'a') return SubcommandText{Subcommand::Append{std::move(t->lines)}, {}};
      if (op.cp == 'i') return SubcommandText{Subcommand::Insert{std::move(t->lines)}, {}};
      return SubcommandText{Subcommand::Change{std::move(t->lines)}, {}};
    }
    case 'm':
    case 't': {
      const char letter = static_cast<char>(op.cp);
      auto dest = parse_destination_address_inner(text::trim(after), letter, false);
      if (!dest) return dest.error();
      if (letter == 'm') return SubcommandText{Subcommand::Move{*dest}, {}};
      return SubcommandText{Subcommand::Copy{*dest}, {}};
    }
    case 'g':
      return parse_global(after, false, source);
    case 'v':
      return parse_global(after, true, source);
    case '>':
    case '<': {
      auto n = parse_optional_usize(after);
      if (!n) return n.error();
      if (op.cp == '>') return SubcommandText{Subcommand::Indent{*n}, {}};
      return SubcommandText{Subcommand::Dedent{*n}, {}};
    }
    default:
      return msg::unknown_command(op.valid ? s.substr(0, op.len) : "\xEF\xBF\xBD");
  }
}

Result<std::vector<Command>> parse_commands_from_script(std::string_view script) {
  std::vector<Command> commands;
  ScriptLines source(script);
  while (auto raw = source.next()) {
    const std::string_view line = text::trim(*raw);
    if (line.empty()) continue;
    auto addrs = parse_addresses(line);
    if (!addrs) return addrs.error();
    const std::string_view rest = text::trim_start(addrs->rest);
    if (rest.empty()) return msg::missing_command();
    auto sub = parse_subcommand_with_text(rest, source);
    if (!sub) return sub.error();
    if (!text::is_blank(sub->rest)) return msg::trailing_characters(sub->rest);
    auto cmd = build_command(addrs->addr1, addrs->addr2, addrs->is_range, std::move(sub->sub));
    if (!cmd) return cmd.error();
    commands.push_back(std::move(*cmd));
  }
  return commands;
}

}  // namespace ordane::parse
