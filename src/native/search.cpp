#include "native/search.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <lua.h>
#include <lualib.h>

#include <ordane/files.hpp>
#include <skelda/search.hpp>
#include <skelda/walk.hpp>

namespace tolvar::native::api {

namespace luau = platform::luau;

luau::Result<Options> options(luau::Lua& lua, const std::optional<luau::Table>& table) {
  return read_options<Options>(lua, table);
}

namespace {

// The longest an interrupt waits for a walk that delivers nothing.
constexpr std::chrono::milliseconds poll_limit{10};

luau::Error interruption() {
  return luau::Error::runtime(std::string(execution_interrupted));
}

bool is_set(const std::atomic<bool>& flag) {
  return flag.load(std::memory_order_acquire);
}

std::optional<std::size_t> count(const std::optional<Usize>& n) {
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(n->value);
}

skelda::walk::WalkOptions walk_options(const Options& o) {
  skelda::walk::WalkOptions w;
  w.root = o.root;
  w.includes = o.includes;
  w.excludes = o.excludes;
  w.exts = o.exts;
  w.skip_dirs = {};
  w.path_re = w.exclude_re = w.skip_dir_re = std::nullopt;
  w.max_depth = count(o.max_depth);
  w.min_depth = std::nullopt;
  w.max_filesize = std::nullopt;
  w.hidden = o.hidden;
  w.ignore = o.ignore;
  w.follow_links = false;
  w.same_file_system = false;
  return w;
}

// Stops the collector while a walk's results are stored: everything made then is kept in the
// result, so collection steps would only mark the growing result again and again. The work the
// collector was owed for that memory is done when it restarts (garbage made before the call, such
// as earlier results, is then reclaimed as it would have been).
class GcPause {
 public:
  explicit GcPause(lua_State* L) : L_(L), was_running_(lua_gc(L, LUA_GCISRUNNING, 0) != 0) {
    if (!was_running_) return;
    lua_gc(L_, LUA_GCSTOP, 0);
    before_kb_ = lua_gc(L_, LUA_GCCOUNT, 0);
  }
  ~GcPause() {
    if (!was_running_) return;
    lua_gc(L_, LUA_GCRESTART, 0);
    const int grown_kb = lua_gc(L_, LUA_GCCOUNT, 0) - before_kb_;
    if (grown_kb > 0) lua_gc(L_, LUA_GCSTEP, grown_kb);
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  lua_State* L_;
  bool was_running_;
  int before_kb_ = 0;
};

// Stores each result of the walk as the next element of a new array, until the walk ends, the
// cap is passed, the walk fails or the execution is interrupted; the walk is then ended and its
// thread joined, on every path. The loop runs in one protected call with the array and the
// pusher's constants on the stack: `pusher.prepare(L)` pushes what it keeps there, and
// `pusher(L, item, stream)` pushes one element (it may peek at the items after it). Gives the
// array and whether nothing was left out.
template <class T, class Pusher>
luau::Result<std::pair<luau::Value, bool>> collect(luau::Lua& lua,
                                                   skelda::walk::StreamIter<T> stream,
                                                   const std::atomic<bool>& interrupted,
                                                   std::optional<Usize> max_results,
                                                   Pusher& pusher) {
  using Stream = skelda::walk::StreamIter<T>;
  std::optional<luau::Error> failure;
  bool complete = false;
  luau::Value items;
  auto stored = lua.protect([&](lua_State* L) {
    GcPause paused(L);
    lua_createtable(L, 0, 0);
    lua.mark_array(L, -1);
    const int array = lua_gettop(L);
    pusher.prepare(L);
    int count = 0;
    if (is_set(interrupted)) failure = interruption();
    while (!failure) {
      skelda::Result<T>* entry = nullptr;  // freed by the walk, not on this thread
      const auto polled = stream.poll_for(poll_limit, entry);
      if (polled == Stream::Poll::ended) {
        if (is_set(interrupted))
          failure = interruption();
        else
          complete = !stream.left_out();  // an unreadable folder was passed over
        break;
      }
      if (polled == Stream::Poll::entry) {
        if (!*entry) {
          failure = luau::Error::external(entry->error().message());
          break;
        }
        if (max_results && std::uint64_t(count) == max_results->value) break;  // one more
        pusher(L, std::move(**entry), stream);
        lua_rawseti(L, array, ++count);
      }
      if (is_set(interrupted)) failure = interruption();
    }
    items = lua.read(L, array);
  });
  if (!stored && !failure) failure = stored.error();
  // A panicking walker does not hide the failure that ended the loop.
  auto finished = std::move(stream).finish();
  if (!failure && !finished) failure = luau::Error::external(finished.error().message());
  if (failure) return *failure;
  if (is_set(interrupted)) return interruption();
  return std::pair{std::move(items), complete};
}

// Starts nothing itself: collects what the walk `stream` delivers into {member: the array,
// "complete": whether nothing was left out}.
template <class T, class Pusher>
luau::Result<luau::Value> gather(luau::Lua& lua, const Active& running, const Options& o,
                                 skelda::Result<skelda::walk::StreamIter<T>> stream,
                                 const char* member, Pusher pusher) {
  if (!stream) return luau::Error::external(stream.error().message());
  auto collected = collect(lua, std::move(*stream), *running.interrupted, o.max_results, pusher);
  if (!collected) return collected.error();
  auto out = lua.create_table();
  if (!out) return out.error();
  if (auto r = out->raw_set(luau::Value::string(member), collected->first); !r) return r.error();
  if (auto r =
          out->raw_set(luau::Value::string("complete"), luau::Value::boolean(collected->second));
      !r)
    return r.error();
  return out->value();
}

// One match table per search line, each a copy of a table with its keys. The keys, the kinds and
// the path of the file at hand are strings made once and kept on the stack.
class MatchPusher {
 public:
  explicit MatchPusher(luau::Lua& lua) : lua_(lua) {}

