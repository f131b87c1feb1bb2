#include "messages.hpp"

#include <fmt/format.h>
#include <platform/os_error.hpp>

namespace skelda::msg {

namespace {

SkeldaError e(std::string text) {
  return SkeldaError{std::move(text)};
}

}  // namespace

SkeldaError root_missing(std::string_view root) {
  return e(fmt::format("root does not exist: {}", root));
}
SkeldaError os_error(int err) {
  return e(platform::os_error_text(err));
}
SkeldaError glob_error(std::string_view glob, std::string_view why) {
  return e(fmt::format("error parsing glob '{}': {}", glob, why));
}
SkeldaError glob_set_too_large() {
  return e("glob set too large to compile");
}
SkeldaError pattern_empty() {
  return e("pattern may not be empty");
}
SkeldaError regex(std::string_view why) {
  return e(std::string(why));
}
SkeldaError needs_multiline(std::string_view why) {
  return e(fmt::format(
      "{}; pass multiline=True to let the pattern match across lines within a cell", why));
}
SkeldaError cannot_start_thread(std::string_view why) {
  return e(fmt::format("cannot start the search thread: {}", why));
}

SkeldaError internal_error() {
  return e("internal error during search (this is a bug, please report it)");
}
SkeldaError worker_panicked() {
  return e("search worker panicked");
}
SkeldaError worker_panicked(std::string_view what) {
  return e(fmt::format("search worker panicked: {}", what));
}

std::string dangling_escape() {
  return "dangling '\\'";
}
std::string nested_alternates() {
  return "nested alternate groups are not allowed";
}
std::string unclosed_class() {
  return "unclosed character class; missing ']'";
}
std::string unclosed_alternates() {
  return "unclosed alternate group; missing '}'";
}
std::string invalid_range(std::string_view lo, std::string_view hi) {
  return fmt::format("invalid range; '{}' > '{}'", lo, hi);
}

std::string walk_io(std::string_view path, int err) {
  return fmt::format("{}: {}", path, platform::os_error_text(err));
}
std::string link_loop(std::string_view path, std::string_view ancestor) {
  return fmt::format("File system loop found: {} points to an ancestor {}", path, ancestor);
}
std::string file_problem(std::string_view path, std::string_view problem) {
  return fmt::format("{}: {}", path, problem);
}
std::string ignore_glob(std::size_t line_no, std::string_view line, std::string_view why) {
  return fmt::format("line {}: error parsing glob '{}': {}", line_no, line, why);
}

}  // namespace skelda::msg
