// JSON values, the parser and the two writers.
//
// Objects keep their members in insertion order (setting a new key appends; removing swaps the
// last member into the hole). Numbers keep the exact text they were read from ("1.50", "-0",
// 30-digit integers); numbers made in code get their shortest text that reads back, a whole
// double with ".0". Equality ignores the member order of objects.
//
// Storage: the parser puts a document's long texts, object members and array elements into a few
// large blocks, shared by reference count, instead of one allocation per node. Every part of a
// document owns what it uses: it can be moved or copied out, to another thread too, and outlives
// the document. A value moved from is null.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

namespace detail {
struct TextBlock;
class TextArena;
class TextReader;
struct Teardown;
// As std::vector tells iterators from counts (a concept would look at incomplete types).
template <class It>
using RequireInputIterator =
    std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<It>::iterator_category,
                                           std::input_iterator_tag>>;
}  // namespace detail

// The text of object keys, strings and numbers: immutable bytes, NUL-terminated. Up to 23 bytes
// live inline; longer texts live in reference-counted blocks, so a copy shares them instead of
// copying. The parser packs the texts of a document into a few large blocks; a text keeps its
// block alive wherever the value holding it is moved or copied.
class String {
 public:
  static constexpr std::size_t inline_capacity = 23;

  String() noexcept { set_inline_empty(); }
  String(std::string_view s) { assign_view(s); }
  String(const char* s) { assign_view(std::string_view(s)); }
  explicit String(const std::string& s) { assign_view(s); }
  // Long texts keep the string's own buffer instead of copying it.
  explicit String(std::string&& s);
  String(const String& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    if (shared()) retain();
  }
  String(String&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.set_inline_empty();
  }
  String& operator=(const String& o) noexcept {
    if (this != &o) {
      String copy(o);
      swap(copy);
    }
    return *this;
  }
  String& operator=(String&& o) noexcept {
    String moved(std::move(o));
    swap(moved);
    return *this;
  }
  String& operator=(std::string_view s) { return *this = String(s); }
  String& operator=(const char* s) { return *this = String(s); }
  ~String() {
    if (shared()) release();
  }
  void swap(String& o) noexcept {
    unsigned char t[sizeof raw_];
    std::memcpy(t, raw_, sizeof raw_);
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memcpy(o.raw_, t, sizeof raw_);
  }

  const char* data() const noexcept {
    if (!shared()) return reinterpret_cast<const char*>(raw_);
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  std::size_t size() const noexcept {
    if (!shared()) return inline_capacity - raw_[kTag];
    std::uint32_t n;
    std::memcpy(&n, raw_ + kSize, sizeof n);
    return n != kBigSize ? n : big_size();
  }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }

