// Kernel processes: what spawn_from starts (command, arguments, environment, working folder,
// connection file) and how terminate and interrupt end or reach it. The "kernel" is a small
// shell script, `k`, found through the PATH the specification gives it: it writes what it got
// into files and then waits.
#include "kernels/process.hpp"
#include "kernels/temp_files.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <platform/json.hpp>
#include <platform/quote.hpp>
#include <process/observe.hpp>

namespace tolvar {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using registry::spawn_from;
using registry::SpawnPlace;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Runs terminate to its end on a loop of its own.
void end(proc::KernelProc& p) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, p.terminate(), boost::asio::detached);
  io.run();
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits (generously) until process `pid` has ended; a child of another is reaped by init.
bool ends(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_test::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits (generously) until `p` exists.
bool appears(const fs::path& p) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("tolvar-spawn-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    for (const char* d : {"root/nb", "tmp", "bin", "out"}) fs::create_directories(base_ / d);
    root_ = fs::canonical(base_ / "root");
    std::ofstream k(base_ / "bin" / "k");
    k << "#!/bin/sh\n"
         "env > \"$TEST_OUT/env\"\n"
         "pwd > \"$TEST_OUT/cwd\"\n"
         "trap 'echo int > \"$TEST_OUT/int\"' INT\n"
         "sleep 60 &\n"
         "echo $! > \"$TEST_OUT/child\"\n"
         "printf '%s\\n' \"$@\" > \"$TEST_OUT/args.tmp\"\n"
         "mv \"$TEST_OUT/args.tmp\" \"$TEST_OUT/args\"\n"
         "while :; do wait; done\n";
    k.close();
    fs::permissions(base_ / "bin" / "k", fs::perms::owner_all);
    place_ = SpawnPlace{root_, "http://127.0.0.1:8787", base_ / "tmp"};
  }

  void TearDown() override {
    // The script's own child is never signalled by the gateway: end it here.
    auto child = read_text(base_ / "out" / "child");
    if (!child.empty()) ::kill(std::stoi(child), SIGKILL);
    fs::remove_all(base_);
  }

  // `spec` with PATH and TEST_OUT added to "appendenv" (or "env" when it has one).
  json::Object with_test_env(json::Object spec) {
    const char* where = spec.contains("env") ? "env" : "appendenv";
    json::Value& vars = spec[where];
    if (vars.is_null()) vars = json::Value::object();
    vars["PATH"] = (base_ / "bin").string() + ":/usr/bin:/bin";
    vars["TEST_OUT"] = (base_ / "out").string();
    return spec;
  }

  std::map<std::string, std::string> env_of_kernel() {
    std::map<std::string, std::string> env;
    for (const auto& line : lines_of(read_text(base_ / "out" / "env"))) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  std::vector<fs::path> connection_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(base_ / "tmp")) out.push_back(e.path());
    return out;
  }

  fs::path base_;
  fs::path root_;
  SpawnPlace place_;
};

