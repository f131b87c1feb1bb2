#pragma once

// Every message text of the search library, one function each.

#include "skelda/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace skelda::msg {

// Set-up.
SkeldaError root_missing(std::string_view root);
SkeldaError os_error(int err);  // "{system text} (os error {n})"
SkeldaError glob_error(std::string_view glob, std::string_view why);
SkeldaError glob_set_too_large();
SkeldaError pattern_empty();
SkeldaError regex(std::string_view why);  // the regular-expression engine's own text
// A line-by-line pattern that could match a line break, in a notebook search.
SkeldaError needs_multiline(std::string_view why);
SkeldaError cannot_start_thread(std::string_view why);

// While searching.
SkeldaError internal_error();
// A walker thread threw: the walk stops, and the reader is told.
SkeldaError worker_panicked();
SkeldaError worker_panicked(std::string_view what);

// Why a glob does not compile (the second part of `glob_error`).
std::string dangling_escape();
std::string nested_alternates();
std::string unclosed_class();
std::string unclosed_alternates();
std::string invalid_range(std::string_view lo, std::string_view hi);

// What the walker reports in place of an entry, and the problems of ignore files.
std::string walk_io(std::string_view path, int err);
std::string link_loop(std::string_view path, std::string_view ancestor);
std::string file_problem(std::string_view path, std::string_view problem);
std::string ignore_glob(std::size_t line_no, std::string_view line, std::string_view why);

}  // namespace skelda::msg
