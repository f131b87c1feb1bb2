#include "native/worker.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <platform/unicode.hpp>

#include "native/api.hpp"
#include "native/render.hpp"

namespace tolvar::native {

namespace json = platform::json;
namespace lang = velkin::language;
namespace luau = platform::luau;

namespace {

luau::Error interruption() {
  return luau::Error::runtime(std::string(execution_interrupted));
}

// History requests without a usable "n" get this many entries.
constexpr std::uint64_t default_history_length = 10;

// The code as scalar values, so that cursor positions count characters, not bytes.
std::u32string characters(std::string_view code) {
  std::u32string out;
  out.reserve(code.size());
  while (!code.empty()) {
    const auto d = platform::unicode::decode(code);
    out.push_back(d.value);
    code.remove_prefix(d.length);
  }
  return out;
}

// Words take dotted names in: "rg.search".
bool word_character(char32_t c) {
  return c == '_' || c == '.' || platform::unicode::is_alphanumeric(c);
}

// Where the word before `cursor` starts.
std::size_t word_start(const std::u32string& code, std::size_t cursor) {
  while (cursor > 0 && word_character(code[cursor - 1])) --cursor;
  return cursor;
}

std::string utf8(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) platform::unicode::append_utf8(out, c);
  return out;
}

bool ends_at_eof(const luau::Error& e) {
  const std::string& m = e.message();
  return e.kind() == luau::ErrorKind::syntax && (m.ends_with("<eof>") || m.ends_with("'<eof>'"));
}

}  // namespace

std::span<const ApiInstaller> api_installation() {
  static constexpr ApiInstaller steps[] = {&api::register_api, &process::register_api};
  return steps;
}

Worker::Worker(std::unique_ptr<luau::Lua> lua, ActiveHandle active, process::Processes processes,
               Count count)
    : lua_(std::move(lua)),
      active_(std::move(active)),
      processes_(std::move(processes)),
      count_(std::move(count)) {}

Worker::~Worker() {
  teardown();
}

luau::Result<std::unique_ptr<Worker>> Worker::create(Count count) {
  auto lua = luau::Lua::create();
  if (!lua) return lua.error();
  auto active = std::make_shared<ActiveCell>();
  // Runs at every interrupt point of running code, so it only reads the cell and one flag. While
  // the flag is set it raises again at each point, so a `pcall` cannot swallow the interrupt.
  (*lua)->set_interrupt([active]() -> std::optional<luau::Error> {
    if (*active && (*active)->interrupted->load()) return interruption();
    return std::nullopt;
  });
  const ApiScope scope{**lua, active, process::Processes()};
  for (ApiInstaller install : api_installation()) {
    if (auto r = install(scope); !r) return r.error();
  }
  return std::unique_ptr<Worker>(
      new Worker(std::move(*lua), std::move(active), scope.processes, std::move(count)));
}

velkin::Result<lang::ExecuteOutcome> Worker::execute(const lang::ExecuteRequest& request,
                                                     lang::ExecutionContext context) {
  // The handler runs on an engine thread: it only stores the flag.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto registered = context.set_interrupt_handler([interrupted]() -> velkin::Result<void> {
    interrupted->store(true);
    return {};
  });
  if (!registered) return registered.error();
  active_->emplace(Active{std::move(context), interrupted});

  std::uint64_t count = 0;
  if (request.store_history && !request.silent) {
    count = count_->fetch_add(1, std::memory_order_acq_rel) + 1;
    history_.emplace_back(count, request.code);
  } else {
    count = count_->load(std::memory_order_acquire);
  }

  lang::ExecuteOutcome out;
  out.execution_count = count;
  auto ran = run_cell(request, count, *interrupted, out);
  const bool was_interrupted = interrupted->load();
  // Children of an interrupted cell, and those of pipes kept from earlier cells, end with it.
  if (was_interrupted) processes_.stop();
  // Releases the worker's hold on the context, so its output task ends with the engine's.
  active_->reset();
  if (!ran || was_interrupted) {
    lang::ExecuteOutcome failed;
    failed.execution_count = count;
    failed.error = execution_error(was_interrupted ? interruption() : ran.error(), was_interrupted);
    return failed;
  }
  return out;
}

luau::Result<void> Worker::run_cell(const lang::ExecuteRequest& request, std::uint64_t count,
                                    const std::atomic<bool>& interrupted,
                                    lang::ExecuteOutcome& out) {
  if (interrupted.load()) return interruption();
  {
    auto values = lua_->eval(request.code, fmt::format("cell_{}", count));
    if (!values) return values.error();
    if (interrupted.load()) return interruption();
    if (!request.silent) {
      auto bundle = render(*lua_, *values);
      if (!bundle) return bundle.error();
      out.result = std::move(*bundle);
    }
  }
  json::Object results;
  if (const json::Object* expressions = request.user_expressions.if_object()) {
    for (const json::Member& m : *expressions) {
      if (interrupted.load()) return interruption();
      results.set(m.key, expression(m.key, m.value));
    }
  }
  if (interrupted.load()) return interruption();
  out.user_expressions = json::Value(std::move(results));
  return {};
}

json::Value Worker::expression(const std::string& name, const json::Value& code) {
  const auto text = code.as_string();
  if (!text) return expression_error(luau::Error::runtime("user expression must be a string"));
  auto values = lua_->eval(*text, "expression_" + name);
  if (!values) return expression_error(values.error());
  auto bundle = render(*lua_, *values);
  if (!bundle) return expression_error(bundle.error());
  return expression_ok(std::move(*bundle));
}

