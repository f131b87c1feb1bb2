// Values, numbers, objects and the error type.
#include "text_block.hpp"

#include <platform/decimal.hpp>
#include <platform/json.hpp>
#include <platform/json_text.hpp>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace platform::json {

// ---------------------------------------------------------------------------------------------
// Errors

std::string_view message_of(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::eof_value:
      return "EOF while parsing a value";
    case ErrorCode::eof_object:
      return "EOF while parsing an object";
    case ErrorCode::eof_list:
      return "EOF while parsing a list";
    case ErrorCode::eof_string:
      return "EOF while parsing a string";
    case ErrorCode::expected_value:
      return "expected value";
    case ErrorCode::expected_ident:
      return "expected ident";
    case ErrorCode::expected_colon:
      return "expected `:`";
    case ErrorCode::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case ErrorCode::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case ErrorCode::key_must_be_string:
      return "key must be a string";
    case ErrorCode::trailing_characters:
      return "trailing characters";
    case ErrorCode::trailing_comma:
      return "trailing comma";
    case ErrorCode::invalid_escape:
      return "invalid escape";
    case ErrorCode::invalid_number:
      return "invalid number";
    case ErrorCode::number_out_of_range:
      return "number out of range";
    case ErrorCode::invalid_unicode_code_point:
      return "invalid unicode code point";
    case ErrorCode::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case ErrorCode::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case ErrorCode::recursion_limit:
      return "recursion limit exceeded";
    default:
      return {};
  }
}

std::string Error::to_string() const {
  if (!has_position()) return text_;
  std::string s = text_;
  s += " at line ";
  s += std::to_string(line_);
  s += " column ";
  s += std::to_string(column_);
  return s;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.to_string());
}

// ---------------------------------------------------------------------------------------------
// Texts

// The layout the parser's arithmetic and the value's union are built around.
static_assert(sizeof(String) == 24 && sizeof(Value) == 32 && sizeof(Member) == 56);

namespace {
// Texts moved in from a std::string keep its buffer from this size on; shorter ones are copied
// into a block of their own, one allocation as the string itself had.
constexpr std::size_t kAdoptFrom = 4096;
}  // namespace

String::String(std::string&& s) {
  if (s.size() < kAdoptFrom) {
    assign_view(s);
    return;
  }
  auto* b = new detail::AdoptedBlock{};
  b->refs.store(1, std::memory_order_relaxed);
  b->kind = detail::TextBlock::adopted;
  b->text = std::move(s);
  b->size = b->text.size();
  set_shared(b, b->text.data(), b->size);
}

void detail::TextArena::append(String& text, std::string_view s) {
  if (s.empty()) return;
  const std::size_t total = text.size() + s.size();
  if (total <= String::inline_capacity) {
    char joined[String::inline_capacity];
    std::memcpy(joined, text.data(), text.size());
    std::memcpy(joined + text.size(), s.data(), s.size());
    text.set_inline(std::string_view(joined, total));
    return;
  }
  if (text.shared()) {
    TextBlock* b = text.block();
    if (b->kind == TextBlock::adopted && b->refs.load(std::memory_order_acquire) == 1) {
      auto* own = static_cast<AdoptedBlock*>(b);
      if (own->text.data() == text.data() && own->text.size() == text.size()) {
        own->text.append(s);  // grows geometrically
        own->size = own->text.size();
        text.set_shared(b, own->text.data(), own->size);
        return;
      }
    }
  }
  // A block of its own with room to grow; it replaces the text held.
  auto* b = new AdoptedBlock{};
  b->refs.store(1, std::memory_order_relaxed);
  b->kind = TextBlock::adopted;
  b->text.reserve(std::max(total * 2, kAdoptFrom));
  b->text.append(text.view());
  b->text.append(s);
  b->size = b->text.size();
  text.reset();
  text.set_shared(b, b->text.data(), b->size);
}

void append(String& text, std::string_view more) {
  detail::TextArena::append(text, more);
}

void String::assign_long(std::string_view s) {
  detail::TextBlock* b = detail::TextBlock::make(s.size() + 1, 1);
  b->size = s.size();
  std::memcpy(b->data(), s.data(), s.size());
  b->data()[s.size()] = '\0';
  set_shared(b, b->data(), s.size());
}

std::size_t String::big_size() const noexcept {
  return block()->size;
}

