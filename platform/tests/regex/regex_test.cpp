#include <platform/regex.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::regex::BadReference;
using platform::regex::CaseMode;
using platform::regex::ErrorCode;
using platform::regex::Options;
using platform::regex::Regex;
using platform::regex::Span;
using platform::regex::template_references;

Regex compiled(std::string_view pattern, const Options& options = {}) {
  auto r = Regex::compile(pattern, options);
  if (!r) ADD_FAILURE() << "pattern " << pattern << ": " << r.error().msg;
  return r ? *r : *Regex::compile("x^");
}

std::vector<Span> spans(const Regex& re, std::string_view text) {
  std::vector<Span> out;
  for (const auto& m : re.find_all(text)) out.push_back(m.span());
  return out;
}

struct SpanCase {
  std::string pattern;
  std::string text;
  std::vector<Span> expected;
};

// Whole-match spans of every match, as byte offsets.
const SpanCase span_cases[] = {
    {"foo", "foo bar foo", {{0, 3}, {8, 11}}},
    // Headings: \w is any Unicode word character.
    {"^#{1,6} \\w", "# Title", {{0, 3}}},
    {"^#{1,6} \\w", "# Été", {{0, 4}}},
    {"^#{1,6} \\w", "# 日本", {{0, 5}}},
    {"^#{1,6} \\w", "###### x", {{0, 8}}},
    {"^#{1,6} \\w", "####### x", {}},
    {"^#{1,6} \\w", "#Title", {}},
    {"^#{1,6} \\w", "#  Title", {}},
    // \d: decimal digits of every script.
    {"\\d+", "x\u0663\u0664y", {{1, 5}}},
    {"\\d", "\uFF11", {{0, 3}}},
    {"\\d", "\u00BD", {}},
    {"\\D+", "12ab\u0663", {{2, 4}}},
    // \s: Unicode White_Space.
    {"a\\sb", "a\u00A0b", {{0, 4}}},
    {"\\s", "\u0085\u2028\u3000", {{0, 2}, {2, 5}, {5, 8}}},
    {"\\s", "\u200B", {}},
    {"\\S+", "a\u00A0b", {{0, 1}, {3, 4}}},
    // \w and \W.
    {"\\w+", "日本語 text_1", {{0, 9}, {10, 16}}},
    {"\\w+", "e\u0301t\u00E9", {{0, 6}}},  // combining mark inside a word
    {"\\w", "\u24B6", {{0, 3}}},           // circled letter: Alphabetic
    {"\\W", "\u00E9-", {{2, 3}}},
    // Inside brackets.
    {"[\\d]+", "\u0663\u0664", {{0, 4}}},
    {"[^\\d]+", "a\u0663b", {{0, 1}, {3, 4}}},
    {"[\\s,]+", "a,\u00A0b", {{1, 4}}},
    {"[\\w-]+", "foo-b\u00E4r!", {{0, 8}}},
    {"[\\s-z]+", "a -z", {{1, 4}}},  // '-' stays a member, not a range
    {"[a\\D-z]", "5-", {{1, 2}}},
    {"[\\d-\\w]+", "5-\u00E9 ", {{0, 4}}},
    {"[\\Da]", "5a6b", {{1, 2}, {3, 4}}},
    {"[\\D5]", "56b", {{0, 1}, {2, 3}}},
    {"[^\\D]", "a\u0663", {{1, 3}}},
    {"[^\\W]+", "\u00E9t\u00E9!", {{0, 5}}},
    {"[^\\S\\n]+", "a \u00A0\tb", {{1, 5}}},
    {"[^\\S \\t]", "a \u00A0\t", {{2, 4}}},
    // Named groups in both spellings.
    {"(?<w>ab)+", "abab", {{0, 4}}},
    {"(?P<w>ab)", "xab", {{1, 3}}},
    // Raw bytes: "." and negated classes consume only well-formed UTF-8.
    {"a.b", "a\u00E9b", {{0, 4}}},
    {"a.b",
     "a\xFF"
     "b",
     {}},
    {"a[^>]b",
     "a\x80"
     "b",
     {}},
    {"(?s)a.b", "a\nb", {{0, 3}}},
    {"a.b", "a\nb", {}},
    // Empty matches: one per character boundary, never inside a character.
    {"x*", "ab", {{0, 0}, {1, 1}, {2, 2}}},
    {"x*", "日本", {{0, 0}, {3, 3}, {6, 6}}},
    {"x*", "", {{0, 0}}},
    {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
    {"a*?", "\u00E9a", {{0, 0}, {2, 2}, {3, 3}}},
    {"", "\xFF\u00E9", {{0, 0}, {1, 1}, {3, 3}}},
    // \b keeps RE2's ASCII meaning: no boundary between a blank and a non-ASCII letter.
    {"\\bfoo\\b", "a foo.", {{2, 5}}},
    {"\\b\u00E9", " \u00E9", {}},
};

TEST(Regex, MatchSpans) {
  for (const auto& c : span_cases) {
    SCOPED_TRACE("pattern " + c.pattern + " on " + testing::PrintToString(c.text));
    auto re = compiled(c.pattern);
    EXPECT_EQ(spans(re, c.text), c.expected);
    EXPECT_EQ(re.is_match(c.text), !c.expected.empty());
  }
}

TEST(Regex, WholeMatchOnlyGivesTheSameSpansWithoutGroups) {
  for (const auto& c : span_cases) {
    SCOPED_TRACE("pattern " + c.pattern + " on " + testing::PrintToString(c.text));
    auto re = compiled(c.pattern);
    auto all = re.find_all(c.text);
    auto whole = re.find_all(c.text, platform::regex::Captures::whole);
    ASSERT_EQ(whole.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(whole[i].groups.size(), 1u);
      EXPECT_EQ(whole[i].span(), all[i].span());
    }
  }
  auto grouped = compiled("(a)(b)?(?P<c>c)");
  auto m = grouped.find("xabc", 0, platform::regex::Captures::whole);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->span(), (Span{1, 4}));
  EXPECT_FALSE(m->group(1));
  EXPECT_EQ(grouped.find("xabc")->group(3), (Span{3, 4}));
}

