// The VM: creation, libraries, protected calls with tracebacks, host functions and userdata.
#include "core.hpp"

#include <Luau/Common.h>
#include <lua.h>
#include <luacode.h>
#include <lualib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

namespace platform::luau {

std::string_view version() noexcept {
  return TOLVAR_LUAU_VERSION;
}

// ---------------------------------------------------------------------------------------------
// Values

std::string_view type_name(Type t) noexcept {
  switch (t) {
    case Type::nil:
      return "nil";
    case Type::boolean:
      return "boolean";
    case Type::light_userdata:
      return "userdata";
    case Type::number:
      return "number";
    case Type::integer:
      return "integer";
    case Type::vector:
      return "vector";
    case Type::string:
      return "string";
    case Type::table:
      return "table";
    case Type::function:
      return "function";
    case Type::userdata:
      return "userdata";
    case Type::thread:
      return "thread";
    case Type::buffer:
      return "buffer";
  }
  return "?";
}

int Ref::id() const noexcept {
  return slot_ ? slot_->id : 0;
}
Core* Ref::core() const noexcept {
  return slot_ ? slot_->core.get() : nullptr;
}

bool Value::is_null() const noexcept {
  auto p = as_light_userdata();
  return p && *p == nullptr;
}
bool Value::truthy() const noexcept {
  if (type_ == Type::nil) return false;
  if (type_ == Type::boolean) return std::get<bool>(v_);
  return true;
}
std::optional<bool> Value::as_boolean() const noexcept {
  if (type_ != Type::boolean) return std::nullopt;
  return std::get<bool>(v_);
}
std::optional<double> Value::as_number() const noexcept {
  if (type_ != Type::number) return std::nullopt;
  return std::get<double>(v_);
}
std::optional<std::int64_t> Value::as_integer() const noexcept {
  if (type_ != Type::integer) return std::nullopt;
  return std::get<std::int64_t>(v_);
}
std::optional<Vector> Value::as_vector() const noexcept {
  if (type_ != Type::vector) return std::nullopt;
  return std::get<Vector>(v_);
}
const std::string* Value::as_string() const noexcept {
  return std::get_if<std::string>(&v_);
}
std::optional<void*> Value::as_light_userdata() const noexcept {
  if (type_ != Type::light_userdata) return std::nullopt;
  return std::get<void*>(v_);
}
const Ref* Value::as_object() const noexcept {
  return std::get_if<Ref>(&v_);
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.type_ != b.type_) return false;
  if (const Ref* ra = a.as_object()) {
    const Ref* rb = b.as_object();
    if (ra->id() == rb->id()) return true;
    lua_State* L = ra->core() ? ra->core()->thread() : nullptr;
    if (!L) return false;
    lua_getref(L, ra->id());
    lua_getref(L, rb->id());
    bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same;
  }
  switch (a.type_) {
    case Type::nil:
      return true;
    case Type::boolean:
      return *a.as_boolean() == *b.as_boolean();
    case Type::number:
      return *a.as_number() == *b.as_number();
    case Type::integer:
      return *a.as_integer() == *b.as_integer();
    case Type::vector:
      return *a.as_vector() == *b.as_vector();
    case Type::string:
      return *a.as_string() == *b.as_string();
    case Type::light_userdata:
      return *a.as_light_userdata() == *b.as_light_userdata();
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Core helpers

Core* core_of(lua_State* L) {
  return static_cast<Core*>(lua_callbacks(L)->userdata);
}

void push_error(lua_State* L, const Error& e) {
  void* p = lua_newuserdatataggedwithmetatable(L, sizeof(Error), kErrorTag);
  new (p) Error(e);
}

const Error* error_at(lua_State* L, int index) {
  return static_cast<const Error*>(lua_touserdatatagged(L, index, kErrorTag));
}

namespace {
const std::type_info* luau_exception_type = nullptr;
}

bool is_luau_exception(const std::exception& e) noexcept {
  return luau_exception_type && typeid(e) == *luau_exception_type;
}

Result<void> guard(lua_State* L, const std::function<void()>& fn) {
  core_of(L)->release_dead_refs();
  int top = lua_gettop(L);
  try {
    fn();
    return {};
  } catch (...) {
    // Only allocations raise here; the stack is put back as it was.
    lua_settop(L, top);
    core_of(L)->alloc_failed = false;
    return Error::memory("not enough memory");
  }
}

std::string traceback(lua_State* L, int level) {
  lua_Debug ar;
  int n = 0;
  while (lua_getinfo(L, level + n, "", &ar)) ++n;
  std::string out = "stack traceback:";
  // Deep stacks show the 10 innermost and the 10 outermost levels.
  constexpr int kShown = 10;
  for (int i = 0; i < n; ++i) {
    if (n > 2 * kShown + 1 && i == kShown) {
      out += "\n\t...\t(skipping " + std::to_string(n - 2 * kShown) + " levels)";
      i = n - kShown - 1;
      continue;
    }
    if (!lua_getinfo(L, level + i, "sln", &ar)) break;
    out += "\n\t";
    out += ar.short_src;
    out += ":";
    if (ar.currentline > 0) out += std::to_string(ar.currentline) + ":";
    out += " in ";
    if (ar.name && *ar.name) {
      out += "function '";
      out += ar.name;
      out += "'";
    } else if (ar.what && std::strcmp(ar.what, "C") != 0) {
      out += "function <";
      out += ar.short_src;
      out += ":" + std::to_string(ar.linedefined) + ">";
    } else {
      out += "?";
    }
  }
  return out;
}

Error error_from_status(lua_State* L, int status) {
  Core* core = core_of(L);
  if (status == LUA_ERRMEM) {
    core->alloc_failed = false;
    return Error::memory("not enough memory");
  }
  if (status == LUA_ERRERR) return Error::runtime("error in error handling");
  if (const Error* e = error_at(L, -1)) return *e;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    return Error::runtime(std::string(s, len));
  }
  auto text = core->lua->to_text(core->lua->read(L, -1));
  return Error::runtime(text ? *text : std::string(luaL_typename(L, -1)));
}

namespace {

// The binding's allocator: the system's, without limits.
void* allocate(void* ud, void* ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (!p) static_cast<Core*>(ud)->alloc_failed = true;
  return p;
}

// Integer values and their library are behind fast flags that this release leaves off.
void enable_integers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"LuauIntegerLibrary", "LuauIntegerType2", "LuauIntegerFastcalls",
                             "LuauIntegerBufferFastcalls"}) {
      for (auto* flag = Luau::FValue<bool>::list; flag; flag = flag->next) {
        if (std::strcmp(flag->name, name) == 0) flag->value = true;
      }
    }
  });
}

