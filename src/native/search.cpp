#include "native/search.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include <ordane/files.hpp>
#include <skelda/search.hpp>
#include <skelda/walk.hpp>

namespace tolvar::native::api {

namespace json = platform::json;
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

// Stores each result of the walk as the next element of `into`, until the walk ends, the cap
// is passed, the walk fails or the execution is interrupted; the walk is then ended and its
// thread joined, on every path. True when nothing was left out.
template <class T, class Make>
luau::Result<bool> collect(skelda::walk::StreamIter<T> stream, const std::atomic<bool>& interrupted,
                           std::optional<Usize> max_results, const luau::Table& into, Make&& make) {
  using Stream = skelda::walk::StreamIter<T>;
  std::optional<luau::Error> failure;
  bool complete = false;
  std::uint64_t stored = 0;
  if (is_set(interrupted)) failure = interruption();
  while (!failure) {
    std::optional<skelda::Result<T>> entry;
    const auto polled = stream.poll_for(poll_limit, entry);
    if (polled == Stream::Poll::ended) {
      if (is_set(interrupted))
        failure = interruption();
      else
        complete = true;
      break;
    }
    if (polled == Stream::Poll::entry) {
      if (!*entry) {
        failure = luau::Error::external(entry->error().message());
        break;
      }
      if (max_results && stored == max_results->value) break;  // one more than the cap
      auto value = make(std::move(**entry));
      if (!value) {
        failure = value.error();
        break;
      }
      if (auto set = into.raw_set(luau::Value::number(double(stored + 1)), *value); !set) {
        failure = set.error();
        break;
      }
      ++stored;
    }
    if (is_set(interrupted)) failure = interruption();
  }
  // A panicking walker does not hide the failure that ended the loop.
  auto finished = std::move(stream).finish();
  if (!failure && !finished) failure = luau::Error::external(finished.error().message());
  if (failure) return *failure;
  if (is_set(interrupted)) return interruption();
  return complete;
}

// Starts nothing itself: collects what the walk `stream` delivers into {member: the array,
// "complete": whether nothing was left out}.
template <class T, class Make>
luau::Result<luau::Value> gather(luau::Lua& lua, const Active& running, const Options& o,
                                 skelda::Result<skelda::walk::StreamIter<T>> stream,
                                 const char* member, Make&& make) {
  if (!stream) return luau::Error::external(stream.error().message());
  auto items = lua.create_array();
  if (!items) return items.error();
  auto complete = collect(std::move(*stream), *running.interrupted, o.max_results, *items, make);
  if (!complete) return complete.error();
  auto out = lua.create_table();
  if (!out) return out.error();
  if (auto r = out->raw_set(luau::Value::string(member), items->value()); !r) return r.error();
  if (auto r = out->raw_set(luau::Value::string("complete"), luau::Value::boolean(*complete)); !r)
    return r.error();
  return out->value();
}

json::Value match_record(skelda::search::SearchLine&& line) {
  json::Value spans = json::Value::array();
  for (const skelda::search::MatchSpan& s : line.matches) {
    json::Object span;
    span.push_back("start", double(s.start));
    span.push_back("end", double(s.end));
    spans.push_back(json::Value(std::move(span)));
  }
  json::Object m;
  m.push_back("path", std::move(line.path));
  m.push_back("line_number", double(line.line_number));
  m.push_back("lnhash", std::move(line.lnhash));
  m.push_back("line", std::move(line.line));
  m.push_back("kind", skelda::search::to_string(line.kind));
  m.push_back("matches", std::move(spans));
  return json::Value(std::move(m));
}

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
  return gather(lua, *running, *o, skelda::search::rg_iter(rg), "matches",
                [&lua](skelda::search::SearchLine&& line) {
                  return lua.from_json(match_record(std::move(line)));
                });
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
  return gather(lua, *running, *o, skelda::walk::find_iter(find), "paths",
                [](std::string&& path) -> luau::Result<luau::Value> {
                  return luau::Value::string(std::move(path));
                });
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
