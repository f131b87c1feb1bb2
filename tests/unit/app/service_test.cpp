#include "app/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace svc = tolvar::service;

const std::string k_usage(svc::usage);

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_with_mode(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ServiceOptions, ReadLeftToRight) {
  auto defaults = svc::parse_install_options({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, svc::Config{});

  auto all = svc::parse_install_options(
      {"--host",       "0.0.0.0", "--port",       "+0080", "--root",           "/srv",
       "--workdir",    "/w",      "--token-file", "tok",   "--trust-loopback", "--tls",
       "--exec-allow", "git,ls",  "--env-file",   "env",   "--autorun",        "auto",
       "--host",       "--tls",   "--tls"});
  ASSERT_TRUE(all) << all.error().text;
  svc::Config want;
  want.host = "--tls";  // a value is taken whatever it looks like; the last one wins
  want.port = 80;
  want.root = "/srv";
  want.workdir = "/w";
  want.token_file = "tok";
  want.trust_loopback = true;
  want.tls = true;
  want.exec_allow = "git,ls";
  want.env_file = "env";
  want.autorun = "auto";
  EXPECT_EQ(*all, want);
}

TEST(ServiceOptions, MisuseTexts) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown install option --bogus\n" + k_usage},
      {{"--tls", "status"}, "unknown install option status\n" + k_usage},
      {{"--port"}, "--port needs a value\n" + k_usage},
      {{"--host", "h", "--autorun"}, "--autorun needs a value\n" + k_usage},
      {{"--port", "65536"}, "--port must be a number"},
      {{"--port", "-1"}, "--port must be a number"},
      {{"--port", ""}, "--port must be a number"},
      {{"--port", "+"}, "--port must be a number"},
      {{"--port", "8o"}, "--port must be a number"},
  };
  for (const auto& [args, text] : cases) {
    auto got = svc::parse_install_options(args);
    ASSERT_FALSE(got) << args.front();
    EXPECT_EQ(got.error().text, text);
  }
  EXPECT_EQ(
      k_usage,
      "usage: tolvar service <install|uninstall|start|stop|restart|status> [install options]\n"
      "install options: [--host H] [--port N] [--root DIR] [--workdir DIR] [--token-file "
      "PATH] [--trust-loopback] [--tls] [--exec-allow CMDS] [--env-file PATH] [--autorun "
      "DIR]");
}

TEST(ServiceQuoting, SystemdQuoteKeepsEveryWordLiteral) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"50%", R"("50%%")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(c:\dir)", R"("c:\\dir")"},
      {"$HOME and ${X}", R"("$$HOME and $${X}")"},
      {"%\\\"$", R"("%%\\\"$$")"},
      {"two\nlines\r", R"("two\nlines\r")"},  // a raw line break would start a new directive
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(svc::systemd_quote(in), want) << in;
}

