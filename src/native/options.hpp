#pragma once
// The options tables of the native API, read strictly into records: every key must be a member
// name, every value of its member's type (no coercion, no truthiness), and a failure is the
// binding's deserialize error, "deserialize error: unknown field `x`, expected ...".
#include <cstdint>
#include <optional>

#include <platform/json_record.hpp>
#include <platform/luau.hpp>

namespace tolvar::native {

// A count: a non-negative whole number. Its messages call it "usize" ("invalid value: integer
// `-1`, expected usize").
struct Usize {
  std::uint64_t value = 0;
};

// The record T read from `table`; the defaults of T without a table.
template <class T>
[[nodiscard]] platform::luau::Result<T> read_options(
    platform::luau::Lua& lua, const std::optional<platform::luau::Table>& table) {
  if (!table) return T{};
  return lua.deserialize<T>(table->value());
}

}  // namespace tolvar::native

template <>
struct platform::json::Codec<tolvar::native::Usize> {
  static bool read(detail::Source& s, void* out, Error& e) {
    return detail::read_int(s, static_cast<tolvar::native::Usize*>(out)->value, "usize", e);
  }
  static void write(const void* in, Value& out) {
    out = static_cast<const tolvar::native::Usize*>(in)->value;
  }
  static bool read_text(std::string_view t, void* out, std::string& err) {
    return detail::int_from_text(t, static_cast<tolvar::native::Usize*>(out)->value, err);
  }
  static Value schema(SchemaGenerator& gen) { return Codec<std::uint64_t>::schema(gen); }
  static constexpr bool (*is_none)(const void*) = nullptr;
};