void String::retain() const noexcept {
  block()->refs.fetch_add(1, std::memory_order_relaxed);
}

void String::release() noexcept {
  detail::TextBlock* b = block();
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::TextBlock::destroy(b);
}

std::ostream& operator<<(std::ostream& os, const String& s) {
  return os << s.view();
}

// ---------------------------------------------------------------------------------------------
// Numbers

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  const ShortestDecimal dec = shortest_decimal(d);
  const std::string& digits = dec.digits;
  const int n = static_cast<int>(digits.size());
  const int kk = dec.exponent + 1;  // 10^(kk-1) <= |d| < 10^kk
  if (kk > -5 && kk <= 16) {
    std::string out = positional_text(dec);
    if (kk >= n) out += ".0";
    return out;
  }
  std::string out;
  if (dec.negative) out += '-';
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(dec.exponent);
  return out;
}

Number::Number(std::int64_t v, int) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  text_ = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

Number::Number(std::uint64_t v, unsigned) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  text_ = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

// Length of the JSON number at the start of `s`, or 0 when `s` does not start with one.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return 0;
  }
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return 0;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return 0;
  }
  return i;
}

// How serde-style readers classify a number: unsigned, negative signed, or floating.
struct Classified {
  enum { u64, i64, f64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

Classified classify(const Number& n) {
  Classified c{};
  if (n.is_integer()) {
    if (auto u = n.as_uint64()) {
      c.kind = Classified::u64;
      c.u = *u;
      return c;
    }
    if (auto i = n.as_int64()) {
      if (*i >= 0) {
        c.kind = Classified::u64;
        c.u = static_cast<std::uint64_t>(*i);
      } else {
        c.kind = Classified::i64;
        c.i = *i;
      }
      return c;
    }
  }
  c.kind = Classified::f64;
  c.d = n.as_double();
  return c;
}

}  // namespace

std::optional<Number> Number::from_text(std::string_view text) {
  if (text.empty() || number_length(text) != text.size()) return std::nullopt;
  return from_text_unchecked(text);
}

bool Number::is_integer() const noexcept {
  return text().find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> Number::as_int64() const noexcept {
  if (!is_integer()) return std::nullopt;
  const std::string_view t = text();
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Number::as_uint64() const noexcept {
  const std::string_view t = text();
  if (!is_integer() || t.empty() || t[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

double number_text_to_double(std::string_view text) noexcept {
  // std::from_chars rounds correctly however many digits there are; it only refuses results
  // beyond the range of double, which are then +-infinity or +-0 by the number's magnitude.
  double v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc::result_out_of_range) return v;
  const bool negative = b < e && *b == '-';
  if (negative) ++b;
  // The power of ten of the first significant digit: at least 0 means |x| >= 1, an overflow.
  long long lead = 0;  // digits before the point, or minus the zeros after it
  const char* p = b;
  while (p < e && *p == '0') ++p;
  if (p < e && *p == '.') {
    ++p;
    while (p < e && *p == '0') ++p, --lead;
    // Nothing but zeros: zero whatever the exponent.
    if (p == e || *p < '1' || *p > '9') return negative ? -0.0 : 0.0;
  } else if (p == e || *p < '1' || *p > '9') {
    return negative ? -0.0 : 0.0;
  } else {
    while (p < e && *p >= '0' && *p <= '9') ++p, ++lead;
  }
  while (p < e && *p != 'e' && *p != 'E') ++p;
  long long exp = 0;
  if (p < e) {
    ++p;
    const bool minus = p < e && *p == '-';
    if (p < e && (*p == '-' || *p == '+')) ++p;
    for (; p < e && *p >= '0' && *p <= '9'; ++p)
      if (exp < 100000000) exp = exp * 10 + (*p - '0');
    if (minus) exp = -exp;
  }
  const double mag = lead + exp > 0 ? HUGE_VAL : 0.0;
  return negative ? -mag : mag;
}

double Number::as_double() const noexcept {
  return number_text_to_double(text());
}

bool operator==(const Number& a, const Number& b) noexcept {
  if (a.text() == b.text()) return true;
  Classified x = classify(a), y = classify(b);
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case Classified::u64:
      return x.u == y.u;
    case Classified::i64:
      return x.i == y.i;
    default:
      return x.d == y.d;
  }
}

// ---------------------------------------------------------------------------------------------
// Storage of objects and arrays

namespace detail {

template <class T>
Slots<T>::~Slots() {
  end_from(0);
  free();
}

template <class T>
void Slots<T>::end_from(std::size_t from) noexcept {
  for (std::size_t i = from; i < size; ++i) data[i].~T();
  if (from < size) size = static_cast<std::uint32_t>(from);
}

template <class T>
void Slots<T>::free() noexcept {
  if (block != nullptr) {
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) TextBlock::destroy(block);
    block = nullptr;
  } else if (data != nullptr) {
    ::operator delete(data);
  }
  data = nullptr;
  cap = 0;
}

template <class T>
void Slots<T>::copy_from(const Slots& o) {
  reserve(o.size);
  for (; size < o.size; ++size) new (data + size) T(o.data[size]);
}

template <class T>
void Slots<T>::relocate(std::size_t n, std::size_t at, std::size_t gap) {
  if (n > max_size) throw std::length_error("JSON container too large");
  auto* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
  for (std::size_t i = 0; i < size; ++i) {
    new (fresh + (i < at ? i : i + gap)) T(std::move(data[i]));
    data[i].~T();
  }
  const std::size_t count = size + gap;
  free();
  data = fresh;
  size = static_cast<std::uint32_t>(count);
  cap = static_cast<std::uint32_t>(n);
}

template <class T>
T* Slots<T>::open(std::size_t at, std::size_t gap) {
  if (gap == 0) return data + at;
  const std::size_t need = std::size_t{size} + gap;
  if (need > cap || block != nullptr) {
    relocate(std::max({need, 2 * std::size_t{cap}, std::size_t{4}}), at, gap);
  } else {
    for (std::size_t i = size; i-- > at;) {
      new (data + i + gap) T(std::move(data[i]));
      data[i].~T();
    }
    size = static_cast<std::uint32_t>(need);
  }
  return data + at;
}

template struct Slots<Member>;
template struct Slots<Value>;

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Objects

Object::Object(std::initializer_list<Member> members) {
  reserve(members.size());
  for (const Member& m : members) set_key(m.key, m.value);
}

Object::Object(const Object& o) {
  m_.copy_from(o.m_);
}

Object& Object::operator=(const Object& o) {
  if (this != &o) *this = Object(o);
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    Object taken(std::move(o));  // `o` may live inside this object
    m_.swap(taken.m_);
  }
  return *this;
}

std::size_t Object::index_of(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < m_.size; ++i)
    if (m_.data[i].key == key) return i;
  return npos;
}

Value* Object::find(std::string_view key) noexcept {
  std::size_t i = index_of(key);
  return i == npos ? nullptr : &m_.data[i].value;
}

const Value* Object::find(std::string_view key) const noexcept {
  std::size_t i = index_of(key);
  return i == npos ? nullptr : &m_.data[i].value;
}

Value& Object::set_key(String key, Value value) {
  std::size_t i = index_of(key);
  if (i != npos) {
    m_.data[i].value = std::move(value);
    return m_.data[i].value;
  }
  return push_back_key(std::move(key), std::move(value));
}

Value& Object::operator[](std::string_view key) {
  std::size_t i = index_of(key);
  if (i != npos) return m_.data[i].value;
  return push_back_key(String(key), Value());
}

Value& Object::push_back_key(String key, Value value) {
  Member* m = new (m_.open(m_.size, 1)) Member{std::move(key), std::move(value)};
  return m->value;
}

std::optional<Value> Object::remove(std::string_view key) {
  std::size_t i = index_of(key);
  if (i == npos) return std::nullopt;
  return remove_at(i);
}

Value Object::remove_at(std::size_t i) {
  Value v = std::move(m_.data[i].value);
  if (i + 1 != m_.size) m_.data[i] = std::move(m_.data[m_.size - 1]);
  m_.end_from(m_.size - 1);
  return v;
}

std::optional<Value> Object::remove_ordered(std::string_view key) {
  std::size_t i = index_of(key);
  if (i == npos) return std::nullopt;
  Value v = std::move(m_.data[i].value);
  for (std::size_t j = i + 1; j < m_.size; ++j) m_.data[j - 1] = std::move(m_.data[j]);
  m_.end_from(m_.size - 1);
  return v;
}

void Object::reserve(std::size_t n) {
  m_.reserve(n);
}

void Object::clear() noexcept {
  m_.end_from(0);
}

bool operator==(const Object& a, const Object& b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() <= 16) {
    for (const Member& m : a) {
      const Value* other = b.find(m.key);
      if (!other || !(*other == m.value)) return false;
    }
    return true;
  }
  // Large objects: compare in key order instead of searching.
  auto sorted = [](const Object& o) {
    std::vector<const Member*> v;
    v.reserve(o.size());
    for (const Member& m : o) v.push_back(&m);
    std::sort(v.begin(), v.end(), [](const Member* x, const Member* y) { return x->key < y->key; });
    return v;
  };
  auto x = sorted(a), y = sorted(b);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i]->key != y[i]->key || !(x[i]->value == y[i]->value)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Arrays

Array::Array(std::initializer_list<Value> values) : Array(values.begin(), values.end()) {}

Array::Array(std::size_t n) {
  Value* gap = e_.open(0, n);
  for (std::size_t i = 0; i < n; ++i) new (gap + i) Value();
}

Array::Array(std::size_t n, const Value& v) {
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) emplace_back(v);
}