// Learns the type of the exception Luau raises errors with, by raising one: host functions let
// that exception through and turn every other one into a Luau error.
int probe_exception(lua_State* L) {
  try {
    lua_pushliteral(L, "probe");
    lua_error(L);
  } catch (const std::exception& e) {
    luau_exception_type = &typeid(e);
    throw;
  }
}

// Leaves binding errors as they are; any other error value becomes a runtime error with the text
// of the value and the traceback of the stack as it was when the error was raised.
int message_handler(lua_State* L) {
  Core* core = core_of(L);
  if (core->alloc_failed) return 1;
  if (error_at(L, 1)) return 1;
  std::string text;
  if (lua_type(L, 1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    text.assign(s, len);
  } else {
    Value v = core->lua->read(L, 1);
    auto t = core->lua->to_text(v);
    text =
        t ? *t : std::string(type_name(v.type())) + ": " + Lua::address_text(lua_topointer(L, 1));
  }
  std::string tb = traceback(L, 1);
  push_error(L, Error::runtime(text + "\n" + tb));
  return 1;
}

// Runs the std::function passed as light userdata, inside a protected call.
int protect_trampoline(lua_State* L) {
  auto* fn = static_cast<const std::function<void(lua_State*)>*>(lua_tolightuserdata(L, 1));
  lua_remove(L, 1);
  std::optional<Error> failure;
  try {
    (*fn)(L);
  } catch (const std::exception& e) {
    if (is_luau_exception(e)) throw;
    failure = Error::external(e.what());
  } catch (...) {
    failure = Error::external("unknown C++ exception");
  }
  if (failure) {
    push_error(L, *failure);
    lua_error(L);
  }
  return 0;
}

int host_trampoline(lua_State* L) {
  auto* data = static_cast<HostData*>(lua_touserdatatagged(L, lua_upvalueindex(1), kHostTag));
  Core* core = core_of(L);
  std::optional<Error> failure;
  int results = 0;
  {
    ThreadScope scope(core, L);
    int nargs = lua_gettop(L);
    MultiValue args;
    args.reserve(nargs);
    for (int i = 1; i <= nargs; ++i) args.push_back(core->lua->read(L, i));
    Result<MultiValue> r = MultiValue{};
    try {
      r = data->fn(*core->lua, std::move(args));
    } catch (const std::exception& e) {
      if (is_luau_exception(e)) throw;
      failure = Error::external(e.what());
    } catch (...) {
      failure = Error::external("unknown C++ exception");
    }
    if (!failure && !r) failure = r.error();
    if (!failure) {
      if (!lua_checkstack(L, int(r->size()))) {
        failure = Error::runtime("stack overflow (too many results)");
      } else {
        for (const Value& v : *r) core->lua->push(L, v);
        results = int(r->size());
      }
    }
  }
  if (failure) {
    // The traceback starts at this function's own level: where it was called.
    std::string tb = traceback(L, 0);
    push_error(L, Error::callback(std::move(tb), *failure));
    lua_error(L);
  }
  return results;
}

int error_tostring(lua_State* L) {
  const Error* e = error_at(L, 1);
  std::string s = e ? e->display() : std::string("error");
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lua

Lua::Lua(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Lua::~Lua() {
  if (lua_State* L = core_->L) {
    core_->release_dead_refs();
    lua_gc(L, LUA_GCCOLLECT, 0);
    // From here on, handles still alive (also those inside objects being destroyed) are inert.
    core_->L = nullptr;
    core_->dead_refs.clear();
    lua_close(L);
  }
}

lua_State* Lua::state() const noexcept {
  return core_->thread();
}

Result<std::unique_ptr<Lua>> Lua::create() {
  enable_integers();
  auto core = std::make_unique<Core>();
  Core* c = core.get();
  lua_State* L = lua_newstate(allocate, c);
  if (!L) return Error::memory("not enough memory");
  c->L = L;
  lua_callbacks(L)->userdata = c;
  std::unique_ptr<Lua> lua(new Lua(std::move(core)));
  c->lua = lua.get();

  static std::once_flag probed;
  std::call_once(probed, [L] {
    lua_pushcfunction(L, probe_exception, "probe");
    lua_pcall(L, 0, 0, 0);
    lua_settop(L, 0);
  });

  lua_setuserdatadtor(L, kErrorTag, [](lua_State*, void* p) { static_cast<Error*>(p)->~Error(); });
  lua_setuserdatadtor(L, kHostTag,
                      [](lua_State*, void* p) { static_cast<HostData*>(p)->~HostData(); });
  lua_callbacks(L)->onallocate = [](lua_State* L, void* block, size_t, size_t, uint8_t, int type,
                                    int) {
    if (type == LUA_TTABLE) core_of(L)->array_marks.made(block);
  };
  lua_callbacks(L)->interrupt = [](lua_State* L, int gc) {
    if (gc >= 0) return;
    Core* core = core_of(L);
    if (!core->interrupt) return;
    std::optional<Error> e = core->interrupt();
    if (e) {
      push_error(L, *e);
      lua_error(L);
    }
  };

  auto made = guard(L, [&] {
    lua_pushcfunction(L, message_handler, "message_handler");
    c->handler_ref = lua_ref(L, -1);
    lua_pushcfunction(L, protect_trampoline, "protect");
    c->protect_ref = lua_ref(L, -1);
    lua_settop(L, 0);
  });
  if (!made) return made.error();

  auto opened = lua->protect([&](lua_State* L) {
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, error_tostring, "__tostring");
    lua_setfield(L, -2, "__tostring");
    lua_pushliteral(L, "error");
    lua_setfield(L, -2, "__type");
    lua_setuserdatametatable(L, kErrorTag);

    // Opened one by one in this order, the base library as the globals; there is no io library.
    static const luaL_Reg libraries[] = {
        {"", luaopen_base},
        {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table},
        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_UTF8LIBNAME, luaopen_utf8},
        {LUA_BITLIBNAME, luaopen_bit32},
        {LUA_BUFFERLIBNAME, luaopen_buffer},
        {LUA_VECLIBNAME, luaopen_vector},
        {LUA_INTLIBNAME, luaopen_integer},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_DBLIBNAME, luaopen_debug},
    };
    for (const luaL_Reg& lib : libraries) {
      lua_pushcfunction(L, lib.func, nullptr);
      lua_pushstring(L, lib.name);
      lua_call(L, 1, 0);
    }
    std::string v = "Luau " + std::string(version());
    lua_pushlstring(L, v.data(), v.size());
    lua_setglobal(L, "_VERSION");
  });
  if (!opened) return opened.error();

  Lua& self = *lua;
  auto collectgarbage = self.create_function(
      "collectgarbage",
      [](Lua& lua, std::optional<std::string> option,
         std::optional<double> arg) -> Result<MultiValue> {
        lua_State* L = lua.state();
        std::string opt = option.value_or("collect");
        if (opt == "collect") {
          lua_gc(L, LUA_GCCOLLECT, 0);
          return MultiValue{Value::number(0)};
        }
        if (opt == "stop" || opt == "restart") {
          lua_gc(L, opt == "stop" ? LUA_GCSTOP : LUA_GCRESTART, 0);
          return MultiValue{Value::number(0)};
        }
        if (opt == "count") {
          double kb = lua_gc(L, LUA_GCCOUNT, 0) + lua_gc(L, LUA_GCCOUNTB, 0) / 1024.0;
          return MultiValue{Value::number(kb)};
        }
        if (opt == "step") {
          int done = lua_gc(L, LUA_GCSTEP, int(arg.value_or(0)));
          return MultiValue{Value::boolean(done != 0)};
        }
        if (opt == "isrunning") return MultiValue{Value::boolean(lua_gc(L, LUA_GCISRUNNING, 0))};
        return detail::argument_error(1, "collectgarbage",
                                      Error::runtime("invalid option '" + opt + "'"));
      });
  auto loadstring =
      self.create_function("loadstring", [](Lua& lua, std::string code) -> Result<MultiValue> {
        auto f = lua.load(code, "=(loadstring)");
        if (f) return MultiValue{f->value()};
        const Error& e = f.error();
        std::string message = e.kind() == ErrorKind::syntax ? e.message() : e.display();
        return MultiValue{Value(), Value::string(std::move(message))};
      });
  for (auto& [name, value] :
       {std::pair{"collectgarbage", collectgarbage}, std::pair{"loadstring", loadstring}}) {
    if (auto r = self.set_global(name, value); !r) return r.error();
  }
  if (auto r = install_require(self, *c); !r) return r.error();
  return lua;
}

