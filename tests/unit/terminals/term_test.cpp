// The terminal registry with real children: get-or-create by folder and name, naming, the
// child's command, environment and working directory, start-up files, failures, and the
// termination ladder with the release of the session's resources.
#include "terminals/term.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <async/harness.hpp>
#include <platform/async/task.hpp>
#include <platform/async/timed.hpp>
#include <process/observe.hpp>

#include "kernels/temp_files.hpp"

namespace tolvar::term {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async_test::sleep_for;
using process_test::opened_since;
using process_test::process_gone;
using process_test::threads_named;

constexpr auto limit = 30s;  // generous: a loaded two-core machine under the sanitizers

template <class Fn>
void run_async(Fn fn) {
  async_test::run_io(2, [&fn]() { return fn(async_test::io_executor()); });
}

std::string output(const TermSession& s) {
  return s.pty().read_from(0).bytes;
}

// Waits, woken by the session's activity, until `done` holds; false after the limit.
template <class Pred>
asio::awaitable<bool> until(const TermSession& s, Pred done) {
  Activity activity = s.activity();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    (void)co_await platform::async::within(activity.changed(), left);
  }
  co_return true;
}

asio::awaitable<bool> await_output(const TermSession& s, std::string needle) {
  co_return co_await until(s, [&] { return output(s).find(needle) != std::string::npos; });
}

asio::awaitable<void> discard(asio::awaitable<bool> op) {
  (void)co_await std::move(op);
}

asio::awaitable<bool> await_end(const TermSession& s) {
  co_return co_await until(s, [&] { return !s.pty().alive(); });
}

// Polls what no event announces (another process's end) every 10 ms, up to the limit.
template <class Pred>
asio::awaitable<bool> eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

TermCreateBody sh(const std::string& script) {
  TermCreateBody b;
  b.argv = std::vector<std::string>{"/bin/sh", "-c", script};
  return b;
}

class TerminalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("tolvar-terminals-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "tmp");
    base_ = fs::canonical(base_);
    // Start-up directories go to $TMPDIR: here, where the test can count them.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) saved_tmpdir_ = tmp;
    ::setenv("TMPDIR", (base_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(base_);
  }

  std::shared_ptr<Terminals> make(const asio::any_io_executor& ex) {
    return std::make_shared<Terminals>(ex, std::vector<std::string>{"/bin/sh", "-i"},
                                       base_ / "root");
  }

  std::vector<fs::path> rc_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(base_ / "tmp")) out.push_back(e.path());
    return out;
  }

  fs::path base_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(TerminalsTest, GetOrCreateByFolderThenByNameElseTheFirstFreeNumber) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto terms = make(io);
    auto one = terms->create({});
    auto two = terms->create({});
    CO_ASSERT_TRUE(one && two);
    EXPECT_EQ((*one)->name(), "1");
    EXPECT_EQ((*two)->name(), "2");
    const auto model = (*one)->model();
    EXPECT_EQ(model.name, "1");
    EXPECT_EQ(model.path, std::nullopt);
    EXPECT_TRUE(model.alive);
    const bool removed = co_await terms->remove("1");
    EXPECT_TRUE(removed);
    EXPECT_EQ(terms->get("1"), nullptr);
    auto again = terms->create({});
    CO_ASSERT_TRUE(again);
    EXPECT_EQ((*again)->name(), "1");
    EXPECT_NE(*again, *one);

    TermCreateBody work;
    work.name = "work";
    auto w1 = terms->create(work);
    auto w2 = terms->create(work);
    CO_ASSERT_TRUE(w1 && w2);
    EXPECT_EQ(*w1, *w2);  // one session, one child

    fs::create_directories(base_ / "root" / "a" / "b");
    TermCreateBody bound = sh("pwd; exec sleep 300");
    bound.path = "a/b";
    auto b1 = terms->create(bound);
    CO_ASSERT_TRUE(b1.has_value());
    EXPECT_EQ((*b1)->name(), "3");
    EXPECT_EQ((*b1)->path(), std::optional<std::string>("a/b"));
    bool in_folder = co_await await_output(**b1, (base_ / "root" / "a" / "b").string() + "\r\n");
    EXPECT_TRUE(in_folder) << output(**b1);
    // The folder decides first, whatever the name says.
    TermCreateBody by_path;
    by_path.path = "a/b";
    by_path.name = "work";
    auto b2 = terms->create(by_path);
    CO_ASSERT_TRUE(b2.has_value());
    EXPECT_EQ(*b2, *b1);
    // No session bound to "a/b/" (folders compare as given): the name decides, whatever that
    // session is bound to.
    TermCreateBody by_name;
    by_name.path = "a/b/";
    by_name.name = "3";
    auto b3 = terms->create(by_name);
    CO_ASSERT_TRUE(b3.has_value());
    EXPECT_EQ(*b3, *b1);

    std::vector<std::string> names;
    for (const auto& m : terms->models()) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3", "work"}));
    co_await terms->shutdown();
    EXPECT_TRUE(terms->models().empty());
    const bool ended = co_await await_end(**b1);
    EXPECT_TRUE(ended);
    auto late = terms->create({});
    EXPECT_FALSE(late.has_value());
  });
}

