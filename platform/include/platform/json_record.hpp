// Typed records: describe a type once, then read it from JSON text, from a JSON value or from a
// query string, write it as a JSON value, and publish its JSON Schema.
//
//   struct RenameKernelBody { std::string path; };
//   TOLVAR_RECORD(RenameKernelBody, "",
//                 TOLVAR_FIELD(path, "Destination notebook path relative to the served root"))
//
//   auto body = json::read_text<RenameKernelBody>(R"({"path":"a.ipynb"})");
//   // failures: body.error().to_string() == "missing field `path` at line 1 column 2"
//
// Member kinds come from the C++ member types: std::string, bool, the integer types (their range
// is checked), double, word sets (enums described with TOLVAR_WORDS), std::vector<X>, maps from
// text (std::map<std::string, X>, or OrderedMap<X> to keep the order read), json::Value (any),
// json::Object (any JSON object), described records, and std::optional<X>.
//
// Presence: std::optional members may be missing (and null counts as missing); members marked
// `.defaulted()` keep the value of a default-constructed record when missing; every other member
// is required. A member given twice is refused. Unknown members are ignored unless the record is
// described with `.deny_unknown()`.
//
// Reading follows one reader convention throughout (texts and positions):
//   "missing field `ops`", "duplicate field `x`", "unknown field `x`, expected `a` or `b`",
//   "unknown variant `x`, expected one of `a`, `b`, `c`", "invalid type: null, expected a map",
//   "invalid value: integer `-1`, expected u32",
//   "invalid length 0, expected struct OpsBody with 1 element";
// from text each error carries " at line L column C" (Error::to_string), from a value none.
// A record reads from a JSON object by member name or from a JSON array by position.
#pragma once

#include <platform/json.hpp>
#include <platform/json_schema.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::json {

// A map from text to X that keeps the order in which keys were read (a repeated key keeps its
// first position and takes the last value).
template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

// ---------------------------------------------------------------------------------------------
// Reader building blocks (public because the member codecs below are templates)

namespace detail {

struct ParsedNumber {
  enum Kind : std::uint8_t { u64, i64, f64 } kind = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

enum class Shape : std::uint8_t { map = 1, seq = 2, either = 3 };

// Where a typed reader takes its input from: JSON text (errors get positions) or a JSON value.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool string(std::string& out, std::string_view expecting, Error& e) = 0;
  virtual bool boolean(bool& out, Error& e) = 0;
  virtual bool number(ParsedNumber& out, std::string_view expecting, Error& e) = 0;
  virtual bool any(Value& out, Error& e) = 0;
  // Consumes a null if one comes next.
  virtual bool take_null(bool& was_null, Error& e) = 0;
  // One of `words` (a JSON string, or an object {"word": null}); its index.
  virtual bool word(std::span<const std::string_view> words, std::size_t& index, Error& e) = 0;
  virtual bool begin(Shape accept, Shape& got, std::string_view expecting, Error& e) = 0;
  virtual bool next_element(bool& more, Error& e) = 0;
  virtual bool next_key(std::string& key, bool& more, Error& e) = 0;
  virtual bool value_start(Error& e) = 0;
  virtual bool skip(Error& e) = 0;
  // Closes what `begin` opened. When `failed`, `e` holds the reading error, which gets its
  // position here; otherwise anything left in the container is an error.
  virtual bool end(Shape got, bool failed, Error& e) = 0;
  // Gives `e` the current position unless it has one (text only).
  virtual void locate(Error& e) = 0;
};

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view word, std::span<const std::string_view> expected);
Error invalid_type(std::string_view unexpected, std::string_view expecting);
Error invalid_value(std::string_view unexpected, std::string_view expecting);
Error invalid_length(std::size_t n, std::string_view expecting);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// How a number read appears in messages: "integer `5`", "integer `-5`", "floating point `1.5`".
std::string unexpected_number(const ParsedNumber& n);
// "string \"x\"" with the escapes of the reader's messages.
std::string unexpected_string(std::string_view s);

}  // namespace detail

// What `v` is, as reader messages name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Value& v);

// ---------------------------------------------------------------------------------------------
// Type operations

// How one C++ type reads, writes and describes itself.
struct TypeOps {
  bool (*read)(detail::Source&, void* out, Error& e);
  void (*write)(const void* in, Value& out);
  // A query-string value; on failure `err` is the text after "member: ".
  bool (*read_text)(std::string_view text, void* out, std::string& err);
  Value (*schema)(SchemaGenerator& gen);
  // Non-null for std::optional: whether the value is empty.
  bool (*is_none)(const void* in);
};

