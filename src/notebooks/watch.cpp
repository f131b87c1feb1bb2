#include "notebooks/watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>
#include <platform/async/timed.hpp>

#include "files/files.hpp"
#include "kernels/mux.hpp"
#include "kernels/session.hpp"
#include "notebooks/notifier.hpp"
#include "notebooks/ops.hpp"

namespace tolvar::watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = platform::json;
using asio::awaitable;
using Clock = Deadlines::Clock;

namespace {

void print_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// A path or a cell id, which a file or a client chose, as it appears in a line of the log or a
// notice: control characters escaped, its length bounded.
std::string shown(std::string_view text) {
  return channels::printable(text);
}

// A "stderr" stream without a parent by which a kernel's clients learn what befell its notebook:
// that it was not saved, or that changes held for it gave way to its file's.
void tell_clients(mux::KernelMux& mux, std::string text) {
  json::Object content;
  content.push_back("name", "stderr");
  content.push_back("text", std::move(text));
  session::Msg msg{mux.message("stream", std::move(content)), "iopub"};
  mux.relay_iopub(msg);
}

// What gave way to the file, for one line: "cell a", "cells a, b", "the notebook's metadata";
// past a few cells, how many more.
std::string replaced_names(const Merged& merged) {
  constexpr std::size_t named = 10;
  std::string out;
  const std::vector<std::string>& ids = merged.replaced;
  if (!ids.empty()) {
    out = ids.size() == 1 ? "cell " : "cells ";
    for (std::size_t i = 0; i < ids.size() && i < named; ++i) {
      if (i > 0) out += ", ";
      out += shown(ids[i]);
    }
    if (ids.size() > named) out += fmt::format(" and {} more", ids.size() - named);
  }
  if (merged.meta_replaced)
    out += out.empty() ? "the notebook's metadata" : " and the notebook's metadata";
  return out;
}

// Takes a version read from the file into the held entry: merged with what it holds when there
// is a version both stem from, whole otherwise. What held changes gave way is said on standard
// error and to the kernel's clients.
void take_in(NbIndex& entry, NbIndex fresh, const std::string& rel) {
  if (!entry.nb || !entry.base || !fresh.nb || !fresh.base) {
    (void)Watch::adopt(entry, std::move(fresh), rel);
    return;
  }
  Merged merged = merge(*entry.base, *entry.nb, std::move(*fresh.nb), *fresh.base);
  fresh.nb = std::move(merged.nb);
  fresh.dirty = fresh.dirty || merged.differs;
  // A clear still waits in the cells whose held version stays.
  for (const std::string& id : entry.clears) {
    if (merged.held.contains(id)) fresh.clears.insert(id);
  }
  auto bound = entry.mux.lock();
  (void)Watch::adopt(entry, std::move(fresh), rel);
  if (merged.replaced.empty() && !merged.meta_replaced) return;
  const std::string line =
      fmt::format("adopt {}: changes not yet saved of {} gave way to the file's", shown(rel),
                  replaced_names(merged));
  print_line(line);
  if (bound) tell_clients(*bound, fmt::format("[tolvar] CHANGES REPLACED: {}\n", line));
}

}  // namespace

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

// Deadlines

void Deadlines::arm(std::vector<std::string> rels, Clock::time_point now) {
  for (auto& rel : rels) {
    auto [it, fresh] = due_.try_emplace(std::move(rel), Due{now + quiet, now + longest});
    if (!fresh) it->second.at = std::min(now + quiet, it->second.latest);
  }
}

Deadlines::Clock::time_point Deadlines::earliest() const {
  auto it = std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
    return a.second.at < b.second.at;
  });
  return it->second.at;
}

