// Content search: case modes, spans, line ends, context, binary files, encodings.

#include "fixture.hpp"

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <tuple>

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

// What the documentation says of word boundaries: \w knows every script, \b and \B only ASCII.
TEST(CompileRegex, WordBoundariesSeeAsciiWordCharactersOnly) {
  const std::pair<const char*, std::optional<MatchSpan>> cases[] = {
      {"\\w+", MatchSpan{0, 2}}, {"\\w+ \\w+", MatchSpan{0, 8}}, {"\\bété\\b", std::nullopt},
      {"\\bt", MatchSpan{5, 6}}, {"\\Bété", MatchSpan{3, 8}},    {"\\bun\\b", MatchSpan{0, 2}},
  };
  for (const auto& [pattern, span] : cases) {
    auto m = search::compile_regex(pattern, std::nullopt, true, false);
    ASSERT_TRUE(m) << pattern;
    std::optional<MatchSpan> got;
    if (auto f = m->regex().find_span("un été chaud", 0)) got = MatchSpan{f->start, f->end};
    EXPECT_EQ(got, span) << pattern;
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

TEST(BytesToLine, StripsEveryTrailingLineEndAndReplacesWhatIsNotUtf8) {
  EXPECT_EQ(search::bytes_to_line("ab\r\r\n\n"), "ab");
  EXPECT_EQ(search::bytes_to_line("a\rb\n"), "a\rb");
  EXPECT_EQ(search::bytes_to_line("a\xff\n"), "a\xEF\xBF\xBD");
  EXPECT_EQ(search::bytes_to_line("\xC3\xA9\xC3\r\n"), "\xC3\xA9\xEF\xBF\xBD");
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
  // The addresses are the line editor's: in a file a lone carriage return ends a line for it.
  EXPECT_EQ(r.lines[1].lnhash, search::lnhash(2, "bx"));
  EXPECT_EQ(r.lines[2].lnhash, search::lnhash(4, "cx"));
  // In a cell it divides at line feeds only, keeping all carriage returns but one before a feed.
  auto m = search::compile_regex("x$", std::nullopt, true, false);
  ASSERT_TRUE(m);
  auto cell = search::search_text("ax\r\nbx\r\r\ncx\r\r", "c", *m, nullptr);
  ASSERT_TRUE(cell);
  ASSERT_EQ(cell->size(), 3u);
  EXPECT_EQ((*cell)[1].line, "bx");
  EXPECT_EQ((*cell)[1].lnhash, search::lnhash(2, "bx\r"));
  EXPECT_EQ((*cell)[2].lnhash, search::lnhash(3, "cx\r\r"));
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

// A line that is not UTF-8 is reported as every such text is carried, with U+FFFD for what is
// not, and never costs its file: a Latin-1 copyright line, first in one file and second in the
// other, matching or beside a match. Every way of searching lists both files; the records give
// each line with its spans and address as reported.
TEST(RgIter, LinesThatAreNotUtf8AreReportedReplaced) {
  HermeticHome home;
  TempTree t;
  t.write("a.txt", "Copyright \xa9 2007 Peter\nAuthors: Peter\n");
  t.write("b.txt", "Authors: Peter\nCopyright \xa9 2007 Peter\n");
  const std::string copyright = "Copyright \xEF\xBF\xBD 2007 Peter";
  struct Case {
    std::string pattern;
    std::size_t before = 0, after = 0;
    // The records of a.txt: line number, kind and text.
    std::vector<std::tuple<std::uint64_t, LineKind, std::string>> a;
  };
  const std::vector<Case> cases = {
      {"Peter", 0, 0, {{1, LineKind::match, copyright}, {2, LineKind::match, "Authors: Peter"}}},
      {"Copyright", 0, 0, {{1, LineKind::match, copyright}}},
      {"Authors", 0, 0, {{2, LineKind::match, "Authors: Peter"}}},
      {"Authors", 1, 0, {{1, LineKind::before, copyright}, {2, LineKind::match, "Authors: Peter"}}},
      {"Copyright",
       0,
       1,
       {{1, LineKind::match, copyright}, {2, LineKind::after, "Authors: Peter"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " before " + std::to_string(c.before) + " after " +
                 std::to_string(c.after));
    auto o = rg_opts(t.str(), c.pattern);
    o.before_context = c.before;
    o.after_context = c.after;
    auto r = run_rg(o);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(files_of(r.lines), (V{"a.txt", "b.txt"}));
    EXPECT_EQ(run_paths([&] { return search::rg_files_iter(o); }).paths, (V{"a.txt", "b.txt"}));
    std::vector<std::tuple<std::uint64_t, LineKind, std::string>> a;
    for (const auto& l : r.lines) {
      if (l.path != "a.txt") continue;
      a.emplace_back(l.line_number, l.kind, l.line);
      EXPECT_EQ(l.lnhash, search::lnhash(l.line_number, l.line));
      for (const auto& s : l.matches) {
        EXPECT_EQ(l.line.substr(s.start, s.end - s.start), c.pattern);
      }
      EXPECT_EQ(l.matches.empty(), l.kind != LineKind::match);
    }
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, c.a);
  }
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

// The prefilter only points at lines; whether a line matches is the regex's call. Case without
// case counts most: k also matches the Kelvin sign and s the long s, each of another length.
TEST(RgIter, PrefilterAgreesWithTheRegexOnEveryLine) {
  const std::vector<std::string> lines = {
      "struct foo_t {",
      "STRUCT FOO_T {",
      "\xC5\xBFtruct foo_t {",
      "union x_s{",
      "enum a_t  {",
      "kernel",
      "KERNEL",
      "\xE2\x84\xAA"
      "ernel",
      "class C",
      "cla\xC5\xBF\xC5\xBF",
      "CLASS",
      "xyz",
      "xayz",
      "xaayz",
      "a.bcd",
      "abcd",
      "\xC3\x89T\xC3\x89",
      "\xC3\xA9t\xC3\xA9",
      "colors",
      "COLOURS",
      "[x]yz_MAX",
      "a]bcdef",
      "abc]def",
      "Thread",
      "tHREAD",
      "threads",
      "fo\xff bar",
      "prefix-return-x",
  };
  struct Case {
    std::string pattern;
    std::optional<bool> case_sensitive;
  };
  const std::vector<Case> cases = {
      {"(struct|union|enum) [a-z_]+_(t|s) *\\{", std::nullopt},
      {"(?:struct|union) foo", false},
      {"kernel", std::nullopt},
      {"KERNEL", false},
      {"class", false},
      {"x(a|)yz", std::nullopt},
      {"x(aa)+yz", std::nullopt},
      {"a\\.bcd", std::nullopt},
      {"\xC3\xA9t\xC3\xA9", false},
      {"colou?rs", std::nullopt},
      {"[[:alpha:]]yz_MAX", true},
      {"a[]b]cdef", std::nullopt},
      {"abc[]]def", std::nullopt},
      {"thread", false},
      {"Thread", true},
      {"\\pLhread", std::nullopt},
      {"(?P<n>thr)ead", false},
      {"thr(e|E)ads?", std::nullopt},
      {"bar|return", std::nullopt},
      {"(ab){2}|xyz", std::nullopt},
  };
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const auto& c : cases) {
    auto m = search::compile_regex(c.pattern, c.case_sensitive, true, false);
    ASSERT_TRUE(m) << c.pattern;
    std::vector<std::string> want;
    for (const auto& l : lines) {
      if (m->regex().is_match(l)) want.push_back(l);
    }
    // Line by line, and all lines in one text (candidates after candidates); a line that is not
    // UTF-8 is reported as bytes_to_line gives it.
    std::vector<std::string> one_by_one;
    for (const auto& l : lines) {
      auto r = search::search_text(l, "t", *m, nullptr);
      ASSERT_TRUE(r) << c.pattern;
      if (!r->empty()) one_by_one.push_back(l);
    }
    EXPECT_EQ(one_by_one, want) << c.pattern;
    auto whole = search::search_text(all, "t", *m, nullptr);
    ASSERT_TRUE(whole) << c.pattern;
    std::vector<std::string> got, reported;
    for (const auto& r : *whole) got.push_back(r.line);
    for (const auto& l : want) reported.push_back(search::bytes_to_line(l));
    EXPECT_EQ(got, reported) << c.pattern;
  }
}

// The file list of rg_files_iter is the list of files rg_iter gives records for, on every rule
// that decides it: NUL bytes early and late, lines that are not UTF-8 (which change nothing)
// matching or not, before the first match and after it, near and many fills away, byte-order
// marks, carriage returns, long lines, a last line without a line feed, context lines.
TEST(RgFilesIter, ListsTheFilesOfRgIter) {
  HermeticHome home;
  TempTree t;
  const std::string filler = [] {
    std::string f;
    while (f.size() < 150 * 1024) f += "filler line with nothing in it\n";
    return f;
  }();
  t.write("plain.txt", "a hit here\n");
  t.write("none.txt", "nothing\n");
  t.write("empty.txt", "");
  t.write("nul_early.bin", std::string("hit\n\0hit\n", 9));
  t.write("nul_late.bin", "hit\n" + filler + std::string(1, '\0') + "hit\n");
  t.write("nul_before_late_hit.bin", filler + std::string(1, '\0') + "hit\n");
  t.write("bad_first.txt", "hit \xff\nhit\n");
  t.write("bad_later.txt", "hit\nok\nhit \xff\n");
  t.write("bad_other.txt", "hit\n\xff\n");
  t.write("bad_before.txt", "\xff\nhit\n");
  t.write("bad_far.txt", "hit\n" + filler + "hit \xfe\n");
  t.write("bad_far_other.txt", "hit\n" + filler + "\xfe\n");
  t.write("latin1.txt", "caf\xe9 hit\n");
  t.write("utf16.txt", utf16(u"one\nhit \u00e9\n", true));
  t.write("bom.txt", "\xEF\xBB\xBFhit\n");
  t.write("bom_only.txt", "\xEF\xBB\xBF");
  t.write("crlf.txt", "xhit\r\nmore\r\n");
  t.write("no_newline.txt", "ends with hit");
  t.write("long_line.txt", std::string(300 * 1024, 'a') + " hit\n");
  t.write("HIT.txt", "HIT\n");
  t.write("sub/.hidden.txt", "hit\n");
  struct Case {
    std::string pattern;
    std::optional<bool> case_sensitive;
    std::size_t before = 0, after = 0;
    std::vector<std::string> exts = {};
    std::string root = "";  // below the tree's root
  };
  const std::vector<Case> cases = {
      {"hit", std::nullopt},
      {"HIT", false},
      {"h.t", true},
      {"^hit$", std::nullopt},
      {"hit$", true},
      {"(hit|zzz)", std::nullopt},
      {"hit", std::nullopt, 1},
      {"hit", true, 0, 1},
      {"i", std::nullopt},
      {"zzz", std::nullopt},
      {"t\\b", true},
      {"hit", std::nullopt, 0, 0, {"*.bin"}},
      {"hit", std::nullopt, 0, 0, {}, "sub/.hidden.txt"},
  };
  for (const auto& c : cases) {
    auto o = rg_opts(c.root.empty() ? t.str() : t.path(c.root).string(), c.pattern);
    o.case_sensitive = c.case_sensitive;
    o.before_context = c.before;
    o.after_context = c.after;
    o.walk.exts = c.exts;
    auto records = run_rg(o);
    ASSERT_FALSE(records.error) << *records.error;
    auto files = run_paths([&] { return search::rg_files_iter(o); });
    ASSERT_FALSE(files.error) << *files.error;
    EXPECT_EQ(files.paths, files_of(records.lines))
        << c.pattern << " before " << c.before << " after " << c.after << " in " << c.root;
  }
  auto hidden = rg_opts(t.path("sub/.hidden.txt").string(), "hit");
  EXPECT_EQ(run_paths([&] { return search::rg_files_iter(hidden); }).paths, V{".hidden.txt"});
  // The rules themselves, for the plain case.
  EXPECT_EQ(run_paths([&] { return search::rg_files_iter(rg_opts(t.str(), "hit")); }).paths,
            (V{"HIT.txt", "bad_before.txt", "bad_far.txt", "bad_far_other.txt", "bad_first.txt",
               "bad_later.txt", "bad_other.txt", "bom.txt", "crlf.txt", "latin1.txt",
               "long_line.txt", "no_newline.txt", "nul_late.bin", "plain.txt", "utf16.txt"}));
  // Set-up errors are rg_iter's.
  EXPECT_EQ(run_paths([&] { return search::rg_files_iter(rg_opts(t.str(), "")); }).error,
            "pattern may not be empty");
  auto bad_root = rg_opts(t.str() + "/nope", "x");
  EXPECT_EQ(run_paths([&] { return search::rg_files_iter(bad_root); }).error,
            "root does not exist: " + t.str() + "/nope");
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
