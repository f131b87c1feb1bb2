#include "native/edit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <lua.h>

#include <ordane/lnhash.hpp>
#include <platform/line_hash.hpp>

// Command fields read the way command arrays read from JSON: a field is any value that is a text
// or a list of fields; anything else fails with the editor's own message for it.
template <>
struct platform::json::Codec<ordane::commands::CommandField> {
  static bool read(detail::Source& s, void* out, Error& e) {
    Value v;
    if (!s.any(v, e)) v = Value();  // a value without a JSON form matches no variant either
    auto field = ordane::commands::field_from_json(v);
    if (!field) {
      e = Error(ErrorCode::invalid_type, field.error().msg);
      return false;
    }
    *static_cast<ordane::commands::CommandField*>(out) = std::move(*field);
    return true;
  }
  static void write(const void*, Value& out) { out = Value(); }
  static bool read_text(std::string_view t, void*, std::string& err) {
    return detail::not_text(t, "a command field", err);
  }
  static Value schema(SchemaGenerator&) { return Object{}; }
  static constexpr bool (*is_none)(const void*) = nullptr;
};

namespace tolvar::native::edit {

namespace json = platform::json;
namespace luau = platform::luau;
namespace files = ordane::files;

luau::Result<Options> options(luau::Lua& lua, const std::optional<luau::Table>& table) {
  return read_options<Options>(lua, table);
}

luau::Result<std::vector<ordane::parse::Command>> local_commands(
    const ordane::commands::Batch& batch) {
  std::vector<ordane::parse::Command> out;
  out.reserve(batch.size());
  for (const ordane::commands::CommandArray& fields : batch) {
    auto command = ordane::commands::command_from_fields(fields);
    if (!command) return luau::Error::external(command.error().msg);
    out.push_back(std::move(*command));
  }
  return out;
}

namespace {

luau::Error editor_error(const files::FileError& e) {
  return luau::Error::external(e.message());
}

json::Value texts(const std::vector<std::string>& xs) {
  json::Value out = json::Value::array();
  for (const std::string& x : xs) out.push_back(x);
  return out;
}

json::Value numbers(const std::vector<std::uint64_t>& xs) {
  json::Value out = json::Value::array();
  for (std::uint64_t x : xs) out.push_back(x);
  return out;
}

json::Value origins(const std::vector<std::optional<std::uint64_t>>& xs) {
  json::Value out = json::Value::array();
  for (const auto& x : xs) out.push_back(x ? json::Value(*x) : json::Value());
  return out;
}

// The members every edit record ends with, from the editor's result.
template <class R>
void push_lines(json::Object& record, const R& r) {
  record.push_back("lines", texts(r.lines));
  record.push_back("hashes", texts(r.hashes));
  record.push_back("modified", numbers(r.modified));
  record.push_back("deleted", numbers(r.deleted));
  record.push_back("origins", origins(r.origins));
  record.push_back("printed", numbers(r.printed));
}

std::string joined(const std::vector<std::string>& view) {
  std::string out;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (i) out += '\n';
    out += view[i];
  }
  return out;
}

luau::Result<std::string> view(std::span<const std::string_view> lines,
                               std::optional<std::uint64_t> start,
                               std::optional<std::uint64_t> end) {
  auto v = ordane::lnhash::lnhashview(lines, start, end);
  if (!v) return luau::Error::external(v.error().msg);
  return joined(*v);
}

luau::Result<std::vector<ordane::parse::Command>> script(std::string_view text) {
  auto commands = ordane::parse::parse_commands_from_script(text);
  if (!commands) return luau::Error::external(commands.error().msg);
  return std::move(*commands);
}

// The edit record of one target, given whether it changed and its diff.
json::Value record(const files::FileEdit& edit, bool changed, std::string diff) {
  json::Object record;
  record.push_back("path", edit.path);
  record.push_back("cell", edit.cell ? json::Value(*edit.cell) : json::Value());
  record.push_back("changed", changed);
  record.push_back("diff", std::move(diff));
  push_lines(record, edit);
  return json::Value(std::move(record));
}

// Makes the records as Luau tables straight from the editor's results, the same tables the JSON
// conversion makes of `result`'s JSON: a long file's lines and addresses are not copied once
// more on the way.
class Records {
 public:
  Records(luau::Lua& lua, lua_State* L) : lua_(lua), L_(L) {}

