// Notebook cell search and heading sections.

#include "fixture.hpp"

#include <gmock/gmock.h>

namespace skelda::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using V = std::vector<std::string>;

struct Cells {
  std::vector<nb::NbCell> cells;
  std::optional<std::string> error;
};

Cells run_nb(const nb::NbOptions& o) {
  Cells c;
  auto it = nb::nb_iter(o);
  if (!it) {
    c.error = it.error().msg;
    return c;
  }
  auto all = std::move(*it).collect();
  if (!all) {
    c.error = all.error().msg;
    return c;
  }
  c.cells = std::move(*all);
  std::stable_sort(c.cells.begin(), c.cells.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return c;
}

// (index, kind) of each reported cell.
std::vector<std::pair<std::size_t, std::string>> shape(const Cells& c) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const auto& x : c.cells) out.emplace_back(x.index, x.kind);
  return out;
}

TEST(NbIter, CellsIdsAndSources) {
  HermeticHome home;
  TempTree t;
  t.write("n.ipynb", R"({"nbformat": 4, "cells": [
    {"cell_type": "code", "id": "x1", "source": ["a\n", "b"], "outputs": [{"text": "b"}]},
    {"cell_type": "markdown", "id": 42, "source": "zzz"},
    {"cell_type": null, "id": null, "source": null},
    {"source": "b again"},
    {"id": {"k": [1, 2]}, "cell_type": "raw", "source": ["xb"]}
  ], "metadata": {}}
)");
  auto r = run_nb(nb_opts(t.str(), "b"));
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.cells.size(), 3u);
  EXPECT_EQ(r.cells[0].id, "x1");
  EXPECT_EQ(r.cells[0].cell_type, "code");
  EXPECT_EQ(r.cells[0].source, "a\nb");
  ASSERT_EQ(r.cells[0].lines.size(), 1u);
  EXPECT_EQ(r.cells[0].lines[0].line_number, 2u);  // line numbers count within the cell
  EXPECT_EQ(r.cells[0].lines[0].path, "n.ipynb");
  EXPECT_EQ(r.cells[1].id, "3");  // absent id: the index
  EXPECT_EQ(r.cells[1].cell_type, "");
  EXPECT_EQ(r.cells[2].id, R"({"k":[1,2]})");

  auto z = run_nb(nb_opts(t.str(), "zzz"));
  ASSERT_EQ(z.cells.size(), 1u);
  EXPECT_EQ(z.cells[0].id, "42");
}

TEST(NbIter, UnreadableFilesArePassedOver) {
  HermeticHome home;
  TempTree t;
  t.write("a.ipynb", "not json hit");
  t.write("b.ipynb", R"({"metadata": "hit"})");
  t.write("c.ipynb", R"({"cells": [{"source": "hit"}], "cells": []})");  // duplicate key
  t.write("d.ipynb", R"({"cells": [{"source": "hit", "source": "x"}]})");
  t.write("e.ipynb", R"({"cells": [{"source": 7}, {"source": "hit"}]})");
  t.write("f.ipynb", R"({"cells": [{"source": ["hit", 1]}]})");
  t.write("g.ipynb", R"({"cells": [{"source": "hit"}]} trailing)");
  t.write("h.ipynb", "  {\"cells\": [{\"source\": \"hit\"}]}\n\n");
  t.write("plain.txt", R"({"cells": [{"source": "hit"}]})");
  auto r = run_nb(nb_opts(t.str(), "hit"));
  ASSERT_FALSE(r.error);
  V paths;
  for (const auto& c : r.cells) paths.push_back(c.path);
  EXPECT_EQ(paths, (V{"h.ipynb"}));
}

TEST(NbIter, ContextCells) {
  HermeticHome home;
  TempTree t;
  t.write("three.ipynb", R"({"cells": [{"source": "hit"}, {"source": "no"}, {"source": "hit"}]})");
  t.write("none.ipynb", R"({"cells": [{"source": "no"}, {"source": "no"}]})");
  t.write("five.ipynb",
          R"({"cells": [{"source": "a"}, {"source": "b"}, {"source": "c"}, {"source": "hit"},
                        {"source": "d"}]})");
  auto o = nb_opts(t.path("three.ipynb").string(), "hit");
  o.context = 1;
  auto r = run_nb(o);
  EXPECT_EQ(shape(r), (std::vector<std::pair<std::size_t, std::string>>{
                          {0, "match"}, {1, "context"}, {2, "match"}}));
  EXPECT_THAT(r.cells[1].lines, IsEmpty());
  o = nb_opts(t.str(), "hit");
  o.context = 100;
  r = run_nb(o);
  std::size_t five = 0, three = 0;
  for (const auto& c : r.cells) {
    if (c.path == "five.ipynb") ++five;
    if (c.path == "three.ipynb") ++three;
    EXPECT_NE(c.path, "none.ipynb");
  }
  EXPECT_EQ(five, 5u);
  EXPECT_EQ(three, 3u);
  o = nb_opts(t.path("five.ipynb").string(), "hit");
  o.context = 1;
  EXPECT_EQ(shape(run_nb(o)), (std::vector<std::pair<std::size_t, std::string>>{
                                  {2, "context"}, {3, "match"}, {4, "context"}}));
}

TEST(NbIter, SetupErrors) {
  HermeticHome home;
  TempTree t;
  auto o = nb_opts(t.str(), "a\\nb");
  auto r = run_nb(o);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(
      *r.error,
      EndsWith("; pass multiline=True to let the pattern match across lines within a cell"));
  EXPECT_EQ(*r.error,
            "the literal \"\\n\" is not allowed in a regex; pass multiline=True to let the pattern "
            "match across lines within a cell");
  EXPECT_EQ(run_nb(nb_opts(t.str(), "")).error, "pattern may not be empty");
  EXPECT_EQ(run_nb(nb_opts(t.str() + "/x", "a")).error, "root does not exist: " + t.str() + "/x");
}

