// Multi-target edits over files and notebook cells: what each call reports, what it writes, and
// that a failing call writes nothing.
#include <ordane/files.hpp>
#include <ordane/lnhash.hpp>

#include "tmpdir.hpp"

#include <gtest/gtest.h>

#include <platform/file.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>

namespace ordane::files {
namespace {

namespace json = platform::json;

// "{N=text}" becomes the address of line N holding `text`, so cases name the lines they mean.
std::string expand(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto close = s.find('}', i);
    const auto eq = s.find('=', i);
    if (s[i] != '{' || close == std::string::npos || eq == std::string::npos || eq > close ||
        i + 1 == eq) {
      out.push_back(s[i]);
      continue;
    }
    const std::string digits = s.substr(i + 1, eq - i - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
      out.push_back(s[i]);
      continue;
    }
    const std::string text = s.substr(eq + 1, close - eq - 1);
    out += lnhash::line_address(std::stoull(digits), lnhash::line_hash(text));
    i = close;
  }
  return out;
}

commands::Batch batch_of(const std::string& json_text) {
  auto b = commands::batch_from_json_text(expand(json_text));
  EXPECT_TRUE(b) << json_text << ": " << (b ? "" : b.error().msg);
  return b ? std::move(*b) : commands::Batch{};
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "/") + s;
  return out;
}
std::string nums(const std::vector<std::uint64_t>& v) {
  std::string out;
  for (auto n : v) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}
// "name: lines a/b; mod 1; del 2; orig 1 -; prn 1"
std::string describe(const FileEdit& e) {
  std::string orig;
  for (const auto& o : e.origins)
    orig += (orig.empty() ? "" : " ") + (o ? std::to_string(*o) : "-");
  return e.path + ": lines " + join(e.lines) + "; mod " + nums(e.modified) + "; del " +
         nums(e.deleted) + "; orig " + orig + "; prn " + nums(e.printed);
}

constexpr const char* kMissing = "<missing>";

using FileMap = std::map<std::string, std::string>;

class EditFiles : public ordane::testing::TmpDirTest {
 protected:
  void put(const FileMap& files) {
    for (const auto& [path, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path().empty()
                                              ? "."
                                              : std::filesystem::path(path).parent_path());
      write(path, bytes);
    }
  }
  void expect_files(const FileMap& files, const std::string& label) {
    for (const auto& [path, bytes] : files) {
      if (bytes == kMissing) {
        EXPECT_FALSE(exists(path)) << label << ": " << path;
      } else {
        EXPECT_EQ(read(path), bytes) << label << ": " << path;
      }
    }
  }
};

struct Case {
  const char* name;
  FileMap before;
  const char* default_path;
  const char* batch;
  const char* error;  // nullptr: the call succeeds
  std::vector<std::string> results;
  FileMap after;  // with inplace; without it every file stays as before
};

