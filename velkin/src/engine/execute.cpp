// One execute_request from "busy" to "idle", on a task of its own beside the shell.

#include <utility>

#include "engine/fields.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
using transport::Inbound;

// What an execute_reply holds besides the error's texts (status, count, an empty payload).
constexpr std::size_t reply_fields_room = 64 << 10;

json::Value error_content(const language::LanguageError& err) {
  json::Value traceback = json::Value::array();
  for (const auto& line : err.traceback) traceback.push_back(line);
  json::Object error;
  error.push_back("ename", err.ename);
  error.push_back("evalue", err.evalue);
  error.push_back("traceback", std::move(traceback));
  return json::Value(std::move(error));
}

struct Prepared {
  json::Value reply;
  bool errored = false;
};

// Everything between "busy" and the reply: execute_input, the language's run with its output,
// then the result or the error; gives the reply content.
asio::awaitable<Result<Prepared>> execute(const ShellServices& svc, const Inbound& in,
                                          language::ExecutionInterrupt interrupt) {
  const json::Value& content = in.message.content;
  language::ExecuteRequest req;
  req.code = fields::text(content, "code");
  req.silent = fields::flag(content, "silent", false);
  req.store_history = fields::flag(content, "store_history", true);
  if (const json::Value* ue = content.find("user_expressions")) req.user_expressions = *ue;
  req.allow_stdin = fields::flag(content, "allow_stdin", true);
  const bool silent = req.silent;

  if (auto r = co_await status(svc.iopub, svc.wire, in.message, "busy"); !r) co_return r.error();
  if (!silent) {
    json::Object input;
    input.push_back("code", req.code);
    input.push_back("execution_count",
                    svc.session->execution_count_for(req.store_history, req.silent));
    // The echo of code near the cap may pass it with its headers: told, not sent, as an output
    // would be, so that the cell still runs and is answered.
    const auto echo = svc.wire.message("execute_input", json::Value(std::move(input)), &in.message);
    auto r = co_await publish_output(svc.iopub, svc.wire, echo, in.message);
    if (!r) co_return r.error();
  }

  auto ctx = svc.output_context(in.message, in.identity, silent, std::move(interrupt));
  auto outcome = co_await svc.session->execute(std::move(req), ctx);
  if (!outcome) co_return outcome.error();
  co_await ctx.flush();  // the language's output goes out before its result and reply

  Prepared out;
  json::Object reply;
  if (outcome->error) {
    auto msg = svc.wire.message("error", error_content(*outcome->error), &in.message);
    auto frames = svc.wire.encode(msg);
    if (!frames) co_return Error(frames.error().message());
    // Cut, not replaced: the cell must still be seen to fail, and the start of the error's texts
    // is what tells why. The reply repeats them, hence the room kept for its own fields.
    if (transport::encoded_size(*frames) > transport::message_cap - reply_fields_room) {
      outcome->error = cut_error(std::move(*outcome->error));
      msg = svc.wire.message("error", error_content(*outcome->error), &in.message);
      frames = svc.wire.encode(msg);
      if (!frames) co_return Error(frames.error().message());
    }
    if (auto r = co_await svc.iopub.publish_encoded(std::move(*frames)); !r) co_return r.error();
    auto& err = *outcome->error;
    json::Value traceback = json::Value::array();
    for (auto& line : err.traceback) traceback.push_back(std::move(line));
    reply.push_back("status", "error");
    reply.push_back("execution_count", outcome->execution_count);
    reply.push_back("ename", std::move(err.ename));
    reply.push_back("evalue", std::move(err.evalue));
    reply.push_back("traceback", std::move(traceback));
    out.errored = true;
  } else {
    if (!silent && outcome->result) {
      json::Object result;
      result.push_back("execution_count", outcome->execution_count);
      result.push_back("data", std::move(*outcome->result));
      result.push_back("metadata", std::move(outcome->result_metadata));
      auto msg = svc.wire.message("execute_result", json::Value(std::move(result)), &in.message);
      if (auto r = co_await publish_output(svc.iopub, svc.wire, msg, in.message); !r) {
        co_return r.error();
      }
    }
    reply.push_back("status", "ok");
    reply.push_back("execution_count", outcome->execution_count);
    reply.push_back("user_expressions", std::move(outcome->user_expressions));
    reply.push_back("payload", std::move(outcome->payload));
  }
  out.reply = json::Value(std::move(reply));
  co_return out;
}

// Tells the shell of the failure and waits until it has recorded it (or has ended).
asio::awaitable<void> report_failure(const platform::async::Sender<ExecutionFailed>& failed) {
  auto tx_rx = platform::async::oneshot<bool>();
  auto recorded = std::move(tx_rx.second);
  ExecutionFailed notice{std::move(tx_rx.first)};
  auto sent = co_await failed.send(std::move(notice));
  if (sent.sent()) (void)co_await recorded.receive();
}

}  // namespace

asio::awaitable<Result<ExecutionDone>> run_execution(
    ShellServices svc, Inbound in, language::ExecutionInterrupt interrupt,
    platform::async::Sender<ExecutionFailed> failed) {
  ExecutionDone done;
  done.msg_id = fields::msg_id(in.message);
  done.stop_on_error = fields::flag(in.message.content, "stop_on_error", true);
  auto prepared = co_await execute(svc, in, std::move(interrupt));
  if (!prepared) co_return prepared.error();
  done.errored = prepared->errored;
  if (done.errored && done.stop_on_error) co_await report_failure(failed);
  co_await deliver_reply(svc.wire, in.reply, "execute_reply", std::move(prepared->reply),
                         in.message);
  if (auto r = co_await status(svc.iopub, svc.wire, in.message, "idle"); !r) co_return r.error();
  co_return done;
}

}  // namespace velkin::engine
