#include "mcp/mcp.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/task.hpp>
#include <platform/async/timed.hpp>
#include <platform/quote.hpp>
#include <platform/uuid.hpp>

#include "api/app_state.hpp"
#include "kernels/mux.hpp"
#include "kernels/registry.hpp"
#include "mcp/render.hpp"

namespace tolvar::mcp {

namespace asio = boost::asio;
namespace json = platform::json;
using asio::awaitable;
using registry::KernelModel;

void throw_exception_from_error(const Failure& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

namespace {

Failure fail(std::string text) {
  return Failure(std::move(text));
}

bool is_live(const KernelModel& m) {
  return m.execution_state != registry::dead && m.execution_state != registry::restarting;
}

// The member `name` of the arguments; a null one counts as absent.
const json::Value* given(const json::Object& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// An optional string argument.
Result<std::optional<std::string>> arg(const json::Object& args, std::string_view name) {
  const json::Value* v = given(args, name);
  if (v == nullptr) return std::optional<std::string>();
  const json::String* s = v->if_string();
  if (s == nullptr) return fail(fmt::format("{} must be a string", name));
  return std::optional<std::string>(std::string(s->view()));
}

// A string argument that must be there and not be empty.
Result<std::string> required_arg(const json::Object& args, std::string_view name) {
  const json::Value* v = given(args, name);
  if (v == nullptr) return fail(fmt::format("missing required argument {}", name));
  const json::String* s = v->if_string();
  if (s == nullptr) return fail(fmt::format("{} must be a string", name));
  if (s->empty()) return fail(fmt::format("{} must not be empty", name));
  return Result<std::string>(boost::system::in_place_value, s->view());
}

// The create tool's "autoclose".
Result<std::optional<bool>> bool_arg(const json::Object& args) {
  const json::Value* v = given(args, "autoclose");
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_bool()) return fail("autoclose must be a boolean");
  return v->as_bool();
}

// The code of py and lua: any string, the empty one included.
Result<std::string> code_arg(const json::Object& args) {
  const json::Value* v = given(args, "code");
  if (v == nullptr) return fail("missing required argument code");
  const json::String* s = v->if_string();
  if (s == nullptr) return fail("code must be a string");
  return Result<std::string>(boost::system::in_place_value, s->view());
}

std::string mismatch(const KernelModel& m, std::string_view wanted) {
  return fmt::format(
      "kernel {} uses {}, not {}; select a matching kernel with use_kernel or create", m.id,
      m.language, wanted);
}

// What a py or lua call that went through auto_create shows first.
json::Value creation_note(const KernelModel& m) {
  return text_item(fmt::format("created kernel {} language={}\n", m.id, m.language));
}

std::string session_gone(const std::string& kernel) {
  return fmt::format("the MCP session ended; kernel {} was stopped", kernel);
}

}  // namespace

// Defaults and specifications

Defaults read_defaults(const json::Value* tolvar) {
  Defaults d;
  if (tolvar == nullptr || !tolvar->is_object()) return d;
  if (const json::Value* v = tolvar->find("cwd"); v != nullptr && v->is_string()) {
    d.cwd = std::string(*v->as_string());
  }
  if (const json::Value* v = tolvar->find("env"); v != nullptr && v->is_object()) {
    d.env = *v->if_object();
  }
  if (const json::Value* v = tolvar->find("startup"); v != nullptr && v->is_string()) {
    d.startup = std::string(*v->as_string());
  }
  if (const json::Value* v = tolvar->find("quiet"); v != nullptr && v->is_bool()) {
    d.quiet = *v->as_bool();
  }
  return d;
}

json::Object create_spec(const std::optional<std::string>& path, const Defaults& defaults,
                         std::string_view language) {
  json::Object spec;
  if (language == "luau") spec.push_back("name", "luau");
  if (path) spec.push_back("path", *path);
  spec.push_back("launcher", "mcp");
  if (defaults.cwd) spec.push_back("cwd", *defaults.cwd);
  if (defaults.env) spec.push_back("appendenv", *defaults.env);
  return spec;
}

// Kernel choice

Result<KernelModel> resolve_among(const std::vector<KernelModel>& models, std::string_view selector,
                                  bool live) {
  std::vector<const KernelModel*> found;
  for (const auto& m : models) {
    if (m.id == selector) found.push_back(&m);
  }
  if (found.empty()) {
    for (const auto& m : models) {
      if (m.path == selector && (!live || is_live(m))) found.push_back(&m);
    }
  }
  if (found.empty()) {
    for (const auto& m : models) {
      if (m.id.starts_with(selector)) found.push_back(&m);
    }
  }
  if (found.empty()) return fail(fmt::format("no kernel matching {}", platform::quoted(selector)));
  if (found.size() > 1) {
    return fail(fmt::format("kernel selector {} is ambiguous", platform::quoted(selector)));
  }
  const KernelModel& m = *found.front();
  if (live && !is_live(m)) return fail(fmt::format("kernel {} is {}", m.id, m.execution_state));
  return m;
}

Result<std::optional<KernelModel>> bound_among(const std::vector<KernelModel>& models,
                                               std::string_view dialog) {
  std::optional<KernelModel> found;
  for (const auto& m : models) {
    if (!is_live(m) || m.path != dialog) continue;
    if (found) {
      return fail(
          fmt::format("more than one live kernel is bound to {}", platform::quoted(dialog)));
    }
    found = m;
  }
  return found;
}

awaitable<Result<KernelModel>> resolve_kernel(const AppState& state, std::string_view selector,
                                              bool live) {
  auto models = co_await registry::kernel_models(state);
  co_return resolve_among(models, selector, live);
}

awaitable<Result<std::optional<KernelModel>>> bound_kernel(const AppState& state,
                                                           std::string_view dialog) {
  auto models = co_await registry::kernel_models(state);
  co_return bound_among(models, dialog);
}

// Sessions

Mcp::Mcp(std::chrono::steady_clock::duration startup_limit) : startup_limit_(startup_limit) {}

awaitable<void> Mcp::add_connections(std::vector<KernelModel>& models) const {
  std::unordered_map<std::string, std::uint64_t> counts;
  {
    auto held = co_await sessions_lock_.read();
    for (const auto& [id, s] : sessions_) {
      if (s.current) ++counts[*s.current];
    }
  }
  for (auto& m : models) {
    auto it = counts.find(m.id);
    if (it != counts.end()) m.connections += it->second;
  }
}

awaitable<std::string> Mcp::initialize_session(std::optional<std::string> given,
                                               std::string version, Defaults defaults) {
  auto held = co_await sessions_lock_.write();
  if (given) {
    auto it = sessions_.find(*given);
    if (it != sessions_.end()) {
      it->second.version = std::move(version);
      it->second.defaults = std::move(defaults);
      co_return *given;
    }
  }
  std::string id = platform::uuid_v4_hex();
  McpSession s;
  s.defaults = std::move(defaults);
  s.version = std::move(version);
  sessions_.emplace(id, std::move(s));
  co_return id;
}

awaitable<std::optional<std::string>> Mcp::version_of(const std::string& session) {
  auto held = co_await sessions_lock_.read();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return std::nullopt;
  co_return it->second.version;
}

awaitable<std::optional<McpSession>> Mcp::remove_session(const std::string& session) {
  auto held = co_await sessions_lock_.write();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return std::nullopt;
  std::optional<McpSession> out(std::move(it->second));
  sessions_.erase(it);
  co_return out;
}

awaitable<std::optional<Mcp::Begun>> Mcp::begin_request(const std::string& session,
                                                        const std::string& key) {
  auto value = platform::async::watch_channel(false);
  auto held = co_await sessions_lock_.write();
  const std::uint64_t serial = ++next_serial_;
  auto it = sessions_.find(session);
  if (it != sessions_.end()) {
    // Replacing a running call's entry would cancel it unasked and leave the new one
    // uncancellable.
    if (it->second.inflight.contains(key)) co_return std::nullopt;
    it->second.inflight.emplace(key, Inflight{std::nullopt, std::move(value.first), serial});
  }
  co_return Begun{std::move(value.second), serial};
}

awaitable<void> Mcp::end_request(const std::string& session, const std::string& key,
                                 std::uint64_t serial) {
  auto held = co_await sessions_lock_.write();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return;
  auto entry = it->second.inflight.find(key);
  if (entry != it->second.inflight.end() && entry->second.serial == serial) {
    it->second.inflight.erase(entry);
  }
}

awaitable<std::optional<std::string>> Mcp::cancel_request(const std::string& session,
                                                          const std::string& key) {
  auto held = co_await sessions_lock_.write();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return std::nullopt;
  auto entry = it->second.inflight.find(key);
  if (entry == it->second.inflight.end()) co_return std::nullopt;
  entry->second.cancel.send(true);
  co_return entry->second.kernel;
}

awaitable<bool> Mcp::bind_request(const std::string& session, const std::string& key,
                                  const std::string& kernel) {
  auto held = co_await sessions_lock_.write();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return false;
  auto entry = it->second.inflight.find(key);
  if (entry == it->second.inflight.end()) co_return false;
  entry->second.kernel = kernel;
  co_return true;
}

awaitable<void> Mcp::select(const std::string& session, const std::string& kernel) {
  auto held = co_await sessions_lock_.write();
  auto it = sessions_.find(session);
  if (it != sessions_.end()) it->second.current = kernel;
}

awaitable<std::optional<std::string>> Mcp::current(const std::string& session) {
  auto held = co_await sessions_lock_.read();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return std::nullopt;
  co_return it->second.current;
}

awaitable<Defaults> Mcp::defaults(const std::string& session) {
  auto held = co_await sessions_lock_.read();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return Defaults{};
  co_return it->second.defaults;
}

awaitable<bool> Mcp::record_made(const std::string& session, const std::string& kernel,
                                 bool autoclose, bool make_current) {
  auto held = co_await sessions_lock_.write();
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return false;
  it->second.made[kernel] = autoclose;
  if (make_current) it->second.current = kernel;
  co_return true;
}

awaitable<void> Mcp::clear_kernel(const std::string& kernel) {
  auto held = co_await sessions_lock_.write();
  for (auto& [id, s] : sessions_) {
    if (s.current == kernel) s.current.reset();
    s.made.erase(kernel);
  }
}

// Kernel choice with the state

awaitable<Result<KernelModel>> Mcp::selected(const AppState& state, const std::string& session,
                                             std::optional<std::string> selector, bool live) {
  if (!selector) {
    selector = co_await current(session);
    if (!selector) co_return fail("no current kernel: call create or use_kernel first");
  }
  const std::string& named = *selector;
  co_return co_await resolve_kernel(state, named, live);
}

awaitable<Result<std::pair<KernelModel, bool>>> Mcp::get_or_create(
    const AppState& state, const std::string& dialog, const Defaults& defaults,
    std::optional<std::string> language) {
  auto held = co_await create_lock_.lock();
  auto bound = co_await bound_kernel(state, dialog);
  if (!bound) co_return bound.error();
  if (*bound) {
    const KernelModel& m = **bound;
    if (language && *language != m.language) co_return fail(mismatch(m, *language));
    co_return std::pair<KernelModel, bool>(m, false);
  }
  const std::optional<std::string> path(dialog);
  const std::string lang = language.value_or("python");
  json::Object spec = create_spec(path, defaults, lang);
  auto created = co_await state.kernels->create(std::move(spec));
  if (!created) co_return fail(created.error().message());
  co_return std::pair<KernelModel, bool>(std::move(*created), true);
}

// Execution

namespace {

using Ran = mux::Result<std::vector<session::Msg>>;

constexpr auto settle_limit = std::chrono::seconds(10);

Failure cancelled() {
  return fail("request cancelled");
}

// Every way a call is cancelled before its code was sent leaves the same line.
Failure cancelled_before(const Tracked& tracked) {
  fmt::print(stderr, "MCP request {} cancelled before execution\n", tracked.key);
  return cancelled();
}

// The execution of a tracked call, run as its own task so that it can outlive a cancel.
awaitable<void> run_execution(std::shared_ptr<mux::KernelMux> mux, std::string code,
                              std::optional<std::int64_t> priority,
                              platform::async::OneshotSender<Ran> done) {
  auto ran = co_await mux->execute(std::move(code), priority);
  done.send(std::move(ran));
}

// Keeps the run lock of a cancelled call until its kernel is idle for it (the interrupt has
// landed) or the limit passes; then the execution is abandoned.
awaitable<void> settle(platform::async::TaskHandle execution,
                       platform::async::OneshotReceiver<Ran> done,
                       platform::async::MutexGuard running) {
  auto finished = co_await platform::async::within(done.receive(), settle_limit);
  if (!finished) execution.abort();
  running.unlock();
}

// Aborts a task its owner no longer waits for, unless handed on.
struct AbortOnDrop {
  platform::async::TaskHandle task;
  ~AbortOnDrop() {
    if (task) task.abort();
  }
};

}  // namespace

awaitable<Result<json::Value>> Mcp::execute_kernel(std::optional<std::int64_t> priority,
                                                   const AppState& state, const KernelModel& kernel,
                                                   std::string code, Tracked* tracked) {
  using namespace asio::experimental::awaitable_operators;
  auto found = co_await state.kernels->get(kernel.id);
  if (!found) co_return fail("kernel disappeared");
  if (tracked == nullptr) {
    auto running = co_await found->run_lock().lock();
    auto ran = co_await found->mux()->execute(std::move(code), priority);
    if (!ran) co_return fail(ran.error().message());
    co_return tool_result(render_output(*ran), false);
  }

  if (tracked->cancel.borrow()) co_return cancelled_before(*tracked);
  platform::async::MutexGuard running;
  {
    auto locking = found->run_lock().lock();
    auto changing = tracked->cancel.changed();
    auto first = co_await (std::move(locking) || std::move(changing));
    if (first.index() == 1) co_return cancelled_before(*tracked);
    running = std::move(std::get<0>(first));
  }
  if (tracked->cancel.borrow()) co_return cancelled_before(*tracked);
  const bool bound = co_await bind_request(tracked->session, tracked->key, kernel.id);
  if (!bound || tracked->cancel.borrow()) co_return cancelled_before(*tracked);

  auto channel = platform::async::oneshot<Ran>();
  auto executor = co_await asio::this_coro::executor;
  AbortOnDrop execution{platform::async::spawn_task(
      executor, run_execution(found->mux(), std::move(code), priority, std::move(channel.first)))};
  platform::async::OneshotReceiver<Ran> done = std::move(channel.second);
  auto finishing = done.receive();
  auto changing = tracked->cancel.changed();
  auto first = co_await (std::move(finishing) || std::move(changing));
  if (first.index() == 1) {
    fmt::print(stderr, "MCP request {} cancelled during execution\n", tracked->key);
    platform::async::TaskHandle handed = std::move(execution.task);
    execution.task = platform::async::TaskHandle();
    auto settling = settle(std::move(handed), std::move(done), std::move(running));
    platform::async::spawn_task(executor, std::move(settling));
    co_return cancelled();
  }
  auto& received = std::get<0>(first);
  if (!received) co_return fail("kernel channels closed during execution");
  Ran& ran = *received;
  if (!ran) co_return fail(ran.error().message());
  co_return tool_result(render_output(*ran), false);
}

awaitable<Result<json::Array>> Mcp::run_startup(const AppState& state, const std::string& kernel,
                                                const Defaults& defaults) {
  if (!defaults.startup) co_return json::Array();
  auto found = co_await state.kernels->get(kernel);
  if (!found) co_return fail("kernel disappeared");
  if (found->language() != "python") co_return json::Array();
  std::optional<Ran> ran =
      co_await platform::async::within(found->mux()->execute(*defaults.startup), startup_limit_);
  if (!ran) {
    // Hung startup code would hold the session's first call for ever: it counts as failed.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(startup_limit_).count();
    co_await discard(state, kernel);
    co_return fail(fmt::format(
        "startup failed; the kernel was stopped:\nstartup code did not finish within {} s",
        seconds));
  }
  if (!*ran) co_return fail(ran->error().message());
  const std::vector<session::Msg>& msgs = **ran;
  const bool raised = std::any_of(
      msgs.begin(), msgs.end(), [](const session::Msg& m) { return m.msg.msg_type() == "error"; });
  if (raised) {
    co_await discard(state, kernel);
    std::string text;
    for (const json::Value& item : render_output(msgs)) {
      const json::Value* t = item.find("text");
      if (t == nullptr || !t->is_string()) continue;
      if (!text.empty()) text += '\n';
      text += *t->as_string();
    }
    co_return fail("startup failed; the kernel was stopped:\n" + text);
  }
  if (defaults.quiet) co_return json::Array();
  co_return render_output(msgs);
}

awaitable<void> Mcp::discard(const AppState& state, const std::string& kernel) {
  const bool removed = co_await state.kernels->remove(kernel);
  if (removed) co_await clear_kernel(kernel);
}

// Tools

struct Mcp::AutoCreated {
  KernelModel model;
  // The creation note and the startup output, for the call that created the kernel only.
  std::optional<json::Array> prefix;
};

awaitable<Result<json::Value>> Mcp::call_tool(const AppState& state, const std::string& session,
                                              const std::string& name, const json::Object& args,
                                              Tracked* tracked) {
  if (name == "list_kernels") co_return co_await list_kernels(state, session);
  if (name == "create") co_return co_await create(state, session, args);
  if (name == "py") co_return co_await execute(state, session, "python", args, tracked);
  if (name == "lua") co_return co_await execute(state, session, "luau", args, tracked);
  if (name == "restart") co_return co_await restart(state, session, args);
  if (name == "use_kernel") {
    auto selector = required_arg(args, "kernel");
    if (!selector) co_return selector.error();
    const std::string& named = *selector;
    auto m = co_await resolve_kernel(state, named, true);
    if (!m) co_return m.error();
    co_await select(session, m->id);
    std::string where = m->path ? fmt::format(" ({})", *m->path) : std::string();
    co_return text_result(
        fmt::format("current kernel {}{} language={}", m->id, where, m->language));
  }
  if (name == "delete_kernel" || name == "interrupt") {
    auto selector = arg(args, "kernel");
    if (!selector) co_return selector.error();
    auto m = co_await selected(state, session, std::move(*selector), false);
    if (!m) co_return m.error();
    if (name == "interrupt") {
      const bool sent = co_await state.kernels->interrupt(m->id);
      if (!sent) co_return fail("kernel disappeared");
      co_return text_result(fmt::format("interrupt sent to kernel {}", m->id));
    }
    const bool removed = co_await state.kernels->remove(m->id);
    if (!removed) co_return fail("kernel disappeared");
    co_await clear_kernel(m->id);
    co_return text_result(fmt::format("deleted kernel {}", m->id));
  }
  co_return fail(fmt::format("unknown tool {}", platform::quoted(name)));
}

awaitable<Result<json::Value>> Mcp::call_scoped_tool(const AppState& state,
                                                     const std::string& dialog,
                                                     const std::string& name,
                                                     const json::Object& args) {
  if (name == "py" || name == "lua") {
    auto code = code_arg(args);
    if (!code) co_return code.error();
    const std::optional<std::string> language(name == "py" ? "python" : "luau");
    const Defaults none;
    auto got = co_await get_or_create(state, dialog, none, language);
    if (!got) co_return got.error();
    const KernelModel& m = got->first;
    const std::optional<std::int64_t> priority(1);
    co_return co_await execute_kernel(priority, state, m, std::move(*code));
  }
  if (name == "interrupt") {
    auto bound = co_await bound_kernel(state, dialog);
    if (!bound) co_return bound.error();
    if (!*bound) {
      co_return fail(fmt::format("no running kernel is bound to {}", platform::quoted(dialog)));
    }
    const std::string id = (*bound)->id;
    const bool sent = co_await state.kernels->interrupt(id);
    if (!sent) co_return fail("kernel disappeared");
    co_return text_result(fmt::format("interrupt sent to kernel {}", id));
  }
  co_return fail(fmt::format("unknown tool {}", platform::quoted(name)));
}

awaitable<Result<json::Value>> Mcp::list_kernels(const AppState& state,
                                                 const std::string& session) {
  auto cur = co_await current(session);
  auto models = co_await registry::kernel_models(state);
  if (models.empty()) co_return text_result("no kernels");
  std::sort(models.begin(), models.end(),
            [](const KernelModel& a, const KernelModel& b) { return a.id < b.id; });
  std::string text;
  for (const auto& m : models) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{}  {}  language={}  connections={}", m.id, m.execution_state, m.language,
                        m.connections);
    if (m.path) text += fmt::format("  dlgname={}", *m.path);
    if (cur == m.id) text += "  <- current";
  }
  co_return text_result(std::move(text));
}

