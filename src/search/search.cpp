#include "search/search.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>
#include <platform/base64.hpp>
#include <platform/file.hpp>
#include <platform/json.hpp>
#include <platform/unicode.hpp>
#include <skelda/nb.hpp>
#include <skelda/search.hpp>
#include <skelda/walk.hpp>

#include "api/api.hpp"
#include "api/app_state.hpp"
#include "files/files.hpp"
#include "notebooks/watch.hpp"
#include "search/handlers.hpp"

namespace tolvar::search {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Response;

namespace {

constexpr std::uint64_t default_timeout_ms = 10'000;
constexpr std::uint64_t max_timeout_ms = 60'000;
constexpr std::string_view abandoned = "search abandoned: the client went away";  // read by nobody

// Whether `rel` (root-relative) really lies outside the served root, through a link.
bool escapes_root(const fs::path& root, std::string_view rel) {
  auto real = files::realpath(root, rel);
  return !real && real.error().kind == files::Errc::escapes_root;
}

// Where the directory `rel` (root-relative) really lies, links resolved: a search walks that,
// never a place outside the root. The refusal: the resolver's message for a place outside
// (whether or not something is there), else "path is not a directory".
std::variant<fs::path, Response> search_dir(const fs::path& root, std::string_view rel) {
  // A name with a NUL byte cannot exist, and must not be cut short at it by the system calls.
  if (rel.find('\0') != std::string_view::npos) return err(400, "path is not a directory");
  auto real = files::realpath(root, rel);
  if (!real && real.error().kind == files::Errc::escapes_root) {
    return err(400, real.error().message());
  }
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return err(400, "path is not a directory");
  }
  return std::move(*real);
}

std::string_view strip_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// An answer already known, as the awaitable a handler returns.
asio::awaitable<Response> ready(Response r) {
  co_return r;
}

Response json_answer(std::string body) {
  Response out;
  out.status = 200;
  out.body = std::move(body);
  out.headers.set("content-type", "application/json");
  return out;
}

Response answer(const SearchResult& r) {
  return json_answer(platform::json::to_string(platform::json::to_value(r)));
}

// Saves the held notebooks at `rel` (below it too when `deep`); the refusal of a path the
// watcher refuses (a NUL in it: the request's fault). A failed save (a full disk) does not stop
// the search, which then finds what the disk holds: the save said its failure, and its notebook
// stays to be saved.
asio::awaitable<std::optional<Response>> save_held(const AppState& state, std::string rel,
                                                   bool deep) {
  if (!state.watch) co_return std::nullopt;
  auto saved = co_await state.watch->write_now(std::move(rel), deep);
  if (!saved && saved.error().status() != 500) {
    co_return err(saved.error().status(), saved.error().message());
  }
  co_return std::nullopt;
}

// One search, ready to run on the blocking pool.
using Options =
    std::variant<skelda::walk::FindOptions, skelda::search::RgOptions, skelda::nb::NbOptions>;

// The first occurrence of each path, in order, kept as the paths arrive.
class Distinct {
 public:
  void add(std::string path) {
    if (seen_.contains(path)) return;
    // A deque never moves its elements, so the views in `seen_` stay valid.
    kept_.push_back(std::move(path));
    seen_.insert(kept_.back());
  }
  [[nodiscard]] std::vector<std::string> take() && {
    seen_.clear();
    return {std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end())};
  }

 private:
  std::deque<std::string> kept_;
  std::unordered_set<std::string_view> seen_;
};

struct Found {
  std::vector<std::string> paths;  // relative to the walked directory
  bool timed_out = false;
  bool left_out = false;  // a folder or file below could not be read
};