TEST(Regex, SpansWithoutMatchRecordsAreTheSame) {
  for (const auto& c : span_cases) {
    SCOPED_TRACE("pattern " + c.pattern + " on " + testing::PrintToString(c.text));
    auto re = compiled(c.pattern);
    std::vector<Span> each;
    re.for_each_span(c.text, [&](Span s) {
      each.push_back(s);
      return true;
    });
    EXPECT_EQ(each, spans(re, c.text));
    for (std::size_t start = 0; start <= c.text.size() + 1; ++start) {
      auto m = re.find(c.text, start, platform::regex::Captures::whole);
      EXPECT_EQ(re.find_span(c.text, start), m ? std::optional<Span>(m->span()) : std::nullopt);
    }
  }
  // Stopping early stops.
  std::size_t calls = 0;
  compiled("a").for_each_span("aaaa", [&](Span) { return ++calls < 2; });
  EXPECT_EQ(calls, 2u);
}

TEST(Regex, FindSeesTheTextBeforeItsStart) {
  auto caret = compiled("^a");
  EXPECT_FALSE(caret.find("ba", 1));
  auto boundary = compiled("\\bb");
  EXPECT_FALSE(boundary.find("ab", 1));
  auto m = compiled("b").find("abab", 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->span(), (Span{3, 4}));
  EXPECT_FALSE(compiled("").find("ab", 3));
  EXPECT_TRUE(compiled("").find("ab", 2));
}

