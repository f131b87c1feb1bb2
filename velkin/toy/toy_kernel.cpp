// velkin-toy-kernel -f CONNECTION_FILE: a kernel for a tiny line language, to drive the kernel
// framework in tests. Each session runs its jobs one at a time on a thread of its own, as a real
// interpreter would. A cell is lines of commands:
//   out TEXT / err TEXT           a stdout / stderr stream of TEXT and "\n"
//   display JSON                  a display event with that content
//   msg TYPE JSON [TOPIC]         an iopub message of that type and content
//   result JSON                   the cell's result bundle
//   fail ENAME EVALUE             the cell fails with that error
//   crash                         execute fails outright
//   sleep MS                      waits MS milliseconds, or until interrupted (KeyboardInterrupt)
//   input PROMPT / password PROMPT  asks for a line, then writes it out
//   route open [ID] / route close ID [delete]   asks the kernel for a subshell route and writes
//                                   out the subshell id (or "closed")
// A failed input or route command fails the cell with "ToyError" and the failure's text.
// Completion offers the command names, inspection echoes its request, a cell is incomplete after
// a trailing backslash and invalid with an unknown command; history answers "tail" from the
// stored cells; a "comm_msg" is published back. Subshells are offered when VELKIN_TOY_SUBSHELLS
// is set.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <velkin/engine.hpp>

