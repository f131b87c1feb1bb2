// Adopting a new version of a held notebook: the differences by cell id, announced to the
// bound kernel's clients.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernels/mux.hpp"
#include "notebooks/ops.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::watch {

namespace json = platform::json;

namespace {

// A cell's "id" (parsed notebooks always have one).
std::string_view id_of(const json::Value& cell) {
  const json::Value* id = cell.if_object() ? cell.if_object()->find("id") : nullptr;
  const json::String* text = id != nullptr ? id->if_string() : nullptr;
  return text != nullptr ? text->view() : std::string_view();
}

const json::Array* cells_of(const json::Value* nb) {
  if (nb == nullptr || !nb->is_object()) return nullptr;
  const json::Value* cells = nb->if_object()->find("cells");
  return cells != nullptr ? cells->if_array() : nullptr;
}

// Equal but for their "attachments".
bool same_cell(const json::Object& a, const json::Object& b) {
  std::size_t counted = 0;
  for (const auto& m : a) {
    if (m.key == "attachments") continue;
    const json::Value* other = b.find(m.key.view());
    if (other == nullptr || !(*other == m.value)) return false;
    ++counted;
  }
  std::size_t others = 0;
  for (const auto& m : b) {
    if (m.key != "attachments") ++others;
  }
  return counted == others;
}

// The ids of `old` kept in place in `now`: their longest common subsequence, walked from the
// front, giving up the old one on a tie. The common prefix and suffix are kept without a table
// (ids being unique, the result is the same); a middle whose table would pass `cap` entries
// counts as deleted and added whole.
std::unordered_set<std::string_view> kept_ids(const std::vector<std::string_view>& o,
                                              const std::vector<std::string_view>& n,
                                              std::size_t cap) {
  std::unordered_set<std::string_view> kept;
  std::size_t head = 0;
  while (head < o.size() && head < n.size() && o[head] == n[head]) kept.insert(o[head++]);
  std::size_t tail = 0;
  while (tail < o.size() - head && tail < n.size() - head &&
         o[o.size() - 1 - tail] == n[n.size() - 1 - tail]) {
    kept.insert(o[o.size() - 1 - tail]);
    ++tail;
  }
  const std::size_t m = o.size() - head - tail;
  const std::size_t w = n.size() - head - tail;
  if (m == 0 || w == 0) return kept;
  if ((m + 1) > cap / (w + 1)) return kept;
  const std::size_t cols = w + 1;
  std::vector<std::uint32_t> table((m + 1) * cols, 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
    return table[i * cols + j];
  };
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = w; j-- > 0;) {
      at(i, j) =
          o[head + i] == n[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < m && j < w) {
    if (o[head + i] == n[head + j]) {
      kept.insert(o[head + i]);
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  return kept;
}

}  // namespace

json::Array differences(const json::Value* old_nb, const json::Value& new_nb, std::size_t cap) {
  json::Array events;
  static const json::Array no_cells;
  const json::Array* old_cells = cells_of(old_nb);
  if (old_cells == nullptr) old_cells = &no_cells;
  const json::Array* new_cells = cells_of(&new_nb);
  if (new_cells == nullptr) new_cells = &no_cells;

  std::vector<std::string_view> o;
  o.reserve(old_cells->size());
  std::unordered_map<std::string_view, const json::Value*> old_by_id;
  for (const json::Value& c : *old_cells) {
    o.push_back(id_of(c));
    old_by_id.emplace(o.back(), &c);
  }
  std::vector<std::string_view> n;
  n.reserve(new_cells->size());
  for (const json::Value& c : *new_cells) n.push_back(id_of(c));
  const auto kept = kept_ids(o, n, cap);

  json::Value meta = cells::notebook_meta(new_nb);
  if (old_nb == nullptr || !(cells::notebook_meta(*old_nb) == meta)) {
    events.emplace_back(json::Object{{"op", "meta"}, {"metadata", std::move(meta)}});
  }
  for (std::string_view id : o) {
    if (!kept.contains(id)) events.emplace_back(json::Object{{"op", "delete"}, {"id", id}});
  }
  std::string_view first_kept;
  for (std::string_view id : n) {
    if (kept.contains(id)) {
      first_kept = id;
      break;
    }
  }
  static const json::Object no_atts;
  for (std::size_t k = 0; k < new_cells->size(); ++k) {
    const json::Value& cell = (*new_cells)[k];
    const json::Object& obj = *cell.if_object();
    auto old_it = old_by_id.find(n[k]);
    const json::Value* old_cell = old_it != old_by_id.end() ? old_it->second : nullptr;
    if (kept.contains(n[k])) {
      if (!same_cell(*old_cell->if_object(), obj)) events.push_back(cells::eff_update(obj));
    } else {
      json::Object ev{{"op", "add"}, {"cell", cell}};
      if (k > 0) {
        ev.push_back("after", n[k - 1]);
      } else if (!first_kept.empty()) {
        ev.push_back("before", first_kept);
      }
      events.emplace_back(std::move(ev));
    }
    const json::Object* was =
        old_cell != nullptr ? cells::stored_atts(*old_nb, *old_cell) : nullptr;
    const json::Object* now = cells::stored_atts(new_nb, cell);
    cells::att_events(n[k], was != nullptr ? *was : no_atts, now != nullptr ? *now : no_atts,
                      events);
  }
  return events;
}

std::optional<json::Value> Watch::adopt(NbIndex& held, NbIndex fresh, const std::string& rel) {
  // Only the kernel's clients hear of the change: comparing two versions of a big notebook
  // for nobody would hold the map lock for nothing.
  auto bound = held.mux.lock();
  const bool heard = bound && bound->client_count() > 0;
  const bool same = !heard || (held.nb ? (fresh.nb && *held.nb == *fresh.nb) : !fresh.nb);
  json::Array events;
  if (!same && fresh.nb) events = differences(held.nb ? &*held.nb : nullptr, *fresh.nb);
  fresh.mux = std::move(held.mux);
  NbIndex replaced = std::exchange(held, std::move(fresh));
  if (!same) held.announce(rel, std::move(events));
  return std::move(replaced.nb);
}

}  // namespace tolvar::watch