template <class T>
struct Codec;  // specialised below for every supported member type

template <class T>
concept Codable = requires {
  Codec<T>::read;
};

template <class T>
inline constexpr TypeOps type_ops{&Codec<T>::read, &Codec<T>::write, &Codec<T>::read_text,
                                  &Codec<T>::schema, Codec<T>::is_none};

// ---------------------------------------------------------------------------------------------
// Descriptions

enum class Presence : std::uint8_t { required, optional, defaulted };

// Options of one member: its documentation first, then any of the chained settings.
class FieldInfo {
 public:
  FieldInfo(const char* doc) : doc_(doc) {}
  FieldInfo(std::string_view doc = {}) : doc_(doc) {}

  // The JSON name, when it differs from the C++ member name.
  FieldInfo rename(std::string_view json_name) const {
    FieldInfo f = *this;
    f.name_ = json_name;
    return f;
  }
  // Missing: keeps the value of a default-constructed record; the schema shows it as "default".
  FieldInfo defaulted() const {
    FieldInfo f = *this;
    f.defaulted_ = true;
    return f;
  }
  // Writing: an empty std::optional is left out instead of written as null.
  FieldInfo skip_none() const {
    FieldInfo f = *this;
    f.skip_none_ = true;
    return f;
  }
  // The member's schema, in place of its type's (still made nullable for std::optional).
  FieldInfo schema(Value (*fn)(SchemaGenerator&)) const {
    FieldInfo f = *this;
    f.schema_ = fn;
    return f;
  }
  // A "default" shown in the schema, as JSON text (for optional members whose absence means a
  // value): .schema_default("true").
  FieldInfo schema_default(std::string_view json_text) const {
    FieldInfo f = *this;
    f.schema_default_ = json_text;
    return f;
  }

 private:
  template <auto M>
  friend struct FieldMaker;
  std::string_view doc_;
  std::string_view name_;
  bool defaulted_ = false;
  bool skip_none_ = false;
  Value (*schema_)(SchemaGenerator&) = nullptr;
  std::string_view schema_default_;
};

inline FieldInfo doc(std::string_view text = {}) {
  return FieldInfo(text);
}

struct FieldDesc {
  std::string_view name;
  std::string_view doc;
  const TypeOps* ops = nullptr;
  void* (*member)(void* record) = nullptr;
  const void* (*cmember)(const void* record) = nullptr;
  Presence presence = Presence::required;
  bool skip_none = false;
  Value (*schema)(SchemaGenerator&) = nullptr;
  std::string_view schema_default;  // JSON text, empty when none
};

// Options of a record or word set: its description first, then any of the chained settings.
class RecordInfo {
 public:
  RecordInfo(const char* description) : description_(description) {}
  RecordInfo(std::string_view description = {}) : description_(description) {}

  // Unknown members are refused ("unknown field `x`, expected ...") and the schema says
  // "additionalProperties": false.
  RecordInfo deny_unknown() const {
    RecordInfo r = *this;
    r.deny_unknown_ = true;
    return r;
  }
  RecordInfo title(std::string_view t) const {
    RecordInfo r = *this;
    r.title_ = t;
    return r;
  }
  // The published name, when it differs from the C++ type name.
  RecordInfo name(std::string_view n) const {
    RecordInfo r = *this;
    r.name_ = n;
    return r;
  }

  std::string_view description() const noexcept { return description_; }
  std::string_view title() const noexcept { return title_; }
  std::string_view name() const noexcept { return name_; }
  bool denies_unknown() const noexcept { return deny_unknown_; }

 private:
  std::string_view description_;
  std::string_view title_;
  std::string_view name_;
  bool deny_unknown_ = false;
};

inline RecordInfo info(std::string_view description) {
  return RecordInfo(description);
}

struct RecordDesc {
  std::string name;  // published name, e.g. "CreateKernelBody"
  std::string description;
  std::string title;
  bool deny_unknown = false;
  std::vector<FieldDesc> fields;
  std::vector<std::string_view> names;  // JSON names in order, for messages
  std::string expecting;                // "struct CreateKernelBody"
  std::string expecting_seq;            // "struct CreateKernelBody with 7 elements"
  const void* defaults = nullptr;       // a default-constructed record
};

// One word of a word set, with optional documentation.
struct Word {
  Word(const char* w) : word(w) {}
  Word(std::string_view w, std::string_view d = {}) : word(w), doc(d) {}
  std::string_view word;
  std::string_view doc;
};

