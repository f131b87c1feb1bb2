// The readiness wait against an in-memory kernel that answers as each case needs.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel_support.hpp"

namespace tolvar::test_support {
namespace {

using namespace asio::experimental::awaitable_operators;
using channels::wait_ready;
using std::chrono::milliseconds;

TEST(WaitReady, DurationsReadAsUsersExpect) {
  struct Case {
    long ms;
    const char* text;
  } cases[] = {{60'000, "60s"}, {1000, "1s"}, {1500, "1.5s"}, {200, "200ms"}};
  for (const auto& c : cases) EXPECT_EQ(channels::duration_text(milliseconds(c.ms)), c.text);
}

// A welcoming kernel: the probe sent before the welcome is answered late and must not count.
TEST(WaitReady, AWelcomingKernelIsReadyAtTheIdleOfTheProbeAfterTheWelcome) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    FakeKernel kernel;
    // The kernel's script, beside the wait.
    auto script = [&kernel]() -> asio::awaitable<void> {
      auto first = co_await kernel.take("shell");
      CO_ASSERT_TRUE(first);
      auto welcome = kernel.message("iopub_welcome", json::Object{});
      CO_ASSERT_TRUE(co_await kernel.emit("iopub", welcome));
      auto second = co_await kernel.take("shell");
      CO_ASSERT_TRUE(second);
      CO_ASSERT_TRUE(second->msg_type() == "kernel_info_request");
      CO_ASSERT_TRUE(second->parent_header.empty());
      // Late answers to the first probe, a forged reply to the second, then the real one.
      velkin::wire::Session stranger("wrong key", "x");
      auto forged =
          stranger.encode(kernel.reply_to(*second, "kernel_info_reply", json::Object{{"n", 9}}));
      const std::pair<std::string, velkin::wire::Message> steps[] = {
          {"shell", kernel.reply_to(*first, "kernel_info_reply", json::Object{{"n", 1}})},
          {"iopub", kernel.reply_to(*first, "status", json::Object{{"execution_state", "idle"}})},
          {"", {}},  // the forged reply goes here
          {"shell", kernel.reply_to(*second, "kernel_info_reply", json::Object{{"n", 2}})},
          {"control", kernel.message("debug_event", json::Object{{"kept", true}})},
          {"iopub", kernel.reply_to(*second, "stream", json::Object{{"text", "noise"}})},
          {"iopub", kernel.reply_to(*second, "status", json::Object{{"execution_state", "idle"}})},
      };
      for (const auto& [channel, msg] : steps) {
        bool sent = false;
        if (channel.empty()) {
          sent = co_await kernel.emit_raw("shell", std::move(*forged));
        } else {
          sent = co_await kernel.emit(channel, msg);
        }
        CO_ASSERT_TRUE(sent);
      }
    };
    auto ready =
        co_await (script() && wait_ready(milliseconds(20'000), *kernel.channels, kernel.rx));
    CO_ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(json::to_string(ready->info), R"({"n":2})");
    // What came on control stays queued for the multiplexer.
    auto kept = co_await next_of(kernel.rx.receivers.at("control"));
    CO_ASSERT_TRUE(kept);
    auto parsed = kernel.channels->parse(*kept);
    CO_ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->msg.msg_type(), "debug_event");
  });
}

// A kernel without a welcome, silent on iopub until its third probe: the first reply counts,
// the others are cleared away.
TEST(WaitReady, APlainKernelIsReadyAfterItsRepliesAndAQuietIopub) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto script = [&kernel]() -> asio::awaitable<void> {
      std::vector<velkin::wire::Message> probes;
      for (int i = 0; i < 3; ++i) {
        auto p = co_await kernel.take("shell");
        CO_ASSERT_TRUE(p);
        probes.push_back(std::move(*p));
      }
      auto busy = kernel.reply_to(probes[0], "status", json::Object{{"execution_state", "busy"}});
      CO_ASSERT_TRUE(co_await kernel.emit("iopub", busy));
      for (int i = 0; i < 3; ++i) {
        auto reply = kernel.reply_to(probes[i], "kernel_info_reply", json::Object{{"n", i}});
        CO_ASSERT_TRUE(co_await kernel.emit("shell", reply));
      }
    };
    auto ready =
        co_await (script() && wait_ready(milliseconds(20'000), *kernel.channels, kernel.rx));
    CO_ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(json::to_string(ready->info), R"({"n":0})");
    // The other replies were taken: the multiplexer finds none of them.
    EXPECT_EQ(kernel.rx.receivers.at("shell").try_receive().status,
              platform::async::ReceiveStatus::empty);
  });
}

TEST(WaitReady, ASilentKernelFailsAtTheLimitHavingProbedEveryHalfSecond) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    FakeKernel kernel;
    auto ready = co_await wait_ready(milliseconds(1000), *kernel.channels, kernel.rx);
    CO_ASSERT_TRUE(!ready.has_value());
    EXPECT_EQ(ready.error().message(), "kernel not ready after 1s");
    int probes = 0;
    while (auto p = co_await kernel.take("shell")) {
      EXPECT_EQ(p->msg_type(), "kernel_info_request");
      if (++probes == 2) break;
    }
    EXPECT_EQ(probes, 2);
  });
}

TEST(WaitReady, AClosedChannelEndsTheWait) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    FakeKernel kernel;
    kernel.hang_up("iopub");
    auto ready = co_await wait_ready(milliseconds(20'000), *kernel.channels, kernel.rx);
    CO_ASSERT_TRUE(!ready.has_value());
    EXPECT_EQ(ready.error().message(), "channel closed during ready-wait");
  });
}

}  // namespace
}  // namespace tolvar::test_support
