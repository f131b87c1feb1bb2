#include "api/start_failure.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <platform/quote.hpp>

namespace tolvar::api {

namespace {

using platform::process::Step;

// Names are echoed back; one of a megabyte is shown by its start.
constexpr std::size_t shown_bytes = 200;

std::string shown(std::string_view name) {
  if (name.size() <= shown_bytes) return platform::quoted(name);
  std::size_t cut = shown_bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return platform::quoted(name.substr(0, cut)) + "...";
}

// The status of a failure caused by a program or folder the request named.
unsigned named_status(int code) {
  switch (code) {
    case ENOENT:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    case ETXTBSY:
      return 409;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENOEXEC:
    case EISDIR:
      return 400;
    default:
      return 500;
  }
}

}  // namespace

StartFailure start_failure(int code, Step step, std::string_view system_text, const Asked& asked) {
  switch (step) {
    case Step::input:
      return {400, std::string(system_text)};
    case Step::directory:
      // Without a folder of the request's, it was the gateway's own (the served root).
      if (!asked.cwd) return {500, fmt::format("working directory: {}", system_text)};
      return {named_status(code),
              fmt::format("working directory {}: {}", shown(*asked.cwd), system_text)};
    case Step::program:
      if (code == E2BIG) {
        return {413, fmt::format("arguments and environment too large: {}", system_text)};
      }
      return {asked.program_requested ? named_status(code) : 500u,
              fmt::format("program {}: {}", shown(asked.program), system_text)};
    case Step::setup:
      break;
  }
  return {500, std::string(system_text)};
}

StartFailure start_failure(const platform::process::Error& e, const Asked& asked) {
  return start_failure(e.code(), e.step(), e.message(), asked);
}

void log_failure(std::string_view what, const StartFailure& failure) {
  if (failure.status < 500) return;
  std::fprintf(stderr, "%s\n", fmt::format("{}: {}", what, failure.text).c_str());
}

}  // namespace tolvar::api
