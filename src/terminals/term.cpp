#include "terminals/term.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/throw_exception.hpp>
#include <platform/fd.hpp>
#include <platform/file.hpp>
#include <platform/os_error.hpp>
#include <platform/percent.hpp>
#include <platform/process.hpp>
#include <platform/quote.hpp>
#include <platform/replace.hpp>
#include <platform/unicode.hpp>

#include "api/start_failure.hpp"
#include "files/files.hpp"
#include "http/server.hpp"
#include "kernels/process.hpp"
#include "kernels/temp_files.hpp"

namespace tolvar::term {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The most room a name may take, percent-encoded, in the longest route that names a terminal.
constexpr std::string_view longest_route = "/api/terminals//channel";
constexpr std::size_t name_limit = http::target_limit - longest_route.size();

constexpr std::array<int, 4> ladder_signals = {SIGHUP, SIGCONT, SIGINT, SIGTERM};
constexpr auto ladder_pause = 100ms;

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// "{rcfile}" first, then "{rcdir}" in what that gave.
void substitute(std::string& text, const std::string& file, const std::string& dir) {
  text = platform::replaced_all(platform::replaced_all(text, "{rcfile}", file), "{rcdir}", dir);
}

// Why a session could not be reached under `name` at /api/terminals/{name}: an empty segment,
// one holding "/", and the dot segments that clients fold away.
// A name too long for a request line is refused as well: every route must be able to name it.
std::optional<std::string> unaddressable(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fmt::format(
        "terminal name {} cannot be addressed: use a name without \"/\", other than \"\", "
        "\".\" and \"..\"",
        platform::quoted(name));
  }
  if (const std::size_t encoded = platform::percent_encoded_size(name); encoded > name_limit) {
    return fmt::format(
        "terminal name of {} bytes cannot be addressed: it takes {} bytes percent-encoded, at "
        "most {} fit in a request",
        name.size(), encoded, name_limit);
  }
  return std::nullopt;
}

std::string first_free_name(
    const std::map<std::string, std::shared_ptr<TermSession>, std::less<>>& sessions) {
  for (std::uint64_t n = 1;; ++n) {
    std::string name = std::to_string(n);
    if (!sessions.contains(name)) return name;
  }
}

}  // namespace

// RcDir

Result<RcDir> RcDir::create(std::string_view text, const std::optional<std::string>& username) {
  const bool as_root = ::geteuid() == 0;
  // Only a root gateway can hand the files to another user; any other keeps them readable so
  // that user can read them at all.
  const bool readable = username && !as_root;
  fs::path parent = platform::temp_directory();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return platform::os_error_text(ec);
  // Named after this gateway, so that the next one removes it should this one be killed.
  fs::path dir = parent / proc::new_rc_dir_name();
  if (::mkdir(dir.c_str(), readable ? 0777 : 0700) != 0) return platform::os_error_text(errno);
  RcDir rc(dir);  // from here on a failure takes the directory with it
  fs::path file = rc.file();
  platform::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         readable ? 0666 : 0600));
  if (!fd) return platform::os_error_text(errno);
  if (auto written = platform::write_all(fd.get(), text); !written) {
    return platform::os_error_text(written.error());
  }
  // Handed over once written, so the user never holds the directory while it is being filled.
  if (username && as_root) {
    for (const fs::path& p : {file, dir}) {
      if (auto given = proc::give_to(p, *username); !given) return given.error();
    }
  }
  return rc;
}

RcDir& RcDir::operator=(RcDir&& o) noexcept {
  if (this != &o) {
    remove();
    dir_ = std::exchange(o.dir_, {});
  }
  return *this;
}

RcDir::~RcDir() {
  remove();
}

void RcDir::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  dir_.clear();
}

// TermSession

void throw_exception_from_error(const Refusal& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text), loc);
}

