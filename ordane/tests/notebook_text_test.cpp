// The stored notebook text: byte-for-byte round trips of real notebooks and agreement with the
// writer of Jupyter's own tools.
#include <ordane/files.hpp>

#include "json/parse_ok.hpp"
#include "tmpdir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ordane::files {
namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

fs::path fixtures() {
  if (const char* root = std::getenv("TOLVAR_SOURCE_DIR")) {
    return fs::path(root) / "ordane/tests/fixtures/notebooks";
  }
  return fs::path(__FILE__).parent_path() / "fixtures/notebooks";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text_of(const json::Value& v) {
  auto t = notebook_text(v);
  EXPECT_TRUE(t);
  return t ? *t : std::string{};
}

using platform::json::testing::parse_ok;

// Every object's members in reverse order, at every depth: a value that only the sorting of the
// writer can bring back to the stored form.
void reverse_members(json::Value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) reverse_members(e);
  } else if (auto* o = v.if_object()) {
    json::Object r;
    for (auto it = o->end(); it != o->begin();) {
      --it;
      reverse_members(it->value);
      r.push_back(it->key, std::move(it->value));
    }
    *o = std::move(r);
  }
}

const char* const kFixtures[] = {"jupyter_written.ipynb", "numbers_outputs.ipynb",
                                 "attachments_keys.ipynb"};

TEST(NotebookText, RoundTripsFixturesByteForByte) {
  for (const char* name : kFixtures) {
    const std::string stored = slurp(fixtures() / name);
    ASSERT_FALSE(stored.empty()) << name;
    const json::Value nb = parse_ok(stored);
    EXPECT_EQ(text_of(nb), stored) << name;

    // Members in any order, written compactly, come back to the same text; the caller's value
    // keeps its own order.
    json::Value scrambled = nb;
    reverse_members(scrambled);
    const std::string compact = json::to_string(scrambled);
    EXPECT_EQ(text_of(scrambled), stored) << name;
    EXPECT_EQ(json::to_string(scrambled), compact) << name;
  }
}

TEST(NotebookText, NumbersKeepTheirText) {
  const auto nb =
      parse_ok(R"({"n": [1.50, 1e3, -0, 1.0, 123456789012345678901234567890, -1.25E+10]})");
  EXPECT_EQ(text_of(nb),
            "{\n \"n\": [\n  1.50,\n  1e3,\n  -0,\n  1.0,\n  123456789012345678901234567890,\n"
            "  -1.25E+10\n ]\n}\n");
  // Numbers the program makes itself are plain decimal texts.
  json::Value made = json::Value::object();
  made["count"] = 7;
  made["neg"] = -12;
  EXPECT_EQ(text_of(made), "{\n \"count\": 7,\n \"neg\": -12\n}\n");
}

TEST(NotebookText, Layout) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": []})", "{\n \"a\": [],\n \"b\": 1\n}\n"},
      {R"({"B": 0, "é": 0, "a": 0})", "{\n \"B\": 0,\n \"a\": 0,\n \"é\": 0\n}\n"},
      {R"({"o": {"y": {}, "x": true}})", "{\n \"o\": {\n  \"x\": true,\n  \"y\": {}\n }\n}\n"},
      {R"([{"b": null, "a": false}])", "[\n {\n  \"a\": false,\n  \"b\": null\n }\n]\n"},
      {R"({})", "{}\n"},
      {R"("s")", "\"s\"\n"},
      // Only quote, backslash and controls are escaped; slash, DEL and non-ASCII stay raw.
      {R"(["\u001b\b\t\n\f\r\u0001\"\\", "\/ \u007f é \ud83d\ude00"])",
       "[\n \"\\u001b\\b\\t\\n\\f\\r\\u0001\\\"\\\\\",\n \"/ \x7f é 😀\"\n]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(parse_ok(c.in)), c.out) << c.in;
}

TEST(NotebookText, IsAFixedPoint) {
  const auto messy = parse_ok(
      R"({"metadata":{"z":1.50,"a":{"\u00e9":[1,{"y":"\/","x":2}]}},"cells":[{"source":["a\n","b"],"id":"x","cell_type":"code","outputs":[],"execution_count":null,"metadata":{}}],"nbformat":4,"nbformat_minor":5})");
  const std::string once = text_of(messy);
  EXPECT_EQ(text_of(parse_ok(once)), once);
}

// Jupyter's own writer (nbformat.write) on the same notebooks. The committed fixture was written
// by it; here it rewrites both the fixture and a scrambled copy, and the texts must agree.
class NbformatWriter : public ordane::testing::TmpDirTest {
 protected:
  static bool available() {
    return std::system("/usr/bin/python3 -c 'import nbformat' >/dev/null 2>&1") == 0;
  }
  static std::string nbformat_rewrite(const std::string& in, const std::string& out) {
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys, nbformat; "
        "nbformat.write(nbformat.read(sys.argv[1], as_version=4), sys.argv[2])' " +
        in + " " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read(out);
  }
};

TEST_F(NbformatWriter, AgreesWithOurText) {
  if (!available()) GTEST_SKIP() << "/usr/bin/python3 with nbformat is not installed";
  const std::string stored = slurp(fixtures() / "jupyter_written.ipynb");
  const json::Value nb = parse_ok(stored);

  write("in.ipynb", stored);
  EXPECT_EQ(nbformat_rewrite("in.ipynb", "out.ipynb"), text_of(nb));

  json::Value scrambled = nb;
  reverse_members(scrambled);
  write("scrambled.ipynb", json::to_string(scrambled));
  EXPECT_EQ(nbformat_rewrite("scrambled.ipynb", "scrambled_out.ipynb"), text_of(scrambled));
}

}  // namespace
}  // namespace ordane::files
