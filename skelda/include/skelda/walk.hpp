#pragma once

// The tree walk shared by every search (root check, path filters, walker settings, the walk
// thread and its stream) and the name search.

#include "skelda/error.hpp"
#include "skelda/glob.hpp"
#include "skelda/stream.hpp"
#include "skelda/walker.hpp"

#include <platform/regex.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::walk {

// The walk and its path filters, shared by the name, content and notebook searches. The
// defaults walk what a person would search: hidden entries and ignored files left out, links
// not followed.
struct WalkOptions {
  std::string root{};  // directory or single file; absolute or relative to the working directory
  std::vector<std::string> includes{};   // when not empty, a path must match one
  std::vector<std::string> excludes{};   // a path matching one is refused
  std::vector<std::string> exts{};       // when not empty, a path must match one
  std::vector<std::string> skip_dirs{};  // directories below the root neither reported nor entered
  std::optional<std::string> path_re{};  // the path must contain a match
  std::optional<std::string> exclude_re{};   // a path containing a match is refused
  std::optional<std::string> skip_dir_re{};  // directories containing a match are pruned
  std::optional<std::size_t> max_depth{};    // the root is level 0
  std::optional<std::size_t> min_depth{};
  std::optional<std::uint64_t> max_filesize{};
  bool hidden = false;            // walk hidden entries too
  bool ignore = true;             // honour .gitignore, .ignore and git's exclude files
  bool follow_links = false;      // follow symbolic links
  bool same_file_system = false;  // stay on the root's file system
  // When given, the walk ends once this handle expires: whoever asked for it has gone.
  std::optional<std::weak_ptr<const void>> owner{};
};

// Options of a name search.
struct FindOptions {
  WalkOptions walk{};
  std::optional<std::string> pattern{};  // a regex the entry's own name must contain (smart case)
  bool files = true;                     // report regular files
  bool dirs = false;                     // report directories below the root
};

// The canonical root (absolute, links resolved); "root does not exist: {}" when its type
// cannot be read.
[[nodiscard]] Result<std::string> normalize_root(std::string_view root);

// True when `root` names a regular file (following links); a failed lookup is false.
[[nodiscard]] bool root_is_file(std::string_view root);

// The path of `path` relative to `root`, '/'-separated, non-UTF-8 bytes as U+FFFD; the root
// itself gives its last component.
[[nodiscard]] std::string rel_path(std::string_view root, std::string_view path);

// No glob set for an empty list.
[[nodiscard]] Result<std::optional<glob::GlobSet>> build_globs(
    const std::vector<std::string>& globs);

// No regex for no text; otherwise case-sensitive, Unicode-aware, not multi-line.
[[nodiscard]] Result<std::optional<platform::regex::Regex>> build_path_re(
    const std::optional<std::string>& text);

// The compiled filters of one walk, shared read-only by every walker thread.
class PathFilters {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const PathFilters>> create(const WalkOptions& o);

  [[nodiscard]] bool path_allowed(std::string_view rel) const;
  // True when no filter looks at the path of a file, so `path_allowed` is always true.
  [[nodiscard]] bool allows_all() const {
    return !includes && !excludes && !exts && !path_re && !exclude_re;
  }
  // Whether a directory below the root is pruned.
  [[nodiscard]] bool dir_skipped(std::string_view rel) const;

  std::optional<glob::GlobSet> includes, excludes, exts, skip_dirs;
  std::optional<platform::regex::Regex> path_re, exclude_re, skip_dir_re;
};

// Applies ignore, hidden, depth, size, link and file-system settings.
void configure_walker(WalkBuilder& b, const WalkOptions& o);

// Prunes the directories below `root` that `skip_dirs` or `skip_dir_re` match.
void filter_dirs(WalkBuilder& b, const std::string& root,
                 std::shared_ptr<const PathFilters> filters);

// "cannot start the search thread: {why}".
[[nodiscard]] SkeldaError cannot_start_walk(std::string_view why);

// Nothing for a tolerated error (permission denied at or beyond `max_depth`), else the error.
[[nodiscard]] std::optional<SkeldaError> entry_err(const WalkError& e,
                                                   std::optional<std::size_t> max_depth);

// Everything a walk thread owns besides its queue.
struct WalkContext {
  WalkOptions walk;  // root here is the canonical root
  std::shared_ptr<const PathFilters> filters;
  // Walk errors for a vanished or unreadable entry (ENOENT, EACCES) below the root are passed
  // over; an unreadable one is told by the stream's `left_out`.
  bool skip_unreadable = false;
};

// The checks every search makes before its walk starts, in order: the root ("root does not
// exist: {}"), then the path filters. A root that is a single file is walked even when it is
// hidden or ignored.
[[nodiscard]] Result<WalkContext> prepare(const WalkOptions& o, bool skip_unreadable);

// The sending side one visitor uses to emit items. Items are gathered and handed over in
// batches, so that the queue's lock is taken and the reader woken once per batch, not per item:
// a batch goes out when it is full, when its first item has waited `batch_age`, before an
// error, and when the visitor's part of the walk ends.
template <class T>
class Emitter {
 public:
  static constexpr std::size_t batch_items = 256;
  static constexpr std::chrono::milliseconds batch_age{2};

