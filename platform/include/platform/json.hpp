// JSON values, the parser and the two writers.
//
// Objects keep their members in insertion order (setting a new key appends; removing swaps the
// last member into the hole). Numbers keep the exact text they were read from ("1.50", "-0",
// 30-digit integers); numbers made in code get their shortest text that reads back, a whole
// double with ".0". Equality ignores the member order of objects.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

// ---------------------------------------------------------------------------------------------
// Errors

// Every failure of this layer. Syntax codes carry fixed texts; the data codes carry a text made
// when the error is raised ("missing field `ops`").
enum class ErrorCode : std::uint8_t {
  eof_value,                     // "EOF while parsing a value"
  eof_object,                    // "EOF while parsing an object"
  eof_list,                      // "EOF while parsing a list"
  eof_string,                    // "EOF while parsing a string"
  expected_value,                // "expected value"
  expected_ident,                // "expected ident"
  expected_colon,                // "expected `:`"
  expected_list_comma_or_end,    // "expected `,` or `]`"
  expected_object_comma_or_end,  // "expected `,` or `}`"
  key_must_be_string,            // "key must be a string"
  trailing_characters,           // "trailing characters"
  trailing_comma,                // "trailing comma"
  invalid_escape,                // "invalid escape"
  invalid_number,                // "invalid number"
  number_out_of_range,           // "number out of range"
  invalid_unicode_code_point,    // "invalid unicode code point"
  control_character,             // "control character (\u0000-\u001F) found while parsing a string"
  lone_leading_surrogate,        // "lone leading surrogate in hex escape"
  unexpected_end_of_hex_escape,  // "unexpected end of hex escape"
  recursion_limit,               // "recursion limit exceeded"
  // Data errors: the text is filled in.
  missing_field,
  duplicate_field,
  unknown_field,
  unknown_variant,
  invalid_type,
  invalid_value,
  invalid_length,
  query,  // a query string that does not fit its record
};

// The fixed text of a syntax code; empty for the data codes.
std::string_view message_of(ErrorCode code) noexcept;

class Error {
 public:
  Error() = default;
  explicit Error(ErrorCode code) : code_(code), text_(message_of(code)) {}
  Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}

  ErrorCode code() const noexcept { return code_; }
  // The text without a position, e.g. "EOF while parsing an object".
  const std::string& message() const noexcept { return text_; }
  bool has_position() const noexcept { return line_ != 0; }
  std::size_t line() const noexcept { return line_; }  // 1-based; 0 when unknown
  std::size_t column() const noexcept { return column_; }
  void set_position(std::size_t line, std::size_t column) noexcept {
    line_ = line;
    column_ = column;
  }
  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_ = ErrorCode::expected_value;
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// ---------------------------------------------------------------------------------------------
// Numbers

// The shortest decimal text that reads back to `d`; a whole number gets ".0"; the exponent form
// ("1e16", "1e-7") is used only outside 1e-5 <= |d| < 1e16. Non-finite values give "null".
std::string format_double(double d);

// A JSON number, held as its text.
class Number {
 public:
  Number() : text_("0") {}
  template <std::signed_integral T>
  Number(T v) : Number(static_cast<std::int64_t>(v), 0) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Number(T v) : Number(static_cast<std::uint64_t>(v), 0u) {}
  explicit Number(double d) : text_(format_double(d)) {}

  // Takes `text` as the number's text unchecked; the parser uses it for what it has validated.
  static Number from_text_unchecked(std::string text) {
    Number n;
    n.text_ = std::move(text);
    return n;
  }
  // Takes `text` when it is one complete JSON number.
  static std::optional<Number> from_text(std::string_view text);

  const std::string& text() const noexcept { return text_; }
  // Written without fraction or exponent ("12", "-0", a 30-digit integer).
  bool is_integer() const noexcept;
  std::optional<std::int64_t> as_int64() const noexcept;
  std::optional<std::uint64_t> as_uint64() const noexcept;
  double as_double() const noexcept;  // nearest double; huge values give +-infinity

  // Equal when both read as the same unsigned, signed or floating value (1.50 == 1.5, 1 != 1.0).
  friend bool operator==(const Number& a, const Number& b) noexcept;