  void prepare(lua_State* L) {
    if (!lua_checkstack(L, kSlots + 8)) luaL_error(L, "stack overflow");
    base_ = lua_gettop(L);
    for (std::string_view s : kStrings) lua_pushlstring(L, s.data(), s.size());
    lua_pushnil(L);  // the current path
    push_shape(L, kKeyPath, kKeyMatches);
    push_shape(L, kKeyStart, kKeyEnd);
  }

  void operator()(lua_State* L, skelda::search::SearchLine&& line,
                  const skelda::walk::StreamIter<skelda::search::SearchLine>& stream) {
    ready_strings_ahead(L, stream);
    if (line.path != path_ || lua_isnil(L, slot(kPath))) {
      lua_pushlstring(L, line.path.data(), line.path.size());
      lua_replace(L, slot(kPath));
      path_ = std::move(line.path);
    }
    lua_clonetable(L, slot(kMatchShape));
    const int m = lua_gettop(L);
    set(L, m, kKeyPath, [&] { lua_pushvalue(L, slot(kPath)); });
    set(L, m, kKeyLineNumber, [&] { lua_pushnumber(L, double(line.line_number)); });
    set(L, m, kKeyLnhash, [&] { lua_pushlstring(L, line.lnhash.data(), line.lnhash.size()); });
    set(L, m, kKeyLine, [&] { lua_pushlstring(L, line.line.data(), line.line.size()); });
    set(L, m, kKeyKind, [&] { lua_pushvalue(L, slot(kind_slot(line.kind))); });
    set(L, m, kKeyMatches, [&] {
      lua_createtable(L, int(line.matches.size()), 0);
      const int spans = lua_gettop(L);
      int i = 0;
      for (const skelda::search::MatchSpan& span : line.matches) {
        lua_clonetable(L, slot(kSpanShape));
        const int t = lua_gettop(L);
        set(L, t, kKeyStart, [&] { lua_pushnumber(L, double(span.start)); });
        set(L, t, kKeyEnd, [&] { lua_pushnumber(L, double(span.end)); });
        lua_rawseti(L, spans, ++i);
      }
      // Every span list is marked an array, as a list made by the script would be.
      lua_.mark_array(L, spans);
    });
  }

 private:
  // Stack slots above the base: the strings of kStrings in their order, the path, then the
  // shapes of a match table and of a span table.
  enum Slot : int {
    kKeyPath,
    kKeyLineNumber,
    kKeyLnhash,
    kKeyLine,
    kKeyKind,
    kKeyMatches,
    kKeyStart,
    kKeyEnd,
    kKindMatch,
    kKindBefore,
    kKindAfter,
    kPath,
    kMatchShape,
    kSpanShape,
    kSlots
  };
  static constexpr std::string_view kStrings[kPath] = {"path",  "line_number", "lnhash", "line",
                                                       "kind",  "matches",     "start",  "end",
                                                       "match", "before",      "after"};