Result<void> Lua::protect(const std::function<void(lua_State*)>& fn) {
  lua_State* L = core_->thread();
  int top = lua_gettop(L);
  auto pushed = guard(L, [&] {
    lua_getref(L, core_->protect_ref);
    lua_pushlightuserdata(L, const_cast<std::function<void(lua_State*)>*>(&fn));
  });
  if (!pushed) return pushed.error();
  int status = lua_pcall(L, 1, 0, 0);
  if (status != 0) {
    Error e = error_from_status(L, status);
    lua_settop(L, top);
    return e;
  }
  lua_settop(L, top);
  return {};
}

void Lua::push(lua_State* L, const Value& v) {
  switch (v.type()) {
    case Type::nil:
      lua_pushnil(L);
      return;
    case Type::boolean:
      lua_pushboolean(L, *v.as_boolean());
      return;
    case Type::light_userdata:
      lua_pushlightuserdata(L, *v.as_light_userdata());
      return;
    case Type::number:
      lua_pushnumber(L, *v.as_number());
      return;
    case Type::integer:
      lua_pushinteger64(L, *v.as_integer());
      return;
    case Type::vector: {
      Vector x = *v.as_vector();
      lua_pushvector(L, x.x, x.y, x.z);
      return;
    }
    case Type::string: {
      const std::string& s = *v.as_string();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    default: {
      const Ref* r = v.as_object();
      if (r && r->core() == core_.get())
        lua_getref(L, r->id());
      else
        lua_pushnil(L);  // an object of another (or a closed) VM
    }
  }
}

Value Lua::read(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return Value();
    case LUA_TBOOLEAN:
      return Value::boolean(lua_toboolean(L, index));
    case LUA_TLIGHTUSERDATA:
      return Value::light_userdata(lua_tolightuserdata(L, index));
    case LUA_TNUMBER:
      return Value::number(lua_tonumber(L, index));
    case LUA_TINTEGER:
      return Value::integer(lua_tointeger64(L, index, nullptr));
    case LUA_TVECTOR: {
      const float* v = lua_tovector(L, index);
      return Value::vector(Vector{v[0], v[1], v[2]});
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      return Value::string(std::string(s, len));
    }
    case LUA_TTABLE:
      return Access::object(Type::table, Access::make_ref(core_, lua_ref(L, index)));
    case LUA_TFUNCTION:
      return Access::object(Type::function, Access::make_ref(core_, lua_ref(L, index)));
    case LUA_TTHREAD:
      return Access::object(Type::thread, Access::make_ref(core_, lua_ref(L, index)));
    case LUA_TBUFFER:
      return Access::object(Type::buffer, Access::make_ref(core_, lua_ref(L, index)));
    default:
      return Access::object(Type::userdata, Access::make_ref(core_, lua_ref(L, index)));
  }
}

