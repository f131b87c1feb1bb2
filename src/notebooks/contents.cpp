// The contents routes: list, read, write, copy, move and delete under the served root. Every
// write of a notebook held for a kernel goes through the watcher, and moves and deletions run
// under its map lock, so none of them races with a save.
#include "notebooks/contents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>
#include <platform/base64.hpp>
#include <platform/file.hpp>
#include <platform/os_error.hpp>
#include <platform/unicode.hpp>

#include "notebooks/watch.hpp"

namespace tolvar::contents {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = platform::json;
using asio::awaitable;
using http::Response;

constexpr std::string_view no_such_file = "no such file";
constexpr std::string_view destination_exists = "destination exists";

Response refusal(const watch::Error& e) {
  return api::err(e.status(), e.message());
}

Response model_answer(unsigned status, const files::ContentsModel& model) {
  return api::json_answer(status, files::to_json(model));
}

// Whether anything stands at `p`, a symbolic link (dangling or not) included.
bool occupied(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool wants_content(const std::vector<std::string>& fields) {
  return std::find(fields.begin(), fields.end(), "content") != fields.end();
}

// The answer of both reads.
Response read_path(const AppState& state, std::string_view path,
                   const std::optional<std::string>& fields) {
  auto req = parse(*state.root, path, fields, false);
  if (!req) return std::move(req.error());
  if (auto saved = state.watch->write_now_blocking(req->rel, false); !saved) {
    return api::err(500, saved.error().message());
  }
  auto model = files::stat_model(*state.root, req->abs);
  if (!model) return api::err(404, no_such_file);
  if (model->type == "directory") {
    json::Array entries;
    auto listed = listing(req->abs, model->path);
    entries.reserve(listed.size());
    for (const auto& entry : listed) entries.push_back(files::to_json(entry));
    // The listing goes in last, after `writable`, without a copy of its own.
    json::Value answer = files::to_json(*model);
    answer.if_object()->push_back("content", json::Value(std::move(entries)));
    return api::json_answer(200, answer);
  }
  if (wants_content(req->fields)) {
    auto bytes = platform::read_file(req->abs);
    if (!bytes) return api::err(404, no_such_file);
    if (platform::unicode::is_valid_utf8(*bytes)) {
      model->content = json::Value(std::move(*bytes));
      model->format = "text";
    } else {
      model->content = json::Value(platform::base64_encode(*bytes));
      model->format = "base64";
    }
  }
  return model_answer(200, *model);
}

// PUT with "type": "directory". A file in the way is a conflict whatever the options: answering
// 200 with the file's model would report a failure as success.
Response make_directory(const AppState& state, const Req& req, const PutQ& q) {
  const bool parents = q.parents.value_or(false);
  struct stat st {};
  bool created = false;
  if (::stat(req.abs.c_str(), &st) != 0) {
    std::error_code ec;
    if (parents) {
      created = fs::create_directories(req.abs, ec);
    } else if (::mkdir(req.abs.c_str(), 0777) == 0) {
      created = true;
    } else {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      // Made meanwhile by another request: as if it had stood there.
      const bool raced = ec == std::errc::file_exists && ::stat(req.abs.c_str(), &st) == 0;
      if (!raced) return api::err(404, "no such directory");
      if (!S_ISDIR(st.st_mode)) return api::err(409, destination_exists);
    }
  } else {
    if (!q.overwrite.value_or(true) || !S_ISDIR(st.st_mode)) {
      return api::err(409, destination_exists);
    }
  }
  return write_model(*state.watch, req.rel, created);
}

// The end of PUT and POST: the chosen name, the write through the watcher, the answer.
Response write_bytes(const AppState& state, Req req, std::string_view bytes, bool overwrite) {
  req = uniquify(*state.watch, std::move(req));
  auto written = state.watch->write(req.rel, bytes, overwrite);
  if (!written) return refusal(written.error());
  return write_model(*state.watch, req.rel, *written);
}

Response put_blocking(const AppState& state, std::string_view path, const PutQ& q,
                      const PutBody& body) {
  auto req = parse(*state.root, path, std::nullopt, q.unique.value_or(false));
  if (!req) return std::move(req.error());
  if (body.type && *body.type == "directory") return make_directory(state, *req, q);
  const std::string empty;
  const std::string& content = body.content ? *body.content : empty;
  if (body.format.value_or(Format::text) == Format::base64) {
    auto bytes = platform::base64_decode(content);
    if (!bytes) return api::err(400, "invalid base64 content");
    return write_bytes(state, std::move(*req), *bytes, q.overwrite.value_or(true));
  }
  return write_bytes(state, std::move(*req), content, q.overwrite.value_or(true));
}

Response copy_blocking(const AppState& state, std::string_view path, const CopyQ& q,
                       const CopyBody& body) {
  auto req = parse(*state.root, path, std::nullopt, q.unique.value_or(false));
  if (!req) return std::move(req.error());
  auto source = files::canonical_rel(*state.root, body.copy_from);
  if (!source) return api::err(400, source.error().message());
  // The copy carries what the gateway holds in memory.
  if (auto saved = state.watch->write_now_blocking(body.copy_from, false); !saved) {
    return api::err(500, saved.error().message());
  }
  auto bytes = platform::read_file(*source);
  if (!bytes) return api::err(404, no_such_file);
  return write_bytes(state, std::move(*req), *bytes, q.overwrite.value_or(true));
}

Response move_blocking(const AppState& state, std::string_view path, const std::string& to) {
  auto req = parse(*state.root, path, std::nullopt, false);
  if (!req) return std::move(req.error());
  {
    auto held = state.watch->lock_map();
    auto moved = state.watch->rename_locked(held, req->rel, to);
    if (!moved) return refusal(moved.error());
  }
  state.watch->sync_dirs_only();
  return write_model(*state.watch, to, false);
}

Response delete_blocking(const AppState& state, std::string_view path) {
  auto req = parse(*state.root, path, std::nullopt, false);
  if (!req) return std::move(req.error());
  auto held = state.watch->lock_map();
  if (held.map().contains(req->rel)) {
    return api::err(409, "path is bound to a kernel: shut the kernel down first");
  }
  const auto os_refusal = [](int e) { return api::err(404, platform::os_error_text(e)); };
  struct stat st {};
  if (::stat(req->abs.c_str(), &st) != 0) return os_refusal(errno);
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(req->abs.c_str()) != 0) {
      // Only a directory with something in it is "not empty"; a refused removal (EACCES,
      // EBUSY, ...) says why, as a file's would.
      const int e = errno;
      if (e == ENOTEMPTY || e == EEXIST) return api::err(400, "directory not empty");
      return os_refusal(e);
    }
  } else if (::unlink(req->abs.c_str()) != 0) {
    return os_refusal(errno);
  }
  return Response::empty(204);
}

