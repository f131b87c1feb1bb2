#include "skelda/walker.hpp"

#include "fs_util.hpp"
#include "ignore.hpp"
#include "messages.hpp"

#include <fmt/format.h>
#include <platform/file.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

namespace skelda::walk {

struct WalkBuilder::Settings {
  std::string root;
  bool ignore = true;
  bool hidden = false;
  std::optional<std::size_t> max_depth;
  std::optional<std::size_t> min_depth;
  std::optional<std::uint64_t> max_filesize;
  bool follow_links = false;
  bool same_file_system = false;
  std::size_t threads = 0;
  std::function<bool(const DirEntry&)> filter;
  WalkLimits* limits = nullptr;
};

bool WalkLimits::reached() {
  if (cancel_.load(std::memory_order_relaxed)) return true;
  if (owner_ && owner_->expired()) {
    cancel_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

std::size_t default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 1, 12);
}

WalkBuilder::WalkBuilder(std::string root) : s_(std::make_unique<Settings>()) {
  s_->root = std::move(root);
}
WalkBuilder::WalkBuilder(WalkBuilder&&) noexcept = default;
WalkBuilder& WalkBuilder::operator=(WalkBuilder&&) noexcept = default;
WalkBuilder::~WalkBuilder() = default;

WalkBuilder& WalkBuilder::ignore(bool on) {
  s_->ignore = on;
  return *this;
}
WalkBuilder& WalkBuilder::hidden(bool walk_hidden) {
  s_->hidden = walk_hidden;
  return *this;
}
WalkBuilder& WalkBuilder::max_depth(std::optional<std::size_t> depth) {
  s_->max_depth = depth;
  return *this;
}
WalkBuilder& WalkBuilder::min_depth(std::optional<std::size_t> depth) {
  s_->min_depth = depth;
  return *this;
}
WalkBuilder& WalkBuilder::max_filesize(std::optional<std::uint64_t> bytes) {
  s_->max_filesize = bytes;
  return *this;
}
WalkBuilder& WalkBuilder::follow_links(bool on) {
  s_->follow_links = on;
  return *this;
}
WalkBuilder& WalkBuilder::same_file_system(bool on) {
  s_->same_file_system = on;
  return *this;
}
WalkBuilder& WalkBuilder::threads(std::size_t n) {
  s_->threads = n;
  return *this;
}
WalkBuilder& WalkBuilder::filter_entry(std::function<bool(const DirEntry&)> keep) {
  s_->filter = std::move(keep);
  return *this;
}
WalkBuilder& WalkBuilder::limits(WalkLimits* limits) {
  s_->limits = limits;
  return *this;
}

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
};

// The directories above one being walked, for loop detection while following links.
struct Ancestor {
  std::shared_ptr<const Ancestor> parent;
  FileId id;
  std::string path;
};

struct DirWork {
  std::string path;
  std::size_t depth;
  std::shared_ptr<const ignore::Node> node;   // rules in effect above this directory
  std::shared_ptr<const Ancestor> ancestors;  // this directory included; only with links
};

struct FileItem {
  std::string path;
  std::size_t name_off;
  std::size_t depth;
  FileKind kind;
};

using FileBatch = std::vector<FileItem>;
using Work = std::variant<DirWork, FileBatch>;