TEST_F(SpawnTest, ConnectionFileCommandAndEnvironment) {
  auto spec = with_test_env(json::Object{
      {"argv", json::Array{"k", 5, "--cf={connection_file}x{connection_file}"}},
      {"appendenv", json::Object{{"TOLVAR_KERNEL_PATH", "stale"}, {"TOLVAR_LAUNCHER", "old"}}}});
  auto proc = spawn_from(spec, place_, std::nullopt, "kid1");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  ASSERT_TRUE(appears(base_ / "out" / "args"));

  // One connection file, owner-only, named and filled as kernels expect.
  auto files = connection_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], proc->conn_file());
  std::smatch name;
  const std::string file_name = files[0].filename().string();
  // The name tells the gateway that wrote it: its tag.
  ASSERT_TRUE(std::regex_match(
      file_name, name,
      std::regex("tolvar-kernel-" + proc::gateway_tag() + "-([0-9a-f]{32})\\.json")));
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = read_text(files[0]);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"transport":"tcp","ip":"127\.0\.0\.1","key":"[0-9a-f]{32}",)"
                       R"("signature_scheme":"hmac-sha256","shell_port":\d+,"iopub_port":\d+,)"
                       R"("stdin_port":\d+,"control_port":\d+,"hb_port":\d+\})")))
      << text;
  auto record = json::parse(text);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, proc->info());
  EXPECT_NE(*record->find("key")->as_string(), name[1].str());

  // Program k, found on the given PATH, with the non-text argument as an empty one.
  const std::string path = files[0].string();
  EXPECT_EQ(lines_of(read_text(base_ / "out" / "args")),
            (std::vector<std::string>{"", "--cf=" + path + "x" + path}));
  EXPECT_EQ(read_text(base_ / "out" / "cwd"), fs::current_path().string() + "\n");
  auto env = env_of_kernel();
  EXPECT_EQ(env["JPY_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["TOLVAR_URL"], "http://127.0.0.1:8787");
  EXPECT_EQ(env["TOLVAR_KERNEL_ID"], "kid1");
  EXPECT_FALSE(env.contains("TOLVAR_KERNEL_PATH"));  // an unbound kernel has none
  EXPECT_EQ(env["TOLVAR_LAUNCHER"], "old");          // passes through when not given

  const pid_t pid = proc->pid();
  end(*proc);
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(connection_files().empty());
}

TEST_F(SpawnTest, BoundNotebookFolderLauncherAndReplacedEnvironment) {
  auto spec = with_test_env(json::Object{{"argv", json::Array{"k"}},
                                         {"env", json::Object{{"A", 1}, {"B", "x"}}},
                                         {"appendenv", json::Object{{"B", "y"}}},
                                         {"launcher", "mcp"}});
  auto proc = spawn_from(spec, place_, std::string("nb/a.ipynb"), "kid2");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  ASSERT_TRUE(appears(base_ / "out" / "args"));
  EXPECT_EQ(read_text(base_ / "out" / "cwd"), (root_ / "nb").string() + "\n");
  auto env = env_of_kernel();
  EXPECT_EQ(env["TOLVAR_KERNEL_PATH"], "nb/a.ipynb");
  EXPECT_EQ(env["TOLVAR_LAUNCHER"], "mcp");
  EXPECT_EQ(env["A"], "");
  EXPECT_EQ(env["B"], "y");
  // Nothing of the gateway's own environment came through.
  EXPECT_FALSE(env.contains("TOLVAR_SOURCE_DIR") || env.contains("HOME"));
  end(*proc);
}

TEST_F(SpawnTest, APathThatIsNoNotebookGivesNoFolder) {
  auto spec = with_test_env(json::Object{{"argv", json::Array{"k"}}});
  auto proc = spawn_from(spec, place_, std::string("nb/readme"), "kid3");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  ASSERT_TRUE(appears(base_ / "out" / "args"));
  EXPECT_EQ(read_text(base_ / "out" / "cwd"), fs::current_path().string() + "\n");
  EXPECT_EQ(env_of_kernel()["TOLVAR_KERNEL_PATH"], "nb/readme");
  end(*proc);
}

TEST_F(SpawnTest, RefusalsLeaveNoFileBehind) {
  // The status says whose fault it is: the launch record's (4xx) or not (500).
  struct Case {
    json::Object spec;
    const char* error;
    unsigned status;
  } cases[] = {
      {json::Object{{"cwd", "../x"}}, "path escapes the served root", 403},
      {json::Object{{"name", "luau"}, {"argv", json::Array{}}},
       "name=luau cannot be combined with argv", 500},
      {json::Object{{"argv", json::Array{}}}, "kernel command is empty", 400},
      {json::Object{{"argv", json::Array{"k", std::string("a\0b", 3)}}},
       "nul byte found in provided data", 400},
      {json::Object{{"argv", json::Array{"/no/such/program"}}},
       "program \"/no/such/program\": No such file or directory (os error 2)", 404},
      {json::Object{{"argv", json::Array{"k"}}, {"cwd", "missing-folder"}},
       "working directory \"missing-folder\": No such file or directory (os error 2)", 404},
      // The native kernel is the gateway's program, its folder the request's.
      {json::Object{{"name", "luau"}, {"cwd", "missing-folder"}},
       "working directory \"missing-folder\": No such file or directory (os error 2)", 404},
      {json::Object{{"argv", json::Array{"/bin/sh"}}, {"cwd", "/etc/passwd"}},
       "working directory \"/etc/passwd\": Not a directory (os error 20)", 400},
      {json::Object{{"argv", json::Array{""}}}, "argv[0] must not be empty", 400},
      {json::Object{{"argv", json::Array{"/bin/sh", std::string(1 << 20, 'x')}}},
       "arguments and environment too large: Argument list too long (os error 7)", 413},
      {json::Object{{"argv", json::Array{"/bin/sh"}}, {"username", ""}},
       "username must not be empty", 400},
  };
  for (auto& c : cases) {
    auto proc = spawn_from(with_test_env(c.spec), place_, std::nullopt, "kid");
    ASSERT_FALSE(proc.has_value()) << c.error;
    EXPECT_EQ(proc.error().text, c.error);
    EXPECT_EQ(proc.error().status, c.status) << c.error;
    EXPECT_TRUE(connection_files().empty()) << c.error;
  }
}

TEST_F(SpawnTest, EverySpawnHasItsOwnFileAndKey) {
  auto spec = json::Object{{"argv", json::Array{"/bin/sleep", "60"}}};
  auto a = spawn_from(spec, place_, std::nullopt, "a");
  auto b = spawn_from(spec, place_, std::nullopt, "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->conn_file(), b->conn_file());
  EXPECT_NE(*a->info().find("key"), *b->info().find("key"));
  end(*a);
  end(*b);
  EXPECT_TRUE(connection_files().empty());
}

// Two gateways choosing ports for kernels starting at once never hand out the same one: each
// port is claimed machine-wide until its kernel has bound it, and the choice passes over claims.
TEST_F(SpawnTest, AKernelsPortsAreClaimedUntilItHasBoundThemAndClaimedPortsArePassedOver) {
  auto proc = spawn_from(json::Object{{"argv", json::Array{"/bin/sleep", "60"}}}, place_,
                         std::nullopt, "kid");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  std::vector<std::uint16_t> ports;
  for (const char* name : {"shell_port", "iopub_port", "stdin_port", "control_port", "hb_port"}) {
    ports.push_back(static_cast<std::uint16_t>(*proc->info().find(name)->as_uint64()));
  }
  for (auto port : ports) EXPECT_FALSE(registry::claim_port(port)) << port;
  proc->ports_bound();
  for (auto port : ports) {
    auto claim = registry::claim_port(port);
    ASSERT_TRUE(claim) << port;
    EXPECT_TRUE(*claim) << port;
  }
  end(*proc);

  // A block of ten ports below the range of outgoing connections, where no test binds, half
  // of them claimed as another gateway would: the other half is chosen, and claimed in turn.
  const auto tcp_free = [](std::uint16_t port) {
    platform::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return sock && ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  };
  std::vector<platform::Fd> others;
  std::uint16_t first = 0;
  for (std::uint16_t at = 20000; at < 30000 && first == 0; at += 10) {
    others.clear();
    bool free = true;
    for (std::uint16_t p = at; p < at + 10; ++p) free = free && tcp_free(p);
    for (std::uint16_t p = at; free && p < at + 5; ++p) {
      if (auto claim = registry::claim_port(p); claim && *claim) {
        others.push_back(std::move(*claim));
      }
    }
    if (others.size() == 5) first = at;
  }
  ASSERT_NE(first, 0);
  auto chosen = registry::free_ports(std::pair<std::uint16_t, std::uint16_t>(first, first + 9));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->claims.size(), 5u);
  std::vector<std::uint16_t> got(chosen->ports.begin(), chosen->ports.end());
  std::sort(got.begin(), got.end());
  std::vector<std::uint16_t> rest;
  for (int k = 5; k < 10; ++k) rest.push_back(static_cast<std::uint16_t>(first + k));
  EXPECT_EQ(got, rest);
  for (auto port : got) EXPECT_FALSE(registry::claim_port(port)) << port;
}

TEST_F(SpawnTest, InterruptReachesTheKernelAloneAndTerminateForgetsAnEndedOne) {
  auto proc = spawn_from(with_test_env(json::Object{{"argv", json::Array{"k"}}}), place_,
                         std::nullopt, "kid");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  ASSERT_TRUE(appears(base_ / "out" / "args"));
  const pid_t child = std::stoi(read_text(base_ / "out" / "child"));
  proc->interrupt();
  ASSERT_TRUE(appears(base_ / "out" / "int"));
  EXPECT_FALSE(gone(child));  // the kernel's own child was not signalled
  EXPECT_FALSE(proc->ended());

  // Ended by itself: terminate still ends what it left in its session, reaps it and removes the
  // file; nothing is signalled any more after that.
  ::kill(proc->pid(), SIGKILL);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<std::string> how;
  while (!(how = proc->ended()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(how, "signal: 9 (SIGKILL)");
  EXPECT_FALSE(gone(child));
  end(*proc);
  EXPECT_TRUE(ends(child));
  proc->interrupt();
  EXPECT_EQ(proc->ended(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(connection_files().empty());
}

TEST_F(SpawnTest, TerminateEndsTheKernelsSessionButNotWhatLeftIt) {
  // The kernel's own child, a child in a group of its own (as a Luau cell's commands are), and
  // one that left the session. perl (Debian's essential perl-base) makes the group: the python3
  // first on PATH may be another install's launcher, slow to start or missing.
  const auto out = base_ / "out";
  const std::string script =
      "sleep 61 & echo $! > \"$0/group\"; "
      "perl -e 'setpgrp(0, 0); sleep 62' & echo $! > \"$0/other\"; "
      "setsid sleep 63 & echo $! > \"$0/left\"; "
      ": > \"$0/ready\"; exec sleep 64";
  auto proc = spawn_from(json::Object{{"argv", json::Array{"/bin/sh", "-c", script, out.string()}}},
                         place_, std::nullopt, "kid");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  ASSERT_TRUE(appears(out / "ready"));
  const pid_t kernel = proc->pid();
  EXPECT_EQ(::getsid(kernel), kernel);
  std::map<std::string, pid_t> kids;
  for (const char* name : {"group", "other", "left"}) {
    kids[name] = std::stoi(read_text(out / name));
  }
  // The setpgid of the second one may still be under way.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::getpgid(kids["other"]) != kids["other"] && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::getpgid(kids["other"]), kids["other"]);
  end(*proc);
  EXPECT_TRUE(gone(kernel));
  EXPECT_TRUE(ends(kids["group"]));
  EXPECT_TRUE(ends(kids["other"]));
  EXPECT_FALSE(gone(kids["left"]));
  ::kill(kids["left"], SIGKILL);
}

TEST_F(SpawnTest, AKernelIgnoringSigtermIsKilledAfterItsGrace) {
  const auto marker = base_ / "out" / "ignoring";
  auto spec =
      json::Object{{"argv", json::Array{"/bin/sh", "-c", "trap '' TERM; : > \"$0\"; exec sleep 60",
                                        marker.string()}}};
  auto proc = spawn_from(spec, place_, std::nullopt, "kid");
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  const pid_t pid = proc->pid();
  ASSERT_TRUE(appears(marker));
  auto started = std::chrono::steady_clock::now();
  end(*proc);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(proc->ended(), "signal: 9 (SIGKILL)");
}

TEST(CheckUser, AnEmptyOrUnknownUserIsRefusedBeforeSudoRuns) {
  EXPECT_EQ(proc::check_user("").error().status, 400u);
  EXPECT_EQ(proc::check_user("").error().text, "username must not be empty");
  if (std::getenv("QUENDAL_SUDO") != nullptr) GTEST_SKIP() << "QUENDAL_SUDO is set";
  EXPECT_TRUE(proc::check_user("root"));
  EXPECT_TRUE(proc::check_user("#0"));  // sudo's form of a user id
  for (const char* unknown : {"no-such-user-of-tolvar", "#4294967290", "#", "#0x", "ro\nt"}) {
    auto checked = proc::check_user(unknown);
    ASSERT_FALSE(checked) << unknown;
    EXPECT_EQ(checked.error().status, 400u) << unknown;
    EXPECT_EQ(checked.error().text, "no such user " + platform::quoted(unknown));
  }
}

TEST(SudoArgv, NonInteractiveSudoKeepingTheEnvironment) {
  if (std::getenv("QUENDAL_SUDO") != nullptr) GTEST_SKIP() << "QUENDAL_SUDO is set";
  EXPECT_EQ(proc::sudo_argv("alice"),
            (std::vector<std::string>{"/usr/bin/sudo", "-n", "-E", "-u", "alice"}));
}

}  // namespace
}  // namespace tolvar
