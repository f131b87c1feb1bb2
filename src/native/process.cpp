#include "native/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include <lua.h>
#include <platform/os_error.hpp>
#include <platform/unicode.hpp>

#include "native/worker.hpp"

namespace tolvar::native::process {

namespace lang = velkin::language;
namespace luau = platform::luau;

namespace {

constexpr std::size_t chunk = 8192;
constexpr auto idle_pause = std::chrono::milliseconds(5);
constexpr std::size_t longest_numeral = 200;
// What a pipe holds when its capacity cannot be read.
constexpr std::size_t default_pipe_capacity = 65536;
constexpr std::string_view closed_file = "attempt to use a closed file";
constexpr std::string_view bad_format =
    "read expects a nonnegative byte count or a format: l, L, a, n";

luau::Error runtime(std::string_view text) {
  return luau::Error::runtime(std::string(text));
}

Outcome<void> not_interrupted(const Active& active) {
  if (active.interrupted->load()) return Failure(runtime(execution_interrupted));
  return {};
}

void pause() {
  std::this_thread::sleep_for(idle_pause);
}

std::size_t pipe_capacity(int fd) {
  const int n = ::fcntl(fd, F_GETPIPE_SZ);
  return n > 0 ? static_cast<std::size_t>(n) : default_pipe_capacity;
}

// The raw wait status as Luau results: true|nil, "exit"|"signal", the code or signal.
luau::MultiValue status_triple(int status) {
  const luau::Value ok = status == 0 ? luau::Value::boolean(true) : luau::Value();
  if ((status & 0x7f) == 0) {
    return {ok, luau::Value::string("exit"), luau::Value::number((status >> 8) & 0xff)};
  }
  return {ok, luau::Value::string("signal"), luau::Value::number(status & 0x7f)};
}

luau::Error raised(const Failure& f) {
  return f.error;
}

// The process groups of the commands not yet reaped, for ending them from another thread as the
// kernel ends, whatever the worker is doing then. A group is struck off before its leader is
// reaped, so a number freed and taken by another process is never signalled.
struct Groups {
  std::mutex lock;
  std::unordered_set<pid_t> live;  // under lock
  bool ended = false;              // under lock: no command starts any more
};

Groups& groups() {
  // Never destroyed: the worker may still run while the process exits.
  static Groups& all = *new Groups;
  return all;
}

void forget(pid_t leader) {
  std::lock_guard held(groups().lock);
  groups().live.erase(leader);
}

}  // namespace

void end_all() {
  std::lock_guard held(groups().lock);
  groups().ended = true;
  for (pid_t leader : groups().live) (void)::kill(-leader, SIGKILL);
  // A kernel that leads a session of its own (as the gateway starts it) also ends what finished
  // commands left in the background: everything in its session is its cells'.
  (void)platform::process::signal_own_session(SIGKILL);
}

void throw_exception_from_error(const Failure& f, const boost::source_location&) {
  throw std::runtime_error(f.error.display());
}

Failure io_error(int n) {
  return Failure(luau::Error::external(platform::os_error_text(n)), n);
}

luau::Result<luau::MultiValue> file_result(Outcome<luau::MultiValue> outcome) {
  if (outcome) return std::move(*outcome);
  const Failure& f = outcome.error();
  if (!f.os_errno) return f.error;
  const int number = *f.os_errno != 0 ? *f.os_errno : EIO;
  return luau::MultiValue{luau::Value(), luau::Value::string(f.error.message()),
                          luau::Value::number(number)};
}

// --- TextStream

Outcome<void> TextStream::emit(std::string_view bytes, bool end_of_file, std::string_view name,
                               const Active& active) {
  pending_.append(bytes);
  if (pending_.empty()) return {};
  const std::size_t n = end_of_file
                            ? pending_.size()
                            : pending_.size() - platform::unicode::incomplete_tail(pending_);
  if (n == 0) return {};
  std::string text = platform::unicode::utf8_lossy(std::string_view(pending_).substr(0, n));
  auto sent = active.context.emit_blocking(lang::event::Stream{std::string(name), std::move(text)});
  if (!sent) return Failure(emit_failed(sent.error()));
  pending_.erase(0, n);
  return {};
}

// --- Process

Outcome<Process> Process::spawn(std::string_view command, std::optional<std::string_view> mode) {
  if (command.find('\0') != std::string_view::npos) {
    return Failure(luau::Error::external("nul byte found in provided data"), 0);
  }
  namespace pp = platform::process;
  const bool writes = mode == "w";
  pp::Command cmd;
  cmd.argv = {"/bin/sh", "-c", std::string(command)};
  cmd.env = pp::current_env();
  cmd.in = writes ? pp::Stdio::pipe(true) : pp::Stdio::null();
  cmd.out = pp::Stdio::pipe(true);
  cmd.err = pp::Stdio::pipe(true);
  cmd.grouping = pp::Grouping::own_group;
  std::lock_guard held(groups().lock);
  if (groups().ended) return io_error(ECANCELED);
  auto child = pp::spawn(cmd);
  if (!child) return io_error(child.error().code());
  groups().live.insert(child->pid());
  Process p;
  p.stdout_pipe_ = child->take_stdout();
  p.stderr_pipe_ = child->take_stderr();
  if (writes) p.stdin_ = child->take_stdin();
  p.capture_ = mode == "r";
  p.child_ = std::move(*child);
  return p;
}

Outcome<bool> Process::step(const Active& active, std::size_t& err_read, std::size_t& out_read,
                            std::size_t limit) {
  if (auto go_on = not_interrupted(active); !go_on) return go_on.error();
  std::array<char, chunk> buf;
  bool progress = false;
  if (stderr_pipe_ && err_read < limit) {
    const ssize_t n = ::read(stderr_pipe_.get(), buf.data(), buf.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) return io_error(errno);
    if (n >= 0) {
      auto sent =
          stderr_text_.emit(std::string_view(buf.data(), std::size_t(n)), n == 0, "stderr", active);
      if (!sent) return sent.error();
      if (n == 0) stderr_pipe_.reset();
      err_read += std::size_t(n);
      progress = true;
    }
  }
  if (!stdout_pipe_ || out_read >= limit) return progress;
  const ssize_t n = ::read(stdout_pipe_.get(), buf.data(), buf.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return progress;
    return io_error(errno);
  }
  const std::string_view got(buf.data(), std::size_t(n));
  if (capture_) {
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    }
    buffer_.append(got);
  } else {
    auto sent = stdout_text_.emit(got, n == 0, "stdout", active);
    if (!sent) return sent.error();
  }
  if (n == 0) stdout_pipe_.reset();
  out_read += std::size_t(n);
  return true;
}