awaitable<Result<json::Value>> Mcp::create(const AppState& state, const std::string& session,
                                           const json::Object& args) {
  auto dialog = required_arg(args, "dlgname");
  if (!dialog) co_return dialog.error();
  auto autoclose = bool_arg(args);
  if (!autoclose) co_return autoclose.error();
  auto language = arg(args, "language");
  if (!language) co_return language.error();
  if (*language && **language != "python" && **language != "luau") {
    co_return fail("language must be python or luau");
  }
  const Defaults defaults = co_await this->defaults(session);
  auto got = co_await get_or_create(state, *dialog, defaults, std::move(*language));
  if (!got) co_return got.error();
  const KernelModel& m = got->first;
  const bool created = got->second;
  json::Array items;
  items.push_back(
      text_item(fmt::format("{} kernel {} for {} language={}",
                            created ? "created" : "using existing", m.id, *dialog, m.language)));
  if (created) {
    // Nothing else would ever stop a kernel made here whose creation could not be finished.
    auto startup = co_await run_startup(state, m.id, defaults);
    if (!startup) {
      co_await discard(state, m.id);
      co_return startup.error();
    }
    for (json::Value& item : *startup) items.push_back(std::move(item));
    const bool close = autoclose->value_or(true);
    const bool recorded = co_await record_made(session, m.id, close, false);
    if (!recorded && close) {
      co_await discard(state, m.id);
      co_return fail(session_gone(m.id));
    }
  }
  co_await select(session, m.id);
  co_return tool_result(std::move(items), false);
}