// The walk every mode takes: the query's filters, the library's defaults for the rest (hidden
// entries and ignored files left out, links not followed). It ends once its client has gone
// (`caller` expires); its time limit is the reader's, in wall time only: its threads spend what
// their work takes within it.
skelda::walk::WalkOptions walk_of(const SearchQ& q, const fs::path& dir,
                                  std::vector<std::string> exts,
                                  const std::weak_ptr<const void>& caller) {
  skelda::walk::WalkOptions w;
  w.owner = caller;
  w.root = dir.string();
  w.includes = list(q.glob);
  w.exts = std::move(exts);
  w.skip_dirs = list(q.skip_dir);
  w.path_re = non_empty(q.path_re);
  w.max_depth = q.depth;
  w.max_filesize = q.max_size;
  return w;
}

Options plan(const SearchQ& q, const fs::path& dir, const std::weak_ptr<const void>& caller) {
  std::vector<std::string> exts;
  for (auto& e : list(q.ext)) {
    std::string_view bare = e;
    while (bare.starts_with('.')) bare.remove_prefix(1);
    exts.push_back("*." + std::string(bare));
  }
  std::optional<bool> case_sensitive;
  if (q.case_) case_sensitive = *q.case_ == Case::sensitive;
  const bool smart_case = !q.case_.has_value();
  auto pattern = non_empty(q.q);

  if (!pattern) {
    return skelda::walk::FindOptions{
        .walk = walk_of(q, dir, std::move(exts), caller), .pattern = std::nullopt, .dirs = q.dirs};
  }
  if (q.notebooks) {
    return skelda::nb::NbOptions{.walk = walk_of(q, dir, {"*.ipynb"}, caller),
                                 .pattern = *pattern,
                                 .case_sensitive = case_sensitive,
                                 .smart_case = smart_case};
  }
  return skelda::search::RgOptions{.walk = walk_of(q, dir, std::move(exts), caller),
                                   .pattern = *pattern,
                                   .case_sensitive = case_sensitive,
                                   .smart_case = smart_case};
}

// Starts the walk, then reduces its items to paths as they arrive, until its end, its first error
// or the limit: only paths are kept, so a pattern matching many lines costs no memory per line.
// The limit counts from the start of the reading, so compiling patterns does not eat into it.
template <class Start, class PathOf>
skelda::Result<Found> collect(Start start, PathOf path_of, std::chrono::milliseconds limit,
                              bool dedupe) {
  auto stream = start();
  if (!stream) return stream.error();
  Distinct distinct;
  std::vector<std::string> all;
  auto ended = std::move(*stream).fold_until(limit, [&](auto&& item) {
    if (dedupe) {
      distinct.add(path_of(std::move(item)));
    } else {
      all.push_back(path_of(std::move(item)));
    }
  });
  if (!ended) return ended.error();
  Found f;
  f.timed_out = *ended == skelda::walk::FoldEnd::timed_out;
  f.left_out = stream->left_out();
  f.paths = dedupe ? std::move(distinct).take() : std::move(all);
  return f;
}

skelda::Result<Found> run_search(const Options& opts, std::chrono::milliseconds limit) {
  auto same = [](std::string p) { return p; };
  if (auto* o = std::get_if<skelda::walk::FindOptions>(&opts)) {
    return collect([&] { return skelda::walk::find_iter(*o); }, same, limit, false);
  }
  // The answer holds paths only: the searches that settle each file at its first hit.
  if (auto* o = std::get_if<skelda::nb::NbOptions>(&opts)) {
    return collect([&] { return skelda::nb::nb_files_iter(*o); }, same, limit, true);
  }
  const auto& o = std::get<skelda::search::RgOptions>(opts);
  return collect([&] { return skelda::search::rg_files_iter(o); }, same, limit, true);
}

// Every search runs threads of its own, and what they free stays in their heaps (the allocator
// keeps one per thread, up to eight per processor) for threads that never come back: the free
// blocks inside other threads' heaps go back only when trimmed, so the heaps are trimmed after
// each search (a millisecond or two). The allocator's thresholds are fixed at start-up.
void release_search_memory() {
  ::malloc_trim(0);
}

