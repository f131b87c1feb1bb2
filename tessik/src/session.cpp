#include <tessik/session.hpp>

#include "inner.hpp"

#include <platform/os_error.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace tessik::session {

namespace {

using platform::Fd;

constexpr std::size_t k_block = 65536;
// The most the terminal hands over in one read is its own buffer, 4 KiB: a block whose rest is
// smaller is left for a fresh one rather than read into for a few bytes.
constexpr std::size_t k_least_read = 4096;
constexpr std::chrono::milliseconds k_hold{1};
constexpr std::size_t k_thread_stack = 512 * 1024;
// How long the reader waits for the child after its terminal was closed; a child that outlives
// the hangup is reaped in the background once it ends.
constexpr std::chrono::milliseconds k_hangup_grace{2000};

Error os_error(int err) {
  return Error{err, platform::os_error_text(err), platform::process::Step::setup};
}

// Waits until `fd` is ready for `events` or the terminal is being closed.
void await_ready(const Inner& in, int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {in.wake.get(), POLLIN, 0}};
  ::poll(p, 2, -1);  // EINTR: the caller retries anyway
}

// Writes what the terminal takes without waiting; the bytes left over. Empty when all were
// written or the rest was dropped after an error.
std::string_view write_now(Inner& in, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(in.master.get(), s.data(), s.size());
    if (n > 0) {
      s.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return s;
    } else {
      return {};
    }
  }
  return s;
}

// Output is read straight into a block that the ring and the clients' pumps then share, so
// its bytes are never copied on their way to a socket. What was read is published once the
// terminal has nothing more, the block cannot take another whole read or the oldest byte held
// has waited k_hold: a flood reaches the reader a few KiB per read, and a push onto the ring, a
// wake-up of its readers and a turn on the state lock for each piece would hold up the reading,
// which is what the child waits for. A key's echo is published as soon as the next read finds
// nothing.
void reader_main(std::shared_ptr<Inner> in) {
  std::shared_ptr<char[]> block(new char[k_block]);
  std::size_t published = 0;  // bytes of the block already in the ring
  std::size_t held = 0;       // read after them and not yet published
  std::chrono::steady_clock::time_point held_since;
  auto publish = [&] {
    if (held == 0) return;
    {
      std::lock_guard lk(in->state_mu);
      in->state.ring.push(ring::Piece{block, std::string_view(block.get() + published, held)});
      in->state.last_activity = now_epoch();
    }
    published += held;
    held = 0;
    in->notify();
  };
  auto room = [&] { return k_block - published - held; };
  bool hung_up = false;
  for (;;) {
    if (in->closing.load()) {
      hung_up = true;
      break;
    }
    if (room() < k_least_read) {
      // Written no more: what the ring and the pumps took of it stays as it is.
      publish();
      block.reset(new char[k_block]);
      published = 0;
    }
    ssize_t n = ::read(in->master.get(), block.get() + published + held, room());
    if (n > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (held == 0) held_since = now;
      held += static_cast<std::size_t>(n);
      if (room() < k_least_read || now - held_since >= k_hold) publish();
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      publish();
      await_ready(*in, in->master.get(), POLLIN);
    } else if (errno != EINTR) {
      break;  // EIO: every holder of the terminal's slave side has closed it
    }
  }
  publish();
  std::optional<std::int32_t> code;
  if (!hung_up) {
    if (auto st = in->child.wait()) code = st->code_or_signal();
  } else if (auto st = in->child.wait_for(k_hangup_grace); st && st->has_value()) {
    code = (*st)->code_or_signal();
  }
  {
    // The end and the exit code are published together, after the last push.
    std::lock_guard lk(in->state_mu);
    in->state.alive = false;
    in->state.exit_code = code;
  }
  in->notify();
}

