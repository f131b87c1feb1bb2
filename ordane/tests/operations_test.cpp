// What each operation does to lines, origins, flags and the deleted set, run end to end through
// the script form and edit_text_with_sw.
#include "helpers.hpp"

namespace ordane::engine {
namespace {

using ordane::testing::numbers;
using ordane::testing::origins;
using ordane::testing::run_script;

struct OpCase {
  const char* name;
  std::string input;
  std::string script;
  std::vector<std::string> lines;  // ignored when `error` is set
  std::string modified;
  std::string deleted;
  std::string origins;
  std::string printed;
  const char* error = nullptr;
  std::uint64_t sw = 4;
};

void run(const std::vector<OpCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_script(c.input, c.script, c.sw);
    if (c.error) {
      ASSERT_FALSE(r) << "expected: " << c.error;
      const std::string want = c.error;
      if (want.ends_with(": ")) {
        // The rest is the regular-expression facility's own wording.
        EXPECT_TRUE(r.error().msg.starts_with(want)) << r.error().msg;
        EXPECT_GT(r.error().msg.size(), want.size());
      } else {
        EXPECT_EQ(r.error().msg, want);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->lines, c.lines);
    EXPECT_EQ(r->modified, numbers(c.modified));
    EXPECT_EQ(r->deleted, numbers(c.deleted));
    EXPECT_EQ(r->origins, origins(c.origins));
    EXPECT_EQ(r->printed, numbers(c.printed));
    ASSERT_EQ(r->hashes.size(), r->lines.size());
    for (std::size_t i = 0; i < r->lines.size(); ++i) {
      EXPECT_EQ(r->hashes[i], lnhash::line_address(i + 1, lnhash::line_hash(r->lines[i])));
    }
  }
}

const std::string five = "1\n2\n3\n4\n5\n";

TEST(Operations, DeleteAppendInsertChange) {
  run({
      {"d range", five, "{2},{3}d", {"1", "4", "5"}, "", "2 3", "1 4 5", ""},
      {"$d", five, "$d", {"1", "2", "3", "4"}, "", "5", "1 2 3 4", ""},
      {"%d", five, "%d", {}, "", "1 2 3 4 5", "", ""},
      {"%d on empty", "", "%d", {}, "", "", "", ""},
      {"0 a", "x\n", "0|0000|a\nA\nB\n.", {"A", "B", "x"}, "1 2", "", "- - 1", ""},
      {"0 i", "x\n", "0|0000|i\nA\n.", {"A", "x"}, "1", "", "- 1", ""},
      {"$a", "x\ny\n", "$a z", {"x", "y", " z"}, "3", "", "1 2 -", ""},
      {"$i", "x\ny\n", "$iz", {"x", "z", "y"}, "2", "", "1 - 2", ""},
      {"range a after end",
       five,
       "{2},{3}a\nN\n.",
       {"1", "2", "3", "N", "4", "5"},
       "4",
       "",
       "1 2 3 - 4 5",
       ""},
      {"a empty block", five, "{2}a\n.", {"1", "2", "3", "4", "5"}, "", "", "1 2 3 4 5", ""},
      {"%a on empty", "", "%a\nx\ny\n.", {"x", "y"}, "1 2", "", "- -", ""},
      {"%i on empty", "", "%ix", {"x"}, "1", "", "-", ""},
      {"%c on empty", "", "%cx", {"x"}, "1", "", "-", ""},
      {"c same count",
       "a\nb\nc\n",
       "{1},{3}c\nA\nB\nC\n.",
       {"A", "B", "C"},
       "1 2 3",
       "1 2 3",
       "- - -",
       ""},
      {"c fewer", "a\nb\nc\n", "{1},{3}c\nA\nB\n.", {"A", "B"}, "1 2", "1 2 3", "- -", ""},
      {"c nothing", "a\nb\nc\n", "{2},{3}c\n.", {"a"}, "", "2 3", "1", ""},
  });
}

TEST(Operations, Substitute) {
  run({
      {"first", "foo\n", "{1}s/o/0/", {"f0o"}, "1", "", "1", ""},
      {"global", "foo\n", "{1}s/o/0/g", {"f00"}, "1", "", "1", ""},
      {"no match", "foo\n", "{1}s/x/y/", {}, "", "", "", "", "s: no match for pattern `x` in 1,1"},
      {"no match range",
       five,
       "{2},{4}s/x/y/",
       {},
       "",
       "",
       "",
       "",
       "s: no match for pattern `x` in 2,4"},
      {"no match in global", "foo\n", "%g/f/s/x/y/", {"foo"}, "", "", "1", ""},
      {"group too large",
       "a\n",
       "{1}s/(a)/$2/",
       {},
       "",
       "",
       "",
       "",
       "replacement references group $2, but the pattern only defines groups $0-$1"},
      {"named and dollar", "a\n", "{1}s/(?P<w>a)/${w}$$/", {"a$"}, "1", "", "1", ""},
      {"angle named", "a\n", "{1}s/(?<w>a)/<$w>/", {"<a>"}, "1", "", "1", ""},
      {"1b is a name",
       "a\n",
       "{1}s/(a)/$1b/",
       {},
       "",
       "",
       "",
       "",
       "replacement references group '1b', which the pattern does not define (a literal `$` is "
       "written `$$`; a numbered group followed by text is `${1}text`)"},
      {"braced number", "a\n", "{1}s/(a)/${1}b/", {"ab"}, "1", "", "1", ""},
      {"unknown braced",
       "a\n",
       "{1}s/(a)/${x}/",
       {},
       "",
       "",
       "",
       "",
       "replacement references group 'x', which the pattern does not define (a literal `$` is "
       "written `$$`; a numbered group followed by text is `${1}text`)"},
      {"lone dollars", "a\n", "{1}s/a/$ ${ $/", {"$ ${ $"}, "1", "", "1", ""},
      {"same text", "a\nb\n", "{1}s/a/a/", {"a", "b"}, "", "", "1 2", ""},
      {"case insensitive", "Foo\n", "{1}s/f/g/i", {"goo"}, "1", "", "1", ""},
      {"invalid regex", "a\n", "{1}s/(/x/", {}, "", "", "", "", "invalid regex: "},
      {"escaped n stays line by line",
       "x\ny\n",
       "%s/x\\ny/z/",
       {},
       "",
       "",
       "",
       "",
       "s: no match for pattern `x\\ny` in 1,2"},
      {"unicode class", "é1\n", "{1}s/\\w/_/g", {"__"}, "1", "", "1", ""},
  });
}

TEST(Operations, EmptyMatchIteration) {
  run({
      {"empty pattern matches between characters",
       "abc\n",
       "{1}s/x*/-/g",
       {"-a-b-c-"},
       "1",
       "",
       "1",
       ""},
      {"empty after a match is skipped", "abc\n", "{1}s/b*/-/g", {"-a-c-"}, "1", "", "1", ""},
      {"multi-byte steps by character", "éa\n", "{1}s/x*/-/g", {"-é-a-"}, "1", "", "1", ""},
      {"anchor matches once", "abc\n", "{1}s/^/> /g", {"> abc"}, "1", "", "1", ""},
      {"empty line", "\n", "{1}s/$/;/", {";"}, "1", "", "1", ""},
  });
}

TEST(Operations, Transliterate) {
  run({
      {"pairs", "abc\nzzz\n", "%y/ab/xy/", {"xyc", "zzz"}, "1", "", "1 2", ""},
      {"last pair wins", "a\n", "{1}y/aa/xy/", {"y"}, "1", "", "1", ""},
      {"multi-byte", "añb\n", "{1}y/ñb/nß/", {"anß"}, "1", "", "1", ""},
      {"empty", "a\n", "{1}y///", {"a"}, "", "", "1", ""},
  });
}

TEST(Operations, Join) {
  run({
      {"blank between", "foo\n  bar\n", "{1}j", {"foo bar"}, "1", "2", "1", ""},
      {"ends in blank", "foo \nbar\n", "{1}j", {"foo bar"}, "1", "2", "1", ""},
      {"empty next", "foo\n\n", "{1}j", {"foo"}, "", "2", "1", ""},
      {"empty first", "\nbar\n", "{1}j", {"bar"}, "1", "2", "1", ""},
      {"unicode white space", "foo\n\u3000bar\n", "{1}j", {"foo bar"}, "1", "2", "1", ""},
      {"last line", "a\nb\n", "$j", {}, "", "", "", "", "cannot join: no next line"},
      {"one line", "a\n", "{1}j", {}, "", "", "", "", "cannot join: file has fewer than 2 lines"},
      {"range of one", "a\nb\n", "{1},{1}j", {"a", "b"}, "", "", "1 2", ""},
      {"%j", "a\n b\nc\n", "%j", {"a b c"}, "1", "2 3", "1", ""},
  });
}

TEST(Operations, MoveAndCopy) {
  run({
      {"m after 5", five, "{2},{3}m{5}", {"1", "4", "5", "2", "3"}, "4 5", "", "1 4 5 2 3", ""},
      {"m to 2", five, "{2},{3}m{2}", {}, "", "", "", "", "destination is within moved range"},
      {"m to 3", five, "{2},{3}m{3}", {}, "", "", "", "", "destination is within moved range"},
      {"m to 1", five, "{2},{3}m{1}", {"1", "2", "3", "4", "5"}, "2 3", "", "1 2 3 4 5", ""},
      {"m to $", "a\nb\nc\n", "{1}m$", {"b", "c", "a"}, "3", "", "2 3 1", ""},
      {"t after 2",
       five,
       "{2},{3}t{2}",
       {"1", "2", "2", "3", "3", "4", "5"},
       "3 4",
       "",
       "1 2 - - 3 4 5",
       ""},
      {"t to $", "a\nb\n", "{1}t$", {"a", "b", "a"}, "3", "", "1 2 -", ""},
      {"m to %", five, "{1}m %", {}, "", "", "", "", "destination % is not allowed for m"},
  });
}

TEST(Operations, GlobalIndentDedentSortPrint) {
  run({
      {"g deletes neighbours", "x1\nx2\ny\n", "%g/x/d", {"y"}, "", "1 2", "3", ""},
      {"v deletes others", "x1\ny\nx2\n", "%v/x/d", {"x1", "x2"}, "", "2", "1 3", ""},
      {"g! deletes others", "x1\ny\n", "%g!/x/d", {"x1"}, "", "2", "1", ""},
      {"g copies once",
       "x1\ny\nx2\n",
       "%g/x/t$",
       {"x1", "y", "x2", "x1", "x2"},
       "4 5",
       "",
       "1 2 3 - -",
       ""},
      {"g marks only the range", "x1\nx2\nx3\n", "{2},{3}g/x/d", {"x1"}, "", "2 3", "1", ""},
      {"g joins a selected line away",
       "x1\nx2\ny\n",
       "{1},{2}g/x/j",
       {"x1 x2", "y"},
       "1",
       "2",
       "1 3",
       ""},
      {"g empty pattern", "a\nb\n", "%g//p", {"a", "b"}, "", "", "1 2", "1 2"},
      {"g invalid regex", "a\n", "%g/(/p", {}, "", "", "", "", "invalid regex: "},
      {"g with s", "ab\nb\n", "%g/a/s/b/c/", {"ac", "b"}, "1", "", "1 2", ""},
      {"g move to top",
       "a\nx\nb\n",
       "%g/x/m0|0000|",
       {},
       "",
       "",
       "",
       "",
       "destination 0|0000| is not allowed for m"},
      {"indent", "a\n\nb\n", "{1},{2}>2", {"        a", "        ", "b"}, "1 2", "", "1 2 3", ""},
      {"indent 0", "a\n", "{1}>0", {"a"}, "", "", "1", ""},
      {"indent sw 0", "a\n", "{1}>", {"a"}, "", "", "1", "", nullptr, 0},
      {"dedent", "      x\n\tx\nx\n", "%<", {"  x", "x", "x"}, "1 2", "", "1 2 3", ""},
      {"dedent twice", "\t x\n", "{1}<2", {"x"}, "1", "", "1", ""},
      {"dedent huge count", "    \t  x\n", "{1}<18446744073709551615", {"x"}, "1", "", "1", ""},
      {"dedent sw 0", " x\n", "{1}<", {" x"}, "", "", "1", "", nullptr, 0},
      {"sort bytes", "b\na\nB\n", "%sort", {"B", "a", "b"}, "1 2 3", "", "3 2 1", ""},
      {"sort stable", "b\na\nb\n", "%sort", {"a", "b", "b"}, "1 2 3", "", "2 1 3", ""},
      {"sort prefix first", "ab\na\n", "%sort", {"a", "ab"}, "1 2", "", "2 1", ""},
      {"sort sorted", "a\nb\n", "%sort", {"a", "b"}, "", "", "1 2", ""},
      {"sort one", "b\na\n", "{1}sort", {"b", "a"}, "", "", "1 2", ""},
      {"print", "a\nb\n", "{2}p", {"a", "b"}, "", "", "1 2", "2"},
  });
}

TEST(Operations, AGlobalInsideAGlobalRunsOnce) {
  // Scripts and arrays refuse it; built by hand, the inner global clears the outer's marks.
  using S = parse::Subcommand;
  Engine e({"x1", "x2", "x3"}, 4);
  ASSERT_TRUE(e.apply_subcommand(1, 3, true,
                                 S::Global("x", false, S::Global("x", false, S::Delete{})), true));
  const EditResult r = std::move(e).into_result();
  EXPECT_EQ(r.lines, (std::vector<std::string>{"x2", "x3"}));
  EXPECT_EQ(r.deleted, numbers("1"));
}

TEST(Operations, IndentTooLongFailsTheCommand) {
  run({
      {"count overflows",
       "a\n",
       "{1}>18446744073709551615",
       {},
       "",
       "",
       "",
       "",
       "indent prefix too long: 18446744073709551615 x 4 blanks (at most 1048576 blanks)"},
      {"above the limit",
       "a\n",
       "{1}>262145",
       {},
       "",
       "",
       "",
       "",
       "indent prefix too long: 262145 x 4 blanks (at most 1048576 blanks)"},
      {"at the limit", "a\n", "{1}>1", {std::string(8, ' ') + "a"}, "1", "", "1", "", nullptr, 8},
  });
  auto r = ordane::testing::run_script("a\n", "{1}>262144", 4);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->lines[0].size(), (std::size_t{1} << 20) + 1);
}

}  // namespace
}  // namespace ordane::engine
