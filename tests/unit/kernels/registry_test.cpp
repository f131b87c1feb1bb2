// The registry with real kernel processes: the pyzmq stub kernel of the end-to-end tests
// (which greets iopub subscribers), with client queues attached directly to the multiplexer.
#include "kernels/registry.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <platform/async/task.hpp>

#include "kernel_support.hpp"
#include "kernels/mux.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::test_support {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using registry::KernelModel;
using registry::Kernels;

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("TOLVAR_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "TOLVAR_SOURCE_DIR is not set";
    stub_ = fs::path(source) / "tests" / "e2e" / "stub_kernel.py";
    base_ = fs::temp_directory_path() /
            ("tolvar-registry-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "tmp");
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  std::shared_ptr<Kernels> make_kernels(const asio::any_io_executor& ex) {
    auto kernels =
        std::make_shared<Kernels>(ex, base_ / "root", watch::Watch::create(base_ / "root").first,
                                  1000, pool_, "http://127.0.0.1:1");
    kernels->set_temp_dir(base_ / "tmp");
    kernels->set_start_limits(loaded_machine_limits(), std::chrono::seconds(60));
    return kernels;
  }

  json::Object stub_spec(std::vector<std::string> extra = {}) const {
    json::Array argv{"/usr/bin/python3", stub_.string(), "-f", "{connection_file}"};
    for (auto& e : extra) argv.emplace_back(std::move(e));
    return json::Object{{"argv", std::move(argv)}};
  }

  // A kernel of `spec` made by `kernels`; none when it could not be made, and the test failed.
  static asio::awaitable<std::optional<KernelModel>> created_kernel(Kernels& kernels,
                                                                    json::Object spec) {
    auto created = co_await kernels.create(std::move(spec));
    if (!created) {
      ADD_FAILURE() << "create failed: " << created.error().message();
      co_return std::nullopt;
    }
    co_return std::move(*created);
  }

  // The stub run from a copy in the test's folder: removing `stub_copy()` makes a restart fail.
  fs::path stub_copy() const { return base_ / "stub_copy.py"; }
  json::Object copied_stub_spec() const {
    fs::copy_file(stub_, stub_copy());
    return json::Object{
        {"argv", json::Array{"/usr/bin/python3", stub_copy().string(), "-f", "{connection_file}"}}};
  }

  std::vector<fs::path> connection_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(base_ / "tmp")) out.push_back(e.path());
    return out;
  }

  // Polls `done` every 20 ms for up to 30 seconds (events of other processes).
  template <class F>
  static asio::awaitable<bool> eventually(F done) {
    for (int i = 0; i < 1500; ++i) {
      if (done()) co_return true;
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_return done();
  }

  fs::path stub_;
  fs::path base_;
  std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(2);
};

// The statuses a client hears, in order, until `count` have come.
asio::awaitable<std::vector<std::string>> statuses(platform::async::Receiver<session::Frame>& rx,
                                                   std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto f = co_await next_of(rx);
    if (!f) break;
    auto v = frame_json(*f);
    if (text_at(v, {"header", "msg_type"}) != "status") continue;
    const json::Value* parent = v.find("parent_header");
    EXPECT_TRUE(parent != nullptr && parent->if_object() != nullptr &&
                parent->if_object()->empty());
    out.push_back(text_at(v, {"content", "execution_state"}));
  }
  co_return out;
}