TEST(ServiceQuoting, ShellQuoteOnlyWhenNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"},
      {"/usr/bin/tolvar_2@x%+=:,.-", "/usr/bin/tolvar_2@x%+=:,.-"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", R"('it'"'"'s')"},
      {"$x", "'$x'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(svc::shell_quote(in), want) << in;
}

TEST(ServiceUnit, TextForPlainAndUnusualValues) {
  EXPECT_EQ(svc::systemd_unit({"/usr/bin/tolvar", "--host", "127.0.0.1", "--port", "8787"},
                              "/usr/bin/tolvar", "/srv/my dir"),
            "[Unit]\n"
            "Description=tolvar Jupyter gateway\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/usr/bin/tolvar\" \"--host\" \"127.0.0.1\" \"--port\" \"8787\"\n"
            "WorkingDirectory=/srv/my\\x20dir\n"
            "Environment=\"PATH=/usr/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:"
            "/bin\"\n"
            "Restart=on-failure\n"
            "KillSignal=SIGINT\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  // "$" is literal in Environment=, so only ExecStart doubles it.
  const std::string odd =
      svc::systemd_unit({"/opt/$v/tolvar", "--host", "a b", "--exec-allow", "100%"},
                        "/opt/$v/tolvar", "/w/\xc3\xa9_-.x:y");
  EXPECT_THAT(
      odd, ::testing::HasSubstr("ExecStart=\"/opt/$$v/tolvar\" \"--host\" \"a b\" \"--exec-allow\" "
                                "\"100%%\"\n"));
  EXPECT_THAT(odd, ::testing::HasSubstr("WorkingDirectory=/w/\\xc3\\xa9_-.x\\x3ay\n"));
  EXPECT_THAT(odd, ::testing::HasSubstr("Environment=\"PATH=/opt/$v:/usr/local/sbin:"));
}

TEST(ServiceStatus, DescribesExitsAndSignals) {
  EXPECT_EQ(svc::describe_wait_status(3 << 8), "exit status: 3");
  EXPECT_EQ(svc::describe_wait_status(SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(svc::describe_wait_status(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

// A temporary HOME and a fake systemctl first on PATH that records each call's arguments and
// fails on request. The environment is restored afterwards.
class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvar-service-XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    bin_ = base_ / "bin";
    root_ = base_ / "served root";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_directories(root_);
    log_ = base_ / "systemctl.log";
    write_with_mode(bin_ / "systemctl",
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
                    "if [ \"$2\" = \"$FAKE_SYSTEMCTL_FAIL_ON\" ]; then\n"
                    "  [ -n \"$FAKE_SYSTEMCTL_SIGNAL\" ] && kill -\"$FAKE_SYSTEMCTL_SIGNAL\" $$\n"
                    "  exit \"$FAKE_SYSTEMCTL_CODE\"\n"
                    "fi\n"
                    "exit 0\n",
                    0755);
    write_with_mode(bin_ / "tolvar", "", 0755);
    for (const char* name : {"HOME", "PATH", "FAKE_SYSTEMCTL_LOG", "FAKE_SYSTEMCTL_FAIL_ON",
                             "FAKE_SYSTEMCTL_CODE", "FAKE_SYSTEMCTL_SIGNAL"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", (bin_.native() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_FAIL_ON");
    ::unsetenv("FAKE_SYSTEMCTL_SIGNAL");
    old_cwd_ = fs::current_path();
    fs::current_path(base_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void fail_on(const char* verb, const char* code, const char* signal = nullptr) {
    ::setenv("FAKE_SYSTEMCTL_FAIL_ON", verb, 1);
    ::setenv("FAKE_SYSTEMCTL_CODE", code, 1);
    if (signal) {
      ::setenv("FAKE_SYSTEMCTL_SIGNAL", signal, 1);
    } else {
      ::unsetenv("FAKE_SYSTEMCTL_SIGNAL");
    }
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(log_);
    return out;
  }
  // Runs the subcommand with standard output captured.
  std::variant<int, std::string> run(const std::vector<std::string>& args,
                                     const std::string& program = "tolvar") {
    ::testing::internal::CaptureStdout();
    auto got = svc::run(program, args);
    out_ = ::testing::internal::GetCapturedStdout();
    return got;
  }
  fs::path unit() const { return home_ / ".config/systemd/user/tolvar.service"; }

  fs::path base_, home_, bin_, root_, log_, old_cwd_;
  std::string out_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ServiceInstall, WritesUnitAndTokenThenReloadsEnablesRestarts) {
  const mode_t old_umask = ::umask(0);  // the token file must be private whatever the umask
  auto got = run({"install", "--root", "served root", "--token-file", "keys/tok", "--port", "+9000",
                  "--tls", "--autorun", "nbs"});
  ::umask(old_umask);
  ASSERT_EQ(got, (std::variant<int, std::string>(0)));
  EXPECT_EQ(out_, "installed " + unit().native() + "\n");
  EXPECT_THAT(calls(),
              ::testing::ElementsAre("--user daemon-reload", "--user enable tolvar.service",
                                     "--user restart tolvar.service"));
  const fs::path tok = base_ / "keys" / "tok";
  EXPECT_EQ(read(unit()),
            "[Unit]\nDescription=tolvar Jupyter gateway\n\n[Service]\n"
            "ExecStart=\"" +
                bin_.native() +
                "/tolvar\" \"--host\" \"127.0.0.1\" \"--port\" \"9000\" "
                "\"--root\" \"" +
                root_.native() + "\" \"--exec-allow\" \"git\" \"--token-file\" \"" + tok.native() +
                "\" \"--tls\" \"--autorun\" \"nbs\"\n"
                "WorkingDirectory=" +
                base_.native() +
                "\n"
                "Environment=\"PATH=" +
                bin_.native() +
                ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"
                "Restart=on-failure\nKillSignal=SIGINT\n\n[Install]\nWantedBy=default.target\n");
  const std::string token = read(tok);
  ASSERT_EQ(token.size(), 33u) << token;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 32u) << token;
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(mode_of(tok), 0600u);

  // A second install keeps the token and makes the file private again.
  fs::permissions(tok, static_cast<fs::perms>(0644));
  ASSERT_EQ(run({"install", "--token-file", tok.native()}), (std::variant<int, std::string>(0)));
  EXPECT_EQ(read(tok), token);
  EXPECT_EQ(mode_of(tok), 0600u);
  EXPECT_THAT(read(unit()), ::testing::HasSubstr("\"--root\" \"" + base_.native() + "\""));
}

TEST_F(ServiceInstall, EnvironmentFileWrapsTheCommandInBash) {
  const fs::path quoted = base_ / "it's";
  fs::create_directories(quoted);
  write_with_mode(base_ / "env", "A=1\n");
  ASSERT_EQ(run({"install", "--root", quoted.native(), "--env-file", "env", "--host", "a b"},
                (bin_ / "tolvar").native()),
            (std::variant<int, std::string>(0)));
  // The shell text, then that text once more through the systemd quoting.
  const std::string shell = "set -a; . " + (base_ / "env").native() + "; exec " +
                            (bin_ / "tolvar").native() + " --host 'a b' --port 8787 --root '" +
                            base_.native() + "/it'\"'\"'s' --exec-allow git";
  EXPECT_THAT(read(unit()), ::testing::HasSubstr("ExecStart=\"/bin/bash\" \"-c\" " +
                                                 svc::systemd_quote(shell) + "\n"));
}

TEST_F(ServiceInstall, InstallErrors) {
  write_with_mode(base_ / "afile", "x");
  write_with_mode(base_ / "tokdir-file", "x");
  write_with_mode(base_ / "blank", " \n\t\n", 0644);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"install", "--root", "afile"}, "files root not found: " + (base_ / "afile").native()},
      {{"install", "--root", "/nonexistent"}, "files root not found: /nonexistent"},
      {{"install", "--workdir", "nope"},
       "working directory not found: " + (base_ / "nope").native()},
      {{"install", "--env-file", "missing.env"},
       "environment file not found: " + (base_ / "missing.env").native()},
      {{"install", "--env-file", "."}, "environment file not found: " + (base_ / ".").native()},
      {{"install", "--token-file", "blank"}, "token file is empty: " + (base_ / "blank").native()},
      {{"install", "--token-file", "tokdir-file/t"},
       "cannot create " + (base_ / "tokdir-file").native() + ": Not a directory (os error 20)"},
  };
  for (const auto& [args, text] : cases) {
    auto got = run(args);
    EXPECT_EQ(got, (std::variant<int, std::string>(text))) << args.back();
  }
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_TRUE(calls().empty());

  ::setenv("PATH", "/nonexistent-dir", 1);
  EXPECT_EQ(run({"install"}),
            (std::variant<int, std::string>("tolvar executable not found on PATH: tolvar")));
  ::unsetenv("PATH");
  EXPECT_EQ(run({"install"}), (std::variant<int, std::string>("PATH is not set")));
  ::unsetenv("HOME");
  EXPECT_EQ(run({"install"}), (std::variant<int, std::string>("HOME is not set")));
}

TEST_F(ServiceInstall, FailingSystemctlStopsTheInstall) {
  fail_on("enable", "4");
  EXPECT_EQ(run({"install"}), (std::variant<int, std::string>(
                                  "systemctl enable tolvar.service exited with exit status: 4")));
  EXPECT_THAT(calls(),
              ::testing::ElementsAre("--user daemon-reload", "--user enable tolvar.service"));
  EXPECT_TRUE(fs::exists(unit()));  // nothing is undone
  EXPECT_EQ(out_, "");

  fail_on("daemon-reload", "0", "TERM");
  EXPECT_EQ(
      run({"install"}),
      (std::variant<int, std::string>("systemctl daemon-reload exited with signal: 15 (SIGTERM)")));

  ::setenv("PATH", (base_ / "empty").c_str(), 1);
  EXPECT_EQ(run({"install"}, "./tolvar"),
            (std::variant<int, std::string>(
                "cannot run systemctl: No such file or directory (os error 2)")));
}

TEST_F(ServiceInstall, ControlWordsNeedAnInstalledUnit) {
  for (const char* word : {"start", "stop", "restart", "status"}) {
    EXPECT_EQ(run({word}), (std::variant<int, std::string>("tolvar service is not installed")));
  }
  EXPECT_TRUE(calls().empty());

  ASSERT_EQ(run({"install"}), (std::variant<int, std::string>(0)));
  calls();
  for (const char* word : {"start", "stop", "restart", "status"}) {
    EXPECT_EQ(run({word}), (std::variant<int, std::string>(0)));
    EXPECT_THAT(calls(), ::testing::ElementsAre(std::string("--user ") + word + " tolvar.service"));
    EXPECT_EQ(out_, "");
  }
  fail_on("status", "3");
  EXPECT_EQ(run({"status"}), (std::variant<int, std::string>(3)));  // passed through
  fail_on("status", "0", "KILL");
  EXPECT_EQ(run({"status"}), (std::variant<int, std::string>(1)));  // a signal counts as 1
  fail_on("stop", "5");
  EXPECT_EQ(
      run({"stop"}),
      (std::variant<int, std::string>("systemctl stop tolvar.service exited with exit status: 5")));
}

TEST_F(ServiceInstall, UninstallDisablesRemovesAndReloads) {
  ASSERT_EQ(run({"install"}), (std::variant<int, std::string>(0)));
  calls();
  fail_on("disable", "1");  // not checked
  EXPECT_EQ(run({"uninstall"}), (std::variant<int, std::string>(0)));
  EXPECT_THAT(calls(), ::testing::ElementsAre("--user disable --now tolvar.service",
                                              "--user daemon-reload"));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(out_, "removed " + unit().native() + "\n");
  // Without a unit file it still disables, reloads and says so.
  EXPECT_EQ(run({"uninstall"}), (std::variant<int, std::string>(0)));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(out_, "removed " + unit().native() + "\n");
  fail_on("daemon-reload", "2");
  EXPECT_EQ(run({"uninstall"}),
            (std::variant<int, std::string>("systemctl daemon-reload exited with exit status: 2")));
}

TEST_F(ServiceInstall, DispatchMisuse) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"Install"}, {"start", "x"}, {"status", "--now"}, {"uninstall", ""}}) {
    EXPECT_EQ(run(args), (std::variant<int, std::string>(k_usage)));
  }
  ::unsetenv("HOME");
  EXPECT_EQ(run({"status"}), (std::variant<int, std::string>("HOME is not set")));
  EXPECT_EQ(run({"status", "x"}), (std::variant<int, std::string>(k_usage)));
  EXPECT_TRUE(calls().empty());
}

}  // namespace
