// The native API as cells call it: help, print and display, completion and inspection, the
// search and file functions, the line-hash editing functions and the shell commands, run by the
// worker in a fresh directory that is the working directory (and HOME) of each test.
#include "native/api.hpp"
#include "native/edit.hpp"
#include "native/process.hpp"
#include "native/search.hpp"
#include "native/worker.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <platform/line_hash.hpp>

namespace tolvar::native {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace lang = velkin::language;
namespace luau = platform::luau;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What one cell showed: its output events ("stdout:TEXT", "display:JSON"), then "= " and the
// result's "text/plain", or the error's ename, ": " and evalue without the traceback.
struct Shown {
  std::vector<std::string> events;
  std::string value;
  std::optional<json::Value> json;  // the result's "application/json"
};

std::string without_traceback(const std::string& evalue) {
  return evalue.substr(0, evalue.find("\nstack traceback:"));
}

class NativeApi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvar-native-XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    auto made = Worker::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    ASSERT_TRUE(made) << made.error().display();
    worker_ = std::move(*made);
  }
  void TearDown() override {
    worker_.reset();
    fs::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(fs::absolute(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs `code` as a cell; `interrupt`, when given, is what the engine would interrupt.
  Shown run(const std::string& code, lang::ExecutionInterrupt interrupt = {}) {
    auto [out, queue] = platform::async::channel<lang::ContextMessage>(4096);
    lang::ExecuteRequest request;
    request.code = code;
    request.store_history = true;
    auto done = worker_->execute(
        request, lang::ExecutionContext(out, interrupt, std::make_shared<json::Object>(), nullptr));
    Shown shown;
    for (;;) {
      auto got = queue.try_receive();
      if (!got.value) break;
      auto* e = std::get_if<lang::context_message::Event>(&*got.value);
      if (!e) continue;
      if (auto* s = std::get_if<lang::event::Stream>(&e->event)) {
        shown.events.push_back(s->name + ":" + s->text);
      } else if (auto* d = std::get_if<lang::event::Display>(&e->event)) {
        shown.events.push_back("display:" + json::to_string(d->content));
      }
    }
    if (!done) {
      shown.value = "failed: " + done.error().full();
    } else if (done->error) {
      shown.value = done->error->ename + ": " + without_traceback(done->error->evalue);
    } else if (done->result) {
      shown.value = "= " + text_of(member(*done->result, "text/plain"));
      if (const json::Value* j = done->result->find("application/json")) shown.json = *j;
    } else {
      shown.value = "none";
    }
    return shown;
  }
  std::string value(const std::string& code) { return run(code).value; }
  json::Value json_of(const std::string& code) {
    Shown s = run(code);
    EXPECT_TRUE(s.json) << code << ": " << s.value;
    return s.json ? *s.json : json::Value();
  }
  // Member `key` of `v`, or null when it has none (`v` not an object included): a result that
  // lacks it fails the comparisons that read it instead of ending the test program.
  static const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value none;
    const json::Value* m = v.find(key);
    return m ? *m : none;
  }
  // The JSON text of member `key` of `v`, "(none)" when it has none.
  static std::string field(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m ? json::to_string(*m) : "(none)";
  }
  // The items of `v`, or none when it is no list.
  static const json::Array& items(const json::Value& v) {
    static const json::Array none;
    const json::Array* a = v.if_array();
    return a ? *a : none;
  }
  // The text of `v`, "(no string)" when it is none.
  static std::string text_of(const json::Value& v) {
    return std::string(v.as_string().value_or("(no string)"));
  }

  fs::path dir_;
  std::unique_ptr<Worker> worker_;

 private:
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

// The address of line `n` holding `text`.
std::string addr(std::uint64_t n, std::string_view text) {
  return platform::line_address(n, platform::line_hash(text));
}

// A cell and what it shows.
struct CodeCase {
  std::string code;
  std::string value;
};

const std::string no_help_tail = ". Run help() for the guide and available API names.";

TEST_F(NativeApi, HelpPrintAndDisplay) {
  struct Case {
    const char* code;
    std::vector<std::string> events;
    std::string value;
  } cases[] = {
      {"print()", {"stdout:\n"}, "none"},
      {"print(nil, false, 3, 2.5)", {"stdout:nil\tfalse\t3\t2.5\n"}, "none"},
      {"print(1/0, 0/0, -0, 1e21, 'é')",
       {"stdout:inf\tNaN\t-0\t1" + std::string(21, '0') + "\té\n"},
       "none"},
      {"print(1, setmetatable({}, {__tostring = function() error('no') end}))",
       {},
       "LuaError: runtime error: [string \"cell_4\"]:1: no"},
      {"print('\\255')", {}, "LuaError: error converting Lua string to UTF-8 text (invalid UTF-8)"},
      {"display({['text/markdown'] = '**hello**'})",
       {R"(display:{"data":{"text/markdown":"**hello**"},"metadata":{}})"},
       "none"},
      {"display({})", {R"(display:{"data":{},"metadata":{}})"}, "none"},
      {"display({'a'})", {}, "LuaError: runtime error: display expects a MIME bundle"},
      {"display('x')",
       {},
       "LuaError: bad argument #1 to `display`: error converting Lua string to table"},
      {"display()",
       {},
       "LuaError: bad argument #1 to `display`: error converting Lua nil to table"},
      {"display({f = print})",
       {},
       "LuaError: error converting Lua function to JSON value (unsupported value type)"},
      {"help('rg.find')", {}, "= " + std::string(api::DOCS[2].second)},
      {"help() == help(nil) and help() == help(nil)", {}, "= true"},
      {"help(5)", {}, "LuaError: runtime error: No help for \"5\"" + no_help_tail},
      {"help('')", {}, "LuaError: runtime error: No help for \"\"" + no_help_tail},
      {"help('HELP')", {}, "LuaError: runtime error: No help for \"HELP\"" + no_help_tail},
      {"help('\\0')", {}, "LuaError: runtime error: No help for \"\\u{0}\"" + no_help_tail},
      {"help('a\\t\"\\\\\\r\\n\\1\\127')",
       {},
       "LuaError: runtime error: No help for \"a\\t\\\"\\\\\\r\\n\\u{1}\\u{7f}\"" + no_help_tail},
      // A combining mark stays as it is; a zero-width space is shown by its code point.
      {"help('e\\u{301}\\u{200b}')",
       {},
       "LuaError: runtime error: No help for \"e\xcc\x81\\u{200b}\"" + no_help_tail},
      {"help({})", {}, "LuaError: bad argument #1 to `help`: error converting Lua table to string"},
      {"print(1e23, 2^63)",
       {"stdout:1" + std::string(23, '0') + "\t9223372036854776000\n"},
       "none"},
  };
  for (const Case& c : cases) {
    Shown s = run(c.code);
    EXPECT_EQ(s.events, c.events) << c.code;
    EXPECT_EQ(s.value, c.value) << c.code;
  }
}

TEST_F(NativeApi, TheGuideEndsInTheApiIndex) {
  const std::string g = api::guide();
  EXPECT_THAT(g, StartsWith("# Tolvar Luau quick start\n\n"));
  EXPECT_THAT(g, HasSubstr(R"(exts={"*.rs"})"));
  const auto index = g.find("\n## API index\n\n");
  ASSERT_NE(index, std::string::npos);
  std::string expected;
  for (const auto& [name, doc] : api::DOCS) {
    const auto lf = doc.find('\n');
    ASSERT_NE(lf, std::string_view::npos) << name;
    EXPECT_EQ(doc.find('\n', lf + 1), std::string_view::npos) << name << ": two lines";
    EXPECT_EQ(doc.substr(0, name.size()), name);
    expected += std::string(doc.substr(0, lf)) + "\n";
  }
  EXPECT_EQ(g.substr(index + 15), expected);
  EXPECT_THAT(g, EndsWith("print(...)\n"));
  EXPECT_EQ(value("help()"), "= " + g);
  EXPECT_EQ(api::documentation("print"),
            "print(...)\n" + std::string(api::DOCS[16].second.substr(11)));
  EXPECT_FALSE(api::documentation(" print"));
}

// The editors stop at an interrupt before their next command (nothing written then), and their
// help says so rather than that they finish first.
TEST_F(NativeApi, TheEditorsHelpSaysInterruptsAreCheckedBetweenCommands) {
  for (const char* name : {"ex.edit_text", "ex.edit_file", "ex.edit_cell"}) {
    const auto doc = api::documentation(name);
    ASSERT_TRUE(doc) << name;
    EXPECT_THAT(*doc, HasSubstr("Interrupts are checked between commands")) << name;
  }
  EXPECT_THAT(api::guide(), HasSubstr("and edits between their commands"));
}

TEST_F(NativeApi, OutputNeedsARunningExecutionThatIsNotInterrupted) {
  // Functions kept from a cell and called, with arguments they take, between executions.
  ASSERT_EQ(
      value("keep = {function() print('x') end, function() display({}) end, "
            "function() rg.search('x') end, function() rg.find() end, "
            "function() fs.read_text('x') end, function() ex.view_file('x') end, "
            "function() ex.view_cell('x', 'y') end, function() ex.edit_text('x', 'y') end, "
            "function() ex.edit_file('x', {}) end, function() ex.edit_cell('x', 'y', 'z') end}"),
      "none");
  auto kept = worker_->lua().global("keep");
  ASSERT_TRUE(kept);
  for (int i = 1; i <= 10; ++i) {
    auto fn =
        luau::FromLua<luau::Table>::from(worker_->lua(), *kept)->raw_get(luau::Value::number(i));
    auto called = luau::FromLua<luau::Function>::from(worker_->lua(), fn)->call();
    ASSERT_FALSE(called) << i;
    EXPECT_THAT(called.error().display(),
                StartsWith("runtime error: API requires an active execution\n"))
        << i;
  }
  EXPECT_EQ(value("ex.lnhash(1, 'abc'), ex.view_text('abc'), #help('print')"),
            "= 1|41c2|\t1|41c2|abc\t" + std::to_string(api::DOCS[16].second.size()));

  // Once interrupted, nothing more is printed; what was printed stays.
  lang::ExecutionInterrupt interrupt;
  auto& lua = worker_->lua();
  ASSERT_TRUE(lua.set_global("interrupt_now", lua.create_function("interrupt_now", [interrupt]() {
    interrupt.interrupt();
  })));
  Shown s = run("print('before'); interrupt_now(); print('after')", interrupt);
  EXPECT_EQ(s.events, std::vector<std::string>{"stdout:before\n"});
  EXPECT_EQ(s.value, "KeyboardInterrupt: runtime error: execution interrupted");
}

TEST_F(NativeApi, CompletionAndInspection) {
  ASSERT_EQ(value("my_global = 1"), "none");
  struct Case {
    std::string code;
    std::uint64_t cursor;
    std::string matches;  // JSON text, or "*" for every name
    std::uint64_t start, end;
  } cases[] = {
      {"rg.", 3, R"(["rg.find","rg.search"])", 0, 3},
      {"x = pr", 6, R"(["print"])", 4, 6},
      {"a.b(", 4, "*", 4, 4},
      {"abc", 100, "[]", 0, 3},
      {"\xc3\xa9x", 2, "[]", 0, 2},  // é is alphabetic; positions count characters
      {"str", 3, R"(["string"])", 0, 3},
      {"string.s", 8, "[]", 0, 8},  // only the globals table itself is searched
      {"my_", 3, R"(["my_global"])", 0, 3},
      {"ex.view_", 8, R"(["ex.view_cell","ex.view_file","ex.view_text"])", 0, 8},
      {"print(io.", 9, R"(["io.close","io.popen","io.type"])", 6, 9},
  };
  for (const Case& c : cases) {
    json::Value reply = worker_->complete(lang::CompleteRequest{c.code, c.cursor});
    const json::Value& matches = member(reply, "matches");
    if (c.matches == "*") {
      std::vector<std::string> names;
      for (const json::Value& m : items(matches)) names.emplace_back(text_of(m));
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
      for (const char* n : {"help", "rg.search", "print", "string", "my_global", "_VERSION"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
      }
    } else {
      EXPECT_EQ(json::to_string(matches), c.matches) << c.code;
    }
    EXPECT_EQ(json::to_string(reply),
              fmt::format(R"({{"status":"ok","matches":{},"cursor_start":{},"cursor_end":{},)"
                          R"("metadata":{{}}}})",
                          json::to_string(matches), c.start, c.end))
        << c.code;
  }

  struct Inspect {
    std::string code;
    std::uint64_t cursor;
    std::optional<std::string_view> doc;
  } inspections[] = {
      {"help(rg.search)", 7, api::DOCS[1].second},
      {"help(rg.search)", 5, api::DOCS[1].second},   // at the start of the word
      {"help(rg.search)", 14, api::DOCS[1].second},  // at its end
      {"x = ex.edit_file", 100, api::DOCS[9].second},
      {"math.floor", 3, std::nullopt},
      {"", 0, std::nullopt},
      {"print", 2, api::DOCS[16].second},
  };
  for (const Inspect& c : inspections) {
    json::Value reply = worker_->inspect(lang::InspectRequest{c.code, c.cursor, 0});
    json::Object data;
    if (c.doc) data.push_back("text/plain", std::string(*c.doc));
    json::Object want;
    want.push_back("status", "ok");
    want.push_back("found", c.doc.has_value());
    want.push_back("data", json::Value(std::move(data)));
    want.push_back("metadata", json::Value::object());
    EXPECT_EQ(json::to_string(reply), json::to_string(json::Value(std::move(want)))) << c.code;
  }
}

// The strict options reader, through both records.
TEST_F(NativeApi, OptionsTablesAreReadStrictly) {
  const std::string members =
      "`root`, `pattern`, `includes`, `excludes`, `exts`, `hidden`, `ignore`, `max_depth`, "
      "`case_sensitive`, `before_context`, `after_context`, `max_results`";
  struct Case {
    const char* table;
    std::string search;  // "ok" or the error
    std::string edit;
  } cases[] = {
      {"{}", "ok", "ok"},
      {"{max_result = 1}",
       "deserialize error: unknown field `max_result`, expected one of " + members,
       "deserialize error: unknown field `max_result`, expected `sw` or `inplace`"},
      {"{max_results = -1}", "deserialize error: invalid value: integer `-1`, expected usize",
       "deserialize error: unknown field `max_results`, expected `sw` or `inplace`"},
      {"{'x'}", "deserialize error: invalid type: integer `1`, expected field identifier",
       "deserialize error: invalid type: integer `1`, expected field identifier"},
      {"{[true] = 1}", "deserialize error: invalid type: boolean `true`, expected field identifier",
       "deserialize error: invalid type: boolean `true`, expected field identifier"},
      {"{hidden = 1}", "deserialize error: invalid type: integer `1`, expected a boolean",
       "deserialize error: unknown field `hidden`, expected `sw` or `inplace`"},
      {"{root = 5}", "deserialize error: invalid type: integer `5`, expected a string", ""},
      {"{exts = 'rs'}", "deserialize error: invalid type: string \"rs\", expected a sequence", ""},
      {"{exts = {1}}", "deserialize error: invalid type: integer `1`, expected a string", ""},
      {"{max_depth = 1.5}", "deserialize error: invalid type: floating point `1.5`, expected usize",
       ""},
      {"{case_sensitive = 'yes'}",
       "deserialize error: invalid type: string \"yes\", expected a boolean", ""},
      {"{pattern = print}", "deserialize error: invalid type: function, expected a string", ""},
      {"{sw = -1}", "deserialize error: unknown field `sw`, expected one of " + members,
       "deserialize error: invalid value: integer `-1`, expected usize"},
      {"{inplace = 'yes'}", "",
       "deserialize error: invalid type: string \"yes\", expected a boolean"},
      {"{inplace = 1}", "", "deserialize error: invalid type: integer `1`, expected a boolean"},
      {"{sw = 2}", "", "ok"},
  };
  auto& lua = worker_->lua();
  for (const Case& c : cases) {
    auto values = lua.eval(std::string("return ") + c.table, "options");
    ASSERT_TRUE(values) << c.table;
    auto table = luau::FromLua<luau::Table>::from(lua, (*values)[0]);
    ASSERT_TRUE(table);
    if (!c.search.empty()) {
      auto o = api::options(lua, *table);
      EXPECT_EQ(o ? "ok" : o.error().display(), c.search) << c.table;
    }
    if (!c.edit.empty()) {
      auto o = edit::options(lua, *table);
      EXPECT_EQ(o ? "ok" : o.error().display(), c.edit) << c.table;
    }
  }
  auto defaults = api::options(lua, std::nullopt);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->root, ".");
  EXPECT_TRUE(defaults->ignore && !defaults->hidden && !defaults->max_results);
  auto some = edit::options(lua, std::nullopt);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->sw.value, 4u);
  EXPECT_TRUE(some->inplace);
}

// A small tree: two matches of TODO at the top, one below, one hidden.
class NativeSearch : public NativeApi {
 protected:
  void SetUp() override {
    NativeApi::SetUp();
    write("t/a.txt", "hello\nTODO x\n");
    write("t/b.rs", "TODO y\n");
    write("t/sub/c.rs", "x\nTODO z\nw\n");
    write("t/.hidden.txt", "TODO h\n");
    write("t/.gitignore", "ignored.txt\n");
    write("t/ignored.txt", "TODO i\n");
    fs::create_directories("empty");
  }
  // The (path, line number, kind) of each match, as a set.
  std::set<std::string> found(const std::string& args) {
    Shown s = run("local r = rg.search(" + args +
                  ")\nlocal out = {}\n"
                  "for _, m in r.matches do table.insert(out, `{m.path}:{m.line_number}:{m.kind}`) "
                  "end\nreturn table.concat(out, ' '), r.complete");
    std::set<std::string> out;
    if (!s.value.starts_with("= ")) return {s.value};
    std::string text = s.value.substr(2);
    const auto tab = text.rfind('\t');
    out.insert("complete=" + text.substr(tab + 1));
    std::string list = text.substr(0, tab);
    for (std::size_t pos = 0; pos < list.size();) {
      auto sp = list.find(' ', pos);
      if (sp == std::string::npos) sp = list.size();
      out.insert(list.substr(pos, sp - pos));
      pos = sp + 1;
    }
    return out;
  }
};

TEST_F(NativeSearch, SearchesWithEveryOption) {
  using S = std::set<std::string>;
  struct Case {
    std::string args;
    S matches;
  } cases[] = {
      {"'TODO', {root = 't'}",
       S{"complete=true", "a.txt:2:match", "b.rs:1:match", "sub/c.rs:2:match"}},
      {"'TODO', {root = 't', exts = {'*.rs'}}",
       S{"complete=true", "b.rs:1:match", "sub/c.rs:2:match"}},
      {"'TODO', {root = 't', exts = {'rs'}}", S{"complete=true"}},
      {"'TODO', {root = 't', hidden = true}", S{"complete=true", "a.txt:2:match", "b.rs:1:match",
                                                "sub/c.rs:2:match", ".hidden.txt:1:match"}},
      {"'TODO', {root = 't', ignore = false}", S{"complete=true", "a.txt:2:match", "b.rs:1:match",
                                                 "sub/c.rs:2:match", "ignored.txt:1:match"}},
      {"'TODO', {root = 't', max_depth = 1}", S{"complete=true", "a.txt:2:match", "b.rs:1:match"}},
      {"'TODO', {root = 't', includes = {'sub/**'}}", S{"complete=true", "sub/c.rs:2:match"}},
      {"'TODO', {root = 't', excludes = {'*.rs'}}", S{"complete=true", "a.txt:2:match"}},
      {"'todo', {root = 't'}", S{"complete=true"}},
      {"'todo', {root = 't', case_sensitive = false}",
       S{"complete=true", "a.txt:2:match", "b.rs:1:match", "sub/c.rs:2:match"}},
      {"'TODO z', {root = 't', before_context = 1, after_context = 1}",
       S{"complete=true", "sub/c.rs:1:before", "sub/c.rs:2:match", "sub/c.rs:3:after"}},
      {"'TODO', {root = 't', max_results = 3}",
       S{"complete=true", "a.txt:2:match", "b.rs:1:match", "sub/c.rs:2:match"}},
      {"'TODO', {root = 't', max_results = 0}", S{"complete=false"}},
      {"'nothing here', {root = 't', max_results = 0}", S{"complete=true"}},
      {"'TODO', {root = 't/.hidden.txt'}", S{"complete=true", ".hidden.txt:1:match"}},
      {"'TODO', {root = 'empty'}", S{"complete=true"}},
      {"'TODO', {root = 't', pattern = 'ignored by search'}",
       S{"complete=true", "a.txt:2:match", "b.rs:1:match", "sub/c.rs:2:match"}},
      {"''", S{"LuaError: pattern may not be empty"}},
      {"'TODO', {root = 'nope'}", S{"LuaError: root does not exist: nope"}},
      {"'(', {root = 't'}", S{"LuaError: missing ): ("}},
      {"'TODO', {root = 't', exts = {'a[b'}}",
       S{"LuaError: error parsing glob 'a[b': unclosed character class; missing ']'"}},
      {"nil", S{"LuaError: bad argument #1 to `search`: error converting Lua nil to string"}},
      {"'x', 5", S{"LuaError: bad argument #2 to `search`: error converting Lua number to table"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.args), c.matches) << c.args;

  // Cut short: one of three, and complete false.
  EXPECT_EQ(value("local r = rg.search('TODO', {root = 't', max_results = 2}) "
                  "return #r.matches, r.complete"),
            "= 2\tfalse");
}

TEST_F(NativeSearch, MatchRecordsAndEmptyResultsConvertToJson) {
  json::Value r = json_of("rg.search('TODO', {root = 't', includes = {'a.txt'}})");
  const std::string address = addr(2, "TODO x");
  EXPECT_EQ(field(r, "complete"), "true");
  ASSERT_FALSE(items(member(r, "matches")).empty()) << json::to_string(r);
  const json::Value& m = items(member(r, "matches"))[0];
  for (const auto& [key, want] :
       std::vector<std::pair<std::string, std::string>>{{"path", R"("a.txt")"},
                                                        {"line_number", "2"},
                                                        {"lnhash", "\"" + address + "\""},
                                                        {"line", R"("TODO x")"},
                                                        {"kind", R"("match")"},
                                                        {"matches", R"([{"start":0,"end":4}])"}}) {
    ASSERT_TRUE(m.find(key)) << key;
    EXPECT_EQ(field(m, key), want) << key;
  }
  // A context line has an empty list of spans, still a list.
  json::Value ctx = json_of("rg.search('TODO x', {root = 't', before_context = 1}).matches[1]");
  EXPECT_EQ(field(ctx, "matches"), "[]");
  EXPECT_EQ(field(ctx, "kind"), R"("before")");
  // A match's list of spans is a list too, also once the script has emptied it.
  EXPECT_EQ(json::to_string(json_of("local s = rg.search('TODO', {root = 't'}).matches[1].matches "
                                    "table.clear(s) return s")),
            "[]");
  // Empty results stay lists.
  EXPECT_EQ(json::to_string(json_of("rg.search('zzz', {root = 't'}).matches")), "[]");
  json::Value empty = json_of("rg.find({root = 'empty'})");
  EXPECT_EQ(field(empty, "paths"), "[]");
  EXPECT_EQ(field(empty, "complete"), "true");
  // Numbers are Luau numbers that the rest of the API takes.
  EXPECT_EQ(value("local m = rg.search('TODO', {root = 't', includes = {'a.txt'}}).matches[1] "
                  "return m.line_number + 1, m.matches[1]['end'] * 2, "
                  "ex.lnhash(m.line_number, m.line) == m.lnhash"),
            "= 3\t8\ttrue");
}

// A matching or context line with a byte that is not UTF-8 (a Latin-1 copyright sign) is
// reported with U+FFFD in its place, as the rest of the API carries such text, and its file is
// found; the result converts to JSON as any other.
TEST_F(NativeSearch, LinesThatAreNotUtf8AreReportedReplaced) {
  write("latin/a.txt", "Copyright \xa9 2007 Peter\nAuthors: Peter\n");
  write("latin/b.txt", "Authors: Peter\nCopyright \xa9 2007 Peter\n");
  using S = std::set<std::string>;
  struct Case {
    std::string args;
    S matches;
  } cases[] = {
      {"'Peter', {root = 'latin'}",
       S{"complete=true", "a.txt:1:match", "a.txt:2:match", "b.txt:1:match", "b.txt:2:match"}},
      {"'Copyright', {root = 'latin'}", S{"complete=true", "a.txt:1:match", "b.txt:2:match"}},
      {"'Authors', {root = 'latin'}", S{"complete=true", "a.txt:2:match", "b.txt:1:match"}},
      {"'Authors', {root = 'latin', before_context = 1, after_context = 1}",
       S{"complete=true", "a.txt:1:before", "a.txt:2:match", "b.txt:1:match", "b.txt:2:after"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.args), c.matches) << c.args;
  const std::string line = "Copyright \xEF\xBF\xBD 2007 Peter";
  json::Value m =
      json_of("rg.search('Copyright', {root = 'latin', includes = {'a.txt'}}).matches[1]");
  EXPECT_EQ(field(m, "line"), json::to_string(json::Value(line)));
  EXPECT_EQ(field(m, "lnhash"), "\"" + addr(1, line) + "\"");
  EXPECT_EQ(field(m, "matches"), R"([{"start":0,"end":9}])");
}

TEST_F(NativeSearch, ManyMatchesAndRepeatedSearches) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "int a; int b" + std::to_string(i) + "\n";
  write("m/a.txt", many);
  write("m/b.txt", "int\nno\nint x\n");
  // Every match keeps its own path, line, address and spans.
  EXPECT_EQ(
      value("local r = rg.search('int', {root = 'm'}).matches local a, b, spans, ok = 0, 0, 0, "
            "true for _, m in r do if m.path == 'a.txt' then a += 1 else b += 1 end "
            "spans += #m.matches ok = ok and m.kind == 'match' and "
            "ex.lnhash(m.line_number, m.line) == m.lnhash and "
            "m.line:sub(m.matches[1].start + 1, m.matches[1]['end']) == 'int' end "
            "return #r, a, b, spans, ok"),
      "= 3002\t3000\t2\t6002\ttrue");
  // The results of earlier searches are reclaimed while later ones run.
  EXPECT_EQ(value("collectgarbage('collect') local before = collectgarbage('count') local one do "
                  "local r = rg.search('int', {root = 'm'}) one = collectgarbage('count') - before "
                  "end for i = 1, 40 do local r = rg.search('int', {root = 'm'}) end "
                  "return collectgarbage('count') - before < 8 * one"),
            "= true");
}

TEST_F(NativeSearch, FindListsFiles) {
  using S = std::set<std::string>;
  struct Case {
    std::string args;
    S paths;
  } cases[] = {
      {"{root = 't'}", S{"a.txt", "b.rs", "sub/c.rs"}},
      {"{root = 't', pattern = '^[ab]'}", S{"a.txt", "b.rs"}},
      {"{root = 't', exts = {'*.rs'}, case_sensitive = false, before_context = 3}",
       S{"b.rs", "sub/c.rs"}},
      {"{root = 't', hidden = true, ignore = false, max_depth = 1}",
       S{"a.txt", "b.rs", ".gitignore", ".hidden.txt", "ignored.txt"}},
  };
  for (const Case& c : cases) {
    json::Value r = json_of("rg.find(" + c.args + ")");
    S got;
    for (const json::Value& p : items(member(r, "paths"))) got.insert(text_of(p));
    EXPECT_EQ(got, c.paths) << c.args;
    EXPECT_EQ(field(r, "complete"), "true") << c.args;
  }
  EXPECT_EQ(value("local r = rg.find({root = 't', max_results = 1}) return #r.paths, r.complete"),
            "= 1\tfalse");
  EXPECT_EQ(value("rg.find({root = 'nope'})"), "LuaError: root does not exist: nope");
  EXPECT_EQ(value("rg.find({root = 't', pattern = '('})"), "LuaError: missing ): (");
}

TEST_F(NativeSearch, AnInterruptEndsALongSearchAndTheNextOneWorks) {
  // A deep tree without matches, so that the walk outlasts the interrupt.
  for (int i = 0; i < 200; ++i) write(fmt::format("big/d{}/f{}.txt", i % 20, i), "nothing\n");
  lang::ExecutionInterrupt interrupt;
  auto& lua = worker_->lua();
  ASSERT_TRUE(
      lua.set_global("interrupt_later", lua.create_function("interrupt_later", [interrupt]() {
        std::thread([interrupt] { interrupt.interrupt(); }).detach();
      })));
  for (const char* code :
       {"interrupt_later(); rg.search('zzz', {root = '/usr', hidden = true})",
        "interrupt_later(); rg.find({root = '/usr', hidden = true})",
        "interrupt_later(); while true do rg.search('zzz', {root = 'big'}) end"}) {
    Shown s = run(code, interrupt);
    EXPECT_EQ(s.value, "KeyboardInterrupt: runtime error: execution interrupted") << code;
    interrupt = lang::ExecutionInterrupt();
    ASSERT_TRUE(
        lua.set_global("interrupt_later", lua.create_function("interrupt_later", [interrupt]() {
          std::thread([interrupt] { interrupt.interrupt(); }).detach();
        })));
    EXPECT_EQ(value("#rg.search('TODO', {root = 't'}).matches"), "= 3");
  }
  // Caught with pcall, the error reads as an interrupt and the cell still ends as one.
  Shown s =
      run("interrupt_later(); local ok, e = pcall(rg.find, {root = '/usr', hidden = true}) "
          "print(ok, e)",
          interrupt);
  EXPECT_EQ(s.value, "KeyboardInterrupt: runtime error: execution interrupted");
}

TEST_F(NativeApi, ReadText) {
  write("crlf.txt", "a\r\nb\r\n");
  write("ff.bin", "a\xff");
  ::mkfifo("fifo", 0600);
  const CodeCase cases[] = {
      {"fs.read_text('crlf.txt') == 'a\\r\\nb\\r\\n'", "= true"},
      {"fs.read_text('ff.bin')", "LuaError: stream did not contain valid UTF-8"},
      {"fs.read_text('missing.txt')", "LuaError: No such file or directory (os error 2)"},
      {"fs.read_text('.')", "LuaError: Is a directory (os error 21)"},
      {"fs.read_text('fifo')", "LuaError: not a regular file"},
      {"fs.read_text(dir .. '/crlf.txt') == fs.read_text('crlf.txt')", "= true"},
      {"fs.read_text()",
       "LuaError: bad argument #1 to `read_text`: error converting Lua nil to string"},
  };
  ASSERT_TRUE(worker_->lua().set_global("dir", luau::Value::string(dir_.native())));
  for (const CodeCase& c : cases) EXPECT_EQ(value(c.code), c.value) << c.code;
}

TEST_F(NativeApi, LineAddressesAndViews) {
  write("lone.txt", "a\rb\nc\n");
  write("twelve.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
  const CodeCase cases[] = {
      {"ex.lnhash(1, 'abc')", "= 1|41c2|"},
      {"ex.lnhash(0, '')", "= 0|0000|"},
      {"ex.lnhash(1, 'abc\\n') ~= ex.lnhash(1, 'abc')", "= true"},
      {"ex.lnhash('3', 5)", "= " + addr(3, "5")},
      {"ex.lnhash(-1, 'x')",
       "LuaError: bad argument #1 to `lnhash`: error converting Lua number to unsigned integer "
       "(negative)"},
      {"ex.lnhash(1.5, 'x')",
       "LuaError: bad argument #1 to `lnhash`: error converting Lua number to integer (out of "
       "range or not whole)"},
      {"ex.view_text('abc\\nsecond')", "= 1|41c2|abc\n" + addr(2, "second") + "second"},
      {"ex.view_text('abc\\nsecond', 2)", "= " + addr(2, "second") + "second"},
      {"ex.view_text('a\\nb\\n')", "= " + addr(1, "a") + "a\n" + addr(2, "b") + "b"},
      {"ex.view_text('', 5)", "= "},
      {"ex.view_text('a', 0)", "LuaError: start_line is 1-based (must be >= 1)"},
      {"ex.view_text('a\\nb\\n', 3)", "LuaError: start_line 3 is beyond EOF (file has 2 line(s))"},
      {"ex.view_text('a\\nb\\nc', 3, 2)", "LuaError: end_line must be >= start_line"},
      {"ex.view_text('a\\nb\\n', 1, 99)", "= " + addr(1, "a") + "a\n" + addr(2, "b") + "b"},
      {"ex.view_text('a', -2)",
       "LuaError: bad argument #2 to `view_text`: error converting Lua number to unsigned "
       "integer (negative)"},
      {"ex.view_file('twelve.txt', 8, 12)", "=  " + addr(8, "8") + "8\n " + addr(9, "9") + "9\n" +
                                                addr(10, "10") + "10\n" + addr(11, "11") + "11\n" +
                                                addr(12, "12") + "12"},
      {"ex.view_file('twelve.txt', 8, 9)", "= " + addr(8, "8") + "8\n" + addr(9, "9") + "9"},
      // Numbered as edits number the file: a lone carriage return ends a line there too.
      {"ex.view_file('lone.txt')",
       "= " + addr(1, "a") + "a\n" + addr(2, "b") + "b\n" + addr(3, "c") + "c"},
      {"ex.view_file('~/lone.txt') == ex.view_file('lone.txt')", "= true"},
      {"ex.view_file('~nobody/lone.txt')", "LuaError: No such file or directory (os error 2)"},
      {"ex.view_file('missing.txt')", "LuaError: No such file or directory (os error 2)"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(value(c.code), c.value) << c.code;

  // A line address copied from the view hits that line in an edit.
  EXPECT_EQ(value(fmt::format("ex.edit_file('lone.txt', {{{{'{}', 'c', 'B'}}}}).changed[1]",
                              addr(2, "b"))),
            "= lone.txt");
  EXPECT_EQ(read("lone.txt"), "a\nB\nc\n");

  ::unsetenv("HOME");
  EXPECT_EQ(value("ex.view_file('~/lone.txt')"), "LuaError: cannot expand ~: HOME is not set");
}

// The editor also ends a line at a lone carriage return and leaves a leading byte-order mark out
// of the first line: an address a search gives edits the line it reported, or is refused as
// stale, never another line.
TEST_F(NativeApi, SearchAddressesEditTheLineFound) {
  struct Case {
    const char* file;
    std::string bytes;
    const char* pattern;
    const char* record;  // which of the records, `r` being the search's answer
    std::string after;   // the file once that line is changed to X; empty: refused as stale
  };
  const Case cases[] = {
      {"before.txt", "title\rsub\nend\nend\n", "^end$", "r.matches[#r.matches]",
       "title\nsub\nend\nX\n"},
      {"earlier.txt", "end\rend\nend\n", "^end$", "r.matches[#r.matches]", "end\nend\nX\n"},
      // Split by the editor; its second line's text has the hash of the line search reports.
      {"inside.txt", "x\rgpcs\nA\rB\n", "B", "r.matches[#r.matches]", ""},
      {"after.txt", "end\r\r\nend\n", "^end$", "r.matches[#r.matches]", "end\n\nX\n"},
      {"crlf.txt", "title\rsub\r\nend\r\nend\r\n", "^end$", "r.matches[#r.matches]",
       "title\nsub\nend\nX\n"},
      {"bom.txt", "\xEF\xBB\xBFzorblax first\nsecond\n", "zorblax first", "r.matches[1]",
       "\xEF\xBB\xBFX\nsecond\n"},
      {"nolf.txt", "a\rb\nend\nend", "^end$", "r.matches[#r.matches]", "a\nb\nend\nX\n"},
      {"context.txt", "t\rs\nctx\nend\n", "end", "r.matches[1]", "t\ns\nX\nend\n"},
  };
  for (const Case& c : cases) {
    write(c.file, c.bytes);
    const std::string edited = value(fmt::format(
        "local r = rg.search('{}', {{root = '.', includes = {{'{}'}}, before_context = 1}}) "
        "return ex.edit_file('{}', {{{{{}.lnhash, 'c', 'X'}}}}).changed[1]",
        c.pattern, c.file, c.file, c.record));
    if (c.after.empty()) {
      EXPECT_THAT(edited, StartsWith("LuaError: stale lnhash")) << c.file;
      EXPECT_EQ(read(c.file), c.bytes) << c.file;
    } else {
      EXPECT_EQ(edited, std::string("= ") + c.file);
      EXPECT_EQ(read(c.file), c.after) << c.file;
    }
  }

  // Over several fills of the searcher's buffer, context lines kept from the fill before
  // included: every record's address names the editor's line with the record's text, unless a
  // carriage return inside the line splits it for the editor; then it names none.
  std::string big = "\xEF\xBB\xBF";
  for (int i = 1; i <= 24000; ++i) {
    big += i % 50 == 0 ? fmt::format("w{}\rz", i) : fmt::format("line {}", i);
    if (i % 4 == 0) big += " hit";
    big += i % 3 == 0 ? "\r\r\n" : i % 2 == 0 ? "\r\n" : "\n";
  }
  write("big.txt", big);
  EXPECT_EQ(value("local view = {} "
                  "for l in (ex.view_file('big.txt') .. '\\n'):gmatch('([^\\n]*)\\n') do "
                  "  local a, text = l:match('^%s*(%d+|%x+|)(.*)$') view[a] = text end "
                  "local r = rg.search('hit', {root = '.', includes = {'big.txt'}, "
                  "  before_context = 3}) "
                  "local found, split, wrong = 0, 0, 0 "
                  "for _, m in r.matches do "
                  "  if m.line:find('\\r') then split += 1 "
                  "    if view[m.lnhash] ~= nil then wrong += 1 end "
                  "  elseif view[m.lnhash] == m.line then found += 1 else wrong += 1 end "
                  "end "
                  "return found, split, wrong"),
            "= 23520\t480\t0");
}

TEST_F(NativeApi, EditText) {
  const CodeCase cases[] = {
      {"ex.edit_text('TODO: review\\n', '%s/TODO/DONE/g').text", "= DONE: review\n"},
      {"ex.edit_text('TODO: review', '%s/TODO/DONE/g').text", "= DONE: review"},
      {"ex.edit_text('a\\nb\\n', '%d').text", "= "},
      {"ex.edit_text('a\\nb', '%d').text", "= "},
      {"ex.edit_text('', '0|0000|ax').text", "= x"},
      {"ex.edit_text('a\\n', '9|0000|d')", "LuaError: "},
      {"ex.edit_text('a\\n', 'bogus')", "LuaError: "},
      {"ex.edit_text('a\\r\\nb\\r\\n', '" + addr(2, "b") + "s/b/c/').text", "= a\nc\n"},
      {"local r = ex.edit_text('a\\nb\\n', '" + addr(1, "a") +
           "a x') "
           "return #r.origins == #r.lines, r.origins[2] == nil, r.modified[1] + 1, r.hashes[3]",
       "= true\tfalse\t3\t" + addr(3, "b")},
  };
  for (const CodeCase& c : cases) EXPECT_THAT(value(c.code), StartsWith(c.value)) << c.code;
  // The record's members, in order, before the table loses the order.
  ordane::files::FileEdit fe;
  fe.path = "p";
  fe.lines = {"a", "x"};
  fe.hashes = {addr(1, "a"), addr(2, "x")};
  fe.modified = {2};
  fe.origins = {1, std::nullopt};
  fe.old_text = "a\n";
  EXPECT_EQ(json::to_string(edit::result(fe)),
            R"({"path":"p","cell":null,"changed":true,"diff":)" +
                json::to_string(json::Value(fe.format_diff())) +
                R"(,"lines":["a","x"],"hashes":[")" + addr(1, "a") + R"(",")" + addr(2, "x") +
                R"("],"modified":[2],"deleted":[],"origins":[1,null],"printed":[]})");
  json::Value r = json_of("ex.edit_text('a\\nb\\n', '" + addr(1, "a") + "ax')");
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"text", R"("a\nx\nb\n")"},
           {"lines", R"(["a","x","b"])"},
           {"hashes",
            "[\"" + addr(1, "a") + "\",\"" + addr(2, "x") + "\",\"" + addr(3, "b") + "\"]"},
           {"modified", "[2]"},
           {"deleted", "[]"},
           {"origins", "[1,null,2]"},
           {"printed", "[]"}}) {
    ASSERT_TRUE(r.find(key)) << key;
    EXPECT_EQ(field(r, key), want) << key;
  }
  EXPECT_EQ(r.if_object()->size(), 7u);
}

