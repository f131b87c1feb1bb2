// The Luau worker driven directly, and the session around its thread.
#include "native/worker.hpp"
#include "native/session.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tolvar::native {
namespace {

namespace asio = boost::asio;
namespace json = platform::json;
namespace lang = velkin::language;
namespace luau = platform::luau;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string interrupted_text = "runtime error: execution interrupted";

// A context whose output nobody reads (these cells publish nothing).
struct Context {
  explicit Context(lang::ExecutionInterrupt i = {}) : interrupt(std::move(i)) {}
  lang::ExecutionInterrupt interrupt;
  std::pair<platform::async::Sender<lang::ContextMessage>,
            platform::async::Receiver<lang::ContextMessage>>
      queue = platform::async::channel<lang::ContextMessage>(16);
  lang::ExecutionContext make() const {
    return lang::ExecutionContext(queue.first, interrupt, std::make_shared<json::Object>(),
                                  nullptr);
  }
};

lang::ExecuteRequest cell(std::string code, bool silent = false, bool store = true) {
  lang::ExecuteRequest r;
  r.code = std::move(code);
  r.silent = silent;
  r.store_history = store;
  return r;
}

class NativeWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Worker::create(count_);
    ASSERT_TRUE(made) << made.error().display();
    worker_ = std::move(*made);
  }

  lang::ExecuteOutcome run(const lang::ExecuteRequest& r, const Context& ctx = Context()) {
    auto out = worker_->execute(r, ctx.make());
    EXPECT_TRUE(out) << out.error().full();
    return out ? *out : lang::ExecuteOutcome();
  }
  static std::string text_of(const lang::ExecuteOutcome& o) {
    if (o.error) return o.error->ename + ": " + o.error->evalue;
    if (!o.result) return "none";
    return std::string(*o.result->find("text/plain")->as_string());
  }
  std::string shown(const std::string& code) { return text_of(run(cell(code))); }

  Count count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<Worker> worker_;
};

TEST_F(NativeWorker, CountsChunkNamesAndHistory) {
  struct Case {
    lang::ExecuteRequest request;
    std::uint64_t count;
    const char* shown;
  } cases[] = {
      {cell("10"), 1, "10"},
      {cell("error('quiet')", true), 1, "LuaError: runtime error: [string \"cell_1\"]:1: quiet"},
      {cell("5", true), 1, "none"},  // a silent cell shows nothing
      {cell("6", false, false), 1, "6"},
      {cell("x = 1\nreturn x + 1"), 2, "2"},
      {cell("x = = 1"), 3, "SyntaxError: syntax error: [string \"cell_3\"]:1: "},
  };
  for (const Case& c : cases) {
    auto out = run(c.request);
    EXPECT_EQ(out.execution_count, c.count) << c.request.code;
    EXPECT_THAT(text_of(out), StartsWith(c.shown)) << c.request.code;
    EXPECT_EQ(worker_->active()->has_value(), false);
  }
  EXPECT_EQ(count_->load(), 3u);

  struct HistoryCase {
    const char* content;
    const char* history;
  } histories[] = {
      {"{}", R"([[0,1,"10"],[0,2,"x = 1\nreturn x + 1"],[0,3,"x = = 1"]])"},
      {R"({"n": 1})", R"([[0,3,"x = = 1"]])"},
      {R"({"n": 1, "output": true})", R"([[0,3,["x = = 1",null]]])"},
      {R"({"n": 1, "output": 1})", R"([[0,3,"x = = 1"]])"},
      {R"({"n": 0})", "[]"},
      {R"({"n": -1})", R"([[0,1,"10"],[0,2,"x = 1\nreturn x + 1"],[0,3,"x = = 1"]])"},
      {R"({"n": "2"})", R"([[0,1,"10"],[0,2,"x = 1\nreturn x + 1"],[0,3,"x = = 1"]])"},
      {"[]", R"([[0,1,"10"],[0,2,"x = 1\nreturn x + 1"],[0,3,"x = = 1"]])"},
  };
  for (const HistoryCase& h : histories) {
    auto reply = worker_->history(*json::parse(h.content));
    EXPECT_EQ(json::to_string(reply), std::string(R"({"status":"ok","history":)") + h.history + "}")
        << h.content;
  }
}