// Runs `fn` on the blocking pool; a fault there is a 500.
template <class Fn>
awaitable<Response> off_loop(const AppState& state, Fn fn) {
  auto done = co_await platform::async::spawn_blocking(*state.blocking, std::move(fn));
  if (!done) co_return api::err(500, done.error().message());
  co_return std::move(*done);
}

}  // namespace

boost::system::result<Req, Response> parse(const fs::path& root, std::string_view path,
                                           std::optional<std::string_view> fields, bool unique) {
  auto abs = files::canonical_rel(root, path);
  if (!abs) return api::err(400, abs.error().message());
  Req req;
  req.abs = std::move(*abs);
  if (fields) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = fields->find(',', start);
      req.fields.emplace_back(fields->substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  const std::size_t first = path.find_first_not_of('/');
  if (first != std::string_view::npos) {
    req.rel = path.substr(first, path.find_last_not_of('/') + 1 - first);
  }
  req.unique = unique;
  return req;
}

Req uniquify(watch::Watch& watch, Req req) {
  if (!req.unique) return req;
  const fs::path& root = watch.root();
  const auto taken = [&](const fs::path& abs) {
    if (occupied(abs)) return true;
    // A held notebook whose file was deleted still owns its name.
    auto rel = abs.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return false;
    auto held = watch.lock_map();
    return held.map().contains(rel.generic_string());
  };
  fs::path chosen = req.abs;
  if (taken(chosen)) {
    const std::string name = req.abs.filename().string();
    // The extension follows the last "."; a name whose only "." leads it has none.
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot != 0 && name != "..";
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    for (std::uint64_t n = 1;; ++n) {
      chosen = req.abs.parent_path() / (stem + "_" + std::to_string(n) + ext);
      if (!taken(chosen)) break;
    }
  }
  const std::string file = chosen.filename().string();
  const std::size_t slash = req.rel.rfind('/');
  req.rel = slash == std::string::npos ? file : req.rel.substr(0, slash + 1) + file;
  req.abs = std::move(chosen);
  return req;
}

Response write_model(watch::Watch& watch, const std::string& rel, bool created) {
  if (auto saved = watch.write_now_blocking(rel, false); !saved) {
    return api::err(500, saved.error().message());
  }
  auto abs = files::resolve(watch.root(), rel);
  if (!abs) return api::err(400, abs.error().message());
  auto model = files::stat_model(watch.root(), *abs);
  if (!model) return api::err(404, no_such_file);
  return model_answer(created ? 201 : 200, *model);
}

std::vector<files::ContentsModel> listing(const fs::path& dir, std::string_view dir_rel) {
  struct Entry {
    std::string raw;
    std::string name;  // as the model names it
    struct stat st {};
    bool ok = false;
  };
  std::vector<Entry> found;
  std::vector<files::ContentsModel> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") found.push_back({std::string(name), {}, {}, false});
  }
  // The stats are most of the work in a big folder (one lookup each): they share it out over a
  // few threads.
  const int fd = ::dirfd(d);
  const auto stat_range = [&found, fd](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Entry& e = found[i];
      // Links followed: one pointing nowhere is left out.
      e.ok = ::fstatat(fd, e.raw.c_str(), &e.st, 0) == 0;
      if (e.ok) e.name = platform::unicode::utf8_lossy(e.raw);
    }
  };
  constexpr std::size_t per_thread = 8192;
  const std::size_t threads =
      std::min<std::size_t>(4, std::max<std::size_t>(1, found.size() / per_thread));
  {
    std::vector<std::jthread> helpers;
    const std::size_t share = found.size() / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      const std::size_t from = t * share;
      const std::size_t to = t + 1 == threads ? found.size() : (t + 1) * share;
      try {
        helpers.emplace_back(stat_range, from, to);
      } catch (const std::system_error&) {
        stat_range(from, to);  // no thread to be had: this one does it
      }
    }
    stat_range(0, threads == 1 ? found.size() : share);
  }
  ::closedir(d);
  std::erase_if(found, [](const Entry& e) { return !e.ok; });
  // Sorted before the models are made: moving a name is cheaper than moving a model.
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return found[a].name < found[b].name; });
  std::string rel(dir_rel);
  if (!rel.empty()) rel.push_back('/');
  const std::size_t prefix = rel.size();
  out.reserve(found.size());
  for (std::size_t i : order) {
    rel.resize(prefix);
    rel += found[i].raw;
    out.push_back(files::model_from_stat(found[i].raw, rel, found[i].st));
  }
  return out;
}

