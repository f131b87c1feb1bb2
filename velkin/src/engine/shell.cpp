// Shells: how the kernel loop starts and stops them, and the main shell's service. For now a
// shell runs each execute_request in arrival order and drops every other request.

#include <deque>
#include <utility>

#include "engine/select.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
using platform::async::Receiver;
using transport::Inbound;

bool bool_field(const json::Value& content, std::string_view key, bool fallback) {
  const json::Value* v = content.find(key);
  return v && v->as_bool() ? *v->as_bool() : fallback;
}

// busy, the language's execute, everything it queued, a reply, idle.
asio::awaitable<Result<void>> run_execute(const ShellServices& svc, Inbound in) {
  const json::Value& content = in.message.content;
  language::ExecuteRequest req;
  if (const json::Value* code = content.find("code"); code && code->as_string()) {
    req.code = std::string(*code->as_string());
  }
  req.silent = bool_field(content, "silent", false);
  req.store_history = bool_field(content, "store_history", true);
  if (const json::Value* ue = content.find("user_expressions")) req.user_expressions = *ue;
  req.allow_stdin = bool_field(content, "allow_stdin", true);

  if (auto r = co_await status(svc.iopub, svc.wire, in.message, "busy"); !r) co_return r;
  json::Object reply;
  {
    auto ctx =
        svc.output_context(in.message, in.identity, req.silent, language::ExecutionInterrupt());
    auto outcome = co_await svc.session->execute(std::move(req), ctx);
    if (!outcome) co_return outcome.error();
    co_await ctx.flush();
    reply.push_back("status", outcome->error ? "error" : "ok");
    reply.push_back("execution_count", outcome->execution_count);
  }
  // A client that left before its reply only loses that reply.
  (void)co_await send_reply(svc.wire, in.reply, "execute_reply", json::Value(std::move(reply)),
                            in.message);
  co_return co_await status(svc.iopub, svc.wire, in.message, "idle");
}

asio::awaitable<void> run_shell(ShellServices svc, Receiver<Inbound> inbound,
                                Receiver<ShellControl> control) {
  std::deque<Inbound> requests;
  std::deque<ShellControl> commands;
  for (;;) {
    if (!commands.empty()) {
      ShellControl cmd = std::move(commands.front());
      commands.pop_front();
      if (auto* release = std::get_if<shell_control::Release>(&cmd)) {
        (void)release->reply.send(false);  // nothing is ever held here
      } else if (auto* stop = std::get_if<shell_control::Stop>(&cmd)) {
        (void)co_await svc.session->shutdown();
        (void)stop->done.send(true);
        co_return;
      }
      continue;
    }
    if (!requests.empty()) {
      Inbound in = std::move(requests.front());
      requests.pop_front();
      if (in.message.msg_type() == "execute_request") {
        if (!co_await run_execute(svc, std::move(in))) co_return;
      }
      continue;
    }
    if (auto c = control.try_receive(); c.value) {
      commands.push_back(std::move(*c.value));
      continue;
    }
    if (auto r = inbound.try_receive(); r.value) {
      requests.push_back(std::move(*r.value));
      continue;
    }
    auto got = co_await detail::receive_either(inbound, control);
    if (got.first) {
      if (!*got.first) co_return;  // the kernel let go of this shell
      requests.push_back(std::move(**got.first));
    }
    if (got.second) {
      if (!*got.second) co_return;
      commands.push_back(std::move(**got.second));
    }
  }
}

}  // namespace

ShellHandle KernelServices::spawn_shell(std::shared_ptr<language::LanguageSession> session) const {
  auto [in_tx, in_rx] = platform::async::channel<Inbound>(shell_queue_bound);
  auto [ctl_tx, ctl_rx] = platform::async::channel<ShellControl>(shell_control_bound);
  ShellServices svc{std::move(session), iopub, stdin_channel, wire,      connection,
                    commands,           qmax,  hold_timeout,  subshells, executor};
  auto task = platform::async::spawn_task(
      executor, run_shell(std::move(svc), std::move(in_rx), std::move(ctl_rx)));
  return ShellHandle{std::move(in_tx), std::move(ctl_tx), std::move(task)};
}

asio::awaitable<void> stop_shell(ShellHandle handle, bool interrupt_first) {
  if (interrupt_first) {
    ShellControl interrupt = shell_control::Interrupt{};
    (void)co_await handle.control.send(std::move(interrupt));
  }
  auto done_tx_done_rx = platform::async::oneshot<bool>();
  auto done_tx = std::move(done_tx_done_rx.first);
  auto done_rx = std::move(done_tx_done_rx.second);
  ShellControl stop = shell_control::Stop{std::move(done_tx)};
  (void)co_await handle.control.send(std::move(stop));
  (void)co_await done_rx.receive();  // signalled, or dropped by a shell that has ended
  (void)co_await handle.task.join();
}

}  // namespace velkin::engine