TEST_F(TerminalsTest, EnvironmentAndWindowSize) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto terms = make(io);
    TermCreateBody empty;
    empty.argv = std::vector<std::string>{"/usr/bin/env"};
    empty.env = platform::json::OrderedMap<std::string>{};
    auto e = terms->create(empty);
    CO_ASSERT_TRUE(e.has_value());
    const bool ended = co_await await_end(**e);
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(output(**e), "");
    EXPECT_EQ((*e)->pty().exit_code(), 0);

    ::setenv("TOLVAR_TERM_TEST_KEEP", "kept", 1);
    TermCreateBody appended = sh("echo \"<$TOLVAR_TERM_TEST_KEEP|$EXTRA>\"; stty size; pwd");
    appended.cwd = (base_ / "tmp").string();  // absolute: outside the served root, as it is
    appended.appendenv = platform::json::OrderedMap<std::string>{{"EXTRA", "added"}};
    appended.rows = 0;
    appended.cols = 120;
    auto a = terms->create(appended);
    ::unsetenv("TOLVAR_TERM_TEST_KEEP");
    CO_ASSERT_TRUE(a.has_value());
    const bool appended_ended = co_await await_end(**a);
    CO_ASSERT_TRUE(appended_ended);
    EXPECT_EQ(output(**a), "<kept|added>\r\n0 120\r\n" + (base_ / "tmp").string() + "\r\n");
    co_await terms->shutdown();
  });
}

TEST_F(TerminalsTest, StartUpFileIsPrivateSubstitutedAndRemovedWithTheSession) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto terms = make(io);
    TermCreateBody b;
    b.argv = std::vector<std::string>{"/bin/sh", "-c", "printf '%s|%s|' \"$1\" \"$D\"; cat \"$1\"",
                                      "sh", "{rcfile}"};
    b.env = platform::json::OrderedMap<std::string>{{"D", "{rcdir}"}, {"PATH", "/usr/bin:/bin"}};
    b.rc = "export SECRET=1\n";
    auto s = terms->create(b);
    CO_ASSERT_TRUE(s.has_value());
    auto dirs = rc_dirs();
    CO_ASSERT_TRUE(dirs.size() == 1);
    const fs::path dir = dirs[0];
    // Named after this gateway's tag, so that a later gateway can tell whose it is.
    EXPECT_EQ(dir.filename().string().substr(0, 43), "tolvar-rc-" + proc::gateway_tag() + "-");
    EXPECT_EQ(dir.filename().string().size(), 43u + 32u);
    struct stat st {};
    CO_ASSERT_TRUE(::stat(dir.c_str(), &st) == 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    CO_ASSERT_TRUE(::stat((dir / ".zshrc").c_str(), &st) == 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const bool ended = co_await await_end(**s);
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(output(**s), (dir / ".zshrc").string() + "|" + dir.string() + "|export SECRET=1\r\n");

    // Without an rc body the placeholders reach the child as they are.
    auto plain = terms->create(sh("echo '{rcfile}'"));
    CO_ASSERT_TRUE(plain.has_value());
    const bool plain_ended = co_await await_end(**plain);
    CO_ASSERT_TRUE(plain_ended);
    EXPECT_EQ(output(**plain), "{rcfile}\r\n");
    EXPECT_EQ(rc_dirs().size(), 1u);

    const bool removed = co_await terms->remove((*s)->name());
    EXPECT_TRUE(removed);
    EXPECT_TRUE(rc_dirs().empty());
    co_await terms->shutdown();
  });
}