Outcome<bool> Process::pump(const Active& active) {
  std::size_t err_read = 0, out_read = 0;
  return step(active, err_read, out_read, chunk);
}

Outcome<std::optional<unsigned char>> Process::peek(const Active& active) {
  if (auto go_on = not_interrupted(active); !go_on) return go_on.error();
  for (;;) {
    if (head_ < buffer_.size()) return std::optional<unsigned char>(buffer_[head_]);
    if (!stdout_pipe_) return std::optional<unsigned char>();
    auto progressed = pump(active);
    if (!progressed) return progressed.error();
    if (!*progressed) pause();
    if (auto go_on = not_interrupted(active); !go_on) return go_on.error();
  }
}

void Process::take(std::size_t n) noexcept {
  head_ += n;
  if (head_ >= buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ > chunk && head_ * 2 > buffer_.size()) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
}

Outcome<int> Process::finish(const Active& active) {
  if (closed()) return Failure(runtime(closed_file));
  stdin_.reset();
  if (capture_) {
    stdout_pipe_.reset();
    buffer_.clear();
    head_ = 0;
  }
  for (;;) {
    auto progressed = pump(active);
    if (!progressed) return progressed.error();
    auto ended = child_.terminated();
    if (!ended) {
      if (ended.error().code() == EINTR) continue;
      return io_error(ended.error().code());
    }
    if (!*ended) {
      if (!*progressed) pause();
      continue;
    }
    // The shell has ended, so all it wrote is in its pipes, at most one capacity each; a
    // background child that still holds them open may write forever, and is not waited for.
    std::size_t err_read = 0, out_read = 0;
    const std::size_t limit = std::max(stdout_pipe_ ? pipe_capacity(stdout_pipe_.get()) : 0,
                                       stderr_pipe_ ? pipe_capacity(stderr_pipe_.get()) : 0);
    for (;;) {
      auto drained = step(active, err_read, out_read, limit);
      if (!drained) return drained.error();
      if (!*drained) break;
    }
    if (auto r = stdout_text_.emit({}, true, "stdout", active); !r) return r.error();
    if (auto r = stderr_text_.emit({}, true, "stderr", active); !r) return r.error();
    stdout_pipe_.reset();
    stderr_pipe_.reset();
    forget(child_.pid());
    auto status = child_.wait();
    if (!status) return io_error(status.error().code());
    child_ = platform::process::Child();
    return status->raw;
  }
}

