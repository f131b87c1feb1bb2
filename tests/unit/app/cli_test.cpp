#include "app/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvar::cli {
namespace {

const std::string usage(usage_line);

struct ParseCase {
  std::vector<std::string> args;
  std::string misuse;  // empty: the options parse
};

TEST(ServerArgs, MisuseTable) {
  const std::vector<ParseCase> cases = {
      {{"--port", "8787", "service"}, usage},
      {{"native-kernel", "-f", "x"}, usage},
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"--host=127.0.0.1"}, usage},
      {{"--"}, usage},
      {{"-p", "80"}, usage},
      {{"--bogus", "--port"}, usage},
      {{"--host"}, "--host needs a value"},
      {{"--port"}, "--port needs a value"},
      {{"--root"}, "--root needs a value"},
      {{"--exec-allow"}, "--exec-allow needs a value"},
      {{"--autorun"}, "--autorun needs a value"},
      {{"--token"}, "--token needs a value"},
      {{"--token-file"}, "--token-file needs a value"},
      {{"--token", "a", "--token"}, "--token needs a value"},
      {{"--token-file", "f", "--token-file"}, "--token-file needs a value"},
      {{"--token", ""}, "--token must not be empty"},
      {{"--port", "65536"}, "--port must be a number"},
      {{"--port", "-1"}, "--port must be a number"},
      {{"--port", "8o"}, "--port must be a number"},
      {{"--port", ""}, "--port must be a number"},
      {{"--port", "+"}, "--port must be a number"},
      {{"--port", "-"}, "--port must be a number"},
      {{"--port", "++80"}, "--port must be a number"},
      {{"--port", " 80"}, "--port must be a number"},
      {{"--port", "99999999999999999999999"}, "--port must be a number"},
      {{"--port", "x", "--bogus"}, "--port must be a number"},
      {{"--token", "a", "--token-file", "/does/not/exist"},
       "--token and --token-file are mutually exclusive\n" + usage},
      {{"--token-file", "f", "--token", "a"},
       "--token and --token-file are mutually exclusive\n" + usage},
  };
  for (const auto& c : cases) {
    auto got = parse_server_args(c.args, "/cwd");
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    ASSERT_FALSE(got) << joined;
    EXPECT_EQ(got.error().message, c.misuse) << joined;
    EXPECT_EQ(got.error().status, 2) << joined;
  }
}

TEST(ServerArgs, Defaults) {
  auto got = parse_server_args({}, "/home/u");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "127.0.0.1");
  EXPECT_EQ(got->port, 8787);
  EXPECT_FALSE(got->token);
  EXPECT_FALSE(got->token_file);
  EXPECT_FALSE(got->trust_loopback);
  EXPECT_EQ(got->root, "/home/u");
  EXPECT_FALSE(got->tls);
  EXPECT_EQ(got->exec_allow, std::vector<std::string>{"git"});
  EXPECT_FALSE(got->autorun);
}

TEST(ServerArgs, Values) {
  auto parse = [](std::vector<std::string> args) {
    auto got = parse_server_args(args, "/cwd");
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? *got : ServerArgs{};
  };
  EXPECT_EQ(parse({"--port", "+80"}).port, 80);
  EXPECT_EQ(parse({"--port", "080"}).port, 80);
  EXPECT_EQ(parse({"--port", "0"}).port, 0);
  EXPECT_EQ(parse({"--port", "65535"}).port, 65535);
  EXPECT_EQ(parse({"--port", "1", "--port", "2"}).port, 2);
  // A value option takes the next argument whatever it looks like.
  EXPECT_EQ(parse({"--host", "--port"}).host, "--port");
  EXPECT_EQ(parse({"--host", "--port"}).port, 8787);
  EXPECT_EQ(parse({"--token", "a", "--token", "b"}).token, "b");
  EXPECT_EQ(parse({"--token-file", "t"}).token_file, "t");
  EXPECT_EQ(parse({"--exec-allow", "git,,ls"}).exec_allow,
            (std::vector<std::string>{"git", "", "ls"}));
  EXPECT_EQ(parse({"--exec-allow", ""}).exec_allow, std::vector<std::string>{""});
  EXPECT_EQ(parse({"--exec-allow", " a ,b,"}).exec_allow,
            (std::vector<std::string>{" a ", "b", ""}));
  EXPECT_EQ(parse({"--exec-allow", "a", "--exec-allow", "b"}).exec_allow,
            std::vector<std::string>{"b"});
  auto flags = parse({"--tls", "--trust-loopback", "--tls", "--autorun", "/nb", "--root", "r"});
  EXPECT_TRUE(flags.tls);
  EXPECT_TRUE(flags.trust_loopback);
  EXPECT_EQ(flags.autorun, "/nb");
  EXPECT_EQ(flags.root, "r");
}

