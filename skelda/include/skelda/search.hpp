#pragma once

// Content search: the lines of a tree's files that match a regular expression, with context
// lines, line addresses and match spans.

#include "skelda/error.hpp"
#include "skelda/walk.hpp"

#include <platform/regex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::search {

namespace detail {
class Prefilter;
}

// Options of a content search.
struct RgOptions {
  walk::WalkOptions walk{};
  std::string pattern{};                 // must not be empty
  std::optional<bool> case_sensitive{};  // given: forces the case mode, smart case off
  bool smart_case = true;                // used only when case_sensitive is absent
  std::size_t before_context = 0;
  std::size_t after_context = 0;
};

struct MatchSpan {
  std::size_t start = 0;  // byte offsets into SearchLine::line, end exclusive
  std::size_t end = 0;
  friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

enum class LineKind { match, before, after };

// "match", "before", "after".
[[nodiscard]] std::string_view to_string(LineKind k);

struct SearchLine {
  std::string path;                // root-relative
  std::string line;                // as bytes_to_line gives it
  std::string lnhash;              // "N|hhhh|"
  std::vector<MatchSpan> matches;  // empty for a context line
  std::uint64_t line_number = 0;   // 1-based
  LineKind kind = LineKind::match;
};

// The line address of a line: its number and the low 16 bits of the CRC-32 of its bytes.
[[nodiscard]] std::string lnhash(std::uint64_t line_number, std::string_view line);

// The compiled matcher: the expression with its case mode, multi-line mode and line terminator.
class Matcher {
 public:
  [[nodiscard]] const platform::regex::Regex& regex() const { return line_; }
  [[nodiscard]] bool multiline() const { return multiline_; }
  // An independent copy (compiled anew) for another thread.
  [[nodiscard]] Matcher clone() const;

 private:
  friend Result<Matcher> compile_regex(std::string_view, std::optional<bool>, bool, bool);
  friend class LineSearcher;
  Matcher(platform::regex::Regex line, std::optional<platform::regex::Regex> scan,
          platform::regex::Options opts, bool multiline)
      : line_(std::move(line)), scan_(std::move(scan)), opts_(opts), multiline_(multiline) {}

  platform::regex::Regex line_;
  // The same expression with ^ and $ at every line, to find candidate lines in a whole buffer.
  std::optional<platform::regex::Regex> scan_;
  platform::regex::Options opts_;
  bool multiline_;
  bool pattern_has_dollar_ = false;
  // Literals one of which every match holds: candidate lines come from scanning for them.
  // Immutable, so copies share it.
  std::shared_ptr<const detail::Prefilter> prefilter_;
};

// "pattern may not be empty"; with `multiline` false a literal line feed is refused with
// "the literal "\n" is not allowed in a regex".
[[nodiscard]] Result<Matcher> compile_regex(std::string_view pattern,
                                            std::optional<bool> case_sensitive, bool smart_case,
                                            bool multiline);

enum class SinkFlow { go_on, stop };

// Where the line editor finds a reported line, so that the address a record gives edits that
// line: the number of the editor's line that starts where it starts, and how the editor divides
// the text (a plain file's lone carriage return ends a line for it; a cell's does not).
struct EditorLine {
  std::uint64_t number = 0;
  bool cr_ends_line = false;
};

// The text of a line, every trailing '\r' and '\n' removed: its bytes when they are UTF-8, else
// with U+FFFD for each ill-formed sequence, as every text that is not UTF-8 is carried.
[[nodiscard]] std::string bytes_to_line(std::string_view bytes);

// Collects the records of one file (or one notebook cell).
class CollectSink {
 public:
  CollectSink(std::string path, const Matcher& matcher, std::vector<SearchLine>& out,
              const std::atomic<bool>* cancel)
      : path_(std::move(path)), matcher_(matcher), out_(out), cancel_(cancel) {}

  // A matching line (its bytes with the line ending), its number and where the editor has it.
  [[nodiscard]] SinkFlow matched(std::string_view bytes, std::uint64_t line_number, EditorLine at);
  // A context line.
  [[nodiscard]] SinkFlow context(std::string_view bytes, std::uint64_t line_number, EditorLine at,
                                 LineKind kind);
  // A multi-line record: the bytes of the lines it covers and the spans relative to them.
  [[nodiscard]] SinkFlow matched_block(std::string_view bytes, std::uint64_t line_number,
                                       std::vector<MatchSpan> spans);

 private:
  [[nodiscard]] bool cancelled() const {
    return cancel_ && cancel_->load(std::memory_order_relaxed);
  }
  std::string path_;
  const Matcher& matcher_;
  std::vector<SearchLine>& out_;
  const std::atomic<bool>* cancel_;
};

// Searches one file on the calling thread: its records in file order. A file that has vanished
// or cannot be read (ENOENT, EACCES) gives no records; any other open or read failure is the
// error "{system text} (os error {n})". A NUL byte stops the file.
[[nodiscard]] Result<std::vector<SearchLine>> search_path_cancelable(
    const std::string& path, const std::string& rel, const Matcher& matcher,
    std::size_t before_context, std::size_t after_context, const std::atomic<bool>* cancel);

// Searches a text held in memory (a notebook cell), without context lines: line by line, or as
// a whole when the matcher is multi-line (records then span the lines each match touches, and
// matches whose lines meet share one record).
[[nodiscard]] Result<std::vector<SearchLine>> search_text(std::string_view text,
                                                          const std::string& rel,
                                                          const Matcher& matcher,
                                                          const std::atomic<bool>* cancel);

// Whether a text held in memory (a notebook cell's source) holds a match, its lines read as the
// search reads a file's: a line feed ends a line, and the carriage returns before it (or at the
// text's end) are no part of the line, so "\r\n" is one line end. A multi-line matcher sees
// the lines so read, joined by line feeds.
[[nodiscard]] bool text_matches(const Matcher& matcher, std::string_view text);

// Content search: a stream of SearchLine records.
[[nodiscard]] Result<walk::StreamIter<SearchLine>> rg_iter(const RgOptions& opts);

// Content search reduced to its files: the root-relative path of every file for which rg_iter
// would give records, once each, without making them: a file is settled at its first matching
// line, and a NUL byte before it ends the file.
[[nodiscard]] Result<walk::StreamIter<std::string>> rg_files_iter(const RgOptions& opts);

}  // namespace skelda::search
