#include "skelda/nb.hpp"

#include "line_searcher.hpp"
#include "messages.hpp"

#include <platform/file.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include <algorithm>
#include <exception>

namespace skelda::nb {

namespace json = platform::json;

// The keys a notebook search reads; every other key is skipped, and one of these standing twice
// in an object makes the notebook unreadable (the reader refuses duplicate members).
struct RawCell {
  std::optional<json::Value> id;
  std::optional<std::string> cell_type;
  std::optional<json::Value> source;  // a Source: array of strings, string or null
};
TOLVAR_RECORD(RawCell, "", TOLVAR_FIELD(id, ""), TOLVAR_FIELD(cell_type, ""),
              TOLVAR_FIELD(source, ""));

struct RawNb {
  std::vector<RawCell> cells;
};
TOLVAR_RECORD(RawNb, "", TOLVAR_FIELD(cells, ""));

namespace {

// The joined source text; nullopt when the value has another shape.
std::optional<std::string> source_text(const std::optional<json::Value>& v) {
  if (!v || v->is_null()) return std::string();
  if (auto s = v->as_string()) return std::string(*s);
  if (const auto* a = v->if_array()) {
    std::string out;
    for (const auto& e : *a) {
      auto s = e.as_string();
      if (!s) return std::nullopt;
      out.append(*s);
    }
    return out;
  }
  return std::nullopt;
}

std::string id_text(const std::optional<json::Value>& v, std::size_t index) {
  if (!v || v->is_null()) return std::to_string(index);
  if (auto s = v->as_string()) return std::string(*s);
  return json::to_string(*v);
}

struct Parsed {
  std::string id;
  std::string cell_type;
  std::string source;
};

// The cells of a notebook file, or nullopt when it is not one.
std::optional<std::vector<Parsed>> read_notebook(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  auto nb = json::read_text<RawNb>(*bytes);
  if (!nb) return std::nullopt;
  std::vector<Parsed> cells;
  cells.reserve(nb->cells.size());
  for (std::size_t i = 0; i < nb->cells.size(); ++i) {
    auto& c = nb->cells[i];
    auto src = source_text(c.source);
    if (!src) return std::nullopt;
    cells.push_back(Parsed{id_text(c.id, i), c.cell_type.value_or(std::string()), std::move(*src)});
  }
  return cells;
}

}  // namespace

const platform::regex::Regex& HeadingRe::operator*() const {
  static const platform::regex::Regex re = [] {
    auto r = platform::regex::Regex::compile("^#{1,6} \\w", platform::regex::Options{});
    return std::move(r).value();  // a fixed, valid expression
  }();
  return re;
}

std::pair<std::size_t, std::size_t> section_range(std::span<const unsigned> levels, std::size_t i) {
  if (i >= levels.size()) return {i, i};
  unsigned level = levels[i];
  if (level == 0) return {i, i + 1};
  std::size_t end = levels.size();
  for (std::size_t j = i + 1; j < levels.size(); ++j) {
    if (levels[j] >= 1 && levels[j] <= level) {
      end = j;
      break;
    }
  }
  return {i, end};
}

std::vector<std::size_t> ancestor_indices(std::span<const unsigned> levels, std::size_t i) {
  std::vector<std::size_t> out;
  if (i >= levels.size()) return out;
  unsigned bound = levels[i] == 0 ? 7 : levels[i];
  for (std::size_t j = i; j-- > 0;) {
    if (levels[j] >= 1 && levels[j] < bound) {
      out.push_back(j);
      bound = levels[j];
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// The walk and the compiled pattern of a notebook search, checked in order.
struct Prepared {
  walk::WalkContext ctx;
  std::shared_ptr<const search::Matcher> matcher;
};

Result<Prepared> prepare(const NbOptions& opts) {
  auto ctx = walk::prepare(opts.walk, true);
  if (!ctx) return ctx.error();
  auto matcher =
      search::compile_regex(opts.pattern, opts.case_sensitive, opts.smart_case, opts.multiline);
  if (!matcher) {
    const std::string& text = matcher.error().msg;
    if (text.find("not allowed in a regex") != std::string::npos) return msg::needs_multiline(text);
    return matcher.error();
  }
  return Prepared{std::move(*ctx), std::make_shared<const search::Matcher>(std::move(*matcher))};
}

// The cells of a walked entry, with its root-relative path in `rel`: nothing when it is no
// regular file, the path filters refuse it, or it cannot be read as a notebook.
std::optional<std::vector<Parsed>> notebook_at(const walk::DirEntry& e, const std::string& root,
                                               const walk::PathFilters& filters, std::string& rel) {
  if (e.kind != walk::FileKind::file) return std::nullopt;
  rel = walk::rel_path(root, e.path);
  if (!filters.path_allowed(rel)) return std::nullopt;
  return read_notebook(std::string(e.path));
}

// Whether a cell's source gives records, as search_text would; its error when it has one.
Result<bool> cell_matches(search::LineSearcher& ls, const search::Matcher& m,
                          std::string_view source) {
  if (m.multiline()) {
    auto lines = search::search_text(source, std::string(), m, nullptr);
    if (!lines) return lines.error();
    return !lines->empty();
  }
  return ls.settle_slice(source) == search::LineSearcher::Verdict::match;
}

}  // namespace

Result<walk::StreamIter<NbCell>> nb_iter(const NbOptions& opts) {
  auto prep = prepare(opts);
  if (!prep) return prep.error();
  auto shared_matcher = prep->matcher;
  std::function<walk::ItemMaker<NbCell>()> make =
      [root = prep->ctx.walk.root, filters = prep->ctx.filters, shared_matcher,
       context = opts.context]() -> walk::ItemMaker<NbCell> {
    auto mine = std::make_shared<search::Matcher>(shared_matcher->clone());
    return [root, filters, mine, context](const walk::DirEntry& e,
                                          walk::Emitter<NbCell>& out) -> walk::WalkState {
      std::string rel;
      try {
        auto cells = notebook_at(e, root, *filters, rel);
        if (!cells) return walk::WalkState::go_on;
        std::vector<std::vector<search::SearchLine>> hits(cells->size());
        std::vector<bool> is_hit(cells->size(), false);
        for (std::size_t i = 0; i < cells->size(); ++i) {
          auto lines = search::search_text((*cells)[i].source, rel, *mine, &out.shared()->cancel);
          if (!lines) {
            (void)out.send_error(lines.error());
            return walk::WalkState::quit;
          }
          if (!lines->empty()) {
            is_hit[i] = true;
            hits[i] = std::move(*lines);
          }
        }
        // Hits first, then their neighbours: a cell that is both is a match.
        std::vector<char> selected(cells->size(), 0);  // 0 none, 1 match, 2 context
        for (std::size_t i = 0; i < cells->size(); ++i) {
          if (is_hit[i]) selected[i] = 1;
        }
        if (context > 0) {
          for (std::size_t i = 0; i < cells->size(); ++i) {
            if (!is_hit[i]) continue;
            std::size_t lo = i > context ? i - context : 0;
            std::size_t hi = std::min(cells->size() - 1, i + std::min(context, cells->size()));
            for (std::size_t j = lo; j <= hi; ++j) {
              if (selected[j] == 0) selected[j] = 2;
            }
          }
        }
        for (std::size_t i = 0; i < cells->size(); ++i) {
          if (selected[i] == 0) continue;
          auto& c = (*cells)[i];
          NbCell cell{rel,
                      std::move(c.id),
                      std::move(c.cell_type),
                      std::move(c.source),
                      selected[i] == 1 ? std::move(hits[i]) : std::vector<search::SearchLine>{},
                      selected[i] == 1 ? "match" : "context",
                      i};
          if (!out.send(std::move(cell))) return walk::WalkState::quit;
        }
        return walk::WalkState::go_on;
      } catch (const std::exception&) {
        (void)out.send_error(msg::internal_error());
        return walk::WalkState::quit;
      }
    };
  };
  return walk::spawn_walk<NbCell>(std::move(prep->ctx), std::move(make));
}

Result<walk::StreamIter<std::string>> nb_files_iter(const NbOptions& opts) {
  auto prep = prepare(opts);
  if (!prep) return prep.error();
  std::function<walk::ItemMaker<std::string>()> make =
      [root = prep->ctx.walk.root, filters = prep->ctx.filters,
       shared_matcher = prep->matcher]() -> walk::ItemMaker<std::string> {
    auto mine = std::make_shared<search::Matcher>(shared_matcher->clone());
    auto searcher = std::make_shared<search::LineSearcher>(*mine, 0, 0);
    return [root, filters, mine, searcher](const walk::DirEntry& e,
                                           walk::Emitter<std::string>& out) -> walk::WalkState {
      std::string rel;
      try {
        auto cells = notebook_at(e, root, *filters, rel);
        if (!cells) return walk::WalkState::go_on;
        bool hit = false;
        for (const auto& c : *cells) {
          auto m = cell_matches(*searcher, *mine, c.source);
          if (!m) {
            (void)out.send_error(m.error());
            return walk::WalkState::quit;
          }
          if ((hit = *m)) break;
        }
        if (!hit) return walk::WalkState::go_on;
        return out.send(std::move(rel)) ? walk::WalkState::go_on : walk::WalkState::quit;
      } catch (const std::exception&) {
        (void)out.send_error(msg::internal_error());
        return walk::WalkState::quit;
      }
    };
  };
  return walk::spawn_walk<std::string>(std::move(prep->ctx), std::move(make));
}

}  // namespace skelda::nb
