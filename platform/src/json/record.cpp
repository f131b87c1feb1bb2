// Typed reading (from text, from values, from query strings), writing and schemas of records.
#include <platform/json_record.hpp>
#include <platform/percent.hpp>
#include <platform/quote.hpp>
#include <platform/unicode.hpp>

#include "key_places.hpp"
#include "text_reader.hpp"

#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>

namespace platform::json {

namespace detail {

// ---------------------------------------------------------------------------------------------
// Messages

std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() == 1) {
    s = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    s = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += "`" + std::string(names[i]) + "`";
    }
  }
  return s;
}

Error missing_field(std::string_view name) {
  return Error(ErrorCode::missing_field, "missing field `" + std::string(name) + "`");
}

Error duplicate_field(std::string_view name) {
  return Error(ErrorCode::duplicate_field, "duplicate field `" + std::string(name) + "`");
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string s = "unknown field `" + std::string(name) + "`, ";
  s += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return Error(ErrorCode::unknown_field, std::move(s));
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  std::string s = "unknown variant `" + std::string(word) + "`, ";
  s += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return Error(ErrorCode::unknown_variant, std::move(s));
}

Error invalid_type(std::string_view unexpected, std::string_view expecting) {
  return Error(ErrorCode::invalid_type,
               "invalid type: " + std::string(unexpected) + ", expected " + std::string(expecting));
}

Error invalid_value(std::string_view unexpected, std::string_view expecting) {
  return Error(ErrorCode::invalid_value, "invalid value: " + std::string(unexpected) +
                                             ", expected " + std::string(expecting));
}

Error invalid_length(std::size_t n, std::string_view expecting) {
  return Error(ErrorCode::invalid_length,
               "invalid length " + std::to_string(n) + ", expected " + std::string(expecting));
}

std::string unexpected_number(const ParsedNumber& n) {
  switch (n.kind) {
    case ParsedNumber::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case ParsedNumber::i64:
      return "integer `" + std::to_string(n.i) + "`";
    default:
      return "floating point `" + format_double(n.d) + "`";
  }
}

std::string unexpected_string(std::string_view s) {
  return "string " + platform::quoted(s);
}

namespace {

ParsedNumber classify(std::string_view text) {
  ParsedNumber n;
  const char* b = text.data();
  const char* e = b + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text[0] != '-') {
      auto r = std::from_chars(b, e, n.u);
      if (r.ec == std::errc() && r.ptr == e) {
        n.kind = ParsedNumber::u64;
        return n;
      }
    } else {
      auto r = std::from_chars(b, e, n.i);
      if (r.ec == std::errc() && r.ptr == e) {
        if (n.i == 0) {  // "-0" reads as a float, as negative zero
          n.kind = ParsedNumber::f64;
          n.d = -0.0;
          return n;
        }
        n.kind = ParsedNumber::i64;
        return n;
      }
    }
  }
  n.kind = ParsedNumber::f64;
  n.d = number_text_to_double(text);
  return n;
}

ParsedNumber classify(const Number& num) {
  return classify(std::string_view(num.text()));
}

}  // namespace

}  // namespace detail