TEST_F(NativeWorker, UserExpressionsAnswerInOrder) {
  lang::ExecuteRequest r = cell("y = 4");
  r.user_expressions = *json::parse(
      R"j({"a": "1 + 1", "b": 3, "c": "undefined_fn()", "d": "local q = 1", "e": "y * 10",
          "f": "z = 7"})j");
  auto out = run(r);
  ASSERT_FALSE(out.error);
  EXPECT_FALSE(out.result);
  const json::Value& got = out.user_expressions;
  EXPECT_EQ(json::to_string(*got.find("a")),
            R"({"status":"ok","data":{"text/plain":"2","application/json":2},"metadata":{}})");
  EXPECT_EQ(
      json::to_string(*got.find("b")),
      R"({"status":"error","ename":"LuaError","evalue":"runtime error: user expression )"
      R"(must be a string","traceback":["runtime error: user expression must be a string"]})");
  EXPECT_THAT(
      std::string(*got.find("c")->find("evalue")->as_string()),
      StartsWith("runtime error: [string \"expression_c\"]:1: attempt to call a nil value"));
  EXPECT_EQ(json::to_string(*got.find("d")->find("data")), R"({"text/plain":"nil"})");
  EXPECT_EQ(json::to_string(*got.find("e")->find("data")),
            R"({"text/plain":"40","application/json":40})");
  std::vector<std::string> keys;
  for (const auto& m : *got.if_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // Their side effects persist; a silent cell still evaluates them.
  EXPECT_EQ(shown("z"), "7");
  r = cell("1", true);
  r.user_expressions = *json::parse(R"({"q": "z + 1"})");
  EXPECT_EQ(json::to_string(*run(r).user_expressions.find("q")->find("data")),
            R"({"text/plain":"8","application/json":8})");
  // Anything but an object counts as none; a failing cell evaluates none.
  r = cell("1");
  r.user_expressions = *json::parse(R"(["z = 0"])");
  EXPECT_EQ(json::to_string(run(r).user_expressions), "{}");
  r = cell("error('no')");
  r.user_expressions = *json::parse(R"({"a": "z = 0"})");
  EXPECT_EQ(json::to_string(run(r).user_expressions), "{}");
  EXPECT_EQ(shown("z"), "7");
}

class NativeWorkerInterrupts : public NativeWorker {
 protected:
  // `interrupt_now()` interrupts the running execution as the engine does; `probe()` shows what
  // an API function gets from the active cell.
  void SetUp() override {
    NativeWorker::SetUp();
    auto& lua = worker_->lua();
    ASSERT_TRUE(lua.set_global("interrupt_now", lua.create_function("interrupt_now", [this]() {
      ctx_.interrupt.interrupt();
    })));
    ActiveHandle active = worker_->active();
    ASSERT_TRUE(lua.set_global("probe", lua.create_function("probe", [active]() -> std::string {
      auto a = native::active(*active);
      return a ? "active" : a.error().display();
    })));
  }
  Context ctx_;
};

TEST_F(NativeWorkerInterrupts, RaisedAtTheNextInterruptPointAndNotCaught) {
  struct Case {
    const char* code;
  } cases[] = {
      {"interrupt_now(); while true do end"},
      {"interrupt_now(); return pcall(function() while true do end end)"},
      {"interrupt_now(); while true do pcall(function() while true do end end) end"},
      // The code returned: its values are discarded all the same.
      {"interrupt_now(); return 1"},
      {"return pcall(function() interrupt_now(); while true do end end)"},
  };
  for (const Case& c : cases) {
    ctx_ = Context();
    auto out = run(cell(c.code), ctx_);
    ASSERT_TRUE(out.error) << c.code;
    EXPECT_EQ(out.error->ename, "KeyboardInterrupt") << c.code;
    EXPECT_EQ(out.error->evalue, interrupted_text);
    EXPECT_EQ(out.error->traceback, std::vector<std::string>{interrupted_text});
    EXPECT_FALSE(out.result);
  }
  // The next cell runs, with a new flag.
  EXPECT_EQ(shown("1 + 1"), "2");
}