std::string Lua::address_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

// --- chunks

namespace {
struct Bytecode {
  char* data = nullptr;
  size_t size = 0;
  ~Bytecode() { std::free(data); }
  // The compiler reports errors as bytecode whose first byte is 0.
  bool failed() const { return size == 0 || data[0] == 0; }
};
}  // namespace

Result<Function> Lua::load(std::string_view code, std::string_view chunkname) {
  Bytecode bc;
  bc.data = luau_compile(code.data(), code.size(), nullptr, &bc.size);
  if (!bc.data) return Error::memory("not enough memory");
  lua_State* L = core_->thread();
  std::string name(chunkname);
  std::optional<Error> compile_error;
  Function f;
  auto r = guard(L, [&] {
    if (luau_load(L, name.c_str(), bc.data, bc.size, 0) != 0) {
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      compile_error = Error::syntax(std::string(s, len));
    } else {
      f = Access::function(Access::make_ref(core_, lua_ref(L, -1)));
    }
    lua_pop(L, 1);
  });
  if (!r) return r.error();
  if (compile_error) return *compile_error;
  return f;
}

Result<void> Lua::check(std::string_view code, std::string_view chunkname) {
  Bytecode bc;
  bc.data = luau_compile(code.data(), code.size(), nullptr, &bc.size);
  if (!bc.data) return Error::memory("not enough memory");
  if (!bc.failed()) return {};
  // Loading error bytecode only formats its message with the chunk's location.
  auto f = load(code, chunkname);
  if (f) return {};
  return f.error();
}