  int slot(int s) const { return base_ + 1 + s; }
  static int kind_slot(skelda::search::LineKind k) {
    switch (k) {
      case skelda::search::LineKind::before:
        return kKindBefore;
      case skelda::search::LineKind::after:
        return kKindAfter;
      case skelda::search::LineKind::match:
        break;
    }
    return kKindMatch;
  }
  // Interning a line and its address is mostly waiting for the string table's memory once the
  // table is large: its slots are fetched kSlotsAhead lines ahead, the strings chained there
  // kChainsAhead lines ahead, while this line's tables are made.
  static constexpr std::size_t kSlotsAhead = 8;
  static constexpr std::size_t kChainsAhead = 4;
  struct Hashes {
    std::uint64_t line_index = 0;  // 0: none yet
    unsigned line = 0;
    unsigned lnhash = 0;
  };
  void ready_strings_ahead(lua_State* L,
                           const skelda::walk::StreamIter<skelda::search::SearchLine>& stream) {
    ++line_index_;
    if (const skelda::search::SearchLine* far = stream.peek(kSlotsAhead)) {
      Hashes& h = ahead_[(line_index_ + kSlotsAhead) % ahead_.size()];
      h = {line_index_ + kSlotsAhead, luau::string_hash(far->line), luau::string_hash(far->lnhash)};
      luau::prefetch_string_slot(L, h.line);
      luau::prefetch_string_slot(L, h.lnhash);
    }
    const Hashes& near = ahead_[(line_index_ + kChainsAhead) % ahead_.size()];
    if (near.line_index == line_index_ + kChainsAhead) {
      luau::prefetch_string_chain(L, near.line);
      luau::prefetch_string_chain(L, near.lnhash);
    }
  }

  // A table with the keys `first`..`last`, each set to false: a match or span table is a copy of
  // its shape, which has its keys in place, and only their values are set (every one, each line).
  void push_shape(lua_State* L, int first, int last) {
    lua_createtable(L, 0, last - first + 1);
    const int t = lua_gettop(L);
    for (int key = first; key <= last; ++key) set(L, t, key, [&] { lua_pushboolean(L, 0); });
  }

  // table[key] = the one value `push` pushes, raw; `table` is an absolute index.
  template <class Push>
  void set(lua_State* L, int table, int key, Push&& push) {
    lua_pushvalue(L, slot(key));
    push();
    lua_rawset(L, table);
  }

  luau::Lua& lua_;
  int base_ = 0;
  std::string path_;
  std::uint64_t line_index_ = 0;  // of the line being pushed, from 1
  std::array<Hashes, 2 * kSlotsAhead> ahead_{};
};

// One path string per listed file.
struct PathPusher {
  void prepare(lua_State*) {}
  void operator()(lua_State* L, std::string&& path, const skelda::walk::StreamIter<std::string>&) {
    lua_pushlstring(L, path.data(), path.size());
  }
};

luau::Result<luau::Value> search(const ActiveCell& cell, luau::Lua& lua, std::string pattern,
                                 std::optional<luau::Table> table) {
  auto running = active(cell);
  if (!running) return running.error();
  auto o = options(lua, table);
  if (!o) return o.error();
  skelda::search::RgOptions rg;
  rg.walk = walk_options(*o);
  rg.pattern = std::move(pattern);
  rg.case_sensitive = o->case_sensitive;
  rg.smart_case = false;
  rg.before_context = o->before_context.value;
  rg.after_context = o->after_context.value;
  return gather(lua, *running, *o, skelda::search::rg_iter(rg), "matches", MatchPusher(lua));
}

luau::Result<luau::Value> find(const ActiveCell& cell, luau::Lua& lua,
                               std::optional<luau::Table> table) {
  auto running = active(cell);
  if (!running) return running.error();
  auto o = options(lua, table);
  if (!o) return o.error();
  skelda::walk::FindOptions find;
  find.walk = walk_options(*o);
  find.pattern = o->pattern;
  find.files = true;
  find.dirs = false;
  return gather(lua, *running, *o, skelda::walk::find_iter(find), "paths", PathPusher{});
}

// The read is not cut short; the flag is looked at before and after it.
luau::Result<std::string> read_text_body(const ActiveCell& cell, std::string path) {
  auto running = active(cell);
  if (!running) return running.error();
  auto text = ordane::files::read_text(path);
  if (!text) return luau::Error::external(text.error().message());
  if (auto go_on = check(*running->interrupted); !go_on) return go_on.error();
  return std::move(*text);
}

}  // namespace

luau::Value rg_search(luau::Lua& lua, ActiveHandle cell) {
  return lua.create_function("search", with_cell(std::move(cell), &search));
}

luau::Value rg_find(luau::Lua& lua, ActiveHandle cell) {
  return lua.create_function("find", with_cell(std::move(cell), &find));
}

luau::Value read_text(luau::Lua& lua, ActiveHandle cell) {
  return lua.create_function("read_text", with_cell(std::move(cell), &read_text_body));
}

}  // namespace tolvar::native::api
