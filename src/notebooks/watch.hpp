#pragma once
// The notebook watcher: every notebook a kernel is bound to is held here in memory, one entry
// per root-relative path behind one mutex (the map lock), so that kernel outputs, cell edits
// and edits by other programs all act on one version, which the watch loop saves atomically
// shortly after the last change. An inotify thread and the gateway's own kicks send paths to
// the loop over an unbounded channel.
//
// Locks, in order: the map lock, then any mutex of a kernel's multiplexer; `dirs_`, then
// `watcher_`. Functions named `..._locked` take the held map lock as proof; none waits while
// holding it. The awaitable operations do their file work (under the map lock) on the
// blocking pool when the watcher has one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <platform/async/channel.hpp>
#include <platform/file.hpp>
#include <platform/json.hpp>

#include "notebooks/merge.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tolvar::mux {
class KernelMux;
}

namespace tolvar::watch {

class Notifier;

// Why the watcher refused: the text, and the status a route answers it with.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(unsigned status, std::string text) : status_(status), text_(std::move(text)) {}
  [[nodiscard]] unsigned status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return text_; }

 private:
  unsigned status_ = 500;
  std::string text_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// The receiving end of the watcher's path channel (absolute paths), consumed by `run`.
using PathReceiver = platform::async::Receiver<std::filesystem::path>;

// One held notebook. When `nb` is present it is an object whose "cells" is an array of
// objects, each with a non-empty string "id" that no other cell has; `dirty` implies `nb`.
struct NbIndex {
  std::optional<platform::json::Value> nb;  // none: the file is not a parseable notebook
  std::optional<platform::FileTime> mtime;  // the file's, at the last load or save
  std::unordered_set<std::string> clears;   // cells with a pending clear_output(wait=True)
  std::weak_ptr<mux::KernelMux> mux;        // the bound kernel's multiplexer
  bool dirty = false;                       // memory differs from the file
  // The version last saved or read from the file, against which a change of the file is taken
  // in cell by cell (`merge`); none while no document was read or saved.
  std::optional<Fingerprint> base;

  // Writes the notebook when dirty, through a sibling temporary file and a rename, and records
  // the written file's modification time. What keeps it from being read back once written is
  // dropped first (`fit`), so the rest is saved. A failed write keeps it dirty and is reported as
  // "save {rel}: {error}" on standard error and, as a "stderr" stream, to the bound kernel's
  // clients; that text is the error. Called with the map lock held.
  [[nodiscard]] Result<void> save(const std::filesystem::path& root, const std::string& rel);

  // Drops from the notebook what kernel outputs put there that keeps it from being stored
  // (`cells::fit_outputs`); each drop is said once on standard error, and the kernel's clients
  // hear the cells it changed as updates. Whether anything went, which leaves the notebook
  // dirty. Called with the map lock held.
  bool fit(const std::string& rel);

  // Tells every WebSocket client of the bound kernel (never its internal collectors) the change
  // `events` as one "cell_ops" message on channel "cells", shaped (`shape_events`) so that the
  // message is no longer than what a client's queue holds (`ClientQueue::soft_bytes`). Called
  // with the map lock held; never waits.
  void announce(const std::string& rel, platform::json::Array events);
};

// Past this many entries the table of `differences` is not made (its time and memory grow
// with the product of the two middles).
inline constexpr std::size_t differences_cap = 16'000'000;

// The cell_ops events that turn the document `old` (none: no document was held) into `now`,
// matching cells by id: the ids of the longest common subsequence stay in place; every other
// old cell is deleted and every other new cell added after its predecessor (or before the first
// kept cell). A "meta" event comes first when the metadata differs, a kept cell that changed
// (attachments aside) is an "update", and each cell's attachment changes follow it. The common
// prefix and suffix of the id lists are matched without the table; a middle whose table would
// pass `cap` entries counts as deleted and added whole.
[[nodiscard]] platform::json::Array differences(const platform::json::Value* old,
                                                const platform::json::Value& now,
                                                std::size_t cap = differences_cap);

// Readies the events of one cell_ops message for the kernel's clients, so that their text (the
// array) takes no more than `room` bytes: adds and updates get their token counts (when `nb`, the
// held document, is given) and lose their attachment bodies. When that is longer, the longest
// adds and updates become, longest first, {"op": "reload", "id": ...} (an add keeps its "after"
// and "before") until it fits, and the client reads those cells through the cells routes; when
// even that is too long, the whole list is [{"op": "reload"}]: read the notebook again.
void shape_events(platform::json::Array& events, const platform::json::Value* nb, std::size_t room);

// The held notebooks by root-relative path (canonical, exactly as the kernel's path slot has
// it).
using NbMap = std::unordered_map<std::string, NbIndex>;

class Watch {
 public:
  // The map of held notebooks with its lock held for as long as this lives. The map lock comes
  // before every lock of a kernel's multiplexer.
  class MapLock {
   public:
    [[nodiscard]] NbMap& map() const { return *map_; }

