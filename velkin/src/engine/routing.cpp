// Error answers for shell requests that no shell can serve.

#include <utility>

#include <platform/unicode.hpp>

#include "engine/fields.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace json = platform::json;

std::string quoted_subshell_id(std::string_view id) {
  return platform::unicode::quoted_literal(id);
}

asio::awaitable<Result<void>> reply_subshell_error(const wire::Session& wire,
                                                   const transport::Iopub& iopub,
                                                   transport::Inbound in, std::string ename,
                                                   std::string evalue) {
  const std::string msg_type = in.message.msg_type();
  if (!msg_type.ends_with("_request")) co_return Result<void>();
  const bool execute = msg_type == "execute_request";
  json::Object content;
  content.push_back("status", "error");
  content.push_back("ename", std::move(ename));
  content.push_back("evalue", std::move(evalue));
  content.push_back("traceback", json::Value::array());
  if (execute) {
    content.push_back("execution_count", 0);
    content.push_back("user_expressions", json::Value::object());
    content.push_back("payload", json::Value::array());
  }
  json::Value reply(std::move(content));
  if (execute) {
    if (auto r = co_await status(iopub, wire, in.message, "busy"); !r) co_return r;
    if (auto r = co_await send_iopub(iopub, wire, "error", reply, in.message); !r) co_return r;
  }
  co_await deliver_reply(wire, in.reply, reply_type(msg_type), std::move(reply), in.message);
  if (execute) co_return co_await status(iopub, wire, in.message, "idle");
  co_return Result<void>();
}

asio::awaitable<Result<void>> reply_subshell_not_found(const wire::Session& wire,
                                                       const transport::Iopub& iopub,
                                                       transport::Inbound in) {
  std::string ename = "SubshellNotFound";
  std::string evalue =
      "Unknown subshell_id " + quoted_subshell_id(fields::text(in.message.header, "subshell_id"));
  co_return co_await reply_subshell_error(wire, iopub, std::move(in), std::move(ename),
                                          std::move(evalue));
}

}  // namespace velkin::engine
