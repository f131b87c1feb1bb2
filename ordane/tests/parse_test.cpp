// Address readers, combination rules and payload builders shared by both written forms.
#include <ordane/parse.hpp>

#include <gtest/gtest.h>

namespace ordane::parse {
namespace {

using A = Address;
using S = Subcommand;

TEST(ParseAddresses, Forms) {
  struct Case {
    std::string text;
    Address addr1;
    std::optional<Address> addr2;
    bool is_range;
    std::string rest;
  };
  const Case cases[] = {
      {"%", A::whole(), std::nullopt, false, ""},
      {"$d", A::last(), std::nullopt, false, "d"},
      {"1|abcd|,3|ef01|d", A::line(1, 0xabcd), A::line(3, 0xef01), true, "d"},
      {"1|abcd|, 3|ef01|", A::line(1, 0xabcd), A::line(3, 0xef01), true, ""},
      {"1|abcd| ,3|ef01|", A::line(1, 0xabcd), std::nullopt, false, " ,3|ef01|"},
      {"  $,$ p", A::last(), A::last(), true, " p"},
      {"%,3|ef01|", A::whole(), A::line(3, 0xef01), true, ""},
      {"\u3000"
       "5|abcd|",
       A::line(5, 0xabcd), std::nullopt, false, ""},  // Unicode white space
  };
  for (const auto& c : cases) {
    auto r = parse_addresses(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().msg;
    EXPECT_EQ(r->addr1, c.addr1) << c.text;
    EXPECT_EQ(r->addr2, c.addr2) << c.text;
    EXPECT_EQ(r->is_range, c.is_range) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
  auto dangling = parse_addresses("1|abcd|,");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().msg, "invalid lnhash: missing '|' after line number");
}

TEST(BuildCommand, CombinationRules) {
  struct Case {
    Address addr1;
    std::optional<Address> addr2;
    bool is_range;
    Subcommand sub;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {A::whole(), A::line(3, 0xef01), true, S::Delete{}, "% is already a whole-file range"},
      {A::whole(), std::nullopt, true, S::Delete{}, "% is already a whole-file range"},
      {A::whole(), std::nullopt, false, S::Delete{}, nullptr},
      {A::line(1, 0xabcd), A::whole(), true, S::Delete{},
       "% is only allowed as a standalone address"},
      {A::line(0, 0), std::nullopt, false, S::Delete{}, "0|0000| is only allowed with i or a"},
      {A::line(0, 1), std::nullopt, false, S::Append{{"x"}}, "0|0000| must have hash 0000"},
      {A::line(0, 0), std::nullopt, true, S::Append{{"x"}}, "0|0000| is not allowed in ranges"},
      {A::line(0, 0), A::line(5, 0xabcd), true, S::Delete{}, "0|0000| is not allowed in ranges"},
      {A::line(0, 1), A::line(5, 0xabcd), true, S::Delete{}, "0|0000| must have hash 0000"},
      {A::line(5, 0xabcd), A::line(0, 0), true, S::Delete{}, "0|0000| is not allowed in ranges"},
      {A::line(5, 0xabcd), A::line(0, 7), true, S::Delete{}, "0|0000| is not allowed in ranges"},
      {A::line(0, 0), std::nullopt, false, S::Append{{"x"}}, nullptr},
      {A::line(0, 0), std::nullopt, false, S::Insert{{"x"}}, nullptr},
      {A::last(), A::last(), true, S::Delete{}, nullptr},
      {A::line(9, 0xabcd), A::line(2, 0xef01), true, S::Delete{}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = build_command(c.addr1, c.addr2, c.is_range, c.sub);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->addr1, c.addr1);
      EXPECT_EQ(r->addr2, c.addr2);
      EXPECT_EQ(r->is_range, c.is_range);
      EXPECT_EQ(r->sub, c.sub);
    }
  }
}

TEST(DestinationAddress, Rules) {
  struct Case {
    std::string text;
    char op;
    bool allow_zero;
    std::optional<Address> dest;
    const char* error;
  };
  const Case cases[] = {
      {"0|0000|", 'm', false, std::nullopt, "destination 0|0000| is not allowed for m"},
      {"0|0000|", 'm', true, A::line(0, 0), nullptr},
      {"0|0001|", 't', true, std::nullopt, "0|0000| must have hash 0000"},
      {"%", 't', false, std::nullopt, "destination % is not allowed for t"},
      {"$ x", 'm', false, std::nullopt, "unexpected trailing characters after destination: \" x\""},
      {"$", 'm', false, A::last(), nullptr},
      {" 4|abcd|  ", 't', false, A::line(4, 0xabcd), nullptr},
      {"", 'm', false, std::nullopt, "invalid lnhash: missing '|' after line number"},
  };
  for (const auto& c : cases) {
    auto r = parse_destination_address_inner(c.text, c.op, c.allow_zero);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().msg;
      EXPECT_EQ(*r, *c.dest);
    }
  }
}

TEST(CommandFromParts, TrailingTextAndRules) {
  auto bad = command_from_parts("5|abcd| x", S::Delete{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "unexpected trailing characters in address: \" x\"");
  auto blanks = command_from_parts(" 5|abcd|,6|0000|  ", S::Delete{});
  ASSERT_TRUE(blanks) << blanks.error().msg;
  EXPECT_TRUE(blanks->is_range);
  auto rule = command_from_parts("0|0000|", S::Delete{});
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().msg, "0|0000| is only allowed with i or a");
  auto addr = command_from_parts("5|abc", S::Delete{});
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().msg, "invalid lnhash: missing trailing '|' after hash");
}