const Case kCases[] = {
    {"create with a",
     {{"d/x", ""}},
     "f.txt",
     R"([["new.txt:0|0000|", "a", "x"]])",
     nullptr,
     {"new.txt: lines x; mod 1; del ; orig -; prn "},
     {{"new.txt", "x\n"}}},
    {"create with i in a subdirectory",
     {{"d/x", ""}},
     "f.txt",
     R"([["d/n.txt:0|0000|", "i", "x\ny"]])",
     nullptr,
     {"d/n.txt: lines x/y; mod 1 2; del ; orig - -; prn "},
     {{"d/n.txt", "x\ny\n"}}},
    {"0|0000| with c is refused before the file is looked at",
     {},
     "f.txt",
     R"([["new.txt:0|0000|", "c", "x"]])",
     "0|0000| is only allowed with i or a",
     {},
     {{"new.txt", kMissing}}},
    {"only 0|0000| creates",
     {},
     "f.txt",
     R"([["new.txt:$", "a", "x"]])",
     "file not found: new.txt (a new file can only be created with a 0|0000| a/i command)",
     {},
     {{"new.txt", kMissing}}},
    {"missing directory",
     {},
     "f.txt",
     R"([["nodir/new.txt:0|0000|", "a", "x"]])",
     "cannot create nodir/new.txt: parent directory nodir does not exist",
     {},
     {}},
    {"the first mention must be able to create",
     {},
     "f.txt",
     R"([["new.txt:$", "d"], ["new.txt:0|0000|", "a", "y"]])",
     "file not found: new.txt (a new file can only be created with a 0|0000| a/i command)",
     {},
     {{"new.txt", kMissing}}},
    {"created but unchanged is not written",
     {},
     "f.txt",
     R"([["new.txt:0|0000|", "a", ""],
      ["new.txt:{1=}", "d"]])",
     nullptr,
     {"new.txt: lines ; mod ; del ; orig ; prn "},
     {{"new.txt", kMissing}}},
    {"range across files",
     {{"f.txt", "a\n"}},
     "f.txt",
     R"([["{1=a},b.txt:{3=c}", "d"]])",
     "a range must stay within one file or cell",
     {},
     {}},
    {"range within a prefixed file",
     {{"b.txt", "a\nb\nc\n"}},
     "f.txt",
     R"([["b.txt:{1=a}, b.txt:{2=b}", "d"]])",
     nullptr,
     {"b.txt: lines c; mod ; del 1 2; orig 3; prn "},
     {{"b.txt", "c\n"}}},
    {"range within a cell",
     {{"nb.ipynb", R"({"cells": [{"id": "ab", "source": "a\nb\nc\n"}]})"}},
     "f.txt",
     R"([["nb.ipynb:ab:{1=a},{2=b}", "d"]])",
     nullptr,
     {"nb.ipynb:ab: lines c; mod ; del 1 2; orig 3; prn "},
     {{"nb.ipynb",
       "{\n \"cells\": [\n  {\n   \"id\": \"ab\",\n   \"source\": \"c\\n\"\n  }\n ]\n}\n"}}},
    {"trailing text after an address",
     {{"f.txt", "a\n"}},
     "f.txt",
     R"([["{1=a} x", "d"]])",
     R"(unexpected trailing characters in address: " x")",
     {},
     {}},
    {"command array too short",
     {{"f.txt", "a\n"}},
     "f.txt",
     R"([["{1=a}"]])",
     "command must start with (address, op) strings",
     {},
     {}},
    {"m with two destinations",
     {{"f.txt", "a\n"}},
     "f.txt",
     R"([["{1=a}", "m", "$", "$"]])",
     "m/t requires one destination address",
     {},
     {}},
    {"m with a list destination",
     {{"f.txt", "a\n"}},
     "f.txt",
     R"([["{1=a}", "t", ["$"]]])",
     "m/t requires one destination address",
     {},
     {}},
    {"trailing text after a destination",
     {{"f.txt", "a\n"}},
     "f.txt",
     R"([["{1=a}", "m", "b.txt:$ x"]])",
     R"(unexpected trailing characters after destination: " x")",
     {},
     {}},
    {"move between files",
     {{"a.txt", "1\n2\n3\n4\n"}, {"b.txt", "x\ny\n"}},
     "a.txt",
     R"([["{2=2},{3=3}", "m", "b.txt:{1=x}"]])",
     nullptr,
     {"a.txt: lines 1/4; mod ; del 2 3; orig 1 4; prn ",
      "b.txt: lines x/2/3/y; mod 2 3; del ; orig 1 - - 2; prn "},
     {{"a.txt", "1\n4\n"}, {"b.txt", "x\n2\n3\ny\n"}}},
    {"copy between files keeps the source and clears printed",
     {{"a.txt", "1\n2\n"}, {"b.txt", "x\n"}},
     "a.txt",
     R"([["{2=2}", "p"], ["{2=2}", "t", "b.txt:$"]])",
     nullptr,
     {"a.txt: lines 1/2; mod ; del ; orig 1 2; prn 2",
      "b.txt: lines x/2; mod 2; del ; orig 1 -; prn "},
     {{"a.txt", "1\n2\n"}, {"b.txt", "x\n2\n"}}},
    {"move keeps printed",
     {{"a.txt", "1\n2\n"}, {"b.txt", "x\n"}},
     "a.txt",
     R"([["{2=2}", "p"], ["{2=2}", "m", "b.txt:0|0000|"]])",
     nullptr,
     {"a.txt: lines 1; mod ; del 2; orig 1; prn ",
      "b.txt: lines 2/x; mod 1; del ; orig - 1; prn 1"},
     {{"a.txt", "1\n"}, {"b.txt", "2\nx\n"}}},
    {"move to 0|0000| creates the destination",
     {{"a.txt", "1\n2\n"}},
     "a.txt",
     R"([["%", "m", "new.txt:0|0000|"]])",
     nullptr,
     {"a.txt: lines ; mod ; del 1 2; orig ; prn ",
      "new.txt: lines 1/2; mod 1 2; del ; orig - -; prn "},
     {{"a.txt", ""}, {"new.txt", "1\n2\n"}}},
    {"move to $ of an empty file",
     {{"a.txt", "1\n"}, {"e.txt", ""}},
     "a.txt",
     R"([["{1=1}", "m", "e.txt:$"]])",
     "address '$' out of range on empty file",
     {},
     {{"a.txt", "1\n"}, {"e.txt", ""}}},
    {"move to 0|0000| of an empty file",
     {{"a.txt", "1\n"}, {"e.txt", ""}},
     "a.txt",
     R"([["{1=1}", "m", "e.txt:0|0000|"]])",
     nullptr,
     {"a.txt: lines ; mod ; del 1; orig ; prn ", "e.txt: lines 1; mod 1; del ; orig -; prn "},
     {{"a.txt", ""}, {"e.txt", "1\n"}}},
    {"% of an empty source moves nothing",
     {{"a.txt", ""}, {"b.txt", "x\n"}},
     "a.txt",
     R"([["%", "m", "b.txt:{1=x}"]])",
     nullptr,
     {"a.txt: lines ; mod ; del ; orig ; prn ", "b.txt: lines x; mod ; del ; orig 1; prn "},
     {{"a.txt", ""}, {"b.txt", "x\n"}}},
    {"reversed range between buffers",
     {{"a.txt", "1\n2\n3\n4\n"}, {"b.txt", "x\n"}},
     "a.txt",
     R"([["{4=4},{2=2}", "m", "b.txt:0|0000|"]])",
     "invalid range: 4..2",
     {},
     {{"a.txt", "1\n2\n3\n4\n"}, {"b.txt", "x\n"}}},
    {"stale source between buffers",
     {{"a.txt", "1\n2\n"}, {"b.txt", "x\n"}},
     "a.txt",
     R"([["{2=old}", "t", "b.txt:$"]])",
     "stale lnhash at line 2: expected d4e5, got be0d (line changed since your view)",
     {},
     {}},
    {"stale destination between buffers",
     {{"a.txt", "1\n"}, {"b.txt", "x\n"}},
     "a.txt",
     R"([["{1=1}", "t", "b.txt:{1=y}"]])",
     "stale lnhash at line 1: expected 2615, got 1683 (line changed since your view)",
     {},
     {}},
    {"a destination without prefix stays in the source's file",
     {{"a.txt", "x\n"}, {"b.txt", "1\n2\n"}},
     "a.txt",
     R"([["b.txt:{2=2}", "m", "0|0000|"]])",
     nullptr,
     {"b.txt: lines 2/1; mod 1; del ; orig 2 1; prn "},
     {{"b.txt", "2\n1\n"}}},
    {"a global's move carries no prefix",
     {{"b.txt", "x\n"}},
     "b.txt",
     R"([["%", "g", "x", ["m", "0|0000|"]]])",
     "destination 0|0000| is not allowed for m",
     {},
     {}},
    {"a later failure writes nothing",
     {{"a.txt", "1\n"}, {"b.txt", "x\n"}},
     "a.txt",
     R"([["{1=1}", "c", "one"], ["new.txt:0|0000|", "a", "n"], ["b.txt:{1=x}", "d"],
        ["b.txt:{1=x}", "d"]])",
     "address out of range: 1 > 0",
     {},
     {{"a.txt", "1\n"}, {"b.txt", "x\n"}, {"new.txt", kMissing}}},
    {"CRLF file with unchanged lines is not rewritten",
     {{"w.txt", "a\r\nb\r\n"}},
     "w.txt",
     R"([["{1=a}", "s", "a", "a"], ["%", "p"]])",
     nullptr,
     {"w.txt: lines a/b; mod ; del ; orig 1 2; prn 1 2"},
     {{"w.txt", "a\r\nb\r\n"}}},
    {"CRLF file with a changed line is written with LF",
     {{"w.txt", "a\r\nb\r\nc"}},
     "w.txt",
     R"([["{2=b}", "c", "B"]])",
     nullptr,
     {"w.txt: lines a/B/c; mod 2; del 2; orig 1 - 3; prn "},
     {{"w.txt", "a\nB\nc\n"}}},
    {"no commands",
     {{"f.txt", "a\nb"}},
     "./f.txt",
     "[]",
     nullptr,
     {"f.txt: lines a/b; mod ; del ; orig 1 2; prn "},
     {{"f.txt", "a\nb"}}},
    {"no commands and no default file",
     {},
     "gone.txt",
     "[]",
     "file not found: gone.txt (a new file can only be created with a 0|0000| a/i command)",
     {},
     {}},
    {"the default target is loaded only when used",
     {{"b.txt", "x\n"}},
     "gone.txt",
     R"([["b.txt:{1=x}", "d"]])",
     nullptr,
     {"b.txt: lines ; mod ; del 1; orig ; prn "},
     {{"b.txt", ""}, {"gone.txt", kMissing}}},
    {"addresses of earlier commands follow the buffer",
     {{"f.txt", "a\nb\nc\nd\n"}},
     "f.txt",
     R"([["{2=b}", "d"], ["{3=d}", "d"]])",
     nullptr,
     {"f.txt: lines a/c; mod ; del 2 4; orig 1 3; prn "},
     {{"f.txt", "a\nc\n"}}},
    // Two spellings of one file are one target; editing both would let one write undo the other.
    {"same file through ..",
     {{"a.txt", "1\n"}, {"d/x", ""}},
     "a.txt",
     R"([["{1=1}", "d"], ["d/../a.txt:0|0000|", "a", "z"]])",
     "duplicate buffer target: d/../a.txt",
     {},
     {{"a.txt", "1\n"}}},
    {"same new file through ..",
     {{"d/x", ""}},
     "f.txt",
     R"([["n.txt:0|0000|", "a", "1"], ["d/../n.txt:0|0000|", "a", "2"]])",
     "duplicate buffer target: d/../n.txt",
     {},
     {{"n.txt", kMissing}}},
    {"plain file and cell name one buffer",
     {{"nb.ipynb:ab12", "x\n"}, {"nb.ipynb", R"({"cells": [{"id": "ab12", "source": "y\n"}]})"}},
     "nb.ipynb:ab12",
     R"([["{1=x}", "d"], ["nb.ipynb:ab12:{1=y}", "d"]])",
     "duplicate buffer target: nb.ipynb:ab12",
     {},
     {{"nb.ipynb:ab12", "x\n"}}},
    {"notebook as text and as a cell",
     {{"nb.ipynb", R"({"cells": [{"id": "ab", "source": "y\n"}]})"}},
     "nb.ipynb",
     R"([["%", "p"], ["nb.ipynb:ab:{1=y}", "d"]])",
     "duplicate buffer target: nb.ipynb:ab",
     {},
     {}},
    {"one notebook under two spellings",
     {{"d/nb.ipynb", R"({"cells": [{"id": "ab", "source": "y\n"},
      {"id": "cd", "source": "z\n"}]})"}},
     "f.txt",
     R"([["d/nb.ipynb:ab:{1=y}", "d"], ["d/./../d/nb.ipynb:cd:{1=z}", "d"]])",
     "duplicate buffer target: d/../d/nb.ipynb:cd",
     {},
     {}},
};

