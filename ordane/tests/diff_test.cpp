// Whether an edit changed its target, and the line-addressed diff it is shown with.
#include <ordane/files.hpp>
#include <ordane/lnhash.hpp>

#include "helpers.hpp"
#include "tmpdir.hpp"

#include <gtest/gtest.h>

namespace ordane::files {
namespace {

using ordane::testing::expand;

// The FileEdit an edit of `text` as f.txt gives, built the way a multi-target edit builds it.
FileEdit edit(const std::string& text, const std::string& script) {
  auto commands = parse::parse_commands_from_script(expand(script, text));
  EXPECT_TRUE(commands) << script << ": " << (commands ? "" : commands.error().msg);
  auto r = engine::edit_text_with_sw(text, *commands, 4);
  EXPECT_TRUE(r) << script << ": " << (r ? "" : r.error().msg);
  return FileEdit{"f.txt",    std::nullopt, output_text(lnhash::split_lines(text), true),
                  r->lines,   r->hashes,    r->modified,
                  r->deleted, r->origins,   r->printed};
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

// Line N of the diff as "{kind}{N=text}text"; expanded with the hash of its text.
std::string line(char kind, int n, const std::string& text) {
  return kind + lnhash::line_address(n, lnhash::line_hash(text)) + text + "\n";
}

TEST(Diff, WorkedExampleByteForByte) {
  const FileEdit e = edit("a\nb\nc\nd\ne\n", "{2}d\n{3=d}s/d/D/");
  EXPECT_EQ(e.lines, (std::vector<std::string>{"a", "c", "D", "e"}));
  EXPECT_TRUE(e.changed());
  EXPECT_EQ(e.format_diff(),
            "--- f.txt\n"
            "+++ f.txt\n"
            " 1|be43|a\n"
            "-2|eff9|b\n"
            " 2|df6f|c\n"
            "-4|4acc|d\n"
            "+3|6a04|D\n"
            " 4|7a5a|e\n");
}

TEST(Diff, Cases) {
  const std::string five = "a\nb\nc\nd\ne\n";
  const std::string header = "--- f.txt\n+++ f.txt\n";
  struct Case {
    const char* name;
    std::string text;
    std::string script;
    bool changed;
    std::string diff;
  };
  const Case cases[] = {
      {"nothing", five, "", false, ""},
      {"print only", numbered(1, 12), "{9},{10}p", false,
       line(' ', 9, "l9") + line(' ', 10, "l10").substr(1)},
      {"CRLF lines kept, print", "a\r\nb\r\n", "{2}s/b/b/\n%p", false,
       line(' ', 1, "a").substr(1) + line(' ', 2, "b").substr(1)},
      {"rewritten with the same text", five, "{2}cb", false, ""},
      {"delete the last line", five, "{5}d", true, header + line(' ', 4, "d") + line('-', 5, "e")},
      {"append after the last line", five, "{5}af", true,
       header + line(' ', 5, "e") + line('+', 6, "f")},
      {"move within the text", five, "{5}m {1}", true,
       header + line(' ', 1, "a") + line('+', 2, "e") + line(' ', 3, "b")},
      {"two blocks", numbered(1, 10), "{2}s/l2/X/\n{8}s/l8/Y/", true,
       header + line(' ', 1, "l1") + line('-', 2, "l2") + line('+', 2, "X") + line(' ', 3, "l3") +
           "---\n" + line(' ', 7, "l7") + line('-', 8, "l8") + line('+', 8, "Y") +
           line(' ', 9, "l9")},
      {"one block", numbered(1, 10), "{2}s/l2/X/\n{4}s/l4/Y/", true,
       header + line(' ', 1, "l1") + line('-', 2, "l2") + line('+', 2, "X") + line(' ', 3, "l3") +
           line('-', 4, "l4") + line('+', 4, "Y") + line(' ', 5, "l5")},
      {"a printed line far away", numbered(1, 10), "{9}p\n{2}s/l2/X/", true,
       header + line(' ', 1, "l1") + line('-', 2, "l2") + line('+', 2, "X") + line(' ', 3, "l3") +
           "---\n" + line(' ', 9, "l9")},
      {"new first line", "a\n", "0|0000|iz", true, header + line('+', 1, "z") + line(' ', 2, "a")},
      {"everything deleted", "a\nb\n", "%d", true, header + line('-', 1, "a") + line('-', 2, "b")},
      // Origins run backwards after a move; the removed line is still shown once.
      {"delete and move down", "a\nb\nc\nd\n", "{2}d\n{1}m {2=c}", true,
       header + line('-', 2, "b") + line(' ', 1, "c") + line('+', 2, "a") + line(' ', 3, "d")},
  };
  for (const auto& c : cases) {
    const FileEdit e = edit(c.text, c.script);
    EXPECT_EQ(e.changed(), c.changed) << c.name;
    EXPECT_EQ(e.format_diff(), c.diff) << c.name;
  }
}

class DiffFiles : public ordane::testing::TmpDirTest {};

TEST_F(DiffFiles, BetweenFilesAndCells) {
  write("a.txt", "1\n2\n3\n");
  write("nb.ipynb", R"({"cells": [{"id": "abcd1234", "source": "x\n"}]})");
  const auto addr = [](int n, const char* t) {
    return lnhash::line_address(n, lnhash::line_hash(t));
  };
  commands::Batch batch{{commands::CommandField::str(addr(2, "2")),
                         commands::CommandField::str("m"),
                         commands::CommandField::str("nb.ipynb:abcd:" + addr(1, "x"))}};
  auto r = edit_files("a.txt", batch, 4, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].format_diff(),
            "--- a.txt\n+++ a.txt\n" + line(' ', 1, "1") + line('-', 2, "2") + line(' ', 2, "3"));
  EXPECT_EQ((*r)[1].format_diff(), "--- nb.ipynb:abcd1234\n+++ nb.ipynb:abcd1234\n" +
                                       line(' ', 1, "x") + line('+', 2, "2"));
}

}  // namespace
}  // namespace ordane::files