namespace {

namespace asio = boost::asio;
namespace json = platform::json;
namespace lang = velkin::language;
using velkin::Error;
using velkin::Result;

// One thread that runs jobs in order.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Runs `fn` on the worker; the awaitable resumes with its result. Not a coroutine itself: the
  // job is built and queued in plain code (g++ 12 miscompiles lambda captures in coroutines).
  template <class T, class F>
  asio::awaitable<Result<T>> run(F fn) {
    auto [tx, rx] = platform::async::oneshot<Result<T>>();
    post([fn = std::move(fn), tx = std::make_shared<decltype(tx)>(std::move(tx))]() mutable {
      tx->send(fn());
    });
    return await_reply(std::move(rx));
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  template <class T>
  static asio::awaitable<Result<T>> await_reply(platform::async::OneshotReceiver<Result<T>> rx) {
    auto r = co_await rx.receive();
    if (!r) co_return Error("toy worker stopped");
    co_return std::move(*r);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

constexpr std::string_view commands[] = {"out",   "err",   "display", "msg",      "result", "fail",
                                         "crash", "sleep", "input",   "password", "route"};

bool is_command(std::string_view word) {
  return std::find(std::begin(commands), std::end(commands), word) != std::end(commands);
}

std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  const auto sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

Result<json::Value> parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return Error(v.error().to_string());
  return std::move(*v);
}

// Interrupt wake-up for `sleep`.
struct Sleeper {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    {
      std::lock_guard lk(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

class ToySession final : public lang::LanguageSession {
 public:
  Result<lang::KernelInfo> kernel_info() override {
    json::Object info;
    info.push_back("name", "toy");
    info.push_back("version", "1.0");
    info.push_back("mimetype", "text/plain");
    info.push_back("file_extension", ".toy");
    return lang::KernelInfo{"velkin-toy", "1.0", "toy kernel", json::Value(std::move(info))};
  }

  // The operations that reach the worker are plain functions returning the worker's awaitable.
  asio::awaitable<Result<lang::ExecuteOutcome>> execute(lang::ExecuteRequest req,
                                                        lang::ExecutionContext ctx) override {
    return worker_.run<lang::ExecuteOutcome>(
        [this, req = std::move(req), ctx = std::move(ctx)]() { return run_cell(req, ctx); });
  }

  // Like a real interpreter's, these wait for a running cell: they are jobs of the same worker.
  asio::awaitable<Result<json::Value>> complete(lang::CompleteRequest r) override {
    return worker_.run<json::Value>([r = std::move(r)] { return complete_now(r); });
  }
  asio::awaitable<Result<json::Value>> inspect(lang::InspectRequest r) override {
    return worker_.run<json::Value>([r = std::move(r)] { return inspect_now(r); });
  }
  asio::awaitable<Result<json::Value>> is_complete(lang::IsCompleteRequest r) override {
    return worker_.run<json::Value>([r = std::move(r)] { return is_complete_now(r); });
  }
  asio::awaitable<Result<json::Value>> history(json::Value content) override {
    return worker_.run<json::Value>(
        [this, content = std::move(content)] { return history_now(content); });
  }
  asio::awaitable<Result<json::Value>> comm_info(json::Value) override {
    json::Object o;
    o.push_back("status", "ok");
    o.push_back("comms", json::Value::object());
    co_return json::Value(std::move(o));
  }
  asio::awaitable<Result<void>> message(lang::LanguageMessage m,
                                        lang::ExecutionContext ctx) override {
    // Echoed from the worker: emit_blocking must not run on the runtime.
    return worker_.run<void>([m = std::move(m), ctx = std::move(ctx)]() mutable {
      if (m.msg_type != "comm_msg") return Result<void>();
      lang::event::Message echo{"comm_msg", std::move(m.content), json::Value::object(),
                                std::move(m.buffers), std::nullopt};
      return ctx.emit_blocking(std::move(echo));
    });
  }
  asio::awaitable<Result<json::Value>> debug(json::Value) override {
    auto r = parse_json(R"({"response": {"ok": true}, "events": [{"seq": 1}, {"seq": 2}]})");
    co_return std::move(*r);
  }
  asio::awaitable<Result<void>> shutdown() override {
    return worker_.run<void>([] { return Result<void>(); });
  }
  std::uint64_t execution_count() const override { return count_.load(); }

 private:
  struct Stored {
    std::uint64_t count;
    std::string code;
    std::optional<std::string> output;  // the result's text/plain
  };

  // The command names starting with the word before the cursor, when that word opens its line.
  static json::Value complete_now(const lang::CompleteRequest& r) {
    const std::size_t cursor = std::min<std::uint64_t>(r.cursor_pos, r.code.size());
    const std::string_view before = std::string_view(r.code).substr(0, cursor);
    const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 is 0
    const std::string_view word = before.substr(line_start);
    json::Value matches = json::Value::array();
    if (word.find(' ') == std::string_view::npos) {
      for (std::string_view name : commands) {
        if (name.starts_with(word)) matches.push_back(name);
      }
    }
    json::Object o;
    o.push_back("status", "ok");
    o.push_back("matches", std::move(matches));
    o.push_back("cursor_start", line_start);
    o.push_back("cursor_end", cursor);
    o.push_back("metadata", json::Value::object());
    return json::Value(std::move(o));
  }
  static json::Value inspect_now(const lang::InspectRequest& r) {
    json::Object echo;
    echo.push_back("code", r.code);
    echo.push_back("cursor_pos", r.cursor_pos);
    echo.push_back("detail_level", r.detail_level);
    json::Object data;
    data.push_back("text/plain",
                   fmt::format("{} at {}, detail {}", r.code, r.cursor_pos, r.detail_level));
    data.push_back("application/json", std::move(echo));
    json::Object o;
    o.push_back("status", "ok");
    o.push_back("found", true);
    o.push_back("data", std::move(data));
    o.push_back("metadata", json::Value::object());
    return json::Value(std::move(o));
  }
  static json::Value is_complete_now(const lang::IsCompleteRequest& r) {
    std::string_view code = r.code;
    std::string_view state = "complete";
    for (std::string_view rest = code; !rest.empty();) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const std::string_view word = split_word(line).first;
      if (!word.empty() && !is_command(word)) state = "invalid";
    }
    if (state == "complete" && code.ends_with("\\")) state = "incomplete";
    json::Object o;
    o.push_back("status", state);
    if (state == "incomplete") o.push_back("indent", "");
    return json::Value(std::move(o));
  }
  // The last "n" stored cells, [session, line, code] or, with "output", [session, line, [code,
  // result text or null]]; other access types find nothing.
  json::Value history_now(const json::Value& content) const {
    const json::Value* type = content.find("hist_access_type");
    const json::Value* n = content.find("n");
    const json::Value* output = content.find("output");
    const bool with_output = output && output->as_bool() == true;
    json::Value entries = json::Value::array();
    if (type && type->as_string() == "tail") {
      const std::size_t want = n && n->as_uint64() ? *n->as_uint64() : history_.size();
      const std::size_t first = history_.size() - std::min(want, history_.size());
      for (std::size_t i = first; i < history_.size(); ++i) {
        const Stored& cell = history_[i];
        json::Value entry = json::Value::array();
        entry.push_back(1);
        entry.push_back(cell.count);
        if (with_output) {
          json::Value pair = json::Value::array();
          pair.push_back(cell.code);
          pair.push_back(cell.output ? json::Value(*cell.output) : json::Value());
          entry.push_back(std::move(pair));
        } else {
          entry.push_back(cell.code);
        }
        entries.push_back(std::move(entry));
      }
    }
    json::Object o;
    o.push_back("status", "ok");
    o.push_back("history", std::move(entries));
    return json::Value(std::move(o));
  }

  Result<lang::ExecuteOutcome> run_cell(const lang::ExecuteRequest& req,
                                        const lang::ExecutionContext& ctx) {
    auto out = run_lines(req, ctx);
    if (out && req.store_history && !req.silent) {
      const json::Value* text = out->result ? out->result->find("text/plain") : nullptr;
      std::optional<std::string> output;
      if (text && text->as_string()) output.emplace(*text->as_string());
      history_.push_back(Stored{out->execution_count, req.code, std::move(output)});
    }
    return out;
  }

  Result<lang::ExecuteOutcome> run_lines(const lang::ExecuteRequest& req,
                                         const lang::ExecutionContext& ctx) {
    lang::ExecuteOutcome out;
    if (req.store_history && !req.silent) ++count_;
    out.execution_count = count_.load();
    out.user_expressions = req.user_expressions;
    std::string_view code = req.code;
    while (!code.empty() && !out.error) {
      const auto nl = code.find('\n');
      std::string_view line = code.substr(0, nl);
      code = nl == std::string_view::npos ? std::string_view() : code.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      auto r = run_line(line, ctx, out);
      if (!r) return r.error();
    }
    return out;
  }

  static void emit(const lang::ExecutionContext& ctx, lang::LanguageEvent ev) {
    (void)ctx.emit_blocking(std::move(ev));  // the output task is gone: nobody to tell
  }

  Result<void> run_line(std::string_view line, const lang::ExecutionContext& ctx,
                        lang::ExecuteOutcome& out) {
    auto [cmd, rest] = split_word(line);
    auto fail = [&](std::string ename, std::string evalue) {
      out.error = lang::LanguageError{std::move(ename), std::move(evalue), {}};
      return Result<void>();
    };
    if (cmd == "out" || cmd == "err") {
      emit(ctx, lang::event::Stream{cmd == "out" ? "stdout" : "stderr", std::string(rest) + "\n"});
    } else if (cmd == "display" || cmd == "result") {
      auto v = parse_json(rest);
      if (!v) return fail("JSONError", v.error().message());
      if (cmd == "result") {
        out.result = std::move(*v);
      } else {
        emit(ctx, lang::event::Display{std::move(*v), {}});
      }
    } else if (cmd == "msg") {
      auto [type, body] = split_word(rest);
      std::optional<pellum::Bytes> topic;
      auto v = parse_json(body);
      if (!v) {
        // The last word is the topic when the JSON is followed by one.
        const auto sp = body.rfind(' ');
        if (sp != std::string_view::npos) {
          v = parse_json(body.substr(0, sp));
          topic = pellum::Bytes::copy(body.substr(sp + 1));
        }
      }
      if (!v) return fail("JSONError", v.error().message());
      emit(ctx, lang::event::Message{
                    std::string(type), std::move(*v), json::Value::object(), {}, std::move(topic)});
    } else if (cmd == "fail") {
      auto [ename, evalue] = split_word(rest);
      return fail(std::string(ename), std::string(evalue));
    } else if (cmd == "crash") {
      return Error("toy cell crashed");
    } else if (cmd == "sleep") {
      auto sleeper = std::make_shared<Sleeper>();
      (void)ctx.set_interrupt_handler([sleeper]() -> Result<void> {
        sleeper->wake();
        return {};
      });
      std::unique_lock lk(sleeper->mu);
      sleeper->cv.wait_for(lk, std::chrono::milliseconds(std::atoll(std::string(rest).c_str())),
                           [&] { return sleeper->woken; });
      if (sleeper->woken) return fail("KeyboardInterrupt", "");
    } else if (cmd == "input" || cmd == "password") {
      auto answer = ctx.input_blocking(std::string(rest), cmd == "password");
      if (!answer) return fail("ToyError", answer.error().full());
      emit(ctx, lang::event::Stream{"stdout", *answer + "\n"});
    } else if (cmd == "route") {
      return route(rest, ctx, fail);
    } else {
      return fail("UnknownCommand", std::string(cmd));
    }
    return {};
  }

  template <class Fail>
  Result<void> route(std::string_view rest, const lang::ExecutionContext& ctx, Fail& fail) {
    const lang::SubshellAccess* access = ctx.subshell();
    if (access == nullptr) return fail("ToyError", "no subshell access");
    auto [verb, args] = split_word(rest);
    if (verb == "open") {
      auto [tx, rx] = platform::async::oneshot<Result<std::string>>();
      std::optional<std::string> id;
      if (!args.empty()) id = std::string(args);
      (void)access->commands.send_blocking(
          lang::session_command::OpenRoute{access->session, id, std::move(tx)});
      auto r = rx.receive_blocking();
      if (!r) return fail("ToyError", "no answer");
      if (!*r) return fail("ToyError", r->error().full());
      emit(ctx, lang::event::Stream{"stdout", **r + "\n"});
      return {};
    }
    auto [id, flag] = split_word(args);
    auto [tx, rx] = platform::async::oneshot<Result<void>>();
    (void)access->commands.send_blocking(lang::session_command::CloseRoute{
        access->session, std::string(id), flag == "delete", std::move(tx)});
    auto r = rx.receive_blocking();
    if (!r) return fail("ToyError", "no answer");
    if (!*r) return fail("ToyError", r->error().full());
    emit(ctx, lang::event::Stream{"stdout", "closed\n"});
    return {};
  }

  std::atomic<std::uint64_t> count_{0};
  std::vector<Stored> history_;  // touched only by the worker
  // Last: its thread stops before the rest goes.
  Worker worker_;
};

class ToyLanguage final : public lang::Language {
 public:
  std::shared_ptr<lang::LanguageSession> parent() override {
    return std::make_shared<ToySession>();
  }
  asio::awaitable<Result<std::shared_ptr<lang::LanguageSession>>> create_child() override {
    if (!supports_subshells()) co_return Error("toy subshells are switched off");
    co_return std::shared_ptr<lang::LanguageSession>(std::make_shared<ToySession>());
  }
  bool supports_subshells() const override { return std::getenv("VELKIN_TOY_SUBSHELLS"); }
};

[[noreturn]] void finish(int code) {
  std::fflush(stderr);
  // The kernel's detached servers end with the process; nothing is left to unwind.
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-f") {
    std::fputs("usage: velkin-toy-kernel -f CONNECTION_FILE\n", stderr);
    return 2;
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  asio::io_context io(static_cast<int>(threads));
  std::mutex mu;
  std::optional<Result<void>> outcome;  // guarded by mu
  asio::co_spawn(io.get_executor(),
                 velkin::engine::run_kernel(argv[2], std::make_unique<ToyLanguage>()),
                 [&](std::exception_ptr e, Result<void> r) {
                   std::lock_guard lk(mu);
                   outcome = e ? Result<void>(Error("kernel task failed")) : std::move(r);
                   io.stop();
                 });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  std::lock_guard lk(mu);
  if (!outcome || !*outcome) {
    const std::string text = outcome ? outcome->error().full() : "the runtime stopped";
    std::fprintf(stderr, "toy kernel: %s\n", text.c_str());
    finish(1);
  }
  finish(0);
}
