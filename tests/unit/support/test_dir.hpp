#pragma once
// A fresh directory for one test: under the temporary directory, named after the process and
// the running test, canonical (links resolved), and removed with everything in it at the end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <platform/file.hpp>

namespace tolvar::test_support {

class TestDir {
 public:
  explicit TestDir(std::string_view prefix) {
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TestDir() {
    std::error_code ec;
    // A test may have taken its own write permission away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `p`, making its folders first.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What `p` holds; "<unreadable>" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  auto bytes = platform::read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

}  // namespace tolvar::test_support
