#include "notebooks/cells_doc.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>
#include <platform/base64.hpp>
#include <platform/file.hpp>
#include <platform/json_record.hpp>
#include <platform/process.hpp>
#include <platform/unicode.hpp>
#include <skelda/nb.hpp>
#include <skelda/search.hpp>

#include "files/files.hpp"
#include "kernels/registry.hpp"
#include "notebooks/ops.hpp"
#include "notebooks/tokens.hpp"

namespace tolvar::cells {

namespace json = platform::json;
namespace fs = std::filesystem;
namespace unicode = platform::unicode;

namespace {

constexpr std::string_view not_a_notebook = "cannot parse as a notebook";

// Splits at every comma, nothing trimmed: "a,,b" is "a", "", "b"; "" is one empty piece.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

const json::String* id_of(const json::Value& cell) {
  const json::Value* id = cell.find("id");
  return id != nullptr ? id->if_string() : nullptr;
}

// A markdown cell's heading level: its first line that is neither blank nor a "#|" option,
// when it is a heading ("## B" is 2); 0 for everything else.
unsigned heading_level(const json::Value& cell) {
  const json::Value* type = cell.find("cell_type");
  if (type == nullptr || type->as_string() != std::optional<std::string_view>("markdown")) return 0;
  const std::string text = text_str(cell.find("source"));
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!unicode::is_blank(line) && !line.starts_with("#|")) {
      if (!skelda::nb::HEADING_RE->is_match(line)) return 0;
      return static_cast<unsigned>(line.find_first_not_of('#'));
    }
    if (nl == std::string_view::npos) return 0;
    rest.remove_prefix(nl + 1);
  }
}

// A signed decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const char* end = signed_text.data() + signed_text.size();
  auto [ptr, ec] = std::from_chars(signed_text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

http::Response refuse(std::string message) {
  return api::err(400, message);
}

// A `meta` or `meta_not` pattern: a JSON object.
watch::Result<json::Value> meta_pattern(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return watch::Error(400, "bad meta pattern: " + parsed.error().to_string());
  if (!parsed->is_object()) return watch::Error(400, "bad meta pattern: must be a JSON object");
  return std::move(*parsed);
}

const json::Value null_value;

const json::Value& metadata_of(const json::Value& cell) {
  const json::Value* meta = cell.find("metadata");
  return meta != nullptr ? *meta : null_value;
}

}  // namespace

watch::Result<json::Value> load(const fs::path& root, watch::Watch& watch, std::string_view rel) {
  auto path = files::canonical_rel(root, rel);
  if (!path) return watch::Error(400, path.error().message());
  std::string_view key = rel;
  while (key.starts_with('/')) key.remove_prefix(1);
  while (key.ends_with('/')) key.remove_suffix(1);
  if (auto held = watch.held(std::string(key))) return std::move(*held);
  auto bytes = platform::read_file(*path);
  if (!bytes) return watch::Error(404, "no such file");
  auto nb = parse_notebook(*bytes);
  if (!nb) return watch::Error(409, std::string(not_a_notebook));
  return std::move(*nb);
}

watch::Result<json::Value> ref_load(const fs::path& root, std::string_view rel,
                                    std::string_view ref) {
  auto path = files::resolve(root, rel);
  if (!path) return watch::Error(400, path.error().message());
  const fs::path name = path->filename();
  if (!path->has_parent_path() || name.empty() || name == "." || name == "..") {
    return watch::Error(400, "not a file path");
  }
  // "--end-of-options" keeps a revision that begins with "-" from being read as an option.
  platform::process::Command git{
      .argv = {"git", "-C", path->parent_path().string(), "show", "--end-of-options",
               std::string(ref) + ":./" + unicode::utf8_lossy(name.native())},
      .env = platform::process::current_env()};
  auto ran = platform::process::output(std::move(git));
  // A revision the system refuses to pass on (a NUL in it) is the request's fault.
  if (!ran) {
    return watch::Error(ran.error().code() == EINVAL ? 400 : 500,
                        "git failed: " + ran.error().message());
  }
  if (ran->status.code() != 0) {
    return watch::Error(404, std::string(unicode::trim(unicode::utf8_lossy(ran->err))));
  }
  auto nb = parse_notebook(ran->out);
  if (!nb) return watch::Error(409, std::string(not_a_notebook));
  return std::move(*nb);
}

