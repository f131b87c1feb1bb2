// The compact script form.
#include <ordane/parse.hpp>

#include <gtest/gtest.h>

namespace ordane::parse {
namespace {

using A = Address;
using S = Subcommand;

Command cmd(Address a, Subcommand s) {
  return Command{a, std::nullopt, false, std::move(s)};
}
Command range(Address a, Address b, Subcommand s) {
  return Command{a, b, true, std::move(s)};
}
const A L5 = A::line(5, 0xabcd);

struct Case {
  std::string script;
  std::vector<Command> commands;
  const char* error = nullptr;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = parse_commands_from_script(c.script);
    if (c.error) {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().msg, c.error) << c.script;
    } else {
      ASSERT_TRUE(r) << c.script << ": " << r.error().msg;
      EXPECT_EQ(*r, c.commands) << c.script;
    }
  }
}

TEST(Script, AddressesAndCommandLines) {
  run({
      {"%d", {cmd(A::whole(), S::Delete{})}},
      {"$d", {cmd(A::last(), S::Delete{})}},
      {"1|abcd|,3|ef01|d", {range(A::line(1, 0xabcd), A::line(3, 0xef01), S::Delete{})}},
      {"1|abcd|, 3|ef01|d", {range(A::line(1, 0xabcd), A::line(3, 0xef01), S::Delete{})}},
      {"1|abcd| ,3|ef01|d", {}, "unknown command: ,"},
      {"d", {}, "invalid lnhash: missing '|' after line number"},
      {"5|abcd|", {}, "missing command"},
      {"5|abcd|   ", {}, "missing command"},
      {"5|abcd|D", {}, "unknown command: D"},
      {"5|abcd|7", {}, "unknown command: 7"},
      {"5|abcd|é", {}, "unknown command: é"},
      {"%,3|ef01|d", {}, "% is already a whole-file range"},
      {"0|0000|d", {}, "0|0000| is only allowed with i or a"},
      {"0|0000|ax", {cmd(A::line(0, 0), S::Append{{"x"}})}},
      {"", {}},
      {"\n  \n\r\n\t\n", {}},
      {"  5|abcd| d  \r\n$p\r\n", {cmd(L5, S::Delete{}), cmd(A::last(), S::Print{})}},
      {"5|abcd|dx", {}, "unexpected trailing characters: \"x\""},
      {"5|abcd|d x", {}, "unexpected trailing characters: \" x\""},
      {"5|abcd|j", {cmd(L5, S::Join{})}},
      {"5|abcd|sort", {cmd(L5, S::Sort{})}},
      {"5|abcd|sortx", {}, "unexpected trailing characters: \"x\""},
      // The first failing line decides; later lines are not read.
      {"5|abcd|d\nbad\n5|abcd|D", {}, "invalid lnhash: missing '|' after line number"},
  });
}

TEST(Script, MoveCopyAndCounts) {
  run({
      {"5|abcd|m 0|0000|", {}, "destination 0|0000| is not allowed for m"},
      {"5|abcd|t %", {}, "destination % is not allowed for t"},
      {"5|abcd|m $", {cmd(L5, S::Move{A::last()})}},
      {"5|abcd|t6|0000|", {cmd(L5, S::Copy{A::line(6, 0)})}},
      {"5|abcd|m", {}, "invalid lnhash: missing '|' after line number"},
      {"5|abcd|>", {cmd(L5, S::Indent{1})}},
      {"5|abcd|> 3", {cmd(L5, S::Indent{3})}},
      {"5|abcd|>0", {cmd(L5, S::Indent{0})}},
      {"5|abcd|<2", {cmd(L5, S::Dedent{2})}},
      {"5|abcd|>x", {}, "invalid number: \"x\""},
  });
}

TEST(Script, SubstituteAndTransliterate) {
  run({
      {"5|abcd|s/a/b/", {cmd(L5, S::Substitute{"a", "b", false, false})}},
      {"5|abcd|s/a/b", {cmd(L5, S::Substitute{"a", "b", false, false})}},
      {"5|abcd|s/a/b/gi", {cmd(L5, S::Substitute{"a", "b", true, true})}},
      {"5|abcd|s/a/", {cmd(L5, S::Substitute{"a", "", false, false})}},
      {"5|abcd|s/a", {}, "unterminated delimited string"},
      {"5|abcd|s/a\\", {}, "unterminated delimited string"},
      {"5|abcd|s//b/", {}, "substitute pattern may not be empty"},
      {"5|abcd|s a b", {}, "substitute delimiter must not be alphanumeric or backslash"},
      {"5|abcd|séaébé", {}, "substitute delimiter must not be alphanumeric or backslash"},
      {"5|abcd|s\\a\\b\\", {}, "substitute delimiter must not be alphanumeric or backslash"},
      {"5|abcd|s", {}, "substitute requires <delim>pat<delim>rep<delim>[flags]"},
      {"5|abcd|s|a|b|g", {cmd(L5, S::Substitute{"a", "b", true, false})}},
      {"5|abcd|s /a/b/", {cmd(L5, S::Substitute{"a", "b", false, false})}},
      {"5|abcd|s/a\\/b/c/", {cmd(L5, S::Substitute{"a/b", "c", false, false})}},
      {"5|abcd|s/a/b/g/", {}, "unknown substitute flag: /"},
      // Escapes other than the delimiter pass through, so regex escapes survive.
      {"5|abcd|s/\\d+\\\\/x\\/y\\n/", {cmd(L5, S::Substitute{"\\d+\\\\", "x/y\\n", false, false})}},
      // An escaped backslash does not escape the following delimiter.
      {"5|abcd|s/a\\\\/b/", {cmd(L5, S::Substitute{"a\\\\", "b", false, false})}},
      // A lone backslash at the very end of the replacement stays.
      {"5|abcd|s/a/b\\", {cmd(L5, S::Substitute{"a", "b\\", false, false})}},
      {"5|abcd|s→a→b→", {cmd(L5, S::Substitute{"a", "b", false, false})}},
      {"5|abcd|y/abc/xy/",
       {},
       "transliterate source and destination must have the same number of characters"},
      {"5|abcd|y/abc/xyz/ q", {}, "unexpected trailing characters: \" q\""},
      {"5|abcd|y/abc/xyz/", {cmd(L5, S::Transliterate{"abc", "xyz"})}},
      {"5|abcd|y/abc/xyz", {cmd(L5, S::Transliterate{"abc", "xyz"})}},
      {"5|abcd|y,a\\,,bc,", {cmd(L5, S::Transliterate{"a,", "bc"})}},
      {"5|abcd|y", {}, "transliterate requires <delim>source<delim>dest<delim>"},
      {"5|abcd|y1a1b1", {}, "transliterate delimiter must not be alphanumeric or backslash"},
      {"5|abcd|y/ab", {}, "unterminated delimited string"},
  });
}

