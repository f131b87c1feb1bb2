// Conversions: the number text, the text form of a value, JSON in both directions, the result
// bundle, and the argument conversions of typed host functions.
#include "core.hpp"

#include <platform/decimal.hpp>
#include <platform/unicode.hpp>

#include <lua.h>
#include <lualib.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace platform::luau {

namespace {

template <class F>
std::string shortest_positional(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  return positional_text(shortest_decimal(f));
}

// Tables nested deeper than this are refused rather than exhausting the C++ stack.
constexpr int kMaxDepth = 256;

std::string luau_type_of(lua_State* L, int index) {
  return luaL_typename(L, index);
}

}  // namespace

std::string number_text(double d) {
  return shortest_positional(d);
}
std::string number_text(float f) {
  return shortest_positional(f);
}

// ---------------------------------------------------------------------------------------------
// Text form

Result<std::string> Lua::to_text(const Value& v) {
  switch (v.type()) {
    case Type::nil:
      return std::string("nil");
    case Type::boolean:
      return std::string(*v.as_boolean() ? "true" : "false");
    case Type::number:
      return number_text(*v.as_number());
    case Type::integer:
      return std::to_string(*v.as_integer());
    case Type::vector: {
      Vector x = *v.as_vector();
      return "vector(" + number_text(x.x) + ", " + number_text(x.y) + ", " + number_text(x.z) + ")";
    }
    case Type::string: {
      const std::string& s = *v.as_string();
      if (!unicode::is_valid_utf8(s))
        return Error::conversion("string", "UTF-8 text", "invalid UTF-8");
      return s;
    }
    case Type::light_userdata: {
      void* p = *v.as_light_userdata();
      if (!p) return std::string("null");
      return "lightuserdata: " + address_text(p);
    }
    default:
      break;
  }
  std::string out;
  std::optional<Error> failed;
  auto r = protect([&](lua_State* L) {
    push(L, v);
    int obj = lua_gettop(L);
    if (const Error* e = error_at(L, obj)) {
      out = e->display();
      return;
    }
    if (luaL_getmetafield(L, obj, "__tostring")) {
      lua_pushvalue(L, obj);
      lua_call(L, 1, 1);
      int t = lua_type(L, -1);
      if (t == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        out.assign(s, len);
        if (!unicode::is_valid_utf8(out))
          failed = Error::conversion("string", "UTF-8 text", "invalid UTF-8");
      } else if (t == LUA_TNUMBER) {
        out = number_text(lua_tonumber(L, -1));
      } else if (t == LUA_TINTEGER) {
        out = std::to_string(lua_tointeger64(L, -1, nullptr));
      } else {
        failed = Error::runtime("'__tostring' must return a string");
      }
      return;
    }
    std::string type = luau_type_of(L, obj);
    if (luaL_getmetafield(L, obj, "__type")) {
      if (lua_type(L, -1) == LUA_TSTRING) type = lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    out = type + ": " + address_text(lua_topointer(L, obj));
  });
  if (!r) return r.error();
  if (failed) return *failed;
  return out;
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {

struct ToJson {
  Lua& lua;
  lua_State* L;
  const ArrayMarks& array_marks;
  std::unordered_set<const void*> open;  // tables being converted: one reached again is a cycle
  std::optional<Error> failed;

  json::Value fail(std::string from, std::string detail) {
    if (!failed) failed = Error::conversion(std::move(from), "JSON value", std::move(detail));
    return json::Value();
  }

  static json::Value number(double d) {
    if (!std::isfinite(d)) return json::Value();
    // Whole numbers in the signed 64-bit range are integers (-0 stays a floating number).
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
        !(d == 0 && std::signbit(d)))
      return json::Value(static_cast<std::int64_t>(d));
    return json::Value(d);
  }

  json::Value convert(int index, int depth) {
    switch (lua_type(L, index)) {
      case LUA_TNIL:
        return json::Value();
      case LUA_TBOOLEAN:
        return json::Value(lua_toboolean(L, index) != 0);
      case LUA_TNUMBER:
        return number(lua_tonumber(L, index));
      case LUA_TINTEGER:
        return json::Value(lua_tointeger64(L, index, nullptr));
      case LUA_TVECTOR: {
        const float* v = lua_tovector(L, index);
        return json::Value(json::Array{number(v[0]), number(v[1]), number(v[2])});
      }
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        std::string_view text(s, len);
        if (!unicode::is_valid_utf8(text)) return fail("string", "invalid UTF-8");
        return json::Value(text);
      }
      case LUA_TLIGHTUSERDATA:
        if (lua_tolightuserdata(L, index) == nullptr) return json::Value();
        return fail("userdata", "unsupported value type");
      case LUA_TTABLE:
        return table(index, depth);
      default:
        return fail(luau_type_of(L, index), "unsupported value type");
    }
  }

  json::Value table(int index, int depth) {
    index = lua_absindex(L, index);
    const void* id = lua_topointer(L, index);
    if (depth >= kMaxDepth) return fail("table", "nested too deeply");
    if (!open.insert(id).second) return fail("table", "recursive table");
    if (!lua_checkstack(L, 4)) return fail("table", "nested too deeply");
    json::Value out;
    int len = lua_objlen(L, index);
    bool array = len > 0;
    if (!array) array = array_marks.marked(lua_topointer(L, index));
    if (array) {
      json::Array items;
      items.reserve(len);
      for (int i = 1; i <= len && !failed; ++i) {
        lua_rawgeti(L, index, i);
        items.push_back(convert(-1, depth + 1));
        lua_pop(L, 1);
      }
      out = json::Value(std::move(items));
    } else {
      json::Object members;
      lua_pushnil(L);
      while (!failed && lua_next(L, index)) {
        if (lua_type(L, -2) != LUA_TSTRING) {
          lua_pop(L, 2);
          fail("table", "object key must be a string");
          break;
        }
        size_t klen = 0;
        const char* k = lua_tolstring(L, -2, &klen);
        std::string key(k, klen);
        if (!unicode::is_valid_utf8(key)) {
          lua_pop(L, 2);
          fail("string", "invalid UTF-8");
          break;
        }
        json::Value v = convert(-1, depth + 1);
        members.push_back(std::move(key), std::move(v));
        lua_pop(L, 1);
      }
      out = json::Value(std::move(members));
    }
    open.erase(id);
    return out;
  }
};

struct FromJson {
  Lua& lua;
  lua_State* L;
  bool too_deep = false;

  void push(const json::Value& v, int depth) {
    if (depth >= kMaxDepth * 4 || !lua_checkstack(L, 4)) {
      too_deep = true;
      lua_pushnil(L);
      return;
    }
    switch (v.kind()) {
      case json::Kind::null:
        lua_pushlightuserdata(L, nullptr);
        return;
      case json::Kind::boolean:
        lua_pushboolean(L, *v.as_bool());
        return;
      case json::Kind::number:
        lua_pushnumber(L, *v.as_double());
        return;
      case json::Kind::string: {
        const std::string& s = *v.if_string();
        lua_pushlstring(L, s.data(), s.size());
        return;
      }
      case json::Kind::array: {
        const json::Array& a = *v.if_array();
        lua_createtable(L, int(a.size()), 0);
        for (std::size_t i = 0; i < a.size(); ++i) {
          push(a[i], depth + 1);
          lua_rawseti(L, -2, int(i + 1));
        }
        lua.mark_array(L, -1);
        return;
      }
      case json::Kind::object: {
        const json::Object& o = *v.if_object();
        lua_createtable(L, 0, int(o.size()));
        for (const json::Member& m : o) {
          lua_pushlstring(L, m.key.data(), m.key.size());
          push(m.value, depth + 1);
          lua_rawset(L, -3);
        }
        return;
      }
    }
  }
};

}  // namespace

