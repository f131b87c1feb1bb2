// The three senders every part of the engine publishes and replies with, and the iopub message
// of each output event.

#include <utility>
#include <variant>

#include "velkin/engine.hpp"

namespace velkin::engine {

namespace json = platform::json;

asio::awaitable<Result<void>> send_iopub(const transport::Iopub& iopub, const wire::Session& wire,
                                         std::string_view msg_type, json::Value content,
                                         const wire::Message& parent) {
  auto msg = wire.message(msg_type, std::move(content), &parent);
  co_return co_await iopub.publish(msg);
}

asio::awaitable<Result<void>> status(const transport::Iopub& iopub, const wire::Session& wire,
                                     const wire::Message& parent, std::string_view state) {
  json::Object content;
  content.push_back("execution_state", json::Value(state));
  // Never waits for room: a request answered beside a cell whose output waits for a slow client
  // sends its reply at once.
  co_return iopub.publish_status(wire.message("status", json::Value(std::move(content)), &parent));
}

asio::awaitable<Result<void>> send_reply(const wire::Session& wire,
                                         const transport::ReplySink& sink,
                                         std::string_view msg_type, json::Value content,
                                         const wire::Message& parent) {
  auto frames = wire.encode(wire.message(msg_type, std::move(content), &parent));
  if (!frames) co_return Error(frames.error().message());
  co_return co_await sink.send(std::move(*frames));
}

asio::awaitable<void> deliver_reply(const wire::Session& wire, const transport::ReplySink& sink,
                                    std::string_view msg_type, json::Value content,
                                    const wire::Message& parent) {
  (void)co_await send_reply(wire, sink, msg_type, std::move(content), parent);
}

std::string reply_type(std::string_view msg_type) {
  constexpr std::string_view from = "_request";
  std::string out;
  out.reserve(msg_type.size());
  for (std::size_t pos = 0;;) {
    const std::size_t at = msg_type.find(from, pos);
    if (at == std::string_view::npos) {
      out.append(msg_type.substr(pos));
      return out;
    }
    out.append(msg_type.substr(pos, at - pos));
    out.append("_reply");
    pos = at + from.size();
  }
}

namespace {

// "data", "metadata" and "transient" of a display content, {} where absent.
json::Value display_content(const json::Value& content) {
  json::Object out;
  for (const char* key : {"data", "metadata", "transient"}) {
    const json::Value* v = content.is_object() ? content.find(key) : nullptr;
    out.push_back(key, v ? *v : json::Value::object());
  }
  return json::Value(std::move(out));
}

}  // namespace

wire::Message event_message(const wire::Session& wire, const wire::Message& parent,
                            language::LanguageEvent event) {
  namespace ev = language::event;
  if (auto* s = std::get_if<ev::Stream>(&event)) {
    json::Object content;
    content.push_back("name", std::move(s->name));
    content.push_back("text", std::move(s->text));
    return wire.message("stream", json::Value(std::move(content)), &parent);
  }
  if (auto* d = std::get_if<ev::Display>(&event)) {
    const json::Value* type = d->content.find("type");
    const json::Value* update = d->content.find("update");
    wire::Message msg;
    if (type && type->as_string() == "clear_output") {
      const json::Value* wait = d->content.find("wait");
      json::Object content;
      content.push_back("wait", wait && wait->as_bool() ? *wait->as_bool() : false);
      msg = wire.message("clear_output", json::Value(std::move(content)), &parent);
    } else {
      const bool is_update = update && update->as_bool() == true;
      msg = wire.message(is_update ? "update_display_data" : "display_data",
                         display_content(d->content), &parent);
    }
    msg.buffers = std::move(d->buffers);
    return msg;
  }
  auto& m = std::get<ev::Message>(event);
  auto msg = wire.message(m.msg_type, std::move(m.content), &parent);
  if (auto* meta = m.metadata.if_object()) msg.metadata = std::move(*meta);
  msg.buffers = std::move(m.buffers);
  if (m.topic) msg.identities.push_back(std::move(*m.topic));
  return msg;
}

}  // namespace velkin::engine
