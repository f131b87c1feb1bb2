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
// The number of carriage returns in `s` that no line feed follows (one at its very end counts).
[[nodiscard]] std::uint64_t count_lone_crs(std::string_view s);

class LineSearcher {
 public:
  LineSearcher(const Matcher& m, std::size_t before, std::size_t after)
      : m_(m), before_(before), after_(after) {}

  enum class Outcome { done, stopped, io_error };

  // Called between two fills of a file; false stops its search. The walk's visitors hand over
  // the items they hold back here, so that a long file does not keep them from the reader.
  using Between = std::function<bool()>;

  // Searches the open file `fd`. On io_error, `error` holds the error number.
  Outcome search_fd(int fd, CollectSink& sink, int& error, const Between* between = nullptr);
  // Searches a text in memory line by line (no NUL detection).
  Outcome search_slice(std::string_view text, CollectSink& sink);

  // Whether a search would give records, settled at the first matching line: `match` when it
  // would, `none` when it finds no matching line; `stopped` when `between` said so, `io_error`
  // with `error` set.
  enum class Verdict { match, none, stopped, io_error };
  Verdict settle_fd(int fd, const Between& between, int& error);
  // The same for a text in memory.
  Verdict settle_slice(std::string_view text);

 private:
  // A line kept for the before-context of a match in a later chunk.
  struct Kept {
    std::uint64_t number;
    std::uint64_t editor_number;
    std::string bytes;
  };
  struct State {
    // A plain file's lone carriage returns end lines for the editor, whose line numbers the
    // records' addresses carry: there they run ahead of the numbers counted at line feeds.
    bool cr_ends_line = false;
    std::uint64_t line_no = 1;   // number of the first line of the next chunk
    std::uint64_t lone_crs = 0;  // lone carriage returns before the next chunk
    std::size_t after_left = 0;
    std::uint64_t last_reported = 0;
    std::deque<Kept> tail;  // lines before the chunk
  };

  // Searches whole lines; false when the sink stopped the search or failed.
  bool search_chunk(std::string_view chunk, State& st, CollectSink& sink);
  // Whether whole lines hold a matching one, for `settle_*`.
  bool settle_chunk(std::string_view chunk);
  [[nodiscard]] bool line_matches(std::string_view line_with_end) const;
  // Whether the whole-buffer scan cannot be used for `chunk`.
  [[nodiscard]] bool per_line(std::string_view chunk) const;
  // Start of the next matching line at or after `pos`, or npos.
  [[nodiscard]] std::size_t next_match_line(std::string_view chunk, std::size_t pos, bool per_line,
                                            detail::Prefilter::Cursor& cur) const;
  // Whether the search goes on after a record.
  static bool report(SinkFlow r) { return r == SinkFlow::go_on; }

  const Matcher& m_;
  std::size_t before_;
  std::size_t after_;
  std::vector<char> buf_;
};

}  // namespace skelda::search