class NativeEdit : public NativeApi {
 protected:
  void SetUp() override {
    NativeApi::SetUp();
    write("f.txt", "one\ntwo\n");
    write("g.txt", "alpha\nbeta\n");
    two_ = addr(2, "two");
  }
  std::string two_;
};

TEST_F(NativeEdit, EditFilePreviewsWritesAndRefuses) {
  const std::string cmds = "{{'" + two_ + "', 's', 'two', 'TWO'}}";
  json::Value preview = json_of("ex.edit_file('f.txt', " + cmds + ", {inplace = false})");
  EXPECT_EQ(field(preview, "changed"), R"(["f.txt"])");
  EXPECT_THAT(text_of(member(preview, "diff")), StartsWith("--- f.txt\n+++ f.txt\n"));
  EXPECT_EQ(read("f.txt"), "one\ntwo\n");
  ASSERT_FALSE(items(member(preview, "files")).empty()) << json::to_string(preview);
  const json::Value& rec = items(member(preview, "files"))[0];
  EXPECT_EQ(field(rec, "cell"), "null");

  json::Value written = json_of("ex.edit_file('f.txt', " + cmds + ")");
  EXPECT_EQ(field(written, "changed"), field(preview, "changed"));
  EXPECT_EQ(field(written, "diff"), field(preview, "diff"));
  EXPECT_EQ(read("f.txt"), "one\nTWO\n");

  const CodeCase refusals[] = {
      // The address is stale now, also as the second command: nothing is written.
      {"ex.edit_file('f.txt', " + cmds + ")", "LuaError: "},
      {"ex.edit_file('g.txt', {{'" + addr(1, "alpha") + "', 'd'}, {'g.txt:" + two_ + "', 'd'}})",
       "LuaError: "},
      {"ex.edit_file('f.txt', {{1, 'd'}})",
       "LuaError: deserialize error: data did not match any variant of untagged enum CommandField"},
      {"ex.edit_file('f.txt', {{'1|0000|', 'd', print}})",
       "LuaError: deserialize error: data did not match any variant of untagged enum CommandField"},
      {"ex.edit_file('f.txt', {'1|0000|'})",
       "LuaError: deserialize error: invalid type: string \"1|0000|\", expected a sequence"},
      {"ex.edit_file('f.txt', {}, {bogus = 1})",
       "LuaError: deserialize error: unknown field `bogus`, expected `sw` or `inplace`"},
      {"ex.edit_file('f.txt', 'd')",
       "LuaError: bad argument #2 to `edit_file`: error converting Lua string to table"},
      {"ex.edit_file('f.txt', {{'1|0000|', 'q'}})",
       "LuaError: invalid tuple command: \"q\" with 0 field(s)"},
  };
  for (const CodeCase& r : refusals) EXPECT_THAT(value(r.code), StartsWith(r.value)) << r.code;
  EXPECT_EQ(read("f.txt"), "one\nTWO\n");
  EXPECT_EQ(read("g.txt"), "alpha\nbeta\n");

  // Nothing to do: empty lists and no diff, and nothing written.
  EXPECT_EQ(json::to_string(json_of("ex.edit_file('g.txt', {})")),
            R"({"files":[],"changed":[],"diff":""})");
}

