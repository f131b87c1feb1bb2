#pragma once
// Resident-size measurements for the tests that bound what a request costs. The sanitizers
// keep freed memory aside (their quarantine), which would be counted too: such a test runs
// again in a child process with a small quarantine, and measures there.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tolvar::test_support {

// A size from /proc/self/status ("VmRSS:", "VmHWM:"), in bytes.
inline std::size_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

// How far this process's peak resident size rose above its size while `action` ran.
template <class F>
std::size_t peak_growth(F action) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  std::size_t start = status_bytes("VmRSS:");
  action();
  std::size_t peak = status_bytes("VmHWM:");
  return peak > start ? peak - start : 0;
}

// Whether this is the copy of the test binary that `measured_in_child` started.
inline bool in_measuring_child() {
  return std::getenv("TOLVAR_MEASURING_CHILD") != nullptr;
}

// Runs the current test again in a child process whose sanitizers keep little freed memory
// aside; true when the child passed.
//   if (!in_measuring_child()) return (void)EXPECT_TRUE(measured_in_child());
inline bool measured_in_child() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::string asan = "quarantine_size_mb=4";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").native();
  std::string command = "TOLVAR_MEASURING_CHILD=1 ASAN_OPTIONS='" + asan + "' '" + self +
                        "' --gtest_brief=1 --gtest_filter=" + filter;
  return std::system(command.c_str()) == 0;
}

}  // namespace tolvar::test_support
