#include "exec/chain.hpp"

#include <algorithm>
#include <cmath>

#include <platform/unicode.hpp>

namespace tolvar::exec {

namespace {

namespace unicode = platform::unicode;

constexpr double default_seconds = 60;
constexpr double max_seconds = 600;

// Bytes of the leading White_Space of `text`, or of its leading run of anything else.
std::size_t run_length(std::string_view text, bool blank) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto c = unicode::decode(text.substr(at));
    if (unicode::is_white_space(c.value) != blank) break;
    at += c.length;
  }
  return at;
}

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
  cmd.remove_prefix(run_length(cmd, true));
  return cmd.substr(0, run_length(cmd, false));
}

std::optional<std::string_view> shell_syntax(std::string_view cmd) {
  // `ansi` is $'...', where a backslash escapes the next character, a quote included.
  enum class In { plain, single, dquote, ansi } in = In::plain;
  bool word_start = true;  // where an unquoted "#" starts a comment
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    switch (in) {
      case In::single:
        if (c == '\'') in = In::plain;
        continue;
      case In::dquote:
        if (auto found = expansion_at(cmd, i)) return found;
        [[fallthrough]];
      case In::ansi:
        // Both let a backslash escape the next character, their own quote included.
        if (c == '\\') {
          ++i;
        } else if (c == (in == In::ansi ? '\'' : '"')) {
          in = In::plain;
        }
        continue;
      case In::plain:
        break;
    }
    if (c == '\\') {
      if (i + 1 == cmd.size()) return "\\";
      // A continuation joins the lines as if it were not there; any other character is taken
      // literally.
      if (cmd[i + 1] != '\n') word_start = false;
      ++i;
      continue;
    }
    if (auto found = expansion_at(cmd, i)) return found;
    if (is_operator(c)) return cmd.substr(i, 1);
    // A comment would swallow the rest of the line: the commands joined after this one too,
    // up to a line feed inside one of their quotes, where bash would go on with the text.
    if (c == '#' && word_start) return "#";
    word_start = c == ' ' || c == '\t';
    if (c == '\'') {
      in = In::single;
    } else if (c == '"') {
      in = In::dquote;
    } else if (c == '$') {
      const std::size_t next = after_continuations(cmd, i + 1);
      if (next < cmd.size() && cmd[next] == '\'') {
        in = In::ansi;
        i = next;
      }
    }
  }
  switch (in) {
    case In::plain:
      return std::nullopt;
    case In::dquote:
      return "\"";
    case In::single:
    case In::ansi:
      return "'";
  }
  return std::nullopt;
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