boost::system::result<std::shared_ptr<TermSession>, Refusal> TermSession::create(
    std::string name, std::optional<std::string> path, const Launch& launch,
    std::optional<RcDir> rc) {
  auto pty = tessik::session::PtyCore::spawn(launch.argv, launch.env, launch.cwd, launch.rows,
                                             launch.cols, ring_capacity);
  if (!pty) {
    auto failure = api::start_failure(
        pty.error().code, pty.error().step, pty.error().message(),
        {.program =
             launch.argv.empty() ? std::string_view() : std::string_view(launch.argv.front()),
         .program_requested = launch.program_requested,
         .cwd =
             launch.asked_cwd ? std::optional<std::string_view>(*launch.asked_cwd) : std::nullopt});
    return Refusal{failure.status, std::move(failure.text)};
  }
  auto [tx, rx] = platform::async::watch_channel<std::uint64_t>(0);
  // The callback runs on the pty's reader thread; sending never blocks.
  auto sender = std::make_shared<platform::async::WatchSender<std::uint64_t>>(std::move(tx));
  pty->set_callback([sender, n = std::uint64_t{0}]() mutable { sender->send(++n); });
  return std::make_shared<TermSession>(std::move(name), std::move(path), std::move(*pty),
                                       std::move(rx), std::move(rc));
}

TermSession::TermSession(std::string name, std::optional<std::string> path,
                         tessik::session::PtyCore pty, Activity activity, std::optional<RcDir> rc)
    : name_(std::move(name)),
      path_(std::move(path)),
      pty_(std::move(pty)),
      activity_(std::move(activity)),
      rc_(std::move(rc)) {}

TermModel TermSession::model() const {
  return TermModel{name_, path_, pty_.alive(), pty_.last_activity()};
}

asio::awaitable<void> TermSession::terminate(bool force) {
  bool all_sent = true;
  for (int sig : ladder_signals) {
    // Alive means the output has not ended yet; once it has, the child has been reaped.
    if (!pty_.alive() || !pty_.signal_group(sig)) {
      all_sent = false;
      break;
    }
    co_await pause(ladder_pause);
  }
  if (all_sent && force && pty_.alive() && pty_.signal_group(SIGKILL)) {
    co_await pause(ladder_pause);
  }
  pty_.close();
  rc_.reset();
}

// Terminals

Terminals::Terminals(asio::any_io_executor executor, std::vector<std::string> shell, fs::path root)
    : executor_(std::move(executor)), shell_(std::move(shell)), root_(std::move(root)) {}

boost::system::result<std::shared_ptr<TermSession>, Refusal> Terminals::create(
    const TermCreateBody& body) {
  const auto caller = std::make_shared<int>(0);
  auto got = create(body, caller);
  if (!got) return got.error();
  return std::move(got->session);
}

