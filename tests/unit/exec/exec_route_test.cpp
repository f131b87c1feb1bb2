// POST /api/exec through the route table: refusals need no permit, a chain holds one of the
// permits until its answer is built, waiters are served in arrival order, a waiter whose client
// goes away leaves the queue, and a running chain whose client goes away is ended.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/json.hpp>

#include "async/harness.hpp"
#include "exec/exec.hpp"
#include "support/http_test_support.hpp"
#include "support/program.hpp"
#include "support/scratch.hpp"

namespace tolvar::exec {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = platform::json;
using async_test::run_io;
using platform::async::TaskHandle;
using tolvar::test_support::FakeIo;
using tolvar::test_support::message_of;

// A transport whose client goes away when the test says so.
class LeavingIo : public FakeIo {
 public:
  platform::async::Notify gone;
  asio::awaitable<void> hangup() override { co_await gone.notified(); }
};

// One request in flight: its transport, the request and, once answered, the answer.
struct InFlight {
  explicit InFlight(std::string body) {
    io.body = std::move(body);
    request.emplace(tolvar::test_support::make_request("POST", "/api/exec", io));
  }
  LeavingIo io;
  std::optional<http::Request> request;
  std::optional<http::Response> answer;
  TaskHandle task;
};

asio::awaitable<void> serve(const http::Handler* handler, InFlight* r) {
  r->answer = co_await (*handler)(*r->request);
}

class ExecRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tolvar::test_support::scratch_dir("exec-route");
    fs::create_directories(root_ / "sub");
    state_ = tolvar::test_support::state_with(root_);
    state_.exec_allow =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"printf", "sh"});
    state_.exec_limit = std::make_shared<platform::async::Semaphore>(permits_);
    handler_ = tolvar::test_support::program_router(state_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts a request as a task of its own.
  std::unique_ptr<InFlight> start(std::string body) {
    auto r = std::make_unique<InFlight>(std::move(body));
    r->task = platform::async::spawn_task(async_test::io_executor(), serve(&handler_, r.get()));
    return r;
  }

  // Waits until the chains have made `name` under the root.
  asio::awaitable<void> appears(std::string name) {
    co_await tolvar::test_support::appears(root_ / name);
  }

  // A chain that notes its start in `name`, then waits for `name`.go.
  static std::string gate(const std::string& name) {
    return R"({"cmds":["sh -c 'touch )" + name + "; while [ ! -e " + name +
           R"(.go ]; do sleep 0.01; done'"]})";
  }

  void open_gate(const std::string& name) { std::ofstream(root_ / (name + ".go")); }

  static constexpr std::size_t permits_ = 2;
  fs::path root_;
  AppState state_;
  http::Handler handler_;
};

TEST_F(ExecRoute, RefusalsAnswerWithoutAPermit) {
  struct Case {
    const char* body;
    unsigned status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"cmds":[]})", 400, "cmds must not be empty"},
      {R"({"cmds":["printf a","ls"]})", 403, "ls is not on the exec allowlist"},
      {R"({"cmds":["printf a; ls"]})", 403, "shell syntax \";\" is not allowed in exec commands"},
      {R"({"cmds":["printf a\nb"]})", 403, "character U+000A is not allowed in exec commands"},
      {R"({"cmds":["printf\u00a0a"]})", 403, "character U+00A0 is not allowed in exec commands"},
      {R"({"cmds":["printf a","'printf' a"]})", 403, "'printf' is not on the exec allowlist"},
      {R"({"cmds":["printf a"],"cwd":"../x"})", 400, "path escapes the served root"},
      {R"({"cmds":["printf a"],"cwd":"nothing"})", 400, "cwd is not a directory"},
  };
  run_io(2, [&]() -> asio::awaitable<void> {
    std::vector<platform::async::SemaphorePermit> held;
    for (std::size_t i = 0; i < permits_; ++i) held.push_back(state_.exec_limit->try_acquire());
    for (const auto& c : cases) {
      auto r = start(c.body);
      co_await r->task.join();
      CO_ASSERT_TRUE(r->answer.has_value());
      EXPECT_EQ(r->answer->status, c.status) << c.body;
      EXPECT_EQ(message_of(*r->answer), c.message) << c.body;
    }
  });
}

TEST_F(ExecRoute, TheAnswerIsAnExecResultInMemberOrder) {
  run_io(2, [&]() -> asio::awaitable<void> {
    const char* bodies[] = {R"({"cmds":["printf 'a\"\\\\b'","sh -c 'printf e >&2; exit 4'"]})",
                            R"({"cmds":["sh -c 'sleep 5'"],"timeout":0})"};
    const char* want[] = {R"({"stdout":"a\"\\b","stderr":"e","returncode":4})",
                          R"({"stdout":"","stderr":"","returncode":null,"timedout":true})"};
    for (int i = 0; i < 2; ++i) {
      auto r = start(bodies[i]);
      co_await r->task.join();
      CO_ASSERT_TRUE(r->answer.has_value());
      EXPECT_EQ(r->answer->status, 200u);
      EXPECT_EQ(r->answer->headers.get("content-type"), "application/json");
      EXPECT_EQ(r->answer->body, want[i]);
      // The documented record reads it back.
      auto read = json::read_text<ExecResult>(r->answer->body);
      EXPECT_TRUE(read.has_value()) << r->answer->body;
    }
  });
}

TEST_F(ExecRoute, WaitersTakeFreedPermitsInArrivalOrderAndOneThatLeavesTakesNone) {
  // One thread: each request reaches the queue before the next one starts.
  run_io(1, [&]() -> asio::awaitable<void> {
    auto a = start(gate("a"));
    auto b = start(gate("b"));
    co_await appears("a");
    co_await appears("b");
    EXPECT_EQ(state_.exec_limit->available(), 0u);
    // Queued in this order: c, d (whose client goes away), e.
    auto c = start(gate("c"));
    co_await async_test::settle(32);
    auto d = start(gate("d"));
    co_await async_test::settle(32);
    auto e = start(gate("e"));
    co_await async_test::settle(32);
    d->io.gone.notify_one();
    co_await d->task.join();
    EXPECT_EQ(d->answer->status, 500u);
    EXPECT_EQ(message_of(*d->answer), "the client went away");

    open_gate("a");
    co_await a->task.join();
    EXPECT_EQ(a->answer->status, 200u) << a->answer->body;
    co_await appears("c");
    EXPECT_FALSE(fs::exists(root_ / "e"));
    open_gate("b");
    co_await appears("e");
    open_gate("c");
    open_gate("e");
    co_await b->task.join();
    co_await c->task.join();
    co_await e->task.join();
    EXPECT_EQ(e->answer->status, 200u);
    // Every permit is back once the answers are built; d never ran.
    EXPECT_EQ(state_.exec_limit->available(), permits_);
    EXPECT_FALSE(fs::exists(root_ / "d"));
  });
}

TEST_F(ExecRoute, ARunningChainWhoseClientGoesAwayIsEndedAndGivesItsPermitBack) {
  run_io(2, [&]() -> asio::awaitable<void> {
    auto r = start(R"({"cmds":["sh -c 'echo $$ > pid; touch started; exec sleep 1000'"],)"
                   R"("cwd":"sub"})");
    co_await appears("sub/started");
    r->io.gone.notify_one();
    co_await r->task.join();
    EXPECT_EQ(r->answer->status, 500u);
  });
  // The chain's group was killed and its leader reaped before the loop ran out of work.
  pid_t pid = 0;
  std::ifstream(root_ / "sub" / "pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(state_.exec_limit->available(), permits_);
}

}  // namespace
}  // namespace tolvar::exec