struct WordsDesc {
  std::string name;
  std::string description;
  std::vector<std::string_view> words;  // in enum order: the enum's values are 0, 1, 2, ...
  std::vector<std::string_view> docs;
};

template <class T>
concept Record = requires(const T* p) {
  { tolvar_json_record(p) } -> std::same_as<const RecordDesc&>;
};
template <class T>
concept Words = std::is_enum_v<T> && requires(const T* p) {
  { tolvar_json_words(p) } -> std::same_as<const WordsDesc&>;
};

template <Record T>
const RecordDesc& record_desc() {
  return tolvar_json_record(static_cast<const T*>(nullptr));
}
template <Words T>
const WordsDesc& words_desc() {
  return tolvar_json_words(static_cast<const T*>(nullptr));
}

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto M>
struct MemberOf;
template <class C, class T, T C::*M>
struct MemberOf<M> {
  using Class = C;
  using Type = T;
};

RecordDesc finish_record(std::string_view type_name, const RecordInfo& info,
                         std::initializer_list<FieldDesc> fields, const void* defaults);
WordsDesc finish_words(std::string_view type_name, const RecordInfo& info,
                       std::initializer_list<Word> words);

template <class T>
RecordDesc make_record(std::string_view type_name, const RecordInfo& info,
                       std::initializer_list<FieldDesc> fields) {
  static const T defaults{};
  return finish_record(type_name, info, fields, &defaults);
}

}  // namespace detail

template <auto M>
struct FieldMaker {
  static FieldDesc make(std::string_view member_name, const FieldInfo& info) {
    using C = typename detail::MemberOf<M>::Class;
    using T = typename detail::MemberOf<M>::Type;
    static_assert(Codable<T>, "this member type has no JSON description");
    FieldDesc f;
    f.name = info.name_.empty() ? member_name : info.name_;
    f.doc = info.doc_;
    f.ops = &type_ops<T>;
    f.member = [](void* r) -> void* { return &(static_cast<C*>(r)->*M); };
    f.cmember = [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*M); };
    f.presence = detail::is_optional<T> ? Presence::optional
                 : info.defaulted_      ? Presence::defaulted
                                        : Presence::required;
    f.skip_none = info.skip_none_;
    f.schema = info.schema_;
    f.schema_default = info.schema_default_;
    return f;
  }
};

// Describes record `Type` (in the namespace of `Type`): its description (a text or
// json::info("...").deny_unknown()...) and its members, each TOLVAR_FIELD(member,
// doc-or-FieldInfo).
#define TOLVAR_RECORD(Type, info, ...)                                                            \
  [[maybe_unused]] inline const ::platform::json::RecordDesc& tolvar_json_record(const Type*) {   \
    using tolvar_json_self = Type;                                                                \
    static const ::platform::json::RecordDesc desc = ::platform::json::detail::make_record<Type>( \
        #Type, ::platform::json::RecordInfo(info), {__VA_ARGS__});                                \
    return desc;                                                                                  \
  }

#define TOLVAR_FIELD(member, ...)                                \
  ::platform::json::FieldMaker<&tolvar_json_self::member>::make( \
      #member, ::platform::json::FieldInfo(__VA_ARGS__))

// Describes the word set `Enum` (values 0, 1, 2, ... in the order of the words): its
// description and its words, each a text or json::Word{"word", "doc"}.
#define TOLVAR_WORDS(Enum, info, ...)                                                         \
  [[maybe_unused]] inline const ::platform::json::WordsDesc& tolvar_json_words(const Enum*) { \
    static const ::platform::json::WordsDesc desc = ::platform::json::detail::finish_words(   \
        #Enum, ::platform::json::RecordInfo(info), {__VA_ARGS__});                            \
    return desc;                                                                              \
  }

// ---------------------------------------------------------------------------------------------
// Type-erased engines (record.cpp)

namespace detail {

bool read_record(const RecordDesc& r, Source& s, void* out, Error& e);
void write_record(const RecordDesc& r, const void* in, Value& out);
Value record_schema(const RecordDesc& r, SchemaGenerator& gen);
Value words_schema(const WordsDesc& w);
bool read_from_text(std::string_view text, const ParseOptions& options, const TypeOps& ops,
                    void* out, Error& e);
bool read_from_value(const Value& v, const TypeOps& ops, void* out, Error& e);
bool read_from_query(std::string_view query, const RecordDesc& r, void* out, Error& e);
bool not_text(std::string_view text, std::string_view expecting, std::string& err);

template <class T>
bool read_int(Source& s, T& out, std::string_view expecting, Error& e) {
  ParsedNumber n;
  if (!s.number(n, expecting, e)) return false;
  bool fits = false;
  if (n.kind == ParsedNumber::u64) {
    fits = n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (fits) out = static_cast<T>(n.u);
  } else if (n.kind == ParsedNumber::i64) {
    fits = std::is_signed_v<T> && n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    if (fits) out = static_cast<T>(n.i);
  } else {
    e = invalid_type(unexpected_number(n), expecting);
    s.locate(e);
    return false;
  }
  if (!fits) {
    e = invalid_value(unexpected_number(n), expecting);
    s.locate(e);
    return false;
  }
  return true;
}

// Decimal text the way the query reader takes integers: an optional "+" (or "-" for signed
// types) and digits.
template <class T>
bool int_from_text(std::string_view s, T& out, std::string& err) {
  if (s.empty()) {
    err = "cannot parse integer from empty string";
    return false;
  }
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) {
      err = "invalid digit found in string";
      return false;
    }
    if (s[0] == '+') {
      i = 1;
    } else if (std::is_signed_v<T>) {
      negative = true;
      i = 1;
    }
  }
  T v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') {
      err = "invalid digit found in string";
      return false;
    }
    T d = static_cast<T>(c - '0');
    bool overflow =
        __builtin_mul_overflow(v, T(10), &v) ||
        (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v));
    if (overflow) {
      err = negative ? "number too small to fit in target type"
                     : "number too large to fit in target type";
      return false;
    }
  }
  out = v;
  return true;
}

