// Typed records read from Luau values: the record readers of platform/json_record.hpp fed by a
// source that walks Luau tables instead of JSON text, so options tables are refused with the
// same texts as JSON bodies ("unknown field `x`, expected ...", "invalid type: ...").
#include "core.hpp"

#include <platform/unicode.hpp>

#include <cmath>
#include <utility>
#include <vector>

namespace platform::luau {

namespace {

namespace jd = json::detail;

jd::ParsedNumber parsed(std::int64_t i) {
  jd::ParsedNumber n;
  if (i >= 0) {
    n.kind = jd::ParsedNumber::u64;
    n.u = static_cast<std::uint64_t>(i);
  } else {
    n.kind = jd::ParsedNumber::i64;
    n.i = i;
  }
  return n;
}

// A whole number in the signed 64-bit range reads as an integer, as a JSON number would.
jd::ParsedNumber parsed(double d) {
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return parsed(static_cast<std::int64_t>(d));
  }
  jd::ParsedNumber n;
  n.kind = jd::ParsedNumber::f64;
  n.d = d;
  return n;
}

class LuauSource final : public jd::Source {
 public:
  LuauSource(Lua& lua, const Value& root) : lua_(lua), pending_(root) {}

  // A failure of the VM itself (no memory while walking a table), which outranks the reading
  // error it caused.
  const std::optional<Error>& fault() const { return fault_; }

  bool string(std::string& out, std::string_view expecting, json::Error& e) override {
    Value v = take();
    const std::string* s = v.as_string();
    if (s && unicode::is_valid_utf8(*s)) {
      out = *s;
      return true;
    }
    e = jd::invalid_type(describe(v), expecting);
    return false;
  }

  bool boolean(bool& out, json::Error& e) override {
    Value v = take();
    if (auto b = v.as_boolean()) {
      out = *b;
      return true;
    }
    e = jd::invalid_type(describe(v), "a boolean");
    return false;
  }

  bool number(jd::ParsedNumber& out, std::string_view expecting, json::Error& e) override {
    Value v = take();
    if (auto d = v.as_number()) {
      out = parsed(*d);
      return true;
    }
    if (auto i = v.as_integer()) {
      out = parsed(*i);
      return true;
    }
    e = jd::invalid_type(describe(v), expecting);
    return false;
  }

  bool any(json::Value& out, json::Error& e) override {
    Value v = take();
    auto j = lua_.to_json(v);
    if (!j) {
      e = jd::invalid_type(describe(v), "any value");
      return false;
    }
    out = std::move(*j);
    return true;
  }

  bool take_null(bool& was_null, json::Error&) override {
    was_null = pending_.is_nil() || pending_.is_null();
    if (was_null) pending_ = Value();
    return true;
  }

  bool word(std::span<const std::string_view> words, std::size_t& index, json::Error& e) override {
    Value v = take();
    const std::string* w = v.as_string();
    if (!w) {
      e = jd::invalid_type(describe(v), "a string");
      return false;
    }
    for (index = 0; index < words.size(); ++index) {
      if (words[index] == *w) return true;
    }
    e = jd::unknown_variant(*w, words);
    return false;
  }

  // A table is a map of its entries in traversal order (records included: Luau has no other
  // way to write a record) or, where a list is wanted, the sequence of its elements 1 to #t.
  bool begin(jd::Shape accept, jd::Shape& got, std::string_view expecting,
             json::Error& e) override {
    Value v = take();
    const bool wants_map = static_cast<int>(accept) & static_cast<int>(jd::Shape::map);
    if (v.type() != Type::table) {
      e = jd::invalid_type(describe(v), expecting);
      return false;
    }
    Table t = *FromLua<Table>::from(lua_, v);
    Frame f;
    if (wants_map) {
      got = jd::Shape::map;
      // A record's keys are field names; any other map's keys are texts.
      f.key_expecting = expecting.starts_with("struct ") ? "field identifier" : "a string";
      auto walked = t.for_each([&](const Value& k, const Value& x) {
        f.entries.emplace_back(k, x);
        return true;
      });
      if (!walked) return fail(walked.error(), e);
    } else {
      got = jd::Shape::seq;
      const std::size_t n = t.raw_len();
      f.entries.reserve(n);
      for (std::size_t i = 1; i <= n; ++i) {
        f.entries.emplace_back(Value(), t.raw_get(Value::number(double(i))));
      }
    }
    stack_.push_back(std::move(f));
    return true;
  }

  bool next_element(bool& more, json::Error&) override {
    Frame& f = stack_.back();
    more = f.index < f.entries.size();
    if (more) pending_ = std::move(f.entries[f.index++].second);
    return true;
  }

  bool next_key(std::string& key, bool& more, json::Error& e) override {
    Frame& f = stack_.back();
    more = f.index < f.entries.size();
    if (!more) return true;
    auto& [k, v] = f.entries[f.index++];
    const std::string* s = k.as_string();
    if (!s || !unicode::is_valid_utf8(*s)) {
      e = jd::invalid_type(describe(k), f.key_expecting);
      return false;
    }
    key = *s;
    pending_ = std::move(v);
    return true;
  }

  bool value_start(json::Error&) override { return true; }
  bool skip(json::Error&) override {
    pending_ = Value();
    return true;
  }
  bool end(jd::Shape, bool failed, json::Error&) override {
    stack_.pop_back();
    return !failed;
  }
  void locate(json::Error&) override {}

 private:
  struct Frame {
    std::vector<std::pair<Value, Value>> entries;  // (key, value); keys are nil in a sequence
    std::size_t index = 0;
    std::string_view key_expecting;
  };

  Value take() { return std::exchange(pending_, Value()); }

  bool fail(const Error& fault, json::Error& e) {
    fault_ = fault;
    e = json::Error(json::ErrorCode::invalid_type, fault.display());
    return false;
  }

  // What `v` is, in the words of the reader's messages.
  std::string describe(const Value& v) {
    switch (v.type()) {
      case Type::nil:
        return "nil";
      case Type::boolean:
        return *v.as_boolean() ? "boolean `true`" : "boolean `false`";
      case Type::number:
        return jd::unexpected_number(parsed(*v.as_number()));
      case Type::integer:
        return jd::unexpected_number(parsed(*v.as_integer()));
      case Type::string:
        if (!unicode::is_valid_utf8(*v.as_string())) return "byte array";
        return jd::unexpected_string(*v.as_string());
      case Type::light_userdata:
        return v.is_null() ? "null" : "light userdata";
      case Type::table: {
        Table t = *FromLua<Table>::from(lua_, v);
        return t.raw_len() > 0 || lua_.is_array(t) ? "sequence" : "map";
      }
      default:
        return std::string(type_name(v.type()));
    }
  }

  Lua& lua_;
  Value pending_;
  std::vector<Frame> stack_;
  std::optional<Error> fault_;
};

}  // namespace

Result<void> Lua::deserialize_into(const Value& v, const json::TypeOps& ops, void* out) {
  LuauSource source(*this, v);
  json::Error e;
  if (ops.read(source, out, e)) return {};
  if (source.fault()) return *source.fault();
  return Error::deserialize(e.message());
}

}  // namespace platform::luau