  // The read-only lookups of std::string, for code written against it.
  static constexpr std::size_t npos = std::string_view::npos;
  std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find(s, pos);
  }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = npos) const noexcept {
    return view().rfind(s, pos);
  }
  std::size_t rfind(char c, std::size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  std::size_t find_first_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_of(s, pos);
  }
  std::size_t find_last_of(std::string_view s, std::size_t pos = npos) const noexcept {
    return view().find_last_of(s, pos);
  }
  std::string substr(std::size_t pos = 0, std::size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  friend bool operator==(const String& a, const String& b) noexcept {
    // Inline texts keep their unused bytes zero, so equal inline texts have equal bytes.
    if (!a.shared() && !b.shared()) return std::memcmp(a.raw_, b.raw_, sizeof a.raw_) == 0;
    return a.view() == b.view();
  }
  friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const String& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept {
    // Every text has eight bytes to read at data(): an inline one is padded with zeros, and one
    // in a block is longer. Keys mostly differ within them.
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data(), 8);
      std::memcpy(&y, b.data(), 8);
      if (x != y) return __builtin_bswap64(x) <=> __builtin_bswap64(y);
    }
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const String& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const String& s);

 private:
  friend class detail::TextArena;
  friend class detail::TextReader;
  friend struct detail::Teardown;
  // Layout: inline, the bytes, a NUL and zeros, and in the last byte inline_capacity - size (so
  // a text of 23 bytes ends in the NUL it needs); shared, the data pointer, the block, the size
  // and kShared in the last byte.
  static constexpr std::size_t kBlock = 8, kSize = 16, kTag = 23;
  static constexpr unsigned char kShared = 0xFF;
  static constexpr std::uint32_t kBigSize = 0xFFFFFFFF;  // the size is in the block

  // Takes over one reference to `block`, whose bytes hold the text at `data`.
  String(detail::TextBlock* block, const char* data, std::size_t size) noexcept {
    set_shared(block, data, size);
  }
  bool shared() const noexcept { return raw_[kTag] == kShared; }
  void set_inline_empty() noexcept {
    std::memset(raw_, 0, sizeof raw_);
    raw_[kTag] = inline_capacity;
  }
  void set_inline(std::string_view s) noexcept {
    std::memset(raw_, 0, sizeof raw_);
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    raw_[kTag] = static_cast<unsigned char>(inline_capacity - s.size());
  }
  // Inline from `src`, of which 24 bytes may be read.
  void set_inline_padded(const char* src, std::size_t size) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      // Whole words, so that reading them back is not held up by narrower stores.
      auto low_bytes = [](std::size_t total, std::size_t from) -> std::uint64_t {
        const std::size_t k = total > from ? total - from : 0;
        return k >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1;
      };
      std::uint64_t w0, w1, w2;
      std::memcpy(&w0, src, 8);
      std::memcpy(&w1, src + 8, 8);
      std::memcpy(&w2, src + 16, 8);
      w0 &= low_bytes(size, 0);
      w1 &= low_bytes(size, 8);
      w2 = (w2 & low_bytes(size, 16) & (~std::uint64_t{0} >> 8)) |
           static_cast<std::uint64_t>(inline_capacity - size) << 56;
      std::memcpy(raw_, &w0, 8);
      std::memcpy(raw_ + 8, &w1, 8);
      std::memcpy(raw_ + 16, &w2, 8);
    } else {
      set_inline(std::string_view(src, size));
    }
  }
  void set_shared(detail::TextBlock* block, const char* data, std::size_t size) noexcept {
    std::memcpy(raw_, &data, sizeof data);
    std::memcpy(raw_ + kBlock, &block, sizeof block);
    const std::uint32_t n = size < kBigSize ? static_cast<std::uint32_t>(size) : kBigSize;
    if constexpr (std::endian::native == std::endian::little) {
      const std::uint64_t w = n | static_cast<std::uint64_t>(kShared) << 56;
      std::memcpy(raw_ + kSize, &w, sizeof w);
    } else {
      std::memcpy(raw_ + kSize, &n, sizeof n);
      raw_[kTag] = kShared;
    }
  }
  // Drops the text held, before setting another in place.
  void reset() noexcept {
    if (shared()) release();
  }
  detail::TextBlock* block() const noexcept {
    detail::TextBlock* b;
    std::memcpy(&b, raw_ + kBlock, sizeof b);
    return b;
  }
  void assign_view(std::string_view s) {
    if (s.size() <= inline_capacity)
      set_inline(s);
    else
      assign_long(s);
  }
  void assign_long(std::string_view s);
  std::size_t big_size() const noexcept;
  void retain() const noexcept;
  void release() noexcept;

  alignas(8) unsigned char raw_[24];
};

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
  static Number from_text_unchecked(std::string_view text) { return Number(String(text)); }
  static Number from_text_unchecked(String text) noexcept { return Number(std::move(text)); }
  // Takes `text` when it is one complete JSON number.
  static std::optional<Number> from_text(std::string_view text);

  std::string_view text() const noexcept { return text_.view(); }
  // Written without fraction or exponent ("12", "-0", a 30-digit integer).
  bool is_integer() const noexcept;
  std::optional<std::int64_t> as_int64() const noexcept;
  std::optional<std::uint64_t> as_uint64() const noexcept;
  // The nearest double (correctly rounded, however long the text); beyond the largest double
  // +-infinity, below the smallest +-0.
  double as_double() const noexcept;

  // Equal when both read as the same unsigned, signed or floating value (1.50 == 1.5, 1 != 1.0).
  friend bool operator==(const Number& a, const Number& b) noexcept;

 private:
  friend struct detail::Teardown;
  friend class detail::TextReader;
  explicit Number(String text) noexcept : text_(std::move(text)) {}
  Number(std::int64_t v, int);
  Number(std::uint64_t v, unsigned);
  String text_;
};

