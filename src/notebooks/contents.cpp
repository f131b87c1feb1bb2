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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>
#include <platform/base64.hpp>
#include <platform/fd.hpp>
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

// Saves the held notebooks a read of `rel` covers. When a save fails (a full disk), the read
// goes on: from the disk, or for a notebook held at `rel` itself from the text it would have
// been saved as, which is answered. The failure stays said by the save, and pending.
boost::system::result<std::optional<std::string>, Response> flush(watch::Watch& watch,
                                                                  const std::string& rel) {
  auto saved = watch.write_now_blocking(rel, false);
  if (saved) return std::optional<std::string>();
  if (saved.error().status() != 500) return refusal(saved.error());
  return watch.unsaved_text(rel);
}

// The bytes of the file at `abs`, or the text of its notebook that `flush` found unsaved.
boost::system::result<std::string, platform::FileError> bytes_of(
    const fs::path& abs, std::optional<std::string>& unsaved) {
  if (unsaved) return std::move(*unsaved);
  return platform::read_file(abs);
}

// The answer of both reads.
Response read_path(const AppState& state, std::string_view path,
                   const std::optional<std::string>& fields) {
  auto req = parse(*state.root, path, fields, false);
  if (!req) return req.error();
  auto unsaved = flush(*state.watch, req->rel);
  if (!unsaved) return unsaved.error();
  auto model = files::stat_model(*state.root, req->abs);
  if (!model) return api::err(404, no_such_file);
  if (model->type == "directory") {
    // The entries go in last, after `writable`, written straight into the answer: a big folder's
    // models and values would cost more than the folder's reading.
    std::string body;
    json::write(body, files::to_json(*model));
    body.pop_back();  // the object's "}"
    body += ",\"content\":";
    // A folder the gateway may not open is as good as absent: an empty listing would say
    // there is nothing in it.
    if (!write_listing(body, req->abs, model->path)) return api::err(404, no_such_file);
    body += '}';
    return api::json_answer(200, std::move(body));
  }
  if (*unsaved) model->size = (*unsaved)->size();
  if (wants_content(req->fields)) {
    auto bytes = bytes_of(req->abs, *unsaved);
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

// The end of PUT and POST: the chosen name, the write through the watcher, the answer. The
// bytes are let go as soon as a held notebook has parsed them.
Response write_bytes(const AppState& state, Req req, std::string& bytes, bool overwrite) {
  req = uniquify(*state.watch, std::move(req));
  auto written = state.watch->write(req.rel, bytes, overwrite, &bytes);
  if (!written) return refusal(written.error());
  return write_model(*state.watch, req.rel, *written);
}

// The destination of a write. A link standing there that the path rules refuse (pointing
// nowhere, or out of the root) takes the name all the same: without overwriting it is in the
// way, and a unique name passes over it.
boost::system::result<Req, Response> destination(const AppState& state, std::string_view path,
                                                 bool unique, bool overwrite) {
  auto req = parse(*state.root, path, std::nullopt, unique);
  if (req || (!unique && overwrite)) return req;
  auto checked = files::canonical_rel(*state.root, path);
  auto abs = files::resolve(*state.root, path);
  if (checked || !abs || !files::link_stands_at(*state.root, path, checked.error())) return req;
  if (!unique) return api::err(409, destination_exists);
  Req taken;
  taken.abs = std::move(*abs);
  taken.rel = path;
  taken.unique = true;
  return taken;
}

Response put_blocking(const AppState& state, std::string_view path, const PutQ& q, PutBody& body) {
  auto req = destination(state, path, q.unique.value_or(false), q.overwrite.value_or(true));
  if (!req) return req.error();
  if (body.type && *body.type == "directory") return make_directory(state, *req, q);
  std::string content = body.content ? std::move(*body.content) : std::string();
  if (body.format.value_or(Format::text) == Format::base64) {
    auto bytes = platform::base64_decode(content);
    if (!bytes) return api::err(400, "invalid base64 content");
    std::string().swap(content);
    return write_bytes(state, std::move(*req), *bytes, q.overwrite.value_or(true));
  }
  return write_bytes(state, std::move(*req), content, q.overwrite.value_or(true));
}

Response copy_blocking(const AppState& state, std::string_view path, const CopyQ& q,
                       const CopyBody& body) {
  auto req = destination(state, path, q.unique.value_or(false), q.overwrite.value_or(true));
  if (!req) return req.error();
  auto source = files::canonical_rel(*state.root, body.copy_from);
  if (!source) return api::err(400, source.error().message());
  // The copy carries what the gateway holds in memory.
  auto unsaved = flush(*state.watch, body.copy_from);
  if (!unsaved) return unsaved.error();
  auto bytes = bytes_of(*source, *unsaved);
  if (!bytes) return api::err(404, no_such_file);
  return write_bytes(state, std::move(*req), *bytes, q.overwrite.value_or(true));
}

Response move_blocking(const AppState& state, std::string_view path, const std::string& to) {
  auto req = parse(*state.root, path, std::nullopt, false);
  if (!req) return req.error();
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
  if (!req) return req.error();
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

// Lists one folder. The folder is read in batches of records; the stat calls (one path lookup
// each, most of the work in a big folder) and the writing of each entry's JSON object start on
// a few threads while the rest is still being read. The objects are then put in order of their
// names.
class Lister {
 public:
  Lister(int fd, std::string_view prefix) : fd_(fd), prefix_(prefix) {}

  // Reads the folder and makes every entry's object. Records that cannot be read are left out,
  // as are links pointing nowhere.
  void run() {
    std::vector<std::jthread> helpers;
    {
      // Whatever happens here, the helpers must see the reading end before they are joined.
      struct EndOfReading {
        Lister& l;
        ~EndOfReading() { l.finish_reading(); }
      } end_of_reading{*this};
      std::size_t read = 0;
      for (;;) {
        auto batch = read_batch();
        if (!batch) break;
        read += batch->entries.size();
        publish(std::move(*batch));
        // One more thread for every `per_thread` entries, up to `max_helpers`.
        if (helpers.size() < max_helpers && read >= (helpers.size() + 1) * per_thread) {
          try {
            helpers.emplace_back([this] { work(); });
          } catch (const std::system_error&) {
            // No thread to be had: the ones there are do it.
          }
        }
      }
    }
    work();
    helpers.clear();  // joins
    if (failed_) std::rethrow_exception(failed_);
  }

  // Appends the JSON array of the entries' objects, sorted by name as bytes; entries whose
  // names are equal (different bytes made the same by lossy decoding) in the folder's order.
  void write(std::string& out) const {
    // What the sort and the copy need, in one place: following each entry to its batch would
    // cost a few cache misses per entry.
    struct Key {
      std::uint64_t head;  // the first 8 bytes of the name, big-endian, zero-padded
      const char* json;
      std::uint32_t json_size;
      std::uint32_t batch;
      std::size_t index;
    };
    std::size_t count = 0;
    for (const Batch& batch : batches_) count += batch.entries.size();
    std::vector<Key> keys;
    keys.reserve(count);
    std::size_t bytes = 2;
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      const Batch& batch = batches_[b];
      for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        const Entry& e = batch.entries[i];
        if (!e.ok) continue;
        std::uint64_t head = 0;
        for (std::size_t k = 0; k < 8; ++k) {
          const auto c = k < e.name.size() ? static_cast<unsigned char>(e.name[k]) : 0u;
          head = head << 8 | c;
        }
        const std::size_t size = e.json_end - e.json_begin;
        keys.push_back({head, batch.json.data() + e.json_begin, static_cast<std::uint32_t>(size),
                        static_cast<std::uint32_t>(b), i});
        bytes += size + 1;
      }
    }
    const auto name = [this](const Key& k) { return batches_[k.batch].entries[k.index].name; };
    // A name holds no NUL, so equal heads mean equal first 8 bytes.
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      if (a.head != b.head) return a.head < b.head;
      const int c = name(a).compare(name(b));
      if (c != 0) return c < 0;
      return a.batch != b.batch ? a.batch < b.batch : a.index < b.index;
    });
    out.reserve(out.size() + bytes);
    out += '[';
    constexpr std::size_t ahead = 8;  // the objects lie all over: ask for them early
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i + ahead < keys.size()) {
        __builtin_prefetch(keys[i + ahead].json);
        __builtin_prefetch(keys[i + ahead].json + 64);
      }
      if (i != 0) out += ',';
      out.append(keys[i].json, keys[i].json_size);
    }
    out += ']';
  }

 private:
  static constexpr std::size_t per_thread = 8192;
  static constexpr std::size_t max_helpers = 3;
  static constexpr std::size_t batch_bytes = 64 * 1024;

  struct Entry {
    const char* raw;  // in the batch's records, NUL-terminated
    std::size_t raw_size;
    std::string_view name;  // as the model names it (valid UTF-8)
    std::size_t json_begin = 0;
    std::size_t json_end = 0;
    bool ok = false;
  };

  struct Batch {
    std::unique_ptr<char[]> records;
    std::vector<Entry> entries;
    std::deque<std::string> decoded;  // the names that are not UTF-8, decoded lossily
    std::string json;                 // the entries' objects, one after the other
  };

  // The next records of the folder; none at its end or when it cannot be read further.
  std::optional<Batch> read_batch() {
    Batch batch;
    batch.records = std::make_unique_for_overwrite<char[]>(batch_bytes);
    const ssize_t got = ::getdents64(fd_, batch.records.get(), batch_bytes);
    if (got <= 0) return std::nullopt;
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(batch.records.get() + at);
      if (record->d_reclen == 0) break;
      at += record->d_reclen;
      const std::string_view name = record->d_name;
      // A save cut short leaves its temporary file behind: kept, never listed.
      if (name == "." || name == ".." || platform::is_temp_name(name)) continue;
      batch.entries.push_back({record->d_name, name.size(), {}});
    }
    return batch;
  }

  void publish(Batch batch) {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    ready_.notify_one();
  }

  void finish_reading() {
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
    }
    ready_.notify_all();
  }

  // The next batch nobody took yet, waiting for one while the folder is being read; none when
  // all are taken.
  Batch* take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return taken_ < batches_.size() || !reading_; });
    return taken_ < batches_.size() ? &batches_[taken_++] : nullptr;
  }

  void work() noexcept {
    try {
      std::string rel = prefix_;
      while (Batch* batch = take()) make_objects(*batch, rel);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failed_) failed_ = std::current_exception();
    }
  }

  void make_objects(Batch& batch, std::string& rel) const {
    batch.json.reserve(batch.entries.size() * (2 * prefix_.size() + 128));
    for (Entry& e : batch.entries) {
      struct stat st {};
      // Links followed: one pointing nowhere is left out.
      if (::fstatat(fd_, e.raw, &st, 0) != 0) continue;
      const std::string_view raw(e.raw, e.raw_size);
      if (platform::unicode::is_valid_utf8(raw)) {
        e.name = raw;
      } else {
        e.name = batch.decoded.emplace_back(platform::unicode::utf8_lossy(raw));
      }
      rel.resize(prefix_.size());
      rel += raw;
      e.json_begin = batch.json.size();
      files::write_stat_json(batch.json, raw, rel, st);
      e.json_end = batch.json.size();
      e.ok = true;
    }
  }

  const int fd_;
  const std::string prefix_;  // the folder's path under the root, with a "/" unless empty
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Batch> batches_;  // grows under the mutex while being read; references stay valid
  std::size_t taken_ = 0;
  bool reading_ = true;
  std::exception_ptr failed_;
};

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
    return refusal(saved.error());
  }
  auto abs = files::resolve(watch.root(), rel);
  if (!abs) return api::err(400, abs.error().message());
  auto model = files::stat_model(watch.root(), *abs);
  if (!model) return api::err(404, no_such_file);
  return model_answer(created ? 201 : 200, *model);
}

bool write_listing(std::string& out, const fs::path& dir, std::string_view dir_rel) {
  platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  std::string prefix(dir_rel);
  if (!prefix.empty()) prefix.push_back('/');
  Lister lister(fd.get(), prefix);
  lister.run();
  lister.write(out);
  return true;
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