TEST(Regex, MultiLine) {
  auto plain = compiled("^b$");
  EXPECT_FALSE(plain.is_match("a\nb\nc"));
  auto multi = compiled("^b$", {.multi_line = true});
  EXPECT_EQ(spans(multi, "a\nb\nc"), (std::vector<Span>{{2, 3}}));
  // $ matches before a line feed, not before a carriage return and line feed.
  EXPECT_FALSE(multi.is_match("a\nb\r\nc"));
  EXPECT_TRUE(compiled("f$").is_match("elf"));
  EXPECT_FALSE(compiled("f$").is_match("elf\n"));
}

TEST(Regex, PdfCountPatternGroups) {
  auto re =
      compiled("(?s)/Type\\s*/Pages[^>]*?/Count\\s+(\\d+)|/Count\\s+(\\d+)[^>]*?/Type\\s*/Pages");
  ASSERT_EQ(re.num_groups(), 3u);
  std::string first = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
  auto m = re.find(first);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->group(1));
  EXPECT_EQ(first.substr(m->group(1)->start, m->group(1)->size()), "2");
  EXPECT_FALSE(m->group(2));
  std::string second = "<< /Count 12 /Kids [] /Type/Pages >>";
  m = re.find(second);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->group(1));
  ASSERT_TRUE(m->group(2));
  EXPECT_EQ(second.substr(m->group(2)->start, m->group(2)->size()), "12");
  EXPECT_FALSE(re.is_match("/Type /Pages /Resources << /Font 5 0 R >> /Count 3"));
  EXPECT_FALSE(re.is_match("/Type /Pages /Count12"));
}

struct CaseCase {
  std::string pattern;
  std::string text;
  bool ignores_case;
  bool matches;
};

TEST(Regex, SmartCase) {
  const CaseCase cases[] = {
      {"Note", "note", false, false},
      {"Note", "Note", false, true},
      {"note", "NOTE", true, true},
      {"[a-z]+", "ABC", true, true},
      {"[A-Z]+", "abc", false, false},
      {"\u00E9t\u00E9", "\u00C9T\u00C9", true, true},
      {"\u00C9", "\u00E9", false, false},
      {"\\x41", "a", false, false},  // hex escapes are literals
      {"\\x{61}", "A", true, true},
      {"\\QNote\\E", "note", false, false},
      {"\\.x", ".X", true, true},      // escaped punctuation is a literal, not uppercase
      {"\\p{Lu}", "a", false, false},  // no literal at all: case-sensitive
      {"\\W\\D\\S", "!!!", false, true},
      {"(?P<Name>x)", "X", true, true},  // group names are no literals
      {"(?<Name>x)", "X", true, true},
      {"(?i:x)y", "XY", true, true},  // flag letters are no literals
      {"(?U)x+", "X", true, true},
      {"\\d{2}", "42", false, true},  // repetition counts are no literals
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern);
    auto r = Regex::compile(c.pattern, {.case_mode = CaseMode::smart});
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->ignores_case(), c.ignores_case);
    EXPECT_EQ(r->is_match(c.text), c.matches);
  }
}

TEST(Regex, ExplicitCaseModes) {
  EXPECT_TRUE(compiled("note", {.case_mode = CaseMode::insensitive}).is_match("NOTE"));
  EXPECT_TRUE(compiled("Note", {.case_mode = CaseMode::insensitive}).is_match("nOTE"));
  EXPECT_FALSE(compiled("note").is_match("Note"));
  // Unicode classes compile under (?i) within the raised memory budget.
  auto re = compiled("\\w+\\s\\W\\d[\\w\\s]", {.case_mode = CaseMode::insensitive});
  EXPECT_TRUE(re.is_match("\u00C9t\u00E9\u00A0!\u0663x"));
  EXPECT_TRUE(compiled("(?i)\\w{1,20}\\s+\\w{1,20}").is_match("ab cd"));
}