TEST_F(EditFiles, Cases) {
  for (const Case& c : kCases) {
    for (const bool inplace : {false, true}) {
      const std::string label = std::string(c.name) + (inplace ? " (inplace)" : "");
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      std::filesystem::current_path(dir_);
      put(c.before);
      const auto batch = batch_of(c.batch);
      auto r = edit_files(c.default_path, batch, 4, inplace);
      if (c.error) {
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error().message(), c.error) << label;
      } else {
        ASSERT_TRUE(r) << label << ": " << r.error().message();
        std::vector<std::string> got;
        for (const auto& e : *r) got.push_back(describe(e));
        EXPECT_EQ(got, c.results) << label;
      }
      if (inplace && !c.error) {
        expect_files(c.after, label);
      } else {
        expect_files(c.before, label);  // nothing written
        for (const auto& [path, bytes] : c.after) {
          if (!c.before.contains(path) && bytes == kMissing) {
            EXPECT_FALSE(exists(path)) << label;
          }
        }
      }
    }
  }
}

TEST_F(EditFiles, LinkAndTargetAreOneFile) {
  write("a.txt", "1\n");
  std::filesystem::create_symlink("a.txt", "link.txt");
  auto r = edit_files("a.txt", batch_of(R"([["{1=1}", "c", "x"], ["link.txt:{1=1}", "c", "y"]])"),
                      4, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate buffer target: link.txt");
  EXPECT_EQ(read("a.txt"), "1\n");
}

// The command array that changes line `n`, which holds `text`, into `with` (no quotes in it).
std::string change(const char* target, std::uint64_t n, const std::string& text,
                   const std::string& with) {
  return std::string("[\"") + target + ":" + lnhash::line_address(n, lnhash::line_hash(text)) +
         "\", \"c\", \"" + with + "\"]";
}

TEST_F(EditFiles, ANotebookEditedAsTextStillReadsBack) {
  // Line 3 holds a value four levels down.
  const std::string nb = "{\"cells\": [{\"id\": \"a\",\n\"source\":\n1\n}]}\n";
  const auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string refused = "edit refused: nb.ipynb would not read back as a notebook: ";
  struct Row {
    const char* what;
    std::string before;  // of nb.ipynb; f.txt holds "one\n"
    std::string batch;
    std::string error;  // empty: the edit goes through
  };
  const Row rows[] = {
      {"as deep as the reader goes", nb, "[" + change("nb.ipynb", 3, "1", deep(509)) + "]", ""},
      {"a level deeper, with another file in the batch", nb,
       "[" + change("f.txt", 1, "one", "two") + ", " + change("nb.ipynb", 3, "1", deep(510)) + "]",
       refused + "it would nest deeper than 512 levels"},
      {"no longer JSON", nb, "[" + change("nb.ipynb", 3, "1", "1,") + "]",
       refused + "it would not be JSON (trailing comma at line 4 column 1)"},
      {"no longer cells", "{\"cells\": [\n{}\n]}\n", "[" + change("nb.ipynb", 2, "{}", "1") + "]",
       refused + "it would have no \"cells\" array of cell objects"},
      {"a new notebook that does not read back", nb, R"([["new.ipynb:0|0000|", "a", "x"]])",
       "edit refused: new.ipynb would not read back as a notebook: it would not be JSON "
       "(expected value at line 1 column 1)"},
      {"broken before, still broken", "{not json\n",
       "[" + change("nb.ipynb", 1, "{not json", "{still not") + "]", ""},
      {"any other file", nb, "[" + change("f.txt", 1, "one", deep(600)) + "]", ""},
  };
  for (const Row& row : rows) {
    for (const bool inplace : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (inplace ? " (inplace)" : ""));
      write("nb.ipynb", row.before);
      write("f.txt", "one\n");
      std::filesystem::remove("new.ipynb");
      auto r = edit_files("nb.ipynb", batch_of(row.batch), 4, inplace);
      if (!row.error.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.error);
      } else {
        ASSERT_TRUE(r) << r.error().message();
      }
      if (row.error.empty() && inplace) {
        EXPECT_NE(read("nb.ipynb") + read("f.txt"), row.before + "one\n");
      } else {
        EXPECT_EQ(read("nb.ipynb"), row.before);
        EXPECT_EQ(read("f.txt"), "one\n");
        EXPECT_FALSE(exists("new.ipynb"));
      }
    }
  }
}