bool meta_subset(const json::Value& pattern, const json::Value& value) {
  if (pattern.is_null()) return true;
  const json::Object* want = pattern.if_object();
  if (want == nullptr) return pattern == value;
  if (want->empty()) return true;
  const json::Object* have = value.if_object();
  if (have == nullptr) return false;
  // Finding each of many keys by scanning would cost the product of the pattern and the value.
  constexpr std::size_t scanned = 16;
  if (want->size() <= scanned || have->size() <= scanned) {
    return std::all_of(want->begin(), want->end(), [&](const json::Member& m) {
      const json::Value* got = have->find(m.key.view());
      return got != nullptr && meta_subset(m.value, *got);
    });
  }
  std::unordered_map<std::string_view, const json::Value*> by_key;
  by_key.reserve(have->size());
  for (const json::Member& m : *have) by_key.try_emplace(m.key.view(), &m.value);
  return std::all_of(want->begin(), want->end(), [&](const json::Member& m) {
    auto got = by_key.find(m.key.view());
    return got != by_key.end() && meta_subset(m.value, *got->second);
  });
}

http::Response cells_doc(std::string_view rel, const json::Value& nb, const CellsQ& q) {
  const json::Array& cells = *nb.find("cells")->if_array();
  const std::size_t n = cells.size();

  // What each cell keeps.
  const std::vector<std::string_view> listed =
      pieces(q.fields ? std::string_view(*q.fields) : std::string_view("*"));
  const std::unordered_set<std::string_view> fields(listed.begin(), listed.end());
  auto named = [&](std::string_view f) { return fields.contains(f); };
  const bool all = named("*");
  const bool with_atts = (all && q.fields) || named("attachments");
  const bool with_tokens = (all && q.fields) || named("tokens");
  const bool with_meta = named("meta");

  // Selection: the union of what the selectors name, or every cell.
  std::vector<bool> picked(n, false);
  const bool selecting = q.ids || q.idx || q.section || q.ancestors || q.before || q.after;
  if (!selecting) std::fill(picked.begin(), picked.end(), true);
  if (q.ids) {
    const auto wanted = pieces(*q.ids);
    const std::unordered_set<std::string_view> set(wanted.begin(), wanted.end());
    for (std::size_t i = 0; i < n; ++i) {
      const json::String* id = id_of(cells[i]);
      if (id != nullptr && set.contains(id->view())) picked[i] = true;
    }
  }
  if (q.idx) {
    for (std::string_view piece : pieces(*q.idx)) {
      const std::string_view trimmed = unicode::trim(piece);
      const auto value = parse_i64(trimmed);
      if (!value) return refuse("idx is not an integer: " + std::string(trimmed));
      const __int128 at = static_cast<__int128>(*value) + (*value < 0 ? n : 0);
      if (at < 0 || at >= static_cast<__int128>(n)) {
        return refuse("idx out of range: " + std::string(trimmed));
      }
      picked[static_cast<std::size_t>(at)] = true;
    }
  }
  if (q.section || q.ancestors) {
    std::vector<unsigned> levels(n);
    std::transform(cells.begin(), cells.end(), levels.begin(), heading_level);
    if (q.section) {
      if (auto at = find_cell(cells, *q.section)) {
        auto [from, to] = skelda::nb::section_range(levels, *at);
        std::fill(picked.begin() + static_cast<std::ptrdiff_t>(from),
                  picked.begin() + static_cast<std::ptrdiff_t>(to), true);
      }
    }
    if (q.ancestors) {
      if (auto at = find_cell(cells, *q.ancestors)) {
        for (std::size_t i : skelda::nb::ancestor_indices(levels, *at)) picked[i] = true;
      }
    }
  }
  if (q.before) {
    if (auto at = find_cell(cells, *q.before)) {
      std::fill(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(*at), true);
    }
  }
  if (q.after) {
    if (auto at = find_cell(cells, *q.after)) {
      std::fill(picked.begin() + static_cast<std::ptrdiff_t>(*at) + 1, picked.end(), true);
    }
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (picked[i]) kept.push_back(i);
  }

  // Filters, each keeping the order.
  auto keep_if = [&](auto&& holds) {
    std::erase_if(kept, [&](std::size_t i) { return !holds(cells[i]); });
  };
  if (q.q) {
    auto matcher = skelda::search::compile_regex(*q.q, std::nullopt, true, true);
    if (!matcher) return refuse("bad q regex: " + matcher.error().message());
    keep_if([&](const json::Value& cell) {
      return skelda::search::text_matches(*matcher, text_str(cell.find("source")));
    });
  }
  if (q.cell_type) {
    const json::Value want = json::to_value(*q.cell_type);
    keep_if([&](const json::Value& cell) {
      const json::Value* type = cell.find("cell_type");
      return type != nullptr && *type == want;
    });
  }
  if (q.meta) {
    auto pattern = meta_pattern(*q.meta);
    if (!pattern) return refuse(pattern.error().message());
    keep_if([&](const json::Value& cell) { return meta_subset(*pattern, metadata_of(cell)); });
  }
  if (q.meta_not) {
    auto pattern = meta_pattern(*q.meta_not);
    if (!pattern) return refuse(pattern.error().message());
    keep_if([&](const json::Value& cell) { return !meta_subset(*pattern, metadata_of(cell)); });
  }
  if (q.limit && kept.size() > *q.limit) kept.resize(*q.limit);

  // Neighbours, each position once, in document order.
  std::optional<json::Array> matched;
  if (q.context && *q.context > 0) {
    matched.emplace();
    std::vector<std::size_t> near;
    const std::size_t c = *q.context;
    // The kept cells are in document order: each adds only the positions past those before it,
    // so that the widening costs the cells it returns.
    std::size_t covered = 0;
    for (std::size_t i : kept) {
      if (const json::String* id = id_of(cells[i])) matched->emplace_back(*id);
      const std::size_t to = std::min(n, i + std::min(c, n) + 1);
      for (std::size_t p = std::max(covered, i > c ? i - c : 0); p < to; ++p) near.push_back(p);
      covered = std::max(covered, to);
    }
    kept = std::move(near);
  }

  // Projection.
  json::Array out;
  out.reserve(kept.size());
  for (std::size_t i : kept) {
    const json::Value& cell = cells[i];
    json::Object shown;
    for (const json::Member& m : *cell.if_object()) {
      if (m.key.view() != "attachments" && (all || named(m.key.view()))) {
        shown.push_back(m.key, m.value);
      }
    }
    const json::Object* atts = with_atts || with_tokens ? stored_atts(nb, cell) : nullptr;
    if (with_atts && atts != nullptr) shown.push_back("attachments", *atts);
    if (with_tokens) shown.push_back("tokens", tokens::cell(cell, atts));
    out.emplace_back(std::move(shown));
  }

  json::Object doc;
  doc.push_back("path", rel);
  doc.push_back("cells", std::move(out));
  if (with_meta) doc.push_back("metadata", notebook_meta(nb));
  if (matched) doc.push_back("matched", std::move(*matched));
  return api::json_answer(200, doc);
}