void writer_main(std::shared_ptr<Inner> in) {
  std::unique_lock lk(in->input_mu);
  for (;;) {
    in->input_cv.wait(lk, [&] { return in->closing.load() || !in->input.empty(); });
    if (in->closing.load()) break;
    Input item = std::move(in->input.front());
    in->input.pop_front();
    in->writing = true;
    lk.unlock();
    for (std::string_view rest = item.bytes; !rest.empty() && !in->closing.load();) {
      rest = write_now(*in, rest);
      if (!rest.empty()) await_ready(*in, in->master.get(), POLLOUT);
    }
    if (item.done) item.done();
    item = {};
    lk.lock();
    in->writing = false;
  }
  std::deque<Input> dropped = std::move(in->input);
  in->input.clear();
  lk.unlock();
  for (Input& i : dropped) {
    if (i.done) i.done();
  }
}

// Starts a detached, named thread running fn with its own reference to the Inner; 0 or the
// error number.
template <void (*Fn)(std::shared_ptr<Inner>)>
int start_thread(const char* name, std::shared_ptr<Inner> inner) {
  auto* arg = new std::shared_ptr<Inner>(std::move(inner));
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, k_thread_stack);
  pthread_t t;
  int rc = ::pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::shared_ptr<Inner>> a(static_cast<std::shared_ptr<Inner>*>(p));
        Fn(std::move(*a));
        return nullptr;
      },
      arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return rc;
  }
  // Named before it can be seen, and detached only then, while its handle is surely valid: a
  // thread not yet run would carry the process's name.
  (void)::pthread_setname_np(t, name);
  ::pthread_detach(t);
  return rc;
}

}  // namespace

double now_epoch() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1'000'000'000.0;
}

Inner::Inner(std::size_t capacity, platform::process::Child c, Fd m, Fd w)
    : state(capacity),
      child(std::move(c)),
      pid(static_cast<std::uint32_t>(child.pid())),
      master(std::move(m)),
      wake(std::move(w)) {
  state.last_activity = now_epoch();
}

void Inner::notify() {
  seq.fetch_add(1);
  // Paired with the waiter's increment of `waiters` before it reads seq: one of the two sees
  // the other, so no waiter sleeps through a change.
  if (waiters.load() > 0) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
  }
  std::shared_ptr<const std::function<void()>> cb;
  {
    std::lock_guard lk(callback_mu);
    cb = callback;
  }
  if (cb && *cb) (*cb)();
}

void Inner::stamp() {
  std::lock_guard lk(state_mu);
  state.last_activity = now_epoch();
}

Result<PtyCore> PtyCore::spawn(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::optional<std::string>& cwd, std::uint16_t rows,
                               std::uint16_t cols, std::size_t ring_capacity) {
  if (argv.empty()) return Error{EINVAL, "argv must not be empty", platform::process::Step::input};

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return os_error(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return os_error(errno);
  // The slave through the master itself where the kernel can (4.13+), else by its name.
  Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    char name[128];
    if (int rc = ::ptsname_r(master.get(), name, sizeof name)) return os_error(rc);
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return os_error(errno);
  }
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return os_error(errno);
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return os_error(errno);

  platform::process::Command cmd;
  cmd.argv = argv;
  cmd.env = env;
  cmd.cwd = cwd;
  cmd.grouping = platform::process::Grouping::new_session;
  cmd.terminal = slave.get();
  // What the terminal runs, and what that leaves behind in its session (a job run with nohup),
  // ends with the program that started it should that be killed.
  cmd.kept = true;
  auto child = platform::process::spawn(cmd);
  if (!child) return Error{child.error().code(), child.error().message(), child.error().step()};
  // Only the child and its descendants hold the slave now, so the output ends when they close it.
  slave.reset();

  auto inner =
      std::make_shared<Inner>(ring_capacity, std::move(*child), std::move(master), std::move(wake));
  // On failure the Inner goes: the master closes, which hangs the child up, and the child is
  // reaped in the background.
  if (int rc = start_thread<reader_main>("tessik-reader", inner)) return os_error(rc);
  return PtyCore(std::move(inner));
}