std::vector<std::string> Deadlines::take_due(Clock::time_point now) {
  std::vector<std::string> out;
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second.at <= now) {
      out.push_back(it->first);
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// NbIndex

Result<void> NbIndex::save(const fs::path& root, const std::string& rel) {
  if (!dirty) return {};
  if (!nb) {
    // Nothing to write; a dirty entry always holds a document.
    dirty = false;
    return {};
  }
  auto abs = files::resolve(root, rel);
  if (!abs) return Error(abs.error().message());
  // Its cells all have ids: saved as a version that allows them.
  (void)cells::ids_version(*nb);
  // Written as it is made: a copy of the whole text would double what a big notebook costs.
  std::optional<std::string> refused;
  const auto write = [&] {
    return files::atomic_write_stamped(*abs, [&](int fd) {
      cells::Stored stored = cells::write_stored(*nb, fd);
      refused = std::move(stored.refused);
      if (refused && !stored.failed) return std::make_error_code(std::errc::file_too_large);
      return stored.failed;
    });
  };
  auto written = write();
  // What kernel outputs made can be more than a file the gateway reads: that goes, and the rest
  // is saved.
  if (refused && fit(rel)) written = write();
  std::string failure;
  if (refused) {
    failure = fmt::format("save {}: {}", shown(rel), *refused);
  } else if (written) {
    mtime = *written;
    dirty = false;
    base = fingerprint(*nb);
    return {};
  } else {
    failure = fmt::format("save {}: {}", shown(rel), written.error().message());
  }
  print_line(failure);
  if (auto bound = mux.lock())
    tell_clients(*bound, fmt::format("[tolvar] SAVE FAILED: {}\n", failure));
  return Error(std::move(failure));
}

bool NbIndex::fit(const std::string& rel) {
  if (!nb) return false;
  const std::vector<cells::Dropped> dropped = cells::fit_outputs(*nb);
  if (dropped.empty()) return false;
  dirty = true;
  std::set<std::size_t> changed;
  const json::Array& all = *nb->find("cells")->if_array();
  for (const cells::Dropped& d : dropped) {
    // Every cell of a held notebook has a string id.
    print_line(fmt::format("save {}: cell {}: {}", shown(rel),
                           shown(all[d.cell].find("id")->if_string()->view()), d.why));
    changed.insert(d.cell);
  }
  // Not a change the kernel's own messages told: its clients hear it as one.
  json::Array events;
  for (const std::size_t c : changed) events.push_back(cells::eff_update(*all[c].if_object()));
  announce(rel, std::move(events));
  return true;
}

// Watch

Watch::Watch(fs::path root, std::shared_ptr<asio::thread_pool> blocking,
             platform::async::Sender<fs::path> tx)
    : root_(std::move(root)), blocking_(std::move(blocking)), tx_(std::move(tx)) {}

Watch::~Watch() = default;

std::pair<std::shared_ptr<Watch>, PathReceiver> Watch::create(
    fs::path root, std::shared_ptr<asio::thread_pool> blocking) {
  auto [tx, rx] = platform::async::channel<fs::path>(platform::async::unbounded);
  auto notifier = Notifier::create([tx = tx](fs::path p) {
    // Once the loop is gone the path is dropped.
    (void)tx.try_send(std::move(p));
  });
  auto watch = std::make_shared<Watch>(std::move(root), std::move(blocking), std::move(tx));
  watch->watcher_ = std::move(notifier);
  return {std::move(watch), std::move(rx)};
}

Watch::MapLock Watch::lock_map() {
  return MapLock(map_lock_, map_);
}

awaitable<void> Watch::off_loop(std::function<void()> work) {
  if (!blocking_) {
    work();
    co_return;
  }
  auto done = co_await platform::async::spawn_blocking(*blocking_, std::move(work));
  if (!done) print_line(fmt::format("notebook capture failed: {}", done.error().message()));
}

std::optional<NbIndex> Watch::parse(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::nullopt;
  json::Object* top = doc->if_object();
  if (top == nullptr) return std::nullopt;
  json::Value* cells_value = top->find("cells");
  json::Array* cells = cells_value != nullptr ? cells_value->if_array() : nullptr;
  if (cells == nullptr) return std::nullopt;
  if (!std::all_of(cells->begin(), cells->end(),
                   [](const json::Value& c) { return c.is_object(); }))
    return std::nullopt;

  const bool fresh = cells::give_ids(*cells);
  // Ids given make it a 4.5 notebook: an older one with ids is refused by nbformat.
  if (fresh) (void)cells::ids_version(*doc);
  NbIndex out;
  out.base = fingerprint(*doc);
  out.nb = std::move(*doc);
  out.dirty = fresh;
  return out;
}

NbIndex Watch::load(std::string_view rel) const {
  auto abs = files::resolve(root_, rel);
  if (!abs) return {};
  // The time is taken before the bytes: a change in between makes the next check read again
  // instead of taking the older bytes for the newer file.
  auto stamp = platform::modified_time(*abs);
  auto bytes = platform::read_file(*abs);
  if (!bytes) return {};
  auto parsed = parse(*bytes);
  if (!parsed) return {};
  parsed->mtime = stamp;
  return std::move(*parsed);
}

Result<void> Watch::bind_blocking(const std::shared_ptr<mux::KernelMux>& mux) {
  auto path = mux->path();
  if (!path) return {};
  auto checked = files::canonical_rel(root_, *path);
  if (!checked) return Error(400, checked.error().message());
  {
    auto held = lock_map();
    auto it = map_.find(*path);
    if (it == map_.end()) {
      it = map_.emplace(*path, load(*path)).first;
    } else if (auto other = it->second.mux.lock();
               other && other != mux && other->status() != "dead") {
      return Error(409, "path already bound to a kernel");
    }
    it->second.mux = mux;
    // Ids given while parsing, or changes not yet saved, reach the disk through the loop.
    if (it->second.dirty) kick(*path);
  }
  sync_dirs_only();
  return {};
}

void Watch::unbind_blocking(const std::shared_ptr<mux::KernelMux>& mux) {
  auto path = mux->path();
  if (!path) return;
  {
    auto held = lock_map();
    wait_written_locked(held, *path);
    auto it = map_.find(*path);
    if (it != map_.end() && it->second.mux.lock() == mux) {
      // A failed save keeps the notebook held, dirty, for the next attempt; the failure was
      // reported by the save.
      if (!it->second.save(root_, *path)) return;
      map_.erase(it);
    }
  }
  sync_dirs_only();
}

awaitable<Result<void>> Watch::bind(std::shared_ptr<mux::KernelMux> mux) {
  if (!blocking_) co_return bind_blocking(mux);
  auto done = co_await platform::async::spawn_blocking(
      *blocking_, [this, &mux]() -> Result<void> { return bind_blocking(mux); });
  if (!done) co_return Error(done.error().message());
  co_return *done;
}

awaitable<void> Watch::unbind(std::shared_ptr<mux::KernelMux> mux) {
  if (!blocking_) {
    unbind_blocking(mux);
    co_return;
  }
  (void)co_await platform::async::spawn_blocking(*blocking_,
                                                 [this, &mux] { unbind_blocking(mux); });
}

std::optional<json::Value> Watch::held(const std::string& rel) {
  auto held = lock_map();
  auto it = map_.find(rel);
  if (it == map_.end() || !it->second.nb) return std::nullopt;
  return *it->second.nb;
}

std::optional<std::string> Watch::unsaved_text(const std::string& rel) {
  auto held = lock_map();
  wait_written_locked(held, rel);
  auto it = map_.find(rel);
  if (it == map_.end() || !it->second.dirty || !it->second.nb) return std::nullopt;
  std::string text;
  if (cells::stored_text(*it->second.nb, &text)) return std::nullopt;
  return text;
}

Result<std::string> Watch::kernel_path(const MapLock& held, const mux::KernelMux& mux) {
  auto path = mux.path();
  if (path) {
    auto it = held.map().find(*path);
    if (it != held.map().end() && it->second.mux.lock().get() == &mux) {
      return Result<std::string>(boost::system::in_place_value, std::move(*path));
    }
  }
  return Error(409, "kernel has no notebook binding");
}

void Watch::kick(std::string_view rel) const {
  auto abs = files::resolve(root_, rel);
  if (abs) (void)tx_.try_send(std::move(*abs));
}

std::vector<std::string> Watch::rels_of(const MapLock& held, const fs::path& path) const {
  std::vector<std::string> out;
  const fs::path dir = path.parent_path();
  for (const auto& [rel, entry] : held.map()) {
    auto abs = files::resolve(root_, rel);
    if (!abs) continue;
    const fs::path parent = abs->parent_path();
    if (files::same_place(parent, dir) || files::same_place(parent, path)) out.push_back(rel);
  }
  return out;
}

Result<bool> Watch::write(const std::string& rel, std::string_view bytes, bool overwrite,
                          std::string* spent) {
  auto abs = files::resolve(root_, rel);
  if (!abs) return Error(400, abs.error().message());
  bool held_here = false;
  {
    auto held = lock_map();
    wait_written_locked(held, rel);
    held_here = map_.contains(rel);
    if (held_here) {
      if (!overwrite) return Error(409, "destination exists");
      writing_.insert(rel);
    }
  }
  // A file no kernel holds is written outside the lock: a kernel that binds it meanwhile sees
  // the new file as an outside edit.
  if (!held_here) return write_file(*abs, bytes, overwrite);
  // Parsing, writing out and freeing a big notebook take long: done outside the map lock,
  // which kernels' outputs need, while the other savers of this notebook wait.
  struct Written {
    Watch& watch;
    const std::string& rel;
    ~Written() {
      {
        auto held = watch.lock_map();
        watch.writing_.erase(rel);
      }
      watch.written_.notify_all();
    }
  } written_at_end{*this, rel};
  auto fresh = parse(bytes);
  if (!fresh) return Error(409, "cannot parse as a notebook");
  if (spent != nullptr) std::string().swap(*spent);
  std::optional<platform::FileTime> stamp;
  bool saved = false;
  {
    std::string text;
    // A notebook the gateway could not read back is refused before anything changes.
    if (auto refused = cells::stored_text(*fresh->nb, &text)) return Error(400, *refused);
    auto written = files::atomic_write_stamped(*abs, text);
    if (written) {
      stamp = *written;
      saved = true;
    }
  }
  std::optional<json::Value> replaced;
  {
    auto held = lock_map();
    auto it = map_.find(rel);
    if (it == map_.end()) return false;  // moved meanwhile
    // A failed write is left to the loop's saves, which report it; the held time keeps their
    // check from taking the unchanged file for an outside edit.
    fresh->mtime = saved ? stamp : it->second.mtime;
    fresh->dirty = !saved;
    if (!saved) fresh->base = it->second.base;
    replaced = adopt(it->second, std::move(*fresh), rel);
    if (!saved) kick(rel);
  }
  return false;
}

Result<bool> Watch::write_file(const fs::path& abs, std::string_view bytes, bool overwrite) {
  if (!overwrite) {
    // The final rename refuses to replace, so a file made after this test is kept as well.
    auto created = platform::atomic_create(abs, bytes);
    if (created) return true;
    if (created.error() == std::errc::file_exists) return Error(409, "destination exists");
    const auto failure = files::Error::from_os(created.error());
    return Error(files::write_status(failure), failure.message());
  }
  struct stat st {};
  const bool existed = ::lstat(abs.c_str(), &st) == 0;
  auto written = files::atomic_write(abs, bytes);
  if (!written) return Error(files::write_status(written.error()), written.error().message());
  return !existed;
}

void Watch::wait_written_locked(MapLock& held, const std::string& rel) {
  written_.wait(held.lock_, [&] { return !writing_.contains(rel); });
}

Result<void> Watch::rename_locked(const MapLock& held, const std::string& from,
                                  std::string_view to) {
  auto source = files::resolve(root_, from);
  if (!source) return Error(400, source.error().message());
  auto dest = files::canonical_rel(root_, to);
  if (!dest) {
    // What the move would meet at a refused link is the link itself.
    if (files::link_stands_at(root_, to, dest.error())) return Error(409, "destination exists");
    return Error(400, dest.error().message());
  }
  struct stat st {};
  if (::stat(source->c_str(), &st) != 0) return Error(404, "no such file");
  const bool is_dir = S_ISDIR(st.st_mode);
  // A link standing at the destination, dangling or not, is something the move would replace;
  // so is a held notebook there or below it, whose file may be missing.
  const auto under = [](std::string_view key, std::string_view top) {
    return key == top || (key.size() > top.size() && key.starts_with(top) &&
                          (top.empty() || key[top.size()] == '/'));
  };
  struct stat dst {};
  if (::lstat(dest->c_str(), &dst) == 0) return Error(409, "destination exists");
  if (std::any_of(held.map().begin(), held.map().end(),
                  [&](const auto& kv) { return under(kv.first, to); })) {
    return Error(409, "destination exists");
  }
  if (is_dir && files::within(*dest, *source)) {
    return Error(400, "cannot move a directory into itself");
  }
  std::error_code ec;
  fs::create_directories(dest->parent_path(), ec);
  if (ec) return Error(404, files::Error::from_os(ec).message());
  if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, dest->c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e == EEXIST) return Error(409, "destination exists");
    return Error(404, files::Error::from_errno(e).message());
  }

  // Every notebook held at the source or inside a moved folder moves with it: left under its
  // old key, a save would make the old folder again while the moved copy no longer got outputs.
  std::vector<std::string> moved;
  for (const auto& kv : held.map()) {
    if (under(kv.first, from) && (is_dir || kv.first == from)) moved.push_back(kv.first);
  }
  for (const auto& old_key : moved) {
    std::string new_key = std::string(to) + old_key.substr(from.size());
    auto node = held.map().extract(old_key);
    NbIndex& entry = node.mapped();
    if (auto bound = entry.mux.lock()) bound->set_path(new_key);
    json::Array events;
    events.emplace_back(json::Object{{"op", "rename"}, {"to", new_key}});
    entry.announce(new_key, std::move(events));
    node.key() = new_key;
    held.map().insert(std::move(node));
    kick(new_key);
  }
  return {};
}

