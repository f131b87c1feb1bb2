// Which shell serves a shell-channel request, how subshells are made, and the error answers
// for requests that no shell can serve.

#include <utility>

#include <platform/quote.hpp>
#include <platform/uuid.hpp>

#include "engine/fields.hpp"
#include "engine/subshells.hpp"

namespace velkin::engine {

namespace json = platform::json;

json::Object subshell_error(std::string_view ename, std::string_view evalue) {
  json::Object content;
  content.push_back("status", "error");
  content.push_back("ename", ename);
  content.push_back("evalue", evalue);
  content.push_back("traceback", json::Value::array());
  return content;
}

std::string quoted_subshell_id(std::string_view id) {
  return platform::quoted(id);
}

asio::awaitable<Result<void>> reply_subshell_error(const wire::Session& wire,
                                                   const transport::Iopub& iopub,
                                                   transport::Inbound in, std::string ename,
                                                   std::string evalue) {
  const std::string msg_type = in.message.msg_type();
  if (!msg_type.ends_with("_request")) co_return Result<void>();
  const bool execute = msg_type == "execute_request";
  json::Object content = subshell_error(ename, evalue);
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

asio::awaitable<Result<std::string>> create_subshell(language::Language& lang,
                                                     const KernelServices& services,
                                                     ShellTable& shells,
                                                     std::optional<std::string> requested) {
  std::string id = requested ? std::move(*requested) : platform::uuid_v4();
  if (id.empty()) co_return Error("subshell_id cannot be empty");
  if (shells.contains(id)) co_return Result<std::string>(boost::system::in_place_value, id);
  auto session = co_await lang.create_child();
  if (!session) co_return session.error();
  shells.emplace(id, services.spawn_shell(std::move(*session)));
  co_return Result<std::string>(boost::system::in_place_value, std::move(id));
}

asio::awaitable<Result<void>> route_shell(transport::Inbound in, ShellTable& shells,
                                          const RouteTable& routes, language::Language& lang,
                                          const KernelServices& services) {
  std::string target = fields::text(in.message.header, "subshell_id");
  if (!target.empty()) {
    if (!shells.contains(target)) {
      auto made = co_await create_subshell(lang, services, shells, target);
      if (!made) {
        // Named: g++ 12 mishandles temporaries handed straight to a coroutine.
        std::string ename = "SubshellCreationError";
        std::string evalue = made.error().message();
        co_return co_await reply_subshell_error(services.wire, services.iopub, std::move(in),
                                                std::move(ename), std::move(evalue));
      }
    }
  } else if (fields::is_execute(in.message)) {
    auto route = routes.find(fields::text(in.message.header, "session"));
    if (route != routes.end()) target = route->second;
  }
  auto shell = shells.find(target);
  if (shell == shells.end()) {
    co_return co_await reply_subshell_not_found(services.wire, services.iopub, std::move(in));
  }
  auto sent = co_await shell->second.inbound.send(std::move(in));
  if (sent.sent()) co_return Result<void>();
  co_return co_await reply_subshell_not_found(services.wire, services.iopub,
                                              std::move(*sent.value));
}

}  // namespace velkin::engine