const char* const kNotebook = R"({
 "cells": [
  {"cell_type": "code", "id": "abcd1234", "source": ["x = 1\n", "y = 2\n"], "outputs": [],
   "execution_count": 1.50, "metadata": {}},
  {"cell_type": "markdown", "id": "md", "source": "no final line feed", "metadata": {}},
  {"cell_type": "markdown", "id": "crlf", "source": "a\r\nb\r\n", "metadata": {}}
 ],
 "metadata": {"z": 1, "a": 2},
 "nbformat": 4,
 "nbformat_minor": 5
})";

TEST_F(EditFiles, CellsByPrefixAndOneNotebookWrite) {
  write("nb.ipynb", kNotebook);
  write("plain.txt", "p\n");
  auto r = edit_files("plain.txt", batch_of(R"([
      ["nb.ipynb:ab:{1=x = 1}", "s", "1", "10"],
      ["nb.ipynb:abcd1234:{2=y = 2}", "a", "z = 3"],
      ["nb.ipynb:md:%", "s", "feed", "FEED"],
      ["{1=p}", "c", "q"]])"),
                      4, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].path, "nb.ipynb:abcd1234");  // both prefixes reached one buffer
  EXPECT_EQ((*r)[0].cell, "abcd1234");
  EXPECT_EQ((*r)[0].old_text, "x = 1\ny = 2\n");
  EXPECT_EQ((*r)[0].lines, (std::vector<std::string>{"x = 10", "y = 2", "z = 3"}));
  EXPECT_EQ((*r)[1].path, "nb.ipynb:md");
  EXPECT_EQ((*r)[1].old_text, "no final line feed\n");
  EXPECT_EQ((*r)[2].path, "plain.txt");
  EXPECT_EQ((*r)[2].cell, std::nullopt);

  EXPECT_EQ(read("plain.txt"), "q\n");
  // An array source stays an array; a text without final line feed keeps having none; numbers
  // keep their text; the untouched CRLF cell keeps its carriage returns.
  EXPECT_EQ(read("nb.ipynb"), R"({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": 1.50,
   "id": "abcd1234",
   "metadata": {},
   "outputs": [],
   "source": [
    "x = 10\n",
    "y = 2\n",
    "z = 3\n"
   ]
  },
  {
   "cell_type": "markdown",
   "id": "md",
   "metadata": {},
   "source": "no final line FEED"
  },
  {
   "cell_type": "markdown",
   "id": "crlf",
   "metadata": {},
   "source": "a\r\nb\r\n"
  }
 ],
 "metadata": {
  "a": 2,
  "z": 1
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)");
}