PtyCore::PtyCore(std::shared_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
PtyCore::PtyCore(PtyCore&&) noexcept = default;

PtyCore& PtyCore::operator=(PtyCore&& o) noexcept {
  if (this != &o) {
    close();
    inner_ = std::move(o.inner_);
  }
  return *this;
}

PtyCore::~PtyCore() {
  close();
}

void PtyCore::set_callback(std::function<void()> callback) {
  auto cb = std::make_shared<const std::function<void()>>(std::move(callback));
  std::lock_guard lk(inner_->callback_mu);
  inner_->callback = std::move(cb);
}

bool PtyCore::alive() const {
  std::lock_guard lk(inner_->state_mu);
  return inner_->state.alive;
}

std::optional<std::int32_t> PtyCore::exit_code() const {
  std::lock_guard lk(inner_->state_mu);
  return inner_->state.exit_code;
}

double PtyCore::last_activity() const {
  std::lock_guard lk(inner_->state_mu);
  return inner_->state.last_activity;
}

std::uint64_t PtyCore::start() const {
  std::lock_guard lk(inner_->state_mu);
  return inner_->state.ring.start();
}

ring::Read PtyCore::read_from(std::uint64_t pos) const {
  std::lock_guard lk(inner_->state_mu);
  return inner_->state.ring.read_from(pos);
}

Pending PtyCore::read_pending(std::uint64_t pos) const {
  std::lock_guard lk(inner_->state_mu);
  ring::Shared r = inner_->state.ring.share_from(pos);
  return Pending{std::move(r.pieces),    r.size, r.next, r.missed, inner_->state.alive,
                 inner_->state.exit_code};
}

bool PtyCore::write(std::string_view bytes, std::function<void()> done) {
  Inner& in = *inner_;
  in.stamp();
  if (bytes.empty()) return true;
  std::lock_guard lk(in.input_mu);
  if (in.closing.load()) return true;
  if (in.input.empty() && !in.writing) {
    bytes = write_now(in, bytes);
    if (bytes.empty()) return true;
  }
  if (!in.writer_started) {
    // A child that stops reading now holds this thread, not the caller's.
    if (start_thread<writer_main>("tessik-writer", inner_) != 0) return true;  // dropped
    in.writer_started = true;
  }
  in.input.push_back(Input{std::string(bytes), std::move(done)});
  in.input_cv.notify_one();
  return false;
}

void PtyCore::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize ws{rows, cols, 0, 0};
  ::ioctl(inner_->master.get(), TIOCSWINSZ, &ws);
}

std::uint32_t PtyCore::pid() const {
  return inner_->pid;
}

bool PtyCore::signal_group(int sig) {
  return bool(inner_->child.signal_group(sig));
}

void PtyCore::close() {
  if (!inner_) return;
  Inner& in = *inner_;
  if (in.closing.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(in.wake.get(), &one, sizeof one);
  // Swapping the null device into the master's slot drops our last reference to the master
  // once the reader and writer have left their polls (the wake above ends them); the system
  // then hangs the terminal up. Should /dev/null be out of reach, the master closes with the
  // Inner instead.
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null) ::dup3(null.get(), in.master.get(), O_CLOEXEC);
  { std::lock_guard lk(in.input_mu); }
  in.input_cv.notify_all();
}

std::uint32_t PtyCore::seq() const {
  return inner_->seq.load();
}

bool PtyCore::wait_change(std::uint32_t seen, std::chrono::milliseconds limit) const {
  Inner& in = *inner_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  in.waiters.fetch_add(1);
  bool changed = false;
  for (;;) {
    if (in.seq.load() != seen) {
      changed = true;
      break;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&in.seq), FUTEX_WAIT_PRIVATE, seen, &ts,
              nullptr, 0);
  }
  in.waiters.fetch_sub(1);
  return changed;
}

}  // namespace tessik::session