TEST_F(NativeWorkerInterrupts, DuringUserExpressionsEverythingIsDiscarded) {
  lang::ExecuteRequest r = cell("seen = 0; return 5");
  r.user_expressions =
      *json::parse(R"j({"a": "1", "b": "interrupt_now()", "c": "seen = seen + 1"})j");
  auto out = run(r, ctx_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->ename, "KeyboardInterrupt");
  EXPECT_EQ(out.execution_count, 1u);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(json::to_string(out.user_expressions), "{}");
  EXPECT_EQ(shown("seen"), "0") << "no member runs after the interrupt";
}

TEST_F(NativeWorkerInterrupts, BeforeTheCodeRunsItDoesNotRun) {
  ctx_.interrupt.interrupt();
  auto out = run(cell("ran = true"), ctx_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->ename, "KeyboardInterrupt");
  EXPECT_EQ(out.execution_count, 1u) << "the execution keeps its count";
  EXPECT_EQ(shown("ran"), "nil");
  EXPECT_THAT(json::to_string(worker_->history(json::Value::object())), HasSubstr("ran = true"));
}

TEST_F(NativeWorkerInterrupts, FromAnotherThreadWhileTheLoopRuns) {
  // Before or after the worker registers its handler: either way the loop ends.
  std::thread interrupter([this] { ctx_.interrupt.interrupt(); });
  auto out = run(cell("while true do end"), ctx_);
  interrupter.join();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->ename, "KeyboardInterrupt");
}

TEST_F(NativeWorkerInterrupts, TheActiveCellForApiFunctions) {
  EXPECT_EQ(shown("probe()"), "active");
  auto between = native::active(*worker_->active());
  ASSERT_FALSE(between);
  EXPECT_EQ(between.error().display(), "runtime error: API requires an active execution");

  ActiveCell cell;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  cell.emplace(Active{Context().make(), flag});
  EXPECT_TRUE(native::active(cell));
  EXPECT_TRUE(check(*flag));
  flag->store(true);
  EXPECT_EQ(native::active(cell).error().display(), interrupted_text);
  EXPECT_EQ(check(*flag).error().display(), interrupted_text);
}

TEST_F(NativeWorkerInterrupts, ASecondHandlerFailsTheExecutionAlone) {
  ASSERT_TRUE(ctx_.interrupt.set_handler([]() -> velkin::Result<void> { return {}; }));
  auto out = worker_->execute(cell("ran = true"), ctx_.make());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "execution interrupt handler already registered");
  EXPECT_EQ(count_->load(), 0u);
  EXPECT_EQ(shown("ran"), "nil");
}

