#include "api/openapi.hpp"

#include <set>
#include <utility>

#include "api/api.hpp"
#include "http/server.hpp"

namespace tolvar::openapi {

namespace json = platform::json;

namespace {

constexpr std::string_view components_path = "#/components/schemas/";

json::Value path_parameter(const std::string& name, std::string_view description) {
  json::Object p{{"name", name},
                 {"in", "path"},
                 {"required", true},
                 {"schema", json::Object{{"type", "string"}}}};
  if (!description.empty()) p.push_back("description", description);
  return p;
}

// The schema a query reference stands for, when the reference is to one of `definitions`.
const json::Value& described_query(const json::Value& q, const json::Object& definitions) {
  const json::Value* ref = q.find("$ref");
  if (ref == nullptr || !ref->is_string()) return q;
  std::string_view r = *ref->as_string();
  if (r.size() <= components_path.size() || !r.starts_with(components_path)) return q;
  const json::Value* def = definitions.find(r.substr(components_path.size()));
  return def != nullptr ? *def : q;
}

void add_query_parameters(json::Array& out, const json::Value& q, const json::Object& definitions) {
  const json::Value& described = described_query(q, definitions);
  std::set<std::string, std::less<>> required;
  if (const json::Value* req = described.find("required"); req != nullptr && req->is_array()) {
    for (const json::Value& item : *req->if_array()) {
      if (item.is_string()) required.emplace(*item.as_string());
    }
  }
  const json::Value* props = described.find("properties");
  if (props == nullptr || !props->is_object()) return;
  for (const auto& [name, prop] : *props->if_object()) {
    json::Value schema = prop;
    std::optional<json::Value> description;
    if (json::Object* o = schema.if_object(); o != nullptr)
      description = o->remove_ordered("description");
    json::Object p{{"name", name},
                   {"in", "query"},
                   {"required", required.contains(name)},
                   {"schema", std::move(schema)}};
    if (description) p.push_back("description", std::move(*description));
    out.push_back(std::move(p));
  }
}

json::Value json_content(json::Value schema) {
  return json::Object{{"application/json", json::Object{{"schema", std::move(schema)}}}};
}

}  // namespace

std::string oai_path(std::string_view path_template, std::vector<std::string>& names) {
  while (!path_template.empty() && path_template.front() == '/') path_template.remove_prefix(1);
  std::string out;
  for (;;) {
    std::size_t at = path_template.find('/');
    std::string_view seg = path_template.substr(0, at);
    out += '/';
    if (seg.size() >= 3 && seg.starts_with("{*") && seg.ends_with('}')) {
      std::string_view name = seg.substr(2, seg.size() - 3);
      names.emplace_back(name);
      out.append("{").append(name).append("}");
    } else {
      if (seg.size() >= 2 && seg.starts_with('{') && seg.ends_with('}')) {
        names.emplace_back(seg.substr(1, seg.size() - 2));
      }
      out.append(seg);
    }
    if (at == std::string_view::npos) return out;
    path_template.remove_prefix(at + 1);
  }
}

std::string tag_of(std::string_view path_template) {
  while (!path_template.empty() && path_template.front() == '/') path_template.remove_prefix(1);
  while (!path_template.empty() && path_template.back() == '/') path_template.remove_suffix(1);
  for (;;) {
    std::size_t at = path_template.find('/');
    std::string_view seg = path_template.substr(0, at);
    if (!seg.empty() && seg != "api" && !seg.starts_with('{')) {
      std::string tag(seg);
      for (char& c : tag) {
        if (c == '.') c = '_';
      }
      return tag;
    }
    if (at == std::string_view::npos) return "help";
    path_template.remove_prefix(at + 1);
  }
}

json::Value operation(const pavlet::Registry& records, std::string_view handler,
                      std::string operation_id, std::span<const std::string> path_names,
                      const Schemas& schemas, const json::Value& error_ref,
                      const json::Object& definitions) {
  json::Object op{{"operationId", std::move(operation_id)}};
  std::vector<std::string_view> path_docs;
  if (const pavlet::Pavlet* doc = pavlet::find(handler, records); doc != nullptr) {
    op.push_back("summary", doc->summary());
    op.push_back("description", doc->doc);
    for (const pavlet::Param& p : doc->params) {
      if (p.pattern.starts_with("Path(")) path_docs.push_back(p.doc);
    }
  }

  json::Array parameters;
  for (std::size_t i = 0; i < path_names.size(); ++i) {
    parameters.push_back(
        path_parameter(path_names[i], i < path_docs.size() ? path_docs[i] : std::string_view()));
  }
  if (schemas.query) add_query_parameters(parameters, *schemas.query, definitions);
  if (!parameters.empty()) op.push_back("parameters", std::move(parameters));

  if (schemas.body)
    op.push_back("requestBody", json::Object{{"content", json_content(*schemas.body)}});

  json::Object responses{
      {"default",
       json::Object{{"description",
                     "Any error; the statuses and their causes are in the operation description"},
                    {"content", json_content(error_ref)}}}};
  if (schemas.response) {
    responses.push_back(
        "2XX",
        json::Object{{"description",
                      "The success payload; the specific status is in the operation description"},
                     {"content", json_content(*schemas.response)}});
  }
  op.push_back("responses", std::move(responses));
  return op;
}

json::Value document(std::span<const help::Route* const> routes, const pavlet::Registry& records) {
  json::SchemaGenerator gen{std::string(components_path)};
  // Schemas are taken route by route so that the component schemas appear in first-use order.
  std::vector<Schemas> schemas;
  schemas.reserve(routes.size());
  for (const help::Route* r : routes) {
    Schemas s;
    if (r->query != nullptr) s.query = r->query(gen);
    if (r->body != nullptr) s.body = r->body(gen);
    if (r->response != nullptr) s.response = r->response(gen);
    schemas.push_back(std::move(s));
  }
  json::Value error_ref = help::schema_of<api::ErrMsg>(gen);
  json::Object definitions = gen.take_definitions();

  json::Object paths;
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const help::Route& r = *routes[i];
    std::vector<std::string> names;
    std::string path = oai_path(r.path, names);

    std::string_view fn = r.handler;
    if (std::size_t at = fn.rfind("::"); at != std::string_view::npos) fn.remove_prefix(at + 2);
    std::string base = tag_of(r.path);
    base.append(".").append(fn);
    std::string id = base;
    for (int n = 2; ids.contains(id); ++n) id = base + "_" + std::to_string(n);
    ids.insert(id);

    json::Value op = operation(records, r.handler, id, names, schemas[i], error_ref, definitions);
    json::Value* item = paths.find(path);
    if (item == nullptr) item = &paths.push_back(path, json::Object{});
    item->if_object()->set(std::string(r.method), std::move(op));
  }

  return json::Object{
      {"openapi", "3.1.0"},
      {"info",
       json::Object{
           {"title", "tolvar"}, {"version", help::version}, {"description", help::tagline}}},
      {"paths", std::move(paths)},
      {"components", json::Object{{"schemas", std::move(definitions)}}},
  };
}

std::string document_text(const help::Docs& docs) {
  return json::to_string(document(help::all(docs.routes), docs.handlers));
}

http::Response openapi_json(const help::Docs& docs) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = docs.openapi.get([&] { return document_text(docs); });
  return r;
}

}  // namespace tolvar::openapi