  // The edit record of one target, given whether it changed and its diff.
  void push(const files::FileEdit& e, bool changed, std::string_view diff) {
    lua_createtable(L_, 0, 10);
    text(e.path);
    lua_rawsetfield(L_, -2, "path");
    if (e.cell) {
      text(*e.cell);
    } else {
      lua_pushlightuserdata(L_, nullptr);
    }
    lua_rawsetfield(L_, -2, "cell");
    lua_pushboolean(L_, changed ? 1 : 0);
    lua_rawsetfield(L_, -2, "changed");
    text(diff);
    lua_rawsetfield(L_, -2, "diff");
    array(e.lines, [&](const std::string& x) { text(x); });
    lua_rawsetfield(L_, -2, "lines");
    array(e.hashes, [&](const std::string& x) { text(x); });
    lua_rawsetfield(L_, -2, "hashes");
    numbers(e.modified);
    lua_rawsetfield(L_, -2, "modified");
    numbers(e.deleted);
    lua_rawsetfield(L_, -2, "deleted");
    array(e.origins, [&](const std::optional<std::uint64_t>& x) {
      if (x) {
        lua_pushnumber(L_, static_cast<double>(*x));
      } else {
        lua_pushlightuserdata(L_, nullptr);
      }
    });
    lua_rawsetfield(L_, -2, "origins");
    numbers(e.printed);
    lua_rawsetfield(L_, -2, "printed");
  }

  // The record of `ex.edit_file`: every target's record, the names of the changed ones, and
  // their diffs back to back (a target that only printed gets a header line when it is not the
  // only piece).
  void push(const std::vector<files::FileEdit>& edits) {
    lua_createtable(L_, 0, 3);
    lua_createtable(L_, static_cast<int>(edits.size()), 0);
    std::vector<const files::FileEdit*> changed;
    struct Piece {
      const files::FileEdit* edit;
      bool changed;
      std::string diff;
    };
    std::vector<Piece> pieces;
    int n = 0;
    for (const files::FileEdit& e : edits) {
      // Each is worked out once: both go into the record and into the joined diff.
      const bool did_change = e.changed();
      std::string diff = e.format_diff();
      push(e, did_change, diff);
      lua_rawseti(L_, -2, ++n);
      if (did_change) changed.push_back(&e);
      if (did_change || !e.printed.empty()) {
        pieces.push_back(Piece{&e, did_change, std::move(diff)});
      }
    }
    lua_.mark_array(L_, -1);
    lua_rawsetfield(L_, -2, "files");
    array(changed, [&](const files::FileEdit* e) { text(e->path); });
    lua_rawsetfield(L_, -2, "changed");
    std::string diff;
    for (const Piece& p : pieces) {
      if (pieces.size() >= 2 && !p.changed) {
        diff += p.edit->cell ? "# cell " + *p.edit->cell + "\n" : "# file " + p.edit->path + "\n";
      }
      diff += p.diff;
    }
    text(diff);
    lua_rawsetfield(L_, -2, "diff");
  }

 private:
  void text(std::string_view s) { lua_pushlstring(L_, s.data(), s.size()); }

  template <class T, class F>
  void array(const std::vector<T>& xs, F&& each) {
    lua_createtable(L_, static_cast<int>(xs.size()), 0);
    int n = 0;
    for (const T& x : xs) {
      each(x);
      lua_rawseti(L_, -2, ++n);
    }
    lua_.mark_array(L_, -1);
  }

  void numbers(const std::vector<std::uint64_t>& xs) {
    array(xs, [&](std::uint64_t x) { lua_pushnumber(L_, static_cast<double>(x)); });
  }

