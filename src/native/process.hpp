#pragma once
// Child processes of Luau cells: `os.execute`, `io.popen` and its pipes, `io.type`, `io.close`.
//
// Every command is "/bin/sh" "-c" TEXT in a process group of its own. No thread is started for
// a child: the worker thread "luau" polls the child's non-blocking pipes itself whenever Luau
// code waits on it, publishing its standard error (and its standard output unless a pipe reads
// it) as stream output of the running execution, and checking the execution's interrupt flag
// at every step. The worker keeps every live process in its `Processes`, which stops them all
// after an interrupted cell and at shutdown.
//
// Threads: everything here belongs to the worker thread; only the interrupt flag and the record
// of live process groups (for end_all) are shared.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <platform/fd.hpp>
#include <platform/luau.hpp>
#include <platform/process.hpp>

#include "native/active.hpp"

namespace tolvar::native {
struct ApiScope;
}

namespace tolvar::native::process {

// A failure of a process operation: an operating-system error (with its number; 0 when it has
// none) or any other error, which Luau code gets raised.
struct Failure {
  platform::luau::Error error;
  std::optional<int> os_errno;

  Failure() = default;
  Failure(platform::luau::Error e) : error(std::move(e)) {}  // NOLINT: implicit on purpose
  Failure(platform::luau::Error e, int number) : error(std::move(e)), os_errno(number) {}
};

[[noreturn]] void throw_exception_from_error(const Failure& f, const boost::source_location& loc);

template <class T>
using Outcome = boost::system::result<T, Failure>;

// The OS error of number `n`: "{strerror} (os error {n})".
[[nodiscard]] Failure io_error(int n);

// An OS error becomes the three results nil, its text and its number (5 when it has none);
// anything else stays as it is.
[[nodiscard]] platform::luau::Result<platform::luau::MultiValue> file_result(
    Outcome<platform::luau::MultiValue> outcome);

// Turns the bytes of one output pipe into stream events: everything decodable so far in one
// event per call, holding back an unfinished UTF-8 sequence at the end until its rest comes (or
// the end of the output, when it is published as U+FFFD).
class TextStream {
 public:
  [[nodiscard]] Outcome<void> emit(std::string_view bytes, bool end_of_file, std::string_view name,
                                   const Active& active);
  [[nodiscard]] const std::string& pending() const noexcept { return pending_; }

 private:
  std::string pending_;
};

// One started command.
class Process {
 public:
  // Mode "w" gives the child a standard-input pipe, mode "r" captures its standard output for
  // reading, none (os.execute) does neither. Refuses a zero byte in `command` before anything
  // starts.
  [[nodiscard]] static Outcome<Process> spawn(std::string_view command,
                                              std::optional<std::string_view> mode);

  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  // Stops the child; never uses the Luau VM (it may run from a userdata destructor).
  ~Process() { stop(); }

  // One polling step: a chunk of standard error, then a chunk of standard output. True when
  // something happened on a pipe.
  [[nodiscard]] Outcome<bool> pump(const Active& active);
  // The next captured byte without taking it, waiting for it; none once the output has ended.
  [[nodiscard]] Outcome<std::optional<unsigned char>> peek(const Active& active);
  // Ends the conversation: closes standard input, discards unread captured output, waits for
  // the shell while publishing its output, and reaps it. The raw wait status.
  [[nodiscard]] Outcome<int> finish(const Active& active);
  // Kills the process group and reaps the shell. Never fails.
  void stop() noexcept;

  // The pipe's read formats: one value per format, stopping after the first nil.
  [[nodiscard]] Outcome<platform::luau::MultiValue> read(platform::luau::Lua& lua,
                                                         const Active& active,
                                                         const platform::luau::MultiValue& formats);
  // A numeral read byte by byte, converted as `tonumber` converts a string; nil when it does
  // not convert or is longer than 200 bytes.
  [[nodiscard]] Outcome<platform::luau::Value> read_number(platform::luau::Lua& lua,
                                                           const Active& active);
  // Writes every byte of `bytes` into the child's standard input.
  [[nodiscard]] Outcome<void> write(const Active& active, std::string_view bytes);

  [[nodiscard]] bool closed() const noexcept { return !child_.valid(); }
  [[nodiscard]] bool captures() const noexcept { return capture_; }
  [[nodiscard]] bool writable() const noexcept { return stdin_.valid(); }
  [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size() - head_; }

 private:
  Process() = default;
  // One step reading at most `limit` more bytes from each pipe; counts what it read.
  Outcome<bool> step(const Active& active, std::size_t& err_read, std::size_t& out_read,
                     std::size_t limit);
  void take(std::size_t n) noexcept;
  Outcome<std::string> take_line(const Active& active, bool keep_newline, bool& none);

  platform::process::Child child_;
  platform::Fd stdin_;
  platform::Fd stdout_pipe_;
  platform::Fd stderr_pipe_;
  bool capture_ = false;
  std::string buffer_;  // captured output; bytes before head_ are read already
  std::size_t head_ = 0;
  TextStream stdout_text_;
  TextStream stderr_text_;
};

using SharedProcess = std::shared_ptr<Process>;

// The worker's registry of live processes; copies share one list, which never keeps a process
// alive.
class Processes {
 public:
  Processes() : list_(std::make_shared<std::vector<std::weak_ptr<Process>>>()) {}
  [[nodiscard]] SharedProcess add(Process process) const;
  // Stops every process still alive.
  void stop() const;
  [[nodiscard]] std::size_t tracked() const noexcept { return list_->size(); }

 private:
  std::shared_ptr<std::vector<std::weak_ptr<Process>>> list_;
};

// The object `io.popen` returns.
struct Pipe {
  SharedProcess process;
  ActiveHandle active;
};

// Ends what the cells started, as the kernel ends, from any thread and whatever the worker runs
// meanwhile: no command starts any more, the group of every command not yet reaped is killed,
// and so is every other process of the kernel's session when the kernel leads one of its own.
void end_all();

// Adds `execute` to the global `os` and makes the global `io` {popen, type, close}; the pipe's
// methods are read, write, flush, close, lines and seek.
[[nodiscard]] platform::luau::Result<void> register_api(const ApiScope& scope);

}  // namespace tolvar::native::process
