// The context of a running request and the output task that publishes what it queues.

#include <utility>
#include <variant>
#include <vector>

#include "transport/detail.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
namespace cm = language::context_message;
using language::ContextMessage;

// Stream events queued back to back under the same name go out as one "stream" message: bursts
// of small writes do not become one iopub message each.
std::size_t merge_streams(std::vector<ContextMessage>& batch, std::size_t i,
                          language::event::Stream& into) {
  std::size_t next = i + 1;
  for (; next < batch.size(); ++next) {
    auto* e = std::get_if<cm::Event>(&batch[next]);
    auto* s = e ? std::get_if<language::event::Stream>(&e->event) : nullptr;
    if (s == nullptr || s->name != into.name) break;
    into.text += s->text;
  }
  return next;
}

asio::awaitable<void> output_task(platform::async::Receiver<ContextMessage> queue,
                                  std::size_t bound, transport::Iopub iopub, wire::Session wire,
                                  wire::Message parent, bool silent) {
  for (;;) {
    auto batch = co_await queue.receive_batch(bound);
    if (batch.empty()) co_return;  // every context is gone and everything was handled
    for (std::size_t i = 0; i < batch.size();) {
      auto& item = batch[i];
      std::size_t next = i + 1;
      if (auto* e = std::get_if<cm::Event>(&item)) {
        if (auto* s = std::get_if<language::event::Stream>(&e->event)) {
          next = merge_streams(batch, i, *s);
        }
        if (!silent) {
          // A failed publish loses this message only; the request's output goes on.
          (void)co_await iopub.publish(event_message(wire, parent, std::move(e->event)));
        }
      } else if (auto* f = std::get_if<cm::Flush>(&item)) {
        (void)f->done.send(true);
      } else {
        // Input reaches the requesting client through the stdin channel once it routes replies;
        // until then every request for input is refused.
        (void)std::get<cm::InputRequest>(item).reply.send(
            Error("input is unavailable outside execution"));
      }
      i = next;
    }
  }
}

}  // namespace

language::ExecutionContext ShellServices::output_context(
    const wire::Message& request, std::optional<pellum::Bytes> identity, bool silent,
    language::ExecutionInterrupt interrupt) const {
  auto [tx, rx] = platform::async::channel<ContextMessage>(qmax);
  json::Object fields;
  fields.push_back("header", json::Value(request.header));
  fields.push_back("parent_header", json::Value(request.parent_header));
  fields.push_back("metadata", json::Value(request.metadata));
  fields.push_back("content", request.content);
  std::shared_ptr<const language::SubshellAccess> subshell;
  if (identity) {
    const json::Value* session = request.header.find("session");
    subshell = std::make_shared<const language::SubshellAccess>(language::SubshellAccess{
        std::string(session && session->as_string() ? *session->as_string() : ""), commands});
  }
  transport::detail::spawn_detached(executor,
                                    output_task(std::move(rx), qmax, iopub, wire, request, silent));
  return language::ExecutionContext(std::move(tx), std::move(interrupt),
                                    std::make_shared<const json::Object>(std::move(fields)),
                                    std::move(subshell));
}

}  // namespace velkin::engine
