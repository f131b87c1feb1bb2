#include "app/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <platform/fd.hpp>
#include <platform/file.hpp>
#include <platform/os_error.hpp>
#include <platform/process.hpp>
#include <platform/unicode.hpp>
#include <platform/uuid.hpp>

#include "app/cli.hpp"
#include "files/files.hpp"

extern char** environ;

namespace tolvar::service {

namespace {

using platform::Fd;

constexpr std::string_view unit_name = "tolvar.service";

Error fail(std::string_view text) {
  return Error(text);
}

std::string with_usage(std::string first_line) {
  return fmt::format("{}\n{}", first_line, usage);
}

// A spawned child that is always reaped, even when its owner leaves early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) (void)wait();
  }
  // The raw wait status, or the errno of a failed wait.
  [[nodiscard]] std::variant<int, int> wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
    return std::variant<int, int>(std::in_place_index<0>, status);
  }

 private:
  pid_t pid_;
};

bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<fs::path> canonical(const fs::path& p, std::string_view label) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved)
    return fail(
        fmt::format("cannot resolve {} {}: {}", label, p.native(), platform::os_error_text(errno)));
  return fs::path(resolved.get());
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !platform::unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Result<fs::path> home_dir() {
  auto home = env_text("HOME");
  if (!home) return fail("HOME is not set");
  return fs::path(*home);
}

fs::path unit_path(const fs::path& home) {
  return home / ".config" / "systemd" / "user" / std::string(unit_name);
}

// Finds a program the way a shell would, but with no fallback search path when PATH is unset:
// the fallback would differ from what the user sees.
std::variant<fs::path, int> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? std::string_view(path) : default_search_path;
  int err = ENOENT;
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (names_regular_file(candidate)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return err;
}

// Runs argv[0] (looked up on PATH) with the inherited environment and streams; the wait status.
std::variant<int, int> spawn_and_wait(const std::vector<std::string>& argv) {
  auto found = find_program(argv.front());
  if (found.index() == 1) return std::variant<int, int>(std::in_place_index<1>, std::get<1>(found));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Our own buffered output must come before the child's.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, std::get<0>(found).c_str(), nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return std::variant<int, int>(std::in_place_index<1>, rc);
  Child child(pid);
  return child.wait();
}

void append_quoted(std::string& out, std::string_view text, bool double_dollars) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '$':
        out += double_dollars ? "$$" : "$";
        break;
      // A raw line break would end the directive and let the rest be read as a new one.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string escape_path(const fs::path& p) {
  std::string out;
  for (unsigned char c : p.native()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '/' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& words, std::string (*quote)(std::string_view)) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += quote(w);
  }
  return out;
}

// Creates the token file when missing, never rewrites it, and always leaves it private.
Result<void> prepare_token_file(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(fmt::format("cannot create {}: {}", path.parent_path().native(),
                              platform::os_error_text(ec)));
    }
  }
  // Created 0600 in the open call itself, so the token is never readable by others.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() >= 0) {
    auto written = platform::write_all(fd.get(), platform::uuid_v4_hex() + "\n");
    if (!written) {
      return fail(fmt::format("cannot write {}: {}", path.native(),
                              platform::os_error_text(written.error())));
    }
    if (fd.close() != 0) {
      return fail(
          fmt::format("cannot write {}: {}", path.native(), platform::os_error_text(errno)));
    }
  } else if (errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", path.native(), platform::os_error_text(errno)));
  }
  auto content = platform::read_file(path);
  if (!content) {
    return fail(fmt::format("cannot read {}: {}", path.native(), content.error().message()));
  }
  const std::string& text = *content;
  if (!platform::unicode::is_valid_utf8(text)) {
    return fail(fmt::format("cannot read {}: stream did not contain valid UTF-8", path.native()));
  }
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
    return fail(fmt::format("token file is empty: {}", path.native()));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return fail(
        fmt::format("cannot protect {}: {}", path.native(), platform::os_error_text(errno)));
  }
  return {};
}

Result<fs::path> find_executable(const std::string& program) {
  if (program.find('/') != std::string::npos) return service::absolute(program);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return fail("PATH is not set");
  std::string_view dirs(path);
  while (true) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / program;
    // A relative PATH entry would give the unit a relative ExecStart, which systemd refuses.
    if (names_regular_file(candidate)) return service::absolute(candidate);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(fmt::format("tolvar executable not found on PATH: {}", program));
}