TEST_F(NativeEdit, DiffsOfSeveralTargets) {
  const std::string alpha = addr(1, "alpha");
  const std::string one = addr(1, "one");
  // Two changed targets: their diffs back to back, without header lines.
  json::Value both = json_of("ex.edit_file('f.txt', {{'" + one + "', 'd'}, {'g.txt:" + alpha +
                             "', 'd'}}, {inplace = false})");
  const std::string diff = text_of(member(both, "diff"));
  EXPECT_THAT(diff, StartsWith("--- f.txt\n+++ f.txt\n"));
  EXPECT_THAT(diff, HasSubstr("--- g.txt\n+++ g.txt\n"));
  EXPECT_THAT(diff, Not(HasSubstr("# file")));
  EXPECT_EQ(field(both, "changed"), R"(["f.txt","g.txt"])");
  // A changed target and one that only printed: the printed one gets its header.
  json::Value mixed = json_of("ex.edit_file('f.txt', {{'" + one + "', 'd'}, {'g.txt:" + alpha +
                              "', 'p'}}, {inplace = false})");
  EXPECT_THAT(text_of(member(mixed, "diff")), HasSubstr("# file g.txt\n" + alpha + "alpha"));
  // A single target that only printed: its view alone.
  EXPECT_EQ(
      json::to_string(*json_of("ex.edit_file('g.txt', {{'" + alpha + "', 'p'}})").find("diff")),
      "\"" + alpha + "alpha\\n\"");
}