http::Response att_answer(const json::Value& nb, const AttQ& q) {
  const json::Array& cells = *nb.find("cells")->if_array();
  const auto at = find_cell(cells, q.cell);
  if (!at) return api::err(404, "no such cell");
  const json::Object* atts = stored_atts(nb, cells[*at]);
  const json::Value* bundle = atts != nullptr ? atts->find(q.attid) : nullptr;
  const json::Object* mimes = bundle != nullptr ? bundle->if_object() : nullptr;
  if (mimes == nullptr || mimes->empty()) return api::err(404, "no such attachment");
  const json::Member& first = (*mimes)[0];
  auto bytes = platform::base64_decode(text_str(&first.value));
  if (!bytes) return api::err(409, "stored attachment is not valid base64");
  const std::string_view mime = first.key.view();
  if (std::any_of(mime.begin(), mime.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
      })) {
    http::Response r;
    r.status = 500;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = "failed to parse header value";
    return r;
  }
  http::Response r;
  r.headers.set("content-type", std::string(mime));
  r.headers.set("cache-control", "max-age=31536000, immutable");
  // The type comes from notebook content and is served from the API's own origin: an HTML or
  // SVG attachment must neither be sniffed into something else nor run script there.
  r.headers.set("x-content-type-options", "nosniff");
  r.headers.set("content-security-policy", "sandbox");
  r.body = std::move(*bytes);
  return r;
}

