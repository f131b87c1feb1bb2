// Held execute_requests: how long a hold lasts and how a held request is answered.

#include <utility>

#include "engine/shell.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;

struct HoldError {
  std::string_view reason;
  std::string_view ename;
  std::string_view evalue;
};

// The reasons that answer a held request with an error; every other reason answers "ok".
constexpr HoldError hold_errors[] = {
    {"error", "HoldError", "released with status error"},
    {"timeout", "HoldTimeout", "held execution timed out"},
    {"interrupt", keyboard_interrupt, ""},
};

const HoldError* hold_error(std::string_view reason) {
  for (const auto& e : hold_errors) {
    if (e.reason == reason) return &e;
  }
  return nullptr;
}

}  // namespace

bool hold_fails(std::string_view reason) {
  return hold_error(reason) != nullptr;
}

platform::async::Deadline hold_deadline(HoldTimeout timeout) {
  if (!timeout) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (*timeout >
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;  // beyond the clock: never
  }
  return now + std::chrono::duration_cast<Clock::duration>(*timeout);
}

asio::awaitable<Result<bool>> finish_hold(const Held& held, const transport::Iopub& iopub,
                                          const wire::Session& wire, std::string_view reason,
                                          std::uint64_t execution_count) {
  const transport::Inbound& in = held.item.inbound;
  const HoldError* error = hold_error(reason);
  json::Object reply;
  if (error) {
    json::Object record;
    record.push_back("ename", error->ename);
    record.push_back("evalue", error->evalue);
    record.push_back("traceback", json::Value::array());
    auto r = co_await send_iopub(iopub, wire, "error", json::Value(std::move(record)), in.message);
    if (!r) co_return r.error();
    reply.push_back("status", "error");
    reply.push_back("execution_count", execution_count);
    reply.push_back("ename", error->ename);
    reply.push_back("evalue", error->evalue);
    reply.push_back("traceback", json::Value::array());
  } else {
    reply.push_back("status", "ok");
    reply.push_back("execution_count", json::Value());
  }
  reply.push_back("user_expressions", json::Value::object());
  reply.push_back("payload", json::Value::array());
  co_await deliver_reply(wire, in.reply, "execute_reply", json::Value(std::move(reply)),
                         in.message);
  if (auto r = co_await status(iopub, wire, in.message, "idle"); !r) co_return r.error();
  co_return error != nullptr;
}

asio::awaitable<Result<void>> reply_aborted(const ShellServices& services,
                                            const transport::Inbound& request) {
  json::Object content;
  content.push_back("status", "aborted");
  content.push_back("execution_count", services.session->execution_count());
  content.push_back("user_expressions", json::Value::object());
  content.push_back("payload", json::Value::array());
  co_await deliver_reply(services.wire, request.reply, "execute_reply",
                         json::Value(std::move(content)), request.message);
  co_return co_await status(services.iopub, services.wire, request.message, "idle");
}

}  // namespace velkin::engine
