// The session table of the MCP state: refresh by id, selection, made kernels, the connection
// counts it adds to kernel models, and forgetting a kernel everywhere.
#include <gtest/gtest.h>

#include "kernels/kernel_support.hpp"
#include "kernels/registry.hpp"
#include "mcp/mcp.hpp"

namespace tolvar::test_support {
namespace {

using registry::KernelModel;

KernelModel with_clients(std::string id, std::uint64_t clients) {
  KernelModel m;
  m.id = std::move(id);
  m.connections = clients;
  return m;
}

TEST(McpSessions, SelectionMadeKernelsAndCounts) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    mcp::Mcp state;
    mcp::Defaults none;
    const std::string a = co_await state.initialize_session(std::nullopt, "2025-11-25", none);
    const std::string b = co_await state.initialize_session(std::nullopt, "2025-06-18", none);
    const std::string c = co_await state.initialize_session(std::string("unknown"), "x", none);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(c, "unknown");
    EXPECT_NE(a, b);

    co_await state.select(a, "k1");
    co_await state.select(b, "k1");
    co_await state.select(c, "k2");
    co_await state.select("nobody", "k2");  // an unknown session: nothing happens
    const bool recorded = co_await state.record_made(a, "k2", true, false);
    EXPECT_TRUE(recorded);
    const bool gone = co_await state.record_made("nobody", "k3", true, true);
    EXPECT_FALSE(gone);

    // A refresh keeps the current kernel and replaces version and defaults.
    mcp::Defaults quiet;
    quiet.quiet = true;
    const std::string again = co_await state.initialize_session(a, "2025-06-18", quiet);
    EXPECT_EQ(again, a);
    auto version = co_await state.version_of(a);
    EXPECT_EQ(version, "2025-06-18");
    auto d = co_await state.defaults(a);
    EXPECT_TRUE(d.quiet);
    auto cur = co_await state.current(a);
    EXPECT_EQ(cur, "k1");

    std::vector<KernelModel> models{with_clients("k1", 2), with_clients("k2", 0),
                                    with_clients("k3", 1)};
    co_await state.add_connections(models);
    EXPECT_EQ(models[0].connections, 4u);
    EXPECT_EQ(models[1].connections, 1u);
    EXPECT_EQ(models[2].connections, 1u);

    co_await state.clear_kernel("k1");
    auto after = co_await state.current(b);
    EXPECT_EQ(after, std::nullopt);
    auto removed = co_await state.remove_session(a);
    EXPECT_TRUE(removed);
    if (removed) {
      EXPECT_TRUE(removed->made.contains("k2"));
    }
    auto twice = co_await state.remove_session(a);
    EXPECT_FALSE(twice);
    auto unknown = co_await state.version_of(a);
    EXPECT_EQ(unknown, std::nullopt);
    auto defaults = co_await state.defaults("nobody");
    EXPECT_FALSE(defaults.quiet || defaults.startup);
  });
}

// Running calls by request key: one per key, cancellation by key, the kernel only once bound,
// removal only of the caller's own entry, and a session's end closing every cancellation value.
TEST(McpSessions, InflightCalls) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    mcp::Mcp state;
    mcp::Defaults none;
    const std::string s = co_await state.initialize_session(std::nullopt, "2025-11-25", none);
    auto first = co_await state.begin_request(s, "7");
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto again = co_await state.begin_request(s, "7");
    EXPECT_FALSE(again);  // refused, and the first entry stays
    auto text = co_await state.begin_request(s, "\"7\"");
    EXPECT_TRUE(text);

    auto unbound = co_await state.cancel_request(s, "7");
    EXPECT_EQ(unbound, std::nullopt);
    EXPECT_TRUE(first->cancel.borrow());
    auto changed = co_await first->cancel.changed();
    EXPECT_EQ(changed, platform::async::WatchResult::changed);
    if (text) {
      EXPECT_FALSE(text->cancel.borrow());
      const bool bound = co_await state.bind_request(s, "\"7\"", "k1");
      EXPECT_TRUE(bound);
      auto kernel = co_await state.cancel_request(s, "\"7\"");
      EXPECT_EQ(kernel, "k1");
    }
    auto unknown = co_await state.cancel_request(s, "8");
    EXPECT_EQ(unknown, std::nullopt);

    // Only the entry's own call removes it.
    co_await state.end_request(s, "7", first->serial + 1000);
    auto still = co_await state.begin_request(s, "7");
    EXPECT_FALSE(still);
    co_await state.end_request(s, "7", first->serial);
    auto reused = co_await state.begin_request(s, "7");
    EXPECT_TRUE(reused);

    // The session's end closes the values of its running calls.
    auto removed = co_await state.remove_session(s);
    removed.reset();
    if (reused) {
      auto closed = co_await reused->cancel.changed();
      EXPECT_EQ(closed, platform::async::WatchResult::closed);
      EXPECT_FALSE(reused->cancel.borrow());
    }
    const bool bound = co_await state.bind_request(s, "7", "k1");
    EXPECT_FALSE(bound);
    // A call of a session that is gone gets a value whose sender is already gone.
    auto orphan = co_await state.begin_request(s, "9");
    EXPECT_TRUE(orphan);
    if (orphan) {
      auto closed = co_await orphan->cancel.changed();
      EXPECT_EQ(closed, platform::async::WatchResult::closed);
    }
  });
}

}  // namespace
}  // namespace tolvar::test_support