json::Value Worker::complete(const lang::CompleteRequest& request) {
  const std::u32string code = characters(request.code);
  const std::size_t cursor = std::min<std::uint64_t>(request.cursor_pos, code.size());
  const std::size_t start = word_start(code, cursor);
  const std::string prefix = utf8(std::u32string_view(code).substr(start, cursor - start));

  std::vector<std::string> names;
  for (const auto& [name, doc] : api::DOCS) {
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  // A raw traversal; a failing one keeps what it found.
  (void)lua_->globals().for_each([&](const luau::Value& key, const luau::Value&) {
    const std::string* name = key.as_string();
    if (name && name->starts_with(prefix) && platform::unicode::is_valid_utf8(*name)) {
      names.push_back(*name);
    }
    return true;
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  json::Value matches = json::Value::array();
  for (std::string& name : names) matches.push_back(std::move(name));
  json::Object reply;
  reply.push_back("status", "ok");
  reply.push_back("matches", std::move(matches));
  reply.push_back("cursor_start", start);
  reply.push_back("cursor_end", cursor);
  reply.push_back("metadata", json::Value::object());
  return json::Value(std::move(reply));
}

json::Value Worker::inspect(const lang::InspectRequest& request) {
  const std::u32string code = characters(request.code);
  const std::size_t cursor = std::min<std::uint64_t>(request.cursor_pos, code.size());
  const std::size_t start = word_start(code, cursor);
  std::size_t end = cursor;
  while (end < code.size() && word_character(code[end])) ++end;
  const auto doc = api::documentation(utf8(std::u32string_view(code).substr(start, end - start)));
  json::Object reply;
  reply.push_back("status", "ok");
  reply.push_back("found", doc.has_value());
  json::Object data;
  if (doc) data.push_back("text/plain", *doc);
  reply.push_back("data", json::Value(std::move(data)));
  reply.push_back("metadata", json::Value::object());
  return json::Value(std::move(reply));
}

json::Value Worker::is_complete(const lang::IsCompleteRequest& request) {
  json::Object reply;
  auto statements = lua_->check(request.code, "is_complete");
  if (statements || lua_->check("return " + request.code, "is_complete")) {
    reply.push_back("status", "complete");
  } else if (ends_at_eof(statements.error())) {
    reply.push_back("status", "incomplete");
    reply.push_back("indent", "    ");
  } else {
    reply.push_back("status", "invalid");
  }
  return json::Value(std::move(reply));
}

json::Value Worker::history(const json::Value& content) {
  const json::Value* n = content.find("n");
  const std::uint64_t want = n && n->as_uint64() ? *n->as_uint64() : default_history_length;
  const std::size_t first = history_.size() - std::min<std::uint64_t>(want, history_.size());
  // Asked with "output", an entry's third value is the pair of input and output, as clients
  // unpack it; outputs are not kept, so the output is null.
  const json::Value* output = content.find("output");
  const bool pairs = output && output->as_bool().value_or(false);
  json::Value entries = json::Value::array();
  for (std::size_t i = first; i < history_.size(); ++i) {
    json::Value entry = json::Value::array();
    entry.push_back(0);
    entry.push_back(history_[i].first);
    if (pairs) {
      json::Value pair = json::Value::array();
      pair.push_back(history_[i].second);
      pair.push_back(json::Value());
      entry.push_back(std::move(pair));
    } else {
      entry.push_back(history_[i].second);
    }
    entries.push_back(std::move(entry));
  }
  json::Object reply;
  reply.push_back("status", "ok");
  reply.push_back("history", std::move(entries));
  return json::Value(std::move(reply));
}

void Worker::teardown() {
  processes_.stop();
  lua_.reset();
  active_->reset();
  history_.clear();
}

namespace {

// Serves one job; false once the worker is to stop.
bool serve_one(Worker& worker, Job& job) {
  if (auto* j = std::get_if<job::Execute>(&job)) {
    (void)j->reply.send(worker.execute(j->request, std::move(j->context)));
  } else if (auto* j = std::get_if<job::Complete>(&job)) {
    (void)j->reply.send(worker.complete(j->request));
  } else if (auto* j = std::get_if<job::Inspect>(&job)) {
    (void)j->reply.send(worker.inspect(j->request));
  } else if (auto* j = std::get_if<job::IsComplete>(&job)) {
    (void)j->reply.send(worker.is_complete(j->request));
  } else if (auto* j = std::get_if<job::History>(&job)) {
    (void)j->reply.send(worker.history(j->content));
  } else {
    return false;
  }
  return true;
}

}  // namespace

void serve(platform::async::Receiver<Job> jobs, Count count,
           platform::async::OneshotSender<velkin::Result<void>> ready) {
  auto made = Worker::create(std::move(count));
  if (!made) {
    (void)ready.send(velkin::Error(made.error().display()));
    return;
  }
  std::unique_ptr<Worker> worker = std::move(*made);
  (void)ready.send(velkin::Result<void>());
  try {
    for (;;) {
      std::optional<Job> job = jobs.receive_blocking();
      if (!job) break;  // every sender is gone
      if (serve_one(*worker, *job)) continue;
      worker->teardown();
      // Refuse later jobs before acknowledging, so that nothing sent after the answer waits in a
      // queue nobody reads.
      { auto gone = std::move(jobs); }
      (void)std::get<job::Shutdown>(*job).reply.send(true);
      return;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "native kernel: Luau worker failed: %s\n", e.what());
  }
  worker->teardown();
}

}  // namespace tolvar::native
