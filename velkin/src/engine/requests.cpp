// Shell requests other than execute_request: each answered by the language or by the engine,
// the language's ones framed by busy and idle. Also the check for required content keys.

#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/fields.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
using transport::Inbound;

struct Required {
  std::string_view msg_type;
  std::array<std::string_view, 2> keys;  // empty names are unused places
};

constexpr Required required_keys[] = {
    {"execute_request", {"code", ""}},
    {"complete_request", {"code", "cursor_pos"}},
    {"inspect_request", {"code", "cursor_pos"}},
    {"is_complete_request", {"code", ""}},
    {"history_request", {"hist_access_type", ""}},
};

// What the error reply of each type carries beyond the error itself, so that a client reading
// the usual keys of that reply finds them.
void add_missing_extras(json::Object& content, std::string_view msg_type,
                        std::uint64_t execution_count) {
  if (msg_type == "execute_request") {
    content.push_back("execution_count", execution_count);
    content.push_back("user_expressions", json::Value::object());
    content.push_back("payload", json::Value::array());
  } else if (msg_type == "complete_request") {
    content.push_back("matches", json::Value::array());
    content.push_back("cursor_start", 0);
    content.push_back("cursor_end", 0);
    content.push_back("metadata", json::Value::object());
  } else if (msg_type == "inspect_request") {
    content.push_back("found", false);
    content.push_back("data", json::Value::object());
    content.push_back("metadata", json::Value::object());
  } else if (msg_type == "history_request") {
    content.push_back("history", json::Value::array());
  } else if (msg_type == "is_complete_request") {
    content.push_back("indent", "");
  }
}

// busy, the language's answer as the reply, idle.
asio::awaitable<Result<void>> framed_reply(const ShellServices& svc, const Inbound& in,
                                           std::string_view reply_msg_type,
                                           asio::awaitable<Result<json::Value>> answer) {
  if (auto r = co_await status(svc.iopub, svc.wire, in.message, "busy"); !r) co_return r;
  auto content = co_await std::move(answer);
  if (!content) co_return content.error();
  co_await deliver_reply(svc.wire, in.reply, reply_msg_type, std::move(*content), in.message);
  co_return co_await status(svc.iopub, svc.wire, in.message, "idle");
}

Result<json::Value> kernel_info_content(const ShellServices& svc) {
  auto info = svc.session->kernel_info();
  if (!info) return info.error();
  json::Object content;
  content.push_back("status", "ok");
  content.push_back("protocol_version", "5.3");
  content.push_back("implementation", std::move(info->implementation));
  content.push_back("implementation_version", std::move(info->implementation_version));
  content.push_back("banner", std::move(info->banner));
  content.push_back("language_info", std::move(info->language_info));
  content.push_back("help_links", json::Value::array());
  content.push_back("debugger", false);
  json::Value features = json::Value::array();
  if (svc.subshells) features.push_back("kernel subshells");
  content.push_back("supported_features", std::move(features));
  return json::Value(std::move(content));
}

// A comm message goes to the language with a context of its own; whatever the language publishes
// through it is out before the next request is served.
asio::awaitable<Result<void>> comm_message(const ShellServices& svc, const Inbound& in,
                                           std::string msg_type) {
  auto ctx = svc.output_context(in.message, std::nullopt, false, language::ExecutionInterrupt());
  language::LanguageMessage message{std::move(msg_type), in.message.content, in.message.buffers};
  auto handled = co_await svc.session->message(std::move(message), ctx);
  if (!handled) co_return handled.error();
  co_await ctx.flush();
  co_return Result<void>();
}

}  // namespace

std::vector<std::string_view> missing_fields(const wire::Message& request) {
  std::vector<std::string_view> missing;
  const json::Value* type = request.header.find("msg_type");
  const auto msg_type = type ? type->as_string() : std::nullopt;
  if (!msg_type) return missing;
  for (const auto& req : required_keys) {
    if (req.msg_type != *msg_type) continue;
    for (std::string_view key : req.keys) {
      if (!key.empty() && !request.content.find(key)) missing.push_back(key);
    }
  }
  return missing;
}

