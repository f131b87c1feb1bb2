#pragma once
// The terminal registry and its sessions. A session is one child on a pseudo-terminal (tessik)
// under a name, optionally bound to a folder; it lives in the registry from its creation until
// it is deleted, whether or not its child still runs, and any number of WebSocket clients may
// hold it meanwhile.
//
// Lock order: the registry's mutex before a pty's state lock; nothing takes them the other way.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>
#include <tessik/session.hpp>

#include "terminals/records.hpp"

namespace tolvar::term {

template <class T>
using Result = boost::system::result<T, std::string>;

// Why a session was not started: the text, and the status a route answers it with (400 or 403
// when the request was at fault, else 500).
struct Refusal {
  unsigned status = 500;
  std::string text;
};

[[noreturn]] void throw_exception_from_error(const Refusal& e, const boost::source_location& loc);

// Why a creation whose client went away answers nothing useful; read by nobody, unless the client
// only shut its sending side.
inline constexpr std::string_view abandoned = "terminal creation abandoned: the client went away";

// The replay ring of every terminal.
inline constexpr std::size_t ring_capacity = 1'000'000;

// Wakes an output pump: its version moves after every chunk of output and once more when the
// child has finished. Many changes between two waits make one wake-up.
using Activity = platform::async::WatchReceiver<std::uint64_t>;

// A terminal's start-up directory ("tolvar-rc-TAG-KEY" in the temporary directory, TAG naming
// this gateway: kernels/temp_files.hpp) with its ".zshrc"; both are removed when this goes. An rc
// body may hold secrets: they are the owner's alone (0700 and 0600), handed to `username` when the
// gateway is root; a gateway that is not root cannot hand them over, so for another user they stay
// readable.
class RcDir {
 public:
  [[nodiscard]] static Result<RcDir> create(std::string_view text,
                                            const std::optional<std::string>& username);
  RcDir(RcDir&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  RcDir& operator=(RcDir&& o) noexcept;
  ~RcDir();

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
  [[nodiscard]] std::filesystem::path file() const { return dir_ / ".zshrc"; }

 private:
  explicit RcDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void remove() noexcept;
  std::filesystem::path dir_;
};

// What a new session starts.
struct Launch {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // exactly the child's environment
  std::optional<std::string> cwd;          // none: the gateway's own
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  // What the request chose, which a failed start is blamed on: the program (not the default
  // shell, not sudo), and the folder as the request named it.
  bool program_requested = false;
  std::optional<std::string> asked_cwd;
};

class TermSession {
 public:
  // Starts the child on a pty with a ring of ring_capacity bytes; the session keeps `rc` until
  // it is terminated. Fails with tessik's text ("argv must not be empty", or the system's) and
  // the status api::start_failure gives it: 4xx for what the request chose, else 500.
  [[nodiscard]] static boost::system::result<std::shared_ptr<TermSession>, Refusal> create(
      std::string name, std::optional<std::string> path, const Launch& launch,
      std::optional<RcDir> rc);

  TermSession(std::string name, std::optional<std::string> path, tessik::session::PtyCore pty,
              Activity activity, std::optional<RcDir> rc);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::optional<std::string>& path() const noexcept { return path_; }
  [[nodiscard]] tessik::session::PtyCore& pty() noexcept { return pty_; }
  [[nodiscard]] const tessik::session::PtyCore& pty() const noexcept { return pty_; }
  // A subscription of its own to the session's activity.
  [[nodiscard]] Activity activity() const { return activity_; }

  // Its model; `alive` and `last_activity` are read one after the other, not as one snapshot.
  [[nodiscard]] TermModel model() const;

  // Ends the child: SIGHUP, SIGCONT, SIGINT and SIGTERM to its process group, 100 ms apart,
  // stopping as soon as the output has ended or a signal cannot be sent; with `force`, SIGKILL
  // and a last pause when the output still runs after them. Then the terminal is closed (the
  // system hangs its session up, and the reader thread and the pty go even while a job that
  // ignores the hangup lives on) and the start-up directory is removed. Called once, by the
  // one who took the session out of the registry.
  boost::asio::awaitable<void> terminate(bool force);

 private:
  std::string name_;
  std::optional<std::string> path_;
  tessik::session::PtyCore pty_;
  Activity activity_;  // never waited on: copied for each subscriber
  std::optional<RcDir> rc_;
};

class Terminals {
 public:
  // `shell`: the command of a session started without `argv`. Ladders run on `executor`.
  Terminals(boost::asio::any_io_executor executor, std::vector<std::string> shell,
            std::filesystem::path root);
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // Gets or starts the session `body` describes: the one bound to its `path`, else the one
  // called its `name`, else a new one (named `name`, or the first free number). Blocking: it
  // writes the start-up file and starts the child under the registry's mutex, so creations
  // happen one at a time. A failed creation registers nothing and leaves no start-up file.
  // A name that cannot be addressed in a URL (or is too long for a request), an empty `argv` or
  // program, an empty or unknown `username` are 400, a `path` or `cwd` leading out of the root
  // 403.
  [[nodiscard]] boost::system::result<std::shared_ptr<TermSession>, Refusal> create(
      const TermCreateBody& body);
  // The session a creation answers, and whether this creation started it.
  struct Got {
    std::shared_ptr<TermSession> session;
    bool started = false;
  };
  // The same for a caller that may go meanwhile: a session started for a caller whose handle
  // expired before the session would be registered is ended instead (400 "terminal creation
  // abandoned").
  [[nodiscard]] boost::system::result<Got, Refusal> create(const TermCreateBody& body,
                                                           const std::weak_ptr<const void>& caller);
  // The session registered under exactly `name`.
  [[nodiscard]] std::shared_ptr<TermSession> get(std::string_view name) const;
  // Every session's model, in no particular order.
  [[nodiscard]] std::vector<TermModel> models() const;
  // Takes the session out of the registry and terminates it (forced); false when there is no
  // such session. The termination is a task of its own: it finishes even when the caller is
  // abandoned.
  boost::asio::awaitable<bool> remove(std::string name);
  // Removes every session, one after another, and waits for terminations still running; later
  // creations fail. For the server's shutdown.
  boost::asio::awaitable<void> shutdown();

 private:
  std::shared_ptr<const platform::async::TaskHandle> start_termination(
      std::shared_ptr<TermSession> session);

  boost::asio::any_io_executor executor_;
  std::vector<std::string> shell_;
  std::filesystem::path root_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TermSession>, std::less<>> sessions_;  // under mu_
  bool closed_ = false;                                                        // under mu_

  std::mutex terminations_mu_;
  // Terminations still running or finished lately.
  std::vector<std::shared_ptr<const platform::async::TaskHandle>> terminations_;
};

}  // namespace tolvar::term
