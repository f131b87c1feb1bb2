// The VM, chunks, protected calls and their errors, host functions, userdata and interrupts.
#include "support.hpp"

#include <platform/luau.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace luau = platform::luau;
namespace json = platform::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

using luau_test::make_lua;

// The displayed error of running `code` as cell 3, or "" when it succeeds.
std::string failure(luau::Lua& lua, const std::string& code) {
  auto r = lua.eval(code, "cell_3");
  return r ? std::string() : r.error().display();
}

// The "text/plain" of running `code`, or the displayed error.
std::string shown(luau::Lua& lua, const std::string& code) {
  auto r = lua.eval(code, "cell_1");
  if (!r) return "error: " + r.error().display();
  return luau_test::texts(lua, *r);
}

std::size_t count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (auto p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(LuauVm, VersionLibrariesAndGlobals) {
  EXPECT_EQ(luau::version(), "0.736");
  auto lua = make_lua();
  EXPECT_EQ(shown(*lua, "_VERSION"), "Luau 0.736");
  for (const char* lib : {"coroutine", "table", "os", "string", "utf8", "bit32", "buffer", "vector",
                          "integer", "math", "debug"}) {
    EXPECT_EQ(shown(*lua, std::string("typeof(") + lib + ")"), "table") << lib;
  }
  EXPECT_EQ(shown(*lua, "io"), "nil");
  EXPECT_EQ(shown(*lua, "typeof(require)"), "function");
  // Integer values exist and their library works: the fast flags are on.
  EXPECT_EQ(shown(*lua, "integer.add(integer.create(40), 2i)"), "42");
  EXPECT_EQ(shown(*lua, "typeof(1i)"), "integer");
  EXPECT_EQ(shown(*lua, "loadstring('return 2 + 3')()"), "5");
  EXPECT_EQ(shown(*lua, "loadstring('x = = 1')"),
            "nil\t(loadstring):1: Expected identifier when parsing expression, got '='");
  EXPECT_EQ(shown(*lua, "collectgarbage()"), "0");
  EXPECT_EQ(shown(*lua, "collectgarbage('count') > 0"), "true");
  EXPECT_EQ(shown(*lua, "collectgarbage('isrunning')"), "true");
  EXPECT_EQ(shown(*lua, "collectgarbage('stop'), collectgarbage('isrunning')"), "0\tfalse");
  EXPECT_EQ(shown(*lua, "collectgarbage('restart'), collectgarbage('isrunning')"), "0\ttrue");
  EXPECT_EQ(typeid(bool), typeid(*lua->eval("collectgarbage('step')", "c")->at(0).as_boolean()));
  EXPECT_THAT(failure(*lua, "collectgarbage('bogus')"),
              StartsWith("bad argument #1 to `collectgarbage`: runtime error: invalid option"));
}

TEST(LuauVm, EvaluatesExpressionsThenStatements) {
  auto lua = make_lua();
  struct Case {
    const char* code;
    const char* shown;
  } cases[] = {
      {"1 + 1", "2"},
      {"x = 1 + 1", "none"},
      {"x", "2"},
      {"x = 2\nreturn x", "2"},
      {"1, 2", "1\t2"},
      {"nil", "nil"},
      {"local q = 1", "none"},
      {"-- only a comment", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(*lua, c.code), c.shown) << c.code;
}

TEST(LuauVm, CompileErrorsNameTheChunk) {
  auto lua = make_lua();
  auto r = lua->eval("x = = 1", "cell_3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), luau::ErrorKind::syntax);
  // The statement form's error is reported, not that of "return x = = 1".
  EXPECT_EQ(r.error().display(),
            "syntax error: [string \"cell_3\"]:1: Expected identifier when parsing expression, "
            "got '='");
  auto f = lua->load("local a =\n\n(", "cell_9");
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().message(), StartsWith("[string \"cell_9\"]:3: "));

  // Compiling only: nothing runs, errors read the same, an unfinished text ends in "<eof>".
  EXPECT_TRUE(lua->check("y = 1", "cell_1"));
  EXPECT_EQ(shown(*lua, "y"), "nil");
  auto open = lua->check("for i = 1, 3 do", "cell_1");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind(), luau::ErrorKind::syntax);
  EXPECT_THAT(open.error().message(), MatchesRegex(".*<eof>'?$"));
  EXPECT_EQ(lua->check("x = = 1", "cell_4").error().message(),
            "[string \"cell_4\"]:1: Expected identifier when parsing expression, got '='");
}

TEST(LuauVm, RuntimeErrorsCarryTheTracebackOfTheRaisePoint) {
  auto lua = make_lua();
  auto r = lua->eval("error(\"boom\")", "cell_3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), luau::ErrorKind::runtime);
  EXPECT_EQ(r.error().display(),
            "runtime error: [string \"cell_3\"]:1: boom\nstack traceback:\n"
            "\t[C]: in function 'error'\n"
            "\t[string \"cell_3\"]:1: in function <[string \"cell_3\"]:1>");

  // Faults of Luau itself, non-string error values, named functions.
  EXPECT_EQ(failure(*lua, "local function f()\n  local t = nil\n  return t.x\nend\nf()"),
            "runtime error: [string \"cell_3\"]:3: attempt to index nil with 'x'\n"
            "stack traceback:\n"
            "\t[string \"cell_3\"]:3: in function 'f'\n"
            "\t[string \"cell_3\"]:5: in function <[string \"cell_3\"]:1>");
  EXPECT_THAT(failure(*lua, "error({})"),
              MatchesRegex("runtime error: table: 0x[0-9a-f]+\nstack traceback:\n.*"));
  EXPECT_THAT(failure(*lua, "error(setmetatable({}, {__tostring = function() return 'mine' end}))"),
              StartsWith("runtime error: mine\nstack traceback:\n"));
  EXPECT_THAT(failure(*lua, "error(42)"), StartsWith("runtime error: [string \"cell_3\"]:1: 42\n"));
}

TEST(LuauVm, DeepTracebacksSkipTheMiddle) {
  auto lua = make_lua();
  const std::string recurse =
      "local function r(n) if n == 0 then error('bottom') end return r(n - 1) + 1 end\n";
  // Levels: error, n + 1 calls of r, the chunk.
  struct Case {
    int n;
    int levels;
  } cases[] = {{19, 22}, {18, 21}, {30, 33}, {2, 5}};
  for (const Case& c : cases) {
    std::string text = failure(*lua, recurse + "r(" + std::to_string(c.n) + ")");
    std::string tb = text.substr(text.find("stack traceback:"));
    if (c.levels >= 22) {
      std::string skip = "\n\t...\t(skipping " + std::to_string(c.levels - 20) + " levels)";
      ASSERT_EQ(count(tb, skip), 1u) << tb;
      std::string before = tb.substr(0, tb.find(skip)), after = tb.substr(tb.find(skip) + 1);
      EXPECT_EQ(count(before, "\n\t"), 10u) << tb;
      EXPECT_EQ(count(after, "\n\t"), 10u) << tb;
      EXPECT_THAT(after, HasSubstr("in function <[string \"cell_3\"]:1>"));
    } else {
      EXPECT_EQ(count(tb, "\n\t"), std::size_t(c.levels)) << tb;
      EXPECT_EQ(count(tb, "skipping"), 0u);
    }
  }
}

TEST(LuauHost, TypedFunctionsConvertArgumentsAndResults) {
  auto lua = make_lua();
  auto set = [&](const char* name, luau::Value v) { ASSERT_TRUE(lua->set_global(name, v)); };
  set("twice", lua->create_function("twice", [](double x) { return 2 * x; }));
  set("greet", lua->create_function("greet", [](std::string who, std::optional<std::string> how) {
    return how.value_or("hello") + ", " + who;
  }));
  set("pair", lua->create_function("pair", [](std::int64_t a) {
    return std::make_tuple(a + 1, std::string("x"), std::optional<double>());
  }));
  set("count", lua->create_function("count", [](luau::Lua&, luau::Variadic rest) {
    return double(rest.values.size());
  }));
  set("keys", lua->create_function("keys", [](luau::Table t) -> luau::Result<double> {
    double n = 0;
    auto r = t.for_each([&](const luau::Value&, const luau::Value&) { return ++n < 100; });
    if (!r) return r.error();
    return n;
  }));
  set("echo", lua->create_function("echo", [](json::Value v) { return v; }));

  struct Case {
    const char* code;
    const char* shown;
  } cases[] = {
      {"twice(21)", "42"},
      {"twice('4')", "8"},
      {"greet('Ann')", "hello, Ann"},
      {"greet(7, 'hi')", "hi, 7"},
      {"pair(1)", "2\tx\tnil"},
      {"count(1, nil, 3)", "3"},
      {"keys({a = 1, b = 2, 3})", "3"},
      {"echo({1, 2, {x = 'y'}})[3].x", "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(*lua, c.code), c.shown) << c.code;

  // Bad arguments name their position and the function, with the conversion's text.
  struct Bad {
    const char* code;
    const char* display;
  } bad[] = {
      {"twice({})", "bad argument #1 to `twice`: error converting Lua table to number"},
      {"twice()", "bad argument #1 to `twice`: error converting Lua nil to number"},
      {"greet('a', {})", "bad argument #2 to `greet`: error converting Lua table to string"},
      {"pair(1.5)",
       "bad argument #1 to `pair`: error converting Lua number to integer (out of range or not "
       "whole)"},
      {"keys('x')", "bad argument #1 to `keys`: error converting Lua string to table"},
  };
  for (const Bad& b : bad) {
    auto r = lua->eval(b.code, "cell_3");
    ASSERT_FALSE(r) << b.code;
    EXPECT_EQ(r.error().kind(), luau::ErrorKind::callback);
    EXPECT_EQ(r.error().root().kind(), luau::ErrorKind::bad_argument);
    EXPECT_THAT(r.error().display(), StartsWith(std::string(b.display) + "\nstack traceback:\n"))
        << b.code;
  }
}

TEST(LuauHost, FailuresAndExceptionsBecomeLuauErrors) {
  auto lua = make_lua();
  ASSERT_TRUE(lua->set_global("fails", lua->create_function("fails", []() -> luau::Result<void> {
    return luau::Error::runtime("API requires an active execution");
  })));
  ASSERT_TRUE(lua->set_global("throws", lua->create_function("throws", []() -> double {
    throw std::runtime_error("disk on fire");
  })));
  ASSERT_TRUE(lua->set_global("throws_int",
                              lua->create_function("throws_int", []() -> double { throw 42; })));
  // A host function that runs Luau code which fails in another host function.
  ASSERT_TRUE(lua->set_global(
      "calls", lua->create_function("calls", [](luau::Function f) -> luau::Result<void> {
        auto r = f.call();
        if (!r) return r.error();
        return {};
      })));

  auto r = lua->eval("fails()", "cell_3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), luau::ErrorKind::callback);
  EXPECT_EQ(r.error().display(),
            "runtime error: API requires an active execution\nstack traceback:\n"
            "\t[C]: in function 'fails'\n"
            "\t[string \"cell_3\"]:1: in function <[string \"cell_3\"]:1>\n");

  EXPECT_THAT(failure(*lua, "throws()"),
              StartsWith("disk on fire\nstack traceback:\n\t[C]: in function 'throws'"));
  EXPECT_EQ(failure(*lua, "throws()").back(), '\n');
  EXPECT_THAT(failure(*lua, "throws_int()"), StartsWith("unknown C++ exception\n"));

  // pcall gets the error object: its text is the display; raised again it stays the innermost.
  EXPECT_EQ(shown(*lua, "local ok, e = pcall(throws); return ok, typeof(e)"), "false\terror");
  EXPECT_THAT(shown(*lua, "select(2, pcall(throws))"), StartsWith("disk on fire\nstack"));
  EXPECT_THAT(shown(*lua, "tostring(select(2, pcall(fails)))"),
              StartsWith("runtime error: API requires an active execution\n"));
  std::string inner = failure(*lua, "calls(function() fails() end)");
  EXPECT_EQ(count(inner, "stack traceback:"), 1u) << inner;
  EXPECT_THAT(inner, StartsWith("runtime error: API requires an active execution\n"));
  EXPECT_THAT(inner, HasSubstr("in function 'calls'"));
  EXPECT_THAT(failure(*lua, "local ok, e = pcall(fails)\nerror(e)"),
              StartsWith("runtime error: API requires an active execution\nstack traceback:\n"
                         "\t[C]: in function 'fails'\n\t[C]: in function 'pcall'"));
  // A Luau error inside a host function's callee comes back to it as an error value.
  EXPECT_THAT(failure(*lua, "calls(function() error('inner') end)"),
              StartsWith("runtime error: [string \"cell_3\"]:1: inner\nstack traceback:\n"));

  // Inside coroutines, host functions work on the coroutine's stack.
  ASSERT_TRUE(
      lua->set_global("twice", lua->create_function("twice", [](double x) { return 2 * x; })));
  EXPECT_EQ(shown(*lua, "coroutine.wrap(function() return twice(4) end)()"), "8");
  // Yielding through a host function is refused, not a crash.
  EXPECT_THAT(
      shown(*lua,
            "coroutine.wrap(function() return calls(function() coroutine.yield(1) end) end)()"),
      StartsWith("error: runtime error: attempt to yield across metamethod/C-call boundary"));
  EXPECT_THAT(shown(*lua, "coroutine.resume(coroutine.create(function() calls(fails) end))"),
              StartsWith("false\truntime error: API requires an active execution\n"));
  EXPECT_EQ(shown(*lua,
                  "local co = coroutine.wrap(function(a) local b = coroutine.yield(twice(a)); "
                  "return twice(b) end); return co(1), co(10)"),
            "2\t20");

  // The VM keeps working after all of that.
  EXPECT_EQ(shown(*lua, "1 + 2"), "3");
}

namespace {
struct Counter {
  int value = 0;
  std::shared_ptr<int> destroyed;
  Counter(int v, std::shared_ptr<int> d) : value(v), destroyed(std::move(d)) {}
  Counter(Counter&& o) noexcept : value(o.value), destroyed(std::move(o.destroyed)) {}
  ~Counter() {
    if (destroyed) ++*destroyed;
  }
};
struct Other {
  int x = 0;
};
}  // namespace

TEST(LuauUserdata, MethodsTypesAndDestructors) {
  auto destroyed = std::make_shared<int>(0);
  {
    auto lua = make_lua();
    luau::UserdataType type{"Counter", {}};
    type.methods.emplace_back(
        "add", [](luau::Lua& lua, luau::MultiValue args) -> luau::Result<luau::MultiValue> {
          Counter* c = args.empty() ? nullptr : lua.borrow<Counter>(args[0]);
          if (!c) return luau::Error::runtime("not a counter");
          c->value += args.size() > 1 ? int(args[1].as_number().value_or(1)) : 1;
          return luau::MultiValue{luau::Value::number(c->value)};
        });
    type.methods.emplace_back("get",
                              luau::typed("get", [](Counter& c) { return double(c.value); }));
    ASSERT_TRUE(lua->register_userdata<Counter>(std::move(type)));
    ASSERT_FALSE(lua->register_userdata<Counter>({"Counter", {}}));
    ASSERT_TRUE(lua->register_userdata<Other>({"Other", {}}));
    ASSERT_TRUE(lua->set_global(
        "new_counter",
        lua->create_function("new_counter", [destroyed](luau::Lua& lua, double start) {
          return lua.create_userdata(Counter(int(start), destroyed));
        })));
    ASSERT_TRUE(lua->set_global(
        "value_of", lua->create_function("value_of", [](Counter& c) { return double(c.value); })));

    EXPECT_EQ(shown(*lua, "c = new_counter(5); c:add(); return c:add(10)"), "16");
    EXPECT_EQ(shown(*lua, "typeof(c)"), "Counter");
    EXPECT_EQ(shown(*lua, "value_of(c)"), "16");
    EXPECT_THAT(shown(*lua, "c"), MatchesRegex("Counter: 0x[0-9a-f]+"));
    EXPECT_THAT(
        failure(*lua, "value_of({})"),
        StartsWith("bad argument #1 to `value_of`: error converting Lua table to userdata"));
    EXPECT_THAT(failure(*lua, "c.add(5)"), StartsWith("runtime error: not a counter\n"));
    EXPECT_EQ(shown(*lua, "c:get()"), "16");
    EXPECT_THAT(failure(*lua, "c.get(5)"),
                StartsWith("bad argument #1 to `get`: error converting Lua number to userdata\n"));

    auto held = lua->global("c");
    ASSERT_TRUE(held);
    Counter* c = lua->borrow<Counter>(*held);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 16);
    EXPECT_EQ(lua->borrow<Other>(*held), nullptr);

    // Garbage: destroyed by the collector; the one still referenced only when the VM closes.
    ASSERT_TRUE(lua->eval("for i = 1, 10 do new_counter(i) end", "c"));
    lua->collect_garbage();
    EXPECT_EQ(*destroyed, 10);
  }
  EXPECT_EQ(*destroyed, 11);
}

namespace {
// An object that keeps a Luau value: its destructor runs inside the collector.
struct Holder {
  luau::Value kept;
};
}  // namespace

TEST(LuauUserdata, ObjectsHoldingValuesDieSafely) {
  auto lua = make_lua();
  ASSERT_TRUE(lua->register_userdata<Holder>({"Holder", {}}));
  ASSERT_TRUE(
      lua->set_global("hold", lua->create_function("hold", [](luau::Lua& lua, luau::Value v) {
        return lua.create_userdata(Holder{std::move(v)});
      })));
  ASSERT_TRUE(lua->eval("for i = 1, 100 do hold({i}) end; keep = hold({'kept'})", "c"));
  lua->collect_garbage();
  EXPECT_EQ(*lua->eval("1 + 1", "c")->at(0).as_number(), 2.0);
  auto kept = lua->eval("keep", "c");
  ASSERT_TRUE(kept);
  Holder* h = lua->borrow<Holder>(kept->at(0));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(json::to_string(*lua->to_json(h->kept)), R"(["kept"])");
  // `keep` is still alive when the VM closes.
}

TEST(LuauInterrupt, RaisesAtInterruptPointsUntilCleared) {
  auto lua = make_lua();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  lua->set_interrupt([flag]() -> std::optional<luau::Error> {
    if (flag->load()) return luau::Error::runtime("execution interrupted");
    return std::nullopt;
  });
  ASSERT_TRUE(lua->set_global("arm", lua->create_function("arm", [flag]() { flag->store(true); })));

  for (const char* code : {"arm(); while true do end",
                           "arm(); pcall(function() while true do end end); while true do end",
                           "arm(); local n = 0; repeat n = n + 1 until false"}) {
    flag->store(false);
    auto r = lua->eval(code, "cell_1");
    ASSERT_FALSE(r) << code;
    // Bare: no traceback added.
    EXPECT_EQ(r.error().display(), "runtime error: execution interrupted") << code;
  }

  // From another thread, while the loop runs.
  flag->store(false);
  std::thread setter([flag] { flag->store(true); });
  auto r = lua->eval("while true do end", "cell_2");
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "runtime error: execution interrupted");

  flag->store(false);
  EXPECT_EQ(shown(*lua, "local s = 0; for i = 1, 1000 do s = s + i end; return s"), "500500");
}