TEST_F(EditFiles, CellErrors) {
  write("nb.ipynb", R"({"cells": [{"id": "ab1", "source": "x"}, {"id": "ab2", "source": "y"},
                                   {"id": 12, "source": "n"}]})");
  const std::pair<const char*, const char*> cases[] = {
      {R"([["nb.ipynb:ab:$", "d"]])", R"(cell id prefix "ab" is ambiguous in nb.ipynb)"},
      {R"([["nb.ipynb:12:$", "d"]])", R"(no cell with id "12" in nb.ipynb)"},
      {R"([["nb.ipynb:ab1:$", "d"], ["x.ipynb:a:$", "d"]])", "notebook not found: x.ipynb"},
      {R"([["nb.ipynb:ab1:{1=x}", "d"], ["nb.ipynb:ab1:{1=x}", "d"]])",
       "address out of range: 1 > 0"},
  };
  const std::string before = read("nb.ipynb");
  for (const auto& [batch, error] : cases) {
    auto r = edit_files("f.txt", batch_of(batch), 4, true);
    ASSERT_FALSE(r) << batch;
    EXPECT_EQ(r.error().message(), error) << batch;
    EXPECT_EQ(read("nb.ipynb"), before) << batch;
  }
}

// The order of writes as the file system reports them: plain files in the order first named,
// then each changed notebook once, in ascending path order.
TEST_F(EditFiles, WriteOrder) {
  const std::string nb =
      R"({"cells": [{"id": "a", "source": "1\n"}, {"id": "b", "source": "2\n"}]})";
  write("z.ipynb", nb);
  write("b.ipynb", nb);
  write("y.txt", "y\n");
  write("c.txt", "c\n");
  write("same.txt", "s\n");
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A write is done when the file stands under its name: closed there, or renamed to it.
  ASSERT_GE(::inotify_add_watch(fd, ".", IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  auto r = edit_files("y.txt", batch_of(R"([
      ["z.ipynb:a:{1=1}", "c", "one"],
      ["{1=y}", "c", "Y"],
      ["same.txt:{1=s}", "p"],
      ["b.ipynb:b:{1=2}", "c", "two"],
      ["z.ipynb:b:{1=2}", "c", "two"],
      ["c.txt:{1=c}", "c", "C"]])"),
                      4, true);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> order;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (ev->len > 0 && !platform::is_temp_name(ev->name)) order.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  EXPECT_EQ(order, (std::vector<std::string>{"y.txt", "c.txt", "b.ipynb", "z.ipynb"}));
  EXPECT_NE(read("z.ipynb").find("\"source\": \"one\\n\""), std::string::npos);
  EXPECT_NE(read("z.ipynb").find("\"source\": \"two\\n\""), std::string::npos);
}

TEST_F(EditFiles, EditCell) {
  write("nb.ipynb", kNotebook);
  const std::string before = read("nb.ipynb");
  auto parse = [](const char* script) {
    auto c = parse::parse_commands_from_script(expand(script));
    EXPECT_TRUE(c) << script;
    return c ? std::move(*c) : std::vector<parse::Command>{};
  };

  auto dry = edit_cell("./nb.ipynb", "abcd", parse("{2=y = 2}d"), 4, false);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->path, "nb.ipynb:abcd1234");
  EXPECT_EQ(dry->cell, "abcd1234");
  EXPECT_EQ(dry->old_text, "x = 1\ny = 2\n");
  EXPECT_EQ(dry->lines, std::vector<std::string>{"x = 1"});
  EXPECT_EQ(dry->deleted, std::vector<std::uint64_t>{2});
  EXPECT_EQ(read("nb.ipynb"), before);

  auto wet = edit_cell("nb.ipynb", "abcd", parse("{2=y = 2}d"), 4, true);
  ASSERT_TRUE(wet);
  EXPECT_EQ(*wet, *dry);
  EXPECT_NE(read("nb.ipynb").find("\"source\": [\n    \"x = 1\\n\"\n   ]"), std::string::npos);

  // The test is on the texts: a CRLF cell is rewritten with bare line feeds though no line changed.
  auto crlf = edit_cell("nb.ipynb", "crlf", {}, 4, true);
  ASSERT_TRUE(crlf);
  EXPECT_FALSE(crlf->changed());
  EXPECT_NE(read("nb.ipynb").find("\"source\": \"a\\nb\\n\""), std::string::npos);

  // A cell without final line feed keeps having none.
  ASSERT_TRUE(edit_cell("nb.ipynb", "md", parse("%s/no/NO/"), 4, true));
  EXPECT_NE(read("nb.ipynb").find("\"source\": \"NO final line feed\""), std::string::npos);

  write("amb.ipynb", R"({"cells": [{"id": "ab1", "source": "x"}, {"id": "ab2", "source": "y"}]})");
  const std::string amb = read("amb.ipynb");
  auto ambiguous = edit_cell("amb.ipynb", "ab", parse("%d"), 4, true);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind(), FileError::Kind::Cell);
  EXPECT_EQ(ambiguous.error().message(), R"(cell id prefix "ab" is ambiguous in amb.ipynb)");
  EXPECT_EQ(read("amb.ipynb"), amb);

  auto stale = edit_cell("amb.ipynb", "ab1", parse("{1=q}d"), 4, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), FileError::Kind::Edit);
  EXPECT_EQ(read("amb.ipynb"), amb);
}

