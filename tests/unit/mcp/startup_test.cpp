// Startup code of MCP sessions on a real Python kernel (Debian's ipykernel): code that never
// finishes counts as failed once the limit passes, and its kernel is stopped.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "api/app_state.hpp"
#include "kernels/kernel_support.hpp"
#include "kernels/registry.hpp"
#include "mcp/mcp.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::test_support {
namespace {

namespace fs = std::filesystem;

TEST(McpStartup, HungStartupCodeStopsItsKernelAtTheLimit) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const fs::path base =
      fs::temp_directory_path() / ("tolvar-mcp-startup-test-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root");
  fs::create_directories(base / "tmp");
  auto pool = std::make_shared<asio::thread_pool>(2);
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    AppState state;
    state.kernels = std::make_shared<registry::Kernels>(
        ex, base / "root", watch::Watch::create(base / "root").first, 1000, pool, std::nullopt);
    state.kernels->set_temp_dir(base / "tmp");
    state.kernels->set_start_limits(loaded_machine_limits(), std::chrono::seconds(60));
    state.mcp = std::make_shared<mcp::Mcp>(std::chrono::seconds(2));
    json::Object spec{{"argv", json::Array{"/usr/bin/python3", "-m", "ipykernel_launcher", "-f",
                                           "{connection_file}"}}};
    auto created = co_await state.kernels->create(std::move(spec));
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    if (created) {
      mcp::Defaults defaults;
      defaults.startup = "import time\ntime.sleep(600)";
      auto ran = co_await state.mcp->run_startup(state, created->id, defaults);
      EXPECT_FALSE(ran);
      if (!ran) {
        EXPECT_EQ(
            ran.error().text,
            "startup failed; the kernel was stopped:\nstartup code did not finish within 2 s");
      }
      auto left = co_await state.kernels->get(created->id);
      EXPECT_EQ(left, nullptr);
    }
    co_await state.kernels->shutdown();
  });
  pool->join();
  fs::remove_all(base);
}

}  // namespace
}  // namespace tolvar::test_support
