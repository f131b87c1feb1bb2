// The JSON Schema generator's references and the null-admitting form of a schema.
#include <platform/json_schema.hpp>

namespace platform::json {

std::string SchemaGenerator::reference(std::string_view name) const {
  std::string_view p = path_;
  if (!p.empty() && p.front() == '#') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string r = "#";
  r += p;
  r += '/';
  r += name;
  return r;
}

Value SchemaGenerator::ref(std::string_view name) const {
  return Object{{"$ref", reference(name)}};
}

Value nullable(Value schema) {
  Object* o = schema.if_object();
  if (!o || o->empty()) return schema;  // {} already admits null
  Value* type = o->find("type");
  if (type && !o->contains("const")) {
    if (Value* e = o->find("enum"); e && e->is_array()) {
      bool has_null = false;
      for (const Value& w : *e->if_array()) has_null |= w.is_null();
      if (!has_null) e->push_back(Value());
    }
    if (type->is_string()) {
      if (*type->as_string() == "null") return schema;
      Value t = Array{*type, Value("null")};
      *type = std::move(t);
      return schema;
    }
    if (Array* a = type->if_array()) {
      for (const Value& t : *a)
        if (t.as_string() == "null") return schema;
      a->push_back("null");
      return schema;
    }
  }
  return Object{{"anyOf", Array{std::move(schema), Object{{"type", "null"}}}}};
}

}  // namespace platform::json
