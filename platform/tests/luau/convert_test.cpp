// Texts of values and JSON in both directions.
#include "support.hpp"

#include <platform/luau.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace luau = platform::luau;
namespace json = platform::json;
using ::testing::MatchesRegex;

namespace {

using luau_test::make_lua;

luau::Value one(luau::Lua& lua, const std::string& code) {
  auto r = lua.eval(code, "cell_1");
  EXPECT_TRUE(r) << code << ": " << r.error().display();
  return r && !r->empty() ? (*r)[0] : luau::Value();
}

}  // namespace

TEST(LuauText, NumbersArePositionalShortestDigits) {
  const std::string zeros292(292, '0');  // 1.7976931348623157e308 has 309 digits
  const std::string zeros323(323, '0');
  struct Case {
    double d;
    std::string text;
  } cases[] = {
      {2, "2"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Whole numbers beyond 2^53 keep their shortest digits, not the binary value's.
      {1e23, "100000000000000000000000"},
      {std::ldexp(1.0, 63), "9223372036854776000"},
      {-std::ldexp(1.0, 63), "-9223372036854776000"},
      {1e100, "1" + std::string(100, '0')},
      {1.7976931348623157e308, "17976931348623157" + zeros292},
      {std::numeric_limits<double>::max(), "17976931348623157" + zeros292},
      // Every integer up to 2^53 is exact.
      {9007199254740992.0, "9007199254740992"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1000000000000000"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "0." + zeros323 + "5"},
      {std::numeric_limits<double>::denorm_min(), "0." + zeros323 + "5"},
      {std::numeric_limits<double>::min(), "0." + std::string(307, '0') + "22250738585072014"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(luau::number_text(c.d), c.text) << c.text;
  // Each text reads back as the same double.
  for (const Case& c : cases) {
    if (!std::isfinite(c.d)) continue;
    EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.d) << c.text;
  }
  // Vector components are single precision: their own shortest digits.
  EXPECT_EQ(luau::number_text(0.1f), "0.1");
  EXPECT_EQ(luau::number_text(1e10f), "10000000000");
  EXPECT_EQ(luau::number_text(16777217.0f), "16777216");
  EXPECT_EQ(luau::number_text(std::numeric_limits<float>::max()),
            "340282350000000000000000000000000000000");
}

TEST(LuauText, PrintAndResultsUseTheNumberText) {
  auto lua = make_lua();
  struct Case {
    const char* code;
    const char* text;
  } cases[] = {
      {"1e23", "100000000000000000000000"},
      {"2^63", "9223372036854776000"},
      {"2^53", "9007199254740992"},
      {"-0", "-0"},
      {"vector.create(1e10, 0.1, -0)", "vector(10000000000, 0.1, -0)"},
      {"setmetatable({}, {__tostring = function() return 1e23 end})", "100000000000000000000000"},
  };
  for (const Case& c : cases) {
    auto text = lua->to_text(one(*lua, c.code));
    ASSERT_TRUE(text) << c.code;
    EXPECT_EQ(*text, c.text) << c.code;
  }
}

TEST(LuauText, EveryKindOfValue) {
  auto lua = make_lua();
  struct Case {
    const char* code;
    const char* text;  // a regular expression
  } cases[] = {
      {"nil", "nil"},
      {"true", "true"},
      {"2", "2"},
      {"1e21", "1000000000000000000000"},
      {"-0", "-0"},
      {"0/0", "NaN"},
      {"-1/0", "-inf"},
      {"integer.create(-7)", "-7"},
      {"vector.create(1, 0.5, -2)", "vector\\(1, 0\\.5, -2\\)"},
      {"'héllo'", "héllo"},
      {"{}", "table: 0x[0-9a-f]+"},
      {"print", "function: 0x[0-9a-f]+"},
      {"coroutine.create(print)", "thread: 0x[0-9a-f]+"},
      {"buffer.create(4)", "buffer: 0x[0-9a-f]+"},
      {"setmetatable({}, {__tostring = function() return 'shown' end})", "shown"},
      {"setmetatable({}, {__tostring = function() return 12 end})", "12"},
      {"setmetatable({}, {__type = 'Thing'})", "Thing: 0x[0-9a-f]+"},
  };
  for (const Case& c : cases) {
    auto t = lua->to_text(one(*lua, c.code));
    ASSERT_TRUE(t) << c.code << ": " << t.error().display();
    EXPECT_THAT(*t, MatchesRegex(c.text)) << c.code;
  }
  EXPECT_EQ(*lua->to_text(luau::Value::null()), "null");
  EXPECT_THAT(*lua->to_text(luau::Value::light_userdata(reinterpret_cast<void*>(0xbeef))),
              MatchesRegex("lightuserdata: 0x0*beef"));

  auto bad_utf8 = lua->to_text(one(*lua, "'\\255'"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), luau::ErrorKind::conversion);
  auto bad_tostring =
      lua->to_text(one(*lua, "setmetatable({}, {__tostring = function() return {} end})"));
  ASSERT_FALSE(bad_tostring);
  EXPECT_EQ(bad_tostring.error().display(), "runtime error: '__tostring' must return a string");
  auto raising =
      lua->to_text(one(*lua, "setmetatable({}, {__tostring = function() error('no', 0) end})"));
  ASSERT_FALSE(raising);
  EXPECT_EQ(raising.error().display(), "runtime error: no");
}

TEST(LuauJson, LuauToJson) {
  auto lua = make_lua();
  struct Case {
    const char* code;
    const char* json;  // compact JSON, or "fails"
  } cases[] = {
      {"{1, 2, {a = true}}", R"([1,2,{"a":true}])"},
      {"{x = {y = {}}}", R"({"x":{"y":{}}})"},
      {"{1, nil, 3}", "[1,null,3]"},
      {"{1.5, -0, 2^53}", "[1.5,-0.0,9007199254740992]"},
      {"{vector.create(1, 2, 3)}", "[[1,2,3]]"},
      {"{n = integer.create(-9)}", R"({"n":-9})"},
      {"{1, 2, x = 'dropped'}", "[1,2]"},
      {"{[1] = 'a', [3] = 'c'}", R"(["a"])"},  // elements 1 to the length
      {"{x = 1, [true] = 2}", "fails"},        // a key that is not a string
      {"{f = print}", "fails"},
      {"{b = buffer.create(1)}", "fails"},
      {"{s = '\\255'}", "fails"},
      {"local t = {}; t.self = t; return t", "fails"},
      {"local t = {1}; t[2] = {t}; return t", "fails"},
  };
  for (const Case& c : cases) {
    auto j = lua->to_json(one(*lua, c.code));
    if (std::string(c.json) == "fails") {
      ASSERT_FALSE(j) << c.code;
      EXPECT_EQ(j.error().kind(), luau::ErrorKind::conversion) << c.code;
    } else {
      ASSERT_TRUE(j) << c.code << ": " << j.error().display();
      EXPECT_EQ(json::to_string(*j), c.json) << c.code;
    }
  }
  // A table reached twice but not inside itself is fine.
  auto shared = lua->to_json(one(*lua, "local t = {1}; return {t, t}"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(json::to_string(*shared), "[[1],[1]]");
  // Deep nesting is refused, not a crash.
  auto deep = lua->to_json(one(*lua, "local t = {}; for i = 1, 10000 do t = {t} end; return t"));
  ASSERT_FALSE(deep);
}

TEST(LuauJson, RoundTripsKeepArraysNullsAndNumbers) {
  auto lua = make_lua();
  for (const char* text : {
           R"([])",
           R"({})",
           R"([1,null,3,null])",
           R"({"a":[],"b":{},"c":[[]],"d":null})",
           R"({"n":[0,-5,1.5,1e300,12345678901234]})",
           R"(["x",true,false,{"k":"v"}])",
       }) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    auto value = lua->from_json(*parsed);
    ASSERT_TRUE(value) << value.error().display();
    auto back = lua->to_json(*value);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, *parsed) << text << " came back as " << json::to_string(*back);
  }

  // In Luau: arrays are sequences, numbers are numbers, null is the null value and keeps
  // the length of the array.
  auto v = lua->from_json(*json::parse(R"({"list":[10,null,30],"empty":[],"n":7})"));
  ASSERT_TRUE(lua->set_global("v", *v));
  auto check = lua->eval(
      "return #v.list, typeof(v.list[1]), v.list[1] + 1, v.list[2] == v.list[2], "
      "typeof(v.list[2]), #v.empty, typeof(v.n)",
      "cell_1");
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_EQ(luau_test::texts(*lua, *check), "3\tnumber\t11\ttrue\tuserdata\t0\tnumber");
  EXPECT_EQ(*lua->to_text(*lua->eval("v.list[2]", "c")->begin()), "null");

  // A table made as an array stays one; elements added from Luau are kept.
  auto arr = lua->create_array();
  ASSERT_TRUE(arr);
  EXPECT_TRUE(lua->is_array(*arr));
  EXPECT_EQ(json::to_string(*lua->to_json(arr->value())), "[]");
  ASSERT_TRUE(arr->raw_set(luau::Value::number(1), luau::Value::string("a")));
  EXPECT_EQ(json::to_string(*lua->to_json(arr->value())), R"(["a"])");
  auto plain = lua->create_table();
  EXPECT_FALSE(lua->is_array(*plain));

  // The mark goes with its table: tables made later where collected arrays lay are not arrays.
  constexpr int n = 2000;
  std::string arrays = "[";
  for (int i = 0; i < n; ++i) arrays += i ? ",[]" : "[]";
  arrays += "]";
  {
    auto marked = lua->from_json(*json::parse(arrays));
    ASSERT_TRUE(marked);
    ASSERT_TRUE(lua->set_global("marked", *marked));
  }
  ASSERT_TRUE(lua->eval("marked = nil", "c"));
  lua->collect_garbage();
  auto made =
      lua->eval("local t = {} for i = 1, " + std::to_string(n) + " do t[i] = {} end return t", "c");
  ASSERT_TRUE(made) << made.error().display();
  const std::string text = json::to_string(*lua->to_json(made->front()));
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), n);
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 1);
}