  luau::Lua& lua_;
  lua_State* L_;
};

// The value `push` leaves on the stack, made in one protected call.
template <class Push>
luau::Result<luau::Value> made(luau::Lua& lua, Push&& push) {
  luau::Value out;
  auto r = lua.protect([&](lua_State* L) {
    Records records(lua, L);
    push(records);
    out = lua.read(L, -1);
  });
  if (!r) return r.error();
  return out;
}

luau::Result<luau::Value> edit_text(const ActiveCell& cell, luau::Lua& lua, std::string text,
                                    std::string script_text) {
  auto running = active(cell);
  if (!running) return running.error();
  auto commands = script(script_text);
  if (!commands) return commands.error();
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  auto edited = ordane::engine::edit_text_with_sw(text, *commands, 4, running->interrupted.get());
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  if (!edited) return luau::Error::external(edited.error().msg);
  // The final line end is kept as the text had it; no line left gives "".
  const bool final_lf = text.ends_with('\n') && !edited->lines.empty();
  json::Object record;
  record.push_back("text", files::output_text(edited->lines, final_lf));
  push_lines(record, *edited);
  auto table = lua.from_json(json::Value(std::move(record)));
  if (!table) return table.error();
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  return std::move(*table);
}

std::string lnhash(std::uint64_t line, std::string text) {
  return platform::line_address(line, platform::line_hash(text));
}

luau::Result<std::string> view_text(std::string text, std::optional<std::uint64_t> start,
                                    std::optional<std::uint64_t> end) {
  return view(ordane::lnhash::split_line_views(text), start, end);
}

luau::Result<std::string> view_file(const ActiveCell& cell, std::string path,
                                    std::optional<std::uint64_t> start,
                                    std::optional<std::uint64_t> end) {
  auto running = active(cell);
  if (!running) return running.error();
  auto normal = files::normalize_path(path);
  if (!normal) return editor_error(normal.error());
  auto text = files::read_text(*normal);
  if (!text) return editor_error(text.error());
  // Numbered as an edit of the file numbers it, so that its addresses fit. Most files have no
  // carriage return nor byte-order mark, and are not copied.
  if (text->find('\r') != std::string::npos || text->starts_with(files::utf8_bom)) {
    *text = files::plain_line_endings(*text);
  }
  auto shown = view(ordane::lnhash::split_line_views(*text), start, end);
  if (!shown) return shown.error();
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  return std::move(*shown);
}

luau::Result<std::string> view_cell(const ActiveCell& cell, std::string path, std::string cell_id,
                                    std::optional<std::uint64_t> start,
                                    std::optional<std::uint64_t> end) {
  auto running = active(cell);
  if (!running) return running.error();
  auto v = files::view_cell(path, cell_id, start, end);
  if (!v) return editor_error(v.error());
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  return joined(*v);
}

luau::Result<luau::Value> edit_file(const ActiveCell& cell, luau::Lua& lua, std::string path,
                                    luau::Table commands, std::optional<luau::Table> table) {
  auto running = active(cell);
  if (!running) return running.error();
  auto o = options(lua, table);
  if (!o) return o.error();
  auto batch = lua.deserialize<ordane::commands::Batch>(commands.value());
  if (!batch) return batch.error();
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  // No commands name no target: nothing is loaded and nothing reported.
  if (batch->empty()) return made(lua, [](Records& r) { r.push(std::vector<files::FileEdit>{}); });
  auto edits = files::edit_files(path, *batch, o->sw.value, o->inplace, running->interrupted.get());
  // Stopped between commands, nothing was written; once written, it stays, the result is lost.
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  if (!edits) return editor_error(edits.error());
  return made(lua, [&](Records& r) { r.push(*edits); });
}

luau::Result<luau::Value> edit_cell(const ActiveCell& cell, luau::Lua& lua, std::string path,
                                    std::string cell_id, luau::Value commands,
                                    std::optional<luau::Table> table) {
  auto running = active(cell);
  if (!running) return running.error();
  auto o = options(lua, table);
  if (!o) return o.error();
  luau::Result<std::vector<ordane::parse::Command>> parsed = luau::Error();
  if (commands.type() == luau::Type::string) {
    auto text = luau::FromLua<std::string>::from(lua, commands);
    if (!text) return text.error();
    parsed = script(*text);
  } else {
    auto batch = lua.deserialize<ordane::commands::Batch>(commands);
    if (!batch) return batch.error();
    parsed = local_commands(*batch);
  }
  if (!parsed) return parsed.error();
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  auto edited =
      files::edit_cell(path, cell_id, *parsed, o->sw.value, o->inplace, running->interrupted.get());
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  if (!edited) return editor_error(edited.error());
  return made(lua, [&](Records& r) { r.push(*edited, edited->changed(), edited->format_diff()); });
}

}  // namespace

json::Value result(const files::FileEdit& edit) {
  return record(edit, edit.changed(), edit.format_diff());
}

luau::Result<void> register_edit(luau::Lua& lua, ActiveHandle cell, const luau::Table& ex) {
  const std::pair<const char*, luau::Value> functions[] = {
      {"edit_text", lua.create_function("edit_text", with_cell(cell, &edit_text))},
      {"lnhash", lua.create_function("lnhash", &lnhash)},
      {"view_text", lua.create_function("view_text", &view_text)},
      {"view_file", lua.create_function("view_file", with_cell(cell, &view_file))},
      {"view_cell", lua.create_function("view_cell", with_cell(cell, &view_cell))},
      {"edit_file", lua.create_function("edit_file", with_cell(cell, &edit_file))},
      {"edit_cell", lua.create_function("edit_cell", with_cell(cell, &edit_cell))},
  };
  for (const auto& [name, fn] : functions) {
    if (auto r = ex.raw_set(luau::Value::string(name), fn); !r) return r;
  }
  return {};
}

}  // namespace tolvar::native::edit
