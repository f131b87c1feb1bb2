#pragma once

#include <ordane/error.hpp>
#include <ordane/parse.hpp>

#include <platform/regex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// The lines of one buffer, in a tree balanced by random priorities and ordered by position:
// reading, inserting and erasing at any position cost the logarithm of the length, so a batch that
// keeps editing the middle of a growing buffer moves no line past its edit.
class LineSeq {
 public:
  LineSeq() = default;
  LineSeq(const LineSeq&) = default;
  LineSeq& operator=(const LineSeq&) = default;
  // A sequence moved from is empty.
  LineSeq(LineSeq&& o) noexcept
      : nodes_(std::move(o.nodes_)),
        free_(std::move(o.free_)),
        root_(std::exchange(o.root_, nil)),
        seed_(o.seed_) {}
  LineSeq& operator=(LineSeq&& o) noexcept {
    nodes_ = std::move(o.nodes_);
    free_ = std::move(o.free_);
    root_ = std::exchange(o.root_, nil);
    seed_ = o.seed_;
    return *this;
  }
  ~LineSeq() = default;

  [[nodiscard]] std::size_t size() const { return root_ == nil ? 0 : nodes_[root_].size; }
  [[nodiscard]] bool empty() const { return root_ == nil; }
  [[nodiscard]] Line& operator[](std::size_t pos) { return nodes_[find(pos)].line; }
  [[nodiscard]] const Line& operator[](std::size_t pos) const { return nodes_[find(pos)].line; }

  void push_back(Line line);
  // Puts `fresh` before position `pos` (at most the size).
  void insert(std::size_t pos, std::vector<Line> fresh);
  // Takes out the lines at positions [from, to) and hands them back in order.
  std::vector<Line> take(std::size_t from, std::size_t to);
  void erase(std::size_t from, std::size_t to) { (void)take(from, to); }
  // Copies of the lines at positions [from, to).
  [[nodiscard]] std::vector<Line> copy(std::size_t from, std::size_t to) const;
  [[nodiscard]] std::vector<Line> to_vector() const { return copy(0, size()); }

  // Calls `f` on every line in order.
  template <class F>
  void for_each(F&& f) {
    for_range(0, size(), f);
  }

  // Calls `f` on the lines at positions [from, to) in order, finding the first once.
  template <class F>
  void for_range(std::size_t from, std::size_t to, F&& f) {
    walk(*this, from, to, f);
  }
  template <class F>
  void for_range(std::size_t from, std::size_t to, F&& f) const {
    walk(*this, from, to, f);
  }

  friend bool operator==(const LineSeq& a, const LineSeq& b) {
    return a.size() == b.size() && a.to_vector() == b.to_vector();
  }

  // The longest path from the root to a leaf, in nodes: what a balance check looks at.
  [[nodiscard]] std::size_t height() const;

 private:
  using Index = std::size_t;
  static constexpr Index nil = 0;  // node 0 is the empty tree: size 0, never linked

  template <class Self, class F>
  static void walk(Self& self, std::size_t from, std::size_t to, F& f) {
    const auto& nodes = self.nodes_;
    if (from >= to) return;
    std::size_t count = to - from;
    // The nodes whose line and right subtree are still to come, kept by hand: a long spine
    // stays off the call stack.
    std::vector<Index> stack;
    for (Index t = self.root_; t != nil;) {
      const std::size_t left = nodes[nodes[t].left].size;
      if (from <= left) {
        stack.push_back(t);
        if (from == left) break;
        t = nodes[t].left;
      } else {
        from -= left + 1;
        t = nodes[t].right;
      }
    }
    while (count > 0 && !stack.empty()) {
      const Index t = stack.back();
      stack.pop_back();
      f(self.nodes_[t].line);
      --count;
      for (Index u = nodes[t].right; u != nil; u = nodes[u].left) stack.push_back(u);
    }
  }

  struct Node {
    Line line;
    Index left = nil;
    Index right = nil;
    std::size_t size = 0;
    std::uint32_t priority = 0;
  };

  [[nodiscard]] Index find(std::size_t pos) const;
  [[nodiscard]] Index make(Line line);
  // A seed from the system's entropy: a client that could predict the priorities could choose
  // where each line lands so as to grow the tree into a chain.
  [[nodiscard]] static std::uint64_t fresh_seed();
  void pull(Index t) {
    nodes_[t].size = 1 + nodes_[nodes_[t].left].size + nodes_[nodes_[t].right].size;
  }
  void split(Index t, std::size_t k, Index& left, Index& right);
  [[nodiscard]] Index merge(Index a, Index b);
  void collect(Index t, std::vector<Index>& out) const;
  // A tree of the unlinked nodes `made`, in their order.
  [[nodiscard]] Index build(const std::vector<Index>& made);

  std::vector<Node> nodes_ = std::vector<Node>(1);
  std::vector<Index> free_;
  Index root_ = nil;
  std::uint64_t seed_ = fresh_seed();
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
  LineSeq lines;
  // For a line number whose line was changed in place earlier in this call: its hash as the
  // call began, so the caller's original address still verifies as a lone address. Ordered, so
  // that a shift drops the entries past it without visiting the others.
  std::map<std::uint64_t, std::uint16_t> call_start_map;
  // No line from this position on has a call-start, and no entry of the map names a line past
  // it: a shift clears only the lines below it, not every line after the shift.
  std::size_t call_starts_below = 0;
  std::set<std::uint64_t> deleted;  // origins of removed lines
  std::size_t marked = 0;           // lines whose mark is set
  std::uint64_t sw = 0;             // indent width of > and <
  // The hash of every line as the call began, by its number then: a line still unmodified at
  // the end has its text, and so this hash.
  std::vector<std::uint16_t> origin_hashes;

  Engine(std::vector<std::string> texts, std::uint64_t sw);
  // The same, each line copied once from the caller's text.
  [[nodiscard]] static Engine from_views(std::span<const std::string_view> texts, std::uint64_t sw);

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
  // `before` holds the window's lines as they were; none when the command rotated the window,
  // which put its old line i `rotation` positions further on, wrapping round.
  template <class Texts>
  void load(Texts&& texts);
  void update_call_starts(const std::vector<Line>& before, std::optional<std::size_t> rotation,
                          const Window& window, std::size_t old_size, const parse::Command& cmd,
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
