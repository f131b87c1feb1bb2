// The three senders every part of the engine publishes and replies with, and the iopub message
// of each output event.

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/text.hpp"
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
  // Does not wait for the output ahead of it: a request answered beside a cell whose output waits
  // for a slow client sends its reply at once (see `Iopub::publish_status`).
  co_return co_await iopub.publish_status(
      wire.message("status", json::Value(std::move(content)), &parent));
}

asio::awaitable<Result<void>> send_reply(const wire::Session& wire,
                                         const transport::ReplySink& sink,
                                         std::string_view msg_type, json::Value content,
                                         const wire::Message& parent) {
  auto frames = wire.encode(wire.message(msg_type, std::move(content), &parent));
  if (!frames) co_return Error(frames.error().message());
  // Sent, it would end the requester's connection (with a gateway's, that of every client). An
  // error reply of its kind goes in its place, so that the requester does not wait for ever.
  if (auto fits = transport::check_size(*frames); !fits) {
    json::Object error;
    error.push_back("status", "error");
    error.push_back("ename", "ReplyTooLarge");
    error.push_back("evalue", fits.error().message());
    error.push_back("traceback", json::Value::array());
    auto told = wire.encode(wire.message(msg_type, json::Value(std::move(error)), &parent));
    if (told) (void)co_await sink.send(std::move(*told));
    co_return fits.error();
  }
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

asio::awaitable<Result<void>> publish_output(const transport::Iopub& iopub,
                                             const wire::Session& wire, const wire::Message& msg,
                                             const wire::Message& parent) {
  auto frames = wire.encode(msg);
  if (!frames) co_return Error(frames.error().message());
  const std::size_t size = transport::encoded_size(*frames);
  if (size <= transport::message_cap) co_return co_await iopub.publish_encoded(std::move(*frames));
  // Replaced, not cut: a MIME bundle or message cut short is no longer what it says it is (an
  // image, a JSON document, a widget's state), and only the language could tell which part may
  // go. A notice on the request's own output tells the reader plainly what is missing.
  std::string msg_type = msg.msg_type();
  msg_type.resize(text::fitting_prefix(msg_type, 256));
  json::Object content;
  content.push_back("name", "stderr");
  content.push_back("text", fmt::format("[{} of {} bytes not sent: one message holds at most {} "
                                        "bytes]\n",
                                        msg_type, size, transport::message_cap));
  co_return co_await send_iopub(iopub, wire, "stream", json::Value(std::move(content)), parent);
}

namespace {

// `text` with at most `limit` of its bytes; a cut is told at its end.
std::string cut_text(std::string text, std::size_t limit) {
  const std::size_t keep = text::fitting_prefix(text, limit);
  if (keep == text.size()) return text;
  const std::size_t cut = text.size() - keep;
  text.resize(keep);
  text += fmt::format("\n[{} more bytes not sent: the error is too large for one message]", cut);
  return text;
}

}  // namespace

language::LanguageError cut_error(language::LanguageError error) {
  error.ename = cut_text(std::move(error.ename), error_text_bound);
  error.evalue = cut_text(std::move(error.evalue), error_text_bound);
  auto& lines = error.traceback;
  std::size_t room = error_text_bound;
  std::size_t kept = 0;
  while (kept < lines.size() && room > 0) {
    auto& line = lines[kept++];
    const std::size_t taken = std::min(line.size(), room);
    line = cut_text(std::move(line), room);
    room -= taken;
    if (room > 0) --room;  // empty lines count too: a million of them are no small message
  }
  if (kept < lines.size()) {
    const std::size_t left = lines.size() - kept;
    lines.resize(kept);
    lines.push_back(fmt::format(
        "[traceback cut: {} of its lines not sent, the error is too large for one message]", left));
  }
  return error;
}

}  // namespace velkin::engine
