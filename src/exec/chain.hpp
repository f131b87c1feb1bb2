#pragma once
// The checks and the command line of a command chain, apart from running it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::exec {

// What the chain runs on: the commands joined with " && ", then `bash -c SCRIPT bash ARGS...`.
inline constexpr std::string_view separator = " && ";

// The first word of a command as bash reads it: after leading spaces and tabs, the text up to
// the next space, tab or line feed; empty for an empty or all-blank command.
[[nodiscard]] std::string_view first_word(std::string_view cmd);

// A character bash reads as a plain word character where a reader of the text would see a
// break or nothing at all: controls (C0 but tab, DEL, C1) and Unicode White_Space but space.
[[nodiscard]] bool is_refused_character(char32_t c);

// The first such character in the first word, or anywhere outside quotes and backslash escapes
// (a line continuation is no character: bash removes it); a NUL anywhere. None otherwise.
[[nodiscard]] std::optional<char32_t> refused_character(std::string_view cmd);

// The first piece of shell syntax in `cmd` that could run something other than the checked
// first word, read with bash's quoting (line continuations included): a quote or backslash in
// the first word; "`", "$(", "${" or "$[" outside single quotes; ";", "&", "|", "<", ">", "(",
// ")", a line feed or a comment's "#" outside any quotes; an unclosed quote ("'" or "\"") or a
// final backslash. None when the command is plain. Quoted text, `$1`, `"$@"` and globs pass.
[[nodiscard]] std::optional<std::string_view> shell_syntax(std::string_view cmd);

// The time a chain may run: 60 s when none is given, else the value limited to 0..600 s.
[[nodiscard]] std::chrono::steady_clock::duration time_limit(std::optional<double> seconds);

// The argument list that runs `cmds` with `args` as $1..., under `sudo` (a prefix such as
// sudo_argv gives) when that is not empty.
[[nodiscard]] std::vector<std::string> chain_argv(const std::vector<std::string>& cmds,
                                                  const std::vector<std::string>& args,
                                                  std::vector<std::string> sudo);

}  // namespace tolvar::exec
