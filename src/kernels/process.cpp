#include "kernels/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/blocking.hpp>
#include <platform/fd.hpp>
#include <platform/file.hpp>
#include <platform/os_error.hpp>
#include <platform/quote.hpp>
#include <platform/replace.hpp>
#include <platform/unicode.hpp>
#include <platform/uuid.hpp>

#include "files/files.hpp"
#include "kernels/temp_files.hpp"

namespace tolvar::proc {

namespace json = platform::json;
namespace process = platform::process;

struct KernelProc::Tracked {
  Tracked(process::Child c, std::filesystem::path f);
  ~Tracked();
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  process::Child child;
  std::filesystem::path conn_file;
};

namespace {

// Every kernel process this gateway started and still owns. Never destroyed: a last sweep may
// run while the program exits.
struct Live {
  std::mutex lock;
  std::unordered_set<KernelProc::Tracked*> procs;  // under lock
};

Live& live() {
  static Live& all = *new Live;
  return all;
}

void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

KernelProc::Tracked::Tracked(process::Child c, std::filesystem::path f)
    : child(std::move(c)), conn_file(std::move(f)) {
  std::lock_guard lock(live().lock);
  live().procs.insert(this);
}

// Leaves the table before its members go, so a sweep never sees half of it.
KernelProc::Tracked::~Tracked() {
  std::lock_guard lock(live().lock);
  live().procs.erase(this);
}

void end_all_now() {
  std::lock_guard lock(live().lock);
  std::vector<process::Child*> children;
  for (KernelProc::Tracked* t : live().procs) children.push_back(&t->child);
  // Each session takes what its kernel started with it, all found in one walk of /proc; a
  // reaped kernel is never signalled.
  process::Child::signal_all(children, SIGKILL);
  for (KernelProc::Tracked* t : live().procs) {
    (void)t->child.signal(SIGKILL);
    remove_quietly(t->conn_file);
  }
}

KernelProc::KernelProc(process::Child child, std::filesystem::path conn_file, json::Value info,
                       std::shared_ptr<boost::asio::thread_pool> blocking,
                       std::vector<platform::Fd> port_claims)
    : tracked_(std::make_unique<Tracked>(std::move(child), std::move(conn_file))),
      info_(std::move(info)),
      blocking_(std::move(blocking)),
      port_claims_(std::move(port_claims)) {}
KernelProc::KernelProc(KernelProc&&) noexcept = default;
KernelProc& KernelProc::operator=(KernelProc&&) noexcept = default;
KernelProc::~KernelProc() = default;

pid_t KernelProc::pid() const noexcept {
  return tracked_->child.pid();
}

const std::filesystem::path& KernelProc::conn_file() const noexcept {
  return tracked_->conn_file;
}

std::optional<std::string> KernelProc::ended() {
  auto status = tracked_->child.peek();
  if (!status) return status.error().message();
  if (!*status) return std::nullopt;
  return (*status)->describe();
}

void KernelProc::interrupt() {
  (void)tracked_->child.signal(SIGINT);
}

boost::asio::awaitable<std::optional<std::string>> terminated(process::Child& child) {
  auto ex = co_await boost::asio::this_coro::executor;
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Where the system has no process descriptors (before 5.3), or none can be spared (EMFILE),
  // the end is looked for every 10 ms.
  if (const int fd = child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3) : -1;
      fd >= 0) {
    boost::asio::posix::stream_descriptor exit_wait(ex, fd);
    auto [ec] =
        co_await exit_wait.async_wait(boost::asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec) co_return platform::os_error_text(ec);
    co_return std::nullopt;
  }
  boost::asio::steady_timer tick(ex);
  for (;;) {
    auto done = child.terminated();
    if (!done) co_return done.error().message();
    if (*done) co_return std::nullopt;
    tick.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await tick.async_wait(use_tuple);
    if (ec) co_return platform::os_error_text(ec);
  }
}

boost::asio::awaitable<void> KernelProc::terminate() {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto grace = std::chrono::seconds(5);
  constexpr auto session_grace = std::chrono::seconds(1);
  constexpr auto look = std::chrono::milliseconds(50);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  process::Child& child = tracked_->child;
  if (!ended()) {
    (void)child.signal(SIGTERM);
    timer.expires_after(grace);
    (void)co_await (terminated(child) || timer.async_wait(boost::asio::use_awaitable));
    if (!ended()) {
      (void)child.signal(SIGKILL);
      while (!ended()) {
        if (!co_await terminated(child)) continue;
        // The wait failed: look again in a while.
        timer.expires_after(look);
        (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
    }
  }
  // Then what the kernel started: its session, until the kernel is reaped below, is its own.
  // Finding it walks /proc, which costs as much as the machine has processes: off this loop.
  auto signal_all = [&](int sig) -> boost::asio::awaitable<process::Result<process::Held>> {
    if (!blocking_) co_return child.signal_all(sig);
    auto ran =
        co_await platform::async::spawn_blocking(*blocking_, [&] { return child.signal_all(sig); });
    if (!ran) co_return process::Error::from_errno(ENOMEM);
    co_return std::move(*ran);
  };
  auto left = co_await signal_all(SIGTERM);
  if (left && !left->empty()) {
    const auto until = std::chrono::steady_clock::now() + session_grace;
    while (left->any_running() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(look);
      (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Whatever is left, and what those started meanwhile.
    (void)co_await signal_all(SIGKILL);
  }
  (void)child.try_wait();
  remove_quietly(tracked_->conn_file);
}

namespace {

// The program that runs commands as another user in place of sudo, when one is named.
const char* sudo_override() {
  const char* sudo = std::getenv("QUENDAL_SUDO");
  return sudo != nullptr && platform::unicode::is_valid_utf8(sudo) ? sudo : nullptr;
}

}  // namespace

std::vector<std::string> sudo_argv(std::string_view user) {
  if (const char* sudo = sudo_override()) return {sudo, std::string(user)};
  return {"/usr/bin/sudo", "-n", "-E", "-u", std::string(user)};
}

namespace {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account `user` names: a user name, or "#" and a numeric user id as sudo takes them. None
// when there is none; the error number when the lookup itself failed.
boost::system::result<std::optional<Account>, int> find_account(std::string_view user) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 16384> buf{};
  int e = 0;
  uid_t uid = 0;
  const char* digits_end = user.data() + user.size();
  if (user.starts_with('#') && user.size() > 1 &&
      std::from_chars(user.data() + 1, digits_end, uid).ptr == digits_end) {
    e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  } else if (user.find('\0') == std::string_view::npos) {
    e = ::getpwnam_r(std::string(user).c_str(), &pw, buf.data(), buf.size(), &found);
  }
  if (found != nullptr) return Account{pw.pw_uid, pw.pw_gid};
  // Besides 0, systems answer "not found" with these.
  if (e == 0 || e == ENOENT || e == ESRCH || e == EBADF || e == EPERM) return std::nullopt;
  return {boost::system::in_place_error, e};
}

}  // namespace

boost::system::result<void, std::string> give_to(const std::filesystem::path& path,
                                                 const std::string& user) {
  auto account = find_account(user);
  if (!account) return platform::os_error_text(account.error());
  if (!*account) return fmt::format("no such user {}", user);
  if (::chown(path.c_str(), (*account)->uid, (*account)->gid) != 0) {
    return platform::os_error_text(errno);
  }
  return {};
}

boost::system::result<void, api::StartFailure> check_user(std::string_view user) {
  if (user.empty()) return api::StartFailure{400, "username must not be empty"};
  if (sudo_override() != nullptr) return {};
  auto account = find_account(user);
  if (!account) {
    return api::StartFailure{500, fmt::format("looking up user {}: {}", platform::quoted(user),
                                              platform::os_error_text(account.error()))};
  }
  if (!*account)
    return api::StartFailure{400, fmt::format("no such user {}", platform::quoted(user))};
  return {};
}

}  // namespace tolvar::proc

namespace tolvar::registry {

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace process = platform::process;

constexpr std::string_view placeholder = "{connection_file}";

const json::String* text_member(const json::Object& spec, std::string_view key) {
  const json::Value* v = spec.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

const json::Object* object_member(const json::Object& spec, std::string_view key) {
  const json::Value* v = spec.find(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// The notebook's folder: the parent of a path ending in ".ipynb" ("" directly under the root).
std::optional<std::string> notebook_dir(const std::optional<std::string>& path) {
  if (!path || !path->ends_with(".ipynb")) return std::nullopt;
  auto slash = path->rfind('/');
  return slash == std::string::npos ? std::string() : path->substr(0, slash);
}

// The running executable's path as text; none with `error` set when it cannot be read.
std::optional<std::string> own_executable(std::string& error) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) == buf.size()) {
    error = platform::os_error_text(n < 0 ? errno : ENAMETOOLONG);
    return std::nullopt;
  }
  return platform::unicode::utf8_lossy(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

constexpr std::array<std::string_view, 5> default_command{"python", "-m", "nimbrel", "-f",
                                                          placeholder};

}  // namespace

bool is_native(const json::Object& spec) {
  const json::String* name = text_member(spec, "name");
  return name != nullptr && *name == "luau";
}

namespace {

boost::system::result<std::vector<std::string>, std::string> kernel_command(
    const json::Object& spec) {
  const json::Value* argv = spec.find("argv");
  if (is_native(spec)) {
    if (argv != nullptr && !argv->is_null()) {
      return std::string("name=luau cannot be combined with argv");
    }
    std::string error;
    auto exe = own_executable(error);
    if (!exe) return error;
    return std::vector<std::string>{std::move(*exe), "native-kernel", "-f",
                                    std::string(placeholder)};
  }
  if (const json::Array* items = argv != nullptr ? argv->if_array() : nullptr) {
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
      const json::String* s = item.if_string();
      out.push_back(s != nullptr ? *s : std::string());
    }
    return out;
  }
  return std::vector<std::string>(default_command.begin(), default_command.end());
}

// A loopback listener on `port` (0: a port the system chooses); none when it cannot be had.
boost::system::result<std::pair<platform::Fd, std::uint16_t>, std::string> bound_port(
    std::uint16_t port) {
  platform::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return platform::os_error_text(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return platform::os_error_text(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return platform::os_error_text(errno);
  }
  return std::pair{std::move(sock), ntohs(addr.sin_port)};
}

// The ports above the range the system takes local ports of outgoing connections from; none
// when that range reaches (nearly) the top.
std::optional<std::pair<std::uint16_t, std::uint16_t>> quiet_ports() {
  unsigned low = 32768;
  unsigned high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  if (high >= 65535 - 255) return std::nullopt;
  return std::pair<std::uint16_t, std::uint16_t>(static_cast<std::uint16_t>(high + 1), 65535);
}

}  // namespace

std::optional<platform::Fd> claim_port(std::uint16_t port) {
  platform::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return platform::Fd();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract: the name starts with a zero byte, is no file, and goes with its last descriptor,
  // however the gateway ends.
  const int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "tolvar-kernel-port-%u",
                              static_cast<unsigned>(port));
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return sock;
  if (errno == EADDRINUSE) return std::nullopt;
  return platform::Fd();
}

// A released port is free for anyone until the kernel binds it, and a kernel in a slow start
// leaves that window open for seconds:
// - ports are chosen above the range of outgoing connections when the system leaves room there,
//   else any connection made meanwhile could take one as its local port;
// - the listeners stay bound until all are chosen, so no port comes twice for one kernel;
// - each is claimed until the kernel has bound it, so that no gateway of the machine hands it to
//   another kernel meanwhile;
// - ports handed to recent kernels are passed over as well.
boost::system::result<ChosenPorts, std::string> free_ports(
    std::optional<std::pair<std::uint16_t, std::uint16_t>> range) {
  static std::mutex lock;
  static std::deque<std::uint16_t> recent;  // the last ports handed out, oldest first
  static const auto quiet = quiet_ports();
  static std::mt19937 random{std::random_device{}()};
  constexpr std::size_t remembered = 1024;
  constexpr int tries = 64;
  if (!range) range = quiet;
  std::vector<platform::Fd> held;
  ChosenPorts chosen;
  std::lock_guard guard(lock);
  for (auto& port : chosen.ports) {
    for (int attempt = 0;; ++attempt) {
      // The range first; the system's choice once that seems full.
      std::uint16_t wanted = 0;
      if (range && attempt < tries) {
        wanted = std::uniform_int_distribution<std::uint16_t>(range->first, range->second)(random);
      }
      auto got = bound_port(wanted);
      if (!got) {
        if (wanted != 0) continue;
        return got.error();
      }
      held.push_back(std::move(got->first));
      const bool late = attempt >= 2 * tries;
      auto claim = claim_port(got->second);
      if (!claim && !late) continue;  // another kernel is on its way to bind it
      const bool reused = std::find(recent.begin(), recent.end(), got->second) != recent.end();
      if (!reused || late) {
        port = got->second;
        if (claim) chosen.claims.push_back(std::move(*claim));
        break;
      }
    }
  }
  for (auto port : chosen.ports) {
    recent.push_back(port);
    if (recent.size() > remembered) recent.pop_front();
  }
  return chosen;
}

namespace {

fs::path temp_dir(const SpawnPlace& place) {
  return place.temp_dir.empty() ? platform::temp_directory() : place.temp_dir;
}

// Creates `path` with `text` as its only content, readable by its owner alone: it holds the
// kernel's signing key. An existing file is never reused.
boost::system::result<void, std::string> write_new_file(const fs::path& path,
                                                        std::string_view text) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return platform::os_error_text(errno);
  auto written = platform::write_all(fd.get(), text);
  if (!written) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return platform::os_error_text(written.error());
  }
  return {};
}

// Lets `user` read the connection file: handed over to that user when the gateway is root,
// else readable by everyone (the other user cannot be given the file otherwise).
boost::system::result<void, std::string> share_with(const fs::path& path, const std::string& user) {
  if (::geteuid() == 0) return proc::give_to(path, user);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::os_error_text(errno);
  if (::chmod(path.c_str(), 0644) != 0) return platform::os_error_text(errno);
  return {};
}

void substitute(std::string& arg, std::string_view file) {
  arg = platform::replaced_all(arg, placeholder, file);
}

void set_all(process::Env& env, const json::Object& vars) {
  for (const auto& m : vars) {
    const json::String* s = m.value.if_string();
    env[m.key] = s != nullptr ? *s : std::string();
  }
}

}  // namespace

boost::system::result<proc::KernelProc, SpawnError> spawn_from(
    const json::Object& spec, const SpawnPlace& place, const std::optional<std::string>& path,
    const std::string& id) {
  auto nb_dir = notebook_dir(path);
  const json::String* cwd_text = text_member(spec, "cwd");
  auto cwd = files::process_cwd(
      place.root, cwd_text != nullptr ? std::optional<std::string_view>(*cwd_text) : std::nullopt,
      nb_dir ? std::optional<std::string_view>(*nb_dir) : std::nullopt);
  if (!cwd) {
    const bool out_of_root = cwd.error().kind == files::Errc::escapes_root;
    return SpawnError(cwd.error().message(), out_of_root ? 403 : 400);
  }

  auto command = kernel_command(spec);
  if (!command) return command.error();
  const json::Object* env_spec = object_member(spec, "env");
  const json::Object* appendenv = object_member(spec, "appendenv");
  const json::String* username = text_member(spec, "username");
  const json::String* launcher = text_member(spec, "launcher");
  // Refused before the file is written: there would be no program to start, or sudo would
  // refuse to run it, which it tells only once started.
  if (command->empty() && username == nullptr) return SpawnError("kernel command is empty", 400);
  if (!command->empty() && command->front().empty()) {
    return SpawnError("argv[0] must not be empty", 400);
  }
  if (username != nullptr) {
    if (auto user = proc::check_user(*username); !user) {
      return SpawnError(std::move(user.error().text), user.error().status);
    }
  }
  // What a failed start is blamed on: the program when the request chose it, the folder.
  const json::Value* argv = spec.find("argv");
  const bool program_requested =
      username == nullptr && !is_native(spec) && argv != nullptr && argv->is_array();
  std::optional<std::string> asked_cwd;
  if (cwd_text != nullptr) {
    asked_cwd = *cwd_text;
  } else if (nb_dir) {
    asked_cwd = *nb_dir;
  }

  auto chosen = free_ports();
  if (!chosen) return chosen.error();
  const auto& ports = chosen->ports;
  json::Object info;
  info.push_back("transport", "tcp");
  info.push_back("ip", "127.0.0.1");
  info.push_back("key", platform::uuid_v4_hex());
  info.push_back("signature_scheme", "hmac-sha256");
  info.push_back("shell_port", ports[0]);
  info.push_back("iopub_port", ports[1]);
  info.push_back("stdin_port", ports[2]);
  info.push_back("control_port", ports[3]);
  info.push_back("hb_port", ports[4]);
  json::Value record(std::move(info));

  // The name tells which gateway wrote it, so that a later one can remove it once that gateway
  // is gone without having removed it itself (killed).
  fs::path file = temp_dir(place) / proc::new_conn_file_name();
  if (auto w = write_new_file(file, json::to_string(record)); !w) return w.error();
  // Every failure from here on takes the file with it.
  auto fail = [&file](std::string text, unsigned status = 500, bool program = false) {
    std::error_code ignored;
    fs::remove(file, ignored);
    SpawnError error(std::move(text), status);
    error.program = program;
    return boost::system::result<proc::KernelProc, SpawnError>(std::move(error));
  };

  const std::string file_text = platform::unicode::utf8_lossy(file.native());
  for (auto& arg : *command) substitute(arg, file_text);
  if (username != nullptr) {
    if (auto shared = share_with(file, *username); !shared) return fail(shared.error());
    auto prefix = proc::sudo_argv(*username);
    command->insert(command->begin(), prefix.begin(), prefix.end());
  }

  process::Command cmd;
  cmd.argv = std::move(*command);
  cmd.env = env_spec != nullptr ? process::Env() : process::current_env();
  if (env_spec != nullptr) set_all(cmd.env, *env_spec);
  if (appendenv != nullptr) set_all(cmd.env, *appendenv);
  if (*cwd && platform::unicode::is_valid_utf8((*cwd)->native())) cmd.cwd = (*cwd)->native();
  cmd.env["JPY_PARENT_PID"] = std::to_string(::getpid());
  if (place.self_url) cmd.env["TOLVAR_URL"] = *place.self_url;
  cmd.env["TOLVAR_KERNEL_ID"] = id;
  cmd.env.erase("TOLVAR_KERNEL_PATH");
  if (path) cmd.env["TOLVAR_KERNEL_PATH"] = *path;
  if (launcher != nullptr) cmd.env["TOLVAR_LAUNCHER"] = *launcher;
  cmd.in = process::Stdio::null();
  // The kernel leads a session of its own, so that it ends whole: its processes and the groups
  // they make (a Luau cell's commands) are in it; only what leaves it with setsid is spared.
  // The keeper ends it too should the gateway be killed.
  cmd.grouping = process::Grouping::new_session;
  cmd.kept = true;
  // The kernel ends with the gateway, however that ends. The native kernel ends cleanly on
  // SIGTERM (its cells' processes with it); another kernel may ignore SIGTERM.
  cmd.parent_death_signal = is_native(spec) ? SIGTERM : SIGKILL;

  auto child = process::spawn(cmd);
  if (!child) {
    auto failure = api::start_failure(
        child.error(),
        {.program = cmd.argv.front(),
         .program_requested = program_requested,
         .cwd = asked_cwd ? std::optional<std::string_view>(*asked_cwd) : std::nullopt});
    return fail(std::move(failure.text), failure.status,
                child.error().step() == process::Step::program);
  }
  return proc::KernelProc(std::move(*child), std::move(file), std::move(record), place.blocking,
                          std::move(chosen->claims));
}

bool uses_default_command(const json::Object& spec) {
  const json::Value* argv = spec.find("argv");
  return !is_native(spec) && (argv == nullptr || argv->if_array() == nullptr);
}

std::string with_command_hint(const json::Object& spec, std::string reason) {
  if (!uses_default_command(spec)) return reason;
  std::string command;
  for (std::string_view word : default_command) {
    if (!command.empty()) command += ' ';
    command += word;
  }
  return fmt::format(
      "{}; the command was the default one, {}, which needs a python with the module nimbrel: "
      "give \"argv\" to start another kernel (POST /api/kernels, then use_kernel over MCP), "
      "e.g. [\"python3\", \"-m\", \"ipykernel_launcher\", \"-f\", \"{}\"], or \"name\": "
      "\"luau\" for the built-in Luau kernel",
      reason, command, placeholder);
}

}  // namespace tolvar::registry