// The nearest double to a JSON number's text (see Number::as_double).
double number_text_to_double(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------------
// Values

class Value;
class Object;
class Array;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Member;

namespace detail {

// The members of an object or the elements of an array: storage of their own, or a part of one
// of the parser's blocks, on which they hold a reference (changing their number then moves them
// to storage of their own).
template <class T>
struct Slots {
  static constexpr std::size_t max_size = 0xFFFFFFFF;

  Slots() noexcept = default;
  Slots(Slots&& o) noexcept : data(o.data), size(o.size), cap(o.cap), block(o.block) {
    o.data = nullptr;
    o.size = o.cap = 0;
    o.block = nullptr;
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  Slots& operator=(Slots&&) = delete;
  ~Slots();  // ends the elements and gives back the storage

  void swap(Slots& o) noexcept {
    std::swap(data, o.data);
    std::swap(size, o.size);
    std::swap(cap, o.cap);
    std::swap(block, o.block);
  }
  // Copies of `o`'s elements into these empty slots.
  void copy_from(const Slots& o);
  void reserve(std::size_t n) {
    if (n > cap) relocate(n);
  }
  // Opens `gap` uninitialised places at `at` and returns their start.
  T* open(std::size_t at, std::size_t gap);
  // Storage of their own for `n` elements, the present ones moved there leaving a gap of `gap`
  // uninitialised places at `at`.
  void relocate(std::size_t n, std::size_t at = 0, std::size_t gap = 0);
  // Ends the elements from `from` on.
  void end_from(std::size_t from) noexcept;
  // Gives back the storage; the elements are already ended.
  void free() noexcept;

  T* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t cap = 0;
  TextBlock* block = nullptr;  // the parser's block holding `data`, or null when own
};

}  // namespace detail

// An object: members in insertion order. Lookups are linear (objects here are small); the parser
// keeps large objects fast with its own index while reading. A parsed object keeps its members
// in one of the parser's blocks; changing its size moves them to storage of its own.
class Object {
 public:
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept = default;
  Object(std::initializer_list<Member> members);
  Object(const Object& o);
  Object(Object&& o) noexcept = default;
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;

  std::size_t size() const noexcept { return m_.size; }
  bool empty() const noexcept { return m_.size == 0; }
  iterator begin() noexcept { return m_.data; }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return m_.data; }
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
  template <class K>
  requires std::constructible_from<String, K&&> Value& set(K&& key, Value value);
  // The member's value, inserting null at the end when missing.
  Value& operator[](std::string_view key);
  // Appends without looking for an existing key: for building objects whose keys are distinct.
  template <class K>
  requires std::constructible_from<String, K&&> Value& push_back(K&& key, Value value);
  // Removes `key`: the last member moves into its place. Returns the removed value.
  std::optional<Value> remove(std::string_view key);
  // Removes the member at position `i` (below size()) as remove does: the last member moves into
  // its place. For callers that keep their own index of the keys.
  Value remove_at(std::size_t i);
  // Removes `key` keeping the order of the others.
  std::optional<Value> remove_ordered(std::string_view key);
  void reserve(std::size_t n);
  void clear() noexcept;

  // Same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b) noexcept;

 private:
  friend struct detail::Teardown;
  friend class detail::TextReader;
  Value& set_key(String key, Value value);
  Value& push_back_key(String key, Value value);

  detail::Slots<Member> m_;
};

// An array: the interface of std::vector<Value>. A parsed array keeps its elements in one of the
// parser's blocks; changing its size moves them to storage of its own.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept = default;
  Array(std::initializer_list<Value> values);
  template <class It, class = detail::RequireInputIterator<It>>
  Array(It first, It last);
  explicit Array(std::size_t n);
  Array(std::size_t n, const Value& v);
  Array(const Array& o);
  Array(Array&& o) noexcept = default;
  Array& operator=(const Array& o);
  Array& operator=(Array&& o) noexcept;
  Array& operator=(std::initializer_list<Value> values);

  std::size_t size() const noexcept { return e_.size; }
  bool empty() const noexcept { return e_.size == 0; }
  std::size_t capacity() const noexcept { return e_.cap; }
  std::size_t max_size() const noexcept { return detail::Slots<Value>::max_size; }
  void reserve(std::size_t n) { e_.reserve(n); }
  void shrink_to_fit() noexcept {}

  // Element access.
  Value& operator[](std::size_t i) noexcept;
  const Value& operator[](std::size_t i) const noexcept;
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() noexcept;
  const Value& front() const noexcept;
  Value& back() noexcept;
  const Value& back() const noexcept;
  Value* data() noexcept { return e_.data; }
  const Value* data() const noexcept { return e_.data; }

  iterator begin() noexcept { return e_.data; }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return e_.data; }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  const_reverse_iterator crend() const noexcept { return rend(); }

  void clear() noexcept;
  void push_back(const Value& v);
  void push_back(Value&& v);
  template <class... A>
  Value& emplace_back(A&&... args);
  void pop_back() noexcept;
  iterator insert(const_iterator pos, const Value& v);
  iterator insert(const_iterator pos, Value&& v);
  iterator insert(const_iterator pos, std::size_t n, const Value& v);
  template <class It, class = detail::RequireInputIterator<It>>
  iterator insert(const_iterator pos, It first, It last);
  iterator insert(const_iterator pos, std::initializer_list<Value> values);
  template <class... A>
  iterator emplace(const_iterator pos, A&&... args);
  iterator erase(const_iterator pos);
  iterator erase(const_iterator first, const_iterator last);
  void resize(std::size_t n);
  void resize(std::size_t n, const Value& v);
  template <class It, class = detail::RequireInputIterator<It>>
  void assign(It first, It last) {
    *this = Array(first, last);
  }
  void assign(std::size_t n, const Value& v);
  void assign(std::initializer_list<Value> values) { *this = Array(values); }
  void swap(Array& o) noexcept { e_.swap(o.e_); }

  friend bool operator==(const Array& a, const Array& b) noexcept;

 private:
  friend struct detail::Teardown;
  friend class detail::TextReader;

  detail::Slots<Value> e_;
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
  Value(std::string s);
  Value(String s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(const Value& o);
  Value(Value&& o) noexcept;  // leaves `o` null
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (kind_ > Kind::boolean) destroy();
  }

  static Value array();
  static Value object();

  Kind kind() const noexcept { return kind_; }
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
  const Number* if_number() const noexcept { return is_number() ? &n_ : nullptr; }
  const String* if_string() const noexcept { return is_string() ? &s_ : nullptr; }
  String* if_string() noexcept { return is_string() ? &changed().s_ : nullptr; }
  const Array* if_array() const noexcept { return is_array() ? &a_ : nullptr; }
  Array* if_array() noexcept { return is_array() ? &changed().a_ : nullptr; }
  const Object* if_object() const noexcept { return is_object() ? &o_ : nullptr; }
  Object* if_object() noexcept { return is_object() ? &changed().o_ : nullptr; }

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
  friend struct detail::Teardown;
  friend class detail::TextReader;
  void destroy() noexcept;
  void construct_from(Value&& o) noexcept;
  // Every way to change what this value holds passes here: what the parser noted about it no
  // longer holds. Readers on several threads may pass here at once (a non-const find under a
  // shared lock), hence the atomic access.
  Value& changed() noexcept {
    std::atomic_ref<std::uint8_t> whole(whole_);
    if (whole.load(std::memory_order_relaxed) != 0) whole.store(0, std::memory_order_relaxed);
    return *this;
  }

  union {
    bool b_;
    Number n_;
    String s_;
    Array a_;
    Object o_;
  };
  Kind kind_;
  // Set by the parser on a container whose whole tree, untouched since, holds `whole_refs_`
  // references to the block of the container's own storage and none elsewhere: it is given back
  // without visiting the tree.
  std::uint8_t whole_ = 0;
  std::uint32_t whole_refs_ = 0;
};