boost::system::result<Terminals::Got, Refusal> Terminals::create(
    const TermCreateBody& body, const std::weak_ptr<const void>& caller) {
  if (body.name) {
    if (auto refused = unaddressable(*body.name)) return Refusal{400, std::move(*refused)};
  }
  std::lock_guard lock(mu_);
  if (closed_) return Refusal{500, "the gateway is shutting down"};
  if (body.path) {
    for (const auto& [name, session] : sessions_) {
      if (session->path() == body.path) return Got{session, false};
    }
  }
  if (body.name) {
    if (auto it = sessions_.find(*body.name); it != sessions_.end()) return Got{it->second, false};
  }
  // Refused before anything is made; with a user, sudo would be left with nothing to run, or
  // would refuse the user only once started, in the terminal.
  if (body.argv && body.argv->empty()) return Refusal{400, "argv must not be empty"};
  if (body.argv && body.argv->front().empty()) return Refusal{400, "argv[0] must not be empty"};
  if (body.username) {
    if (auto user = proc::check_user(*body.username); !user) {
      return Refusal{user.error().status, std::move(user.error().text)};
    }
  }
  std::string name = body.name ? *body.name : first_free_name(sessions_);

  Launch launch;
  launch.argv = body.argv ? *body.argv : shell_;
  launch.program_requested = body.argv && !body.username;
  launch.asked_cwd = body.cwd ? body.cwd : body.path;
  if (body.username) {
    auto prefix = proc::sudo_argv(*body.username);
    launch.argv.insert(launch.argv.begin(), prefix.begin(), prefix.end());
  }
  std::map<std::string, std::string> env, append;
  if (body.env) {
    for (const auto& [key, value] : *body.env) env[key] = value;
  }
  if (body.appendenv) {
    for (const auto& [key, value] : *body.appendenv) append[key] = value;
  }

  std::optional<RcDir> rc;
  if (body.rc) {
    auto made = RcDir::create(*body.rc, body.username);
    if (!made) return Refusal{500, made.error()};
    rc.emplace(std::move(*made));
    const std::string file = platform::unicode::utf8_lossy(rc->file().native());
    const std::string dir = platform::unicode::utf8_lossy(rc->dir().native());
    for (auto& arg : launch.argv) substitute(arg, file, dir);
    for (auto& [key, value] : env) substitute(value, file, dir);
    for (auto& [key, value] : append) substitute(value, file, dir);
  }

  launch.env = body.env ? std::move(env) : platform::process::current_env();
  for (auto& [key, value] : append) launch.env[key] = std::move(value);
  if (body.rows) launch.rows = *body.rows;
  if (body.cols) launch.cols = *body.cols;

  auto cwd = files::process_cwd(
      root_, body.cwd ? std::optional<std::string_view>(*body.cwd) : std::nullopt,
      body.path ? std::optional<std::string_view>(*body.path) : std::nullopt);
  if (!cwd) {
    const bool out_of_root = cwd.error().kind == files::Errc::escapes_root;
    return Refusal{out_of_root ? 403u : 400u, cwd.error().message()};
  }
  if (*cwd && platform::unicode::is_valid_utf8((*cwd)->native())) launch.cwd = (*cwd)->native();

  auto session = TermSession::create(name, body.path, launch, std::move(rc));
  if (!session) return session.error();
  if (caller.expired()) {
    // Nobody will hear of it: it is ended, never listed.
    start_termination(std::move(*session));
    return Refusal{400, std::string(abandoned)};
  }
  sessions_.emplace(std::move(name), *session);
  return Got{std::move(*session), true};
}

std::shared_ptr<TermSession> Terminals::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<TermModel> Terminals::models() const {
  std::vector<TermModel> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (const auto& [name, session] : sessions_) out.push_back(session->model());
  return out;
}

std::shared_ptr<const platform::async::TaskHandle> Terminals::start_termination(
    std::shared_ptr<TermSession> session) {
  auto task = std::make_shared<const platform::async::TaskHandle>(platform::async::spawn_task(
      executor_, [session = std::move(session)]() { return session->terminate(true); }));
  std::lock_guard lock(terminations_mu_);
  std::erase_if(terminations_, [](const auto& t) { return t->is_finished(); });
  terminations_.push_back(task);
  return task;
}

asio::awaitable<bool> Terminals::remove(std::string name) {
  std::shared_ptr<TermSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(name);
    if (it == sessions_.end()) co_return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  auto task = start_termination(std::move(session));
  (void)co_await task->join();
  co_return true;
}

asio::awaitable<void> Terminals::shutdown() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [name, session] : sessions_) names.push_back(name);
  }
  for (auto& name : names) (void)co_await remove(std::move(name));
  // Deletions whose requests were abandoned may still be running their ladders.
  std::vector<std::shared_ptr<const platform::async::TaskHandle>> running;
  {
    std::lock_guard lock(terminations_mu_);
    running.swap(terminations_);
  }
  for (const auto& task : running) (void)co_await task->join();
}

}  // namespace tolvar::term