awaitable<Response> get_root(api::Call& call, api::Qry<GetQ> q) {
  const AppState& state = call.state;
  co_return co_await off_loop(state, [&] { return read_path(state, "", q->fields); });
}

awaitable<Response> get_path(api::Call& call, api::Qry<GetQ> q) {
  const AppState& state = call.state;
  const std::string& path = call.captures.at(0);
  co_return co_await off_loop(state, [&] { return read_path(state, path, q->fields); });
}

awaitable<Response> put_path(api::Call& call, api::Qry<PutQ> q, api::Body<PutBody> body) {
  const AppState& state = call.state;
  const std::string& path = call.captures.at(0);
  co_return co_await off_loop(state, [&] { return put_blocking(state, path, *q, *body); });
}

awaitable<Response> post_path(api::Call& call, api::Qry<CopyQ> q, api::Body<CopyBody> body) {
  const AppState& state = call.state;
  const std::string& path = call.captures.at(0);
  co_return co_await off_loop(state, [&] { return copy_blocking(state, path, *q, *body); });
}

awaitable<Response> patch_path(api::Call& call, api::Body<PatchBody> body) {
  const AppState& state = call.state;
  const std::string& path = call.captures.at(0);
  co_return co_await off_loop(state, [&] { return move_blocking(state, path, body->path); });
}

awaitable<Response> delete_path(api::Call& call) {
  const AppState& state = call.state;
  const std::string& path = call.captures.at(0);
  co_return co_await off_loop(state, [&] { return delete_blocking(state, path); });
}

}  // namespace tolvar::contents