Result<MultiValue> Lua::eval(std::string_view code, std::string_view chunkname) {
  std::string expression = "return ";
  expression += code;
  auto f = load(expression, chunkname);
  if (!f) {
    if (f.error().kind() != ErrorKind::syntax) return f.error();
    f = load(code, chunkname);
    if (!f) return f.error();
  }
  return call(*f);
}

Result<MultiValue> Lua::call(const Function& f, const MultiValue& args) {
  lua_State* L = core_->thread();
  int top = lua_gettop(L);
  if (!lua_checkstack(L, int(args.size()) + 2)) return Error::runtime("stack overflow");
  auto pushed = guard(L, [&] {
    lua_getref(L, core_->handler_ref);
    push(L, f.value());
    for (const Value& v : args) push(L, v);
  });
  if (!pushed) return pushed.error();
  int status = lua_pcall(L, int(args.size()), LUA_MULTRET, top + 1);
  if (status != 0) {
    Error e = error_from_status(L, status);
    lua_settop(L, top);
    return e;
  }
  MultiValue out;
  auto taken = guard(L, [&] {
    int n = lua_gettop(L) - (top + 1);
    out.reserve(n);
    for (int i = 1; i <= n; ++i) out.push_back(read(L, top + 1 + i));
  });
  lua_settop(L, top);
  if (!taken) return taken.error();
  return out;
}

// --- values

Table Lua::globals() {
  lua_State* L = core_->thread();
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  Table t = Access::table(Access::make_ref(core_, lua_ref(L, -1)));
  lua_pop(L, 1);
  return t;
}

Result<Value> Lua::global(std::string_view name) {
  return globals().get(name);
}

