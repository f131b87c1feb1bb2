// Content search: case modes, spans, line ends, context, binary files, encodings.

#include "fixture.hpp"

#include <gmock/gmock.h>

#include <fmt/format.h>

namespace skelda::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using V = std::vector<std::string>;
using search::LineKind;
using search::MatchSpan;

std::vector<std::string> texts(const Lines& l) {
  std::vector<std::string> out;
  for (const auto& x : l.lines) out.push_back(x.line);
  return out;
}

TEST(CompileRegex, CaseModes) {
  struct Case {
    std::string pattern;
    std::optional<bool> case_sensitive;
    bool smart;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Note", std::nullopt, true, "Note", true},   {"Note", std::nullopt, true, "note", false},
      {"note", std::nullopt, true, "NOTE", true},   {"note", std::nullopt, true, "Note", true},
      {"note", true, true, "Note", false},          {"Note", false, true, "NOTE", true},
      {"note", std::nullopt, false, "NOTE", false}, {"[a-z]+", std::nullopt, true, "ABC", true},
      {"[A-Z]+", std::nullopt, true, "abc", false},
  };
  for (const auto& c : cases) {
    auto m = search::compile_regex(c.pattern, c.case_sensitive, c.smart, false);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(m->regex().is_match(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(CompileRegex, Refusals) {
  auto empty = search::compile_regex("", std::nullopt, true, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().msg, "pattern may not be empty");
  EXPECT_TRUE(search::compile_regex(" ", std::nullopt, true, false));
  auto lf = search::compile_regex("a\\nb", std::nullopt, true, false);
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error().msg, "the literal \"\\n\" is not allowed in a regex");
  EXPECT_TRUE(search::compile_regex("a\\nb", std::nullopt, true, true));
  EXPECT_FALSE(search::compile_regex("(", std::nullopt, true, false));
}

TEST(LineAddress, Crc16OfTheLine) {
  EXPECT_EQ(search::lnhash(7, "abc"), "7|41c2|");
  EXPECT_EQ(search::lnhash(12, "123456789"), "12|3926|");
  EXPECT_EQ(search::lnhash(1, ""), "1|0000|");
}

TEST(BytesToLine, StripsEveryTrailingLineEnd) {
  EXPECT_EQ(search::bytes_to_line("ab\r\r\n\n").value(), "ab");
  EXPECT_EQ(search::bytes_to_line("a\rb\n").value(), "a\rb");
  auto bad = search::bytes_to_line("a\xff\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().invalid_utf8);
  EXPECT_EQ(bad.error().msg, "invalid utf-8");
}

TEST(RgIter, SpansAndAnchors) {
  HermeticHome home;
  TempTree t;
  t.write("a.txt", "foo bar foo\nab\ndef x\nxdef\nelf\n\xC3\xA9\n");
  struct Case {
    std::string pattern;
    std::vector<std::pair<std::string, std::vector<MatchSpan>>> expected;
  };
  const std::vector<Case> cases = {
      {"foo", {{"foo bar foo", {{0, 3}, {8, 11}}}}},
      {"^def", {{"def x", {{0, 3}}}}},
      {"f$", {{"xdef", {{3, 4}}}, {"elf", {{2, 3}}}}},
      {"^ab$", {{"ab", {{0, 2}}}}},
      // After an empty match the search moves one character on, never into a character.
      {"q*", {{"foo bar foo", {}}, {"ab", {{0, 0}, {1, 1}, {2, 2}}}}},
  };
  for (const auto& c : cases) {
    auto r = run_rg(rg_opts(t.str(), c.pattern));
    ASSERT_FALSE(r.error) << *r.error;
    if (c.pattern == "q*") {
      ASSERT_EQ(r.lines.size(), 6u);
      EXPECT_EQ(r.lines[1].matches, (std::vector<MatchSpan>{{0, 0}, {1, 1}, {2, 2}}));
      EXPECT_EQ(r.lines[5].line, "\xC3\xA9");
      EXPECT_EQ(r.lines[5].matches, (std::vector<MatchSpan>{{0, 0}, {2, 2}}));
      continue;
    }
    ASSERT_EQ(r.lines.size(), c.expected.size()) << c.pattern;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(r.lines[i].line, c.expected[i].first);
      EXPECT_EQ(r.lines[i].matches, c.expected[i].second) << c.pattern;
      EXPECT_EQ(r.lines[i].kind, LineKind::match);
      EXPECT_EQ(r.lines[i].path, "a.txt");
    }
  }
}

TEST(RgIter, LineEndsAndByteOrderMarks) {
  HermeticHome home;
  TempTree t;
  t.write("crlf.txt", "ax\r\nbx\r\r\ncx\r\r");
  t.write("bom.txt", "\xEF\xBB\xBFhello\nworld\n");
  auto r = run_rg(rg_opts(t.path("crlf.txt").string(), "x$"));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(texts(r), (V{"ax", "bx", "cx"}));
  EXPECT_EQ(r.lines[0].lnhash, search::lnhash(1, "ax"));
  EXPECT_EQ(r.lines[2].line_number, 3u);
  r = run_rg(rg_opts(t.path("bom.txt").string(), "hello"));
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].line, "hello");
  EXPECT_EQ(r.lines[0].lnhash, search::lnhash(1, "hello"));
  EXPECT_EQ(r.lines[0].matches, (std::vector<MatchSpan>{{0, 5}}));
}

std::string utf16(std::u16string_view s, bool le) {
  std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : s) {
    char lo = static_cast<char>(c & 0xff), hi = static_cast<char>(c >> 8);
    out += le ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST(RgIter, Utf16ByByteOrderMark) {
  HermeticHome home;
  TempTree t;
  t.write("le.txt", utf16(u"first\r\nsecond \u00e9t\u00e9\nthird \U0001F600 x\n", true));
  t.write("be.txt", utf16(u"one\nsecond\n", false));
  t.write("nul16.txt", utf16(std::u16string_view(u"second\n\0\n", 9), true));
  auto r = run_rg(rg_opts(t.path("le.txt").string(), "second"));
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].line, "second \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(r.lines[0].line_number, 2u);
  EXPECT_EQ(r.lines[0].lnhash, search::lnhash(2, "second \xC3\xA9t\xC3\xA9"));
  r = run_rg(rg_opts(t.path("le.txt").string(), "third . x"));
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].line, "third \xF0\x9F\x98\x80 x");
  r = run_rg(rg_opts(t.path("be.txt").string(), "second"));
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].line_number, 2u);
  // U+0000 in the decoded text makes it binary: its one fill is not searched.
  EXPECT_THAT(run_rg(rg_opts(t.path("nul16.txt").string(), "second")).lines, IsEmpty());
}