Array::Array(const Array& o) {
  e_.copy_from(o.e_);
}

Array& Array::operator=(const Array& o) {
  if (this != &o) *this = Array(o);
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  if (this != &o) {
    Array taken(std::move(o));  // `o` may live inside this array
    swap(taken);
  }
  return *this;
}

Array& Array::operator=(std::initializer_list<Value> values) {
  return *this = Array(values);
}

Value& Array::at(std::size_t i) {
  if (i >= e_.size) throw std::out_of_range("JSON array index out of range");
  return e_.data[i];
}

const Value& Array::at(std::size_t i) const {
  if (i >= e_.size) throw std::out_of_range("JSON array index out of range");
  return e_.data[i];
}

void Array::clear() noexcept {
  e_.end_from(0);
}

void Array::push_back(const Value& v) {
  emplace_back(v);
}

void Array::push_back(Value&& v) {
  emplace_back(std::move(v));
}

void Array::pop_back() noexcept {
  e_.end_from(e_.size - 1);
}

Array::iterator Array::insert(const_iterator pos, const Value& v) {
  return emplace(pos, v);
}

Array::iterator Array::insert(const_iterator pos, Value&& v) {
  return emplace(pos, std::move(v));
}

Array::iterator Array::insert(const_iterator pos, std::size_t n, const Value& v) {
  const auto at = static_cast<std::size_t>(pos - e_.data);
  Array values(n, v);
  Value* gap = e_.open(at, n);
  for (std::size_t i = 0; i < n; ++i) new (gap + i) Value(std::move(values[i]));
  return e_.data + at;
}

