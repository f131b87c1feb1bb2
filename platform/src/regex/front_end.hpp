#pragma once

// The pattern rewriter in front of RE2: one pass over the pattern that rewrites the Perl classes
// to Unicode ones and (?<name> to (?P<name>, and collects what smart case and the line-feed ban
// need. It never decides validity: whatever it does not understand is passed on unchanged for
// RE2 to judge.

#include <platform/regex.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform::regex::detail {

struct Analysis {
  std::string rewritten;  // what RE2 compiles
  std::string display;    // the caller's pattern with only (?<name> rewritten: for error texts
  bool has_literal = false;
  bool has_uppercase_literal = false;
  bool has_line_feed_literal = false;
  std::optional<ErrorCode> error;  // a construct the rewrite cannot express
};

[[nodiscard]] Analysis analyse(std::string_view pattern);

}  // namespace platform::regex::detail