Result<void> Lua::set_global(std::string_view name, const Value& v) {
  return globals().set(name, v);
}

Result<Table> Lua::create_table() {
  lua_State* L = core_->thread();
  Table t;
  auto r = guard(L, [&] {
    lua_newtable(L);
    t = Access::table(Access::make_ref(core_, lua_ref(L, -1)));
    lua_pop(L, 1);
  });
  if (!r) return r.error();
  return t;
}

Result<Table> Lua::create_array() {
  auto t = create_table();
  if (!t) return t;
  lua_State* L = core_->thread();
  auto r = guard(L, [&] {
    lua_getref(L, t->ref().id());
    mark_array(L, -1);
    lua_pop(L, 1);
  });
  if (!r) return r.error();
  return t;
}

void Lua::mark_array(lua_State* L, int index) {
  core_->array_marks.mark(lua_topointer(L, index));
}

bool Lua::is_array(const Table& t) {
  lua_State* L = core_->thread();
  lua_getref(L, t.ref().id());
  bool marked = core_->array_marks.marked(lua_topointer(L, -1));
  lua_pop(L, 1);
  return marked;
}

ArrayMarks::Bits* ArrayMarks::find(std::uintptr_t chunk) const {
  if (last_ != nullptr && last_chunk_ == chunk) return last_;
  auto it = chunks_.find(chunk);
  if (it == chunks_.end()) return nullptr;
  last_chunk_ = chunk;
  last_ = const_cast<Bits*>(&it->second);
  return last_;
}