// Another user's terminal runs through the sudo prefix (here a stand-in that prints its
// arguments), and its start-up file is that user's: handed over by a root gateway, left
// readable by any other.
TEST_F(TerminalsTest, AnotherUsersStartUpFile) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    ::setenv("QUENDAL_SUDO", "/bin/echo", 1);
    auto terms = make(io);
    TermCreateBody b;
    b.username = "nobody";
    b.argv = std::vector<std::string>{"{rcfile}"};
    b.rc = "x";
    auto s = terms->create(b);
    TermCreateBody unknown = b;
    unknown.username = "no-such-user-anywhere";
    auto refused = terms->create(unknown);
    ::unsetenv("QUENDAL_SUDO");
    CO_ASSERT_TRUE(s.has_value());
    auto dirs = rc_dirs();
    CO_ASSERT_TRUE(dirs.size() == 1);
    const fs::path file = dirs[0] / ".zshrc";
    const bool ended = co_await await_end(**s);
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(output(**s), "nobody " + file.string() + "\r\n");
    struct stat dir_st {
    }, file_st{};
    CO_ASSERT_TRUE(::stat(dirs[0].c_str(), &dir_st) == 0 && ::stat(file.c_str(), &file_st) == 0);
    if (::geteuid() == 0) {
      const struct passwd* nobody = ::getpwnam("nobody");
      CO_ASSERT_TRUE(nobody != nullptr);
      EXPECT_EQ(dir_st.st_uid, nobody->pw_uid);
      EXPECT_EQ(file_st.st_uid, nobody->pw_uid);
      EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
      EXPECT_EQ(file_st.st_mode & 07777, 0600u);
      CO_ASSERT_TRUE(!refused.has_value());
      EXPECT_EQ(refused.error().text, "no such user no-such-user-anywhere");
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(dir_st.st_mode & 07777, 0777u & ~mask);
      EXPECT_EQ(file_st.st_mode & 07777, 0666u & ~mask);
      EXPECT_TRUE(refused.has_value());  // nothing to hand over: sudo itself refuses the user
    }
    co_await terms->shutdown();
    EXPECT_TRUE(rc_dirs().empty());
  });
}

TEST_F(TerminalsTest, FailedCreationsRegisterNothingAndLeaveNoStartUpFile) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto terms = make(io);
    struct Case {
      const char* name;
      std::vector<std::string> argv;
      std::optional<std::string> cwd;
      std::string want;
      unsigned status;  // the request's fault (4xx) or not (500)
      std::string term_name;
      std::optional<std::string> username;
    };
    const std::string missing = "No such file or directory (os error 2)";
    const std::vector<Case> cases = {
        {"empty argv", {}, {}, "argv must not be empty", 400, "x", {}},
        {"missing program",
         {"no-such-program-anywhere"},
         {},
         "program \"no-such-program-anywhere\": " + missing,
         404,
         "x",
         {}},
        {"empty program", {""}, {}, "argv[0] must not be empty", 400, "x", {}},
        {"escaping cwd", {"/bin/true"}, "a/../b", "path escapes the served root", 403, "x", {}},
        {"NUL in argv",
         {"/bin/true", std::string("a\0b", 3)},
         {},
         "nul byte found in provided data",
         400,
         "x",
         {}},
        {"missing cwd",
         {"/bin/true"},
         "missing",
         "working directory \"missing\": " + missing,
         404,
         "x",
         {}},
        {"empty user", {"/bin/true"}, {}, "username must not be empty", 400, "x", ""},
        {"empty name", {"/bin/true"}, {}, "terminal name \"\" cannot be addressed", 400, "", {}},
        {"name with a slash",
         {"/bin/true"},
         {},
         "terminal name \"a/b\" cannot be addressed",
         400,
         "a/b",
         {}},
        {"dot name", {"/bin/true"}, {}, "terminal name \".\" cannot be addressed", 400, ".", {}},
    };
    for (const Case& c : cases) {
      TermCreateBody b;
      b.name = c.term_name;
      b.argv = c.argv;
      b.cwd = c.cwd;
      b.username = c.username;
      b.rc = "secret";
      auto got = terms->create(b);
      CO_ASSERT_TRUE(!got.has_value());
      EXPECT_TRUE(got.error().text.starts_with(c.want)) << c.name << ": " << got.error().text;
      EXPECT_EQ(got.error().status, c.status) << c.name;
      EXPECT_TRUE(rc_dirs().empty()) << c.name;
      EXPECT_EQ(terms->get(c.term_name), nullptr) << c.name;
    }
    // The default shell is the gateway's choice: its absence is the gateway's failure.
    auto shell_less = std::make_shared<Terminals>(
        io, std::vector<std::string>{"/no/such/shell", "-i"}, base_ / "root");
    auto got = shell_less->create({});
    CO_ASSERT_TRUE(!got.has_value());
    EXPECT_EQ(got.error().text, "program \"/no/such/shell\": " + missing);
    EXPECT_EQ(got.error().status, 500u);
    co_await shell_less->shutdown();
    EXPECT_TRUE(terms->models().empty());
    co_await terms->shutdown();
  });
}

