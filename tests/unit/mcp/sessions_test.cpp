// The session table of the MCP state: refresh by id, selection, made kernels, the connection
// counts it adds to kernel models, and forgetting a kernel everywhere.
#include <gtest/gtest.h>

#include "kernels/kernel_support.hpp"
#include "kernels/registry.hpp"
#include "mcp/mcp.hpp"

namespace tolvar::testing {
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

}  // namespace
}  // namespace tolvar::testing
