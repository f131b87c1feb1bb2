// Path texts, target prefixes, notebook cells and buffers.
#include <ordane/files.hpp>

#include "json/parse_ok.hpp"
#include "tmpdir.hpp"

#include <gtest/gtest.h>

namespace ordane::files {
namespace {

namespace json = platform::json;
using Kind = FileError::Kind;

using platform::json::testing::parse_ok;

class Paths : public ordane::testing::TmpDirTest {};

TEST_F(Paths, Normalize) {
  ::setenv("HOME", "/home/u", 1);
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/./b//c/", "a/b/c"},
      {"./a//b/./c/", "a/b/c"},
      {"../a", "../a"},
      {"/x/../y", "/x/../y"},
      {"/", "/"},
      {"//a//", "/a"},
      {"~", "/home/u"},
      {"~/x", "/home/u/x"},
      {"~x", "~x"},
      {"~user/x", "~user/x"},
      {"a/~/b", "a/~/b"},
  };
  for (const auto& [in, out] : cases) {
    auto r = normalize_path(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  ::setenv("HOME", "/home/u/", 1);  // no double slash from a HOME with a trailing slash
  EXPECT_EQ(*normalize_path("~/x"), "/home/u/x");
  ::unsetenv("HOME");
  auto r = normalize_path("~/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Edit);
  EXPECT_EQ(r.error().message(), "cannot expand ~: HOME is not set");
  EXPECT_EQ(*normalize_path("~x"), "~x");  // nothing to expand, so HOME is not needed
}

TEST(Unexpanded, Note) {
  const std::string tail =
      " looks like an unexpanded IPython variable (undefined names in a magic line are passed "
      "through literally)";
  EXPECT_EQ(unexpanded("data/x.txt"), "");
  EXPECT_EQ(unexpanded("data/$USER/x.txt"), "\n -- note: \"$USER\"" + tail);
  EXPECT_EQ(unexpanded("data/{name}.txt"), "\n -- note: \"{name}\"" + tail);
  EXPECT_EQ(unexpanded("a/${dir}/b"), "\n -- note: \"${dir}\"" + tail);
  EXPECT_EQ(unexpanded("{xé}"), "\n -- note: \"{xé}\"" + tail);  // \w is Unicode
  EXPECT_EQ(unexpanded("{1x} $5"), "");
}

TEST(Address, TargetPrefixes) {
  const Target def{"default.txt", std::nullopt};
  struct Case {
    const char* field;
    Target target;
    const char* address;
    const char* rest;
  };
  const Case cases[] = {
      {"12|3926|d", def, "12|3926|", "d"},
      {"  $", def, "$", ""},
      {"%,3|ef01|", def, "%", ",3|ef01|"},
      {"a.txt:12|3926|", {"a.txt", std::nullopt}, "12|3926|", ""},
      {"nb.ipynb:ab12:$", {"nb.ipynb", "ab12"}, "$", ""},
      {"dir/x.ipynb:ab:12|3926|", {"dir/x.ipynb", "ab"}, "12|3926|", ""},
      {"x.ipynb:y.ipynb:abc:%", {"x.ipynb:y.ipynb", "abc"}, "%", ""},
      {"a\\:b.txt:%", {"a:b.txt", std::nullopt}, "%", ""},
      {"a\\\\:%", {"a\\", std::nullopt}, "%", ""},
      {"a\\x:%", {"a\\x", std::nullopt}, "%", ""},
      {"nb.ipynb:bad.id:1|abcd|", {"nb.ipynb:bad.id", std::nullopt}, "1|abcd|", ""},
      {"./d//nb.ipynb:c-1_X:$", {"d/nb.ipynb", "c-1_X"}, "$", ""},
      {"x:y:5|ABCD|rest", {"x:y", std::nullopt}, "5|ABCD|", "rest"},
      // A field that begins with an address has no prefix, whatever follows.
      {"$x:12|3926|", def, "$", "x:12|3926|"},
      {"1|0000|:2|0000|", def, "1|0000|", ":2|0000|"},
      // The first colon followed by an address ends the prefix.
      {"a.txt:1|0000|,b.txt:2|0000|", {"a.txt", std::nullopt}, "1|0000|", ",b.txt:2|0000|"},
  };
  for (const auto& c : cases) {
    auto r = address(c.field, def);
    ASSERT_TRUE(r) << c.field << ": " << r.error().message();
    EXPECT_EQ(r->target, c.target) << c.field;
    EXPECT_EQ(r->address, c.address) << c.field;
    EXPECT_EQ(r->rest, c.rest) << c.field;
  }
}

TEST(Address, Errors) {
  const Target def{"f", std::nullopt};
  const std::pair<std::string, std::string> cases[] = {
      {":12|3926|", "empty filename prefix"},
      {"  :12|3926|", "empty filename prefix"},
      {"x.txt:foo", R"(expected ordane address near "x.txt:foo")"},
      {"x.txt: 12|3926|", R"(expected ordane address near "x.txt: 12|3926|")"},
      {"a\\:12|3926|", R"(expected ordane address near "a\\:12|3926|")"},
      {"", R"(expected ordane address near "")"},
      {"12|39|", R"(expected ordane address near "12|39|")"},
      {std::string(50, 'y'), "expected ordane address near \"" + std::string(40, 'y') + "\""},
      {std::string(45, 'e') + "é", "expected ordane address near \"" + std::string(40, 'e') + "\""},
      {"é" + std::string(45, 'e'),
       "expected ordane address near \"é" + std::string(39, 'e') + "\""},
  };
  for (const auto& [field, error] : cases) {
    auto r = address(field, def);
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().kind(), Kind::Edit) << field;
    EXPECT_EQ(r.error().message(), error) << field;
  }
}

TEST(CellIndex, PrefixRules) {
  const auto nb = parse_ok(R"({"cells": [
      {"id": "abc1", "source": ""}, {"id": "abd2", "source": ""},
      {"id": "xyz", "source": ""}, {"id": "xyzw", "source": ""},
      {"id": 12345, "source": ""}, {"source": ""}, "not a cell", {"id": null}]})");
  struct Case {
    const char* wanted;
    std::optional<std::size_t> index;
    const char* error;
  };
  const Case cases[] = {
      {"abc1", 0, nullptr},
      {"abc", 0, nullptr},
      {"abd", 1, nullptr},
      {"xyz", 2, nullptr},  // exact match wins over the longer id it prefixes
      {"xyzw", 3, nullptr},
      {"ab", std::nullopt, R"(cell id prefix "ab" is ambiguous in nb.ipynb)"},
      {"x", std::nullopt, R"(cell id prefix "x" is ambiguous in nb.ipynb)"},
      {"q", std::nullopt, R"(no cell with id "q" in nb.ipynb)"},
      // An id that is a number is no text: it never matches.
      {"12345", std::nullopt, R"(no cell with id "12345" in nb.ipynb)"},
      {"1", std::nullopt, R"(no cell with id "1" in nb.ipynb)"},
  };
  for (const auto& c : cases) {
    auto r = cell_index(nb, c.wanted, "nb.ipynb");
    if (c.index) {
      ASSERT_TRUE(r) << c.wanted << ": " << r.error().message();
      EXPECT_EQ(*r, *c.index) << c.wanted;
    } else {
      ASSERT_FALSE(r) << c.wanted;
      EXPECT_EQ(r.error().kind(), Kind::Cell) << c.wanted;
      EXPECT_EQ(r.error().message(), c.error) << c.wanted;
    }
  }
  // Every cell matches an empty wanted id.
  auto only = cell_index(parse_ok(R"({"cells": [{"id": 7}]})"), "", "n");
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, 0u);
  for (const char* bad : {R"([])", R"({"cells": {}})", R"({"x": 1})", "3"}) {
    auto r = cell_index(parse_ok(bad), "a", "n");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "notebook cells must be an array") << bad;
  }
}

