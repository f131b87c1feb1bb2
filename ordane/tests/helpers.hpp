#pragma once

#include <ordane/engine.hpp>
#include <ordane/lnhash.hpp>
#include <ordane/parse.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ordane::testing {

// Replaces "{N}" by the address of line N of `input`, and "{N=text}" by line N with the hash
// of `text`, so cases can be written against the view a caller would have had.
inline std::string expand(const std::string& script, const std::string& input) {
  const auto lines = lnhash::split_lines(input);
  std::string out;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const bool placeholder = script[i] == '{' && i + 1 < script.size() && script[i + 1] >= '0' &&
                             script[i + 1] <= '9' &&
                             (i == 0 || script[i - 1] != '$');  // not a ${1} reference
    if (!placeholder) {
      out.push_back(script[i]);
      continue;
    }
    const auto close = script.find('}', i);
    const std::string inner = script.substr(i + 1, close - i - 1);
    const auto eq = inner.find('=');
    const std::uint64_t n = std::stoull(inner.substr(0, eq));
    const std::string text = eq == std::string::npos
                                 ? (n >= 1 && n <= lines.size() ? lines[n - 1] : "")
                                 : inner.substr(eq + 1);
    out += lnhash::line_address(n, lnhash::line_hash(text));
    i = close;
  }
  return out;
}

inline std::vector<std::uint64_t> numbers(const std::string& s) {
  std::vector<std::uint64_t> v;
  std::istringstream in(s);
  for (std::uint64_t n; in >> n;) v.push_back(n);
  return v;
}

// "1 - 3": origins 1, none, 3.
inline std::vector<std::optional<std::uint64_t>> origins(const std::string& s) {
  std::vector<std::optional<std::uint64_t>> v;
  std::istringstream in(s);
  for (std::string w; in >> w;) {
    if (w == "-") {
      v.emplace_back(std::nullopt);
    } else {
      v.emplace_back(std::stoull(w));
    }
  }
  return v;
}

inline Result<engine::EditResult> run_script(const std::string& input, const std::string& script,
                                             std::uint64_t sw = 4) {
  auto commands = parse::parse_commands_from_script(expand(script, input));
  if (!commands) return commands.error();
  return engine::edit_text_with_sw(input, *commands, sw);
}

}  // namespace ordane::testing
