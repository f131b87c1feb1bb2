#pragma once

// Small RAII and error-text helpers over POSIX file calls.

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <platform/fd.hpp>

namespace skelda::fs {

using Fd = platform::Fd;

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int err);

// Reads a whole (small) file; the error number on failure, 0 on success.
int read_file(const std::string& path, std::string& out);

// read(2) that retries on EINTR; -1 with errno set on failure.
ssize_t read_some(int fd, char* buf, std::size_t len);

}  // namespace skelda::fs
