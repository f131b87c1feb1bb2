// The cursor over JSON text shared by the value parser and the typed readers.
//
// Positions follow one rule so every message points where reading stopped: `error` reports the
// current offset (what was consumed), `peek_error` one byte further (the byte looked at).
// A column counts the bytes since the last line feed.
#pragma once

#include "text_block.hpp"

#include <platform/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json::detail {

class TextReader {
 public:
  TextReader(std::string_view text, std::size_t max_depth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  int peek() const noexcept { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() noexcept { ++p_; }
  int skip_ws() noexcept {
    if (end_ - p_ >= 2) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c > ' ') return c;
      const auto next = static_cast<unsigned char>(p_[1]);
      if (c == ' ' && next > ' ') {  // the blank after a colon
        ++p_;
        return next;
      }
    }
    return skip_ws_run();
  }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

  Error error(ErrorCode c) const { return at(Error(c), offset()); }
  Error peek_error(ErrorCode c) const { return at(Error(c), peek_offset()); }
  // Gives `e` the current position unless it has one.
  void locate(Error& e) const {
    if (!e.has_position()) e = at(std::move(e), offset());
  }

  // One value of any kind at the cursor (leading white space skipped).
  bool parse_value(Value& out, Error& e);
  // The rest of a string whose opening quote was consumed.
  bool parse_string(std::string& out, Error& e);
  // The same, checked as parse_string checks it, with the same errors at the same places, but
  // kept nowhere: for strings nobody takes.
  bool skip_string(Error& e);
  // The same into a value's text, kept in the reader's arena.
  bool parse_text(String& out, Error& e);
  // parse_text's way for a string it does not take: parse_string from `start`, which reports
  // the string's fault where it is.
  bool parse_text_slowly(const char* start, String& out, Error& e);
  bool parse_long_text(String& out, Error& e);
  // The rest of a number whose first byte is at the cursor ('-' included); the text read.
  bool scan_number(std::string_view& text, Error& e);
  // The rest of a literal whose first byte was consumed ("ull" of null).
  bool parse_ident(std::string_view rest, Error& e);
  // After the top-level value: only white space may follow.
  bool finish(Error& e);

  // Nesting accounting for containers: call `enter` with the cursor on the opening bracket.
  bool enter(Error& e) {
    if (++depth_ > max_depth_) {
      e = peek_error(ErrorCode::recursion_limit);
      return false;
    }
    return true;
  }
  void leave() noexcept { --depth_; }

 private:
  std::size_t peek_offset() const noexcept {
    std::size_t o = offset() + 1, n = static_cast<std::size_t>(end_ - begin_);
    return o < n ? o : n;
  }
  Error at(Error e, std::size_t offset) const;
  // skip_ws past a run that starts with white space (a line feed and an indent, often).
  int skip_ws_run() noexcept;
  // The rest of a string into `out`, or checked only when `out` is null.
  bool string_rest(std::string* out, Error& e);
  bool parse_escape(std::string& out, Error& e);
  bool hex4(unsigned& v, Error& e);
  bool parse_array(Value& out, Error& e);
  bool parse_object(Value& out, Error& e);
  // Unescapes the escape at `s` (before `end`) into `d`, moving both; false on any fault.
  static bool unescape_one(const char*& s, const char* end, char*& d) noexcept;
  // Decodes the string text from here onto `out`, stopping at its closing quote or at anything
  // else but plain text and valid escapes; the caller goes on from there.
  void decode_long(std::string& out, bool& non_ascii);
  std::size_t rest() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  // `out` emptied and marked `kind`, for the caller to construct that member in place.
  static Value& reset(Value& out, Kind kind) noexcept;
  // Moves the elements of `stack` from `base` on into `slots`, stored in the arena.
  template <class T>
  void settle(Slots<T>& slots, std::vector<T>& stack, std::size_t base);
  // Marks container `v` whole when everything taken from the arena since `start` (its tree and
  // its storage) lies in the present block.
  void note_whole(Value& v, TextArena::Mark start) noexcept;

  // Elements and members of the containers being read, moved into exactly sized containers
  // when each closes: fewer allocations than growing every array and object.
  std::vector<Value> values_;
  std::vector<Member> members_;
  TextArena arena_;

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
};

}  // namespace platform::json::detail
