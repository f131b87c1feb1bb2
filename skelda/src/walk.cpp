#include "skelda/walk.hpp"

#include "messages.hpp"

#include <platform/unicode.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace skelda::walk {

namespace re = platform::regex;

bool root_is_file(std::string_view root) {
  struct stat st {};
  return ::stat(std::string(root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> normalize_root(std::string_view root) {
  std::string text(root);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) {
    return msg::root_missing(root);
  }
  char* real = ::realpath(text.c_str(), nullptr);
  if (!real) return msg::os_error(errno);
  std::string out(real);
  std::free(real);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

namespace {

std::string to_text(std::string_view bytes, bool slashes = true) {
  std::string out = platform::unicode::utf8_lossy(bytes);
  if (slashes) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string rel_path(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path == root) {
    auto slash = root.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? root : root.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return {};
    return to_text(last);
  }
  std::string_view rest = path;
  if (root == "/") {
    if (path.starts_with('/')) rest = path.substr(1);
  } else if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    rest = path.substr(root.size() + 1);
  }
  return to_text(rest);
}

Result<std::optional<glob::GlobSet>> build_globs(const std::vector<std::string>& globs) {
  if (globs.empty()) return std::optional<glob::GlobSet>();
  auto set = glob::GlobSet::build(globs);
  if (!set) return set.error();
  return std::optional<glob::GlobSet>(std::move(*set));
}

Result<std::optional<re::Regex>> build_path_re(const std::optional<std::string>& text) {
  if (!text) return std::optional<re::Regex>();
  auto r = re::Regex::compile(*text, re::Options{});
  if (!r) return msg::regex(r.error().msg);
  return std::optional<re::Regex>(std::move(*r));
}

Result<std::shared_ptr<const PathFilters>> PathFilters::create(const WalkOptions& o) {
  auto f = std::make_shared<PathFilters>();
  auto globs = [](auto& slot, const std::vector<std::string>& list) -> std::optional<SkeldaError> {
    auto r = build_globs(list);
    if (!r) return r.error();
    slot = std::move(*r);
    return std::nullopt;
  };
  auto regex = [](auto& slot, const std::optional<std::string>& t) -> std::optional<SkeldaError> {
    auto r = build_path_re(t);
    if (!r) return r.error();
    slot = std::move(*r);
    return std::nullopt;
  };
  if (auto e = globs(f->includes, o.includes)) return *e;
  if (auto e = globs(f->excludes, o.excludes)) return *e;
  if (auto e = globs(f->exts, o.exts)) return *e;
  if (auto e = regex(f->path_re, o.path_re)) return *e;
  if (auto e = regex(f->exclude_re, o.exclude_re)) return *e;
  if (auto e = globs(f->skip_dirs, o.skip_dirs)) return *e;
  if (auto e = regex(f->skip_dir_re, o.skip_dir_re)) return *e;
  return std::shared_ptr<const PathFilters>(std::move(f));
}

bool PathFilters::path_allowed(std::string_view rel) const {
  if (excludes && excludes->is_match(rel)) return false;
  if (exclude_re && exclude_re->is_match(rel)) return false;
  if (path_re && !path_re->is_match(rel)) return false;
  if (exts && !exts->is_match(rel)) return false;
  if (includes && !includes->is_match(rel)) return false;
  return true;
}

bool PathFilters::dir_skipped(std::string_view rel) const {
  return (skip_dirs && skip_dirs->is_match(rel)) || (skip_dir_re && skip_dir_re->is_match(rel));
}

void configure_walker(WalkBuilder& b, const WalkOptions& f) {
  auto min_depth = f.min_depth;
  if (min_depth && f.max_depth && *min_depth > *f.max_depth) min_depth = f.max_depth;
  b.ignore(f.ignore)
      .hidden(f.hidden)
      .max_depth(f.max_depth)
      .min_depth(min_depth)
      .max_filesize(f.max_filesize)
      .follow_links(f.follow_links)
      .same_file_system(f.same_file_system);
}

void filter_dirs(WalkBuilder& b, const std::string& root,
                 std::shared_ptr<const PathFilters> filters) {
  if (!filters || (!filters->skip_dirs && !filters->skip_dir_re)) return;
  b.filter_entry([root, filters = std::move(filters)](const DirEntry& e) {
    if (e.kind != FileKind::dir || e.depth == 0) return true;
    return !filters->dir_skipped(rel_path(root, e.path));
  });
}

std::optional<SkeldaError> entry_err(const WalkError& e, std::optional<std::size_t> max_depth) {
  bool permission = e.os_error == EACCES || e.os_error == EPERM;
  if (max_depth && e.depth && *e.depth >= *max_depth && permission) return std::nullopt;
  return SkeldaError{e.msg};
}

SkeldaError cannot_start_walk(std::string_view why) {
  return msg::cannot_start_thread(why);
}

SkeldaError worker_panicked() {
  return msg::worker_panicked();
}

Result<WalkContext> prepare(const WalkOptions& o, bool skip_unreadable) {
  bool single_file = root_is_file(o.root);
  auto root = normalize_root(o.root);
  if (!root) return root.error();
  auto filters = PathFilters::create(o);
  if (!filters) return filters.error();
  WalkContext ctx{o, std::move(*filters), skip_unreadable};
  ctx.walk.root = std::move(*root);
  if (single_file) {
    ctx.walk.hidden = true;
    ctx.walk.ignore = false;
  }
  return ctx;
}

namespace detail {

Result<void> run_walk(const WalkContext& ctx, WalkLimits& limits,
                      const std::function<std::unique_ptr<Visitor>()>& make) {
  WalkBuilder b(ctx.walk.root);
  configure_walker(b, ctx.walk);
  b.limits(&limits);
  filter_dirs(b, ctx.walk.root, ctx.filters);
  return b.run(make);
}

}  // namespace detail

Result<StreamIter<std::string>> find_iter(const FindOptions& opts) {
  auto ctx = prepare(opts.walk, false);
  if (!ctx) return ctx.error();
  re::Options name_opts{re::CaseMode::smart, false, false};
  if (opts.pattern) {
    auto r = re::Regex::compile(*opts.pattern, name_opts);
    if (!r) return msg::regex(r.error().msg);
  }
  std::function<ItemMaker<std::string>()> make =
      [root = ctx->walk.root, filters = ctx->filters, pattern = opts.pattern, name_opts,
       files = opts.files, dirs = opts.dirs]() -> ItemMaker<std::string> {
    // Each walker thread matches with its own compiled copy.
    std::optional<re::Regex> name_re;
    if (pattern) {
      if (auto r = re::Regex::compile(*pattern, name_opts)) name_re = std::move(*r);
    }
    return [root, filters, name_re = std::move(name_re), files, dirs](
               const DirEntry& e, Emitter<std::string>& out) -> WalkState {
      switch (e.kind) {
        case FileKind::file:
          if (!files) return WalkState::go_on;
          break;
        case FileKind::dir:
          if (e.depth == 0 || !dirs) return WalkState::go_on;
          break;
        case FileKind::symlink:
          break;
        case FileKind::other:
          return WalkState::go_on;
      }
      std::string rel = rel_path(root, e.path);
      if (name_re) {
        std::string name = to_text(e.name, false);
        if (!name_re->is_match(name)) return WalkState::go_on;
      }
      if (!filters->path_allowed(rel)) return WalkState::go_on;
      return out.send(std::move(rel)) ? WalkState::go_on : WalkState::quit;
    };
  };
  return spawn_walk<std::string>(std::move(*ctx), std::move(make));
}

}  // namespace skelda::walk
