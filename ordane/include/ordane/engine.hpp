#pragma once

#include <ordane/error.hpp>
#include <ordane/parse.hpp>

#include <platform/regex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ordane::engine {

// A line's number and hash as the call began.
struct CallStart {
  std::uint64_t line = 0;
  std::uint16_t hash = 0;
  friend bool operator==(const CallStart&, const CallStart&) = default;
};

// One line of the buffer.
struct Line {
  std::optional<std::uint64_t> origin;  // number in the text as the call began; none if made
  std::optional<CallStart> call_start;  // cleared once a shift reaches the line
  std::string text;                     // without line ending
  bool modified = false;
  bool printed = false;
  bool mark = false;  // work flag of g and v; false between commands

  friend bool operator==(const Line&, const Line&) = default;
};

// The outcome of editing one text; the member names are the keys callers publish.
struct EditResult {
  std::vector<std::string> lines;
  std::vector<std::string> hashes;  // "N|hhhh|" of every new line
  std::vector<std::uint64_t> modified;
  std::vector<std::uint64_t> deleted;
  std::vector<std::optional<std::uint64_t>> origins;
  std::vector<std::uint64_t> printed;

  friend bool operator==(const EditResult&, const EditResult&) = default;
};

struct CommandRange {
  std::uint64_t start = 0;  // 1-based, inclusive; 0 only for % on an empty buffer
  std::uint64_t end = 0;
  bool is_range = false;
};

// Buffer positions [first, last).
struct Window {
  std::size_t first = 0;
  std::size_t last = 0;
};

struct Positions {
  std::size_t first = 0;  // 0-based, inclusive
  std::size_t last = 0;
};

// The most blanks one > command may put in front of a line. A larger prefix is refused rather
// than attempted, so an absurd count fails the command instead of exhausting memory.
inline constexpr std::uint64_t max_indent_prefix = std::uint64_t{1} << 20;

// One buffer for the length of one edit call. Every command is checked with `verify_command`
// against the current lines and then applied with `apply_command`; the first failure ends the
// call and the engine is dropped.
struct Engine {
  // A deque: a command that adds or takes out lines near either end moves only those.
  std::deque<Line> lines;
  // For a line number whose line was changed in place earlier in this call: its hash as the
  // call began, so the caller's original address still verifies as a lone address. Ordered, so
  // that a shift drops the entries past it without visiting the others.
  std::map<std::uint64_t, std::uint16_t> call_start_map;
  // No line from this position on has a call-start, and no entry of the map names a line past
  // it: a shift clears only the lines below it, not every line after the shift.
  std::size_t call_starts_below = 0;
  std::set<std::uint64_t> deleted;  // origins of removed lines
  std::uint64_t sw = 0;             // indent width of > and <

  Engine(std::vector<std::string> texts, std::uint64_t sw);

  [[nodiscard]] Result<void> verify_command(const parse::Command& cmd) const;
  [[nodiscard]] Result<void> verify_address(const Address& addr, const parse::Subcommand& op,
                                            bool lenient) const;
  [[nodiscard]] Result<void> verify_destination(const Address& dest) const;
  [[nodiscard]] Result<void> verify_lnhash_basic(std::uint64_t line, std::uint16_t hash,
                                                 bool lenient) const;

  [[nodiscard]] static Result<CommandRange> resolve_command_range(std::uint64_t line_count,
                                                                  const parse::Command& cmd);
  [[nodiscard]] static Result<Positions> resolve_range(std::uint64_t line_count,
                                                       std::uint64_t start, std::uint64_t end);

  [[nodiscard]] Result<void> apply_command(const parse::Command& cmd);
  [[nodiscard]] Result<void> apply_subcommand(std::uint64_t start, std::uint64_t end, bool is_range,
                                              const parse::Subcommand& sub, bool report_no_match);
  // Inserts new lines before line `n` (at the top for 0).
  [[nodiscard]] Result<void> insert_before(std::uint64_t n, std::span<const std::string> texts);

  // A shift reached the lines from position `from` on: they lose their call-start, and the map
  // its entries from line `from + 1` on. The lines with a call-start stand below `bound`.
  void shifted_from(std::size_t from, std::size_t bound);

  [[nodiscard]] EditResult into_result() &&;

 private:
  void update_call_starts(const std::vector<Line>& before, const Window& window,
                          std::size_t old_size, const parse::Command& cmd,
                          const CommandRange& range);
};

// Compiles a pattern of s, g or v: "invalid regex: ..." on failure.
[[nodiscard]] Result<platform::regex::Regex> build_regex(std::string_view pattern,
                                                         bool case_insensitive);

// Checks one group reference `name` of a replacement against a pattern with `groups` groups
// (group 0 included) and the given group names.
[[nodiscard]] Result<void> verify_template(std::size_t groups,
                                           const std::set<std::string, std::less<>>& names,
                                           std::string_view name);

// Joins two lines as j does: leading white space of `b` dropped, one blank between unless
// either side is empty or `a` already ends in white space.
[[nodiscard]] std::string join_strings(std::string_view a, std::string_view b);

// Runs `commands` in order over `text` (divided into lines at line feeds) with indent width
// `sw`; the first failing command's error, or the record of the edited buffer. Once `stop` is
// set, it fails before its next command ("edit interrupted").
[[nodiscard]] Result<EditResult> edit_text_with_sw(std::string_view text,
                                                   std::span<const parse::Command> commands,
                                                   std::uint64_t sw,
                                                   const std::atomic<bool>* stop = nullptr);

}  // namespace ordane::engine