TEST(NbIter, MultilineRecordsSpanTheLinesTheyTouch) {
  HermeticHome home;
  TempTree t;
  t.write("m.ipynb",
          R"({"cells": [{"source": ["one a\n", "b two\n", "three\n", "a\n", "b ab\n", "end"]}]})");
  auto o = nb_opts(t.str(), "a\\nb");
  o.multiline = true;
  auto r = run_nb(o);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.cells.size(), 1u);
  const auto& lines = r.cells[0].lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "one a\nb two");
  EXPECT_EQ(lines[0].line_number, 1u);
  EXPECT_EQ(lines[0].matches, (std::vector<search::MatchSpan>{{4, 7}}));
  EXPECT_EQ(lines[0].lnhash, search::lnhash(1, "one a\nb two"));
  // "a\nb" on lines 4-5 and "ab" on line 5 share line 5: one record.
  o.pattern = "a\\nb|ab";
  r = run_nb(o);
  ASSERT_EQ(r.cells[0].lines.size(), 2u);
  EXPECT_EQ(r.cells[0].lines[1].line, "a\nb ab");
  EXPECT_EQ(r.cells[0].lines[1].line_number, 4u);
  EXPECT_EQ(r.cells[0].lines[1].matches, (std::vector<search::MatchSpan>{{0, 3}, {4, 6}}));
  // With multi-line mode, ^ and $ hold at every line.
  o.pattern = "^three$";
  r = run_nb(o);
  ASSERT_EQ(r.cells[0].lines.size(), 1u);
  EXPECT_EQ(r.cells[0].lines[0].line_number, 3u);
}

// nb_files_iter lists the notebooks nb_iter gives cells for, and fails where it fails.
TEST(NbFilesIter, ListsTheNotebooksOfNbIter) {
  HermeticHome home;
  TempTree t;
  t.write("first.ipynb", R"({"cells": [{"source": "hit"}, {"source": "no"}]})");
  t.write("last.ipynb", R"({"cells": [{"source": "no"}, {"source": ["a\n", "b hit"]}]})");
  t.write("none.ipynb", R"({"cells": [{"source": "no"}, {"source": null}]})");
  t.write("empty.ipynb", R"({"cells": []})");
  t.write("broken.ipynb", R"({"cells": [{"source": "hit"}, {"source": 7}]})");
  t.write("not_json.ipynb", "hit");
  t.write("lines.ipynb", R"({"cells": [{"source": ["one a\n", "b two"]}]})");
  t.write("plain.txt", R"({"cells": [{"source": "hit"}]})");
  struct Case {
    std::string pattern;
    bool multiline;
  };
  const std::vector<Case> cases = {
      {"hit", false}, {"HIT", false}, {"^b", false},  {"a\\nb", true},
      {"zzz", false}, {"o$", true},   {"\\w", false},
  };
  for (const auto& c : cases) {
    auto o = nb_opts(t.str(), c.pattern);
    o.multiline = c.multiline;
    auto cells = run_nb(o);
    ASSERT_FALSE(cells.error) << *cells.error;
    std::set<std::string> want;
    for (const auto& x : cells.cells) want.insert(x.path);
    auto files = run_paths([&] { return nb::nb_files_iter(o); });
    ASSERT_FALSE(files.error) << *files.error;
    EXPECT_EQ(files.paths, V(want.begin(), want.end())) << c.pattern;
  }
  EXPECT_EQ(run_paths([&] { return nb::nb_files_iter(nb_opts(t.str(), "hit")); }).paths,
            (V{"first.ipynb", "last.ipynb"}));
  auto o = nb_opts(t.str(), "a\\nb");
  EXPECT_EQ(run_paths([&] { return nb::nb_files_iter(o); }).error, run_nb(o).error);
  EXPECT_EQ(run_paths([&] { return nb::nb_files_iter(nb_opts(t.str(), "")); }).error,
            "pattern may not be empty");
}

TEST(Headings, Regex) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"# Title", true},
      {"###### x", true},
      {"####### x", false},
      {"#Title", false},
      {"#  Title", false},
      {"# \xC3\x89t\xC3\xA9", true},
      {"# \xE6\x97\xA5\xE6\x9C\xAC", true},
      {"text\n# Title", false},
  };
  for (const auto& [line, ok] : cases) {
    EXPECT_EQ(nb::HEADING_RE->is_match(line), ok) << line;
  }
}

TEST(Headings, SectionsAndAncestors) {
  std::vector<unsigned> a = {1, 2, 0, 2, 1};
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(nb::section_range(a, 0), (P{0, 4}));
  EXPECT_EQ(nb::section_range(a, 1), (P{1, 3}));
  EXPECT_EQ(nb::section_range(a, 2), (P{2, 3}));
  EXPECT_EQ(nb::section_range(a, 4), (P{4, 5}));
  std::vector<unsigned> b = {1, 2, 0, 3};
  EXPECT_THAT(nb::ancestor_indices(b, 3), ElementsAre(0, 1));
  EXPECT_THAT(nb::ancestor_indices(b, 2), ElementsAre(0, 1));
  EXPECT_THAT(nb::ancestor_indices(b, 0), IsEmpty());
  std::vector<unsigned> c = {2, 1, 3};
  EXPECT_THAT(nb::ancestor_indices(c, 2), ElementsAre(1));
}

}  // namespace
}  // namespace skelda::testing