TEST(Regex, LineFeedBan) {
  const Options ban{.ban_line_feed = true};
  for (std::string pattern :
       {"a\nb", "a\\nb", "\\x0A", "\\x0a", "\\x{a}", "\\x{000A}", "\\012", "\\12", "[\\n]", "[\n]",
        "[\\x0a]", "[\\n\\n]", "\\Q\n\\E", "(a|\\n)"}) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    auto r = Regex::compile(pattern, ban);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::literal_line_feed);
    EXPECT_EQ(r.error().msg, "the literal \"\\n\" is not allowed in a regex");
    EXPECT_TRUE(Regex::compile(pattern)) << "allowed without the ban";
  }
  // Line feeds inside wider classes are taken out instead; an escaped backslash is no escape.
  for (std::string pattern : {"[\\na]", "[^\\n]", "a\\sb", "\\\\n", "\\x0b", "[^a]", "\\Qa\\E"}) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    EXPECT_TRUE(Regex::compile(pattern, ban));
  }
  EXPECT_FALSE(compiled("a\\sb", ban).is_match("a\nb"));
  EXPECT_TRUE(compiled("a\\sb", ban).is_match("a b"));
  EXPECT_FALSE(compiled("a[^x]b", ban).is_match("a\nb"));
  EXPECT_FALSE(compiled("a[\\na]b", ban).is_match("a\nb"));
  EXPECT_TRUE(compiled("a[\\na]b", ban).is_match("aab"));
  EXPECT_FALSE(compiled("a\\Wb", ban).is_match("a\nb"));
}

TEST(Regex, CompileErrorsCarryTheEngineTextForTheCallersPattern) {
  struct ErrorCase {
    std::string pattern;
    std::string message;
  };
  const ErrorCase cases[] = {
      {"(ab", "missing ): (ab"},
      {"\\w(", "missing ): \\w("},  // not the rewritten Unicode class
      {"a)", "unexpected ): a)"},
      {"\\q", "invalid escape sequence: \\q"},
      {"[a", "missing ]: [a"},
      {"[a-Z]", "invalid character class range: a-Z"},
      {"\\w[z-a]\\d", "invalid character class range: z-a"},
      {"a{1001}", "invalid repetition size: {1001}"},
      {"(?<=a)b", "invalid perl operator: (?<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = Regex::compile(c.pattern);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::compile);
    EXPECT_EQ(r.error().msg, c.message);
  }
  for (std::string pattern : {"[^\\W_]", "[^\\Da]", "[^\\S\\d]", "[^\\D\\S]"}) {
    SCOPED_TRACE(pattern);
    auto r = Regex::compile(pattern);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::unsupported_class);
    EXPECT_FALSE(r.error().msg.empty());
  }
}

TEST(Regex, GroupsAndNames) {
  auto re = compiled("(?<year>\\d+)-(\\d+)(?P<x>a)?");
  EXPECT_EQ(re.num_groups(), 4u);
  EXPECT_THAT(re.group_names(), testing::ElementsAre("", "year", "", "x"));
  EXPECT_EQ(re.group_index("year"), 1u);
  EXPECT_EQ(re.group_index("x"), 3u);
  EXPECT_FALSE(re.group_index("nope"));
  auto m = re.find("on 2024-05.");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->span(), (Span{3, 10}));
  EXPECT_EQ(m->group(1), (Span{3, 7}));
  EXPECT_FALSE(m->group(3));
  EXPECT_FALSE(m->group(9));
  EXPECT_EQ(compiled("abc").num_groups(), 1u);
  Regex copy = re;  // copies share the compiled program
  EXPECT_EQ(copy.pattern(), "(?<year>\\d+)-(\\d+)(?P<x>a)?");
}

struct ReplaceCase {
  std::string pattern;
  std::string text;
  std::string replacement;
  bool all;
  std::optional<std::string> expected;
};