Result<int> control(std::string_view word, std::size_t extra) {
  if (extra != 0) return fail(std::string(usage));
  auto home = home_dir();
  if (!home) return home.error();
  const fs::path unit = unit_path(*home);
  if (word == "uninstall") {
    auto disabled = systemctl({"disable", "--now", std::string(unit_name)}, false);
    if (!disabled) return disabled.error();
    if (::unlink(unit.c_str()) != 0 && errno != ENOENT) {
      return fail(
          fmt::format("cannot remove {}: {}", unit.native(), platform::os_error_text(errno)));
    }
    auto reloaded = systemctl({"daemon-reload"}, true);
    if (!reloaded) return reloaded.error();
    fmt::print("removed {}\n", unit.native());
    std::fflush(stdout);
    return 0;
  }
  std::error_code ec;
  if (!fs::exists(unit, ec)) return fail("tolvar service is not installed");
  return systemctl({std::string(word), std::string(unit_name)}, word != "status");
}

}  // namespace

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

std::variant<int, std::string> run(const std::string& program,
                                   const std::vector<std::string>& args) {
  if (args.empty()) return std::string(usage);
  const std::string& word = args.front();
  Result<int> outcome = fail(std::string(usage));
  if (word == "install") {
    outcome = install(program, std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (word == "uninstall" || word == "start" || word == "stop" || word == "restart" ||
             word == "status") {
    outcome = control(word, args.size() - 1);
  }
  if (!outcome) return std::move(outcome.error().text);
  return *outcome;
}

Result<Config> parse_install_options(const std::vector<std::string>& args) {
  Config cfg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (opt == "--trust-loopback") {
      cfg.trust_loopback = true;
      continue;
    }
    if (opt == "--tls") {
      cfg.tls = true;
      continue;
    }
    std::string* text = nullptr;
    std::optional<std::string>* maybe = nullptr;
    bool port = false;
    if (opt == "--host") {
      text = &cfg.host;
    } else if (opt == "--root") {
      text = &cfg.root;
    } else if (opt == "--workdir") {
      text = &cfg.workdir;
    } else if (opt == "--exec-allow") {
      text = &cfg.exec_allow;
    } else if (opt == "--token-file") {
      maybe = &cfg.token_file;
    } else if (opt == "--env-file") {
      maybe = &cfg.env_file;
    } else if (opt == "--autorun") {
      maybe = &cfg.autorun;
    } else if (opt == "--port") {
      port = true;
    } else {
      return fail(with_usage(fmt::format("unknown install option {}", opt)));
    }
    if (i + 1 >= args.size()) return fail(with_usage(fmt::format("{} needs a value", opt)));
    const std::string& value = args[++i];
    if (text) {
      *text = value;
    } else if (maybe) {
      *maybe = value;
    } else if (port) {
      auto n = cli::parse_port(value);
      if (!n) return fail("--port must be a number");
      cfg.port = *n;
    }
  }
  return cfg;
}

Result<int> install(const std::string& program, const std::vector<std::string>& args) {
  auto home = home_dir();
  if (!home) return home.error();
  auto parsed = parse_install_options(args);
  if (!parsed) return parsed.error();
  const Config& cfg = *parsed;

  auto root = existing_dir(cfg.root, "files root");
  if (!root) return root.error();
  auto workdir = existing_dir(cfg.workdir, "working directory");
  if (!workdir) return workdir.error();

  std::optional<fs::path> token_file;
  if (cfg.token_file) {
    auto p = service::absolute(*cfg.token_file);
    if (!p) return p.error();
    token_file = std::move(*p);
  }

  std::optional<fs::path> env_file;
  if (cfg.env_file) {
    auto p = service::absolute(*cfg.env_file);
    if (!p) return p.error();
    if (!names_regular_file(*p)) {
      return fail(fmt::format("environment file not found: {}", p->native()));
    }
    auto c = canonical(*p, "environment file");
    if (!c) return c.error();
    env_file = std::move(*c);
  }

  if (token_file) {
    auto prepared = prepare_token_file(*token_file);
    if (!prepared) return prepared.error();
  }

  auto exe = find_executable(program);
  if (!exe) return exe.error();

  std::vector<std::string> words{
      exe->native(), "--host",       cfg.host,       "--port",      std::to_string(cfg.port),
      "--root",      root->native(), "--exec-allow", cfg.exec_allow};
  if (token_file) {
    words.push_back("--token-file");
    words.push_back(token_file->native());
  }
  if (cfg.trust_loopback) words.push_back("--trust-loopback");
  if (cfg.tls) words.push_back("--tls");
  if (cfg.autorun) {
    words.push_back("--autorun");
    words.push_back(*cfg.autorun);
  }
  if (env_file) {
    words = {"/bin/bash", "-c",
             fmt::format("set -a; . {}; exec {}", shell_quote(env_file->native()),
                         join(words, &shell_quote))};
  }

  const fs::path unit = unit_path(*home);
  auto written = write_service(unit, systemd_unit(words, *exe, *workdir));
  if (!written) return written.error();

  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"daemon-reload"},
        std::vector<std::string>{"enable", std::string(unit_name)},
        std::vector<std::string>{"restart", std::string(unit_name)}}) {
    auto done = systemctl(step, true);
    if (!done) return done.error();
  }
  fmt::print("installed {}\n", unit.native());
  std::fflush(stdout);
  return 0;
}

