#pragma once

// One interactive child on a pseudo-terminal. The child leads a new session whose controlling
// terminal is the pty; a reader thread ("tessik-reader") appends everything the child writes to a
// replay ring and tells the owner through a callback. Everything else only takes short locks.

#include <tessik/error.hpp>
#include <tessik/ring.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::session {

struct Inner;  // shared by the handle, the reader thread and the input writer

// What the output pump of a client needs in one step: the pending bytes from its position (as
// Ring::share_from gives them, uncopied) together with `alive` and `exit_code`, all read under
// one lock. When `alive` is false, `pieces` hold everything the child wrote, so nothing can slip
// in between the last output and the end.
struct Pending {
  std::vector<ring::Piece> pieces;
  std::size_t size = 0;  // their bytes in all
  std::uint64_t next = 0;
  std::uint64_t missed = 0;
  bool alive = true;
  std::optional<std::int32_t> exit_code;
};

// The handle of one pty child; move-only. Destroying it closes the terminal (see close).
class PtyCore {
 public:
  // Opens a pty of rows x cols and starts argv[0] (looked up through the PATH of `env`) on it,
  // with exactly `env` as its environment, in `cwd` when given, descriptors above 2 closed and
  // signals reset, as the leader of a session of its own (kept: see
  // platform::process::start_keeper); then starts the reader thread. Fails with "argv must not
  // be empty" (opening nothing) or the system's error text, closing whatever was opened.
  [[nodiscard]] static Result<PtyCore> spawn(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env,
                                             const std::optional<std::string>& cwd,
                                             std::uint16_t rows, std::uint16_t cols,
                                             std::size_t ring_capacity);

  PtyCore(PtyCore&&) noexcept;
  PtyCore& operator=(PtyCore&&) noexcept;
  ~PtyCore();

  // Replaces the callback run after every chunk of output and once when the child has finished.
  // It runs on the reader thread with no lock held.
  void set_callback(std::function<void()> callback);

  // True from spawn until the output has ended (every holder of the terminal closed it, or the
  // terminal was closed) and the child was reaped.
  [[nodiscard]] bool alive() const;
  // The exit status, or minus the signal number; absent while alive and when reaping failed.
  [[nodiscard]] std::optional<std::int32_t> exit_code() const;
  // Seconds since the Unix epoch of the spawn, the latest output or the latest write.
  [[nodiscard]] double last_activity() const;
  // Where a new reader starts to replay everything kept.
  [[nodiscard]] std::uint64_t start() const;
  [[nodiscard]] ring::Read read_from(std::uint64_t pos) const;
  [[nodiscard]] Pending read_pending(std::uint64_t pos) const;

  // Writes input to the terminal without ever blocking the caller. Stamps last_activity (also
  // for empty input). What the terminal takes at once is written now and true is returned;
  // otherwise the rest waits, after any input queued before it, for the session's one writer
  // thread, false is returned, and `done` runs on that thread once the bytes are written or
  // dropped (a write error other than EINTR drops the rest, as does close). Callers that want
  // their input in order wait for `done` before writing again.
  bool write(std::string_view bytes, std::function<void()> done = {});

  // Sets the window size; the child's foreground group gets SIGWINCH. Errors are ignored.
  void resize(std::uint16_t rows, std::uint16_t cols);

  [[nodiscard]] std::uint32_t pid() const;
  // Sends `sig` to the child's process group (the session's foreground job included); false
  // when sending failed or the child has been reaped, so a reused pid is never signalled.
  bool signal_group(int sig);

  // Closes the master side as closing a terminal window does: the system hangs up the session
  // (SIGHUP to its leader and foreground group), the reader thread reaps the child (waiting a
  // moment for it to end, else leaving that to a background reaper), turns alive false and
  // ends, and queued input is dropped. The ring stays readable. Idempotent.
  void close();

  // Change counter, bumped after every chunk and at the end; blocking waiters use it with
  // wait_change.
  [[nodiscard]] std::uint32_t seq() const;
  // Blocks until seq() differs from `seen` or `limit` passed; true when it changed.
  bool wait_change(std::uint32_t seen, std::chrono::milliseconds limit) const;

 private:
  explicit PtyCore(std::shared_ptr<Inner> inner) noexcept;
  std::shared_ptr<Inner> inner_;
};

}  // namespace tessik::session
