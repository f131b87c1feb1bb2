#include <platform/process.hpp>

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <unistd.h>

namespace platform::process {

namespace {

// Reads both pipes until each reports its end; false with errno set when reading fails.
bool drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  char buf[65536];
  while (out_fd || err_fd) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out_fd) {
      fds[n] = {out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd) {
      fds[n] = {err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        owners[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<Output> output(Command cmd) {
  cmd.in = Stdio::null();
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  auto child = spawn(cmd);
  if (!child) return child.error();
  Fd out_fd = child->take_stdout();
  Fd err_fd = child->take_stderr();
  Output got;
  if (!drain(out_fd, err_fd, got.out, got.err)) {
    const int e = errno;
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return Error::from_errno(e);
  }
  auto status = child->wait();
  if (!status) return status.error();
  got.status = *status;
  return got;
}

}  // namespace platform::process
