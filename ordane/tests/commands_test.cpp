// Command arrays read into commands, written here in their JSON form.
#include <ordane/commands.hpp>
#include <ordane/parse.hpp>

#include <gtest/gtest.h>

namespace ordane::commands {
namespace {

using parse::Command;
using S = parse::Subcommand;

Result<Command> from_json(const std::string& array) {
  auto batch = batch_from_json_text("[" + array + "]");
  if (!batch) return batch.error();
  if (batch->size() != 1) return EditError{"test: expected one command"};
  return command_from_fields(batch->front());
}

// The same command as the script form reads it, for cases where both forms must agree.
Command scripted(const std::string& script) {
  auto r = parse::parse_commands_from_script(script);
  EXPECT_TRUE(r) << script << ": " << (r ? "" : r.error().msg);
  EXPECT_EQ(r->size(), 1u);
  return r->front();
}

TEST(CommandArrays, Errors) {
  struct Case {
    const char* array;
    const char* error;
  };
  const Case cases[] = {
      {R"(["5|abcd|"])", "command must start with (address, op) strings"},
      {R"([])", "command must start with (address, op) strings"},
      {R"(["5|abcd|", ["d"]])", "command must start with (address, op) strings"},
      {R"([["5|abcd|"], "d"])", "command must start with (address, op) strings"},
      {R"(["5|abcd|", "d", "x"])", R"(invalid tuple command: "d" with 1 field(s))"},
      {R"(["5|abcd|", "x"])", R"(invalid tuple command: "x" with 0 field(s))"},
      {R"(["5|abcd|", "D"])", R"(invalid tuple command: "D" with 0 field(s))"},
      {R"(["5|abcd|", "s", "a"])", R"(invalid tuple command: "s" with 1 field(s))"},
      {R"(["5|abcd|", "s", "a", "b", "g", "x"])", R"(invalid tuple command: "s" with 4 field(s))"},
      {R"(["5|abcd|", "s", "a", "b", "gx"])", "unknown substitute flag: x"},
      {R"(["5|abcd|", "s", "", "b", "gx"])", "unknown substitute flag: x"},
      {R"(["5|abcd|", "s", "", "b"])", "substitute pattern may not be empty"},
      {R"(["5|abcd|", "s", ["a"], "b"])", "s fields must be strings"},
      {R"(["5|abcd|", "zz", ["a"]])", "zz fields must be strings"},
      {R"(["5|abcd|", "y", "abc", "xy"])",
       "transliterate source and destination must have the same number of characters"},
      {R"(["5|abcd|", "a"])", R"(invalid tuple command: "a" with 0 field(s))"},
      {R"(["5|abcd|", "c", "x", "y"])", R"(invalid tuple command: "c" with 2 field(s))"},
      {R"(["5|abcd|", "m", "0|0000|"])", "destination 0|0000| is not allowed for m"},
      {R"(["5|abcd|", "t", "%"])", "destination % is not allowed for t"},
      {R"(["5|abcd|", "m", "$ x"])", R"(unexpected trailing characters after destination: " x")"},
      {R"(["5|abcd|", ">", "x"])", R"(invalid number: "x")"},
      {R"(["5|abcd|", ">", "-1"])", R"(invalid number: "-1")"},
      {R"(["5|abcd|", ">", "1", "2"])", R"(invalid tuple command: ">" with 2 field(s))"},
      {R"(["5|abcd|", "g", "x", ["g", "y", ["d"]]])", "global commands cannot nest"},
      {R"(["5|abcd|", "g", "x", ["v", "y", ["d"]]])", "global commands cannot nest"},
      {R"(["5|abcd|", "g", "x", []])", "global subcommand must start with an op string"},
      {R"(["5|abcd|", "g", "x", [["d"]]])", "global subcommand must start with an op string"},
      {R"(["5|abcd|", "g", "x", ["d"], "z"])", "g takes (pattern, (subcommand, ...))"},
      {R"(["5|abcd|", "g", "x", "d"])", "g takes (pattern, (subcommand, ...))"},
      {R"(["5|abcd|", "g!", ["x"], ["d"]])", "g! takes (pattern, (subcommand, ...))"},
      {R"(["5|abcd|", "v", "x"])", "v takes (pattern, (subcommand, ...))"},
      // The nested command follows its own arity rules.
      {R"(["5|abcd|", "g", "x", ["d", "1"]])", R"(invalid tuple command: "d" with 1 field(s))"},
      {R"(["5|abcd|", "g", "x", ["m", "0|0000|"]])", "destination 0|0000| is not allowed for m"},
      // The op is read before the address.
      {R"(["bad", "x"])", R"(invalid tuple command: "x" with 0 field(s))"},
      {R"(["bad", "d"])", "invalid lnhash: missing '|' after line number"},
      {R"(["5|abcd| x", "d"])", R"(unexpected trailing characters in address: " x")"},
      {R"(["5|abcd| ,6|abcd|", "d"])", R"(unexpected trailing characters in address: " ,6|abcd|")"},
      {R"(["%,3|ef01|", "d"])", "% is already a whole-file range"},
      {R"(["0|0000|", "d"])", "0|0000| is only allowed with i or a"},
      {R"(["0|0000|,5|abcd|", "a", "x"])", "0|0000| is not allowed in ranges"},
  };
  for (const auto& c : cases) {
    auto r = from_json(c.array);
    ASSERT_FALSE(r) << c.array;
    EXPECT_EQ(r.error().msg, c.error) << c.array;
  }
}

TEST(CommandArrays, AgreeWithScriptForm) {
  struct Case {
    const char* array;
    const char* script;
  };
  const Case cases[] = {
      {R"(["5|abcd|", "d"])", "5|abcd|d"},
      {R"(["  1|abcd|, 3|ef01|  ", "j"])", "1|abcd|,3|ef01|j"},
      {R"(["%", "p"])", "%p"},
      {R"(["$", "sort"])", "$sort"},
      {R"(["5|abcd|", "s", "a", "b"])", "5|abcd|s/a/b/"},
      {R"(["5|abcd|", "s", "a", "b", " gi "])", "5|abcd|s/a/b/gi"},
      {R"(["5|abcd|", "s", "a", "b", ""])", "5|abcd|s/a/b/"},
      {R"(["5|abcd|", "y", "ab", "xy"])", "5|abcd|y/ab/xy/"},
      {R"(["5|abcd|", "m", "$"])", "5|abcd|m $"},
      {R"(["5|abcd|", "t", " 3|ef01| "])", "5|abcd|t 3|ef01|"},
      {R"(["5|abcd|", ">"])", "5|abcd|>"},
      {R"(["5|abcd|", ">", "3"])", "5|abcd|> 3"},
      {R"(["5|abcd|", ">", "+3"])", "5|abcd|> 3"},
      {R"(["5|abcd|", "<", "0"])", "5|abcd|<0"},
      {R"(["5|abcd|", "<", ""])", "5|abcd|<"},
      {R"(["%", "g", "old", ["p"]])", "%g/old/p"},
      {R"(["%", "v", "x", ["d"]])", "%v/x/d"},
      {R"(["%", "g!", "x", ["d"]])", "%g!/x/d"},
      {R"(["%", "g", "", ["s", "a", "b", "g"]])", "%g//s/a/b/g"},
      {R"(["0|0000|", "a", "x"])", "0|0000|ax"},
  };
  for (const auto& c : cases) {
    auto r = from_json(c.array);
    ASSERT_TRUE(r) << c.array << ": " << r.error().msg;
    EXPECT_EQ(*r, scripted(c.script)) << c.array;
  }
}

TEST(CommandArrays, PayloadsAreLiteral) {
  struct Case {
    const char* array;
    S sub;
  };
  const Case cases[] = {
      {R"(["1|0000|", "a", "x\n"])", S::Append{{"x", ""}}},
      {R"(["1|0000|", "a", ""])", S::Append{{""}}},
      {R"(["1|0000|", "i", "one\r\ntwo"])", S::Insert{{"one", "two"}}},
      {R"(["1|0000|", "c", "a\nb\n."])", S::Change{{"a", "b", "."}}},
      // Slashes and backslashes are ordinary characters of the pattern and replacement.
      {R"(["1|0000|", "s", "a/b\\d", "c\\/d"])", S::Substitute{"a/b\\d", "c\\/d", false, false}},
      {R"(["1|0000|", "s", "x\ny", "z"])", S::Substitute{"x\ny", "z", false, false}},
      {R"(["1|0000|", "g", "a/b", ["s", "a", "b"]])",
       S::Global("a/b", false, S::Substitute{"a", "b", false, false})},
  };
  for (const auto& c : cases) {
    auto r = from_json(c.array);
    ASSERT_TRUE(r) << c.array << ": " << r.error().msg;
    EXPECT_EQ(r->sub, c.sub) << c.array;
  }
}

TEST(CommandArrays, JsonFormRefusesOtherValues) {
  struct Case {
    const char* batch;
    const char* error;
  };
  const Case cases[] = {
      {R"([["5|abcd|", ">", 3]])", "data did not match any variant of untagged enum CommandField"},
      {R"([["5|abcd|", "d", null]])",
       "data did not match any variant of untagged enum CommandField"},
      {R"([["5|abcd|", "g", "x", ["d", {"a": 1}]]])",
       "data did not match any variant of untagged enum CommandField"},
      {R"({"a": 1})", "invalid type: map, expected a sequence"},
      {R"(["5|abcd|"])", R"(invalid type: string "5|abcd|", expected a sequence)"},
      {R"([1])", "invalid type: integer `1`, expected a sequence"},
      {R"([["d")", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = batch_from_json_text(c.batch);
    ASSERT_FALSE(r) << c.batch;
    EXPECT_EQ(r.error().msg, c.error) << c.batch;
  }
  auto empty = batch_from_json_text("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CommandArrays, FieldsCopyDeeply) {
  auto batch = batch_from_json_text(R"([["%", "g", "x", ["s", "a", "b"]]])");
  ASSERT_TRUE(batch);
  CommandArray copy = batch->front();
  copy[3] = CommandField::list({CommandField::str("d")});
  EXPECT_EQ(
      *batch->front()[3].as_list(),
      (CommandField::List{CommandField::str("s"), CommandField::str("a"), CommandField::str("b")}));
  EXPECT_NE(copy, batch->front());
}

}  // namespace
}  // namespace ordane::commands