TEST(RgIter, NulBytesStopTheFile) {
  HermeticHome home;
  TempTree t;
  t.write("early.bin", std::string("hit line\n\0 more hit\n", 20));
  std::string big;
  while (big.size() < 200 * 1024) big += fmt::format("line {} hit\n", big.size());
  std::size_t first_fill_hits = 0;
  for (std::size_t p = 0; (p = big.find("hit", p)) != std::string::npos && p < 60 * 1024; ++p) {
    ++first_fill_hits;
  }
  big.push_back('\0');
  t.write("late.bin", big);
  auto o = rg_opts(t.str(), "hit");
  auto r = run_rg(o);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(files_of(r.lines), (V{"late.bin"}));
  // The fills before the one that brought the NUL byte were searched, the rest not.
  EXPECT_GE(r.lines.size(), first_fill_hits);
  EXPECT_LT(r.lines.size(), 200u * 1024 / 12);
}

TEST(RgIter, InvalidUtf8LineDropsTheFileOnly) {
  HermeticHome home;
  TempTree t;
  t.write("bad.txt", "fine hit\nhit \xff\n");
  t.write("good.txt", "hit\n");
  t.write("badctx.txt", "hit\n\xff\n");
  auto r = run_rg(rg_opts(t.str(), "hit"));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(files_of(r.lines), (V{"badctx.txt", "good.txt"}));
  auto o = rg_opts(t.str(), "hit");
  o.after_context = 1;  // now the invalid line is reported as context
  EXPECT_EQ(files_of(run_rg(o).lines), (V{"good.txt"}));
}

TEST(RgIter, ContextLines) {
  HermeticHome home;
  TempTree t;
  t.write("six.txt", "l1\nl2\nm3\nl4\nm5\nl6\n");
  auto o = rg_opts(t.str(), "^m");
  o.before_context = 1;
  o.after_context = 1;
  auto r = run_rg(o);
  std::vector<std::pair<std::uint64_t, LineKind>> got;
  for (const auto& l : r.lines) got.emplace_back(l.line_number, l.kind);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, LineKind>>{{2, LineKind::before},
                                                                  {3, LineKind::match},
                                                                  {4, LineKind::after},
                                                                  {5, LineKind::match},
                                                                  {6, LineKind::after}}));
  EXPECT_THAT(r.lines[0].matches, IsEmpty());
  EXPECT_EQ(search::to_string(r.lines[0].kind), "before");
}

// A straightforward model of the rules: every line on its own.
std::vector<std::pair<std::uint64_t, LineKind>> reference_context(const std::vector<bool>& hit,
                                                                  std::size_t before,
                                                                  std::size_t after) {
  std::vector<std::pair<std::uint64_t, LineKind>> out;
  std::size_t n = hit.size();
  std::size_t after_left = 0;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t ln = i + 1;
    if (hit[i]) {
      std::uint64_t from = std::max<std::uint64_t>(last + 1, ln > before ? ln - before : 1);
      for (std::uint64_t k = from; k < ln; ++k) out.emplace_back(k, LineKind::before);
      out.emplace_back(ln, LineKind::match);
      last = ln;
      after_left = after;
    } else if (after_left > 0) {
      out.emplace_back(ln, LineKind::after);
      last = ln;
      --after_left;
    }
  }
  return out;
}

