// libFuzzer target: typed records read from JSON text and from query strings. The first byte
// picks the reader; the rest is the text.
#include <platform/json_record.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = platform::json;

namespace fz {

enum class Shape { circle, square, line };
TOLVAR_WORDS(Shape, "A shape.", "circle", "square", "line")

struct Inner {
  std::optional<std::string> name;
  std::optional<std::vector<std::int64_t>> values;
};
TOLVAR_RECORD(Inner, json::info("A nested record.").deny_unknown(), TOLVAR_FIELD(name, "Name"),
              TOLVAR_FIELD(values, "Numbers"))

struct Body {
  std::string id;
  std::optional<Shape> shape;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> tags;
  std::optional<json::OrderedMap<std::string>> env;
  std::optional<json::Object> metadata;
  std::optional<json::Value> any;
  std::optional<Inner> inner;
};
TOLVAR_RECORD(Body, "A record with one member of each kind.", TOLVAR_FIELD(id, "Required"),
              TOLVAR_FIELD(shape, "A word"), TOLVAR_FIELD(limit, "Unsigned"),
              TOLVAR_FIELD(offset, "Signed"), TOLVAR_FIELD(ratio, "Floating"),
              TOLVAR_FIELD(flag, "Boolean"), TOLVAR_FIELD(tags, "List"), TOLVAR_FIELD(env, "Map"),
              TOLVAR_FIELD(metadata, "Object"), TOLVAR_FIELD(any, "Any value"),
              TOLVAR_FIELD(inner, "Nested record"))

struct Query {
  std::optional<std::string> path;
  std::optional<Shape> shape;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
  std::optional<bool> flag;
  std::string required;
};
TOLVAR_RECORD(Query, "A query.", TOLVAR_FIELD(path, "Path"), TOLVAR_FIELD(shape, "Word"),
              TOLVAR_FIELD(limit, "Unsigned"), TOLVAR_FIELD(offset, "Signed"),
              TOLVAR_FIELD(ratio, "Floating"), TOLVAR_FIELD(flag, "Boolean"),
              TOLVAR_FIELD(required, "Required"))

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = json::read_text<fz::Body>(text);
      // What was read writes back and reads again.
      if (r) (void)json::read_value<fz::Body>(json::to_value(*r));
      break;
    }
    case 1:
      (void)json::read_query<fz::Query>(text);
      break;
    default:
      (void)json::read_text<std::vector<fz::Inner>>(text);
      break;
  }
  return 0;
}