struct Member {
  String key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept : b_(false), kind_(Kind::null) {}
inline Value::Value(std::nullptr_t) noexcept : b_(false), kind_(Kind::null) {}
inline Value::Value(bool b) noexcept : b_(b), kind_(Kind::boolean) {}
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Value::Value(T v)
    : n_(v), kind_(Kind::number) {}
inline Value::Value(Number n) noexcept : n_(std::move(n)), kind_(Kind::number) {}
inline Value::Value(std::string s) : s_(std::move(s)), kind_(Kind::string) {}
inline Value::Value(String s) noexcept : s_(std::move(s)), kind_(Kind::string) {}
inline Value::Value(std::string_view s) : s_(s), kind_(Kind::string) {}
inline Value::Value(const char* s) : s_(s), kind_(Kind::string) {}
inline Value::Value(Array a) noexcept : a_(std::move(a)), kind_(Kind::array) {}
inline Value::Value(Object o) noexcept : o_(std::move(o)), kind_(Kind::object) {}
inline Value::Value(Value&& o) noexcept {
  construct_from(std::move(o));
}
inline Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // `o` may live inside this value: take it out before letting go of the old content.
    Value taken(std::move(o));
    if (kind_ > Kind::boolean) destroy();
    construct_from(std::move(taken));
  }
  return *this;
}
inline void Value::construct_from(Value&& o) noexcept {
  kind_ = o.kind_;
  whole_ = o.whole_;
  whole_refs_ = o.whole_refs_;
  switch (kind_) {
    case Kind::null:
    case Kind::boolean:
      b_ = o.b_;
      break;
    case Kind::number:
      new (&n_) Number(std::move(o.n_));
      break;
    case Kind::string:
      new (&s_) String(std::move(o.s_));
      break;
    case Kind::array:
      new (&a_) Array(std::move(o.a_));
      break;
    case Kind::object:
      new (&o_) Object(std::move(o.o_));
      break;
  }
  // What is left in `o` holds nothing to release: it becomes null without its destructor.
  o.kind_ = Kind::null;
}
template <class It, class>
Array::Array(It first, It last) {
  if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                  typename std::iterator_traits<It>::iterator_category>)
    reserve(static_cast<std::size_t>(std::distance(first, last)));
  for (; first != last; ++first) emplace_back(*first);
}
inline Value& Array::operator[](std::size_t i) noexcept {
  return e_.data[i];
}
inline const Value& Array::operator[](std::size_t i) const noexcept {
  return e_.data[i];
}
inline Value& Array::front() noexcept {
  return e_.data[0];
}
inline const Value& Array::front() const noexcept {
  return e_.data[0];
}
inline Value& Array::back() noexcept {
  return e_.data[e_.size - 1];
}
inline const Value& Array::back() const noexcept {
  return e_.data[e_.size - 1];
}
inline Array::iterator Array::end() noexcept {
  return e_.data + e_.size;
}
inline Array::const_iterator Array::end() const noexcept {
  return e_.data + e_.size;
}
template <class... A>
Value& Array::emplace_back(A&&... args) {
  // Built before the elements may move: `args` can refer to one of them.
  Value v(std::forward<A>(args)...);
  return *new (e_.open(e_.size, 1)) Value(std::move(v));
}
template <class It, class>
Array::iterator Array::insert(const_iterator pos, It first, It last) {
  const auto at = static_cast<std::size_t>(pos - e_.data);
  Array values(first, last);  // the range may lie in this array
  Value* gap = e_.open(at, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) new (gap + i) Value(std::move(values[i]));
  return e_.data + at;
}
template <class... A>
Array::iterator Array::emplace(const_iterator pos, A&&... args) {
  const auto at = static_cast<std::size_t>(pos - e_.data);
  Value v(std::forward<A>(args)...);
  new (e_.open(at, 1)) Value(std::move(v));
  return e_.data + at;
}

inline Object::iterator Object::end() noexcept {
  return m_.data + m_.size;
}
inline Object::const_iterator Object::end() const noexcept {
  return m_.data + m_.size;
}
inline Member& Object::operator[](std::size_t i) noexcept {
  return m_.data[i];
}
inline const Member& Object::operator[](std::size_t i) const noexcept {
  return m_.data[i];
}
template <class K>
requires std::constructible_from<String, K&&> Value& Object::set(K&& key, Value value) {
  return set_key(String(std::forward<K>(key)), std::move(value));
}
template <class K>
requires std::constructible_from<String, K&&> Value& Object::push_back(K&& key, Value value) {
  return push_back_key(String(std::forward<K>(key)), std::move(value));
}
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
// A value in a test's failure message, as its compact JSON text: GoogleTest finds these by name,
// and would otherwise show the bytes of the object.
void PrintTo(const Value& v, std::ostream* os);
void PrintTo(const Object& o, std::ostream* os);
void PrintTo(const Array& a, std::ostream* os);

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
