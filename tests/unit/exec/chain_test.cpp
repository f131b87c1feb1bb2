// The checks and the command line of a command chain: the first word, the shell syntax that
// could run something besides it, the time limit and the argument list.
#include "exec/chain.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tolvar::exec {
namespace {

TEST(FirstWord, IsTheTextUpToUnicodeWhiteSpace) {
  struct Case {
    std::string_view cmd;
    std::string_view word;
  };
  const Case cases[] = {
      {"git status", "git"},
      {"  git --version", "git"},
      {"\t\n\r\v\fgit", "git"},
      {"", ""},
      {" ", ""},
      {"/usr/bin/git status", "/usr/bin/git"},
      {"git\u00a0status", "git"},     // no-break space
      {"\u3000git log", "git"},       // ideographic space
      {"git\u2028log", "git"},        // line separator
      {"\u0085git\u205flog", "git"},  // next line, medium mathematical space
      {"g\u00e9t x", "g\u00e9t"},     // letters beyond ASCII stay in the word
      {"\u200bgit x", "\u200bgit"},   // zero-width space is not White_Space
      {"git;ls", "git;ls"},           // only white space ends the word
      {"\xff\xfe x", "\xff\xfe"},     // bytes that are not UTF-8 are word characters
  };
  for (const auto& c : cases) EXPECT_EQ(first_word(c.cmd), c.word) << c.cmd;
}

TEST(ShellSyntax, PlainCommandsQuotedTextAndArgumentsPass) {
  const std::string_view cases[] = {
      "git status",
      "git log --format='%h; %s | %an <%ae>'",
      "git commit -m \"a; b | c > d (e) & f\"",
      "printf \"%s|\" \"$1\" \"$2\"",
      "printf %s \"$@\" $* $# $1 $HOME",
      "git log -- *.py src/[ab]?.c ~/x {a,b}",
      "printf '$(id) ${x} $[1] `id`'",
      "printf \"\\$(id) \\${x} \\`id\\`\"",
      "git log a\\;b \\| \\& \\< \\> \\( \\) \\# \\$x \\`x",
      "printf 'one\ntwo'",
      "printf \"one\ntwo\"",
      "git log x#y 'a'#b",
      "git log '#x' \"#y\"",
      "printf $'a\\'b\\\\' $'c'",
      "git log \\\n--oneline",
      "printf \"a\\\nb\"",
      "git log $\"x\"",
      "",
  };
  for (auto cmd : cases) EXPECT_EQ(shell_syntax(cmd), std::nullopt) << cmd;
}

TEST(ShellSyntax, RefusesWhatRunsMoreThanTheFirstWord) {
  struct Case {
    std::string_view cmd;
    std::string_view refused;
  };
  const Case cases[] = {
      {"git status; ls", ";"},
      {"git log | sh", "|"},
      {"git log && ls", "&"},
      {"git log || ls", "|"},
      {"git log &", "&"},
      {"git log &>x", "&"},
      {"git status > x", ">"},
      {"git apply < x", "<"},
      {"git diff <(ls)", "<"},
      {"git (x)", "("},
      {"git x)", ")"},
      {"git status\nls", "\n"},
      {"git $(id)", "$("},
      {"git $((1+1))", "$("},
      {"git `id`", "`"},
      {"git ${HOME}", "${"},
      {"git $[1+1]", "$["},  // arithmetic re-evaluates what $1 holds, a[$(cmd)] included
      {"git \"$(id)\"", "$("},
      {"git \"`id`\"", "`"},
      {"git \"${x:-y}\"", "${"},
      {"git \"$[$1]\"", "$["},
      {"git \"\\\\$(id)\"", "$("},  // an escaped backslash, then a real substitution
      {"git x\\\\;y", ";"},
      {"git log \"", "\""},
      {"git log 'x", "'"},
      {"git log $'x\\'", "'"},
      {"git log \\", "\\"},
      {"git log #x", "#"},
      {"#x", "#"},
      {"git log \t#", "#"},
      // $'...' lets a backslash escape its quote: read as plain '...', the ";" would hide.
      {"git $'\\'' ; touch x '", ";"},
      // Line continuations vanish before bash reads further, inside double quotes too.
      {"git $\\\n(id)", "$("},
      {"git \"$\\\n{x}\"", "${"},
      {"git \"$\\\n\\\n[1]\"", "$["},
      {"git $\\\n'\\'' ; x '", ";"},
      {"git \\\n#'\nrm -rf ~\n'", "#"},
      {"git 'a'\"b\"$'c'; x", ";"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_syntax(c.cmd), std::optional<std::string_view>(c.refused)) << c.cmd;
  }
}

TEST(TimeLimit, DefaultsTo60AndStaysWithin0To600Seconds) {
  using std::chrono::duration;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> given;
    milliseconds want;
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(60'000)},
      {5000, milliseconds(600'000)},
      {-3, milliseconds(0)},
      {0, milliseconds(0)},
      {1.5, milliseconds(1'500)},
      {600, milliseconds(600'000)},
      {600.5, milliseconds(600'000)},
      {0.001, milliseconds(1)},
      {inf, milliseconds(600'000)},
      {-inf, milliseconds(0)},
      {std::nan(""), milliseconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_cast<milliseconds>(time_limit(c.given)), c.want)
        << (c.given ? std::to_string(*c.given) : "none");
  }
}

TEST(ChainArgv, JoinsTheCommandsAndPassesArgumentsAsPositionalParameters) {
  using V = std::vector<std::string>;
  EXPECT_EQ(chain_argv({"git status"}, {}, {}), (V{"bash", "-c", "git status", "bash"}));
  EXPECT_EQ(chain_argv({"a", "b c", "d"}, {"x y", "$(id)"}, {}),
            (V{"bash", "-c", "a && b c && d", "bash", "x y", "$(id)"}));
  EXPECT_EQ(chain_argv({"id -un"}, {"1"}, {"/usr/bin/sudo", "-n", "-E", "-u", "nobody"}),
            (V{"/usr/bin/sudo", "-n", "-E", "-u", "nobody", "bash", "-c", "id -un", "bash", "1"}));
}

}  // namespace
}  // namespace tolvar::exec