std::string unexpected_text(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return detail::unexpected_number(detail::classify(*v.if_number()));
    case Kind::string:
      return detail::unexpected_string(*v.if_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Descriptions

RecordDesc finish_record(std::string_view type_name, const RecordInfo& info,
                         std::initializer_list<FieldDesc> fields, const void* defaults) {
  RecordDesc r;
  r.name = std::string(info.name().empty() ? type_name : info.name());
  r.description = std::string(info.description());
  r.title = std::string(info.title());
  r.deny_unknown = info.denies_unknown();
  r.fields.assign(fields.begin(), fields.end());
  for (const FieldDesc& f : r.fields) {
    for ([[maybe_unused]] std::string_view n : r.names)
      assert(n != f.name && "two members of one record share a JSON name");
    r.names.push_back(f.name);
  }
  r.expecting = "struct " + std::string(type_name);
  std::size_t n = r.fields.size();
  r.expecting_seq =
      r.expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  r.defaults = defaults;
  return r;
}

WordsDesc finish_words(std::string_view type_name, const RecordInfo& info,
                       std::initializer_list<Word> words) {
  WordsDesc w;
  w.name = std::string(info.name().empty() ? type_name : info.name());
  w.description = std::string(info.description());
  for (const Word& x : words) {
    w.words.push_back(x.word);
    w.docs.push_back(x.doc);
  }
  return w;
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

std::size_t field_index(const RecordDesc& r, std::string_view name) {
  for (std::size_t i = 0; i < r.fields.size(); ++i)
    if (r.fields[i].name == name) return i;
  return r.fields.size();
}

bool record_from_map(const RecordDesc& r, Source& s, void* out, Error& e) {
  std::vector<char> seen(r.fields.size(), 0);
  std::string key;
  for (;;) {
    bool more = false;
    if (!s.next_key(key, more, e)) return false;
    if (!more) break;
    std::size_t i = field_index(r, key);
    if (i == r.fields.size()) {
      if (r.deny_unknown) {
        e = unknown_field(key, r.names);
        return false;
      }
      if (!s.value_start(e) || !s.skip(e)) return false;
      continue;
    }
    const FieldDesc& f = r.fields[i];
    if (seen[i]) {
      e = duplicate_field(f.name);
      return false;
    }
    seen[i] = 1;
    if (!s.value_start(e) || !f.ops->read(s, f.member(out), e)) return false;
  }
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    if (!seen[i] && r.fields[i].presence == Presence::required) {
      e = missing_field(r.fields[i].name);
      return false;
    }
  }
  return true;
}

bool record_from_seq(const RecordDesc& r, Source& s, void* out, Error& e) {
  bool exhausted = false;
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const FieldDesc& f = r.fields[i];
    if (!exhausted) {
      bool more = false;
      if (!s.next_element(more, e)) return false;
      exhausted = !more;
    }
    if (exhausted) {
      if (f.presence == Presence::defaulted) continue;
      e = invalid_length(i, r.expecting_seq);
      return false;
    }
    if (!f.ops->read(s, f.member(out), e)) return false;
  }
  return true;
}

}  // namespace

bool read_record(const RecordDesc& r, Source& s, void* out, Error& e) {
  Shape got;
  if (!s.begin(Shape::either, got, r.expecting, e)) return false;
  bool ok = got == Shape::map ? record_from_map(r, s, out, e) : record_from_seq(r, s, out, e);
  return s.end(got, !ok, e) && ok;
}

void write_record(const RecordDesc& r, const void* in, Value& out) {
  Object o;
  o.reserve(r.fields.size());
  for (const FieldDesc& f : r.fields) {
    const void* m = f.cmember(in);
    if (f.skip_none && f.ops->is_none && f.ops->is_none(m)) continue;
    f.ops->write(m, o.push_back(std::string(f.name), Value()));
  }
  out = std::move(o);
}

Value record_schema(const RecordDesc& r, SchemaGenerator& gen) {
  Object s;
  if (!r.title.empty()) s.push_back("title", r.title);
  if (!r.description.empty()) s.push_back("description", r.description);
  s.push_back("type", "object");
  Object props;
  Array required;
  for (const FieldDesc& f : r.fields) {
    Value fs;
    if (f.schema) {
      fs = f.schema(gen);
      if (f.presence == Presence::optional) fs = nullable(std::move(fs));
    } else {
      fs = f.ops->schema(gen);
    }
    if (Object* o = fs.if_object()) {
      if (f.presence == Presence::defaulted) {
        Value d;
        f.ops->write(f.cmember(r.defaults), d);
        o->set("default", std::move(d));
      } else if (!f.schema_default.empty()) {
        auto d = parse(f.schema_default);
        assert(d && "a schema default that is not JSON text");
        o->set("default", d ? std::move(*d) : Value(f.schema_default));
      }
      if (!f.doc.empty()) o->set("description", std::string(f.doc));
    }
    props.push_back(std::string(f.name), std::move(fs));
    if (f.presence == Presence::required) required.emplace_back(std::string(f.name));
  }
  s.push_back("properties", std::move(props));
  if (!required.empty()) s.push_back("required", std::move(required));
  if (r.deny_unknown) s.push_back("additionalProperties", false);
  return s;
}