void ArrayMarks::mark(const void* table) {
  const std::uintptr_t chunk = chunk_of(table);
  Bits* bits = find(chunk);
  if (bits == nullptr) {
    bits = &chunks_.try_emplace(chunk).first->second;
    last_chunk_ = chunk;
    last_ = bits;
  }
  const unsigned bit = bit_of(table);
  (*bits)[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

bool ArrayMarks::marked(const void* table) const {
  const Bits* bits = find(chunk_of(table));
  if (bits == nullptr) return false;
  const unsigned bit = bit_of(table);
  return ((*bits)[bit / 64] >> (bit % 64)) & 1;
}

void ArrayMarks::made(const void* table) noexcept {
  if (chunks_.empty()) return;
  const std::uintptr_t chunk = chunk_of(table);
  Bits* bits = find(chunk);
  if (bits == nullptr) return;
  const unsigned bit = bit_of(table);
  (*bits)[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  for (std::uint64_t word : *bits)
    if (word != 0) return;
  // A chunk without marks goes, so that the chunks follow the marked tables, not the heap's peak.
  if (last_ == bits) last_ = nullptr;
  chunks_.erase(chunk);
}

Value Table::value() const {
  return Access::object(Type::table, ref_);
}
Value Function::value() const {
  return Access::object(Type::function, ref_);
}

Result<Value> Table::get(const Value& key) const {
  Lua& lua = *ref_.core()->lua;
  Value out;
  auto r = lua.protect([&](lua_State* L) {
    lua_getref(L, ref_.id());
    lua.push(L, key);
    lua_gettable(L, -2);
    out = lua.read(L, -1);
  });
  if (!r) return r.error();
  return out;
}

namespace {
// Protected even when raw: a read-only table refuses the write with an error.
Result<void> store(const Ref& table, const Value& key, const Value& v, bool raw) {
  Lua& lua = *table.core()->lua;
  return lua.protect([&](lua_State* L) {
    lua_getref(L, table.id());
    lua.push(L, key);
    lua.push(L, v);
    if (raw)
      lua_rawset(L, -3);
    else
      lua_settable(L, -3);
  });
}
}  // namespace

Result<void> Table::set(const Value& key, const Value& v) const {
  return store(ref_, key, v, false);
}

Value Table::raw_get(const Value& key) const {
  Lua& lua = *ref_.core()->lua;
  lua_State* L = lua.state();
  Value out;
  auto r = guard(L, [&] {
    lua_getref(L, ref_.id());
    lua.push(L, key);
    lua_rawget(L, -2);
    out = lua.read(L, -1);
    lua_pop(L, 2);
  });
  return out;
}

Result<void> Table::raw_set(const Value& key, const Value& v) const {
  return store(ref_, key, v, true);
}

std::size_t Table::raw_len() const {
  lua_State* L = ref_.core()->thread();
  lua_getref(L, ref_.id());
  std::size_t n = lua_objlen(L, -1);
  lua_pop(L, 1);
  return n;
}

Result<void> Table::for_each(
    const std::function<bool(const Value& key, const Value& v)>& visit) const {
  Lua& lua = *ref_.core()->lua;
  lua_State* L = lua.state();
  int top = lua_gettop(L);
  // One step at a time, so that `visit` may use the VM between steps.
  Value key;
  for (;;) {
    Value k, v;
    bool more = false;
    auto r = guard(L, [&] {
      lua_getref(L, ref_.id());
      lua.push(L, key);
      more = lua_next(L, -2) != 0;
      if (more) {
        k = lua.read(L, -2);
        v = lua.read(L, -1);
      }
      lua_settop(L, top);
    });
    if (!r) return r.error();
    if (!more || !visit(k, v)) return {};
    key = std::move(k);
  }
}

Result<MultiValue> Function::call(const MultiValue& args) const {
  return ref_.core()->lua->call(*this, args);
}

// --- host functions and userdata

Value Lua::create_function(std::string name, HostFunction fn) {
  lua_State* L = core_->thread();
  Value out;
  auto r = guard(L, [&] {
    void* p = lua_newuserdatatagged(L, sizeof(HostData), kHostTag);
    auto* data = new (p) HostData{std::move(name), std::move(fn)};
    // The closure keeps the upvalue, so the name it points to lives as long as it does.
    lua_pushcclosurek(L, host_trampoline, data->name.c_str(), 1, nullptr);
    out = read(L, -1);
    lua_pop(L, 1);
  });
  return out;
}

Result<void> Lua::register_userdata_impl(std::type_index type, UserdataType desc,
                                         void (*destroy)(lua_State*, void*)) {
  if (core_->tags.count(type))
    return Error::runtime("userdata type " + desc.name + " registered twice");
  if (core_->next_tag >= LUA_UTAG_LIMIT) return Error::runtime("too many userdata types");
  int tag = core_->next_tag;
  MultiValue methods;
  for (auto& [name, fn] : desc.methods) methods.push_back(create_function(name, fn));
  auto r = protect([&](lua_State* L) {
    lua_createtable(L, 0, 2);
    lua_createtable(L, 0, int(methods.size()));
    for (std::size_t i = 0; i < methods.size(); ++i) {
      push(L, methods[i]);
      lua_setfield(L, -2, desc.methods[i].first.c_str());
    }
    lua_setfield(L, -2, "__index");
    lua_pushlstring(L, desc.name.data(), desc.name.size());
    lua_setfield(L, -2, "__type");
    lua_setuserdatametatable(L, tag);
  });
  if (!r) return r;
  lua_setuserdatadtor(core_->thread(), tag, destroy);
  core_->tags.emplace(type, tag);
  core_->next_tag++;
  return {};
}

Result<Value> Lua::create_userdata_impl(std::type_index type,
                                        const std::function<void(void*)>& construct,
                                        std::size_t size) {
  auto it = core_->tags.find(type);
  if (it == core_->tags.end()) return Error::runtime("userdata type is not registered");
  lua_State* L = core_->thread();
  Value out;
  auto r = guard(L, [&] {
    void* p = lua_newuserdatataggedwithmetatable(L, size, it->second);
    construct(p);
    out = read(L, -1);
    lua_pop(L, 1);
  });
  if (!r) return r.error();
  return out;
}

void* Lua::borrow_impl(std::type_index type, const Value& v) {
  if (v.type() != Type::userdata) return nullptr;
  auto it = core_->tags.find(type);
  if (it == core_->tags.end()) return nullptr;
  const Ref* ref = v.as_object();
  if (!ref || ref->core() != core_.get()) return nullptr;
  lua_State* L = core_->thread();
  lua_getref(L, ref->id());
  void* p = lua_touserdatatagged(L, -1, it->second);
  lua_pop(L, 1);
  return p;
}

void Lua::set_interrupt(std::function<std::optional<Error>()> check) {
  core_->interrupt = std::move(check);
}

void Lua::collect_garbage() {
  lua_gc(core_->thread(), LUA_GCCOLLECT, 0);
}

}  // namespace platform::luau