TEST_F(NativeEdit, EditCellByScriptOrArrays) {
  const std::string nb =
      R"({"cells": [{"cell_type": "code", "id": "abcdef12", "metadata": {}, "outputs": [],)"
      R"( "source": ["x = 1\n", "y = 2"], "execution_count": null},)"
      R"( {"cell_type": "markdown", "id": "abd00000", "metadata": {}, "source": "text"}],)"
      R"( "metadata": {}, "nbformat": 4, "nbformat_minor": 5})";
  write("nb.ipynb", nb);
  const std::string x = addr(1, "x = 1");
  json::Value by_script =
      json_of("ex.edit_cell('nb.ipynb', 'abc', '" + x + "s/1/3/', {inplace = false})");
  json::Value by_arrays =
      json_of("ex.edit_cell('nb.ipynb', 'abc', {{'" + x + "', 's', '1', '3'}}, {inplace = false})");
  EXPECT_EQ(json::to_string(by_script), json::to_string(by_arrays));
  EXPECT_EQ(field(by_script, "cell"), R"("abcdef12")");
  EXPECT_EQ(field(by_script, "path"), R"("nb.ipynb:abcdef12")");
  EXPECT_EQ(read("nb.ipynb"), nb);

  EXPECT_EQ(value("ex.edit_cell('nb.ipynb', 'abc', '" + x + "s/1/3/').changed"), "= true");
  const std::string saved = read("nb.ipynb");
  EXPECT_THAT(saved, StartsWith("{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n"));
  EXPECT_THAT(saved, HasSubstr("\"source\": [\n    \"x = 3\\n\",\n    \"y = 2\"\n   ]"));
  EXPECT_THAT(saved, EndsWith("}\n"));
  EXPECT_EQ(value("ex.view_cell('nb.ipynb', 'abcdef12', 2)"), "= " + addr(2, "y = 2") + "y = 2");

  const CodeCase refusals[] = {
      {"ex.edit_cell('nb.ipynb', 'ab', '%d')",
       "LuaError: cell id prefix \"ab\" is ambiguous in nb.ipynb"},
      {"ex.view_cell('nb.ipynb', 'zz')", "LuaError: no cell with id \"zz\" in nb.ipynb"},
      {"ex.edit_cell('nb.ipynb', 'abc', {{'nb.ipynb:abcdef12:" + x + "', 'd'}})", "LuaError: "},
      {"ex.edit_cell('nb.ipynb', 'abc', {{1, 'd'}})",
       "LuaError: deserialize error: data did not match any variant of untagged enum CommandField"},
      {"ex.edit_cell('nb.ipynb', 'abc', 5)",
       "LuaError: deserialize error: invalid type: integer `5`, expected a sequence"},
      {"ex.edit_cell('nb.ipynb', 'abc', '%d', {sw = -1})",
       "LuaError: deserialize error: invalid value: integer `-1`, expected usize"},
      {"ex.edit_cell('missing.ipynb', 'abc', '%d')", "LuaError: notebook not found: missing.ipynb"},
  };
  for (const CodeCase& r : refusals) EXPECT_THAT(value(r.code), StartsWith(r.value)) << r.code;
  EXPECT_EQ(read("nb.ipynb"), saved);
}