Value words_schema(const WordsDesc& w) {
  Object s;
  if (!w.description.empty()) s.push_back("description", w.description);
  bool documented = false;
  for (std::string_view d : w.docs) documented |= !d.empty();
  if (documented) {
    Array alts;
    for (std::size_t i = 0; i < w.words.size(); ++i) {
      Object alt{{"type", "string"}, {"const", w.words[i]}};
      if (!w.docs[i].empty()) alt.push_back("description", w.docs[i]);
      alts.emplace_back(std::move(alt));
    }
    s.push_back("oneOf", std::move(alts));
  } else {
    s.push_back("type", "string");
    Array words;
    for (std::string_view x : w.words) words.emplace_back(x);
    s.push_back("enum", std::move(words));
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Reading from text

namespace {

std::size_t find_word(std::span<const std::string_view> words, std::string_view w) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == w) return i;
  return words.size();
}

class TextSource final : public Source {
 public:
  TextSource(std::string_view text, std::size_t max_depth) : r_(text, max_depth) {}

  TextReader& reader() { return r_; }

  bool string(std::string& out, std::string_view expecting, Error& e) override {
    int c = r_.skip_ws();
    if (c == '"') {
      r_.eat();
      return r_.parse_string(out, e);
    }
    return invalid(c, expecting, e);
  }

  bool boolean(bool& out, Error& e) override {
    int c = r_.skip_ws();
    if (c == 't' || c == 'f') {
      r_.eat();
      out = c == 't';
      return r_.parse_ident(out ? "rue" : "alse", e);
    }
    return invalid(c, "a boolean", e);
  }

  bool number(ParsedNumber& out, std::string_view expecting, Error& e) override {
    int c = r_.skip_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view text;
      if (!r_.scan_number(text, e)) return false;
      out = classify(text);
      if (out.kind == ParsedNumber::f64 && !std::isfinite(out.d)) {
        e = r_.error(ErrorCode::number_out_of_range);
        return false;
      }
      return true;
    }
    return invalid(c, expecting, e);
  }

  bool any(Value& out, Error& e) override { return r_.parse_value(out, e); }

  bool take_null(bool& was_null, Error& e) override {
    was_null = r_.skip_ws() == 'n';
    if (!was_null) return true;
    r_.eat();
    return r_.parse_ident("ull", e);
  }

  bool word(std::span<const std::string_view> words, std::size_t& index, Error& e) override {
    int c = r_.skip_ws();
    if (c == '"') {
      r_.eat();
      return variant(words, index, e);
    }
    if (c == '{') {
      // The tagged form of a word: {"word": null}.
      if (!r_.enter(e)) return false;
      r_.eat();
      c = r_.skip_ws();
      if (c != '"') return invalid(c, "variant identifier", e);
      r_.eat();
      if (!variant(words, index, e) || !value_start(e)) return false;
      c = r_.skip_ws();
      if (c != 'n') return invalid(c, "unit", e);
      r_.eat();
      if (!r_.parse_ident("ull", e)) return false;
      r_.leave();
      c = r_.skip_ws();
      if (c == '}') {
        r_.eat();
        return true;
      }
      e = r_.error(c < 0 ? ErrorCode::eof_object : ErrorCode::expected_value);
      return false;
    }
    e = r_.peek_error(c < 0 ? ErrorCode::eof_value : ErrorCode::expected_value);
    return false;
  }

  bool begin(Shape accept, Shape& got, std::string_view expecting, Error& e) override {
    int c = r_.skip_ws();
    bool seq = c == '[' && (static_cast<int>(accept) & static_cast<int>(Shape::seq));
    bool map = c == '{' && (static_cast<int>(accept) & static_cast<int>(Shape::map));
    if (!seq && !map) return invalid(c, expecting, e);
    if (!r_.enter(e)) return false;
    r_.eat();
    got = seq ? Shape::seq : Shape::map;
    first_.push_back(true);
    return true;
  }

  bool next_element(bool& more, Error& e) override {
    int c = r_.skip_ws();
    more = false;
    if (c < 0) {
      e = r_.peek_error(ErrorCode::eof_list);
      return false;
    }
    if (c == ']') return true;
    if (first_.back()) {
      first_.back() = false;
      more = true;
      return true;
    }
    if (c != ',') {
      e = r_.peek_error(ErrorCode::expected_list_comma_or_end);
      return false;
    }
    r_.eat();
    c = r_.skip_ws();
    if (c == ']' || c < 0) {
      e = r_.peek_error(c < 0 ? ErrorCode::eof_value : ErrorCode::trailing_comma);
      return false;
    }
    more = true;
    return true;
  }

  bool next_key(std::string& key, bool& more, Error& e) override {
    int c = r_.skip_ws();
    more = false;
    if (c < 0) {
      e = r_.peek_error(ErrorCode::eof_object);
      return false;
    }
    if (c == '}') return true;
    if (first_.back()) {
      first_.back() = false;
      if (c != '"') {
        e = r_.peek_error(ErrorCode::key_must_be_string);
        return false;
      }
    } else {
      if (c != ',') {
        e = r_.peek_error(ErrorCode::expected_object_comma_or_end);
        return false;
      }
      r_.eat();
      c = r_.skip_ws();
      if (c != '"') {
        e = r_.peek_error(c == '}' ? ErrorCode::trailing_comma
                          : c < 0  ? ErrorCode::eof_value
                                   : ErrorCode::key_must_be_string);
        return false;
      }
    }
    r_.eat();
    more = true;
    return r_.parse_string(key, e);
  }

  bool value_start(Error& e) override {
    int c = r_.skip_ws();
    if (c == ':') {
      r_.eat();
      return true;
    }
    e = r_.peek_error(c < 0 ? ErrorCode::eof_object : ErrorCode::expected_colon);
    return false;
  }

  // A member the record does not know: checked as the parser checks it, with the same errors
  // at the same places, but nothing is built (an ignored array of millions of numbers costs
  // nothing but the time to look at it).
  bool skip(Error& e) override {
    int c = r_.skip_ws();
    switch (c) {
      case -1:
        e = r_.peek_error(ErrorCode::eof_value);
        return false;
      case 'n':
        r_.eat();
        return r_.parse_ident("ull", e);
      case 't':
        r_.eat();
        return r_.parse_ident("rue", e);
      case 'f':
        r_.eat();
        return r_.parse_ident("alse", e);
      case '"':
        r_.eat();
        return r_.skip_string(e);
      case '[':
      case '{':
        return skip_container(c == '{', e);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view text;
          return r_.scan_number(text, e);
        }
        e = r_.peek_error(ErrorCode::expected_value);
        return false;
    }
  }

  bool end(Shape got, bool failed, Error& e) override {
    r_.leave();
    first_.pop_back();
    int c = r_.skip_ws();
    ErrorCode code{};
    bool ok = true;
    if (got == Shape::seq) {
      if (c == ']') {
        r_.eat();
      } else if (c == ',') {
        r_.eat();
        ok = false;
        code = r_.skip_ws() == ']' ? ErrorCode::trailing_comma : ErrorCode::trailing_characters;
      } else {
        ok = false;
        code = c < 0 ? ErrorCode::eof_list : ErrorCode::trailing_characters;
      }
    } else {
      if (c == '}') {
        r_.eat();
      } else {
        ok = false;
        code = c == ',' ? ErrorCode::trailing_comma
               : c < 0  ? ErrorCode::eof_object
                        : ErrorCode::trailing_characters;
      }
    }
    if (failed) {
      r_.locate(e);
      return false;
    }
    if (!ok) {
      e = r_.peek_error(code);
      return false;
    }
    return true;
  }

  void locate(Error& e) override { r_.locate(e); }

 private:
  // The rest of an array or object whose opening bracket is at the cursor, as the parser reads
  // it.
  bool skip_container(bool object, Error& e) {
    if (!r_.enter(e)) return false;
    r_.eat();
    const char close = object ? '}' : ']';
    for (bool first = true;; first = false) {
      int c = r_.skip_ws();
      if (c < 0) {
        e = r_.peek_error(object ? ErrorCode::eof_object : ErrorCode::eof_list);
        return false;
      }
      if (c == close) break;
      if (!first) {
        if (c != ',') {
          e = r_.peek_error(object ? ErrorCode::expected_object_comma_or_end
                                   : ErrorCode::expected_list_comma_or_end);
          return false;
        }
        r_.eat();
        c = r_.skip_ws();
        if (object && c != '"') {
          e = r_.peek_error(c == '}' ? ErrorCode::trailing_comma
                            : c < 0  ? ErrorCode::eof_value
                                     : ErrorCode::key_must_be_string);
          return false;
        }
        if (!object && (c == ']' || c < 0)) {
          e = r_.peek_error(c < 0 ? ErrorCode::eof_value : ErrorCode::trailing_comma);
          return false;
        }
      } else if (object && c != '"') {
        e = r_.peek_error(ErrorCode::key_must_be_string);
        return false;
      }
      if (object) {
        r_.eat();
        if (!r_.skip_string(e)) return false;
        c = r_.skip_ws();
        if (c != ':') {
          e = r_.peek_error(c < 0 ? ErrorCode::eof_object : ErrorCode::expected_colon);
          return false;
        }
        r_.eat();
      }
      if (!skip(e)) return false;
    }
    r_.eat();
    r_.leave();
    return true;
  }

  bool variant(std::span<const std::string_view> words, std::size_t& index, Error& e) {
    std::string w;
    if (!r_.parse_string(w, e)) return false;
    index = find_word(words, w);
    if (index == words.size()) {
      e = unknown_variant(w, words);
      r_.locate(e);
      return false;
    }
    return true;
  }

  // A value of the wrong kind: what it is (scalars are read for the message), positioned after
  // a scalar and at the bracket of a container.
  bool invalid(int c, std::string_view expecting, Error& e) {
    std::string unexpected;
    if (c < 0) {
      e = r_.peek_error(ErrorCode::eof_value);
      return false;
    }
    switch (c) {
      case 'n':
      case 't':
      case 'f':
        r_.eat();
        if (!r_.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse", e)) return false;
        unexpected = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        break;
      case '"': {
        r_.eat();
        std::string s;
        if (!r_.parse_string(s, e)) return false;
        unexpected = unexpected_string(s);
        break;
      }
      case '[':
        unexpected = "sequence";
        break;
      case '{':
        unexpected = "map";
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view text;
          if (!r_.scan_number(text, e)) return false;
          unexpected = unexpected_number(classify(text));
          break;
        }
        e = r_.peek_error(ErrorCode::expected_value);
        return false;
    }
    e = invalid_type(unexpected, expecting);
    r_.locate(e);
    return false;
  }

  TextReader r_;
  std::vector<bool> first_;
};