TEST(CellSource, ReadAndWrite) {
  struct Read {
    const char* cell;
    const char* text;
    const char* error;
  };
  const Read reads[] = {
      {R"({"source": "a\nb"})", "a\nb", nullptr},
      {R"({"source": ["a\n", "b"]})", "a\nb", nullptr},
      {R"({"source": []})", "", nullptr},
      {R"({"source": ["a\r\n", "b\r"]})", "a\r\nb\r", nullptr},
      {R"({"source": ["a", 1]})", nullptr, "cell source must contain strings"},
      {R"({"source": null})", nullptr, "cell source must be a string or array of strings"},
      {R"({"source": 3})", nullptr, "cell source must be a string or array of strings"},
      {R"({"id": "x"})", nullptr, "cell source must be a string or array of strings"},
      {R"("cell")", nullptr, "cell source must be a string or array of strings"},
  };
  for (const auto& c : reads) {
    auto r = cell_text(parse_ok(c.cell));
    if (c.text) {
      ASSERT_TRUE(r) << c.cell;
      EXPECT_EQ(*r, c.text) << c.cell;
    } else {
      ASSERT_FALSE(r) << c.cell;
      EXPECT_EQ(r.error().kind(), Kind::Edit);
      EXPECT_EQ(r.error().message(), c.error) << c.cell;
    }
  }

  struct Write {
    const char* cell;
    const char* text;
    const char* result;
  };
  const Write writes[] = {
      {R"({"source": ["x"], "id": "a"})", "a\nb\n", R"({"source":["a\n","b\n"],"id":"a"})"},
      {R"({"source": ["x"]})", "a\nb", R"({"source":["a\n","b"]})"},
      {R"({"source": ["x"]})", "", R"({"source":[]})"},
      {R"({"source": ["x"]})", "\n\n", R"({"source":["\n","\n"]})"},
      {R"({"source": "x"})", "a\nb\n", R"({"source":"a\nb\n"})"},
      {R"({"source": null})", "a\n", R"({"source":"a\n"})"},
      {R"({"id": "c"})", "a", R"({"id":"c","source":"a"})"},
  };
  for (const auto& c : writes) {
    auto cell = parse_ok(c.cell);
    set_source(cell, c.text);
    EXPECT_EQ(json::to_string(cell), c.result) << c.cell;
    // What was written reads back as the text.
    EXPECT_EQ(*cell_text(cell), c.text) << c.cell;
  }
}