 private:
  Number(std::int64_t v, int);
  Number(std::uint64_t v, unsigned);
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Values

class Value;
class Object;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Member;

// An object: members in insertion order. Lookups are linear (objects here are small); the parser
// keeps large objects fast with its own index while reading.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  Member& operator[](std::size_t i) noexcept;  // by position
  const Member& operator[](std::size_t i) const noexcept;

  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Position of `key`, or npos.
  std::size_t index_of(std::string_view key) const noexcept;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Sets `key`: an existing member keeps its position and takes the new value; a new key goes to
  // the end. Returns the stored value.
  Value& set(std::string key, Value value);
  // The member's value, inserting null at the end when missing.
  Value& operator[](std::string_view key);
  // Appends without looking for an existing key: for building objects whose keys are distinct.
  Value& push_back(std::string key, Value value);
  // Removes `key`: the last member moves into its place. Returns the removed value.
  std::optional<Value> remove(std::string_view key);
  // Removes `key` keeping the order of the others.
  std::optional<Value> remove_ordered(std::string_view key);
  void reserve(std::size_t n);
  void clear() noexcept;

  // Same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b) noexcept;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  // The constructors are defined after Member, which destroying an Object needs.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>) Value(T v);
  Value(double d);  // non-finite values become null
  Value(Number n) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  static Value array();
  static Value object();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept { return kind() == Kind::number; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed views: empty (or null) when the value is of another kind.
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::string_view> as_string() const noexcept;
  std::optional<std::int64_t> as_int64() const noexcept;    // integers in range only
  std::optional<std::uint64_t> as_uint64() const noexcept;  // integers in range only
  std::optional<double> as_double() const noexcept;         // any number
  const Number* if_number() const noexcept { return std::get_if<Number>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // Object member lookup; null pointer when this is no object or has no such member.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Array element; null pointer when this is no array or `i` is out of range.
  const Value* at(std::size_t i) const noexcept;

  // Object member access for building: a null value becomes an empty object first; a missing
  // key is appended as null. Calling it on another kind is a programming error (it asserts).
  Value& operator[](std::string_view key);
  // Appends to an array; a null value becomes an empty array first (asserts on other kinds).
  Value& push_back(Value v);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Value::Value(T v) : v_(Number(v)) {}
inline Value::Value(Number n) noexcept : v_(std::move(n)) {}
inline Value::Value(std::string s) noexcept : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}
inline Value Value::array() {
  return Value(Array{});
}
inline Value Value::object() {
  return Value(Object{});
}

// Kind name as used in messages: "null", "boolean", "number", "string", "array", "object".
std::string_view kind_name(Kind k) noexcept;

// ---------------------------------------------------------------------------------------------
// Reading

struct ParseOptions {
  // Containers nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = 512;
};

// Exactly one JSON value: UTF-8, white space around it allowed, anything after it is "trailing
// characters". Errors carry the line and column where reading stopped. Duplicate keys keep the
// first position and the last value.
[[nodiscard]] Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Writing

// Appends `s` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx (lowercase),
// everything else ("/", DEL, non-ASCII) as it is.
void write_string(std::string& out, std::string_view s);
// Compact: no white space, members in insertion order, numbers as their text.
void write(std::string& out, const Value& v);
// The same bytes as `write` of the object wrapped in a Value, without copying it into one.
void write_object(std::string& out, const Object& o);
[[nodiscard]] std::string to_string(const Value& v);

struct PrettyOptions {
  std::size_t indent = 1;     // blanks per nesting level
  bool sort_keys = true;      // members in byte order of their keys (the value is not changed)
  bool final_newline = true;  // one line feed after the value
};
// Indented: "{}" and "[]" when empty, otherwise one member or element per line, `"key": value`,
// the closing bracket on its own line at the parent's indent.
void write_pretty(std::string& out, const Value& v, const PrettyOptions& options = {});
[[nodiscard]] std::string to_pretty_string(const Value& v, const PrettyOptions& options = {});
// The stored notebook form: keys sorted by bytes, one blank per level, a final line feed.
[[nodiscard]] inline std::string to_notebook_text(const Value& v) {
  return to_pretty_string(v, PrettyOptions{});
}

}  // namespace platform::json