asio::awaitable<Result<void>> reply_missing(const ShellServices& svc, const Inbound& in,
                                            std::vector<std::string_view> missing,
                                            std::uint64_t execution_count) {
  const std::string msg_type = in.message.msg_type();
  const bool execute = msg_type == "execute_request";
  json::Object content;
  content.push_back("status", "error");
  content.push_back("ename", "MissingField");
  content.push_back("evalue", fmt::format("missing required fields: {}", fmt::join(missing, ", ")));
  content.push_back("traceback", json::Value::array());
  add_missing_extras(content, msg_type, execution_count);
  json::Value reply(std::move(content));
  if (execute) {
    if (auto r = co_await status(svc.iopub, svc.wire, in.message, "busy"); !r) co_return r;
    if (auto r = co_await send_iopub(svc.iopub, svc.wire, "error", reply, in.message); !r) {
      co_return r;
    }
  }
  co_await deliver_reply(svc.wire, in.reply, reply_type(msg_type), std::move(reply), in.message);
  if (execute) co_return co_await status(svc.iopub, svc.wire, in.message, "idle");
  co_return Result<void>();
}

asio::awaitable<Result<bool>> handle_shell(const ShellServices& svc, Inbound in) {
  if (auto missing = missing_fields(in.message); !missing.empty()) {
    auto r = co_await reply_missing(svc, in, std::move(missing), svc.session->execution_count());
    if (!r) co_return r.error();
    co_return false;
  }
  const std::string msg_type = in.message.msg_type();
  const json::Value& content = in.message.content;
  Result<void> done;
  // An if chain, not a switch: g++ 12 mishandles co_await inside switch cases.
  if (msg_type == "kernel_info_request") {
    if (auto r = co_await status(svc.iopub, svc.wire, in.message, "busy"); !r) co_return r.error();
    auto info = kernel_info_content(svc);
    if (!info) co_return info.error();
    co_await deliver_reply(svc.wire, in.reply, "kernel_info_reply", std::move(*info), in.message);
    done = co_await status(svc.iopub, svc.wire, in.message, "idle");
  } else if (msg_type == "complete_request") {
    language::CompleteRequest req{fields::text(content, "code"),
                                  fields::count(content, "cursor_pos")};
    done = co_await framed_reply(svc, in, "complete_reply", svc.session->complete(std::move(req)));
  } else if (msg_type == "inspect_request") {
    language::InspectRequest req{fields::text(content, "code"),
                                 fields::count(content, "cursor_pos"),
                                 fields::count(content, "detail_level")};
    done = co_await framed_reply(svc, in, "inspect_reply", svc.session->inspect(std::move(req)));
  } else if (msg_type == "is_complete_request") {
    language::IsCompleteRequest req{fields::text(content, "code")};
    done = co_await framed_reply(svc, in, "is_complete_reply",
                                 svc.session->is_complete(std::move(req)));
  } else if (msg_type == "history_request") {
    done = co_await framed_reply(svc, in, "history_reply", svc.session->history(content));
  } else if (msg_type == "comm_info_request") {
    auto info = co_await svc.session->comm_info(content);
    if (!info) co_return info.error();
    co_await deliver_reply(svc.wire, in.reply, "comm_info_reply", std::move(*info), in.message);
  } else if (msg_type == "comm_open" || msg_type == "comm_msg" || msg_type == "comm_close") {
    done = co_await comm_message(svc, in, msg_type);
  } else if (msg_type == "connect_request") {
    json::Value ports = *svc.connection;
    co_await deliver_reply(svc.wire, in.reply, "connect_reply", std::move(ports), in.message);
  } else if (msg_type == "shutdown_request") {
    json::Object reply;
    reply.push_back("status", "ok");
    reply.push_back("restart", fields::flag(content, "restart", false));
    co_await deliver_reply(svc.wire, in.reply, "shutdown_reply", json::Value(std::move(reply)),
                           in.message);
    co_return true;
  } else if (msg_type.ends_with("_request")) {
    json::Object reply;
    reply.push_back("status", "ok");
    co_await deliver_reply(svc.wire, in.reply, reply_type(msg_type), json::Value(std::move(reply)),
                           in.message);
  }
  if (!done) co_return done.error();
  co_return false;
}

}  // namespace velkin::engine