void Watch::sync_dirs_only() {
  std::vector<std::string> rels;
  {
    auto held = lock_map();
    rels.reserve(map_.size());
    for (const auto& [rel, entry] : map_) rels.push_back(rel);
  }
  std::set<fs::path> wanted;
  for (const auto& rel : rels) {
    auto abs = files::resolve(root_, rel);
    if (abs && abs->has_parent_path()) wanted.insert(abs->parent_path());
  }
  std::lock_guard dirs(dirs_lock_);
  std::lock_guard watcher(watcher_lock_);
  if (watcher_) {
    // A directory whose watch could not be added is not tried again while it stays wanted.
    for (const auto& dir : wanted) {
      if (!dirs_.contains(dir)) (void)watcher_->watch(dir);
    }
    for (const auto& dir : dirs_) {
      if (!wanted.contains(dir)) watcher_->unwatch(dir);
    }
  }
  dirs_ = std::move(wanted);
}

bool Watch::drop_orphans_locked(const MapLock& held, const std::vector<std::string>& rels) {
  bool dropped = false;
  for (const auto& rel : rels) {
    auto it = held.map().find(rel);
    // Held only because unbinding could not save it: now that it is saved, it goes.
    if (it != held.map().end() && !it->second.dirty && it->second.mux.expired()) {
      held.map().erase(it);
      dropped = true;
    }
  }
  return dropped;
}

