#include "native/api.hpp"

#include <platform/quote.hpp>
#include <platform/unicode.hpp>

#include "native/active.hpp"
#include "native/edit.hpp"
#include "native/search.hpp"

namespace tolvar::native::api {

namespace json = platform::json;
namespace lang = velkin::language;
namespace luau = platform::luau;
namespace unicode = platform::unicode;

std::string no_help(std::string_view name) {
  std::string quoted = "\"";
  while (!name.empty()) {
    const unicode::Decoded d = unicode::decode(name);
    if (d.value == 0) {
      platform::append_unicode_escape(quoted, 0);  // a control like any other here, not "\0"
    } else if (platform::append_short_escape(quoted, d.value)) {
    } else if (d.valid &&
               (unicode::is_printable(d.value) || unicode::is_grapheme_extend(d.value))) {
      quoted.append(name.substr(0, d.length));
    } else {
      platform::append_unicode_escape(quoted, d.value);
    }
    name.remove_prefix(d.length);
  }
  quoted += '"';
  return "No help for " + quoted + ". Run help() for the guide and available API names.";
}

namespace {

luau::Result<std::string> help(std::optional<std::string> name) {
  if (!name) return guide();
  if (auto doc = documentation(*name)) return std::string(*doc);
  return luau::Error::runtime(no_help(*name));
}

luau::Result<void> print(const ActiveCell& cell, luau::Lua& lua, luau::Variadic args) {
  auto running = active(cell);
  if (!running) return running.error();
  std::string line;
  for (std::size_t i = 0; i < args.values.size(); ++i) {
    auto text = lua.to_text(args.values[i]);
    if (!text) return text.error();
    if (i) line += '\t';
    line += *text;
  }
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  line += '\n';
  auto sent = running->context.emit_blocking(lang::event::Stream{"stdout", std::move(line)});
  if (!sent) return emit_failed(sent.error());
  return {};
}

luau::Result<void> display(const ActiveCell& cell, luau::Lua& lua, luau::Table bundle) {
  auto running = active(cell);
  if (!running) return running.error();
  auto data = lua.to_json(bundle.value());
  if (!data) return data.error();
  if (!data->is_object()) return luau::Error::runtime("display expects a MIME bundle");
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  json::Object content;
  content.push_back("data", std::move(*data));
  content.push_back("metadata", json::Value::object());
  auto sent =
      running->context.emit_blocking(lang::event::Display{json::Value(std::move(content)), {}});
  if (!sent) return emit_failed(sent.error());
  return {};
}

luau::Result<luau::Table> table_of(luau::Lua& lua,
                                   std::initializer_list<std::pair<const char*, luau::Value>> fns) {
  auto t = lua.create_table();
  if (!t) return t.error();
  for (const auto& [name, fn] : fns) {
    if (auto set = t->raw_set(luau::Value::string(name), fn); !set) return set.error();
  }
  return t;
}

}  // namespace

luau::Result<void> register_api(const ApiScope& scope) {
  luau::Lua& lua = scope.lua;
  if (auto r = lua.set_global("help", lua.create_function("help", &help)); !r) return r;
  if (auto r =
          lua.set_global("print", lua.create_function("print", with_cell(scope.active, &print)));
      !r)
    return r;
  auto shown = lua.create_function("display", with_cell(scope.active, &display));
  if (auto r = lua.set_global("display", shown); !r) return r;

  auto rg = table_of(
      lua, {{"search", rg_search(lua, scope.active)}, {"find", rg_find(lua, scope.active)}});
  if (!rg) return rg.error();
  if (auto r = lua.set_global("rg", rg->value()); !r) return r;

  auto ex = lua.create_table();
  if (!ex) return ex.error();
  if (auto r = edit::register_edit(lua, scope.active, *ex); !r) return r;
  if (auto r = lua.set_global("ex", ex->value()); !r) return r;

  auto fs = table_of(lua, {{"read_text", read_text(lua, scope.active)}});
  if (!fs) return fs.error();
  return lua.set_global("fs", fs->value());
}

}  // namespace tolvar::native::api
