// The JSON values, the parser's messages and positions, and both writers.
#include "parse_ok.hpp"

#include <platform/json.hpp>
#include <platform/json_bounded.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace json = platform::json;

namespace {

using platform::json::testing::parse_ok;

TEST(JsonParse, ErrorsCarryTextAndPosition) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {std::string("\"a\x01\""),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  }", "expected value at line 3 column 3"},
      {"[\n1,\n2,\n]", "trailing comma at line 4 column 1"},
  };
  for (const Case& c : cases) {
    auto r = json::parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.message) << c.input;
  }
}

TEST(JsonParse, NestingLimitStopsDeepInput) {
  std::string deep(100000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 513");

  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  auto small = json::parse("[[[1]]]", json::ParseOptions{.max_depth = 2});
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "recursion limit exceeded");
}

TEST(JsonParse, NumbersKeepTheirText) {
  for (std::string_view text :
       {"1.50", "-0", "123456789012345678901234567890", "1e3", "1E+3", "-0.0e-0", "0", "2.5E-7"}) {
    json::Value v = parse_ok(text);
    ASSERT_TRUE(v.is_number());
    EXPECT_EQ(v.if_number()->text(), text);
    EXPECT_EQ(json::to_string(v), text);
  }
  EXPECT_EQ(json::to_string(parse_ok(" [1.50, -0, 1e3] ")), "[1.50,-0,1e3]");
}

