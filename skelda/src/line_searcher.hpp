#pragma once

// The line searcher: reads a file through a 64 KiB buffer (decoding UTF-16 by byte-order mark),
// stops at a NUL byte, finds matching lines and their context lines, and reports them to a
// CollectSink in file order.

#include "skelda/search.hpp"

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skelda::search {

inline constexpr std::size_t buffer_size = 64 * 1024;

class LineSearcher {
 public:
  LineSearcher(const Matcher& m, std::size_t before, std::size_t after)
      : m_(m), before_(before), after_(after) {}

  enum class Outcome { done, stopped, utf8, io_error };

  // Searches the open file `fd`. On io_error, `error` holds the error number.
  Outcome search_fd(int fd, CollectSink& sink, int& error);
  // Searches a text in memory line by line (no NUL detection).
  Outcome search_slice(std::string_view text, CollectSink& sink);

 private:
  struct State {
    std::uint64_t line_no = 1;  // number of the first line of the next chunk
    std::size_t after_left = 0;
    std::uint64_t last_reported = 0;
    std::deque<std::pair<std::uint64_t, std::string>> tail;  // lines before the chunk
    Outcome stop = Outcome::done;
    bool stopped = false;
  };

  // Searches whole lines; false when the sink stopped the search or failed.
  bool search_chunk(std::string_view chunk, State& st, CollectSink& sink);
  [[nodiscard]] bool line_matches(std::string_view line_with_end) const;
  // Start of the next matching line at or after `pos`, or npos.
  [[nodiscard]] std::size_t next_match_line(std::string_view chunk, std::size_t pos,
                                            bool per_line) const;
  bool report(State& st, Result<SinkFlow> r);

  const Matcher& m_;
  std::size_t before_;
  std::size_t after_;
  std::vector<char> buf_;
};

}  // namespace skelda::search