Result<void> Watch::write_now_blocking(std::string_view rel, bool deep) {
  auto target = files::resolve(root_, rel);
  if (!target) return Error(400, target.error().message());
  return write_now_where_blocking([&](std::string_view key) {
    auto abs = files::resolve(root_, key);
    return abs &&
           (files::same_place(*abs, *target) || files::same_place(abs->parent_path(), *target) ||
            (deep && files::within(*abs, *target)));
  });
}

Result<void> Watch::write_now_where_blocking(
    const std::function<bool(std::string_view key)>& covers) {
  Result<void> out;
  bool dropped = false;
  {
    auto held = lock_map();
    std::vector<std::string> covered;
    for (const auto& [key, entry] : map_) {
      if (covers(key)) covered.push_back(key);
    }
    std::vector<std::string> saved;
    for (const auto& key : covered) {
      // A notebook being written is saved by its writer; waiting lets go of the lock.
      wait_written_locked(held, key);
      auto it = map_.find(key);
      if (it == map_.end()) continue;
      // One failing save does not keep the others from the disk.
      auto r = it->second.save(root_, key);
      if (r) {
        saved.push_back(key);
      } else if (out) {
        out = r.error();
      }
    }
    dropped = drop_orphans_locked(held, saved);
  }
  if (dropped) sync_dirs_only();
  return out;
}

