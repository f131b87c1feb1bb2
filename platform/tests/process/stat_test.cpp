// Reading a process's stat line: a process that ends while it is read is gone, however the read
// shows it, and a read that fails for want of means is an error, not an end.
#include <platform/process.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "limit.hpp"

namespace {

using platform::process::Child;
using platform::process::Command;
using platform::process::parse_stat;
using platform::process::read_stat;
using platform::process::spawn;

// A whole line, as /proc gives it: the name holds spaces and parentheses.
constexpr std::string_view whole =
    "4242 (a) (b) c) S 17 4242 4200 0 -1 4194304 90 0 0 0 1 2 0 0 20 0 1 0 777 8 9 0\n";

TEST(Stat, FieldsAreReadPastAnyName) {
  auto s = parse_stat(whole);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->parent, 17);
  EXPECT_EQ(s->group, 4242);
  EXPECT_EQ(s->session, 4200);
  EXPECT_EQ(s->start, 777u);
  EXPECT_TRUE(s->running());
  std::string zombie(whole);
  zombie[zombie.find(") S") + 2] = 'Z';
  EXPECT_FALSE(parse_stat(zombie)->running());
}

// What a read gives of a process that goes while it is read: nothing, or a line cut short.
TEST(Stat, ALineCutShortIsNone) {
  const std::string_view line = whole;
  const std::string_view cuts[] = {
      "",
      line.substr(0, line.find('(') + 3),       // within the name
      line.substr(0, line.rfind(')') + 1),      // before the state
      line.substr(0, line.rfind(')') + 2),      // before the state, after its space
      line.substr(0, line.find(" 777")),        // before the start time
      "4242 (a) S 17 4242 4200 0 -1 x 90 0\n",  // no number where one belongs
  };
  for (std::string_view cut : cuts) EXPECT_FALSE(parse_stat(cut)) << '"' << cut << '"';
  // What comes after the start time is not needed.
  EXPECT_TRUE(parse_stat(line.substr(0, line.find(" 8 9"))));
}

TEST(Stat, AProcessIsReadUntilItIsReaped) {
  auto self = read_stat(::getpid());
  ASSERT_TRUE(self && *self);
  EXPECT_EQ((*self)->parent, ::getppid());
  EXPECT_EQ((*self)->group, ::getpgrp());
  EXPECT_EQ((*self)->session, ::getsid(0));
  EXPECT_TRUE((*self)->running());

  auto child = spawn(Command{.argv = {"/bin/sleep", "600"}});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto running = read_stat(pid);
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->parent, ::getpid());
  EXPECT_TRUE((*running)->running());
  ASSERT_TRUE(child->signal(SIGKILL));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  auto zombie = read_stat(pid);  // ended, not reaped
  ASSERT_TRUE(zombie && *zombie);
  EXPECT_FALSE((*zombie)->running());
  ASSERT_TRUE(child->wait());
  auto reaped = read_stat(pid);
  ASSERT_TRUE(reaped);
  EXPECT_FALSE(*reaped);
}

TEST(Stat, WantOfDescriptorsIsAnErrorNotAnEnd) {
  auto s = [] {
    process_test::FdLimit none(0);
    return read_stat(::getpid());
  }();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), EMFILE);
}

}  // namespace