Result<json::Value> Lua::to_json(const Value& v) {
  ToJson conv{*this, core_->thread(), core_->array_marks, {}, {}};
  json::Value out;
  auto r = guard(core_->thread(), [&] {
    push(core_->thread(), v);
    out = conv.convert(-1, 0);
    lua_pop(core_->thread(), 1);
  });
  if (!r) return r.error();
  if (conv.failed) return *conv.failed;
  return out;
}

Result<Value> Lua::from_json(const json::Value& v) {
  FromJson conv{*this, core_->thread()};
  Value out;
  auto r = guard(core_->thread(), [&] {
    conv.push(v, 0);
    out = read(core_->thread(), -1);
    lua_pop(core_->thread(), 1);
  });
  if (!r) return r.error();
  if (conv.too_deep) return Error::conversion("JSON value", "Lua value", "nested too deeply");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Argument conversions

Result<double> FromLua<double>::from(Lua&, const Value& v) {
  if (auto d = v.as_number()) return *d;
  if (auto i = v.as_integer()) return double(*i);
  if (const std::string* s = v.as_string()) {
    // Luau's own coercion of numeric strings.
    double d = 0;
    const char* end = s->data() + s->size();
    auto r = std::from_chars(s->data(), end, d);
    if (r.ec == std::errc() && r.ptr == end && !s->empty()) return d;
  }
  return Error::conversion(std::string(type_name(v.type())), "number");
}

Result<std::int64_t> FromLua<std::int64_t>::from(Lua& lua, const Value& v) {
  if (auto i = v.as_integer()) return *i;
  auto d = FromLua<double>::from(lua, v);
  if (!d) return Error::conversion(std::string(type_name(v.type())), "integer");
  if (*d != std::trunc(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
    return Error::conversion("number", "integer", "out of range or not whole");
  return static_cast<std::int64_t>(*d);
}

Result<std::uint64_t> FromLua<std::uint64_t>::from(Lua& lua, const Value& v) {
  auto i = FromLua<std::int64_t>::from(lua, v);
  if (!i) return i.error();
  if (*i < 0) return Error::conversion("number", "unsigned integer", "negative");
  return static_cast<std::uint64_t>(*i);
}

Result<std::string> FromLua<std::string>::from(Lua&, const Value& v) {
  if (const std::string* s = v.as_string()) {
    if (!unicode::is_valid_utf8(*s)) return Error::conversion("string", "string", "invalid UTF-8");
    return *s;
  }
  if (auto d = v.as_number()) {
    // Luau's own text of a number, as tostring gives it.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    std::string s(buf, r.ptr);
    if (std::isnan(*d)) s = "nan";
    return s;
  }
  if (auto i = v.as_integer()) return std::to_string(*i);
  return Error::conversion(std::string(type_name(v.type())), "string");
}

Result<Table> FromLua<Table>::from(Lua&, const Value& v) {
  if (v.type() != Type::table) return Error::conversion(std::string(type_name(v.type())), "table");
  return Access::table(*v.as_object());
}

Result<Function> FromLua<Function>::from(Lua&, const Value& v) {
  if (v.type() != Type::function)
    return Error::conversion(std::string(type_name(v.type())), "function");
  return Access::function(*v.as_object());
}

}  // namespace platform::luau