void Process::stop() noexcept {
  if (child_.valid()) {
    (void)child_.signal_group(SIGKILL);
    stdin_.reset();
    stdout_pipe_.reset();
    stderr_pipe_.reset();
    forget(child_.pid());
    (void)child_.wait();
    child_ = platform::process::Child();
  }
  buffer_.clear();
  head_ = 0;
}

Outcome<std::string> Process::take_line(const Active& active, bool keep_newline, bool& none) {
  std::string line;
  auto first = peek(active);
  if (!first) return first.error();
  if (!*first) {
    none = true;
    return line;
  }
  for (;;) {
    auto next = peek(active);
    if (!next) return next.error();
    if (!*next) return line;
    const std::string_view avail = std::string_view(buffer_).substr(head_);
    const std::size_t nl = avail.find('\n');
    if (nl == std::string_view::npos) {
      line.append(avail);
      take(avail.size());
      continue;
    }
    line.append(avail.substr(0, keep_newline ? nl + 1 : nl));
    take(nl + 1);
    return line;
  }
}

Outcome<luau::MultiValue> Process::read(luau::Lua& lua, const Active& active,
                                        const luau::MultiValue& formats) {
  static const luau::MultiValue line_format{luau::Value::string("l")};
  const luau::MultiValue& wanted = formats.empty() ? line_format : formats;
  luau::MultiValue out;
  for (const luau::Value& format : wanted) {
    if (closed()) return Failure(runtime(closed_file));
    if (!capture_) return io_error(EBADF);
    std::optional<std::uint64_t> count;
    char kind = 0;
    if (const auto i = format.as_integer(); i && format.type() == luau::Type::integer) {
      if (*i < 0) return Failure(runtime(bad_format));
      count = std::uint64_t(*i);
    } else if (const auto d = format.as_number()) {
      if (!std::isfinite(*d) || *d < 0 || std::floor(*d) != *d || *d >= 18446744073709551616.0) {
        return Failure(runtime(bad_format));
      }
      count = std::uint64_t(*d);
    } else if (const std::string* s = format.as_string()) {
      if (s->size() == 1 || (s->size() == 2 && (*s)[0] == '*')) kind = s->back();
      if (kind != 'l' && kind != 'L' && kind != 'a' && kind != 'n') {
        return Failure(runtime("invalid read format: " + *s));
      }
    } else {
      return Failure(runtime(bad_format));
    }

    luau::Value value;
    if (count) {
      auto first = peek(active);
      if (!first) return first.error();
      if (*first) {
        std::string bytes;
        while (bytes.size() < *count) {
          auto next = peek(active);
          if (!next) return next.error();
          if (!*next) break;
          const std::size_t n = std::min<std::uint64_t>(*count - bytes.size(), buffered());
          bytes.append(buffer_, head_, n);
          take(n);
        }
        value = luau::Value::string(std::move(bytes));
      }
    } else if (kind == 'l' || kind == 'L') {
      bool none = false;
      auto line = take_line(active, kind == 'L', none);
      if (!line) return line.error();
      if (!none) value = luau::Value::string(std::move(*line));
    } else if (kind == 'a') {
      std::string all;
      for (;;) {
        auto next = peek(active);
        if (!next) return next.error();
        if (!*next) break;
        all.append(buffer_, head_, std::string::npos);
        take(buffered());
      }
      value = luau::Value::string(std::move(all));
    } else {
      auto number = read_number(lua, active);
      if (!number) return number.error();
      value = std::move(*number);
    }
    const bool ended = value.is_nil();
    out.push_back(std::move(value));
    if (ended) break;
  }
  return out;
}

