// `require` over Luau's Require library: modules are files ("m.luau", "m.lua", "m/init.luau",
// "m/init.lua"), found relative to the requiring module, or to the working directory for chunks
// that are not files (cells); aliases come from ".luaurc" and ".config.luau".
#include "core.hpp"

#include <platform/file.hpp>

#include <Luau/Require.h>
#include <lua.h>
#include <luacode.h>
#include <lualib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace platform::luau {

namespace {

bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string current_dir() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// "." and ".." resolved textually, repeated "/" dropped; the result is absolute.
std::string normalize(const std::string& path) {
  std::string abs = path.empty() || path[0] != '/' ? current_dir() + "/" + path : path;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= abs.size()) {
    std::size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    std::string part = abs.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Through the one guarded reader: a module path naming a FIFO or a device never blocks the
// kernel, and a huge file is refused rather than read.
std::optional<std::string> read_file(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

luarequire_WriteResult write(const std::string& s, char* buffer, size_t size, size_t* size_out) {
  *size_out = s.size();
  if (s.size() > size) return WRITE_BUFFER_TOO_SMALL;
  std::memcpy(buffer, s.data(), s.size());
  return WRITE_SUCCESS;
}

}  // namespace

// Where navigation stands: a module path without extension, and the file or directory it is.
struct RequireContext {
  std::string module_path;
  std::string real_path;

  luarequire_NavigateResult update() {
    int found = 0;
    std::string file;
    for (const char* suffix : {".luau", ".lua", "/init.luau", "/init.lua"}) {
      if (is_file(module_path + suffix)) {
        ++found;
        if (file.empty()) file = module_path + suffix;
      }
    }
    if (found > 1) return NAVIGATE_AMBIGUOUS;
    if (found == 1) {
      real_path = file;
      return NAVIGATE_SUCCESS;
    }
    if (is_dir(module_path)) {
      real_path = module_path;
      return NAVIGATE_SUCCESS;
    }
    return NAVIGATE_NOT_FOUND;
  }

  // The requiring module: its file may be gone, its place is what counts.
  luarequire_NavigateResult reset_to_file(const std::string& path) {
    std::string p = normalize(path);
    real_path = p;
    for (const char* suffix : {"/init.luau", "/init.lua", ".luau", ".lua"}) {
      if (ends_with(p, suffix)) {
        p.resize(p.size() - std::strlen(suffix));
        break;
      }
    }
    module_path = p.empty() ? "/" : p;
    return NAVIGATE_SUCCESS;
  }
};

namespace {

RequireContext& context(void* ctx) {
  return *static_cast<RequireContext*>(ctx);
}

void configure(luarequire_Configuration* config) {
  config->is_require_allowed = [](lua_State*, void*, const char*) { return true; };
  config->reset = [](lua_State*, void* ctx, const char* requirer) {
    RequireContext& c = context(ctx);
    // Module files are named "@path"; every other chunk requires from the working directory.
    if (requirer[0] == '@') return c.reset_to_file(requirer + 1);
    c.module_path = normalize("./(chunk)");
    c.real_path = c.module_path;
    return NAVIGATE_SUCCESS;
  };
  config->jump_to_alias = [](lua_State*, void* ctx, const char* path) {
    RequireContext& c = context(ctx);
    c.module_path = normalize(path);
    return c.update();
  };
  config->to_alias_override = nullptr;
  config->to_alias_fallback = nullptr;
  config->to_parent = [](lua_State*, void* ctx) {
    RequireContext& c = context(ctx);
    if (c.module_path == "/") return NAVIGATE_NOT_FOUND;
    c.module_path = normalize(c.module_path + "/..");
    // Going up is never ambiguous.
    luarequire_NavigateResult r = c.update();
    return r == NAVIGATE_AMBIGUOUS ? NAVIGATE_SUCCESS : r;
  };
  config->to_child = [](lua_State*, void* ctx, const char* name) {
    RequireContext& c = context(ctx);
    c.module_path = normalize(c.module_path + "/" + name);
    return c.update();
  };
  config->is_module_present = [](lua_State*, void* ctx) { return is_file(context(ctx).real_path); };
  config->get_chunkname = [](lua_State*, void* ctx, char* buffer, size_t size, size_t* out) {
    return write("@" + context(ctx).real_path, buffer, size, out);
  };
  config->get_loadname = [](lua_State*, void* ctx, char* buffer, size_t size, size_t* out) {
    return write(context(ctx).real_path, buffer, size, out);
  };
  config->get_cache_key = [](lua_State*, void* ctx, char* buffer, size_t size, size_t* out) {
    return write(context(ctx).real_path, buffer, size, out);
  };
  config->get_config_status = [](lua_State*, void* ctx) {
    const std::string& dir = context(ctx).module_path;
    bool json = is_file(dir + "/.luaurc");
    bool luau = is_file(dir + "/.config.luau");
    if (json && luau) return CONFIG_AMBIGUOUS;
    if (json) return CONFIG_PRESENT_JSON;
    if (luau) return CONFIG_PRESENT_LUAU;
    return CONFIG_ABSENT;
  };
  config->get_alias = nullptr;
  config->get_config = [](lua_State*, void* ctx, char* buffer, size_t size, size_t* out) {
    const std::string& dir = context(ctx).module_path;
    std::string path = is_file(dir + "/.luaurc") ? dir + "/.luaurc" : dir + "/.config.luau";
    auto text = read_file(path);
    if (!text) return WRITE_FAILURE;
    return write(*text, buffer, size, out);
  };
  config->get_luau_config_timeout = nullptr;
  config->load = [](lua_State* L, void*, const char* path, const char* chunkname,
                    const char* loadname) -> int {
    std::optional<Error> failure;
    {
      auto source = read_file(loadname);
      if (!source) {
        failure = Error::runtime("could not read module " + std::string(path));
      } else {
        size_t size = 0;
        char* bytecode = luau_compile(source->data(), source->size(), nullptr, &size);
        int status = luau_load(L, chunkname, bytecode, size, 0);
        std::free(bytecode);
        if (status != 0) {
          failure = Error::syntax(lua_tostring(L, -1));
          lua_pop(L, 1);
        }
      }
    }
    if (failure) {
      push_error(L, *failure);
      lua_error(L);
    }
    int base = lua_gettop(L) - 1;
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
  };
}

}  // namespace

Core::Core() = default;
Core::~Core() = default;

Result<void> install_require(Lua& lua, Core& core) {
  core.require = std::make_unique<RequireContext>();
  RequireContext* ctx = core.require.get();
  return lua.protect([&](lua_State* L) {
    luarequire_pushrequire(L, configure, ctx);
    lua_setglobal(L, "require");
  });
}

}  // namespace platform::luau