class DirHandle {
 public:
  explicit DirHandle(DIR* d) : d_(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

FileKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return FileKind::file;
  if (S_ISDIR(m)) return FileKind::dir;
  if (S_ISLNK(m)) return FileKind::symlink;
  return FileKind::other;
}

WalkError io_error(const std::string& path, int err, std::size_t depth) {
  return WalkError{msg::walk_io(path, err), err, depth};
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

class Walk {
 public:
  Walk(const WalkBuilder::Settings& s, const std::function<std::unique_ptr<Visitor>()>& make)
      : s_(s), make_visitor_(make) {}

  void run() {
    std::size_t max_depth = s_.max_depth.value_or(SIZE_MAX);
    min_depth_ = std::min(s_.min_depth.value_or(0), max_depth);
    max_depth_ = max_depth;

    // The root: visited first (never filtered), then entered.
    auto first = make_visitor_();
    bool go_on = visit_root(*first);
    first->end();
    first.reset();
    if (!go_on) return;

    std::size_t n = s_.threads ? s_.threads : default_threads();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      try {
        threads.emplace_back([this] { worker(); });
      } catch (const std::system_error&) {
        break;  // go on with the workers that did start
      }
    }
    if (threads.empty()) worker();
    for (auto& t : threads) t.join();
  }

  // Visits the root, reads the ignore files above it and queues it; false when there is nothing
  // to enter.
  bool visit_root(Visitor& first) {
    struct stat st {};
    if (::stat(s_.root.c_str(), &st) != 0) {
      first.visit_error(io_error(s_.root, errno, 0));
      return false;
    }
    root_dev_ = st.st_dev;
    std::shared_ptr<const ignore::Node> node;
    if (s_.ignore && S_ISDIR(st.st_mode)) {
      std::vector<std::string> problems;
      rules_ = ignore::Rules::load(s_.root, problems);
      node = rules_->ancestors();
      for (const auto& p : problems) {
        if (first.visit_error(WalkError{p, 0, 0}) == WalkState::quit) return false;
      }
    }
    auto slash = s_.root.find_last_of('/');
    std::string_view name = slash == std::string::npos
                                ? std::string_view(s_.root)
                                : std::string_view(s_.root).substr(slash + 1);
    if (min_depth_ == 0) {
      DirEntry e{s_.root, name, 0, kind_of_mode(st.st_mode)};
      if (first.visit(e) == WalkState::quit) return false;
    }
    if (!S_ISDIR(st.st_mode) || max_depth_ == 0) return false;
    std::shared_ptr<const Ancestor> anc;
    if (s_.follow_links)
      anc = std::make_shared<Ancestor>(Ancestor{nullptr, {st.st_dev, st.st_ino}, s_.root});
    stack_.push_back(DirWork{s_.root, 0, std::move(node), std::move(anc)});
    return true;
  }

  // What a visitor threw, if one did: the walk stopped there.
  [[nodiscard]] std::optional<std::string> failure() const { return failure_; }

 private:
  const WalkBuilder::Settings& s_;
  const std::function<std::unique_ptr<Visitor>()>& make_visitor_;
  std::shared_ptr<const ignore::Rules> rules_;
  std::size_t min_depth_ = 0;
  std::size_t max_depth_ = SIZE_MAX;
  dev_t root_dev_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Work> stack_;
  std::size_t active_ = 0;
  std::atomic<std::size_t> idle_{0};
  std::atomic<bool> quit_{false};
  std::optional<std::string> failure_;  // under mu_ until the workers have joined

  void stop() {
    quit_.store(true, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  void push(Work&& w) {
    {
      std::lock_guard lk(mu_);
      stack_.push_back(std::move(w));
    }
    cv_.notify_one();
  }

  void worker() {
    try {
      auto visitor = make_visitor_();
      std::unique_lock lk(mu_);
      while (true) {
        while (stack_.empty() && active_ > 0 && !quit_.load(std::memory_order_relaxed)) {
          idle_.fetch_add(1, std::memory_order_relaxed);
          cv_.wait(lk);
          idle_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (quit_.load(std::memory_order_relaxed) || stack_.empty()) {
          cv_.notify_all();
          lk.unlock();
          visitor->end();
          return;
        }
        Work w = std::move(stack_.back());
        stack_.pop_back();
        ++active_;
        lk.unlock();
        if (auto* d = std::get_if<DirWork>(&w)) {
          read_dir(*visitor, *d);
        } else {
          visit_files(*visitor, std::get<FileBatch>(w), 0);
        }
        lk.lock();
        --active_;
        if (active_ == 0 && stack_.empty()) cv_.notify_all();
      }
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail({});
    }
  }

  void fail(std::string what) {
    {
      std::lock_guard lk(mu_);
      if (!failure_) failure_ = std::move(what);
    }
    stop();
  }

  // Looked at between entries: a visitor's answer, or the walk's limits.
  bool quitting() {
    if (quit_.load(std::memory_order_relaxed)) return true;
    if (s_.limits == nullptr || !s_.limits->reached()) return false;
    stop();
    return true;
  }

  void answer(WalkState st) {
    if (st == WalkState::quit) stop();
  }

  void visit_files(Visitor& v, FileBatch& batch, std::size_t from) {
    std::size_t end = batch.size();
    for (std::size_t i = from; i < end; ++i) {
      if (quitting()) return;
      // Hand half of what is left to idle workers (one large directory must not run on one
      // thread alone).
      if (end - i > 16 && idle_.load(std::memory_order_relaxed) > 0) {
        std::size_t half = i + (end - i) / 2;
        FileBatch rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(half)),
                       std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(end)));
        end = half;
        push(std::move(rest));
      }
      const FileItem& f = batch[i];
      DirEntry e{f.path, std::string_view(f.path).substr(f.name_off), f.depth, f.kind};
      answer(v.visit(e));
    }
  }

  void read_dir(Visitor& v, DirWork& w) {
    if (quitting()) return;
    std::size_t depth = w.depth + 1;
    fs::Fd fd(::open(w.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      answer(v.visit_error(io_error(w.path, errno, w.depth)));
      return;
    }
    DirHandle dir(::fdopendir(fd.get()));
    if (!dir.get()) {
      answer(v.visit_error(io_error(w.path, errno, w.depth)));
      return;
    }
    fd.release();  // owned by the DIR now
    // One allocation per entry: its whole path, built as it is listed.
    struct Raw {
      std::string path;
      std::size_t name_off;
      unsigned char type;
    };
    std::vector<Raw> raw;
    ignore::DirSources sources;
    while (true) {
      errno = 0;
      dirent* d = ::readdir(dir.get());
      if (!d) {
        if (errno != 0) {
          answer(v.visit_error(io_error(w.path, errno, w.depth)));
          return;
        }
        break;
      }
      std::string_view nm(d->d_name);
      if (nm == "." || nm == "..") continue;
      if (nm.size() >= 4 && nm[0] == '.') {
        if (nm == ".gitignore")
          sources.gitignore = true;
        else if (nm == ".ignore")
          sources.dot_ignore = true;
        else if (nm == ".rgignore")
          sources.rgignore = true;
        else if (nm == ".git")
          sources.git = true;
      }
      if (!s_.hidden && nm[0] == '.') continue;
      if (platform::is_temp_name(nm)) continue;  // a save cut short left it: no file of anyone's
      std::string path = join(w.path, nm);
      std::size_t name_off = path.size() - nm.size();
      raw.push_back(Raw{std::move(path), name_off, d->d_type});
    }

    std::shared_ptr<const ignore::Node> node = w.node;
    if (s_.ignore) {
      // Problems with ignore files inside the tree are dropped; their valid lines apply.
      std::vector<std::string> problems;
      auto dir_slash = w.path == "/" ? w.path : w.path + "/";
      if (auto n = ignore::read_dir_node(w.node, dir_slash, sources, problems)) node = std::move(n);
    }

    FileBatch files;
    std::vector<DirWork> subdirs;
    for (auto& r : raw) {
      if (quitting()) return;
      std::string path = std::move(r.path);
      const std::size_t name_off = r.name_off;
      FileKind kind;
      struct stat st {};
      bool have_stat = false;
      switch (r.type) {
        case DT_REG:
          kind = FileKind::file;
          break;
        case DT_DIR:
          kind = FileKind::dir;
          break;
        case DT_LNK:
          kind = FileKind::symlink;
          break;
        case DT_UNKNOWN:
          if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            answer(v.visit_error(io_error(path, errno, depth)));
            if (quitting()) return;
            continue;
          }
          have_stat = true;
          kind = kind_of_mode(st.st_mode);
          break;
        default:
          kind = FileKind::other;
      }
      if (kind == FileKind::symlink && s_.follow_links) {
        if (::stat(path.c_str(), &st) == 0) {
          have_stat = true;
          kind = kind_of_mode(st.st_mode);
        } else if (errno != ENOENT && errno != ELOOP) {
          answer(v.visit_error(io_error(path, errno, depth)));
          if (quitting()) return;
          continue;
        }
        // A dangling link stays a link.
      }
      DirEntry e{path, std::string_view(path).substr(name_off), depth, kind};
      bool is_dir = kind == FileKind::dir;
      if (s_.filter && !s_.filter(e)) continue;
      if (rules_ && rules_->matched(node.get(), path, e.name, is_dir) == ignore::Verdict::ignore) {
        continue;
      }
      if (kind == FileKind::file && s_.max_filesize) {
        if (!have_stat && ::stat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;
          answer(v.visit_error(io_error(path, errno, depth)));
          if (quitting()) return;
          continue;
        }
        if (static_cast<std::uint64_t>(st.st_size) > *s_.max_filesize) continue;
      }
      if (!is_dir) {
        if (depth >= min_depth_) files.push_back(FileItem{std::move(path), name_off, depth, kind});
        continue;
      }
      bool enter = depth < max_depth_;
      std::shared_ptr<const Ancestor> anc;
      if (enter && (s_.follow_links || s_.same_file_system)) {
        if (!have_stat && ::stat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;
          answer(v.visit_error(io_error(path, errno, depth)));
          if (quitting()) return;
          continue;
        }
        if (s_.same_file_system && st.st_dev != root_dev_) enter = false;
        if (enter && s_.follow_links) {
          for (const Ancestor* a = w.ancestors.get(); a; a = a->parent.get()) {
            if (a->id.dev == st.st_dev && a->id.ino == st.st_ino) {
              answer(v.visit_error(WalkError{msg::link_loop(path, a->path), 0, depth}));
              if (quitting()) return;
              enter = false;
              break;
            }
          }
          if (enter)
            anc = std::make_shared<Ancestor>(Ancestor{w.ancestors, {st.st_dev, st.st_ino}, path});
        }
      }
      if (depth >= min_depth_) {
        answer(v.visit(e));
        if (quitting()) return;
      }
      if (enter) subdirs.push_back(DirWork{std::move(path), depth, node, std::move(anc)});
    }
    if (!subdirs.empty()) {
      {
        std::lock_guard lk(mu_);
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it)
          stack_.push_back(std::move(*it));
      }
      cv_.notify_all();
    }
    visit_files(v, files, 0);
  }
};

}  // namespace

Result<void> WalkBuilder::run(const std::function<std::unique_ptr<Visitor>()>& make_visitor) {
  Walk walk(*s_, make_visitor);
  std::optional<std::string> failure;
  try {
    walk.run();
    failure = walk.failure();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = std::string();
  }
  if (!failure) return {};
  return failure->empty() ? msg::worker_panicked() : msg::worker_panicked(*failure);
}

}  // namespace skelda::walk