// The search and the writing of its answer, on the blocking pool (a long list of paths is work
// too); then, with only the answer left, the search's memory goes back to the system.
skelda::Result<std::string> search_body(const Options& opts, std::chrono::milliseconds limit,
                                        const std::string& rel) {
  std::string body;
  {
    auto found = run_search(opts, limit);
    if (!found) return found.error();
    SearchResult r;
    r.complete = !found->timed_out && !found->left_out;
    r.paths = std::move(found->paths);
    if (!rel.empty()) {
      for (auto& p : r.paths) p = rel + "/" + p;
    }
    body = platform::json::to_string(platform::json::to_value(r));
  }
  release_search_memory();
  return skelda::Result<std::string>(boost::system::in_place_value, std::move(body));
}

// The ancestor walk: `up` looked for in `rel` and each ancestor, nearest first.
asio::awaitable<Response> ancestor_walk(api::Call& call, std::string rel, std::string up,
                                        std::optional<std::string> fields) {
  const AppState& state = call.state;
  auto wanted = list(fields);
  const bool bodies = std::find(wanted.begin(), wanted.end(), "content") != wanted.end();
  if (up.find('/') != std::string::npos || up == "..") {
    co_return err(400, "up must be a bare name");
  }
  // No name holds a NUL, and a system call would cut the name short at it.
  if (up.find('\0') != std::string::npos) {
    co_return err(400, files::Error::from_errno(EINVAL).message());
  }
  const fs::path root = *state.root;
  auto outside = co_await platform::async::spawn_blocking(
      *state.blocking, [&root, &rel] { return escapes_root(root, rel); });
  if (!outside) co_return err(500, "search task failed: " + outside.error().message());
  if (*outside) co_return err(400, files::Error{files::Errc::escapes_root, {}}.message());

  // Held notebooks at the places looked at are saved first, all in one pass over what is held.
  if (state.watch) {
    const UpPlaces places(rel, up);
    auto saved = co_await state.watch->write_now_where(
        [&places](std::string_view key) { return places.cover(key); });
    // A failed save does not stop the walk, which finds what the disk holds: see save_held.
    if (!saved && saved.error().status() != 500) {
      co_return err(saved.error().status(), saved.error().message());
    }
  }

  std::optional<boost::system::result<SearchResult, platform::async::Error>> looked;
  const bool gone = co_await api::while_heard(
      call.request, [&](std::weak_ptr<const void> caller) -> asio::awaitable<void> {
        looked.emplace(co_await platform::async::spawn_blocking(*state.blocking, [&, caller] {
          const auto left = [&caller] { return caller.expired(); };
          SearchResult r;
          if (bodies) r.files.emplace();
          for (auto& found : up_walk(root, rel, up, left)) {
            if (bodies) {
              if (left()) break;
              Hit h{found.path, std::nullopt, std::nullopt};
              // What cannot be read whole (a directory, a FIFO) has no body.
              if (auto bytes = platform::read_file(found.real)) {
                if (platform::unicode::is_valid_utf8(*bytes)) {
                  h.content = std::move(*bytes);
                  h.format = "text";
                } else {
                  h.content = platform::base64_encode(*bytes);
                  h.format = "base64";
                }
              }
              r.files->push_back(std::move(h));
            }
            r.paths.push_back(std::move(found.path));
          }
          return r;
        }));
      });
  if (gone) co_return err(400, abandoned);
  if (!*looked) co_return err(500, "search task failed: " + looked->error().message());
  co_return answer(**looked);
}

}  // namespace