TEST_F(RegistryTest, CreateRestartAndDeleteWithAnAttachedClient) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    auto created = co_await created_kernel(*kernels, stub_spec());
    CO_ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(std::regex_match(created->id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(created->execution_state, "alive");
    EXPECT_EQ(created->language, "stub");
    EXPECT_EQ(created->name, "");
    EXPECT_FALSE(created->path.has_value());
    auto first_files = connection_files();
    CO_ASSERT_TRUE(first_files.size() == 1);

    auto kernel = co_await kernels->get(created->id);
    CO_ASSERT_TRUE(kernel);
    auto [queue, rx] = mux::ClientQueue::make(1000);
    kernel->mux()->attach("A", queue);

    auto restarted = co_await kernels->restart(created->id);
    CO_ASSERT_TRUE(restarted.has_value() && restarted->has_value());
    const KernelModel& after = **restarted;
    EXPECT_EQ(after.id, created->id);
    EXPECT_EQ(after.execution_state, "alive");
    EXPECT_NE(after.pid, created->pid);
    EXPECT_EQ(after.connections, 1u);
    EXPECT_TRUE(gone(static_cast<pid_t>(created->pid)));
    auto files = connection_files();
    CO_ASSERT_TRUE(files.size() == 1);
    EXPECT_NE(files[0], first_files[0]);
    auto heard = co_await statuses(rx, 2);
    EXPECT_EQ(heard, (std::vector<std::string>{"restarting", "starting"}));

    const bool removed = co_await kernels->remove(created->id);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(co_await platform::async::within(queue->overflowed(), std::chrono::seconds(20)));
    EXPECT_TRUE(gone(static_cast<pid_t>(after.pid)));
    EXPECT_TRUE(connection_files().empty());
    EXPECT_FALSE(co_await kernels->get(created->id));
    const bool again = co_await kernels->remove(created->id);
    EXPECT_FALSE(again);
    co_await kernels->shutdown();
  });
}

TEST_F(RegistryTest, AProcessThatDiesIsDeadAndComesBackOnRestart) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    auto created = co_await created_kernel(*kernels, stub_spec());
    CO_ASSERT_TRUE(created.has_value());
    auto kernel = co_await kernels->get(created->id);
    auto [queue, rx] = mux::ClientQueue::make(1000);
    kernel->mux()->attach("A", queue);

    ::kill(static_cast<pid_t>(created->pid), SIGKILL);
    auto heard = co_await statuses(rx, 1);
    EXPECT_EQ(heard, std::vector<std::string>{"dead"});
    EXPECT_EQ(kernel->execution_state(), "dead");
    EXPECT_EQ(kernel->mux()->status(), "dead");

    auto restarted = co_await kernels->restart(created->id);
    CO_ASSERT_TRUE(restarted.has_value() && restarted->has_value());
    EXPECT_EQ((*restarted)->execution_state, "alive");
    heard = co_await statuses(rx, 2);
    EXPECT_EQ(heard, (std::vector<std::string>{"restarting", "starting"}));
    co_await kernels->shutdown();
    EXPECT_TRUE(gone(static_cast<pid_t>((*restarted)->pid)));
    EXPECT_TRUE(connection_files().empty());
  });
}

// A restart whose new process cannot become ready leaves the kernel listed as dead, with its
// clients told so.
TEST_F(RegistryTest, AFailedRestartLeavesTheKernelDead) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    auto created = co_await created_kernel(*kernels, copied_stub_spec());
    CO_ASSERT_TRUE(created.has_value());
    auto kernel = co_await kernels->get(created->id);
    auto [queue, rx] = mux::ClientQueue::make(1000);
    kernel->mux()->attach("A", queue);
    fs::remove(stub_copy());

    auto restarted = co_await kernels->restart(created->id);
    CO_ASSERT_TRUE(restarted.has_value() && !restarted->has_value());
    EXPECT_EQ(restarted->error().message(),
              "kernel not ready after respawn: kernel exited before it was ready (exit status: "
              "2)");
    EXPECT_EQ(kernel->execution_state(), "dead");
    auto heard = co_await statuses(rx, 2);
    EXPECT_EQ(heard, (std::vector<std::string>{"restarting", "dead"}));
    EXPECT_TRUE(connection_files().empty());
    auto listed = co_await kernels->all();
    EXPECT_EQ(listed.size(), 1u);
    co_await kernels->shutdown();
  });
}

// Named: a coroutine taking a reference must not get a temporary made for the call.
const std::string client_a = "A";

