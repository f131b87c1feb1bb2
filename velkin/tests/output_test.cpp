// What a request's output becomes on iopub when there is a lot of it: stream messages of a bounded
// size however long the publisher was held up, and no message past what a peer takes.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/unicode.hpp>

#include "async/harness.hpp"
#include "script_kernel.hpp"
#include "velkin/engine.hpp"

namespace {

using namespace script_kernel;
using engine::stream_text_bound;

// The next message on iopub, decoded.
asio::awaitable<velkin::wire::Message> next_published(pellum::socket::Sub& sub,
                                                      const velkin::wire::Session& wire) {
  auto frames = co_await sub.recv_multipart();
  EXPECT_TRUE(frames) << "a message the subscriber's connection did not take";
  if (!frames) throw std::runtime_error("iopub connection lost");
  co_return wire.decode(*frames).value();
}

std::string text_of(const velkin::wire::Message& msg, std::string_view key = "text") {
  return std::string(*msg.content.find(key)->as_string());
}

// Three times the bound and more, queued while the output task cannot run, goes out whole and in
// order, in messages of at most the bound each, every one of them cut between characters.
asio::awaitable<void> held_streams() {
  const auto ex = co_await asio::this_coro::executor;
  const engine::KernelServices k = kernel_services(ex, {}, 1000);
  auto sub = co_await subscribe(k.iopub);
  // The output task runs on `held`: it cannot take anything before the producer, on the same
  // strand, has queued everything.
  const auto held = asio::make_strand(ex);
  auto gate = platform::async::channel<bool>(1);
  engine::ShellServices services =
      shell_services(k, std::make_shared<ScriptSession>(std::move(gate.second)));
  services.executor = held;
  const auto request = k.wire.message("execute_request", json::parse(R"({"code": ""})").value());
  auto ctx = services.output_context(request, std::nullopt, false, lang::ExecutionInterrupt());

  // The first event alone holds more than twice the bound, with a four-byte character across it.
  std::vector<std::string> events;
  events.push_back(std::string(stream_text_bound - 1, 'x') + "\U0001F600" + [] {
    std::string s;
    for (std::size_t i = 0; i < stream_text_bound / 2; ++i) s += "\u00e9";
    return s;
  }());
  std::string line;
  for (int i = 0; i < 10000; ++i) line += "\u65e5";
  line += "\n";
  std::size_t total = events[0].size();
  while (total < 3 * stream_text_bound + stream_text_bound / 2) {
    events.push_back(line);
    total += line.size();
  }
  CO_ASSERT_TRUE(events.size() < k.qmax);  // the producer never waits for room
  co_await asio::co_spawn(
      held,
      [&]() -> asio::awaitable<void> {
        for (const auto& e : events)
          EXPECT_TRUE(ctx.emit_blocking(lang::event::Stream{"stdout", e}));
        EXPECT_TRUE(ctx.emit_blocking(lang::event::Stream{"stderr", "end"}));
        co_return;
      },
      asio::use_awaitable);

  std::vector<std::string> texts;
  for (;;) {
    auto msg = co_await next_published(sub, k.wire);
    CO_ASSERT_TRUE(msg.msg_type() == "stream");
    if (text_of(msg, "name") == "stderr") break;
    texts.push_back(text_of(msg));
  }
  std::string joined;
  for (const auto& t : texts) joined += t;
  std::string sent;
  for (const auto& e : events) sent += e;
  EXPECT_TRUE(joined == sent) << "sizes " << joined.size() << " and " << sent.size();
  CO_ASSERT_TRUE(texts.size() >= 4);
  EXPECT_EQ(texts[0].size(), stream_text_bound - 1) << "the character across the bound goes on";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_LE(texts[i].size(), stream_text_bound) << i;
    EXPECT_TRUE(platform::unicode::is_valid_utf8(texts[i])) << i;
    // Merged, not one message per event: all but the last are as full as characters allow.
    if (i + 1 < texts.size()) {
      EXPECT_GT(texts[i].size(), stream_text_bound - 4) << i;
    }
  }
  co_await unsubscribe(k.iopub, k.wire, std::move(sub));
}