TEST(LuauTable, AccessAndTraversal) {
  auto lua = make_lua();
  auto t = lua->create_table();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->set("b", luau::Value::number(2)));
  ASSERT_TRUE(t->raw_set(luau::Value::string("a"), luau::Value::boolean(true)));
  EXPECT_EQ(t->get("b")->as_number(), 2.0);
  EXPECT_EQ(t->raw_get(luau::Value::string("a")).as_boolean(), true);
  EXPECT_EQ(t->raw_len(), 0u);
  int n = 0;
  ASSERT_TRUE(t->for_each([&](const luau::Value& k, const luau::Value&) {
    EXPECT_EQ(k.type(), luau::Type::string);
    return ++n < 10;
  }));
  EXPECT_EQ(n, 2);

  // Metamethods run in get and set; their errors come back as values.
  ASSERT_TRUE(lua->set_global("t", t->value()));
  ASSERT_TRUE(
      lua->eval("setmetatable(t, {__index = function(_, k) error('no ' .. k, 0) end})", "c"));
  auto missing = t->get("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "runtime error: no zzz");
  EXPECT_TRUE(t->raw_get(luau::Value::string("zzz")).is_nil());

  // Read-only tables refuse raw writes with an error, not a crash.
  ASSERT_TRUE(lua->eval("table.freeze(t)", "c"));
  EXPECT_FALSE(t->raw_set(luau::Value::string("c"), luau::Value::number(1)));
}

