#include "notebooks/merge.hpp"

#include <bit>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace tolvar::watch {

namespace json = platform::json;

namespace {

// A 64-bit finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t text_hash(std::string_view s) {
  return mix(std::hash<std::string_view>{}(s));
}

std::uint64_t value_hash(const json::Value& v);

// Members are summed, so that their order does not count, as it does not for equality; `skip`
// leaves one member out.
std::uint64_t object_hash(const json::Object& o, std::string_view skip = {}) {
  std::uint64_t sum = 0;
  for (const json::Member& m : o) {
    if (!skip.empty() && m.key == skip) continue;
    sum += mix(text_hash(m.key.view()) * 31 + value_hash(m.value));
  }
  return mix(sum ^ 0x6f626aULL);
}

std::uint64_t value_hash(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      return mix(1);
    case json::Kind::boolean:
      return mix(*v.as_bool() ? 3 : 2);
    case json::Kind::number: {
      // Numbers equal as JSON (1.50 and 1.5) read as the same double; zero has one sign.
      const json::Number& n = *v.if_number();
      double d = n.as_double();
      if (d == 0) d = 0;
      return mix(std::bit_cast<std::uint64_t>(d) ^ (n.is_integer() ? 0x696eULL : 0x666cULL));
    }
    case json::Kind::string:
      return mix(text_hash(*v.as_string()) ^ 0x737472ULL);
    case json::Kind::array: {
      std::uint64_t h = 0x617272ULL;
      for (const json::Value& e : *v.if_array()) h = mix(h ^ value_hash(e));
      return h;
    }
    case json::Kind::object:
      return object_hash(*v.if_object());
  }
  return 0;
}

std::string_view id_text(const json::Value& cell) {
  const json::Value* id = cell.find("id");
  return id != nullptr && id->is_string() ? *id->as_string() : std::string_view();
}

const json::Object* store_of(const json::Value& nb) {
  const json::Value* meta = nb.find("metadata");
  const json::Value* store = meta != nullptr ? meta->find("attachments") : nullptr;
  return store != nullptr ? store->if_object() : nullptr;
}

std::uint64_t rest_hash(const json::Value& nb) {
  std::uint64_t sum = 0;
  for (const json::Member& m : *nb.if_object()) {
    if (m.key == "cells") continue;
    const std::uint64_t h = m.key == "metadata" && m.value.is_object()
                                ? object_hash(*m.value.if_object(), "attachments")
                                : value_hash(m.value);
    sum += mix(text_hash(m.key.view()) * 31 + h);
  }
  return mix(sum);
}

std::uint64_t cell_hash(const json::Value& cell, const json::Object* store) {
  std::uint64_t h = value_hash(cell);
  const json::Value* entry = store != nullptr ? store->find(id_text(cell)) : nullptr;
  if (entry != nullptr) h = mix(h ^ mix(value_hash(*entry) + 0x617474ULL));
  return h;
}

// The cells of a notebook by id.
std::unordered_map<std::string_view, const json::Value*> by_id(const json::Array& cells) {
  std::unordered_map<std::string_view, const json::Value*> out;
  out.reserve(cells.size());
  for (const json::Value& c : cells) out.emplace(id_text(c), &c);
  return out;
}