awaitable<Result<json::Value>> Mcp::restart(const AppState& state, const std::string& session,
                                            const json::Object& args) {
  auto selector = arg(args, "kernel");
  if (!selector) co_return selector.error();
  auto m = co_await selected(state, session, std::move(*selector), false);
  if (!m) co_return m.error();
  const std::string id = m->id;
  auto restarted = co_await state.kernels->restart(id);
  if (!restarted) co_return fail("kernel disappeared");
  if (!*restarted) co_return fail(restarted->error().message());
  json::Array items;
  items.push_back(text_item(fmt::format("restarted kernel {}", id)));
  bool made = false;
  {
    auto held = co_await sessions_lock_.read();
    auto it = sessions_.find(session);
    made = it != sessions_.end() && it->second.made.contains(id);
  }
  if (made) {
    const Defaults defaults = co_await this->defaults(session);
    auto startup = co_await run_startup(state, id, defaults);
    if (!startup) co_return startup.error();
    for (json::Value& item : *startup) items.push_back(std::move(item));
  }
  co_return tool_result(std::move(items), false);
}

awaitable<Result<json::Value>> Mcp::execute(const AppState& state, const std::string& session,
                                            std::string_view language, const json::Object& args,
                                            Tracked* tracked) {
  auto code = code_arg(args);
  if (!code) co_return code.error();
  auto dialog = arg(args, "dlgname");
  if (!dialog) co_return dialog.error();

  std::optional<KernelModel> chosen;
  std::optional<json::Array> prefix;
  if (*dialog) {
    const std::string& named = **dialog;
    auto bound = co_await bound_kernel(state, named);
    if (!bound) co_return bound.error();
    if (!*bound) {
      co_return fail(fmt::format("no running kernel is bound to {}; call create first",
                                 platform::quoted(named)));
    }
    chosen = std::move(**bound);
  } else {
    auto cur = co_await current(session);
    if (cur) {
      auto m = co_await selected(state, session, std::nullopt, true);
      if (!m) co_return m.error();
      chosen = std::move(*m);
    } else {
      auto made = co_await auto_create(state, session, language);
      if (!made) co_return made.error();
      chosen = std::move(made->model);
      prefix = std::move(made->prefix);
    }
  }
  if (chosen->language != language) co_return fail(mismatch(*chosen, language));

  auto result = co_await execute_kernel(std::nullopt, state, *chosen, std::move(*code), tracked);
  if (!result) co_return result.error();
  if (prefix) {
    json::Array* content = result->find("content")->if_array();
    content->insert(content->begin(), prefix->begin(), prefix->end());
  }
  co_return std::move(*result);
}