  Emitter(detail::Sender<T> sender, std::shared_ptr<detail::WalkShared> shared)
      : sender_(std::move(sender)), shared_(std::move(shared)) {}

  [[nodiscard]] bool cancelled() const { return shared_->cancel.load(std::memory_order_relaxed); }
  // False when the walk must quit: the stream was cancelled or released.
  [[nodiscard]] bool send(T item) {
    if (cancelled()) return false;
    if (batch_.empty()) {
      batch_.reserve(32);
      started_ = Clock::now();
    }
    batch_.emplace_back(boost::system::in_place_value, std::move(item));
    // The age is looked at between entries and between fills, not per item.
    if (batch_.size() >= batch_items) return flush();
    return true;
  }
  [[nodiscard]] bool send_error(SkeldaError e) {
    batch_.emplace_back(boost::system::in_place_error, std::move(e));
    return flush();
  }
  // Hands over a batch that has waited long enough; called between entries, and between the
  // steps of a long one. False when the walk must quit: the stream was released, or the walk's
  // limits were reached.
  [[nodiscard]] bool tick() {
    if (shared_->limits.reached()) return false;
    if (batch_.empty() || Clock::now() - started_ < batch_age) return true;
    return flush();
  }
  // Hands over what is gathered; false when the stream was released.
  [[nodiscard]] bool flush() {
    if (batch_.empty()) return true;
    typename detail::Channel<T>::Batch out;
    out.swap(batch_);
    return sender_.send_batch(std::move(out));
  }
  const std::shared_ptr<detail::WalkShared>& shared() const { return shared_; }

 private:
  using Clock = std::chrono::steady_clock;
  detail::Sender<T> sender_;
  std::shared_ptr<detail::WalkShared> shared_;
  typename detail::Channel<T>::Batch batch_;
  Clock::time_point started_{};
};

// The item-making steps of one search for one entry; one instance per walker thread.
template <class T>
using ItemMaker = std::function<WalkState(const DirEntry&, Emitter<T>&)>;

namespace detail {

// Runs the walk to its end, or until `limits` are reached; what a visitor threw comes back as
// the error.
[[nodiscard]] Result<void> run_walk(const WalkContext& ctx, WalkLimits& limits,
                                    const std::function<std::unique_ptr<Visitor>()>& make);

template <class T>
class SearchVisitor final : public Visitor {
 public:
  SearchVisitor(const WalkContext& ctx, Emitter<T> emitter, ItemMaker<T> maker)
      : ctx_(ctx), emitter_(std::move(emitter)), maker_(std::move(maker)) {}

  WalkState visit(const DirEntry& e) override {
    if (emitter_.cancelled() || !emitter_.tick()) return WalkState::quit;
    return maker_(e, emitter_);
  }
  WalkState visit_error(const WalkError& e) override {
    if (emitter_.cancelled()) return WalkState::quit;
    // The root itself never: a search of a folder it cannot read has no answer.
    if (ctx_.skip_unreadable && e.depth.value_or(0) > 0 &&
        (e.os_error == ENOENT || e.os_error == EACCES)) {
      if (e.os_error == EACCES) emitter_.shared()->left_out.store(true, std::memory_order_relaxed);
      return WalkState::go_on;
    }
    auto err = entry_err(e, ctx_.walk.max_depth);
    if (!err) return WalkState::go_on;
    (void)emitter_.send_error(std::move(*err));
    return WalkState::quit;
  }
  void end() override { (void)emitter_.flush(); }

 private:
  const WalkContext& ctx_;
  Emitter<T> emitter_;
  ItemMaker<T> maker_;
};

}  // namespace detail

// Starts the walk thread and returns its stream at once. `make_maker` runs once per walker
// thread, on that thread, and gives its item-making steps (with its own regex copies). Whatever
// a walker thread throws stops the walk and reaches the reader as the stream's last item, the
// error "search worker panicked: {what}".
template <class T>
[[nodiscard]] Result<StreamIter<T>> spawn_walk(WalkContext ctx,
                                               std::function<ItemMaker<T>()> make_maker) {
  auto ch = std::make_shared<detail::Channel<T>>(queue_capacity);
  auto shared = std::make_shared<detail::WalkShared>();
  shared->limits.bound(ctx.walk.owner);
  auto sender = std::make_unique<detail::Sender<T>>(ch);
  std::thread th;
  try {
    th = std::thread([ctx = std::move(ctx), make_maker = std::move(make_maker), shared,
                      sender = std::move(sender)]() mutable {
      Result<void> ran = detail::run_walk(ctx, shared->limits, [&]() -> std::unique_ptr<Visitor> {
        return std::make_unique<detail::SearchVisitor<T>>(ctx, Emitter<T>(*sender, shared),
                                                          make_maker());
      });
      if (!ran) {
        shared->panicked.store(true);
        (void)sender->send(Result<T>(boost::system::in_place_error, std::move(ran.error())));
      }
      // The last sending end goes here: the stream ends.
      sender.reset();
    });
  } catch (const std::exception& e) {
    return cannot_start_walk(e.what());
  }
  return StreamIter<T>(std::move(ch), std::move(shared), std::move(th));
}

// Name search: a stream of root-relative paths.
[[nodiscard]] Result<StreamIter<std::string>> find_iter(const FindOptions& opts);

}  // namespace skelda::walk
