#pragma once
// A notebook watcher over a fresh folder, and what tests of held notebooks share: kernels with
// no process behind them, and a one-cell notebook.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "kernels/mux.hpp"
#include "notebooks/watch.hpp"
#include "support/test_dir.hpp"

namespace tolvar::test_support {

inline constexpr std::string_view one_cell =
    R"({"cells":[{"cell_type":"code","id":"c1","source":"x","outputs":[]}],"metadata":{}})";

class WatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = watch::Watch::create(root_);
    watch_ = std::move(made.first);
    paths_.emplace(std::move(made.second));
  }

  // A kernel whose notebook is `path`, not bound yet.
  std::shared_ptr<mux::KernelMux> kernel(std::optional<std::string> path) {
    return std::make_shared<mux::KernelMux>(io_.get_executor(), velkin::wire::Session("", "tolvar"),
                                            watch_, std::move(path), 1000);
  }

  boost::asio::io_context io_;
  TestDir dir_{"tolvar-watch-test"};
  const std::filesystem::path& root_ = dir_.path();
  std::shared_ptr<watch::Watch> watch_;
  std::optional<watch::PathReceiver> paths_;  // the paths the watcher kicks or reports
};

}  // namespace tolvar::test_support