// What client "A" of `m` is told of its request of `type` on `channel`, as channel/msg_type (and
// the state of a status), once its status came; what it sent is the error if it was not sent.
asio::awaitable<std::pair<std::vector<std::string>, std::string>> ask(mux::KernelMux& m, Client& a,
                                                                      std::string channel,
                                                                      std::string type) {
  velkin::wire::Session client("", "client");
  auto request = client.message(type, json::Object{{"code", "1"}, {"silent", false}});
  request.header.set("session", client_a);
  const std::string id = msg_id_of(request);
  auto frame = session::to_frame(session::Msg{std::move(request), std::move(channel)});
  auto sent = co_await m.handle_frame(client_a, false, frame.data.view());
  std::pair<std::vector<std::string>, std::string> out;
  if (!sent) out.second = sent.error().message();
  const auto frames = co_await told_of(a, id);
  for (const auto& v : frames) {
    std::string told = kind_of(v);
    if (told == "iopub/status") told += " " + text_at(v, {"content", "execution_state"});
    out.first.push_back(std::move(told));
  }
  co_return out;
}

// A kernel whose process died, and one whose restart failed, answers each request at once: an
// error reply of its kind and the status "dead"; restarted, it serves as before.
TEST_F(RegistryTest, AKernelHeldDeadAnswersEachRequestAtOnceAndServesAgainOnceRestarted) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    auto created = co_await created_kernel(*kernels, copied_stub_spec());
    CO_ASSERT_TRUE(created.has_value());
    auto kernel = co_await kernels->get(created->id);
    CO_ASSERT_TRUE(kernel);
    auto& m = *kernel->mux();
    auto [queue, rx] = mux::ClientQueue::make(1000);
    m.attach(client_a, queue);
    Client a{queue, std::move(rx), {}};

    const std::vector<std::string> refused_execute = {"shell/execute_reply", "iopub/error",
                                                      "iopub/status dead"};
    const std::vector<std::string> refused_info = {"control/kernel_info_reply",
                                                   "iopub/status dead"};
    ::kill(static_cast<pid_t>(created->pid), SIGKILL);
    auto dead = [&] { return kernel->execution_state() == "dead"; };
    CO_ASSERT_TRUE(co_await eventually(dead));
    auto told = co_await ask(m, a, "shell", "execute_request");
    EXPECT_EQ(told.first, refused_execute);
    // Its shell's end or its process's, whichever the gateway heard of first.
    EXPECT_TRUE(std::regex_match(told.second,
                                 std::regex("execute_request not sent: the kernel('s shell channel "
                                            "ended| is dead: its process ended) \\(.+\\)")))
        << told.second;
    told = co_await ask(m, a, "control", "kernel_info_request");
    EXPECT_EQ(told.first, refused_info);

    auto restarted = co_await kernels->restart(created->id);
    CO_ASSERT_TRUE(restarted.has_value() && restarted->has_value());
    told = co_await ask(m, a, "shell", "execute_request");
    EXPECT_EQ(told.second, "");
    // The reply goes ahead of the output its client has not taken yet: its place varies.
    EXPECT_EQ(std::erase(told.first, "shell/execute_reply"), 1u);
    EXPECT_EQ(told.first, (std::vector<std::string>{"iopub/execute_queued", "iopub/status busy",
                                                    "iopub/execute_input", "iopub/status idle"}));

    fs::remove(stub_copy());
    restarted = co_await kernels->restart(created->id);
    CO_ASSERT_TRUE(restarted.has_value() && !restarted->has_value());
    told = co_await ask(m, a, "control", "kernel_info_request");
    EXPECT_EQ(told.first, refused_info);
    EXPECT_EQ(told.second, "kernel has no live channels");
    told = co_await ask(m, a, "shell", "execute_request");
    EXPECT_EQ(told.first, refused_execute);
    co_await kernels->shutdown();
  });
}

