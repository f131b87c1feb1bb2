// Running a child to its end and collecting what it wrote.
#include <platform/process.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::process::Command;
using platform::process::current_env;
using platform::process::output;

TEST(Output, BothStreamsWholeWhileTheChildFillsEitherPipe) {
  // Each stream gets far more than a pipe holds, alternating, with stdin read to its end: a
  // reader of one pipe at a time, or an inherited stdin, would hang here.
  auto got =
      output(Command{.argv = {"/bin/sh", "-c",
                              "cat; for i in 1 2 3 4 5 6 7 8; do head -c 70000 /dev/zero; "
                              "head -c 70000 /dev/zero >&2; done; echo end; echo bad >&2; exit 3"},
                     .env = current_env()});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status.code(), 3);
  EXPECT_EQ(got->out.size(), 8u * 70000 + 4);
  EXPECT_EQ(got->out.substr(got->out.size() - 4), "end\n");
  EXPECT_EQ(got->err.size(), 8u * 70000 + 4);
  EXPECT_EQ(got->err.substr(got->err.size() - 4), "bad\n");
}

TEST(Output, SpawnFailuresAreErrors) {
  auto got = output(Command{.argv = {"/nonexistent/program"}, .env = current_env()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