awaitable<Result<void>> Watch::write_now(std::string rel, bool deep) {
  if (!blocking_) co_return write_now_blocking(rel, deep);
  auto done = co_await platform::async::spawn_blocking(
      *blocking_, [this, &rel, deep]() -> Result<void> { return write_now_blocking(rel, deep); });
  if (!done) co_return Error(done.error().message());
  co_return *done;
}

awaitable<Result<void>> Watch::write_now_where(std::function<bool(std::string_view key)> covers) {
  if (!blocking_) co_return write_now_where_blocking(covers);
  auto done = co_await platform::async::spawn_blocking(
      *blocking_, [this, &covers]() -> Result<void> { return write_now_where_blocking(covers); });
  if (!done) co_return Error(done.error().message());
  co_return *done;
}

void Watch::check(const std::string& rel) {
  auto abs = files::resolve(root_, rel);
  if (!abs) return;
  bool dropped = false;
  {
    auto held = lock_map();
    wait_written_locked(held, rel);
    auto it = map_.find(rel);
    if (it == map_.end()) return;
    NbIndex& entry = it->second;
    auto stamp = platform::modified_time(*abs);
    if (stamp && stamp != entry.mtime) {
      // Another program wrote the file. Bytes that are no notebook (yet) change nothing, and
      // are read again at the next check.
      auto bytes = platform::read_file(*abs);
      std::optional<NbIndex> fresh;
      if (bytes) fresh = parse(*bytes);
      if (fresh) {
        take_in(entry, std::move(*fresh), rel);
        entry.mtime = stamp;
      }
    }
    // A dirty notebook whose file was deleted is written again.
    if (entry.save(root_, rel)) dropped = drop_orphans_locked(held, {rel});
  }
  if (dropped) sync_dirs_only();
}

