#pragma once

// The parallel directory walker under every search: worker threads share a stack of directories
// (and batches of files) to visit; each worker has its own visitor. Ignore files, hidden
// entries, depth and size limits, link following with loop detection, one file system, and an
// entry filter that prunes directories.

#include "skelda/error.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace skelda::walk {

enum class FileKind : std::uint8_t { file, dir, symlink, other };

struct DirEntry {
  std::string_view path;            // the root joined with the entry's relative path; a NUL
                                    // follows it, so path.data() can be handed to the system
  std::string_view name;            // last component
  std::size_t depth = 0;            // the root is 0
  FileKind kind = FileKind::other;  // with link following, the kind of the link's target
};

// A failure the walker reports in place of an entry.
struct WalkError {
  std::string msg;                   // the whole text ("{path}: {system text}" for I/O errors)
  int os_error = 0;                  // the error number of an I/O error, else 0
  std::optional<std::size_t> depth;  // depth of the entry it concerns, when known
};

enum class WalkState { go_on, quit };

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual WalkState visit(const DirEntry& entry) = 0;
  virtual WalkState visit_error(const WalkError& error) = 0;
  // Called on the worker thread once its part of the walk is over (not after an exception), so
  // that what the visitor holds back can go out.
  virtual void end() {}
};

// What ends a walk besides its visitors' answers, looked at by its threads between their steps:
// a cancel flag (its reader has gone) and its owner's handle expiring (the client that asked for
// the walk has gone). Time is no limit here: a reader's time limit bounds the walk's duration
// from the reader's side, and its threads spend what their work takes within it.
class WalkLimits {
 public:
  explicit WalkLimits(std::atomic<bool>& cancel) : cancel_(cancel) {}
  WalkLimits(const WalkLimits&) = delete;
  WalkLimits& operator=(const WalkLimits&) = delete;

  // Set before the walk starts. No owner: only the flag ends the walk.
  void bound(std::optional<std::weak_ptr<const void>> owner) { owner_ = std::move(owner); }

  // True once the walk must end, for a thread of the walk; the owner gone raises the flag.
  [[nodiscard]] bool reached();

 private:
  std::atomic<bool>& cancel_;
  std::optional<std::weak_ptr<const void>> owner_;
};

// Worker threads by default: one per available processor, at most 12.
[[nodiscard]] std::size_t default_threads();

class WalkBuilder {
 public:
  // `root` is canonical: absolute, without symbolic links.
  explicit WalkBuilder(std::string root);
  WalkBuilder(WalkBuilder&&) noexcept;
  WalkBuilder& operator=(WalkBuilder&&) noexcept;
  ~WalkBuilder();

  WalkBuilder& ignore(bool on);
  WalkBuilder& hidden(bool walk_hidden);
  WalkBuilder& max_depth(std::optional<std::size_t> depth);
  WalkBuilder& min_depth(std::optional<std::size_t> depth);
  WalkBuilder& max_filesize(std::optional<std::uint64_t> bytes);
  WalkBuilder& follow_links(bool on);
  WalkBuilder& same_file_system(bool on);
  WalkBuilder& threads(std::size_t n);
  // Called for every entry below the root; false drops the entry (a directory is not entered).
  WalkBuilder& filter_entry(std::function<bool(const DirEntry&)> keep);
  // Looked at by every worker between entries (not owned; it outlives the run).
  WalkBuilder& limits(WalkLimits* limits);

  // Runs the walk, building one visitor per worker thread, and returns once every worker has
  // stopped: when every entry has been visited or a visitor answered quit. An exception thrown
  // by a visitor (or by `make_visitor`) stops the walk and is the error "search worker
  // panicked: {what}"; it never leaves the library.
  [[nodiscard]] Result<void> run(const std::function<std::unique_ptr<Visitor>()>& make_visitor);

  struct Settings;  // opaque

 private:
  std::unique_ptr<Settings> s_;
};

}  // namespace skelda::walk