// The ladder goes to the child's process group: a child that ignores every polite signal is
// killed, and so is a job of its group; the ladder runs on even when its caller gives up.
TEST_F(TerminalsTest, TheLadderEndsTheGroupEvenWhenItsCallerLeaves) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto terms = make(io);
    auto stubborn = terms->create(sh("trap '' HUP INT TERM; sleep 300 & echo $!; wait; wait"));
    CO_ASSERT_TRUE(stubborn.has_value());
    const bool shown = co_await await_output(**stubborn, "\r\n");
    CO_ASSERT_TRUE(shown);
    const pid_t job = std::stoi(output(**stubborn));
    const pid_t child = static_cast<pid_t>((*stubborn)->pty().pid());

    auto caller = platform::async::spawn_task(io, discard(terms->remove("1")));
    const bool taken = co_await eventually([&] { return terms->get("1") == nullptr; });
    CO_ASSERT_TRUE(taken);
    caller.abort();
    (void)co_await caller.join();
    const bool killed = co_await await_end(**stubborn);
    CO_ASSERT_TRUE(killed);
    EXPECT_EQ((*stubborn)->pty().exit_code(), -SIGKILL);
    EXPECT_TRUE(process_gone(child));
    const bool job_gone = co_await eventually([&] { return process_gone(job); });
    EXPECT_TRUE(job_gone);

    // A session whose child has ended is removed all the same.
    auto ended = terms->create(sh("exit 4"));
    CO_ASSERT_TRUE(ended.has_value());
    const bool already_ended = co_await await_end(**ended);
    CO_ASSERT_TRUE(already_ended);
    const bool removed = co_await terms->remove((*ended)->name());
    EXPECT_TRUE(removed);
    EXPECT_EQ((*ended)->pty().exit_code(), 4);
    const bool again = co_await terms->remove((*ended)->name());
    EXPECT_FALSE(again);
    co_await terms->shutdown();
  });
}

// A job in a group of its own that ignores the hangup outlives its session, but the session's
// reader thread and pty are released all the same.
TEST_F(TerminalsTest, AJobThatIgnoresTheHangupNoLongerHoldsTheSession) {
  run_async([this](asio::any_io_executor io) -> asio::awaitable<void> {
    auto terms = make(io);
    const bool settled = co_await eventually([] { return threads_named("tessik-reader") == 0; });
    CO_ASSERT_TRUE(settled);
    const auto fds = process_test::open_descriptors();
    pid_t job = 0;
    {
      // set -m: the job gets a group of its own, as an interactive shell's jobs do.
      auto s = terms->create(sh("set -m; trap '' HUP; sleep 300 & echo $!; exit 0"));
      CO_ASSERT_TRUE(s.has_value());
      const bool shown = co_await await_output(**s, "\r\n");
      CO_ASSERT_TRUE(shown);
      job = std::stoi(output(**s));
      const pid_t child = static_cast<pid_t>((*s)->pty().pid());
      const bool exited = co_await eventually([&] { return process_gone(child); });
      CO_ASSERT_TRUE(exited);
      EXPECT_TRUE((*s)->pty().alive());  // the job holds the terminal
      const bool removed = co_await terms->remove((*s)->name());
      EXPECT_TRUE(removed);
      const bool ended = co_await await_end(**s);
      CO_ASSERT_TRUE(ended);
      EXPECT_EQ((*s)->pty().exit_code(), 0);
    }
    const bool released = co_await eventually([] { return threads_named("tessik-reader") == 0; });
    EXPECT_TRUE(released);
    // Compared by what each points to, not counted: one that another part of this process held
    // at the start may have closed since.
    EXPECT_EQ(opened_since(fds), std::vector<std::string>{});
    EXPECT_FALSE(process_gone(job));
    ::kill(job, SIGKILL);
    co_await terms->shutdown();
  });
}

}  // namespace
}  // namespace tolvar::term