TEST_F(EditFiles, ViewCell) {
  write("nb.ipynb", R"({"cells": [{"id": "c1", "source": ["a\n", "b\n", "c"]}]})");
  auto v = view_cell("nb.ipynb", "c", 2, std::nullopt);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<std::string>{expand("{2=b}b"), expand("{3=c}c")}));
  auto beyond = view_cell("nb.ipynb", "c1", 4, std::nullopt);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "start_line 4 is beyond EOF (file has 3 line(s))");
  auto missing = view_cell("none/$HOME.ipynb", "c1", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message().substr(0, 45),
            "notebook not found: none/$HOME.ipynb\n -- note");
  write("bad.ipynb", "{\"cells\": 1}");
  auto bad = view_cell("bad.ipynb", "c1", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "notebook cells must be an array");
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in the test's folder, so that a temporary file left behind shows.
std::vector<std::string> names_here() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const char* const kSmallNotebook = R"({"cells": [{"id": "a", "source": "1\n"}]})";

// The editor's three ways of writing a target, each changing line 1 ("1") to "2".
struct Writer {
  const char* what;
  const char* file;  // what is written: a text file, or a notebook
  std::function<bool(const std::string& name)> edit;
};
const Writer kWriters[] = {
    {"a text file", "1\n",
     [](const std::string& name) {
       auto r = edit_files(name, batch_of(R"([["{1=1}", "c", "2"]])"), 4, true);
       EXPECT_TRUE(r) << r.error().message();
       return r.has_value();
     }},
    {"a cell by edit_files", kSmallNotebook,
     [](const std::string& name) {
       auto r = edit_files(name, batch_of("[[\"" + name + ":a:{1=1}\", \"c\", \"2\"]]"), 4, true);
       EXPECT_TRUE(r) << r.error().message();
       return r.has_value();
     }},
    {"a cell by edit_cell", kSmallNotebook,
     [](const std::string& name) {
       auto c = parse::parse_commands_from_script(expand("{1=1}c\n2\n.\n"));
       EXPECT_TRUE(c);
       auto r = edit_cell(name, "a", *c, 4, true);
       EXPECT_TRUE(r) << r.error().message();
       return r.has_value();
     }},
};