Result<int> systemctl(const std::vector<std::string>& args, bool check) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto waited = spawn_and_wait(argv);
  if (waited.index() == 1) {
    return fail(
        fmt::format("cannot run systemctl: {}", platform::os_error_text(std::get<1>(waited))));
  }
  const int status = std::get<0>(waited);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (check && !ok) {
    std::string joined;
    for (const auto& a : args) {
      if (!joined.empty()) joined.push_back(' ');
      joined += a;
    }
    return fail(fmt::format("systemctl {} exited with {}", joined, describe_wait_status(status)));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string describe_wait_status(int status) {
  return platform::process::ExitStatus{status}.describe();
}

std::string systemd_unit(const std::vector<std::string>& command, const fs::path& exe,
                         const fs::path& workdir) {
  const fs::path bin_dir = exe.has_parent_path() ? exe.parent_path() : fs::path("/");
  // Environment= takes "$" literally, unlike ExecStart=, so it is not doubled there.
  std::string env;
  append_quoted(env, fmt::format("PATH={}:{}", bin_dir.native(), default_search_path), false);
  return fmt::format(
      "[Unit]\n"
      "Description=tolvar Jupyter gateway\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "Environment={}\n"
      "Restart=on-failure\n"
      "KillSignal=SIGINT\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      join(command, &systemd_quote), escape_path(workdir), env);
}

std::string systemd_quote(std::string_view text) {
  std::string out;
  append_quoted(out, text, true);
  return out;
}

std::string shell_quote(std::string_view text) {
  static constexpr std::string_view safe_chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!text.empty() && text.find_first_not_of(safe_chars) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<fs::path> absolute(const fs::path& path) {
  if (path.native().starts_with('/')) return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec)
    return fail(fmt::format("cannot read working directory: {}", platform::os_error_text(ec)));
  return cwd / path;
}

std::optional<std::string> unreadable_dir(const fs::path& path) {
  const platform::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Listed but not searchable, its entries could still not be opened.
  if (!dir || ::access(path.c_str(), X_OK) != 0) return platform::os_error_text(errno);
  return std::nullopt;
}

Result<fs::path> existing_dir(const std::string& value, std::string_view label) {
  auto p = service::absolute(value);
  if (!p) return p;
  if (!names_directory(*p)) return fail(fmt::format("{} not found: {}", label, p->native()));
  if (auto why = unreadable_dir(*p)) {
    return fail(fmt::format("{} cannot be read: {}: {}", label, p->native(), *why));
  }
  return canonical(*p, label);
}

Result<void> write_service(const fs::path& unit, std::string_view text) {
  if (!unit.has_parent_path()) {
    return fail(fmt::format("service path has no parent: {}", unit.native()));
  }
  const fs::path dir = unit.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(fmt::format("cannot create {}: {}", dir.native(), platform::os_error_text(ec)));
  // Synced before the rename, so a crash leaves either the old unit or the whole new one.
  if (auto written = files::atomic_write(unit, text); !written) {
    return fail(fmt::format("cannot write {}: {}", unit.native(), written.error().message()));
  }
  return {};
}

}  // namespace tolvar::service