std::optional<std::uint64_t> hash_in(const Fingerprint& f, std::string_view id) {
  auto it = f.cells.find(std::string(id));
  if (it == f.cells.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Fingerprint fingerprint(const json::Value& nb) {
  Fingerprint out;
  if (!nb.is_object()) return out;
  out.rest = rest_hash(nb);
  const json::Value* cells = nb.find("cells");
  if (cells == nullptr || !cells->is_array()) return out;
  const json::Object* store = store_of(nb);
  out.ids.reserve(cells->if_array()->size());
  out.cells.reserve(cells->if_array()->size());
  for (const json::Value& c : *cells->if_array()) {
    out.ids.emplace_back(id_text(c));
    out.cells.emplace(out.ids.back(), cell_hash(c, store));
  }
  return out;
}

Merged merge(const Fingerprint& base, const json::Value& ours, json::Value file,
             const Fingerprint& theirs) {
  Merged out;
  const Fingerprint mine = fingerprint(ours);
  static const json::Array no_cells;
  const json::Value* held_cells_value = ours.find("cells");
  const json::Array& held_cells = held_cells_value != nullptr && held_cells_value->is_array()
                                      ? *held_cells_value->if_array()
                                      : no_cells;
  json::Array file_cells;
  if (json::Value* c = file.find("cells"); c != nullptr && c->is_array()) {
    file_cells = std::move(*c->if_array());
  }
  const auto held_at = by_id(held_cells);
  std::unordered_map<std::string_view, json::Value*> file_at;
  file_at.reserve(file_cells.size());
  for (json::Value& c : file_cells) file_at.emplace(id_text(c), &c);
  const json::Object* held_store = store_of(ours);
  const json::Object* file_store = store_of(file);

  // The notebook's own members: the file's, unless only memory changed them.
  const bool file_rest = theirs.rest != base.rest;
  const bool held_rest = mine.rest != base.rest;
  const bool rest_from_held = held_rest && !file_rest;
  out.meta_replaced = held_rest && file_rest && mine.rest != theirs.rest;
  json::Value result;
  if (rest_from_held) {
    // The cells are chosen one by one below.
    json::Object top;
    for (const json::Member& m : *ours.if_object()) {
      top.push_back(m.key, m.key == "cells" ? json::Value::array() : m.value);
    }
    result = json::Value(std::move(top));
  } else {
    result = std::move(file);
  }

  // The order of the cells.
  std::vector<std::string_view> order;
  if (theirs.ids != base.ids) {
    order.assign(theirs.ids.begin(), theirs.ids.end());
    for (std::string_view id : theirs.ids) {
      // Deleted in memory, brought back by the file's order.
      if (!held_at.contains(id) && hash_in(base, id)) out.replaced.emplace_back(id);
    }
  } else {
    // Cells the file changed that memory deleted come back after their predecessor in the file.
    std::unordered_map<std::string_view, std::vector<std::string_view>> after;
    std::vector<std::string_view> first;
    std::string_view anchor;
    for (std::string_view id : theirs.ids) {
      if (held_at.contains(id)) {
        anchor = id;
        continue;
      }
      if (hash_in(theirs, id) == hash_in(base, id)) continue;
      out.replaced.emplace_back(id);
      (anchor.empty() ? first : after[anchor]).push_back(id);
    }
    order = first;
    for (std::string_view id : mine.ids) {
      order.push_back(id);
      if (auto it = after.find(id); it != after.end()) {
        order.insert(order.end(), it->second.begin(), it->second.end());
      }
    }
  }

  // Each cell from the side that changed it; the file's when both did.
  json::Array cells;
  cells.reserve(order.size());
  std::unordered_set<std::string_view> placed;
  placed.reserve(order.size());
  json::Object store_changes;  // code cells' attachment entries that follow their cell
  std::unordered_set<std::string_view> store_gone;
  for (std::string_view id : order) {
    placed.insert(id);
    auto f = file_at.find(id);
    auto h = held_at.find(id);
    bool from_held = false;
    if (h == held_at.end()) {
      from_held = false;
    } else if (f == file_at.end()) {
      from_held = true;
    } else {
      const auto file_hash = hash_in(theirs, id);
      const auto held_hash = hash_in(mine, id);
      const auto base_hash = hash_in(base, id);
      if (file_hash == held_hash) {
        from_held = false;
      } else if (base_hash && file_hash == base_hash) {
        from_held = true;
      } else if (!base_hash || held_hash != base_hash) {
        out.replaced.emplace_back(id);
      }
    }
    if (from_held) {
      out.held.emplace(id);
      cells.push_back(*h->second);
      out.differs = out.differs || f == file_at.end() || hash_in(mine, id) != hash_in(theirs, id);
    } else {
      cells.push_back(std::move(*f->second));
    }
    // The entry goes with the cell when the other side's metadata was taken.
    if (from_held != rest_from_held) {
      const json::Object* store = from_held ? held_store : file_store;
      const json::Value* entry = store != nullptr ? store->find(id) : nullptr;
      if (entry != nullptr) {
        store_changes.set(id, *entry);
      } else {
        store_gone.insert(id);
      }
    }
  }
  // Changes held for cells that are no longer there are lost: changed or added in memory.
  for (std::string_view id : mine.ids) {
    if (placed.contains(id)) continue;
    const auto base_hash = hash_in(base, id);
    if (!base_hash || hash_in(mine, id) != base_hash) out.replaced.emplace_back(id);
  }
  if (std::vector<std::string_view>(order.begin(), order.end()) !=
      std::vector<std::string_view>(theirs.ids.begin(), theirs.ids.end())) {
    out.differs = true;
  }
  if (rest_from_held && mine.rest != theirs.rest) out.differs = true;

  *result.find("cells") = json::Value(std::move(cells));
  if (!store_changes.empty() || !store_gone.empty()) {
    json::Value* meta = result.find("metadata");
    // A null metadata is made an object only for an entry to keep.
    if (meta != nullptr && (meta->is_object() || (meta->is_null() && !store_changes.empty()))) {
      json::Value& store = (*meta)["attachments"];
      if (store.is_null()) store = json::Value::object();
      if (json::Object* s = store.if_object()) {
        for (std::string_view id : store_gone) (void)s->remove_ordered(id);
        for (json::Member& m : store_changes) s->set(m.key, std::move(m.value));
        if (s->empty()) (void)meta->if_object()->remove_ordered("attachments");
      }
    }
  }
  out.nb = std::move(result);
  return out;
}

}  // namespace tolvar::watch
