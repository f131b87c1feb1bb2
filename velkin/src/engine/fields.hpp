#pragma once

// Reading the fields of a request the way every part of the engine does: a value counts only
// with the JSON type expected of it, anything else takes the default.

#include <cstdint>
#include <string>
#include <string_view>

#include <platform/json.hpp>

#include "velkin/wire.hpp"

namespace velkin::engine::fields {

namespace json = platform::json;

// `key` of an object value (null pointer for a non-object).
[[nodiscard]] inline const json::Value* member(const json::Value& object, std::string_view key) {
  return object.find(key);
}
[[nodiscard]] inline const json::Value* member(const json::Object& object, std::string_view key) {
  return object.find(key);
}

template <class Container>
[[nodiscard]] std::string text(const Container& object, std::string_view key,
                               std::string_view fallback = {}) {
  const json::Value* v = member(object, key);
  const auto s = v ? v->as_string() : std::nullopt;
  return std::string(s ? *s : fallback);
}

template <class Container>
[[nodiscard]] bool flag(const Container& object, std::string_view key, bool fallback) {
  const json::Value* v = member(object, key);
  const auto b = v ? v->as_bool() : std::nullopt;
  return b ? *b : fallback;
}

// A non-negative integer, else 0.
template <class Container>
[[nodiscard]] std::uint64_t count(const Container& object, std::string_view key) {
  const json::Value* v = member(object, key);
  const auto n = v ? v->as_uint64() : std::nullopt;
  return n ? *n : 0;
}

// The header's "msg_id", "" when absent or not a string.
[[nodiscard]] inline std::string msg_id(const wire::Message& m) {
  return text(m.header, "msg_id");
}

[[nodiscard]] inline bool is_execute(const wire::Message& m) {
  const json::Value* v = m.header.find("msg_type");
  return v && v->as_string() == "execute_request";
}

}  // namespace velkin::engine::fields