TEST(AbsoluteRoot, Table) {
  struct Case {
    std::string root, cwd;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"./a/../b/", "/home/u", "/home/u/a/../b/"},
      {"//srv", "/home/u", "//srv"},
      {"///srv", "/home/u", "/srv"},
      {"/a//b/./c", "/x", "/a/b/c"},
      {"/a/b/", "/x", "/a/b/"},
      {"rel", "/", "/rel"},
      {".", "/home/u", "/home/u"},
      {"a/.", "/home/u", "/home/u/a"},
      {"./", "/home/u", "/home/u/"},
      {"/", "/x", "/"},
      {"..", "/home/u", "/home/u/.."},
      {"", "/home/u", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_root(c.root, c.cwd), c.want) << c.root << " in " << c.cwd;
  }
}

TEST(TokenFile, Trimming) {
  EXPECT_EQ(token_from_file_text("abc\r\n\n"), "abc");
  EXPECT_EQ(token_from_file_text("abc\n\r"), "abc");
  EXPECT_EQ(token_from_file_text(" abc \n"), " abc ");
  EXPECT_EQ(token_from_file_text("\tabc"), "\tabc");
  EXPECT_EQ(token_from_file_text("a\nb\n"), "a\nb");
  EXPECT_EQ(token_from_file_text("\n\n"), std::nullopt);
  EXPECT_EQ(token_from_file_text(""), std::nullopt);
}

TEST(TokenWarning, OnlyForCharactersAUrlWouldEncode) {
  for (const char* plain : {"abcXYZ019", "a-b_c.d~e", "~", "0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(token_warning(plain), std::nullopt) << plain;
  }
  // Base64's "+", "/" and "=", and anything else a client may percent-encode.
  for (const char* other : {"dG9r+ZW4/", "abc=", "a b", "a%41", "a&b", "a\tb", "\xc3\xa9t\xc3\xa9",
                            "a:b", "a@b", "a?b", "a#b"}) {
    auto w = token_warning(other);
    ASSERT_TRUE(w) << other;
    EXPECT_THAT(*w, ::testing::StartsWith("warning: the token holds characters other than "));
  }
}

class TokenFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvar-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return path;
  }
  std::string dir_;
};

TEST_F(TokenFileRead, Outcomes) {
  auto ok = read_token_file(write("t", "s3cret\r\n\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "s3cret");

  auto only_newlines = write("n", "\n\n");
  auto empty = read_token_file(only_newlines);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "token file " + only_newlines + " is empty");
  EXPECT_EQ(empty.error().status, 2);

  auto missing = read_token_file(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot read token file " + dir_ + "/missing: No such file or directory");

  auto folder = read_token_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "cannot read token file " + dir_ + ": Is a directory");

  // A FIFO without a writer would stop start-up for good if it were opened for reading.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto special = read_token_file(fifo);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().message, "cannot read token file " + fifo + ": not a regular file");

  auto latin1 = write("l", "caf\xe9\n");
  auto not_utf8 = read_token_file(latin1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message,
            "cannot read token file " + latin1 + ": stream did not contain valid UTF-8");
  EXPECT_EQ(not_utf8.error().status, 2);
}

}  // namespace
}  // namespace tolvar::cli
