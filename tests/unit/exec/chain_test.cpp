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
#include <platform/unicode.hpp>

namespace tolvar::exec {
namespace {

TEST(FirstWord, EndsWhereBashEndsItAtSpaceTabOrLineFeed) {
  struct Case {
    std::string_view cmd;
    std::string_view word;
  };
  const Case cases[] = {
      {"git status", "git"},
      {"  git --version", "git"},
      {"\t git\tlog", "git"},
      {"git\nls", "git"},
      {"", ""},
      {" \t", ""},
      {"\ngit", ""},
      {"/usr/bin/git status", "/usr/bin/git"},
      // Every other white space is a word character to bash, so it stays in the word.
      {"git\u00a0x/../../bin/sh -c id", "git\u00a0x/../../bin/sh"},
      {"\u3000git log", "\u3000git"},
      {"git\u2028log", "git\u2028log"},
      {"git\r\v\f x", "git\r\v\f"},
      {"g\u00e9t x", "g\u00e9t"},
      {"\uff47it x", "\uff47it"},  // a look-alike stays itself and fails the comparison
      {"git;ls", "git;ls"},
      {"\"git\" x", "\"git\""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_word(c.cmd), c.word) << c.cmd;
}

// Every White_Space character but space and tab, and the controls beside them.
constexpr char32_t refused[] = {
    0x00,   0x01,   0x08,   0x0a,   0x0b,   0x0c,   0x0d,   0x1b,   0x1f,   0x7f,   0x80,
    0x85,   0x9f,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
};

TEST(RefusedCharacter, ControlsAndWhiteSpaceButSpaceAndTab) {
  for (char32_t c : refused) EXPECT_TRUE(is_refused_character(c)) << unsigned(c);
  for (char32_t c :
       {U' ', U'\t', U'g', U'~', U'\u00a1', U'\u200b', U'\ufeff', U'\uff47', U'\U0001F600'}) {
    EXPECT_FALSE(is_refused_character(c)) << unsigned(c);
  }
}

TEST(RefusedCharacter, InTheFirstWordAnywhereElseOutsideQuoting) {
  for (char32_t c : refused) {
    const std::string ch = platform::unicode::encode(c);
    const std::string hex = std::to_string(unsigned(c));
    // In the first word, quoted or not: the word is compared as it stands.
    for (const std::string& cmd :
         {"git" + ch + "x/../../bin/sh -c 'id'", ch + "git status", "git" + ch, "git status " + ch,
          "git log a" + ch + "b", "git 'a'" + ch}) {
      EXPECT_EQ(refused_character(cmd), c) << hex << ": " << cmd;
    }
    // A line feed ends the first word, so these leave it to the quoting refused there.
    if (c != '\n') {
      for (const std::string& cmd : {"'git" + ch + "x' log", "git\\" + ch + " log"}) {
        EXPECT_EQ(refused_character(cmd), c) << hex << ": " << cmd;
      }
    }
    // Quoted or escaped after the first word it is only text, except a NUL, which would end
    // the script early.
    for (const std::string& cmd : {"git log '" + ch + "'", "git log \"a" + ch + "\"",
                                   "git log $'" + ch + "'", "git log a\\" + ch}) {
      EXPECT_EQ(refused_character(cmd), c == 0 ? std::optional<char32_t>(0) : std::nullopt)
          << hex << ": " << cmd;
    }
  }
  for (std::string_view cmd : {"git status", "git\tstatus", " \tgit log -- x", "git log \\\nx",
                               "git log \"a\\\nb\"", "\uff47it", "git 'a'\"b\"$'c' \\;", ""}) {
    EXPECT_EQ(refused_character(cmd), std::nullopt) << cmd;
  }
  // The first in the text is named.
  EXPECT_EQ(refused_character("git\u3000x \u00a0"), U'\u3000');
  EXPECT_EQ(refused_character("git '\u00a0' \r"), U'\r');
}

TEST(ShellSyntax, QuotingInTheFirstWordIsRefused) {
  struct Case {
    std::string_view cmd;
    std::string_view refused;
  };
  const Case cases[] = {
      {"\"git\" status", "\""},    {"'git' status", "'"}, {"g\\it status", "\\"},
      {"git\\ x/../sh", "\\"},     {"$'git' x", "'"},     {"$\"git\" x", "\""},
      {"gi''t status", "'"},       {"\\\ngit", "\\"},     {"git\\\nx", "\\"},
      {" \tgi\"t\" status", "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_syntax(c.cmd), std::optional<std::string_view>(c.refused)) << c.cmd;
  }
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