// A reader that opened the target before the edit keeps reading the whole old file: the edit
// neither empties nor rewrites it, but puts a whole new file under its name, which readers see
// at once or not at all. The new file keeps the old one's mode, owner and group; a link stays a
// link to the file it named.
TEST_F(EditFiles, TargetsAreReplacedWhole) {
  for (const Writer& w : kWriters) {
    for (const bool via_link : {false, true}) {
      SCOPED_TRACE(std::string(w.what) + (via_link ? " through a link" : ""));
      const std::string file = std::string("t") + (w.file == kSmallNotebook ? ".ipynb" : ".txt");
      const std::string name = via_link ? "link" + file.substr(1) : file;
      write(file, w.file);
      if (via_link) std::filesystem::create_symlink(file, name);
      // Another owner and group where the test may give them; then a mode that a change of
      // owner would clear in part.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::chmod(file.c_str(), 02751), 0);
      const struct stat before = stat_of(file);
      const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      const std::vector<std::string> names = names_here();

      ASSERT_TRUE(w.edit(name));
      std::string old(64, '\0');
      old.resize(static_cast<std::size_t>(::pread(reader, old.data(), old.size(), 0)));
      ::close(reader);
      EXPECT_EQ(old, w.file);
      const struct stat after = stat_of(file);
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_NE(read(file), w.file);
      EXPECT_EQ(std::filesystem::is_symlink(name), via_link);
      EXPECT_EQ(names_here(), names);
      std::filesystem::remove(name);
      std::filesystem::remove(file);
    }
  }
}