TEST(RgIter, ContextAcrossBufferFillsMatchesTheModel) {
  HermeticHome home;
  TempTree t;
  std::string text;
  std::vector<bool> hit;
  unsigned seed = 12345;
  for (int i = 0; i < 40000; ++i) {
    seed = seed * 1103515245 + 12345;
    bool h = (seed >> 16) % 97 == 0 || (i > 5000 && i < 5010);
    hit.push_back(h);
    std::string pad((seed >> 8) % 40, 'p');
    text += h ? fmt::format("{} HIT {}\n", i, pad) : fmt::format("{} {}\n", i, pad);
  }
  t.write("long.txt", text);
  for (auto [b, a] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {3, 2}, {1, 7}}) {
    auto o = rg_opts(t.str(), "HIT");
    o.before_context = b;
    o.after_context = a;
    auto r = run_rg(o);
    ASSERT_FALSE(r.error);
    std::vector<std::pair<std::uint64_t, LineKind>> got;
    for (const auto& l : r.lines) {
      got.emplace_back(l.line_number, l.kind);
      EXPECT_EQ(l.line, fmt::format("{}", l.line_number - 1) + l.line.substr(l.line.find(' ')));
    }
    EXPECT_EQ(got, reference_context(hit, b, a)) << b << "/" << a;
  }
}

TEST(RgIter, LongLinesGrowTheBuffer) {
  HermeticHome home;
  TempTree t;
  std::string line(300 * 1024, 'a');
  line.replace(250 * 1024, 6, "needle");
  t.write("wide.txt", "x\n" + line + "\ny\n");
  auto r = run_rg(rg_opts(t.str(), "needle"));
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].line_number, 2u);
  EXPECT_EQ(r.lines[0].matches, (std::vector<MatchSpan>{{250 * 1024, 250 * 1024 + 6}}));
}

TEST(RgIter, WhitespaceClassesNeverSpanLines) {
  HermeticHome home;
  TempTree t;
  t.write("a.txt", "a\nb\na b\n");
  auto r = run_rg(rg_opts(t.str(), "a\\sb"));
  EXPECT_EQ(texts(r), (V{"a b"}));
  r = run_rg(rg_opts(t.str(), "a[^x]b"));
  EXPECT_EQ(texts(r), (V{"a b"}));
  EXPECT_EQ(run_rg(rg_opts(t.str(), "a\\nb")).error,
            "the literal \"\\n\" is not allowed in a regex");
}

TEST(RgIter, FiltersAndSetupOrder) {
  HermeticHome home;
  TempTree t;
  t.write("a.py", "hit\n");
  t.write("b.rs", "hit\n");
  t.write(".hidden.py", "hit\n");
  auto o = rg_opts(t.str(), "hit");
  o.walk.exts = {"*.py"};
  EXPECT_EQ(files_of(run_rg(o).lines), (V{"a.py"}));
  o = rg_opts(t.path(".hidden.py").string(), "hit");
  EXPECT_EQ(files_of(run_rg(o).lines), (V{".hidden.py"}));
  o = rg_opts(t.str() + "/nope", "(");
  EXPECT_EQ(run_rg(o).error, "root does not exist: " + t.str() + "/nope");
  o = rg_opts(t.str(), "");
  EXPECT_EQ(run_rg(o).error, "pattern may not be empty");
}

TEST(RgIter, LiteralPrefilterNeverHidesAMatch) {
  HermeticHome home;
  TempTree t;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"colou?rs", "colors"}, {"ab*cde", "acde"},          {"(abc)?defg", "defg"},
      {"xyz{0}wvu", "xywvu"}, {"[xyz]+_MAX\\b", "zz_MAX"}, {"\\x41BCD", "ABCD"},
      {"a\\.bcd", "a.bcd"},   {"QRS\\d+TUV", "QRS12TUV"},  {"ÉTÉ+X", "ÉTÉÉX"},
      {"(?i)CASE", "case"},   {"one|TWO", "TWO"},          {"\\QA+B\\E", "A+B"},
  };
  std::string text;
  for (const auto& [p, line] : cases) text += "filler\n" + line + "\n";
  t.write("a.txt", text);
  for (const auto& [p, line] : cases) {
    auto r = run_rg(rg_opts(t.str(), p));
    ASSERT_FALSE(r.error) << p << ": " << *r.error;
    EXPECT_THAT(texts(r), ::testing::Contains(line)) << p;
  }
}

TEST(SearchPath, VanishedFileGivesNothing) {
  auto m = search::compile_regex("x", std::nullopt, true, false);
  ASSERT_TRUE(m);
  auto r = search::search_path_cancelable("/nonexistent/skelda/file", "file", *m, 0, 0, nullptr);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, IsEmpty());
}

}  // namespace
}  // namespace skelda::testing
