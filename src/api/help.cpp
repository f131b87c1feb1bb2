#include "api/help.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <platform/ascii.hpp>

#include "api/api.hpp"
#include "http/server.hpp"

namespace tolvar::help {

namespace json = platform::json;

namespace {

// The line at which help text wraps.
constexpr std::size_t wrap_width = 110;

int method_rank(std::string_view m) {
  constexpr std::string_view ranked[] = {"get", "post", "put", "patch", "delete"};
  for (int i = 0; i < 5; ++i) {
    if (ranked[i] == m) return i;
  }
  return -1;
}

void pad_to(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

// "Path<String>" gives "String" and "Path(kid)" gives "kid"; other forms stay as written.
std::string clean_type(std::string type) {
  for (std::string_view w : {"Path", "Query", "Json"}) {
    std::string open = std::string(w) + "<";
    std::size_t at = type.find(open);
    if (type.ends_with('>') && at != std::string::npos) {
      type.erase(at, open.size());
      type.pop_back();
    }
  }
  return type;
}

std::string clean_pattern(std::string pattern) {
  for (std::string_view w : {"Path", "Query", "Json"}) {
    std::string open = std::string(w) + "(";
    if (pattern.starts_with(open) && pattern.size() > open.size() && pattern.ends_with(')')) {
      pattern = pattern.substr(open.size(), pattern.size() - open.size() - 1);
    }
  }
  return pattern;
}

// One line per property of the type `fn` describes, each "    {label}{name}: {type} // {doc}".
void append_fields(std::string& out, SchemaFn fn, std::string_view label) {
  json::SchemaGenerator gen("/$defs");
  json::Value s = fn(gen);
  const json::Value* described = &s;
  if (const json::Value* ref = s.find("$ref"); ref != nullptr && ref->is_string()) {
    std::string_view r = *ref->as_string();
    std::size_t slash = r.rfind('/');
    std::string_view name = slash == std::string_view::npos ? r : r.substr(slash + 1);
    if (const json::Value* def = gen.definition(name); def != nullptr) described = def;
  }
  const json::Value* props = described->find("properties");
  if (props == nullptr || !props->is_object()) return;
  for (const auto& [name, schema] : *props->if_object()) {
    std::string prefix = "    ";
    prefix.append(label).append(name).append(": ").append(type_name(schema)).append(" // ");
    const json::Value* d = schema.find("description");
    std::string_view text = d != nullptr && d->is_string() ? *d->as_string() : std::string_view();
    out += wrap(prefix, text);
  }
}

std::string section(const Route& route, const pavlet::Registry& records) {
  std::string out = platform::to_ascii_upper(route.method);
  out.append(" ").append(route.path).append("\n");
  const pavlet::Pavlet* doc = pavlet::find(route.handler, records);
  if (doc == nullptr) return out;
  for (const pavlet::Param& p : doc->params) {
    if (p.doc.empty()) continue;
    std::string prefix = "    ";
    prefix.append(clean_pattern(std::string(p.pattern)))
        .append(": ")
        .append(clean_type(std::string(p.type)))
        .append(" // ");
    out += wrap(prefix, p.doc);
  }
  if (route.query != nullptr) append_fields(out, route.query, "");
  if (route.body != nullptr) append_fields(out, route.body, "body.");
  if (!doc->doc.empty()) out.append(doc->doc).append("\n");
  return out;
}

http::Response text_answer(std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::vector<const Route*> all(std::span<const Route> from) {
  std::vector<const Route*> out;
  out.reserve(from.size());
  for (const Route& r : from) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [](const Route* a, const Route* b) {
    if (a->path != b->path) return a->path < b->path;
    return method_rank(a->method) < method_rank(b->method);
  });
  return out;
}

template <>
json::Value schema_of<std::filesystem::path>(json::SchemaGenerator&) {
  return json::Object{{"type", "string"}};
}

std::string wrap(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  std::size_t column = prefix.size();
  bool first = true;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    if (first) {
      out.append(word);
      column += word.size();
      first = false;
    } else if (column + 1 + word.size() <= wrap_width) {
      out.append(" ").append(word);
      column += 1 + word.size();
    } else {
      out.append("\n        // ").append(word);
      column = 11 + word.size();
    }
  }
  out.append("\n");
  return out;
}

std::string type_name(const json::Value& schema) {
  if (!schema.is_object()) return "object";
  if (const json::Value* any = schema.find("anyOf"); any != nullptr && any->is_array()) {
    std::string out;
    bool first = true;
    for (const json::Value& item : *any->if_array()) {
      if (!first) out += '|';
      out += type_name(item);
      first = false;
    }
    return out;
  }
  if (const json::Value* type = schema.find("type"); type != nullptr) {
    if (type->is_string()) return std::string(*type->as_string());
    if (type->is_array()) {
      std::string out;
      bool first = true;
      for (const json::Value& item : *type->if_array()) {
        if (!item.is_string()) continue;
        if (!first) out += '|';
        out += *item.as_string();
        first = false;
      }
      return out;
    }
  }
  if (const json::Value* ref = schema.find("$ref"); ref != nullptr && ref->is_string()) {
    std::string_view r = *ref->as_string();
    std::size_t slash = r.rfind('/');
    return std::string(slash == std::string_view::npos ? r : r.substr(slash + 1));
  }
  return "object";
}

bool template_matches(std::string_view path_template, std::string_view t) {
  if (path_template == t) return true;
  std::vector<std::string_view> tmpl = split(strip_leading(path_template, '/'), '/');
  std::vector<std::string_view> segs = split(strip_leading(t, '/'), '/');
  for (std::size_t i = 0;; ++i) {
    if (i < tmpl.size()) {
      std::string_view seg = tmpl[i];
      if (seg.size() >= 2 && seg.starts_with("{*")) return true;
      if (i >= segs.size()) return false;
      if (seg == segs[i]) continue;
      if (!seg.empty() && seg.front() == '{' && seg.back() == '}') continue;
      return false;
    }
    return i >= segs.size();
  }
}

std::string listing(std::span<const Route* const> routes, const pavlet::Registry& records) {
  std::string out = "tolvar ";
  out.append(version).append(": ").append(tagline).append("\n");
  out.append("GET /help/<path> describes the routes at a path.\n\n");
  for (const Route* r : routes) {
    pad_to(out, platform::to_ascii_upper(r->method), 7);
    out += ' ';
    pad_to(out, r->path, 32);
    out += ' ';
    if (const pavlet::Pavlet* doc = pavlet::find(r->handler, records); doc != nullptr) {
      out += doc->summary();
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> describe(std::span<const Route* const> routes,
                                    const pavlet::Registry& records, std::string_view path,
                                    std::string& target) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  target.clear();
  target.push_back('/');
  target.append(path);

  std::string out;
  bool any = false;
  for (const Route* r : routes) {
    if (!template_matches(r->path, target)) continue;
    if (any) out += '\n';
    out += section(*r, records);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

http::Response index(const Docs& docs) {
  return text_answer(docs.listing.get([&] { return listing(all(docs.routes), docs.handlers); }));
}

http::Response detail(const Docs& docs, std::string_view path) {
  std::string target;
  std::optional<std::string> text = describe(all(docs.routes), docs.handlers, path, target);
  if (!text) return api::err(404, "no route at " + target + "; GET / lists them");
  return text_answer(std::move(*text));
}

}  // namespace tolvar::help