TEST_F(RegistryTest, FailedCreationsLeaveNothingBehind) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    struct Case {
      json::Object spec;
      const char* error;
      unsigned status;
    } cases[] = {
        {json::Object{{"argv", json::Array{"/bin/false"}}},
         "kernel exited before it was ready (exit status: 1)", 500},
        {json::Object{{"argv", json::Array{"/no/such/kernel"}}},
         "program \"/no/such/kernel\": No such file or directory (os error 2)", 404},
        {json::Object{{"argv", json::Array{"/bin/sh"}}, {"cwd", "no-such-folder"}},
         "working directory \"no-such-folder\": No such file or directory (os error 2)", 404},
        {json::Object{{"name", "luau"}, {"argv", json::Array{"x"}}},
         "name=luau cannot be combined with argv", 500},
    };
    for (auto& c : cases) {
      auto created = co_await kernels->create(std::move(c.spec));
      CO_ASSERT_TRUE(!created.has_value());
      EXPECT_EQ(created.error().message(), c.error);
      EXPECT_EQ(created.error().status(), c.status) << c.error;
      EXPECT_EQ(created.error().kind(), registry::Error::Kind::failed);
      EXPECT_TRUE(connection_files().empty()) << c.error;
      auto listed = co_await kernels->all();
      EXPECT_TRUE(listed.empty()) << c.error;
    }
    const bool interrupted = co_await kernels->interrupt("nope");
    EXPECT_FALSE(interrupted);
    auto restarted = co_await kernels->restart("nope");
    EXPECT_FALSE(restarted.has_value());
    co_await kernels->shutdown();
  });
}

// The caller of a creation goes away while the kernel starts: the creation finishes, finds
// nobody waiting and undoes itself, process and file included.
TEST_F(RegistryTest, AnAbandonedCreationUndoesItself) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    auto slow = stub_spec({"--delay", "1"});
    auto caller = platform::async::spawn_task(io, [&]() -> asio::awaitable<void> {
      (void)co_await kernels->create(slow);
      ADD_FAILURE() << "the abandoned creation answered";
    });
    auto spawned = [&] { return !connection_files().empty(); };
    CO_ASSERT_TRUE(co_await eventually(spawned));
    caller.abort();
    (void)co_await caller.join();
    auto undone = [&] { return connection_files().empty(); };
    CO_ASSERT_TRUE(co_await eventually(undone));
    auto listed = co_await kernels->all();
    EXPECT_TRUE(listed.empty());
    co_await kernels->shutdown();
  });
}

TEST_F(RegistryTest, ShutdownEndsEveryKernelAndRefusesNewOnes) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    // Not a structured binding: g++ 12 mishandles those of non-trivial values from co_await.
    auto both = co_await (kernels->create(stub_spec()) && kernels->create(stub_spec()));
    auto& a = std::get<0>(both);
    auto& b = std::get<1>(both);
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(connection_files().size(), 2u);
    co_await kernels->shutdown();
    EXPECT_TRUE(gone(static_cast<pid_t>(a->pid)));
    EXPECT_TRUE(gone(static_cast<pid_t>(b->pid)));
    EXPECT_TRUE(connection_files().empty());
    auto listed = co_await kernels->all();
    EXPECT_TRUE(listed.empty());
    auto late = co_await kernels->create(stub_spec());
    CO_ASSERT_TRUE(!late.has_value());
    EXPECT_EQ(late.error().message(), "the gateway is shutting down");
  });
}

// A kernel still starting when the server shuts down gives up at once instead of holding the
// shutdown for its whole deadline, and leaves nothing behind.
TEST_F(RegistryTest, ShutdownDoesNotWaitForKernelsStillStarting) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto kernels = make_kernels(io);
    auto never_ready = stub_spec({"--delay", "600"});
    std::optional<registry::Result<KernelModel>> answer;
    auto caller = platform::async::spawn_task(
        io, [&]() -> asio::awaitable<void> { answer = co_await kernels->create(never_ready); });
    auto spawned = [&] { return !connection_files().empty(); };
    CO_ASSERT_TRUE(co_await eventually(spawned));
    co_await kernels->shutdown();
    (void)co_await caller.join();
    CO_ASSERT_TRUE(answer.has_value() && !answer->has_value());
    EXPECT_EQ(answer->error().message(), "the gateway is shutting down");
    EXPECT_TRUE(connection_files().empty());
  });
}