awaitable<Result<Mcp::AutoCreated>> Mcp::auto_create(const AppState& state,
                                                     const std::string& session,
                                                     std::string_view language) {
  std::shared_ptr<platform::async::Mutex> lock;
  {
    auto held = co_await sessions_lock_.read();
    auto it = sessions_.find(session);
    if (it != sessions_.end()) lock = it->second.create_lock;
  }
  if (!lock) co_return fail("the MCP session ended");
  auto creating = co_await lock->lock();

  auto cur = co_await current(session);
  if (cur) {
    // Another call of this session made or chose a kernel meanwhile. This call waited on that
    // creation, so it carries the note too (not the startup output, which went to the maker).
    const std::string& named = *cur;
    auto m = co_await resolve_kernel(state, named, true);
    if (!m) co_return m.error();
    json::Array prefix;
    prefix.push_back(creation_note(*m));
    co_return AutoCreated{std::move(*m), std::move(prefix)};
  }
  const Defaults defaults = co_await this->defaults(session);
  const std::optional<std::string> no_path;
  json::Object spec = create_spec(no_path, defaults, language);
  auto created = co_await state.kernels->create(std::move(spec));
  if (!created) co_return fail(created.error().message());
  const std::string id = created->id;
  auto startup = co_await run_startup(state, id, defaults);
  if (!startup) {
    co_await discard(state, id);
    co_return startup.error();
  }
  const bool recorded = co_await record_made(session, id, true, true);
  if (!recorded) {
    co_await discard(state, id);
    co_return fail(session_gone(id));
  }
  json::Array prefix;
  prefix.push_back(creation_note(*created));
  for (json::Value& item : *startup) prefix.push_back(std::move(item));
  co_return AutoCreated{std::move(*created), std::move(prefix)};
}

}  // namespace tolvar::mcp