// ---------------------------------------------------------------------------------------------
// Reading from a value

class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : pending_(&root) {}

  bool string(std::string& out, std::string_view expecting, Error& e) override {
    const Value* v = take();
    if (const String* s = v->if_string()) {
      out = *s;
      return true;
    }
    e = invalid_type(unexpected_text(*v), expecting);
    return false;
  }

  bool boolean(bool& out, Error& e) override {
    const Value* v = take();
    if (auto b = v->as_bool()) {
      out = *b;
      return true;
    }
    e = invalid_type(unexpected_text(*v), "a boolean");
    return false;
  }

  bool number(ParsedNumber& out, std::string_view expecting, Error& e) override {
    const Value* v = take();
    if (const Number* n = v->if_number()) {
      out = classify(*n);
      return true;
    }
    e = invalid_type(unexpected_text(*v), expecting);
    return false;
  }

  bool any(Value& out, Error&) override {
    out = *take();
    return true;
  }

  bool take_null(bool& was_null, Error&) override {
    was_null = pending_->is_null();
    if (was_null) pending_ = nullptr;
    return true;
  }

  bool word(std::span<const std::string_view> words, std::size_t& index, Error& e) override {
    const Value* v = take();
    const String* w = v->if_string();
    const Value* unit = nullptr;
    if (const Object* o = v->if_object()) {
      if (o->size() != 1) {
        e = invalid_value("map", "map with a single key");
        return false;
      }
      w = &(*o)[0].key;
      unit = &(*o)[0].value;
    }
    if (!w) {
      e = invalid_type(unexpected_text(*v), "string or map");
      return false;
    }
    index = find_word(words, *w);
    if (index == words.size()) {
      e = unknown_variant(*w, words);
      return false;
    }
    if (unit && !unit->is_null()) {
      e = invalid_type(unexpected_text(*unit), "unit");
      return false;
    }
    return true;
  }

  bool begin(Shape accept, Shape& got, std::string_view expecting, Error& e) override {
    const Value* v = take();
    bool seq = v->is_array() && (static_cast<int>(accept) & static_cast<int>(Shape::seq));
    bool map = v->is_object() && (static_cast<int>(accept) & static_cast<int>(Shape::map));
    if (!seq && !map) {
      e = invalid_type(unexpected_text(*v), expecting);
      return false;
    }
    got = seq ? Shape::seq : Shape::map;
    stack_.push_back(Frame{v, 0});
    return true;
  }

  bool next_element(bool& more, Error&) override {
    Frame& f = stack_.back();
    const Array& a = *f.container->if_array();
    more = f.index < a.size();
    if (more) pending_ = &a[f.index++];
    return true;
  }

  bool next_key(std::string& key, bool& more, Error&) override {
    Frame& f = stack_.back();
    const Object& o = *f.container->if_object();
    more = f.index < o.size();
    if (more) {
      key = o[f.index].key;
      pending_ = &o[f.index].value;
      ++f.index;
    }
    return true;
  }

  bool value_start(Error&) override { return true; }
  bool skip(Error&) override {
    pending_ = nullptr;
    return true;
  }

  bool end(Shape got, bool failed, Error& e) override {
    Frame f = stack_.back();
    stack_.pop_back();
    if (failed) return false;
    std::size_t size =
        got == Shape::seq ? f.container->if_array()->size() : f.container->if_object()->size();
    if (f.index < size) {
      e = invalid_length(size,
                         got == Shape::seq ? "fewer elements in array" : "fewer elements in map");
      return false;
    }
    return true;
  }

  void locate(Error&) override {}

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value* take() {
    const Value* v = pending_;
    pending_ = nullptr;
    assert(v && "a value was read twice");
    return v;
  }

  const Value* pending_;
  std::vector<Frame> stack_;
};

}  // namespace

