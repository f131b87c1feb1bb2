// JSON Schema (2020-12) generator.
//
// One generator collects named definitions in the order in which types are first met (a type
// is entered as `false` before its schema is built, so a type met again while it is being built
// gets a reference and keeps its first position). References are "#", the definitions path
// without a leading "#" and without a trailing "/", "/" and the name: "/$defs" and "#/$defs/"
// both give "#/$defs/PathQ"; "#/components/schemas/" gives "#/components/schemas/PathQ".
//
// Conventions of the schemas made from record descriptions (json_record.hpp), fixed here once:
// - string {"type":"string"}; bool {"type":"boolean"};
// - integers {"type":"integer","format":F} with F one of "int8" "int16" "int32" "int64"
//   "uint8" "uint16" "uint32" "uint64", and "minimum":0 for the unsigned ones;
// - double {"type":"number","format":"double"} (float: "float");
// - any JSON value {} (admits everything, null included);
// - JSON object {"type":"object","additionalProperties":true};
// - array of X {"type":"array","items":X}; map from text to X
//   {"type":"object","additionalProperties":X};
// - word set: a named definition {"description"?,"type":"string","enum":[words]}, or, when the
//   words carry their own documentation, {"description"?,"oneOf":[{"type":"string",
//   "const":w,"description":d}, ...]};
// - record: a named definition with members in this order: "title" (when given),
//   "description" (when not empty), "type":"object", "properties" (declaration order),
//   "required" (only when some member is required), "additionalProperties":false (only for
//   records that refuse unknown members);
// - a member's schema is its type's schema followed by "default" (defaulted members) and
//   "description" (when documented); these stand beside a "$ref" rather than wrapping it;
// - an optional member admits null: a single "type" T becomes ["T","null"], a "type" array gets
//   "null" appended, any other schema but {} becomes {"anyOf":[schema,{"type":"null"}]}.
#pragma once

#include <platform/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace platform::json {

class SchemaGenerator {
 public:
  explicit SchemaGenerator(std::string definitions_path = "#/$defs/")
      : path_(std::move(definitions_path)) {}

  const std::string& definitions_path() const noexcept { return path_; }
  // "#/$defs/Name" for the path "#/$defs/".
  std::string reference(std::string_view name) const;
  // {"$ref": reference(name)}
  Value ref(std::string_view name) const;

  // The reference to definition `name`, building it with `build(*this)` on first use.
  template <class F>
  Value named(std::string_view name, F&& build) {
    if (!defs_.contains(name)) {
      defs_.push_back(std::string(name), Value(false));
      Value schema = std::forward<F>(build)(*this);
      defs_.set(std::string(name), std::move(schema));
    }
    return ref(name);
  }

  bool contains(std::string_view name) const noexcept { return defs_.contains(name); }
  const Value* definition(std::string_view name) const noexcept { return defs_.find(name); }
  // Name to schema, in first-use order.
  const Object& definitions() const noexcept { return defs_; }
  Object take_definitions() noexcept { return std::move(defs_); }

 private:
  std::string path_;
  Object defs_;
};

// `schema` made to admit null as well (see the conventions above).
[[nodiscard]] Value nullable(Value schema);

}  // namespace platform::json
