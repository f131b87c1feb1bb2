#pragma once
// Folders of a test's own on disk, and waiting for what other processes write there.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvar::test_support {

// "<temporary folder>/tolvar-<kind>-<pid>-<running test's name>", made empty and canonical: tests
// run in parallel processes and one after another in the same one never share it.
inline std::filesystem::path scratch_dir(std::string_view kind) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() /
                 ("tolvar-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir);
}

// Waits until `path` exists. Another process makes it, so there is nothing to await but the
// file itself: it looks every 10 ms.
inline boost::asio::awaitable<void> appears(std::filesystem::path path) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!std::filesystem::exists(path)) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace tolvar::test_support