bool read_from_text(std::string_view text, const ParseOptions& options, const TypeOps& ops,
                    void* out, Error& e) {
  TextSource s(text, options.max_depth);
  return ops.read(s, out, e) && s.reader().finish(e);
}

bool read_from_value(const Value& v, const TypeOps& ops, void* out, Error& e) {
  ValueSource s(v);
  return ops.read(s, out, e);
}

// ---------------------------------------------------------------------------------------------
// Query strings

bool not_text(std::string_view text, std::string_view expecting, std::string& err) {
  err = invalid_type(unexpected_string(text), expecting).message();
  return false;
}

bool double_from_text(std::string_view s, double& out, std::string& err) {
  if (s.empty()) {
    err = "cannot parse float from empty string";
    return false;
  }
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower_is = [&](std::string_view word) {
    if (body.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((body[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (lower_is("inf") || lower_is("infinity")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower_is("nan")) {
    out = std::nan("");
    return true;
  }
  // Digits with an optional point (at least one digit in all), then an optional exponent.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  bool ok = digits > 0;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    ok = i > start;
  }
  if (!ok || i != body.size()) {
    err = "invalid float literal";
    return false;
  }
  const double v =
      number_text_to_double(body[0] == '.' ? "0" + std::string(body) : std::string(body));
  out = negative ? -v : v;
  return true;
}

bool read_from_query(std::string_view query, const RecordDesc& r, void* out, Error& e) {
  std::vector<char> seen(r.fields.size(), 0);
  std::string detail;
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    std::size_t i = field_index(r, name);
    if (i == r.fields.size()) {
      if (!r.deny_unknown) continue;
      detail = unknown_field(name, r.names).message();
      break;
    }
    const FieldDesc& f = r.fields[i];
    if (seen[i]) {
      detail = duplicate_field(f.name).message();
      break;
    }
    seen[i] = 1;
    std::string err;
    if (!f.ops->read_text(value, f.member(out), err)) {
      detail = std::string(f.name) + ": " + err;
      break;
    }
  }
  if (detail.empty()) {
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      if (!seen[i] && r.fields[i].presence == Presence::required) {
        detail = missing_field(r.fields[i].name).message();
        break;
      }
    }
  }
  if (detail.empty()) return true;
  e = Error(ErrorCode::query, "Failed to deserialize query string: " + detail);
  return false;
}

}  // namespace detail

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  auto decode = [](std::string_view s) {
    return platform::unicode::utf8_lossy(platform::percent_decode(s, true));
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

bool Codec<Object>::read(detail::Source& s, void* out, Error& e) {
  Object& o = *static_cast<Object*>(out);
  detail::Shape got;
  if (!s.begin(detail::Shape::map, got, "a map", e)) return false;
  bool ok = true;
  std::string key;
  detail::KeyPlaces places;
  for (;;) {
    bool more = false;
    if (!(ok = s.next_key(key, more, e)) || !more) break;
    Value v;
    if (!(ok = s.value_start(e) && s.any(v, e))) break;
    if (const std::size_t at = places.find(key, std::span<const Member>(o.begin(), o.end()));
        at != Object::npos) {
      o[at].value = std::move(v);
    } else {
      places.added(key, o.size());
      o.push_back(std::move(key), std::move(v));
    }
  }
  return s.end(got, !ok, e) && ok;
}

}  // namespace platform::json