TEST(Output, HeldStreamsGoOutInBoundedMessages) {
  run_body(held_streams);
}

// A display and a result too large for one message are told on stderr in their place; an error
// that large is cut, on iopub and in the reply alike. Each cell ends with its reply and idle, and
// the subscriber's connection, which refuses frames past the cap, carries on.
asio::awaitable<void> oversized_outputs() {
  const engine::KernelServices k = kernel_services(co_await asio::this_coro::executor, {});
  auto sub = co_await subscribe(k.iopub);
  auto gate = platform::async::channel<bool>(1);
  engine::ShellHandle shell =
      k.spawn_shell(std::make_shared<ScriptSession>(std::move(gate.second)));
  Client client(shell, k.wire);
  const std::size_t big = transport::message_cap + 1;

  // A request's reply, and its messages on iopub between execute_input and idle (the reply comes
  // before idle, which waits until the reply is written).
  auto run = [&](std::string code)
      -> asio::awaitable<std::pair<std::vector<velkin::wire::Message>, Reply>> {
    const std::string id =
        co_await client.send("execute_request", fmt::format(R"({{"code": "{}"}})", code));
    auto reply = co_await client.next_written();
    EXPECT_EQ(reply.parent, id);
    std::vector<velkin::wire::Message> out;
    for (;;) {
      auto msg = co_await next_published(sub, k.wire);
      const json::Value* state = msg.content.find("execution_state");
      if (state && state->as_string() == "idle") break;
      if (msg.msg_type() != "status" && msg.msg_type() != "execute_input") out.push_back(msg);
    }
    co_return std::make_pair(std::move(out), std::move(reply));
  };

  auto [shown, shown_reply] = co_await run(fmt::format("display {}", big));
  EXPECT_EQ(shown_reply.status, "ok");
  CO_ASSERT_TRUE(shown.size() == 1);
  EXPECT_EQ(shown[0].msg_type(), "stream");
  EXPECT_EQ(text_of(shown[0], "name"), "stderr");
  EXPECT_TRUE(text_of(shown[0]).starts_with("[display_data of ")) << text_of(shown[0]);

  auto [results, result_reply] = co_await run(fmt::format("result {}", big));
  EXPECT_EQ(result_reply.status, "ok");
  CO_ASSERT_TRUE(results.size() == 1);
  EXPECT_EQ(text_of(results[0], "name"), "stderr");
  EXPECT_TRUE(text_of(results[0]).starts_with("[execute_result of ")) << text_of(results[0]);

  auto [errors, error_reply] = co_await run(fmt::format("error {}", big / 2));
  CO_ASSERT_TRUE(errors.size() == 1);
  EXPECT_EQ(errors[0].msg_type(), "error");
  EXPECT_EQ(error_reply.status, "error");
  const std::string evalue = text_of(errors[0], "evalue");
  const std::string note =
      fmt::format("\n[{} more bytes not sent: the error is too large for one message]",
                  big / 2 - engine::error_text_bound);
  EXPECT_EQ(evalue, std::string(engine::error_text_bound, 'x') + note);
  const json::Value traceback = *errors[0].content.find("traceback");
  const std::string second =
      "[traceback cut: 1 of its lines not sent, the error is too large for one message]";
  EXPECT_TRUE(traceback == json::Value(json::Array{json::Value(evalue), json::Value(second)}));
  for (const char* key : {"ename", "evalue", "traceback"}) {
    EXPECT_TRUE(*error_reply.content.find(key) == *errors[0].content.find(key)) << key;
  }

  auto [after, after_reply] = co_await run("after");
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(after_reply.status, "ok");
  co_await engine::stop_shell(std::move(shell), false);
  co_await unsubscribe(k.iopub, k.wire, std::move(sub));
}

TEST(Output, OversizedOutputsNeverPassTheCap) {
  run_body(oversized_outputs);
}