   private:
    friend class Watch;
    MapLock(std::mutex& m, NbMap& map) : lock_(m), map_(&map) {}
    std::unique_lock<std::mutex> lock_;
    NbMap* map_ = nullptr;
  };

  // Use `create`.
  Watch(std::filesystem::path root, std::shared_ptr<boost::asio::thread_pool> blocking,
        platform::async::Sender<std::filesystem::path> tx);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The watcher and the receiving end of its path channel. File work of the awaitable
  // operations and the loop's checks runs on `blocking` (on the caller without one). Without
  // inotify the watcher works all the same, but notices outside edits only through kicks.
  [[nodiscard]] static std::pair<std::shared_ptr<Watch>, PathReceiver> create(
      std::filesystem::path root, std::shared_ptr<boost::asio::thread_pool> blocking = nullptr);

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

  [[nodiscard]] MapLock lock_map();
  // Runs `work` on the blocking pool (in place without one) and waits for it: for work under the
  // map lock from a task whose event loop must not wait for that lock.
  [[nodiscard]] boost::asio::awaitable<void> off_loop(std::function<void()> work);

  // A held entry made from a file's bytes: none unless they are a JSON object whose "cells" is
  // an array of objects. Cells without a usable id (missing, not a string, empty, or already
  // taken by an earlier cell) get a fresh one of 8 lowercase hex digits, which makes it dirty
  // (and a 4.x notebook at least 4.5, the version that has ids). Its base is what it holds.
  [[nodiscard]] static std::optional<NbIndex> parse(std::string_view bytes);

  // Replaces the held notebook by a newer version: the binding stays, pending clears, the
  // dirty flag, the base and the modification time are the new entry's. Unless the two versions are
  // equal as JSON, the kernel's clients hear the differences (`differences`) as one cell_ops
  // message for `rel`; without clients the versions are not compared at all. Called with the
  // map lock held; answers the replaced document, for the caller to free once it has let go of
  // the lock.
  static std::optional<platform::json::Value> adopt(NbIndex& held, NbIndex fresh,
                                                    const std::string& rel);

  // Holds the notebook at the multiplexer's path for that kernel (nothing for an unbound
  // kernel): a notebook not yet held is read from disk (unreadable or malformed: held without
  // a document). Refuses a path that is not canonical under the root (400), and "path already
  // bound to a kernel" (409) while another kernel that is not dead holds it.
  [[nodiscard]] boost::asio::awaitable<Result<void>> bind(std::shared_ptr<mux::KernelMux> mux);

  // Saves the notebook bound to `mux` and releases it; a failed save keeps it held (and dirty)
  // for the next attempt.
  boost::asio::awaitable<void> unbind(std::shared_ptr<mux::KernelMux> mux);

  // A copy of the held document at `rel`; none when it is not held or holds no document.
  [[nodiscard]] std::optional<platform::json::Value> held(const std::string& rel);

  // The text the notebook held at `rel` would be saved as, while it has changes its file lacks;
  // none otherwise. For reads that go on when a save fails.
  [[nodiscard]] std::optional<std::string> unsaved_text(const std::string& rel);

  // The root-relative path of the notebook held for this kernel; 409 "kernel has no notebook
  // binding" when it holds none.
  [[nodiscard]] static Result<std::string> kernel_path(const MapLock& held,
                                                       const mux::KernelMux& mux);

  // Applies a batch of cell ops to the notebook at `rel` (canonical, checked by the caller):
  // held, in memory (announced, saved by the loop shortly after); not held, read from disk and
  // written at once. The ops before a failing one stay applied. The ids the batch added, or 400
  // (a failing op), 404 (unreadable file), 409 "cannot parse as a notebook", 500 (write).
  [[nodiscard]] Result<std::vector<std::string>> apply_cells_locked(
      const MapLock& held, const std::string& rel, const std::vector<platform::json::Value>& ops);

  // Asks the loop to check the notebook at `rel` (restarting the quiet period of every held
  // notebook beside it). Never waits, takes no lock.
  void kick(std::string_view rel) const;

  // The held paths that a change of `path` concerns: those in the same directory, and those
  // directly inside `path` when it is a directory.
  [[nodiscard]] std::vector<std::string> rels_of(const MapLock& held,
                                                 const std::filesystem::path& path) const;

  // Writes `bytes` at `rel` (canonical, checked by the caller) under the map lock. A notebook
  // held there is replaced in memory by the bytes, which must be a notebook (409 "cannot parse
  // as a notebook"), its kernel's clients hear the differences and the loop saves it; any other
  // file is written atomically (500 on failure; 409 for a directory in the way, 400 for a name
  // the system refuses). Without `overwrite`, anything standing there (a dangling link too) or
  // held is 409 "destination exists". Whether the file was created. Blocking. A held notebook
  // is parsed and written out in its stored form before it replaces the held one, outside the
  // map lock; its other savers wait meanwhile. `spent`, when given, owns `bytes` and is emptied
  // once they are parsed, so that a big notebook is not held three times over.
  [[nodiscard]] Result<bool> write(const std::string& rel, std::string_view bytes, bool overwrite,
                                   std::string* spent = nullptr);

