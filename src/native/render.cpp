#include "native/render.hpp"

#include <string>
#include <utility>

namespace tolvar::native {

namespace json = platform::json;
namespace luau = platform::luau;

luau::Result<std::optional<json::Value>> render(luau::Lua& lua, const luau::MultiValue& values) {
  if (values.empty()) return std::optional<json::Value>();
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto t = lua.to_text(values[i]);
    if (!t) return t.error();
    if (i) text += '\t';
    text += *t;
  }
  json::Object bundle;
  bundle.push_back("text/plain", json::Value(std::move(text)));
  if (values.size() == 1) {
    // A value without a JSON form is shown as text only.
    if (auto j = lua.to_json(values[0])) bundle.push_back("application/json", std::move(*j));
  }
  return std::optional<json::Value>(json::Value(std::move(bundle)));
}

velkin::language::LanguageError execution_error(const luau::Error& error, bool interrupted) {
  std::string ename = "LuaError";
  if (interrupted) {
    ename = "KeyboardInterrupt";
  } else if (error.kind() == luau::ErrorKind::syntax) {
    ename = "SyntaxError";
  }
  std::string text = error.display();
  return {std::move(ename), text, {text}};
}

json::Value expression_ok(std::optional<json::Value> bundle) {
  if (!bundle) {
    json::Object nil;
    nil.push_back("text/plain", "nil");
    bundle.emplace(std::move(nil));
  }
  json::Object entry;
  entry.push_back("status", "ok");
  entry.push_back("data", std::move(*bundle));
  entry.push_back("metadata", json::Value::object());
  return json::Value(std::move(entry));
}

json::Value expression_error(const luau::Error& error) {
  std::string text = error.display();
  json::Value traceback = json::Value::array();
  traceback.push_back(text);
  json::Object entry;
  entry.push_back("status", "error");
  entry.push_back("ename", "LuaError");
  entry.push_back("evalue", std::move(text));
  entry.push_back("traceback", std::move(traceback));
  return json::Value(std::move(entry));
}

}  // namespace tolvar::native