std::vector<std::string> list(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = rest.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// rel's segments as `files::resolve` joins them, but for "." that names the same directory.
std::vector<std::string_view> segments_of(std::string_view rel) {
  std::vector<std::string_view> segs;
  for (;;) {
    auto slash = rel.find('/');
    auto seg = rel.substr(0, slash);
    if (!seg.empty() && seg != ".") segs.push_back(seg);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

std::vector<UpFound> up_walk(const fs::path& root, std::string_view rel, std::string_view name,
                             const std::function<bool()>& gone) {
  const auto segs = segments_of(rel);
  std::vector<UpFound> found;
  auto walk = files::RealWalk::start(root);
  if (!walk || name.find('\0') != std::string_view::npos) return found;
  // Down from the root, looking aside for `name` at each level that is a directory.
  for (std::size_t level = 0;; ++level) {
    if (gone() || walk->found() != files::RealWalk::Found::dir) break;
    if (auto aside = walk->fork();
        aside && aside->step(name) && aside->found() != files::RealWalk::Found::missing) {
      std::string path;
      for (std::size_t i = 0; i < level; ++i) {
        path += segs[i];
        path += '/';
      }
      path += name;
      found.push_back({std::move(path), aside->path()});
    }
    if (level == segs.size() || !walk->step(segs[level])) break;
  }
  std::reverse(found.begin(), found.end());
  return found;
}

UpPlaces::UpPlaces(std::string_view rel, std::string_view name) : name_(name) {
  for (auto seg : segments_of(rel)) segs_.emplace_back(seg);
}

bool UpPlaces::cover(std::string_view key) const {
  // The places are each leading part of rel joined with the name: `key` is one of them when all
  // but its last segment lead rel and that one is the name, or lies directly inside one when
  // all but its last two do and the one before last is the name.
  const auto ks = segments_of(key);
  const auto leads_rel = [&](std::size_t n) {
    if (n > segs_.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (ks[i] == ".." || ks[i] != segs_[i]) return false;
    }
    return true;
  };
  if (!ks.empty() && ks.back() == name_ && leads_rel(ks.size() - 1)) return true;
  return ks.size() >= 2 && ks[ks.size() - 2] == name_ && leads_rel(ks.size() - 2);
}

std::vector<std::string> uniq(std::vector<std::string> paths) {
  Distinct d;
  for (auto& p : paths) d.add(std::move(p));
  return std::move(d).take();
}

namespace {

// The three searches: the directory (its real place) check, the saves, then the walk on the
// blocking pool, which ends once its client has gone.
asio::awaitable<Response> run_walk(api::Call& call, SearchQ q, std::string rel) {
  const AppState& state = call.state;
  const fs::path root = *state.root;
  auto located = co_await platform::async::spawn_blocking(
      *state.blocking, [&root, &rel] { return search_dir(root, rel); });
  if (!located) co_return err(500, "search task failed: " + located.error().message());
  if (auto* refused = std::get_if<Response>(&*located)) co_return std::move(*refused);
  const fs::path dir = std::get<fs::path>(std::move(*located));

  auto failed = co_await save_held(state, rel, true);
  if (failed) co_return std::move(*failed);

  const auto limit = std::chrono::milliseconds(
      std::min(q.timeout_ms.value_or(default_timeout_ms), max_timeout_ms));
  std::optional<boost::system::result<skelda::Result<std::string>, platform::async::Error>> ran;
  const bool gone = co_await api::while_heard(
      call.request, [&](std::weak_ptr<const void> caller) -> asio::awaitable<void> {
        Options opts = plan(q, dir, std::move(caller));
        ran.emplace(co_await platform::async::spawn_blocking(
            *state.blocking, [&opts, limit, &rel] { return search_body(opts, limit, rel); }));
      });
  if (gone) co_return err(400, abandoned);
  if (!*ran) co_return err(500, "search task failed: " + ran->error().message());
  if (!**ran) co_return err(400, (*ran)->error().msg);
  co_return json_answer(std::move(***ran));
}

}  // namespace

asio::awaitable<Response> search(api::Call& call, api::Qry<SearchQ> query) {
  SearchQ& q = query.value;
  if (!call.state.root) return ready(err(500, "search task failed: no served root"));

  std::string rel(strip_slashes(q.path.value_or("")));
  // The text first ("..", for one, is refused), then, on the pool, where it really leads.
  if (auto joined = files::resolve(*call.state.root, rel); !joined) {
    return ready(err(400, joined.error().message()));
  }

  if (auto up = non_empty(q.up)) {
    return ancestor_walk(call, std::move(rel), std::move(*up), std::move(q.fields));
  }
  return run_walk(call, std::move(q), std::move(rel));
}

}  // namespace tolvar::search