// A delete that comes while a restart waits for the old process to end (it ignores SIGTERM)
// removes the kernel first: the restart then finds no kernel, and starts no process for it.
TEST_F(RegistryTest, ARestartOvertakenByADeleteFindsNoKernelAndStartsNoProcess) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    const fs::path peers = base_ / "peers";
    fs::create_directories(peers);
    auto kernels = make_kernels(io);
    auto spec = stub_spec({"--ignore-term", peers.string()});
    auto created = co_await created_kernel(*kernels, spec);
    CO_ASSERT_TRUE(created.has_value());
    auto kernel = co_await kernels->get(created->id);
    CO_ASSERT_TRUE(kernel);
    std::optional<std::optional<registry::Result<KernelModel>>> restarted;
    auto restart = platform::async::spawn_task(
        io, [&]() -> asio::awaitable<void> { restarted = co_await kernels->restart(created->id); });
    auto restarting = [&] { return kernel->execution_state() == "restarting"; };
    CO_ASSERT_TRUE(co_await eventually(restarting));
    EXPECT_TRUE(co_await kernels->remove(created->id));
    (void)co_await restart.join();
    CO_ASSERT_TRUE(restarted.has_value());
    EXPECT_FALSE(restarted->has_value()) << "the restart answered for a deleted kernel";
    std::vector<std::string> started;
    for (const auto& e : fs::directory_iterator(peers)) {
      if (e.path().extension() != ".log") started.push_back(e.path().filename().string());
    }
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(!started.empty() && started[0] == std::to_string(created->pid));
    EXPECT_TRUE(gone(static_cast<pid_t>(created->pid)));
    EXPECT_FALSE(co_await kernels->get(created->id));
    EXPECT_TRUE(connection_files().empty());
    co_await kernels->shutdown();
  });
}

// From here on, every socket the calling thread (and any thread it starts) asks for is told to
// the returned descriptor and waits for its answer there; -1 with errno where the system cannot.
int tell_sockets_of_this_thread() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// A kernel start whose sockets all fail with EMFILE, the gateway out of descriptors, is refused
// at once: its first socket is the only one asked for. Waiting out the connection deadline, or
// starting the kernel anew, would ask for more, and fail alike.
TEST_F(RegistryTest, AStartOutOfDescriptorsIsRefusedWithoutRetrying) {
  std::promise<int> listening;
  std::atomic<bool> done{false};
  // The registry's loop runs on a thread of its own, the only one whose sockets fail; the
  // blocking pool that spawns the kernel (and chooses its ports) is not held to it.
  std::thread loop([&] {
    const int listener = tell_sockets_of_this_thread();
    listening.set_value(listener < 0 ? -errno : listener);
    if (listener >= 0) {
      async_test::run_io(1, [&]() -> asio::awaitable<void> {
        auto kernels = make_kernels(async_test::io_executor());
        // A connect that waited for its deadline would fail only then, having asked again and
        // again: a short one keeps such a failure quick.
        auto limits = loaded_machine_limits();
        limits.deadline = std::chrono::seconds(5);
        kernels->set_start_limits(limits, std::chrono::seconds(60));
        auto created = co_await kernels->create(stub_spec());
        EXPECT_FALSE(created.has_value());
        if (!created) {
          EXPECT_NE(created.error().message().find("Too many open files"), std::string::npos)
              << created.error().message();
        }
        EXPECT_TRUE(connection_files().empty());
        co_await kernels->shutdown();
      });
    }
    done = true;
  });
  const int listener = listening.get_future().get();
  int asked = 0;
  while (listener >= 0 && !done) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0 || (ready.revents & POLLIN) == 0) continue;
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    ++asked;
    seccomp_notif_resp refusal{};
    refusal.id = request.id;
    refusal.error = -EMFILE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &refusal);
  }
  loop.join();
  if (listener < 0) GTEST_SKIP() << "no seccomp notifications here: " << std::strerror(-listener);
  ::close(listener);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tolvar::test_support
