#include "exec/chain.hpp"

#include <algorithm>
#include <cmath>

#include <platform/unicode.hpp>

namespace tolvar::exec {

namespace {

namespace unicode = platform::unicode;

constexpr double default_seconds = 60;
constexpr double max_seconds = 600;

// What bash reads outside any quotes as the end of one command and the start of another, or
// as a redirection or a subshell.
bool is_operator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' ||
         c == '\n';
}

// Where bash reads the character after position `i`: a backslash and a line feed together
// are a line continuation, removed before anything else is read.
std::size_t after_continuations(std::string_view cmd, std::size_t i) {
  while (i + 1 < cmd.size() && cmd[i] == '\\' && cmd[i + 1] == '\n') i += 2;
  return i;
}

// An expansion that runs commands: command substitution, and the two forms whose text bash
// evaluates again (`${...}` with its operators, and `$[...]` arithmetic, which expands an array
// subscript's `$(...)` even when that text arrived through `$1`).
std::optional<std::string_view> expansion_at(std::string_view cmd, std::size_t i) {
  if (cmd[i] == '`') return "`";
  if (cmd[i] != '$') return std::nullopt;
  const std::size_t next = after_continuations(cmd, i + 1);
  if (next >= cmd.size()) return std::nullopt;
  switch (cmd[next]) {
    case '(':
      return "$(";
    case '{':
      return "${";
    case '[':
      return "$[";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view first_word(std::string_view cmd) {
  // Bash splits words at spaces, tabs and line feeds alone: any other white space is part of
  // the word, so the word must be cut exactly there to be compared with what runs.
  const auto start = std::min(cmd.find_first_not_of(" \t"), cmd.size());
  cmd.remove_prefix(start);
  return cmd.substr(0, cmd.find_first_of(" \t\n"));
}

bool is_refused_character(char32_t c) {
  if (c == U' ' || c == U'\t') return false;
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || unicode::is_white_space(c);
}

namespace {

struct Findings {
  std::optional<char32_t> character;
  std::optional<std::string_view> syntax;
};

// One reading of `cmd` with bash's quoting (line continuations included), noting the first
// refused character and the first piece of syntax; see `refused_character` and `shell_syntax`.
Findings scan(std::string_view cmd) {
  Findings found;
  const std::string_view word = first_word(cmd);
  const std::size_t word_end = static_cast<std::size_t>(word.data() - cmd.data()) + word.size();
  // `quoted`: inside quotes or escaped by a backslash. The first word has no quoting to hide
  // behind: it is compared as it stands.
  auto note_character = [&](std::size_t at, bool quoted) {
    if (found.character || at >= cmd.size()) return;
    const auto c = unicode::decode(cmd.substr(at));
    if (!c.valid) return;
    // A NUL byte would end the script where the system reads it, wherever it stands.
    if (c.value == 0 || ((!quoted || at < word_end) && is_refused_character(c.value))) {
      found.character = c.value;
    }
  };
  auto note_syntax = [&](std::string_view piece) {
    if (!found.syntax) found.syntax = piece;
  };
  auto length_at = [&](std::size_t at) { return unicode::char_length(cmd.substr(at)); };
  // No quoting in the first word: what it names must be what the allow-list names.
  if (auto q = word.find_first_of("\\'\""); q != std::string_view::npos) {
    note_syntax(word.substr(q, 1));
  }

  // `ansi` is $'...', where a backslash escapes the next character, a quote included.
  enum class In { plain, single, dquote, ansi } in = In::plain;
  bool word_start = true;  // where an unquoted "#" starts a comment
  for (std::size_t i = 0, next = 0; i < cmd.size() && !(found.character && found.syntax);
       i = next) {
    const char c = cmd[i];
    next = i + length_at(i);
    if (in != In::plain) {
      note_character(i, true);
      if (in == In::single) {
        if (c == '\'') in = In::plain;
        continue;
      }
      if (in == In::dquote) {
        if (auto piece = expansion_at(cmd, i)) note_syntax(*piece);
      }
      // Both let a backslash escape the next character, their own quote included.
      if (c == '\\') {
        note_character(next, true);
        if (next < cmd.size()) next += length_at(next);
      } else if (c == (in == In::ansi ? '\'' : '"')) {
        in = In::plain;
      }
      continue;
    }
    if (c == '\\') {
      if (next == cmd.size()) {
        note_syntax("\\");
        continue;
      }
      // A continuation joins the lines as if it were not there; any other character is taken
      // literally.
      note_character(next, true);
      if (cmd[next] != '\n') word_start = false;
      next += length_at(next);
      continue;
    }
    note_character(i, false);
    if (auto piece = expansion_at(cmd, i)) {
      note_syntax(*piece);
    } else if (is_operator(c)) {
      note_syntax(cmd.substr(i, 1));
    } else if (c == '#' && word_start) {
      // A comment would swallow the rest of the line: the commands joined after this one too,
      // up to a line feed inside one of their quotes, where bash would go on with the text.
      note_syntax("#");
    }
    word_start = c == ' ' || c == '\t';
    if (c == '\'') {
      in = In::single;
    } else if (c == '"') {
      in = In::dquote;
    } else if (c == '$') {
      const std::size_t quote = after_continuations(cmd, i + 1);
      if (quote < cmd.size() && cmd[quote] == '\'') {
        in = In::ansi;
        next = quote + 1;
      }
    }
  }
  switch (in) {
    case In::plain:
      break;
    case In::dquote:
      note_syntax("\"");
      break;
    case In::single:
    case In::ansi:
      note_syntax("'");
      break;
  }
  return found;
}

}  // namespace

std::optional<char32_t> refused_character(std::string_view cmd) {
  return scan(cmd).character;
}

std::optional<std::string_view> shell_syntax(std::string_view cmd) {
  return scan(cmd).syntax;
}

std::chrono::steady_clock::duration time_limit(std::optional<double> seconds) {
  double s = seconds.value_or(default_seconds);
  s = std::isnan(s) ? 0 : std::clamp(s, 0.0, max_seconds);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

std::vector<std::string> chain_argv(const std::vector<std::string>& cmds,
                                    const std::vector<std::string>& args,
                                    std::vector<std::string> sudo) {
  std::string script;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) script += separator;
    script += cmds[i];
  }
  std::vector<std::string> argv = std::move(sudo);
  argv.reserve(argv.size() + 4 + args.size());
  argv.insert(argv.end(), {"bash", "-c", std::move(script), "bash"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace tolvar::exec
