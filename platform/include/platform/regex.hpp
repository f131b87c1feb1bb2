#pragma once

// Regular expressions over RE2 (linear time: patterns from clients and agents cannot hang the
// server), behind a front end that makes the dialect Unicode-aware:
//   - \d, \s, \w and \D, \S, \W match Unicode decimal digits, White_Space and word characters
//     (letters, marks, decimal digits, connector punctuation, letter numbers, Other_Alphabetic,
//     ZWNJ and ZWJ), outside and inside brackets. A bracket that mixes \D, \S or \W with other
//     members becomes an alternation; a *negated* bracket that does so is refused, except \S
//     with plain characters and ranges ([^\S\n]), which is computed exactly.
//   - (?<name>...) is a named group, as (?P<name>...).
//   - \b and \B keep RE2's ASCII meaning (a Unicode word boundary needs look-around).
// Texts are matched as raw bytes in UTF-8 mode: classes and "." match only well-formed UTF-8, so
// invalid bytes are never consumed by them. Spans are byte offsets into the searched text.
//
// A compiled Regex is immutable; copies share it and may be used from several threads at once.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::regex {

enum class ErrorCode {
  // The engine refused the pattern; the text is the engine's own description.
  compile,
  // A literal line feed in a pattern compiled with `ban_line_feed`.
  literal_line_feed,
  // A negated bracket holding \D, \S or \W with other members (no set operations to express it).
  unsupported_class,
};

// No caller prefix is included: callers add their own ("invalid regex: ", ...).
struct Error {
  ErrorCode code;
  std::string msg;

  const std::string& message() const noexcept { return msg; }
  friend bool operator==(const Error&, const Error&) = default;
};

// Called only when a caller reads the value of a failed result (a programming error).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

enum class CaseMode {
  sensitive,
  insensitive,
  // Ignore case when the pattern has at least one literal character and none of its literal
  // characters (bracket members and range ends included) is uppercase.
  smart,
};

struct Options {
  CaseMode case_mode = CaseMode::sensitive;
  // ^ and $ also match at line feeds inside the text ((?m)).
  bool multi_line = false;
  // Refuse a literal line feed (raw, \n, \x0A, \x{a}, \012, or a bracket whose only member is
  // the line feed) with `the literal "\n" is not allowed in a regex`; no class then matches a
  // line feed.
  bool ban_line_feed = false;
};

// Half-open byte range [start, end) of the searched text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  [[nodiscard]] bool empty() const noexcept { return start == end; }
  [[nodiscard]] std::size_t size() const noexcept { return end - start; }
  friend bool operator==(const Span&, const Span&) = default;
};

// One match: group 0 is the whole match; a group that took no part in it is empty (nullopt).
// Which groups a match reports: all of them, or the whole match (group 0) alone.
enum class Captures { all, whole };

struct Match {
  std::vector<std::optional<Span>> groups;

  [[nodiscard]] Span span() const { return *groups.front(); }
  [[nodiscard]] std::optional<Span> group(std::size_t i) const {
    return i < groups.size() ? groups[i] : std::nullopt;
  }
};

// A group reference of a replacement template that the pattern cannot satisfy.
struct BadReference {
  std::string name;  // as written: "2", "+2", "1a", "w"
  // True when the name reads as an unsigned decimal number (digits, one optional leading '+').
  bool numeric = false;
  // Its value when numeric and within 64 bits.
  std::optional<std::uint64_t> number;
  friend bool operator==(const BadReference&, const BadReference&) = default;
};

class Regex {
 public:
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern, const Options& options = {});

  // The pattern as the caller gave it.
  [[nodiscard]] const std::string& pattern() const noexcept;
  // Whether matching ignores case (the resolved smart case included).
  [[nodiscard]] bool ignores_case() const noexcept;

  // Number of capture groups, group 0 included.
  [[nodiscard]] std::size_t num_groups() const noexcept;
  // Names of the named groups, indexed by group number ("" for unnamed groups and group 0).
  [[nodiscard]] const std::vector<std::string>& group_names() const noexcept;
  // Number of the group called `name`.
  [[nodiscard]] std::optional<std::size_t> group_index(std::string_view name) const;

  // True when the pattern matches somewhere in `text`.
  [[nodiscard]] bool is_match(std::string_view text) const;

  // The leftmost-first match starting at or after byte `start` of `text` (^, $ and \b still see
  // the text before `start`). nullopt when there is none or `start` > text.size(). With
  // Captures::whole only group 0 is reported: the engine's cost of tracking submatches grows
  // with the square of their number, so callers that need only the span should say so.
  [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t start = 0,
                                          Captures captures = Captures::all) const;

  // The span of the match `find` with Captures::whole gives, without allocating anything.
  [[nodiscard]] std::optional<Span> find_span(std::string_view text, std::size_t start = 0) const;

  // Calls `fn` with the span of every match, as `find_all` iterates them, until it returns
  // false; nothing is allocated (for line-by-line work).
  void for_each_span(std::string_view text, const std::function<bool(Span)>& fn) const;

  // Every match from left to right, non-overlapping. After an empty match the search resumes one
  // character further (never inside a UTF-8 character); an empty match that starts where the
  // previous match ended is not reported.
  [[nodiscard]] std::vector<Match> find_all(std::string_view text,
                                            Captures captures = Captures::all) const;

  // `text` with its first match (or every match, as `find_all` iterates them) replaced by the
  // expansion of `replacement` (see `expand`); nullopt when nothing matched. The result may equal
  // `text` when a replacement gives back what it replaced.
  [[nodiscard]] std::optional<std::string> replace_first(std::string_view text,
                                                         std::string_view replacement) const;
  [[nodiscard]] std::optional<std::string> replace_all(std::string_view text,
                                                       std::string_view replacement) const;

  // Appends the expansion of `replacement` for match `m` of `text`, left to right: "$$" gives
  // "$"; "${name}" (up to the next '}') or "$name" (the longest run of ASCII letters, digits and
  // '_') inserts a group, by number when the name is decimal digits (one leading '+' allowed),
  // else by name; a group that did not take part or does not exist inserts nothing. A '$'
  // followed by neither a name nor '{' with a '}' after it, or at the end, stands for itself.
  // So "$1a" names the group "1a"; "${1}a" is group 1 followed by "a".
  void expand(std::string_view text, const Match& m, std::string_view replacement,
              std::string& out) const;

  // The first reference of `replacement` (in `template_references` order) naming a group this
  // pattern lacks: a number >= num_groups(), or a name that is no group name.
  [[nodiscard]] std::optional<BadReference> check_template(std::string_view replacement) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The group names a replacement template references, in order: after "$$" nothing; "${name}"
// gives name (possibly empty); "${" without a later '}' gives nothing; "$name" gives the longest
// run of ASCII letters, digits and '_' when not empty; a final '$' gives nothing.
[[nodiscard]] std::vector<std::string> template_references(std::string_view replacement);

// The value of a reference name that reads as an unsigned decimal number (digits, one optional
// leading '+'); nullopt for other names. `overflow` is set when the digits exceed 64 bits.
struct GroupNumber {
  std::uint64_t value = 0;
  bool overflow = false;
};
[[nodiscard]] std::optional<GroupNumber> group_number(std::string_view name) noexcept;

// The literal line-feed refusal, exactly as `compile` reports it.
inline constexpr std::string_view literal_line_feed_message =
    "the literal \"\\n\" is not allowed in a regex";

}  // namespace platform::regex