bool double_from_text(std::string_view s, double& out, std::string& err);

template <class T>
constexpr std::string_view int_expecting() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
template <class T>
constexpr std::string_view int_format() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Codecs

template <>
struct Codec<std::string> {
  static bool read(detail::Source& s, void* out, Error& e) {
    return s.string(*static_cast<std::string*>(out), "a string", e);
  }
  static void write(const void* in, Value& out) { out = *static_cast<const std::string*>(in); }
  static bool read_text(std::string_view t, void* out, std::string&) {
    static_cast<std::string*>(out)->assign(t);
    return true;
  }
  static Value schema(SchemaGenerator&) { return Object{{"type", "string"}}; }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <>
struct Codec<bool> {
  static bool read(detail::Source& s, void* out, Error& e) {
    return s.boolean(*static_cast<bool*>(out), e);
  }
  static void write(const void* in, Value& out) { out = *static_cast<const bool*>(in); }
  static bool read_text(std::string_view t, void* out, std::string& err) {
    if (t == "true" || t == "false") {
      *static_cast<bool*>(out) = t == "true";
      return true;
    }
    err = "provided string was not `true` or `false`";
    return false;
  }
  static Value schema(SchemaGenerator&) { return Object{{"type", "boolean"}}; }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  static bool read(detail::Source& s, void* out, Error& e) {
    return detail::read_int(s, *static_cast<T*>(out), detail::int_expecting<T>(), e);
  }
  static void write(const void* in, Value& out) { out = *static_cast<const T*>(in); }
  static bool read_text(std::string_view t, void* out, std::string& err) {
    return detail::int_from_text(t, *static_cast<T*>(out), err);
  }
  static Value schema(SchemaGenerator&) {
    Object s{{"type", "integer"}, {"format", detail::int_format<T>()}};
    if constexpr (std::is_unsigned_v<T>) s.push_back("minimum", 0);
    return s;
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <class T>
requires std::floating_point<T>
struct Codec<T> {
  static constexpr std::string_view expecting = sizeof(T) == 4 ? "f32" : "f64";
  static bool read(detail::Source& s, void* out, Error& e) {
    detail::ParsedNumber n;
    if (!s.number(n, expecting, e)) return false;
    double d = n.kind == detail::ParsedNumber::u64   ? static_cast<double>(n.u)
               : n.kind == detail::ParsedNumber::i64 ? static_cast<double>(n.i)
                                                     : n.d;
    *static_cast<T*>(out) = static_cast<T>(d);
    return true;
  }
  static void write(const void* in, Value& out) {
    out = static_cast<double>(*static_cast<const T*>(in));
  }
  static bool read_text(std::string_view t, void* out, std::string& err) {
    double d = 0;
    if (!detail::double_from_text(t, d, err)) return false;
    *static_cast<T*>(out) = static_cast<T>(d);
    return true;
  }
  static Value schema(SchemaGenerator&) {
    return Object{{"type", "number"}, {"format", sizeof(T) == 4 ? "float" : "double"}};
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <>
struct Codec<Value> {
  static bool read(detail::Source& s, void* out, Error& e) {
    return s.any(*static_cast<Value*>(out), e);
  }
  static void write(const void* in, Value& out) { out = *static_cast<const Value*>(in); }
  static bool read_text(std::string_view t, void* out, std::string&) {
    *static_cast<Value*>(out) = Value(t);
    return true;
  }
  static Value schema(SchemaGenerator&) { return Object{}; }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <>
struct Codec<Object> {
  // A key met again keeps its first place and takes the last value, as the parser has it.
  static bool read(detail::Source& s, void* out, Error& e);
  static void write(const void* in, Value& out) { out = *static_cast<const Object*>(in); }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, "a map", err);
  }
  static Value schema(SchemaGenerator&) {
    return Object{{"type", "object"}, {"additionalProperties", true}};
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <Codable T>
struct Codec<std::optional<T>> {
  static bool read(detail::Source& s, void* out, Error& e) {
    auto& o = *static_cast<std::optional<T>*>(out);
    bool was_null = false;
    if (!s.take_null(was_null, e)) return false;
    if (was_null) {
      o.reset();
      return true;
    }
    return Codec<T>::read(s, &o.emplace(), e);
  }
  static void write(const void* in, Value& out) {
    const auto& o = *static_cast<const std::optional<T>*>(in);
    if (o)
      Codec<T>::write(&*o, out);
    else
      out = Value();
  }
  static bool read_text(std::string_view t, void* out, std::string& err) {
    auto& o = *static_cast<std::optional<T>*>(out);
    return Codec<T>::read_text(t, &o.emplace(), err);
  }
  static Value schema(SchemaGenerator& gen) { return nullable(Codec<T>::schema(gen)); }
  static bool none(const void* in) {
    return !static_cast<const std::optional<T>*>(in)->has_value();
  }
  static constexpr bool (*is_none)(const void*) = &none;
};

template <Codable T>
struct Codec<std::vector<T>> {
  static bool read(detail::Source& s, void* out, Error& e) {
    auto& v = *static_cast<std::vector<T>*>(out);
    detail::Shape got;
    if (!s.begin(detail::Shape::seq, got, "a sequence", e)) return false;
    bool ok = true;
    for (;;) {
      bool more = false;
      if (!(ok = s.next_element(more, e)) || !more) break;
      if (!(ok = Codec<T>::read(s, &v.emplace_back(), e))) break;
    }
    return s.end(got, !ok, e) && ok;
  }
  static void write(const void* in, Value& out) {
    Array a;
    const auto& v = *static_cast<const std::vector<T>*>(in);
    a.reserve(v.size());
    for (const T& x : v) Codec<T>::write(&x, a.emplace_back());
    out = std::move(a);
  }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, "a sequence", err);
  }
  static Value schema(SchemaGenerator& gen) {
    return Object{{"type", "array"}, {"items", Codec<T>::schema(gen)}};
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

namespace detail {

template <class M, class Put>
bool read_map(Source& s, Error& e, Put put) {
  Shape got;
  if (!s.begin(Shape::map, got, "a map", e)) return false;
  bool ok = true;
  std::string key;
  for (;;) {
    bool more = false;
    if (!(ok = s.next_key(key, more, e)) || !more) break;
    M v{};
    if (!(ok = s.value_start(e) && Codec<M>::read(s, &v, e))) break;
    put(std::move(key), std::move(v));
  }
  return s.end(got, !ok, e) && ok;
}

}  // namespace detail

template <Codable V>
struct Codec<std::map<std::string, V>> {
  using M = std::map<std::string, V>;
  static bool read(detail::Source& s, void* out, Error& e) {
    M& m = *static_cast<M*>(out);
    return detail::read_map<V>(s, e, [&](std::string k, V v) { m[std::move(k)] = std::move(v); });
  }
  static void write(const void* in, Value& out) {
    Object o;
    for (const auto& [k, v] : *static_cast<const M*>(in)) Codec<V>::write(&v, o.push_back(k, {}));
    out = std::move(o);
  }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, "a map", err);
  }
  static Value schema(SchemaGenerator& gen) {
    return Object{{"type", "object"}, {"additionalProperties", Codec<V>::schema(gen)}};
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <Codable V>
struct Codec<OrderedMap<V>> {
  using M = OrderedMap<V>;
  static bool read(detail::Source& s, void* out, Error& e) {
    M& m = *static_cast<M*>(out);
    // A key given again takes the place of its first: found by hash, so that a map of many keys
    // is read in one pass.
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < m.size(); ++i) at.try_emplace(m[i].first, i);
    return detail::read_map<V>(s, e, [&](std::string k, V v) {
      auto [it, fresh] = at.try_emplace(k, m.size());
      if (!fresh) {
        m[it->second].second = std::move(v);
        return;
      }
      m.emplace_back(std::move(k), std::move(v));
    });
  }
  static void write(const void* in, Value& out) {
    const M& m = *static_cast<const M*>(in);
    // A key held twice is written once, at its first place, with its last value.
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(m.size());
    Object o;
    for (const auto& [k, v] : m) {
      auto [it, fresh] = at.try_emplace(k, o.size());
      if (fresh) o.push_back(k, {});
      Codec<V>::write(&v, o[it->second].value);
    }
    out = std::move(o);
  }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, "a map", err);
  }
  static Value schema(SchemaGenerator& gen) {
    return Object{{"type", "object"}, {"additionalProperties", Codec<V>::schema(gen)}};
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <Record T>
struct Codec<T> {
  static bool read(detail::Source& s, void* out, Error& e) {
    return detail::read_record(record_desc<T>(), s, out, e);
  }
  static void write(const void* in, Value& out) { detail::write_record(record_desc<T>(), in, out); }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, record_desc<T>().expecting, err);
  }
  static Value schema(SchemaGenerator& gen) {
    const RecordDesc& r = record_desc<T>();
    return gen.named(r.name, [&r](SchemaGenerator& g) { return detail::record_schema(r, g); });
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <Words T>
struct Codec<T> {
  static bool read(detail::Source& s, void* out, Error& e) {
    std::size_t i = 0;
    if (!s.word(words_desc<T>().words, i, e)) return false;
    *static_cast<T*>(out) = static_cast<T>(i);
    return true;
  }
  static void write(const void* in, Value& out) {
    auto i = static_cast<std::size_t>(*static_cast<const T*>(in));
    const auto& w = words_desc<T>().words;
    out = i < w.size() ? Value(w[i]) : Value();
  }
  static bool read_text(std::string_view t, void* out, std::string& err) {
    const auto& w = words_desc<T>().words;
    for (std::size_t i = 0; i < w.size(); ++i)
      if (w[i] == t) {
        *static_cast<T*>(out) = static_cast<T>(i);
        return true;
      }
    err = detail::unknown_variant(t, w).message();
    return false;
  }
  static Value schema(SchemaGenerator& gen) {
    const WordsDesc& w = words_desc<T>();
    return gen.named(w.name, [&w](SchemaGenerator&) { return detail::words_schema(w); });
  }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Entry points

// T from JSON text: one value, white space around it allowed; errors carry positions.
template <Codable T>
[[nodiscard]] Result<T> read_text(std::string_view text, const ParseOptions& options = {}) {
  T out{};
  Error e;
  if (!detail::read_from_text(text, options, type_ops<T>, &out, e)) return e;
  return out;
}

// T from a JSON value; errors carry no position.
template <Codable T>
[[nodiscard]] Result<T> read_value(const Value& v) {
  T out{};
  Error e;
  if (!detail::read_from_value(v, type_ops<T>, &out, e)) return e;
  return out;
}

// Record T from a query string (the text after "?"): application/x-www-form-urlencoded, members
// by exact name, unknown names ignored. The error's message is the whole explanation, e.g.
// "Failed to deserialize query string: limit: invalid digit found in string".
template <Record T>
[[nodiscard]] Result<T> read_query(std::string_view query) {
  T out{};
  Error e;
  if (!detail::read_from_query(query, record_desc<T>(), &out, e)) return e;
  return out;
}

template <Codable T>
[[nodiscard]] Value to_value(const T& x) {
  Value v;
  Codec<T>::write(&x, v);
  return v;
}

// The schema of T as seen from another schema: a reference for records and word sets (their
// definitions are added to `gen`), an inline schema otherwise.
template <Codable T>
[[nodiscard]] Value schema_of(SchemaGenerator& gen) {
  return Codec<T>::schema(gen);
}

// ---------------------------------------------------------------------------------------------
// Query strings

// The pieces of an application/x-www-form-urlencoded text: split at "&", empty pieces skipped,
// name and value split at the first "=", "+" read as a space, percent escapes decoded, bytes
// that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(
    std::string_view text);

}  // namespace platform::json