TEST(SubstFromParts, FlagsThenPattern) {
  struct Case {
    std::string pattern;
    std::string flags;
    bool global;
    bool ci;
    const char* error;
  };
  const Case cases[] = {
      {"a", "gi", true, true, nullptr},
      {"a", "ig", true, true, nullptr},
      {"a", " g ", true, false, nullptr},
      {"a", "", false, false, nullptr},
      {"a", "gg", true, false, nullptr},
      {"a", "gx", false, false, "unknown substitute flag: x"},
      {"a", "gé", false, false, "unknown substitute flag: é"},
      {"", "gx", false, false, "unknown substitute flag: x"},
      {"", "g", false, false, "substitute pattern may not be empty"},
  };
  for (const auto& c : cases) {
    auto r = subst_from_parts(c.pattern, "b", c.flags);
    if (c.error) {
      ASSERT_FALSE(r) << c.flags;
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << c.flags << ": " << r.error().msg;
      const auto& s = std::get<S::Substitute>(r->v);
      EXPECT_EQ(s.global, c.global) << c.flags;
      EXPECT_EQ(s.case_insensitive, c.ci) << c.flags;
      EXPECT_EQ(s.replacement, "b");
    }
  }
  auto empty_rep = subst_from_parts("a", "", "");
  ASSERT_TRUE(empty_rep);
}

TEST(TranslitFromParts, CountsCharacters) {
  auto bad = translit_from_parts("abc", "xy");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg,
            "transliterate source and destination must have the same number of characters");
  EXPECT_TRUE(translit_from_parts("abc", "äöü"));
  EXPECT_TRUE(translit_from_parts("", ""));
}

TEST(ParseOptionalUsize, Counts) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> count;
    const char* error;
  };
  const Case cases[] = {
      {"", 1, nullptr},
      {"   ", 1, nullptr},
      {"3", 3, nullptr},
      {" +3 ", 3, nullptr},
      {"0", 0, nullptr},
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      {"-1", std::nullopt, "invalid number: \"-1\""},
      {"x", std::nullopt, "invalid number: \"x\""},
      {" + ", std::nullopt, "invalid number: \"+\""},
      {"-", std::nullopt, "invalid number: \"-\""},
      {"18446744073709551616", std::nullopt, "invalid number: \"18446744073709551616\""},
  };
  for (const auto& c : cases) {
    auto r = parse_optional_usize(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.count);
    }
  }
}

TEST(SplitTextPayload, EveryPieceIsALine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_text_payload("x\n"), (V{"x", ""}));
  EXPECT_EQ(split_text_payload(""), (V{""}));
  EXPECT_EQ(split_text_payload("one\r\ntwo"), (V{"one", "two"}));
  EXPECT_EQ(split_text_payload("a\r\r\nb\r"), (V{"a\r", "b"}));
}

TEST(Subcommand, VariantNumbersAndDeepCopy) {
  EXPECT_EQ(Subcommand(S::Delete{}).index(), 0u);
  EXPECT_EQ(Subcommand(S::Global("x", false, S::Print{})).index(), 9u);
  EXPECT_EQ(Subcommand(S::Print{}).index(), 13u);
  Subcommand g = S::Global("x", true, S::Substitute{"a", "b", true, false});
  Subcommand copy = g;
  EXPECT_EQ(copy, g);
  std::get<S::Substitute>(std::get<S::Global>(copy.v).sub->v).replacement = "c";
  EXPECT_NE(copy, g);
  EXPECT_EQ(g.innermost().kind(), S::Kind::Substitute);
}

}  // namespace
}  // namespace ordane::parse
