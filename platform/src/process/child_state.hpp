#pragma once

#include <platform/process.hpp>

#include <mutex>

namespace platform::process {

struct Child::State {
  pid_t pid = -1;
  Fd pidfd;
  bool own_group = false;
  Fd in, out, err;  // the parent's ends of pipes, until taken

  // Reaping and signalling happen under this lock, so no signal can follow the reap.
  std::mutex mu;
  bool reaped = false;  // guarded by mu
  ExitStatus status;    // guarded by mu; valid once reaped (and not lost to ECHILD)
  bool lost = false;    // guarded by mu; reaped by someone else, status unknown
  bool kept = false;    // guarded by mu; the keeper knows its group, until told before the reap
};

}  // namespace platform::process