// Code whose request is within the cap is run and answered, held or not, though its echo on
// iopub, with the headers around it, would pass the cap: a notice on stderr goes in its place.
asio::awaitable<void> code_near_the_cap() {
  const engine::KernelServices k = kernel_services(co_await asio::this_coro::executor,
                                                   engine::HoldTimeout(std::chrono::hours(1)));
  auto sub = co_await subscribe(k.iopub);
  auto gate = platform::async::channel<bool>(1);
  engine::ShellHandle shell =
      k.spawn_shell(std::make_shared<ScriptSession>(std::move(gate.second)));
  Client client(shell, k.wire);
  // The request's content is 88 bytes within the cap; the echo's is smaller still.
  const std::string content =
      fmt::format(R"({{"code": "after{}"}})", std::string(transport::message_cap - 100 - 5, ' '));
  CO_ASSERT_TRUE(content.size() < transport::message_cap);

  // The iopub messages of request `id` up to its idle, or up to its echo's place when held.
  auto published = [&](const std::string& id,
                       bool held) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto msg = co_await next_published(sub, k.wire);
      const json::Value* parent = msg.parent_header.find("msg_id");
      if (!parent || parent->as_string() != id) continue;
      out.push_back(msg.msg_type() == "stream" ? text_of(msg).substr(0, 18) : msg.msg_type());
      const json::Value* state = msg.content.find("execution_state");
      if ((state && state->as_string() == "idle") || (held && out.size() == 2)) co_return out;
    }
  };
  const std::vector<std::string> told = {"status", "[execute_input of "};

  const std::string held = co_await client.send("execute_request", content, R"({"hold": true})");
  EXPECT_EQ(co_await published(held, true), told);
  // The shell serves on beside the held request.
  const std::string info = co_await client.send("kernel_info_request", "{}");
  EXPECT_EQ((co_await client.next_written()).parent, info);
  engine::ShellControl release =
      engine::shell_control::Release{held, "ok", platform::async::oneshot<bool>().first};
  (void)co_await shell.control.send(std::move(release));
  auto released = co_await client.next_written();
  EXPECT_EQ(released.parent, held);

  const std::string id = co_await client.send("execute_request", content);
  auto reply = co_await client.next_written();
  EXPECT_EQ(reply.parent, id);
  EXPECT_EQ(reply.status, "ok");
  auto seen = co_await published(id, false);
  CO_ASSERT_TRUE(seen.size() == 3);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), told);
  co_await engine::stop_shell(std::move(shell), false);
  co_await unsubscribe(k.iopub, k.wire, std::move(sub));
}

TEST(Output, CodeNearTheCapIsAnswered) {
  run_body(code_near_the_cap);
}

// A reply too large for one message is not sent, rather than ending the requester's connection:
// an error reply of its kind goes in its place.
TEST(Output, OversizedReplyIsNotSent) {
  async_test::run_io(1, []() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const velkin::wire::Session wire("key", "kernel");
    auto channel = platform::async::channel<transport::SendRequest>(4);
    const transport::ReplySink sink(channel.first);
    const auto parent = wire.message("history_request", json::Value::object());
    json::Object content;
    content.push_back("history", std::string(transport::message_cap, 'x'));
    // The connection's writer: takes what is sent, and says it went out.
    auto writer = [&]() -> asio::awaitable<transport::Frames> {
      auto request = co_await channel.second.receive();
      if (!request) co_return transport::Frames{};
      if (request->done) (void)request->done->send(Result<void>());
      co_return std::move(request->frames);
    };
    auto [sent, written] = co_await (
        engine::send_reply(wire, sink, "history_reply", json::Value(std::move(content)), parent) &&
        writer());
    CO_ASSERT_TRUE(!sent);
    EXPECT_TRUE(sent.error().message().starts_with("message of ")) << sent.error().message();
    EXPECT_TRUE(sent.error().message().ends_with(
        fmt::format(" bytes exceeds the cap of {} bytes", transport::message_cap)));
    EXPECT_LT(transport::encoded_size(written), std::size_t{64} << 10);
    auto reply = wire.decode(written);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->msg_type(), "history_reply");
    EXPECT_EQ(*reply->content.find("status")->as_string(), "error");
    EXPECT_EQ(*reply->content.find("evalue")->as_string(), sent.error().message());
    EXPECT_FALSE(channel.second.try_receive().value.has_value());
  });
}

}  // namespace
