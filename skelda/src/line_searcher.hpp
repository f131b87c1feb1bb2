#pragma once

// The line searcher: reads a file through a 64 KiB buffer (decoding UTF-16 by byte-order mark),
// stops at a NUL byte, finds matching lines and their context lines, and reports them to a
// CollectSink in file order. It also settles, more cheaply, whether a file or text would give
// any record at all.

#include "prefilter.hpp"
#include "skelda/search.hpp"

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skelda::search {

inline constexpr std::size_t buffer_size = 64 * 1024;

// The line without its trailing carriage returns and line feeds.
inline std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The end of the line starting at `pos`: just past its line feed, or the end of `chunk`.
inline std::size_t line_end(std::string_view chunk, std::size_t pos) {
  const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1
            : chunk.size();
}

// Start of the line holding byte `at`, not before `floor`.
inline std::size_t line_start(std::string_view chunk, std::size_t floor, std::size_t at) {
  for (std::size_t k = at; k > floor; --k) {
    if (chunk[k - 1] == '\n') return k;
  }
  return floor;
}

// The number of line feeds in `s`.
[[nodiscard]] std::uint64_t count_lines(std::string_view s);

class LineSearcher {
 public:
  LineSearcher(const Matcher& m, std::size_t before, std::size_t after)
      : m_(m), before_(before), after_(after) {}

  enum class Outcome { done, stopped, utf8, io_error };

  // Called between two fills of a file; false stops its search. The walk's visitors hand over
  // the items they hold back here, so that a long file does not keep them from the reader.
  using Between = std::function<bool()>;

  // Searches the open file `fd`. On io_error, `error` holds the error number.
  Outcome search_fd(int fd, CollectSink& sink, int& error, const Between* between = nullptr);
  // Searches a text in memory line by line (no NUL detection).
  Outcome search_slice(std::string_view text, CollectSink& sink);

  // Whether a search without context lines would give records: `match` when it would, `none`
  // when it finds no matching line or a reported line is not UTF-8 (the records would be
  // dropped); `stopped` when `between` said so, `io_error` with `error` set.
  enum class Verdict { match, none, stopped, io_error };
  Verdict settle_fd(int fd, const Between& between, int& error);
  // The same for a text in memory; `utf8` tells a text dropped for a line that is not UTF-8.
  Verdict settle_slice(std::string_view text, bool& utf8);

 private:
  struct State {
    std::uint64_t line_no = 1;  // number of the first line of the next chunk
    std::size_t after_left = 0;
    std::uint64_t last_reported = 0;
    std::deque<std::pair<std::uint64_t, std::string>> tail;  // lines before the chunk
    Outcome stop = Outcome::done;
    bool stopped = false;
  };
  // How far `settle` has come: still looking for a first match, or past it.
  enum class Settle { looking, found, dropped };

  // Searches whole lines; false when the sink stopped the search or failed.
  bool search_chunk(std::string_view chunk, State& st, CollectSink& sink);
  // Looks at whole lines for `settle_*`.
  Settle settle_chunk(std::string_view chunk, Settle st);
  [[nodiscard]] bool line_matches(std::string_view line_with_end) const;
  // Whether the whole-buffer scan cannot be used for `chunk`.
  [[nodiscard]] bool per_line(std::string_view chunk) const;
  // Start of the next matching line at or after `pos`, or npos.
  [[nodiscard]] std::size_t next_match_line(std::string_view chunk, std::size_t pos, bool per_line,
                                            detail::Prefilter::Cursor& cur) const;
  bool report(State& st, Result<SinkFlow> r);

  const Matcher& m_;
  std::size_t before_;
  std::size_t after_;
  std::vector<char> buf_;
};

}  // namespace skelda::search