namespace {

// The held notebooks a path from the channel concerns. The gateway's own temporary files (and
// anyone's of that form) concern none: a save that keeps failing would otherwise re-arm itself
// with the temporary file it made and removed, and retry for ever.
// The map lock is looked up on the blocking pool when there is one: a writer may hold it for a
// while, and the loop runs on an event loop that others need.
awaitable<std::vector<std::string>> concerned(Watch& watch, const fs::path& path,
                                              const std::shared_ptr<asio::thread_pool>& blocking) {
  if (platform::is_temp_sibling(path)) co_return std::vector<std::string>();
  const auto look = [&watch, &path] {
    auto held = watch.lock_map();
    return watch.rels_of(held, path);
  };
  if (!blocking) co_return look();
  auto done = co_await platform::async::spawn_blocking(*blocking, look);
  if (!done) co_return std::vector<std::string>();
  co_return std::move(*done);
}

// One check of `rel`, on the blocking pool when there is one; false when it ended by a fault.
awaitable<bool> run_check(Watch& watch, const std::string& rel,
                          const std::shared_ptr<asio::thread_pool>& blocking) {
  if (!blocking) {
    try {
      watch.check(rel);
    } catch (const std::exception&) {
      co_return false;
    }
    co_return true;
  }
  auto done =
      co_await platform::async::spawn_blocking(*blocking, [&watch, &rel] { watch.check(rel); });
  co_return static_cast<bool>(done);
}

}  // namespace

awaitable<void> run(std::shared_ptr<Watch> watch, PathReceiver paths) {
  Deadlines pending;
  for (;;) {
    if (pending.empty()) {
      auto got = co_await paths.receive();
      if (!got) co_return;
      pending.arm(co_await concerned(*watch, *got, watch->blocking_), Clock::now());
      continue;
    }
    auto now = Clock::now();
    const auto due = pending.earliest();
    if (due > now) {
      auto got = co_await platform::async::receive_for(paths, due - now);
      if (got.closed()) co_return;
      if (got.received()) {
        pending.arm(co_await concerned(*watch, *got.value, watch->blocking_), Clock::now());
      }
      continue;
    }
    const std::vector<std::string> due_now = pending.take_due(now);
    for (const auto& rel : due_now) {
      const bool ran = co_await run_check(*watch, rel, watch->blocking_);
      // One notebook's fault must not stop the saves of all the others.
      if (!ran) print_line("notebook check task panicked");
    }
  }
}

}  // namespace tolvar::watch