// Whether a process whose command line holds `marker` runs (the bracket keeps pgrep's own shell
// from matching).
bool running(const std::string& marker) {
  const std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  return std::system(("pgrep -f '" + pattern + "' >/dev/null").c_str()) == 0;
}

// Whether every process holding `marker` is gone within a few seconds: a killed grandchild is
// reaped by init, not by the kernel, so it may linger for a moment.
bool gone(const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running(marker)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void kill_marked(const std::string& marker) {
  const std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  (void)std::system(("pkill -f '" + pattern + "'").c_str());
}

// A marker unique to this test process.
std::string mark(const char* name) {
  return fmt::format("{}_{}", name, ::getpid());
}

TEST_F(NativeApi, ShellCommandsStreamTheirOutput) {
  struct Case {
    std::string code;
    std::vector<std::string> events;
    std::string value;
  } cases[] = {
      {"os.execute('printf hello | tr a-z A-Z')", {"stdout:HELLO"}, "= true\texit\t0"},
      {"os.execute()", {}, "= true"},
      {"os.execute('')", {}, "= true\texit\t0"},
      {"os.execute('exit 2')", {}, "= nil\texit\t2"},
      {"os.execute('kill -9 $$')", {}, "= nil\tsignal\t9"},
      {"os.execute('kill -TERM $$')", {}, "= nil\tsignal\t15"},
      {"os.execute('a\\0b')", {}, "= nil\tnul byte found in provided data\t5"},
      {"os.execute('echo err >&2; echo out')", {"stderr:err\n", "stdout:out\n"}, "= true\texit\t0"},
      {"os.execute([[printf '\\377']])", {"stdout:\uFFFD"}, "= true\texit\t0"},
      // A sequence split between reads is never replaced; one cut off at the end is.
      {"os.execute([[printf 'a\\303'; sleep 1; printf '\\251b']])",
       {"stdout:a", "stdout:éb"},
       "= true\texit\t0"},
      {"os.execute([[printf 'a\\303']])", {"stdout:a", "stdout:\uFFFD"}, "= true\texit\t0"},
      {"os.execute('read x; echo \"[$x]\"')", {"stdout:[]\n"}, "= true\texit\t0"},
      {"os.execute('echo $TOLVAR_PROCESS_TEST')", {"stdout:inherited\n"}, "= true\texit\t0"},
      {"os.execute({})", {}, "LuaError: bad argument #1 to `execute`: "},
  };
  ::setenv("TOLVAR_PROCESS_TEST", "inherited", 1);
  for (const Case& c : cases) {
    Shown s = run(c.code);
    EXPECT_EQ(s.events, c.events) << c.code;
    EXPECT_THAT(s.value, StartsWith(c.value)) << c.code;
  }
  ::unsetenv("TOLVAR_PROCESS_TEST");

  // Output beyond one read arrives in several events and loses nothing.
  Shown big = run("os.execute('head -c 100000 /dev/zero | tr \"\\\\0\" x')");
  std::size_t total = 0;
  for (const std::string& e : big.events) total += e.size() - std::string("stdout:").size();
  EXPECT_GT(big.events.size(), 1u);
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(big.value, "= true\texit\t0");

  // A background child lives on; one that writes for ever does not hold the cell.
  const std::string sleeper = mark("BACKGROUND");
  EXPECT_EQ(value("os.execute('(sleep 30; : " + sleeper + ") & echo started')"), "= true\texit\t0");
  EXPECT_TRUE(running(sleeper));
  kill_marked(sleeper);
  const std::string writer = mark("WRITER");
  EXPECT_EQ(value("os.execute('yes " + writer + " &')"), "= true\texit\t0");
  kill_marked(writer);
}

TEST_F(NativeApi, PipesReadTheirCommandsOutput) {
  ::signal(SIGPIPE, SIG_IGN);  // as the kernel process does
  const std::string xy = "p = io.popen([[printf 'x\\ny\\n']]) ";
  const std::string digits200 = std::string(200, '7');
  struct Case {
    std::string code;
    std::string value;
  } cases[] = {
      {xy + "return p:read(), p:read(), p:read()", "= x\ty\tnil"},
      {xy + "return p:read('L', '*L')", "= x\n\ty\n"},
      {xy + "return p:read('*l', 'a', 'a', 'l')", "= x\ty\n\t\tnil"},
      {xy + "return p:read(0, 1, 0, 5, 5)", "= \tx\t\t\ny\n\tnil"},
      {"p = io.popen('echo 0x1F 2.5e3') return p:read('n', 'n')", "= 31\t2500"},
      {"p = io.popen('printf abc') return p:read('n', 'a')", "= nil"},  // stops at a nil
      {"p = io.popen('printf abc') return p:read('n'), p:read('a')", "= nil\tabc"},
      {"p = io.popen('printf \" -.5e-1+\"') return p:read('n', 'a')", "= -0.05\t+"},
      {"p = io.popen('printf 0x') return p:read('n'), p:read('a')", "= nil\t"},
      {"p = io.popen('printf " + digits200 + "') return p:read('n') ~= nil", "= true"},
      {"p = io.popen('printf " + digits200 + "7') return p:read('n'), p:read('a')", "= nil\t7"},
      {"p = io.popen('echo x', 'R')", "LuaError: runtime error: popen mode must be 'r' or 'w'"},
      {"p = io.popen('echo x', 'rw')", "LuaError: runtime error: popen mode must be 'r' or 'w'"},
      {"p = io.popen('echo x', '')", "LuaError: runtime error: popen mode must be 'r' or 'w'"},
      {xy + "return p:read('ll')", "LuaError: runtime error: invalid read format: ll"},
      {xy + "return p:read('*')", "LuaError: runtime error: invalid read format: *"},
      {xy + "return p:read(-1)",
       "LuaError: runtime error: read expects a nonnegative byte count or a format: l, L, a, n"},
      {xy + "return p:read(1.5)",
       "LuaError: runtime error: read expects a nonnegative byte count or a format: l, L, a, n"},
      {xy + "return p:read(true)",
       "LuaError: runtime error: read expects a nonnegative byte count or a format: l, L, a, n"},
      {xy + "return p:write('')", "= nil\tBad file descriptor (os error 9)\t9"},
      {"p = io.popen('cat', 'w') return p:read()", "= nil\tBad file descriptor (os error 9)\t9"},
      {xy + "return p:seek('set', 0)", "= nil\tIllegal seek (os error 29)\t29"},
      {xy + "p:read('a') return p:close()", "= true\texit\t0"},
      {xy + "p:close() return io.type(p), io.type('x'), io.type({}), io.type(nil), io.type(p)",
       "= closed file\tnil\tnil\tnil\tclosed file"},
      {xy + "p:close() return p:close()", "LuaError: runtime error: attempt to use a closed file"},
      {xy + "p:close() return p:seek()", "LuaError: runtime error: attempt to use a closed file"},
      {xy + "p:close() return p:lines()", "LuaError: runtime error: attempt to use a closed file"},
      {xy + "local it = p:lines() p:close() return it()",
       "LuaError: runtime error: attempt to use a closed file"},
      {xy + "return io.type(p), typeof(p)", "= file\tPipe"},
      {"p = io.popen('exit 3') return p:close()", "= nil\texit\t3"},
      {"p = io.popen('no-such-command-here') return io.close(p)", "= nil\texit\t127"},
      {"return io.close('x')", "LuaError: bad argument #1 to `close`: "},
      {"p = io.popen('cat', 'w') return p:write() == p, p:write('a', 1, 2.5) == p", "= true\ttrue"},
      {"p = io.popen('cat', 'w') return p:write('a', {}, 'b')",
       "LuaError: runtime error: write expects strings or numbers"},
      {"p = io.popen('exec 0<&-; sleep 5', 'w') local r, m, n repeat r, m, n = p:write('x') "
       "until not r return m, n",
       "= Broken pipe (os error 32)\t32"},
  };
  for (const Case& c : cases) EXPECT_THAT(value(c.code), StartsWith(c.value)) << c.code;

  // A mode-"w" pipe's output is published while the pipe is used, across cells.
  EXPECT_EQ(value("p = io.popen('cat', 'w') return p:write('hi\\n') == p"), "= true");
  Shown closed = run("return p:close()");
  EXPECT_EQ(closed.events, std::vector<std::string>{"stdout:hi\n"});
  EXPECT_EQ(closed.value, "= true\texit\t0");
  EXPECT_EQ(value("return io.type(p)"), "= closed file");

  // Standard error of a reading pipe is published, its standard output never.
  Shown read = run("p = io.popen('echo a; echo b >&2') return p:read('a')");
  EXPECT_EQ(read.events, std::vector<std::string>{"stderr:b\n"});
  EXPECT_EQ(read.value, "= a\n");

  Shown lines =
      run("p = io.popen([[printf '1\\n2\\n3\\n']]) for l in p:lines() do print(l) end "
          "return io.type(p)");
  EXPECT_EQ(lines.events, (std::vector<std::string>{"stdout:1\n", "stdout:2\n", "stdout:3\n"}));
  EXPECT_EQ(lines.value, "= file");
}

TEST_F(NativeApi, InterruptsAndTeardownStopEveryChild) {
  lang::ExecutionInterrupt interrupt;
  auto& lua = worker_->lua();
  ASSERT_TRUE(
      lua.set_global("interrupt_later", lua.create_function("interrupt_later", [&interrupt]() {
        std::thread([i = interrupt] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          i.interrupt();
        }).detach();
      })));
  const std::string waited = mark("WAITED");
  const std::string kept = mark("KEPT");
  ASSERT_EQ(value("kept = io.popen('sleep 300 # " + kept + "')"), "none");
  struct Case {
    std::string code;
  } cases[] = {
      {"interrupt_later() os.execute('sleep 100 # " + waited + "')"},
      {"interrupt_later() local p = io.popen('sleep 100 # " + waited + "') p:read()"},
      {"interrupt_later() local p = io.popen('sleep 100 # " + waited +
       "', 'w') "
       "while true do p:write(string.rep('x', 65536)) end"},
      {"interrupt_later() local p = io.popen('trap \"\" TERM INT; sleep 100 # " + waited +
       "') p:close()"},
  };
  for (const Case& c : cases) {
    interrupt = lang::ExecutionInterrupt();
    EXPECT_EQ(run(c.code, interrupt).value,
              "KeyboardInterrupt: runtime error: execution interrupted")
        << c.code;
    EXPECT_TRUE(gone(waited)) << c.code;
    // A pipe kept from an earlier cell is closed by any interrupted cell.
    EXPECT_EQ(value("return io.type(kept)"), "= closed file");
    EXPECT_EQ(value("return kept:read()"), "LuaError: runtime error: attempt to use a closed file");
  }
  EXPECT_TRUE(gone(kept));

  // Shutdown stops what is still running.
  ASSERT_EQ(value("kept = io.popen('sleep 300 # " + kept + "')"), "none");
  EXPECT_TRUE(running(kept));
  worker_->teardown();
  EXPECT_TRUE(gone(kept));
}

TEST(NativeProcess, RegistryForgetsDroppedProcesses) {
  process::Processes registry;
  std::vector<process::SharedProcess> alive;
  for (int i = 0; i < 5; ++i) {
    auto made = process::Process::spawn("exit 0", "r");
    ASSERT_TRUE(made);
    auto shared = registry.add(std::move(*made));
    if (i % 2 == 0) alive.push_back(shared);
  }
  auto last = process::Process::spawn("exit 0", std::nullopt);
  ASSERT_TRUE(last);
  auto kept = registry.add(std::move(*last));
  EXPECT_EQ(registry.tracked(), 4u);  // the three kept, the last one
  registry.stop();
  for (const auto& p : alive) EXPECT_TRUE(p->closed());
}

}  // namespace
}  // namespace tolvar::native
