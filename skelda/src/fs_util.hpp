#pragma once

// Small helpers over POSIX file calls.

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <platform/fd.hpp>

namespace skelda::fs {

using Fd = platform::Fd;

// read(2) that retries on EINTR; -1 with errno set on failure.
ssize_t read_some(int fd, char* buf, std::size_t len);

}  // namespace skelda::fs