namespace deserialize_test {

struct Inner {
  std::string name;
};
TOLVAR_RECORD(Inner, json::info("").deny_unknown(), TOLVAR_FIELD(name))

struct Outer {
  std::vector<std::string> tags;
  std::optional<std::uint32_t> count;
  bool flag = false;
  std::optional<Inner> inner;
  std::map<std::string, bool> marks;
};
TOLVAR_RECORD(Outer, json::info("").deny_unknown(), TOLVAR_FIELD(tags, json::doc().defaulted()),
              TOLVAR_FIELD(count), TOLVAR_FIELD(flag, json::doc().defaulted()), TOLVAR_FIELD(inner),
              TOLVAR_FIELD(marks, json::doc().defaulted()))

}  // namespace deserialize_test

// Tables read as typed records: strictly, with the record reader's texts.
TEST(LuauDeserialize, TablesAsRecordsListsAndMaps) {
  auto lua = make_lua();
  struct Case {
    const char* code;
    const char* read;  // the record written back as JSON, or the error
  } cases[] = {
      {"{}", R"({"tags":[],"count":null,"flag":false,"inner":null,"marks":{}})"},
      {"{tags = {'a', 'b'}, count = 3, flag = true, inner = {name = 'x'}, marks = {k = true}}",
       R"({"tags":["a","b"],"count":3,"flag":true,"inner":{"name":"x"},"marks":{"k":true}})"},
      // Lists are the elements 1 to #t; the null value and nil are absent optional members.
      {"{tags = {}, count = nil}",
       R"({"tags":[],"count":null,"flag":false,"inner":null,"marks":{}})"},
      {"{count = bit32 and 2^31}",
       R"({"tags":[],"count":2147483648,"flag":false,"inner":null,"marks":{}})"},
      {"{count = 2^32}", "deserialize error: invalid value: integer `4294967296`, expected u32"},
      {"{count = '3'}", "deserialize error: invalid type: string \"3\", expected u32"},
      {"{flag = 1}", "deserialize error: invalid type: integer `1`, expected a boolean"},
      {"{flag = nil, tags = 'a'}",
       "deserialize error: invalid type: string \"a\", expected a sequence"},
      {"{tags = {true}}", "deserialize error: invalid type: boolean `true`, expected a string"},
      {"{tags = {'\\255'}}", "deserialize error: invalid type: byte array, expected a string"},
      {"{inner = {}}", "deserialize error: missing field `name`"},
      {"{inner = {name = 'x', other = 1}}",
       "deserialize error: unknown field `other`, expected `name`"},
      {"{marks = {[1] = true}}", "deserialize error: invalid type: integer `1`, expected a string"},
      {"{5}", "deserialize error: invalid type: integer `1`, expected field identifier"},
      {"{[{}] = 1}", "deserialize error: invalid type: map, expected field identifier"},
      {"'x'", "deserialize error: invalid type: string \"x\", expected struct Outer"},
      {"{inner = print}", "deserialize error: invalid type: function, expected struct Inner"},
  };
  for (const Case& c : cases) {
    luau::Value v = one(*lua, std::string("return ") + c.code);
    auto read = lua->deserialize<deserialize_test::Outer>(v);
    std::string got;
    if (read) {
      json::Value out;
      json::detail::write_record(json::record_desc<deserialize_test::Outer>(), &*read, out);
      got = json::to_string(out);
    } else {
      got = read.error().display();
    }
    EXPECT_EQ(got, c.read) << c.code;
  }
}

TEST(LuauDeserialize, UnsignedArguments) {
  auto lua = make_lua();
  struct Case {
    luau::Value v;
    const char* read;
  } cases[] = {
      {luau::Value::number(3), "3"},
      {luau::Value::string("7"), "7"},
      {luau::Value::number(-1), "error converting Lua number to unsigned integer (negative)"},
      {luau::Value::number(0.5),
       "error converting Lua number to integer (out of range or not whole)"},
      {luau::Value::boolean(true), "error converting Lua boolean to integer"},
  };
  for (const Case& c : cases) {
    auto r = luau::FromLua<std::uint64_t>::from(*lua, c.v);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.read);
  }
}