// Where a new file could not stand in for the old one, the old one is rewritten in place.
TEST_F(EditFiles, TargetsThatKeepTheirFile) {
  const auto change = [](const char* name) {
    return edit_files(name, batch_of(R"([["{1=1}", "c", "2"]])"), 4, true);
  };
  {
    SCOPED_TRACE("another hard link sees the edit");
    write("f.txt", "1\n");
    std::filesystem::create_hard_link("f.txt", "g.txt");
    const ino_t ino = stat_of("f.txt").st_ino;
    auto r = change("f.txt");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stat_of("f.txt").st_ino, ino);
    EXPECT_EQ(read("g.txt"), "2\n");
  }
  {
    SCOPED_TRACE("a link to a missing file creates it");
    std::filesystem::create_symlink("made.txt", "dangling.txt");
    auto r = edit_files("dangling.txt", batch_of(R"([["0|0000|", "a", "new"]])"), 4, true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::filesystem::is_symlink("dangling.txt"));
    EXPECT_EQ(read("made.txt"), "new\n");
  }
  if (::geteuid() != 0) return;  // the rest needs a file of another owner
  // Edited by a process of another user, which may write the file but cannot give a new one
  // the file's owner, or may not make one in its folder.
  for (const mode_t folder : {0777, 0755}) {
    SCOPED_TRACE(folder == 0777 ? "owner cannot be kept" : "folder not writable");
    const std::string sub = "sub" + std::to_string(folder);
    std::filesystem::create_directory(sub);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sub.c_str(), folder), 0);
    const std::string file = sub + "/f.txt";
    write(file, "1\n");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const ino_t ino = stat_of(file).st_ino;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool dropped =
          ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
      ::_exit(dropped && change(file.c_str()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read(file), "2\n");
    EXPECT_EQ(stat_of(file).st_ino, ino);
    EXPECT_EQ(stat_of(file).st_uid, 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A write that fails, or a process killed while it writes, leaves the old file whole. The
// process may not write a file past a few bytes: the write fails there, or, with the signal
// that limit raises left at its default, the process dies in the middle of the write.
TEST_F(EditFiles, AFailedWriteLeavesTheOldFile) {
  std::string text;
  std::string batch = "[";
  for (int i = 1; i <= 200; ++i) {
    const std::string line = "line " + std::to_string(i);
    text += line + "\n";
    batch += std::string(i > 1 ? "," : "") + "[\"{" + std::to_string(i) + "=" + line +
             "}\", \"s\", \"line\", \"LINE\"]";
  }
  batch += "]";
  const commands::Batch commands = batch_of(batch);
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "failed");
    write("f.txt", text);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit size{100, 100};
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(2);
      auto r = edit_files("f.txt", commands, 4, true);
      ::_exit(!r && r.error().message().starts_with("File too large") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(names_here(), std::vector<std::string>{"f.txt"});
    }
    EXPECT_EQ(read("f.txt"), text);
  }
}

}  // namespace
}  // namespace ordane::files