TEST(Script, Globals) {
  run({
      {"5|abcd|g/x/", {}, "global requires a subcommand"},
      {"5|abcd|g/x/   ", {}, "global requires a subcommand"},
      {"5|abcd|g/x/d q", {}, "unexpected trailing characters in global subcommand: \" q\""},
      {"5|abcd|g/x/d", {cmd(L5, S::Global("x", false, S::Delete{}))}},
      {"5|abcd|v/x/d", {cmd(L5, S::Global("x", true, S::Delete{}))}},
      {"5|abcd|g!/x/d", {cmd(L5, S::Global("x", true, S::Delete{}))}},
      {"%g//p", {cmd(A::whole(), S::Global("", false, S::Print{}))}},
      {"%v!x!d", {cmd(A::whole(), S::Global("x", true, S::Delete{}))}},
      {"%g/x/ s/a/b/g",
       {cmd(A::whole(), S::Global("x", false, S::Substitute{"a", "b", true, false}))}},
      {"%g/x/m0|0000|", {}, "destination 0|0000| is not allowed for m"},
      {"%g", {}, "global requires <delim>pat<delim>cmd"},
      {"%gxaxd", {}, "global delimiter must not be alphanumeric or backslash"},
      {"%g/x", {}, "unterminated delimited string"},
      {"%g/x/D", {}, "unknown command: D"},
      // Nested globals are refused in the script form as in the array form.
      {"%g/x/g/y/d", {}, "global commands cannot nest"},
      {"%g/x/v/y/d", {}, "global commands cannot nest"},
      {"%g/x/g!/y/d", {}, "global commands cannot nest"},
      {"%v/x/ g/y/d", {}, "global commands cannot nest"},
  });
}

TEST(Script, TextBlocks) {
  run({
      {"5|abcd|a\none\n..\ntwo  \n.\n$d",
       {cmd(L5, S::Append{{"one", ".", "two  "}}), cmd(A::last(), S::Delete{})}},
      {"5|abcd|a x", {cmd(L5, S::Append{{" x"}})}},
      {"5|abcd|i\n.", {cmd(L5, S::Insert{{}})}},
      {"5|abcd|c\n\n  indented\n .\n.", {cmd(L5, S::Change{{"", "  indented", " ."}})}},
      {"5|abcd|a\r\none\r\n.\r\n", {cmd(L5, S::Append{{"one"}})}},
      {"5|abcd|a\none\r\r\n.", {cmd(L5, S::Append{{"one"}})}},
      {"%g/x/a\nadded\n.\n$p",
       {cmd(A::whole(), S::Global("x", false, S::Append{{"added"}})), cmd(A::last(), S::Print{})}},
      {"5|abcd|a\none\ntwo", {}, "unexpected EOF while reading text block"},
      {"5|abcd|a\none\n", {}, "unexpected EOF while reading text block"},
      {"5|abcd|a", {}, "unexpected EOF while reading text block"},
      // The line after the block is a command again.
      {"5|abcd|a\n.\nD", {}, "invalid lnhash: missing '|' after line number"},
  });
}

TEST(Delimited, DirectCalls) {
  auto missing = parse_delimited("abc/", U'/');
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "missing delimiter");
  ASSERT_FALSE(parse_delimited("", U'/'));
  auto ok = parse_delimited("/a\\/b/rest", U'/');
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "a/b");
  EXPECT_EQ(ok->rest, "rest");
  const Delimited open = scan_to_delim("a\\/b", U'/');
  EXPECT_EQ(open.text, "a/b");
  EXPECT_EQ(open.rest, "");
  const Delimited closed = scan_to_delim("a/b/c", U'/');
  EXPECT_EQ(closed.text, "a");
  EXPECT_EQ(closed.rest, "b/c");
}

TEST(Delimited, SubcommandMissing) {
  ScriptLines src("");
  auto r = parse_subcommand_with_text("  ", src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "missing command");
}

}  // namespace
}  // namespace ordane::parse
