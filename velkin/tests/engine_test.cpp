// The kernel's pure pieces: settings, reply names, event messages, interrupt registration.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velkin/engine.hpp"
#include "velkin/language.hpp"

namespace {

namespace json = platform::json;
namespace engine = velkin::engine;
namespace lang = velkin::language;
using namespace std::chrono_literals;

TEST(Settings, QueueBound) {
  struct Case {
    const char* text;
    std::size_t want;
  };
  const Case cases[] = {
      {nullptr, 10000},
      {"0", 1},
      {"+25", 25},
      {"25", 25},
      {"-5", 10000},
      {"12a", 10000},
      {"", 10000},
      {"+", 10000},
      {" 5", 10000},
      {"++5", 10000},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 10000},
      {"99999999999999999999999", 10000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::parse_qmax(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

TEST(Settings, HoldTimeout) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* text;
    engine::HoldTimeout want;
  };
  const Case cases[] = {
      {nullptr, 3600s}, {"0.25", 250ms},   {"2", 2s},
      {"+1.5", 1500ms}, {"-0", ns(0)},     {"0", ns(0)},
      {"1e-9", ns(1)},  {"1.4e-9", ns(1)}, {"-1", 3600s},
      {"inf", 3600s},   {"NaN", 3600s},    {"-inf", 3600s},
      {"", 3600s},      {"abc", 3600s},    {"1s", 3600s},
      {" 1", 3600s},    {"+-1", 3600s},    {"1e300", std::nullopt},  // beyond the clock: never
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::parse_hold_timeout(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

TEST(Replies, ReplyTypeReplacesEveryRequest) {
  EXPECT_EQ(engine::reply_type("kernel_info_request"), "kernel_info_reply");
  EXPECT_EQ(engine::reply_type("a_request_b_request"), "a_reply_b_reply");
  EXPECT_EQ(engine::reply_type("_request"), "_reply");
  EXPECT_EQ(engine::reply_type("comm_msg"), "comm_msg");
}

// Every output event becomes one iopub message with the request as parent.
TEST(Events, MessageOfEachEvent) {
  velkin::wire::Session wire("k", "kernel");
  auto parent = wire.message("execute_request", json::Object{{"code", "x"}});
  auto parse = [](std::string_view t) { return json::parse(t).value(); };
  struct Case {
    lang::LanguageEvent event;
    std::string msg_type;
    std::string content;
  };
  std::vector<Case> cases;
  cases.push_back(
      {lang::event::Stream{"stdout", "hi\n"}, "stream", R"({"name":"stdout","text":"hi\n"})"});
  cases.push_back({lang::event::Display{parse(R"({"type":"clear_output","wait":true})"), {}},
                   "clear_output", R"({"wait":true})"});
  cases.push_back({lang::event::Display{parse(R"({"type":"clear_output","wait":1})"), {}},
                   "clear_output", R"({"wait":false})"});
  cases.push_back({lang::event::Display{parse("5"), {}}, "display_data",
                   R"({"data":{},"metadata":{},"transient":{}})"});
  cases.push_back({lang::event::Display{parse(R"({"data":{"a":1},"update":true})"), {}},
                   "update_display_data", R"({"data":{"a":1},"metadata":{},"transient":{}})"});
  cases.push_back({lang::event::Display{parse(R"({"data":[1],"update":"yes","transient":2})"), {}},
                   "display_data", R"({"data":[1],"metadata":{},"transient":2})"});
  cases.push_back({lang::event::Message{"custom", parse(R"({"k":1})"), parse("[]"), {}, {}},
                   "custom", R"({"k":1})"});
  for (auto& c : cases) {
    auto msg = engine::event_message(wire, parent, c.event);
    EXPECT_EQ(msg.msg_type(), c.msg_type);
    EXPECT_EQ(json::to_string(msg.content), c.content) << c.msg_type;
    EXPECT_EQ(msg.parent_header, parent.header);
    EXPECT_TRUE(msg.metadata.empty());
    EXPECT_TRUE(msg.identities.empty());
  }

  lang::event::Message topical{"t",
                               json::Value::object(),
                               parse(R"({"m":true})"),
                               {pellum::Bytes::copy("buf")},
                               pellum::Bytes::copy("T1")};
  auto msg = engine::event_message(wire, parent, topical);
  ASSERT_EQ(msg.identities.size(), 1u);
  EXPECT_EQ(msg.identities[0], "T1");
  EXPECT_EQ(json::to_string(json::Value(msg.metadata)), R"({"m":true})");
  ASSERT_EQ(msg.buffers.size(), 1u);
  EXPECT_EQ(msg.buffers[0], "buf");
}

// The handler runs exactly once, whether the interrupt comes before or after its registration.
TEST(Interrupts, HandlerCalledOnceWhicheverComesFirst) {
  for (bool interrupt_first : {true, false}) {
    lang::ExecutionInterrupt interrupt;
    int calls = 0;
    auto handler = [&]() -> velkin::Result<void> {
      ++calls;
      return velkin::Error("ignored");
    };
    if (interrupt_first) interrupt.interrupt();
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(interrupt.set_handler(handler));
    if (!interrupt_first) {
      EXPECT_EQ(calls, 0) << "not interrupted yet";
      interrupt.interrupt();
    }
    EXPECT_EQ(calls, 1) << (interrupt_first ? "interrupt first" : "handler first");
    EXPECT_TRUE(interrupt.interrupted());
    interrupt.interrupt();
    EXPECT_EQ(calls, 1) << "a further interrupt calls nothing";
    auto second = interrupt.set_handler(handler);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "execution interrupt handler already registered");
    EXPECT_EQ(calls, 1);
  }
}

// Racing the two sides from two threads still calls the handler once.
TEST(Interrupts, RegistrationRacingTheInterrupt) {
  for (int round = 0; round < 200; ++round) {
    lang::ExecutionInterrupt interrupt;
    std::atomic<int> calls{0};
    std::thread t([&] { interrupt.interrupt(); });
    ASSERT_TRUE(interrupt.set_handler([&]() -> velkin::Result<void> {
      ++calls;
      return {};
    }));
    t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
