#pragma once

// Translation of one glob into a matcher description: a cheap literal form when the glob has
// one, else an RE2 expression to be matched against the whole text.

#include <string>
#include <string_view>

namespace skelda::glob {

enum class Dialect {
  // Filter globs: '*' and '?' also match '/'; "{a,b}" alternatives.
  filter,
  // Ignore-file patterns (git's syntax): '*', '?' and classes never match '/'; braces are
  // literal.
  ignore,
};

struct Compiled {
  enum class Kind {
    exact,         // text == literal
    suffix,        // text ends with literal ('*' + literal)
    any_dir_name,  // text == literal, or text ends with '/' + literal ("**/" + literal)
    under_dir,     // text starts with literal + '/' (literal + "/**")
    everything,    // "**"
    regex,         // RE2 full match of `regex`
  };
  Kind kind = Kind::regex;
  std::string literal;
  std::string regex;  // always filled: the full-match expression (without anchors)
  std::string error;  // the reason when the glob does not parse; the rest is then unset
};

[[nodiscard]] Compiled compile_glob(std::string_view glob, Dialect dialect);

}  // namespace skelda::glob
