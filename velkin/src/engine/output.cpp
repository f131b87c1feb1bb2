// The context of a running request and the output task that publishes what it queues.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/fields.hpp"
#include "engine/text.hpp"
#include "transport/detail.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
namespace cm = language::context_message;
using language::ContextMessage;

asio::awaitable<void> publish_stream(const transport::Iopub& iopub, const wire::Session& wire,
                                     const wire::Message& parent, const std::string& name,
                                     std::string text) {
  auto msg = event_message(wire, parent, language::event::Stream{name, std::move(text)});
  // A failed publish loses this message only; the request's output goes on.
  (void)co_await publish_output(iopub, wire, msg, parent);
}

// Stream events queued back to back under the same name go out together: bursts of small writes
// do not become one iopub message each. Yet however much waited (the longer a subscriber held the
// publisher up, the more), each message carries at most `stream_text_bound` bytes, cut between
// characters, so that none grows past what a peer takes. Publishes the run of streams that starts
// at batch[i] (nothing when silent) and returns the index after it.
asio::awaitable<std::size_t> publish_streams(std::vector<ContextMessage>& batch, std::size_t i,
                                             const transport::Iopub& iopub,
                                             const wire::Session& wire, const wire::Message& parent,
                                             bool silent) {
  auto& first = std::get<language::event::Stream>(std::get<cm::Event>(batch[i]).event);
  const std::string name = std::move(first.name);
  std::string pending = std::move(first.text);
  std::size_t from = 0;  // pending[from..] is not published yet
  std::size_t next = i + 1;
  for (;;) {
    while (pending.size() - from > stream_text_bound) {
      const std::string_view rest = std::string_view(pending).substr(from);
      const std::size_t piece = text::fitting_prefix(rest, stream_text_bound);
      if (!silent) {
        co_await publish_stream(iopub, wire, parent, name, std::string(rest.substr(0, piece)));
      }
      from += piece;
    }
    if (next == batch.size()) break;
    auto* e = std::get_if<cm::Event>(&batch[next]);
    auto* s = e ? std::get_if<language::event::Stream>(&e->event) : nullptr;
    if (s == nullptr || s->name != name) break;
    pending.erase(0, from);  // what is left fits in one message: moving it costs little
    from = 0;
    pending += s->text;
    s->text = std::string();  // let go of it now: the batch may hold gigabytes
    ++next;
  }
  pending.erase(0, from);
  if (!silent) co_await publish_stream(iopub, wire, parent, name, std::move(pending));
  co_return next;
}

// Where the input requests of one context go: the stdin connection of the client that sent the
// execution. Contexts of other requests have none.
// An execution that has been interrupted asks in vain: its requests fail at once, also when
// the interrupt came just before the request reached the stdin channel.
struct InputRoute {
  Stdin stdin_channel;
  pellum::Bytes identity;
  bool allowed = true;  // the execute_request's "allow_stdin"
  language::ExecutionInterrupt interrupt;
  std::uint64_t interrupts_seen = 0;  // the stdin channel's count when the execution began
};

asio::awaitable<Result<std::string>> ask(const std::optional<InputRoute>& route,
                                         const wire::Message& parent, std::string prompt,
                                         bool password) {
  if (!route) co_return Error("input is unavailable outside execution");
  if (!route->allowed) co_return Error("input is unavailable: allow_stdin is false");
  if (route->interrupt.interrupted()) co_return Error(std::string(keyboard_interrupt));
  co_return co_await route->stdin_channel.request(route->identity, parent, std::move(prompt),
                                                  password, route->interrupts_seen);
}

// Lets a language waiting on the budget go on (failing) once the output task is gone.
struct BudgetClose {
  language::OutputBudget budget;
  ~BudgetClose() { budget.close(); }
};

asio::awaitable<void> output_task(platform::async::Receiver<ContextMessage> queue,
                                  std::size_t bound, language::OutputBudget budget,
                                  transport::Iopub iopub, wire::Session wire, wire::Message parent,
                                  bool silent, std::optional<InputRoute> input) {
  const BudgetClose closing{budget};
  for (;;) {
    auto batch = co_await queue.receive_batch(bound);
    if (batch.empty()) co_return;  // every context is gone and everything was handled
    for (std::size_t i = 0; i < batch.size();) {
      auto& item = batch[i];
      std::size_t next = i + 1;
      if (auto* e = std::get_if<cm::Event>(&item)) {
        if (std::holds_alternative<language::event::Stream>(e->event)) {
          next = co_await publish_streams(batch, i, iopub, wire, parent, silent);
        } else if (!silent) {
          // A failed publish loses this message only; the request's output goes on.
          (void)co_await publish_output(iopub, wire,
                                        event_message(wire, parent, std::move(e->event)), parent);
        }
      } else if (auto* f = std::get_if<cm::Flush>(&item)) {
        (void)f->done.send(true);
      } else {
        // The output queued before the request is out by now; the language waits for the answer
        // and queues nothing meanwhile.
        auto& req = std::get<cm::InputRequest>(item);
        auto answer = co_await ask(input, parent, std::move(req.prompt), req.password);
        (void)req.reply.send(std::move(answer));
      }
      std::size_t published = 0;
      for (std::size_t k = i; k < next; ++k) {
        if (auto* e = std::get_if<cm::Event>(&batch[k])) published += e->bytes;
      }
      budget.give(published);
      i = next;
    }
  }
}

}  // namespace

language::ExecutionContext ShellServices::output_context(
    const wire::Message& request, std::optional<pellum::Bytes> identity, bool silent,
    language::ExecutionInterrupt interrupt) const {
  auto [tx, rx] = platform::async::channel<ContextMessage>(qmax);
  const language::OutputBudget budget(output_byte_bound);
  json::Object record;
  record.push_back("header", json::Value(request.header));
  record.push_back("parent_header", json::Value(request.parent_header));
  record.push_back("metadata", json::Value(request.metadata));
  record.push_back("content", request.content);
  std::shared_ptr<const language::SubshellAccess> subshell;
  std::optional<InputRoute> input;
  if (identity) {
    subshell = std::make_shared<const language::SubshellAccess>(
        language::SubshellAccess{fields::text(request.header, "session"), commands});
    input.emplace(InputRoute{stdin_channel, std::move(*identity),
                             fields::flag(request.content, "allow_stdin", true), interrupt,
                             stdin_channel.interrupts()});
  }
  transport::detail::spawn_detached(executor, output_task(std::move(rx), qmax, budget, iopub, wire,
                                                          request, silent, std::move(input)));
  return language::ExecutionContext(std::move(tx), std::move(interrupt),
                                    std::make_shared<const json::Object>(std::move(record)),
                                    std::move(subshell), budget);
}

}  // namespace velkin::engine