  // Moves the file or folder `from` to `to` under the served root, never replacing anything,
  // and re-keys the notebooks held under `from` (at it, or inside a moved folder): the kernel's
  // path follows, its clients hear a "rename", the loop is kicked. Refusals carry their status
  // (400, 404 or 409).
  [[nodiscard]] Result<void> rename_locked(const MapLock& held, const std::string& from,
                                           std::string_view to);

  // Watches exactly the folders of the held notebooks. Takes the map lock itself, so the
  // caller must hold none.
  void sync_dirs_only();

  // Saves now every held notebook at `rel`, directly inside it, or with `deep` anywhere below
  // it; answers the text of the first failed save (500), after trying the others.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_now(std::string rel, bool deep);
  // The same for every held notebook whose key `covers` accepts: one pass over the held map,
  // whatever number of places the caller stands for.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_now_where(
      std::function<bool(std::string_view key)> covers);

  // One check of the loop: takes the file in when another program changed it, then saves the
  // notebook when dirty. A file changed while changes were held is merged into them cell by cell
  // (`merge`); the kernel's clients hear the differences, and of every cell whose held changes
  // gave way to the file's, as a "stderr" stream "[tolvar] CHANGES REPLACED: {}\n" (also said on
  // standard error). Blocking; takes the map lock itself.
  void check(const std::string& rel);

  // The blocking versions of the awaitable operations, for callers already off the event loop.
  [[nodiscard]] Result<void> bind_blocking(const std::shared_ptr<mux::KernelMux>& mux);
  void unbind_blocking(const std::shared_ptr<mux::KernelMux>& mux);
  [[nodiscard]] Result<void> write_now_blocking(std::string_view rel, bool deep);
  [[nodiscard]] Result<void> write_now_where_blocking(
      const std::function<bool(std::string_view key)>& covers);

 private:
  friend boost::asio::awaitable<void> run(std::shared_ptr<Watch> watch, PathReceiver paths);

  // A new entry from the file at `rel`.
  [[nodiscard]] NbIndex load(std::string_view rel) const;
  // Writes a file no kernel holds, as `write` does.
  [[nodiscard]] static Result<bool> write_file(const std::filesystem::path& abs,
                                               std::string_view bytes, bool overwrite);
  // Waits, letting go of the map lock meanwhile, until `write` no longer writes `rel`.
  void wait_written_locked(MapLock& held, const std::string& rel);
  // Drops saved entries whose kernel is gone; whether any was dropped.
  static bool drop_orphans_locked(const MapLock& held, const std::vector<std::string>& rels);

  const std::filesystem::path root_;
  const std::shared_ptr<boost::asio::thread_pool> blocking_;
  const platform::async::Sender<std::filesystem::path> tx_;

  std::mutex map_lock_;
  NbMap map_;
  // The held notebooks `write` is writing out, and the wake-up of those waiting for one; both
  // under the map lock.
  std::unordered_set<std::string> writing_;
  std::condition_variable written_;

  std::mutex watcher_lock_;
  std::unique_ptr<Notifier> watcher_;  // none when inotify could not be set up

  std::mutex dirs_lock_;
  std::set<std::filesystem::path> dirs_;  // the directories watched (or tried)
};

// The checks the watch loop has pending: a notebook is due `quiet` after the last event that
// concerned it, but never later than `longest` after the event that armed it, so that steady
// output or a busy sibling file cannot put its save off for ever (and a crash lose it all).
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration quiet = std::chrono::milliseconds(300);
  static constexpr Clock::duration longest = std::chrono::seconds(2);

  [[nodiscard]] bool empty() const noexcept { return due_.empty(); }
  // An event at `now` concerning each of `rels`.
  void arm(std::vector<std::string> rels, Clock::time_point now);
  // When the first one is due; only when not empty.
  [[nodiscard]] Clock::time_point earliest() const;
  // Takes out every notebook due at `now`.
  [[nodiscard]] std::vector<std::string> take_due(Clock::time_point now);

 private:
  struct Due {
    Clock::time_point at;
    Clock::time_point latest;
  };
  std::unordered_map<std::string, Due> due_;
};

// The watch loop: gathers the paths sent to the watcher into one check per held notebook, run
// on the blocking pool 300 ms after the last event for it, and never later than about 2 s after
// the first one. Runs until the path channel has no sender left, or the task is aborted.
boost::asio::awaitable<void> run(std::shared_ptr<Watch> watch, PathReceiver paths);

}  // namespace tolvar::watch
