#include <ordane/lnhash.hpp>

#include "messages.hpp"

#include <fmt/format.h>
#include <platform/quote.hpp>

#include <algorithm>
#include <charconv>

namespace ordane::lnhash {

std::string format_hash(std::uint16_t hash) {
  return fmt::format("{:04x}", hash);
}

std::vector<std::string> split_lines(std::string_view text) {
  const auto views = split_line_views(text);
  return {views.begin(), views.end()};
}

std::string_view next_line(std::string_view& text) {
  const auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (lf == std::string_view::npos) {
    text = {};
  } else {
    text.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

std::vector<std::string_view> split_line_views(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  while (!text.empty()) lines.push_back(next_line(text));
  return lines;
}

std::string quote(std::string_view s) {
  return platform::quoted(s);
}

namespace {

// Unsigned decimal with one optional leading plus sign, digits only, below 2^64.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Prefix> parse_lnhash_prefix(std::string_view s) {
  const auto bar1 = s.find('|');
  if (bar1 == std::string_view::npos) return msg::missing_bar_after_number();
  const std::string_view number = s.substr(0, bar1);
  if (number.empty()) return msg::empty_line_number();
  const auto line = read_u64(number);
  if (!line) return msg::bad_line_number(number);
  const auto bar2 = s.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return msg::missing_trailing_bar();
  std::string_view hash_text = s.substr(bar1 + 1, bar2 - bar1 - 1);
  if (hash_text.size() != 4) return msg::hash_length(hash_text);
  std::string_view digits = hash_text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint16_t hash = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hash, 16);
  // from_chars accepts no sign, so "-abc" and "++ab" fail here as they should.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return msg::bad_hash(hash_text);
  return Prefix{*line, hash, s.substr(bar2 + 1)};
}

namespace {

template <class Text>
Result<std::vector<std::string>> view_of(std::span<const Text> lines,
                                         std::optional<std::uint64_t> start_opt,
                                         std::optional<std::uint64_t> end_opt) {
  std::vector<std::string> view;
  if (lines.empty()) return view;
  const std::uint64_t count = lines.size();
  const std::uint64_t start = start_opt.value_or(1);
  if (start == 0) return msg::start_line_zero();
  // Only an end the caller gave can be out of order; a start past the last line with the default
  // end is reported as beyond EOF, which says what is wrong.
  if (end_opt && *end_opt < start) return msg::end_before_start();
  std::uint64_t end = end_opt.value_or(count);
  if (start > count) return msg::start_beyond_eof(start, count);
  if (end > count) end = count;
  const std::size_t width = fmt::formatted_size("{}", end);
  view.reserve(end - start + 1);
  for (std::uint64_t n = start; n <= end; ++n) {
    const std::string_view line = lines[n - 1];
    view.push_back(fmt::format("{:>{}}|{:04x}|{}", n, width, line_hash(line), line));
  }
  return view;
}

}  // namespace

Result<std::vector<std::string>> lnhashview(std::span<const std::string> lines,
                                            std::optional<std::uint64_t> start,
                                            std::optional<std::uint64_t> end) {
  return view_of(lines, start, end);
}

Result<std::vector<std::string>> lnhashview(std::span<const std::string_view> lines,
                                            std::optional<std::uint64_t> start,
                                            std::optional<std::uint64_t> end) {
  return view_of(lines, start, end);
}

}  // namespace ordane::lnhash