Array::iterator Array::insert(const_iterator pos, std::initializer_list<Value> values) {
  return insert(pos, values.begin(), values.end());
}

Array::iterator Array::erase(const_iterator pos) {
  return erase(pos, pos + 1);
}

Array::iterator Array::erase(const_iterator first, const_iterator last) {
  const auto at = static_cast<std::size_t>(first - e_.data);
  const auto n = static_cast<std::size_t>(last - first);
  if (n != 0) {
    for (std::size_t i = at + n; i < e_.size; ++i) e_.data[i - n] = std::move(e_.data[i]);
    e_.end_from(e_.size - n);
  }
  return e_.data + at;
}

void Array::resize(std::size_t n) {
  if (n <= e_.size) {
    e_.end_from(n);
    return;
  }
  const std::size_t old = e_.size;
  Value* gap = e_.open(old, n - old);
  for (std::size_t i = 0; i < n - old; ++i) new (gap + i) Value();
}

void Array::resize(std::size_t n, const Value& v) {
  if (n <= e_.size)
    e_.end_from(n);
  else
    insert(end(), n - e_.size, v);
}

void Array::assign(std::size_t n, const Value& v) {
  *this = Array(n, v);
}

bool operator==(const Array& a, const Array& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Values

Value::Value(double d) : b_(false), kind_(Kind::null) {
  if (std::isfinite(d)) {
    new (&n_) Number(d);
    kind_ = Kind::number;
  }
}

Value::Value(const Value& o) : b_(false), kind_(Kind::null) {
  switch (o.kind_) {
    case Kind::null:
    case Kind::boolean:
      b_ = o.b_;
      break;
    case Kind::number:
      new (&n_) Number(o.n_);
      break;
    case Kind::string:
      new (&s_) String(o.s_);
      break;
    case Kind::array:
      new (&a_) Array(o.a_);
      break;
    case Kind::object:
      new (&o_) Object(o.o_);
      break;
  }
  kind_ = o.kind_;
}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

namespace detail {

// Takes a tree of values apart: the texts' references are given back one block at a time (the
// texts of a parsed document lie in block order), not one atomic operation per text.
struct Teardown {
  TextBlock* block = nullptr;
  std::size_t count = 0;

  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;
  ~Teardown() { flush(); }

  void flush() noexcept {
    if (count != 0 && block->refs.fetch_sub(count, std::memory_order_acq_rel) == count)
      TextBlock::destroy(block);
    count = 0;
  }
  void give_back(TextBlock* b, std::size_t n = 1) noexcept {
    if (n == 0) return;
    if (b != block) {
      flush();
      block = b;
    }
    count += n;
  }
  // Counts the reference of `s`, which must then end without its destructor.
  void text(const String& s) noexcept {
    if (s.shared()) give_back(s.block());
  }
  // Ends `v`, leaving it null. Texts, numbers and the storage of containers end without their
  // destructors: what those would release is counted here or freed directly.
  void value(Value& v) noexcept {
    switch (v.kind_) {
      case Kind::null:
      case Kind::boolean:
        return;
      case Kind::number:
        text(v.n_.text_);
        break;
      case Kind::string:
        text(v.s_);
        break;
      case Kind::array:
        if (v.whole_ != 0)
          give_back(v.a_.e_.block, v.whole_refs_);
        else
          array(v.a_);
        break;
      case Kind::object:
        if (v.whole_ != 0)
          give_back(v.o_.m_.block, v.whole_refs_);
        else
          object(v.o_);
        break;
    }
    v.kind_ = Kind::null;
    v.whole_ = 0;
  }

 private:
  void array(Array& a) noexcept {
    for (Value& e : a) value(e);
    storage(a.e_);
  }
  void object(Object& o) noexcept {
    for (Member& m : o) {
      text(m.key);
      value(m.value);
    }
    storage(o.m_);
  }
  // Gives back the storage of elements left null and empty (which need no destructor).
  template <class T>
  void storage(Slots<T>& s) noexcept {
    if (s.block != nullptr)
      give_back(s.block);
    else
      ::operator delete(s.data);
  }
};

}  // namespace detail

void Value::destroy() noexcept {
  if (kind_ == Kind::string) {
    s_.~String();
    kind_ = Kind::null;
    whole_ = 0;
    return;
  }
  detail::Teardown().value(*this);
}

std::optional<bool> Value::as_bool() const noexcept {
  if (is_bool()) return b_;
  return std::nullopt;
}

std::optional<std::string_view> Value::as_string() const noexcept {
  if (is_string()) return s_.view();
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_int64() const noexcept {
  if (auto n = if_number()) return n->as_int64();
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_uint64() const noexcept {
  if (auto n = if_number()) return n->as_uint64();
  return std::nullopt;
}

std::optional<double> Value::as_double() const noexcept {
  if (auto n = if_number()) return n->as_double();
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  if (auto o = if_object()) return o->find(key);
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  if (auto o = if_object()) return o->find(key);
  return nullptr;
}

const Value* Value::at(std::size_t i) const noexcept {
  if (auto a = if_array(); a && i < a->size()) return &(*a)[i];
  return nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) *this = Object{};
  Object* o = if_object();
  assert(o && "operator[] with a key on a JSON value that is not an object");
  return (*o)[key];
}

Value& Value::push_back(Value v) {
  if (is_null()) *this = Array{};
  Array* a = if_array();
  assert(a && "push_back on a JSON value that is not an array");
  a->push_back(std::move(v));
  return a->back();
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.b_ == b.b_;
    case Kind::number:
      return a.n_ == b.n_;
    case Kind::string:
      return a.s_ == b.s_;
    case Kind::array:
      return a.a_ == b.a_;
    case Kind::object:
      return a.o_ == b.o_;
  }
  return false;
}

std::string_view kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

}  // namespace platform::json
