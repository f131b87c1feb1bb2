#include "mcp/rpc.hpp"

#include <platform/ascii.hpp>
#include <platform/json_record.hpp>

#include "api/auth.hpp"

namespace tolvar::mcp::detail {

// A member the endpoint reads: whether it was there (a null one counts) and its value.
struct Kept {
  bool present = false;
  platform::json::Value value;
};
// A value checked and dropped.
struct Skipped {};

struct Members {
  Kept id;
  Kept method;
  Kept params;
};

}  // namespace tolvar::mcp::detail

namespace platform::json {

template <>
struct Codec<tolvar::mcp::detail::Kept> {
  static bool read(detail::Source& s, void* out, Error& e) {
    auto& kept = *static_cast<tolvar::mcp::detail::Kept*>(out);
    kept.present = true;
    return s.any(kept.value, e);
  }
  static void write(const void* in, Value& out) {
    out = static_cast<const tolvar::mcp::detail::Kept*>(in)->value;
  }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, "a JSON value", err);
  }
  static Value schema(SchemaGenerator&) { return Object{}; }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

template <>
struct Codec<tolvar::mcp::detail::Skipped> {
  static bool read(detail::Source& s, void*, Error& e) { return s.skip(e); }
  static void write(const void*, Value& out) { out = Value(); }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, "a JSON value", err);
  }
  static Value schema(SchemaGenerator&) { return Object{}; }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

}  // namespace platform::json

namespace tolvar::mcp::detail {

TOLVAR_RECORD(Members, "", TOLVAR_FIELD(id, platform::json::doc().defaulted()),
              TOLVAR_FIELD(method, platform::json::doc().defaulted()),
              TOLVAR_FIELD(params, platform::json::doc().defaulted()))

}  // namespace tolvar::mcp::detail

namespace tolvar::mcp {

namespace json = platform::json;

bool visible_ascii(std::string_view value) noexcept {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string_view> visible_header(const http::Headers& headers,
                                               std::string_view name) {
  auto v = headers.get(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

bool origin_ok(const http::Headers& headers) {
  auto origin = headers.get("origin");
  if (!origin) return true;
  if (!visible_ascii(*origin)) return false;
  auto host = visible_header(headers, "host");
  if (!host) return false;
  auto parts = auth::split_origin(*origin);
  return parts && parts->authority.size() == host->size() &&
         platform::iequals_ascii(parts->authority, *host);
}

json::Value rpc_result(json::Value id, json::Value result) {
  json::Object out;
  out.push_back("jsonrpc", "2.0");
  out.push_back("id", std::move(id));
  out.push_back("result", std::move(result));
  return out;
}

json::Value rpc_error(json::Value id, std::int64_t code, std::string_view message) {
  json::Object error;
  error.push_back("code", code);
  error.push_back("message", message);
  json::Object out;
  out.push_back("jsonrpc", "2.0");
  out.push_back("id", std::move(id));
  out.push_back("error", std::move(error));
  return out;
}

http::Response json_response(unsigned status, const json::Value& value,
                             std::optional<std::string_view> session_id) {
  http::Response r;
  r.status = status;
  r.body = json::to_string(value);
  r.headers.set("content-type", "application/json");
  if (session_id) r.headers.set("mcp-session-id", std::string(*session_id));
  return r;
}

json::Value initialize_result(std::string_view version, std::string_view instructions) {
  json::Object server;
  server.push_back("name", "tolvar");
  server.push_back("version", "0.1.17");
  json::Object capabilities;
  capabilities.push_back("tools", json::Object());
  json::Object out;
  out.push_back("protocolVersion", version);
  out.push_back("capabilities", std::move(capabilities));
  out.push_back("serverInfo", std::move(server));
  out.push_back("instructions", instructions);
  return out;
}

std::optional<std::string> request_key(const json::Value* id) {
  if (id == nullptr || !(id->is_string() || id->is_number())) return std::nullopt;
  return json::to_string(*id);
}

std::variant<Envelope, http::Response> envelope(const http::Headers& headers,
                                                const json::Value& body) {
  if (!body.is_object()) {
    return json_response(400, rpc_error(nullptr, -32600, "batch requests are not supported"));
  }
  Envelope e;
  if (const json::Value* id = body.find("id")) {
    e.id = *id;
    e.has_id = true;
  }
  if (!origin_ok(headers)) {
    return json_response(403, rpc_error(e.id, -32000, "Origin does not match Host"));
  }
  if (const json::Value* method = body.find("method")) {
    if (const json::String* s = method->if_string()) e.method = s->view();
  }
  return e;
}

json::Result<json::Value> read_message(std::string_view body) {
  if (body.empty()) return json::Value(json::Object());
  const auto first = body.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || body[first] != '{') {
    auto skipped = json::read_text<detail::Skipped>(body);
    if (!skipped) return skipped.error();
    return json::Value(json::Array());
  }
  auto read = json::read_text<detail::Members>(body);
  if (!read) return read.error();
  json::Object out;
  for (auto [name, kept] : {std::pair<std::string_view, detail::Kept*>{"id", &read->id},
                            {"method", &read->method},
                            {"params", &read->params}}) {
    if (kept->present) out.push_back(name, std::move(kept->value));
  }
  return json::Value(std::move(out));
}

const json::Value* at_pointer(const json::Value& v, std::string_view pointer) {
  const json::Value* at = &v;
  while (!pointer.empty() && at != nullptr) {
    pointer.remove_prefix(1);  // the "/"
    const auto slash = pointer.find('/');
    at = at->find(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  return at;
}

}  // namespace tolvar::mcp