Outcome<luau::Value> Process::read_number(luau::Lua& lua, const Active& active) {
  auto next = [&]() -> Outcome<int> {
    auto b = peek(active);
    if (!b) return b.error();
    return *b ? int(**b) : -1;
  };
  std::string text;
  bool too_long = false;
  // Takes the next byte when `accepts` it; false at the end, on another byte, or once the
  // numeral would pass its limit.
  auto test = [&](auto accepts) -> Outcome<bool> {
    auto c = next();
    if (!c) return c.error();
    if (*c < 0 || !accepts(char(*c))) return false;
    if (text.size() == longest_numeral) {
      too_long = true;
      return false;
    }
    text.push_back(char(*c));
    take(1);
    return true;
  };
  auto is = [](std::string_view set) { return [set](char c) { return set.find(c) != set.npos; }; };

  for (;;) {
    auto c = next();
    if (!c) return c.error();
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\f' && *c != '\r') break;
    take(1);
  }
  bool hex = false, dot = false, exponent = false, sign_ok = false;
  if (auto r = test(is("+-")); !r) return r.error();
  if (auto zero = test(is("0")); !zero) {
    return zero.error();
  } else if (*zero) {
    auto x = test(is("xX"));
    if (!x) return x.error();
    hex = *x;
  }
  while (!too_long) {
    auto accepted = test([&](char c) {
      const bool digit = (c >= '0' && c <= '9') ||
                         (hex && !exponent && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      const bool mark = hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
      return digit || (c == '.' && !dot && !exponent) || (mark && !exponent) ||
             (sign_ok && (c == '+' || c == '-'));
    });
    if (!accepted) return accepted.error();
    if (!*accepted) break;
    const char c = text.back();
    sign_ok = false;  // a sign only right after the exponent mark
    if (c == '.') dot = true;
    if (!exponent && (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E'))) {
      exponent = true;
      sign_ok = true;
    }
  }
  if (too_long) return luau::Value();
  std::optional<double> number;
  auto converted = lua.protect([&](lua_State* L) {
    lua_pushlstring(L, text.data(), text.size());
    int ok = 0;
    const double d = lua_tonumberx(L, -1, &ok);
    if (ok) number = d;
    lua_pop(L, 1);
  });
  if (!converted) return Failure(converted.error());
  return number ? luau::Value::number(*number) : luau::Value();
}

Outcome<void> Process::write(const Active& active, std::string_view bytes) {
  while (!bytes.empty()) {
    auto progressed = pump(active);
    if (!progressed) return progressed.error();
    const ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        pause();
        continue;
      }
      return io_error(errno);
    }
    if (n == 0) return io_error(EPIPE);
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

// --- Processes

SharedProcess Processes::add(Process process) const {
  auto shared = std::make_shared<Process>(std::move(process));
  std::erase_if(*list_, [](const std::weak_ptr<Process>& w) { return w.expired(); });
  list_->push_back(shared);
  return shared;
}

void Processes::stop() const {
  for (const std::weak_ptr<Process>& w : *list_) {
    if (SharedProcess p = w.lock()) p->stop();
  }
}

// --- The Luau functions

namespace {

luau::Result<luau::MultiValue> closed_or(const Pipe& pipe) {
  if (pipe.process->closed()) return runtime(closed_file);
  return luau::MultiValue{};
}

Pipe* pipe_argument(luau::Lua& lua, const luau::MultiValue& args, const char* fn,
                    luau::Error& failure) {
  const luau::Value self = args.empty() ? luau::Value() : args[0];
  if (Pipe* p = lua.borrow<Pipe>(self)) return p;
  failure = luau::Error::bad_argument(
      1, "", fn, luau::Error::conversion(std::string(luau::type_name(self.type())), "userdata"));
  return nullptr;
}

luau::Result<luau::MultiValue> close_pipe(Pipe& pipe) {
  auto running = active(*pipe.active);
  if (!running) return running.error();
  auto status = pipe.process->finish(*running);
  if (!status) return file_result(status.error());
  return status_triple(*status);
}

luau::Result<luau::MultiValue> pipe_read(luau::Lua& lua, Pipe& pipe, luau::Variadic formats) {
  auto running = active(*pipe.active);
  if (!running) return running.error();
  return file_result(pipe.process->read(lua, *running, formats.values));
}

luau::Result<luau::MultiValue> pipe_write(luau::Lua& lua, luau::MultiValue args) {
  luau::Error bad;
  Pipe* pipe = pipe_argument(lua, args, "write", bad);
  if (!pipe) return bad;
  auto running = active(*pipe->active);
  if (!running) return running.error();
  Process& p = *pipe->process;
  if (p.closed()) return runtime(closed_file);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const luau::Value& v = args[i];
    std::string text;
    if (const std::string* s = v.as_string()) {
      text = *s;
    } else if (v.type() == luau::Type::number || v.type() == luau::Type::integer) {
      auto t = lua.to_text(v);
      if (!t) return t.error();
      text = std::move(*t);
    } else {
      return runtime("write expects strings or numbers");
    }
    if (p.closed()) return runtime(closed_file);
    if (!p.writable()) return file_result(io_error(EBADF));
    auto written = p.write(*running, text);
    if (!written) return file_result(written.error());
  }
  return luau::MultiValue{args[0]};
}

luau::Result<luau::MultiValue> pipe_flush(Pipe& pipe) {
  auto running = active(*pipe.active);
  if (!running) return running.error();
  if (pipe.process->closed()) return runtime(closed_file);
  auto progressed = pipe.process->pump(*running);
  if (!progressed) return file_result(progressed.error());
  return luau::MultiValue{luau::Value::boolean(true)};
}

luau::Result<luau::MultiValue> pipe_lines(luau::Lua& lua, Pipe& pipe, luau::Variadic formats) {
  if (auto open = closed_or(pipe); !open) return open;
  auto iterate = [process = pipe.process, cell = pipe.active, formats = std::move(formats.values)](
                     luau::Lua& vm, luau::MultiValue) -> luau::Result<luau::MultiValue> {
    auto running = active(*cell);
    if (!running) return running.error();
    auto values = process->read(vm, *running, formats);
    if (!values) return raised(values.error());
    return std::move(*values);
  };
  return luau::MultiValue{lua.create_function("lines", luau::HostFunction(std::move(iterate)))};
}

luau::Result<luau::MultiValue> pipe_seek(Pipe& pipe, luau::Variadic) {
  if (auto open = closed_or(pipe); !open) return open;
  return file_result(io_error(ESPIPE));
}

luau::Result<luau::MultiValue> execute(const ActiveCell& cell, const Processes& registry,
                                       std::optional<std::string> command) {
  auto running = active(cell);
  if (!running) return running.error();
  if (!command) {
    struct stat st {};
    return luau::MultiValue{
        luau::Value::boolean(::stat("/bin/sh", &st) == 0 && S_ISREG(st.st_mode))};
  }
  auto spawned = Process::spawn(*command, std::nullopt);
  if (!spawned) return file_result(spawned.error());
  // Dropping the last reference on the way out stops a process that did not finish.
  SharedProcess p = registry.add(std::move(*spawned));
  auto status = p->finish(*running);
  if (!status) return file_result(status.error());
  return status_triple(*status);
}

luau::Result<luau::MultiValue> popen(luau::Lua& lua, const ActiveHandle& cell,
                                     const Processes& registry, std::string command,
                                     std::optional<std::string> mode) {
  auto running = active(*cell);
  if (!running) return running.error();
  const std::string m = mode.value_or("r");
  if (m != "r" && m != "w") return runtime("popen mode must be 'r' or 'w'");
  auto spawned = Process::spawn(command, m);
  if (!spawned) return file_result(spawned.error());
  Pipe pipe{registry.add(std::move(*spawned)), cell};
  auto made = lua.create_userdata(std::move(pipe));
  if (!made) return made.error();
  return luau::MultiValue{std::move(*made)};
}

luau::MultiValue io_type(luau::Lua& lua, luau::Value v) {
  const Pipe* pipe = lua.borrow<Pipe>(v);
  if (!pipe) return {luau::Value()};
  return {luau::Value::string(pipe->process->closed() ? "closed file" : "file")};
}

}  // namespace

luau::Result<void> register_api(const ApiScope& scope) {
  luau::Lua& lua = scope.lua;
  luau::UserdataType type{"Pipe", {}};
  type.methods.emplace_back("read", luau::typed("read", &pipe_read));
  type.methods.emplace_back("write", luau::HostFunction(&pipe_write));
  type.methods.emplace_back("flush", luau::typed("flush", &pipe_flush));
  type.methods.emplace_back("close", luau::typed("close", &close_pipe));
  type.methods.emplace_back("lines", luau::typed("lines", &pipe_lines));
  type.methods.emplace_back("seek", luau::typed("seek", &pipe_seek));
  if (auto r = lua.register_userdata<Pipe>(std::move(type)); !r) return r;

  auto os = lua.global("os");
  if (!os) return os.error();
  auto os_table = luau::FromLua<luau::Table>::from(lua, *os);
  if (!os_table) return os_table.error();
  const Processes registry = scope.processes;
  auto run = lua.create_function(
      "execute", [cell = scope.active, registry](std::optional<std::string> command) {
        return execute(*cell, registry, std::move(command));
      });
  if (auto r = os_table->raw_set(luau::Value::string("execute"), run); !r) return r;

  auto io = lua.create_table();
  if (!io) return io.error();
  auto open = lua.create_function(
      "popen", [cell = scope.active, registry](luau::Lua& vm, std::string command,
                                               std::optional<std::string> mode) {
        return popen(vm, cell, registry, std::move(command), std::move(mode));
      });
  const std::pair<const char*, luau::Value> fns[] = {
      {"popen", open},
      {"type", lua.create_function("type", &io_type)},
      {"close", lua.create_function("close", &close_pipe)},
  };
  for (const auto& [name, fn] : fns) {
    if (auto r = io->raw_set(luau::Value::string(name), fn); !r) return r;
  }
  return lua.set_global("io", io->value());
}

}  // namespace tolvar::native::process
