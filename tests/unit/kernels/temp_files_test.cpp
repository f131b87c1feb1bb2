// The gateway's files in the temporary folder: which a later gateway removes (those of a gateway
// whose lock can be taken) and which it leaves (a running gateway's, its own, and names that tell
// no gateway or whose gateway left no lock).
#include "kernels/temp_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform/fd.hpp>

#include "support/test_dir.hpp"

namespace tolvar {
namespace {

namespace fs = std::filesystem;

const std::string tag_dead = "0123456789abcdef0123456789abcdef";
const std::string tag_live = "fedcba9876543210fedcba9876543210";
const std::string tag_unlocked = "00000000000000000000000000000000";
const std::string some_key = "abcdefabcdefabcdefabcdefabcdefab";

void touch_file(const fs::path& p) {
  std::ofstream(p) << "{}";
}

void make_rc_folder(const fs::path& p) {
  fs::create_directory(p);
  touch_file(p / ".zshrc");
}

TEST(TempFiles, OnlyTheFilesOfAGatewayWhoseLockCanBeTakenGo) {
  test_support::TestDir dir("tolvar-temp-files");
  const fs::path& tmp = dir.path();
  auto conn = [&](const std::string& tag) {
    return tmp / ("tolvar-kernel-" + tag + "-" + some_key + ".json");
  };
  auto rc = [&](const std::string& tag) { return tmp / ("tolvar-rc-" + tag + "-" + some_key); };
  auto lock = [&](const std::string& tag) { return tmp / ("tolvar-gateway-" + tag + ".lock"); };

  // A gateway that ended: its lock file is there, held by nobody.
  touch_file(lock(tag_dead));
  touch_file(conn(tag_dead));
  make_rc_folder(rc(tag_dead));
  // One that runs: its lock is held (another open file than the one a cleaner opens).
  touch_file(lock(tag_live));
  platform::Fd held(::open(lock(tag_live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  touch_file(conn(tag_live));
  make_rc_folder(rc(tag_live));
  // This gateway's own.
  ASSERT_TRUE(proc::hold_gateway_lock(tmp));
  const fs::path own = tmp / proc::new_conn_file_name();
  touch_file(own);

  const std::vector<fs::path> stay = {
      lock(tag_live),
      conn(tag_live),
      rc(tag_live),
      own,
      conn(tag_unlocked),  // no lock file: nothing tells whether its gateway runs
      rc(tag_unlocked),
      tmp / ("tolvar-kernel-" + some_key + ".json"),  // names that tell no gateway
      tmp / ("tolvar-kernel-4242-917311-" + some_key + ".json"),
      tmp / ("tolvar-rc-" + some_key),
      tmp / ("tolvar-kernel-" + tag_dead + "-" + some_key + ".txt"),
      tmp / ("tolvar-kernel-" + tag_dead + "-" + some_key.substr(1) + ".json"),
      tmp / ("tolvar-kernel-" + tag_dead + "-" + some_key.substr(0, 31) + "1.json"),  // a link
      tmp / ("tolvar-rc-" + tag_dead + "-" + some_key.substr(0, 31) + "2"),           // a file
  };
  touch_file(stay[4]);
  make_rc_folder(stay[5]);
  for (std::size_t i = 6; i < 11; ++i) touch_file(stay[i]);
  fs::create_symlink(conn(tag_live), stay[11]);
  touch_file(stay[12]);

  EXPECT_EQ(proc::remove_stale_files(tmp), 2u);
  for (const auto& p : stay) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : {conn(tag_dead), rc(tag_dead), lock(tag_dead)})
    EXPECT_FALSE(fs::exists(p)) << p;

  // At a clean end the lock file goes only once no file of this gateway is left beside it.
  const fs::path own_lock = lock(proc::gateway_tag());
  ASSERT_TRUE(fs::exists(own_lock));
  proc::drop_gateway_lock();
  EXPECT_TRUE(fs::exists(own_lock));
  fs::remove(own);
  proc::drop_gateway_lock();
  EXPECT_FALSE(fs::exists(own_lock));
}

TEST(TempFiles, OwnedNamesTellTheirGateway) {
  const std::string& tag = proc::gateway_tag();
  EXPECT_EQ(tag.size(), 32u);
  const std::string conn = proc::new_conn_file_name();
  const std::string rc = proc::new_rc_dir_name();
  EXPECT_EQ(conn.rfind("tolvar-kernel-" + tag + "-", 0), 0u) << conn;
  EXPECT_TRUE(conn.ends_with(".json"));
  EXPECT_EQ(conn.size(), std::string("tolvar-kernel--.json").size() + 64);
  EXPECT_EQ(rc.rfind("tolvar-rc-" + tag + "-", 0), 0u) << rc;
  EXPECT_EQ(rc.size(), std::string("tolvar-rc--").size() + 64);
  EXPECT_NE(conn, proc::new_conn_file_name());
}

}  // namespace
}  // namespace tolvar