TEST(OutputText, Joins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(output_text(V{}, true), "");
  EXPECT_EQ(output_text(V{}, false), "");
  EXPECT_EQ(output_text(V{""}, true), "\n");
  EXPECT_EQ(output_text(V{""}, false), "");
  EXPECT_EQ(output_text(V{"a", "b"}, false), "a\nb");
  EXPECT_EQ(output_text(V{"a", "b"}, true), "a\nb\n");
}

class Load : public ordane::testing::TmpDirTest {};

TEST_F(Load, PlainFiles) {
  write("crlf.txt", "a\r\nb\rc");
  Files files;
  auto name = files.load({"crlf.txt", std::nullopt}, false);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "crlf.txt");
  EXPECT_EQ(files.buffers.at(0).text, "a\nb\nc");

  // Loading the same path again reads nothing.
  write("crlf.txt", "changed");
  ASSERT_TRUE(files.load({"crlf.txt", std::nullopt}, false));
  EXPECT_EQ(files.buffers.size(), 1u);
  EXPECT_EQ(files.buffers.at(0).text, "a\nb\nc");

  auto missing = files.load({"new.txt", std::nullopt}, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(),
            "file not found: new.txt (a new file can only be created with a 0|0000| a/i command)");

  auto note = files.load({"d/$USER.txt", std::nullopt}, false);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(),
            "file not found: d/$USER.txt\n -- note: \"$USER\" looks like an unexpanded IPython "
            "variable (undefined names in a magic line are passed through literally) (a new file "
            "can only be created with a 0|0000| a/i command)");

  auto created = files.load({"new.txt", std::nullopt}, true);
  ASSERT_TRUE(created);
  EXPECT_EQ(files.buffers.back().text, "");
  EXPECT_FALSE(exists("new.txt"));  // only an edit that changes it writes it

  auto no_parent = files.load({"nodir/new.txt", std::nullopt}, true);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().is_not_found());
  EXPECT_EQ(no_parent.error().message(),
            "cannot create nodir/new.txt: parent directory nodir does not exist");
  EXPECT_EQ(files.buffers.size(), 2u);  // a failed load adds nothing

  write("bad.txt", "a\xff\n");
  auto bad = files.load({"bad.txt", std::nullopt}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Io);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");

  std::filesystem::create_directory("adir");
  auto dir = files.load({"adir", std::nullopt}, false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
}

TEST_F(Load, NotebookCells) {
  write("nb.ipynb", R"({"cells": [{"id": "abcd1234", "source": ["x\r\n", "y"]},
                                  {"id": "ef", "source": "z"}]})");
  Files files;
  auto a = files.load({"nb.ipynb", "ab"}, false);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "nb.ipynb:abcd1234");
  auto b = files.load({"nb.ipynb", "abcd1234"}, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "nb.ipynb:abcd1234");
  ASSERT_EQ(files.buffers.size(), 1u);  // two prefixes of one cell share a buffer
  const Buffer& buf = files.buffers.front();
  EXPECT_EQ(buf.cell_index, 0u);
  EXPECT_EQ(buf.cell, "abcd1234");
  EXPECT_EQ(buf.text, "x\r\ny");  // cells keep their carriage returns

  // A second cell does not read the file again.
  write("nb.ipynb", "not json");
  auto c = files.load({"nb.ipynb", "e"}, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "nb.ipynb:ef");

  auto none = files.load({"nb.ipynb", "zz"}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(no cell with id "zz" in nb.ipynb)");

  auto missing = files.load({"gone.ipynb", "a"}, true);  // a notebook is never created
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(), "notebook not found: gone.ipynb");

  auto broken = files.load({"nb2.ipynb", "a"}, false);
  write("nb2.ipynb", "{\"cells\": [\n}");
  broken = files.load({"nb2.ipynb", "a"}, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Kind::Json);
  EXPECT_EQ(broken.error().message(), "expected value at line 2 column 1");
}

}  // namespace
}  // namespace ordane::files