TEST(Regex, Replace) {
  const ReplaceCase cases[] = {
      {"o", "foo", "0", false, "f0o"},
      {"o", "foo", "0", true, "f00"},
      {"x", "foo", "y", true, std::nullopt},
      {"a", "a", "a", false, "a"},  // matched, result equal to the text
      {"(a)(b)?", "ab a", "[$2$1]", true, "[ba] [a]"},
      {"(?P<w>a)", "a", "${w}$$", false, "a$"},
      {"(?<w>a)", "a", "<$w>", false, "<a>"},
      {"(a)", "a", "$1b", false, ""},  // the group named 1b does not exist
      {"(a)", "a", "${1}b", false, "ab"},
      {"(a)", "a", "${+1}", false, "a"},
      {"(a)", "a", "$0$0", false, "aa"},
      {"(a)", "a", "$9", false, ""},
      {"(a)", "a", "$99999999999999999999999", false, ""},
      {"(a)", "a", "${nope}", false, ""},
      {"(a)", "a", "$", false, "$"},
      {"(a)", "a", "x$", false, "x$"},
      {"(a)", "a", "${", false, "${"},
      {"(a)", "a", "${1", false, "${1"},
      {"(a)", "a", "$-$+1$ ", false, "$-$+1$ "},
      {"(a)", "a", "$$1", false, "$1"},
      {"(a)", "a", "\u00E9$1\u00E9", false, "\u00E9a\u00E9"},
      {"x*", "abc", "-", true, "-a-b-c-"},
      {"x*", "日本", "-", true, "-日-本-"},
      {"a*", "baaac", "-", true, "-b-c-"},
      {"", "", "-", true, "-"},
      {"(\\w+) (\\w+)", "h\u00E9llo w\u00F6rld", "$2 $1", false, "w\u00F6rld h\u00E9llo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("s/" + c.pattern + "/" + c.replacement + "/ on " + c.text);
    auto re = compiled(c.pattern);
    auto got =
        c.all ? re.replace_all(c.text, c.replacement) : re.replace_first(c.text, c.replacement);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Regex, TemplateReferences) {
  EXPECT_THAT(template_references("a$1$$2${x}${y$"), testing::ElementsAre("1", "x"));
  EXPECT_THAT(template_references("$1a ${} $_ $"), testing::ElementsAre("1a", "", "_"));
  EXPECT_TRUE(template_references("$$$$ ${ $-").empty());
}

TEST(Regex, CheckTemplate) {
  struct CheckCase {
    std::string pattern;
    std::string replacement;
    std::optional<BadReference> bad;
  };
  const CheckCase cases[] = {
      {"(a)", "$1 ${1}b $0 $$2 ${+1}", std::nullopt},
      {"(a)", "$2", BadReference{"2", true, 2}},
      {"(a)", "$1b", BadReference{"1b", false, std::nullopt}},
      {"(a)", "${+7}", BadReference{"+7", true, 7}},
      {"(a)", "${}", BadReference{"", false, std::nullopt}},
      {"(a)", "$99999999999999999999", BadReference{"99999999999999999999", true, std::nullopt}},
      {"(?P<w>a)", "${w}$$ $w", std::nullopt},
      {"(?<w>a)", "$v", BadReference{"v", false, std::nullopt}},
      {"a", "$1 $0", BadReference{"1", true, 1}},
      {"(a)", "${ $", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.replacement);
    EXPECT_EQ(compiled(c.pattern).check_template(c.replacement), c.bad);
  }
}

TEST(Regex, GroupNumber) {
  using platform::regex::group_number;
  EXPECT_EQ(group_number("12")->value, 12u);
  EXPECT_EQ(group_number("+3")->value, 3u);
  EXPECT_EQ(group_number("007")->value, 7u);
  EXPECT_FALSE(group_number("+"));
  EXPECT_FALSE(group_number(""));
  EXPECT_FALSE(group_number("1a"));
  EXPECT_FALSE(group_number("-1"));
  EXPECT_FALSE(group_number("18446744073709551615")->overflow);
  EXPECT_TRUE(group_number("18446744073709551616")->overflow);
}

}  // namespace