boost::asio::awaitable<http::Response> get_cells(api::Call& call, api::Qry<CellsQ> q) {
  const AppState& state = call.state;
  const std::string& rel = call.captures.at(0);
  // Files, git and the selection itself run off the event loop.
  auto answer = co_await platform::async::spawn_blocking(*state.blocking, [&]() {
    auto path = files::canonical_rel(*state.root, rel);
    if (!path) return api::err(400, path.error().message());
    auto nb = q->ref ? ref_load(*state.root, rel, *q->ref) : load(*state.root, *state.watch, rel);
    if (!nb) return api::err(nb.error().status(), nb.error().message());
    return cells_doc(rel, *nb, *q);
  });
  if (!answer) co_return api::err(500, answer.error().message());
  co_return std::move(*answer);
}

boost::asio::awaitable<http::Response> get_kernel_cells(api::Call& call, api::Qry<CellsQ> q) {
  const AppState& state = call.state;
  // The registry's lock is released once the kernel is found, before the watcher's is taken.
  auto kernel = co_await state.kernels->get(call.captures.at(0));
  if (!kernel) co_return api::err(404, "no such kernel");
  auto answer = co_await platform::async::spawn_blocking(*state.blocking, [&]() {
    std::string rel;
    std::optional<json::Value> nb;
    {
      auto held = state.watch->lock_map();
      auto bound = watch::Watch::kernel_path(held, *kernel->mux());
      if (!bound) return api::err(bound.error().status(), bound.error().message());
      rel = std::move(*bound);
      const watch::NbIndex& entry = held.map().at(rel);
      if (!entry.nb) return api::err(409, not_a_notebook);
      if (!q->ref) nb = *entry.nb;
    }
    if (q->ref) {
      auto committed = ref_load(*state.root, rel, *q->ref);
      if (!committed) return api::err(committed.error().status(), committed.error().message());
      nb = std::move(*committed);
    }
    return cells_doc(rel, *nb, *q);
  });
  if (!answer) co_return api::err(500, answer.error().message());
  co_return std::move(*answer);
}

boost::asio::awaitable<http::Response> get_att(api::Call& call, api::Qry<AttQ> q) {
  const AppState& state = call.state;
  const std::string& rel = call.captures.at(0);
  auto answer = co_await platform::async::spawn_blocking(*state.blocking, [&]() {
    auto nb = load(*state.root, *state.watch, rel);
    if (!nb) return api::err(nb.error().status(), nb.error().message());
    return att_answer(*nb, *q);
  });
  if (!answer) co_return api::err(500, answer.error().message());
  co_return std::move(*answer);
}

}  // namespace tolvar::cells