TEST(JsonParse, StringsAndEscapes) {
  json::Value v = parse_ok(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\ud83d\ude00", "é", "\u0000"])");
  const json::Array& a = *v.if_array();
  EXPECT_EQ(*a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(*a[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*a[2].as_string(), "\xc3\xa9");
  EXPECT_EQ(a[3].as_string()->size(), 1u);
}

TEST(JsonParse, StringsRoundTripAtEveryOffset) {
  // Special bytes at every position relative to the reader's eight-byte steps.
  for (std::string special :
       std::vector<std::string>{"\"", "\\", "\n", "\x01", "\xc3\xa9", "\x7f", "/"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string s = std::string(at, 'a') + special + std::string(19 - at, 'b');
      auto r = json::parse(json::to_string(json::Value(s)));
      ASSERT_TRUE(r) << at;
      EXPECT_EQ(r->as_string(), s) << at;
    }
  }
  for (std::size_t at = 0; at < 20; ++at) {
    std::string bad = "\"" + std::string(at, 'a') + "\xff" + std::string(19 - at, 'b') + "\"";
    auto r = json::parse(bad);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().to_string(), "invalid unicode code point at line 1 column 22") << at;
    std::string ctl = "\"" + std::string(at, 'a') + "\t" + std::string(19 - at, 'b') + "\"";
    auto c = json::parse(ctl);
    ASSERT_FALSE(c) << at;
    EXPECT_EQ(c.error().column(), at + 2) << at;
  }
}

TEST(JsonParse, DuplicateKeysKeepFirstPositionAndLastValue) {
  EXPECT_EQ(json::to_string(parse_ok(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // Past the size where the parser indexes keys.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"x\",\"k39\":\"y\"}";
  json::Value v = parse_ok(text);
  const json::Object& o = *v.if_object();
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ(o[3].key, "k3");
  EXPECT_EQ(*o[3].value.as_string(), "x");
  EXPECT_EQ(*o[39].value.as_string(), "y");
}

TEST(JsonParse, ObjectsKeepReadOrder) {
  EXPECT_EQ(json::to_string(parse_ok(R"( { "z" : 1 , "a" : [ true , false , null ] } )")),
            R"({"z":1,"a":[true,false,null]})");
}

TEST(JsonWrite, CompactEscaping) {
  json::Value v(std::string("q\" b\\ n\n t\t r\r f\f b\b esc\x1b nul") + '\0' +
                " del\x7f / \xc3\xa9");
  EXPECT_EQ(json::to_string(v),
            "\"q\\\" b\\\\ n\\n t\\t r\\r f\\f b\\b esc\\u001b nul\\u0000 del\x7f / \xc3\xa9\"");
  json::Object err{{"message", "forbidden"}};
  EXPECT_EQ(json::to_string(err), R"({"message":"forbidden"})");
  EXPECT_EQ(json::to_string(json::Value()), "null");
  EXPECT_EQ(json::to_string(json::Value::array()), "[]");
  EXPECT_EQ(json::to_string(json::Value::object()), "{}");
}

TEST(JsonWrite, ObjectWritesAsItsValueDoes) {
  for (const char* text : {"{}", R"({"b":"\n","a":[1,{"c":null}],"d":{}})"}) {
    const json::Value v = parse_ok(text);
    std::string from_value = "prefix";
    json::write(from_value, v);
    std::string from_object = "prefix";
    json::write_object(from_object, *v.if_object());
    EXPECT_EQ(from_object, from_value) << text;
  }
}

TEST(JsonWrite, FailureMessagesShowTheJsonText) {
  const json::Value v = parse_ok(R"({"a":[1,"\u00e9"],"b":{}})");
  EXPECT_EQ(::testing::PrintToString(v), R"({"a":[1,"é"],"b":{}})");
  EXPECT_EQ(::testing::PrintToString(*v.if_object()), R"({"a":[1,"é"],"b":{}})");
  EXPECT_EQ(::testing::PrintToString(*v.find("a")->if_array()), R"([1,"é"])");
}

TEST(JsonWrite, NotebookForm) {
  EXPECT_EQ(json::to_notebook_text(parse_ok(R"({"b":1,"a":[]})")),
            "{\n \"a\": [],\n \"b\": 1\n}\n");
  const char* in = R"({"nbformat":4,"cells":[{"source":["x = 1.50\n","é"],"id":"c1","outputs":[],)"
                   R"("metadata":{}}],"metadata":{"z":{"b":-0,"a":1e3}}})";
  const char* out =
      "{\n"
      " \"cells\": [\n"
      "  {\n"
      "   \"id\": \"c1\",\n"
      "   \"metadata\": {},\n"
      "   \"outputs\": [],\n"
      "   \"source\": [\n"
      "    \"x = 1.50\\n\",\n"
      "    \"\xc3\xa9\"\n"
      "   ]\n"
      "  }\n"
      " ],\n"
      " \"metadata\": {\n"
      "  \"z\": {\n"
      "   \"a\": 1e3,\n"
      "   \"b\": -0\n"
      "  }\n"
      " },\n"
      " \"nbformat\": 4\n"
      "}\n";
  json::Value v = parse_ok(in);
  EXPECT_EQ(json::to_notebook_text(v), out);
  // The value itself keeps its order.
  EXPECT_EQ(v.if_object()->begin()->key, "nbformat");
  // Keys sort by bytes: upper case before lower case, non-ASCII last.
  EXPECT_EQ(json::to_notebook_text(parse_ok(R"({"\u00e9":1,"b":2,"B":3})")),
            "{\n \"B\": 3,\n \"b\": 2,\n \"\xc3\xa9\": 1\n}\n");
  EXPECT_EQ(json::to_notebook_text(json::Value(5)), "5\n");
  EXPECT_EQ(json::to_pretty_string(parse_ok(R"({"b":[1],"a":2})"),
                                   {.indent = 2, .sort_keys = false, .final_newline = false}),
            "{\n  \"b\": [\n    1\n  ],\n  \"a\": 2\n}");
}

TEST(JsonWrite, LongTextsAndDeepNesting) {
  // Keys, strings and numbers longer than the writers' buffer, escapes among them.
  const std::string digits(20000, '7');
  std::string key(1000, 'k'), long_text(40000, 'x');
  key[500] = '"';
  long_text[100] = '\n';
  long_text[39999] = '\x01';
  json::Object o;
  o.push_back(key, json::Number::from_text_unchecked(digits));
  o.push_back("t", long_text);
  std::string want_key(1000, 'k'), want_text(40000, 'x');
  want_key.replace(500, 1, "\\\"");
  want_text.replace(39999, 1, "\\u0001");
  want_text.replace(100, 1, "\\n");
  EXPECT_EQ(json::to_string(o),
            "{\"" + want_key + "\":" + digits + ",\"t\":\"" + want_text + "\"}");
  // Indents longer than the writers' one-step limit.
  json::Value deep = 1;
  for (int i = 0; i < 100; ++i) deep = json::Value(json::Array{std::move(deep)});
  std::string want;
  for (int i = 0; i < 100; ++i) want += std::string(2 * i, ' ') + "[\n";
  want += std::string(200, ' ') + "1\n";
  for (int i = 99; i >= 0; --i) want += std::string(2 * i, ' ') + "]\n";
  EXPECT_EQ(json::to_pretty_string(deep, {.indent = 2}), want);
}

TEST(JsonWrite, PrettySizeIsTheLengthOfTheTextWhereTheValueStands) {
  // A value's share of an indented text grows with its depth there: each of its lines is
  // indented as deep as it stands.
  const json::Value values[] = {
      json::Value(7),
      json::Value(json::Array{}),
      json::Value(json::Object{{"a", std::string(10'000, '"')}, {"b", json::Array{1, 2}}}),
      *json::parse(R"({"z":[[{"y":{}}],"\u0001"],"a":[1,{"k":null}]})"),
  };
  for (const json::Value& inner : values) {
    for (const std::size_t indent : {std::size_t{1}, std::size_t{3}}) {
      const json::PrettyOptions o{.indent = indent};
      const json::Value outer = json::Object{{"x", json::Array{inner, 1}}};
      const json::Value stub = json::Object{{"x", json::Array{0, 1}}};
      const std::string text = json::to_pretty_string(outer, o);
      EXPECT_EQ(json::pretty_size(outer, 0, o) + 1, text.size()) << text;
      const std::string without = json::to_pretty_string(stub, o);  // "0" in its place
      EXPECT_EQ(json::pretty_size(inner, 2, o), text.size() - without.size() + 1) << text;
    }
  }
}

TEST(JsonWrite, CompactSizeIsTheLengthOfTheCompactTextUpToItsLimit) {
  const json::Value values[] = {
      json::Value(),
      json::Value(json::Object{}),
      json::Value(json::Object{{"a", std::string(10'000, '"')}, {"b", json::Array{1, 2}}}),
      *json::parse(R"({"z":[[{"y":{}}],"\u0001"],"a":[1,{"k":null}],"n":-1.5e3})"),
  };
  for (const json::Value& v : values) {
    const std::size_t length = json::to_string(v).size();
    EXPECT_EQ(json::compact_size(v), length);
    EXPECT_EQ(json::compact_size(v, length), length);
    // Past the limit the count stops, just above it.
    EXPECT_EQ(json::compact_size(v, length - 1), length);
    if (length > 3) {
      EXPECT_EQ(json::compact_size(v, 2), 3u);
    }
  }
}

TEST(JsonWrite, BoundedWritesStopWhereTheReaderWould) {
  // Written (into a string, or piece by piece to a sink) or only measured, with the same answer.
  enum class Way { measured, written, sunk };
  const auto bounded = [](Way way, const json::Value& v, const json::TextBounds& b,
                          std::string* text) {
    std::string out;
    const std::function<void(std::string_view)> sink = [&out](std::string_view piece) {
      out.append(piece);
    };
    const json::Bounded got =
        way == Way::sunk ? json::write_pretty_bounded(sink, v, b)
                         : json::write_pretty_bounded(way == Way::written ? &out : nullptr, v, b);
    if (text != nullptr) *text = std::move(out);
    return got;
  };
  for (const Way way : {Way::measured, Way::written, Way::sunk}) {
    const bool write = way != Way::measured;
    SCOPED_TRACE(static_cast<int>(way));
    // Depth is counted as the reader counts it: 512 nested containers read, 513 do not.
    for (const std::size_t depth : {std::size_t{512}, std::size_t{513}}) {
      json::Value v = json::Array{};
      for (std::size_t i = 1; i < depth; ++i) v = json::Value(json::Object{{"k", std::move(v)}});
      const std::string text = json::to_notebook_text(v);
      EXPECT_EQ(json::parse(text).has_value(), depth == 512);
      std::string out;
      EXPECT_EQ(bounded(way, v, {}, &out),
                depth == 512 ? json::Bounded::fits : json::Bounded::too_deep);
      if (write && depth == 512) {
        EXPECT_EQ(out, text);
      }
    }
    // Size: the text's own length fits, one byte less does not, short or past the writers'
    // buffer; a stopped write holds no more than the bound.
    for (const std::size_t n : {std::size_t{10}, std::size_t{100'000}}) {
      const json::Value v = json::Object{{"a", std::string(n, '"')}, {"b", json::Array{1, 2}}};
      const std::string text = json::to_notebook_text(v);
      std::string out;
      EXPECT_EQ(bounded(way, v, {.max_size = text.size()}, &out), json::Bounded::fits);
      if (write) {
        EXPECT_EQ(out, text);
      }
      EXPECT_EQ(bounded(way, v, {.max_size = text.size() - 1}, &out), json::Bounded::too_large);
      EXPECT_LT(out.size(), text.size());
    }
  }
}

TEST(JsonNumber, FormatDouble) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1700000000.0, "1700000000.0"},
      {1731400000.123456, "1731400000.123456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456789.125, "123456789.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::format_double(c.d), c.text) << c.text;
  EXPECT_EQ(json::to_string(json::Value(0.5)), "0.5");
  EXPECT_TRUE(json::Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(json::to_string(json::Value(-42)), "-42");
  EXPECT_EQ(json::to_string(json::Value(std::uint64_t{18446744073709551615u})),
            "18446744073709551615");
}

TEST(JsonNumber, Accessors) {
  json::Value big = parse_ok("123456789012345678901234567890");
  EXPECT_FALSE(big.as_int64());
  EXPECT_FALSE(big.as_uint64());
  EXPECT_NEAR(*big.as_double(), 1.2345678901234568e29, 1e14);
  EXPECT_EQ(parse_ok("-7").as_int64(), -7);
  EXPECT_FALSE(parse_ok("-7").as_uint64());
  EXPECT_FALSE(parse_ok("7.0").as_int64());
  EXPECT_EQ(parse_ok("7.0").as_double(), 7.0);
  EXPECT_EQ(parse_ok("1e400").as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_ok("-1e-400").as_double(), 0.0);
  EXPECT_FALSE(parse_ok("\"7\"").as_int64());
  EXPECT_TRUE(json::Number::from_text("1.5e3"));
  EXPECT_FALSE(json::Number::from_text("1."));
  EXPECT_FALSE(json::Number::from_text("+1"));
}

TEST(JsonNumber, AsDoubleIsTheNearestDoubleForEveryText) {
  const std::string zeros(400, '0');
  const double min_sub = std::numeric_limits<double>::denorm_min();
  const double max = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"0." + zeros + "1", 0.0},
      {"-0." + zeros + "1", -0.0},
      {"1" + zeros, inf},
      {"1" + zeros + "e-400", 1.0},
      {"0." + zeros + "1e420", 1e19},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e99999999999999999999", 0.0},
      {"-0.0e-99999999999999999999", -0.0},
      {"1e-99999999999999999999", 0.0},
      {"1e99999999999999999999", inf},
      // Long mantissas are rounded once, correctly: ties go to even, anything past a tie up.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993.00000000000000000000000000000001", 9007199254740994.0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"123456789012345678901234567890e-10", 12345678901234567890.123456789},
      // Subnormals, and the edges of the range.
      {"4.9406564584124654e-324", min_sub},
      {"2.4703282292062328e-324", min_sub},
      {"2.4703282292062327e-324", 0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", max},
      {"1.7976931348623158e308", max},
      {"1.7976931348623159e308", inf},
      {"-0", -0.0},
  };
  for (const Case& c : cases) {
    auto n = json::Number::from_text(c.text);
    ASSERT_TRUE(n) << c.text;
    const double got = n->as_double();
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text;
    EXPECT_EQ(parse_ok(c.text).as_double(), c.want) << c.text;
  }
}

TEST(JsonValue, ObjectOrderSetAndRemove) {
  json::Object o{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  o.set("b", 20);  // existing: keeps its place
  o.set("e", 5);   // new: goes to the end
  EXPECT_EQ(json::to_string(o), R"({"a":1,"b":20,"c":3,"d":4,"e":5})");
  EXPECT_EQ(o.remove("b"), json::Value(20));  // the last member fills the hole
  EXPECT_EQ(json::to_string(o), R"({"a":1,"e":5,"c":3,"d":4})");
  EXPECT_FALSE(o.remove("zz"));
  EXPECT_EQ(o.remove_ordered("a"), json::Value(1));
  EXPECT_EQ(json::to_string(o), R"({"e":5,"c":3,"d":4})");
  EXPECT_EQ(o.remove("d"), json::Value(4));  // removing the last member
  EXPECT_EQ(json::to_string(o), R"({"e":5,"c":3})");

  json::Value v;
  v["x"]["y"] = "z";
  v["list"].push_back(1);
  v["list"].push_back("two");
  EXPECT_EQ(json::to_string(v), R"({"x":{"y":"z"},"list":[1,"two"]})");
  ASSERT_NE(v.find("x"), nullptr);
  EXPECT_EQ(v.find("x")->find("y")->as_string(), "z");
  EXPECT_EQ(v.find("nope"), nullptr);
  EXPECT_EQ(v.find("list")->at(1)->as_string(), "two");
  EXPECT_EQ(v.find("list")->at(2), nullptr);
}

TEST(JsonValue, EqualityIgnoresMemberOrder) {
  EXPECT_EQ(parse_ok(R"({"a":1,"b":{"c":[1,2],"d":null}})"),
            parse_ok(R"({"b":{"d":null,"c":[1,2]},"a":1})"));
  EXPECT_NE(parse_ok(R"({"a":1})"), parse_ok(R"({"a":1,"b":2})"));
  EXPECT_NE(parse_ok("[1,2]"), parse_ok("[2,1]"));
  EXPECT_EQ(parse_ok("1.50"), parse_ok("1.5"));
  EXPECT_EQ(parse_ok("-0"), parse_ok("0"));
  EXPECT_NE(parse_ok("1"), parse_ok("1.0"));
  EXPECT_NE(parse_ok("1"), parse_ok("\"1\""));
  std::string a = "{", b = "{";
  for (int i = 0; i < 30; ++i) {
    a += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    b += (i ? "," : "") + std::string("\"k") + std::to_string(29 - i) +
         "\":" + std::to_string(29 - i);
  }
  EXPECT_EQ(parse_ok(a + "}"), parse_ok(b + "}"));
}

}  // namespace

namespace {

std::string read_data(const std::string& name) {
  std::string dir;
  if (const char* root = std::getenv("TOLVAR_SOURCE_DIR"))
    dir = std::string(root) + "/platform/tests/json/data/";
  else
    dir = std::filesystem::path(__FILE__).parent_path().string() + "/data/";
  std::ifstream in(dir + name, std::ios::binary);
  EXPECT_TRUE(in) << dir + name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stored notebook form, checked against an independent writer's output for the same data.
TEST(JsonWrite, SampleNotebookIsByteIdenticalToCanonicalForm) {
  std::string in = read_data("notebook_in.json");
  std::string canonical = read_data("notebook_canonical.ipynb");
  auto v = json::parse(in);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(json::to_notebook_text(*v), canonical);
  EXPECT_EQ(json::to_string(*v), in);  // the compact form keeps the order read
  auto again = json::parse(canonical);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(json::to_notebook_text(*again), canonical);
}

}  // namespace