TEST_F(NativeWorker, Completeness) {
  struct Case {
    const char* code;
    const char* reply;
  } cases[] = {
      {"for i = 1, 3 do", R"({"status":"incomplete","indent":"    "})"},
      {"x = {", R"({"status":"incomplete","indent":"    "})"},
      {"x = = 1", R"({"status":"invalid"})"},
      {"1 + 1", R"({"status":"complete"})"},
      {"x = 1", R"({"status":"complete"})"},
      {"", R"({"status":"complete"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_string(worker_->is_complete(lang::IsCompleteRequest{c.code})), c.reply)
        << c.code;
  }
  EXPECT_EQ(shown("x"), "nil") << "checking runs nothing";
}

// The session and its thread, on a runtime of two threads.
template <class T>
T on_runtime(asio::awaitable<T> task) {
  asio::io_context io(2);
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  return result.get();
}

asio::awaitable<std::string> session_lifecycle() {
  auto started = co_await NativeSession::start();
  if (!started) co_return "start failed: " + started.error().full();
  NativeSession session = std::move(*started);
  std::string log;
  Context ctx;
  auto first = co_await session.execute(cell("40 + 2"), ctx.make());
  log += first ? fmt::format("{} {};", first->execution_count,
                             json::to_string(first->result.value_or(json::Value())))
               : first.error().full() + ";";
  log += fmt::format("count {};", session.execution_count());
  auto history = co_await session.history(json::Value::object());
  log += (history ? json::to_string(*history) : history.error().full()) + ";";
  auto down = co_await session.shutdown();
  log += down ? std::string("down;") : down.error().full() + ";";
  auto later = co_await session.execute(cell("1"), ctx.make());
  log += (later ? std::string("ran") : later.error().full()) + ";";
  auto again = co_await session.shutdown();
  log += (again ? std::string("down") : again.error().full()) + ";";
  co_await session.stop(std::chrono::seconds(30));  // at once: the worker has gone
  co_return log;
}

TEST(NativeSession, StartsServesAndStops) {
  EXPECT_EQ(on_runtime(session_lifecycle()),
            R"(1 {"text/plain":"42","application/json":42};count 1;)"
            R"({"status":"ok","history":[[0,1,"40 + 2"]]};down;)"
            "Luau worker stopped;Luau worker stopped;");
}

asio::awaitable<std::string> stopped_by_its_owner() {
  auto started = co_await NativeSession::start();
  if (!started) co_return "start failed";
  // The worker tears down and answers; a later job is refused.
  co_await started->stop(std::chrono::seconds(30));
  lang::IsCompleteRequest request{"1"};
  auto later = co_await started->is_complete(std::move(request));
  std::string said = "answered";
  if (!later) said = later.error().full();
  co_return said;
}

TEST(NativeSession, StopTearsTheWorkerDown) {
  EXPECT_EQ(on_runtime(stopped_by_its_owner()), "Luau worker stopped");
}

TEST(NativeSession, KernelInfoAndRequestsAnsweredAtOnce) {
  NativeSession session(platform::async::channel<Job>(1).first,
                        std::make_shared<std::atomic<std::uint64_t>>(7));
  auto info = session.kernel_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->implementation, "tolvar-luau");
  EXPECT_EQ(info->implementation_version, "0.1.17");
  EXPECT_EQ(json::to_string(info->language_info),
            R"({"name":"luau","version":"0.736","mimetype":"text/x-lua",)"
            R"("file_extension":".luau","codemirror_mode":"lua"})");
  EXPECT_EQ(session.execution_count(), 7u);
  EXPECT_EQ(session.execution_count_for(true, false), 8u);
  EXPECT_EQ(session.execution_count_for(true, true), 7u);
  EXPECT_EQ(session.execution_count_for(false, false), 7u);
  // The worker's queue is gone: these never reach it.
  auto debug = on_runtime(session.debug(json::Value::object()));
  EXPECT_EQ(json::to_string(*debug),
            R"({"response":{"success":false,"message":"debugger not supported"},"events":[]})");
  auto comms = on_runtime(session.comm_info(json::Value::object()));
  EXPECT_EQ(json::to_string(*comms), R"({"status":"ok","comms":{}})");
  auto refused = on_runtime(session.complete(lang::CompleteRequest{"x", 1}));
  EXPECT_EQ(refused.error().message(), "Luau worker stopped");
  NativeLanguage language(session);
  EXPECT_FALSE(language.supports_subshells());
  auto child = on_runtime(language.create_child());
  EXPECT_EQ(child.error().message(), "Luau subshells are not supported yet");
}

}  // namespace
}  // namespace tolvar::native
