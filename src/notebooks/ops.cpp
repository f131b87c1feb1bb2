#include "notebooks/ops.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <platform/file.hpp>
#include <platform/json_bounded.hpp>
#include <platform/uuid.hpp>

namespace tolvar::cells {

namespace json = platform::json;

TOLVAR_RECORD(Op::Meta,
              json::info("JSON merge-patch into notebook metadata, without reading or replacing "
                         "cells and outputs.")
                  .deny_unknown(),
              TOLVAR_FIELD(metadata,
                           "Objects merge recursively; null deletes. `attachments` is "
                           "reserved for cell attachment storage."))
TOLVAR_RECORD(Op::Add,
              json::info("Insert `cell`, sparse fields filled in. An add whose id already exists "
                         "updates that cell in place.")
                  .deny_unknown(),
              TOLVAR_FIELD(cell, "The cell to insert"),
              TOLVAR_FIELD(after, "Insert after this cell id; a dead anchor appends"),
              TOLVAR_FIELD(before, "Insert before this cell id; a dead anchor appends"),
              TOLVAR_FIELD(at, "`start` prepends; the default with no anchor is append"))
TOLVAR_RECORD(Op::Update,
              json::info("Replace each provided cell field wholesale. A missing id appends the "
                         "fields as a new cell.")
                  .deny_unknown(),
              TOLVAR_FIELD(id, "The cell to update"),
              TOLVAR_FIELD(cell_type, "`code`, `markdown`, or `raw`"),
              TOLVAR_FIELD(source, "The source, a string or a list of lines"),
              TOLVAR_FIELD(metadata, "Cell metadata, replaced wholesale; use `merge` to patch"),
              TOLVAR_FIELD(outputs, "Code cell outputs"),
              TOLVAR_FIELD(execution_count, "Code cell execution count"),
              TOLVAR_FIELD(attachments,
                           "Cell attachments, `{attid: {mime: base64}}`, replaced "
                           "wholesale; legal on any cell type"))
TOLVAR_RECORD(Op::Merge,
              json::info("JSON merge-patch (RFC 7396) into the cell's metadata: objects merge "
                         "recursively, null\n"
                         "deletes its key, anything else replaces. A missing id creates the cell, "
                         "as update does.")
                  .deny_unknown(),
              TOLVAR_FIELD(id, "The cell whose metadata to patch"),
              TOLVAR_FIELD(metadata, "The patch to merge"))
TOLVAR_RECORD(Op::Toggle,
              json::info("Flip a boolean metadata key: remove it when present, set `true` when "
                         "absent. A missing id is a no-op.")
                  .deny_unknown(),
              TOLVAR_FIELD(id, "The cell whose metadata to flip"),
              TOLVAR_FIELD(key,
                           "Path to the key, one segment per nesting level, e.g. "
                           "`[\"mytool\", \"export\"]`"),
              TOLVAR_FIELD(value,
                           "The value set when the key is absent (default `true`); some "
                           "tools' directives store the string `\"true\"` instead of a "
                           "boolean"))
TOLVAR_RECORD(Op::Delete, json::info("Remove the cell; a missing id is a no-op.").deny_unknown(),
              TOLVAR_FIELD(id, "The cell to remove"))
TOLVAR_RECORD(Op::Attach,
              json::info("Set one attachment on the cell, wherever its type stores them. A "
                         "missing cell id is\n"
                         "materialized, as update does. The broadcast carries `{\"op\", \"id\", "
                         "\"attid\"}` and no bytes.")
                  .deny_unknown(),
              TOLVAR_FIELD(id, "The cell the attachment belongs to"),
              TOLVAR_FIELD(attid,
                           "The attachment id: what `attachment:attid` in the cell's source names"),
              TOLVAR_FIELD(data, "The attachment body, a mime bundle: `{mime: base64}`"))
TOLVAR_RECORD(
    Op::Detach,
    json::info("Remove one attachment; an absent cell or attachment id is a no-op.").deny_unknown(),
    TOLVAR_FIELD(id, "The cell the attachment belongs to"),
    TOLVAR_FIELD(attid, "The attachment id to remove"))

namespace {

constexpr std::array<std::string_view, 8> op_names = {"meta",   "add",    "update", "merge",
                                                      "toggle", "delete", "attach", "detach"};

const std::array<const json::RecordDesc*, 8>& op_descs() {
  static const std::array<const json::RecordDesc*, 8> descs = {
      &json::record_desc<Op::Meta>(),   &json::record_desc<Op::Add>(),
      &json::record_desc<Op::Update>(), &json::record_desc<Op::Merge>(),
      &json::record_desc<Op::Toggle>(), &json::record_desc<Op::Delete>(),
      &json::record_desc<Op::Attach>(), &json::record_desc<Op::Detach>()};
  return descs;
}

// Hashes a key of a map from std::string without making one of a std::string_view.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The members of an object by key, and the same of the objects nested in them, kept for as long
// as a batch runs: an op finds its keys by hash, so that it costs its own size however many
// members the object it lands in has (scanning, each op would cost them all). Built on first use;
// it holds while the object changes only through it, and `reset` and `forget` drop what another
// change made stale. Objects keep their order as their own operations would keep it.
class Keys {
 public:
  [[nodiscard]] bool contains(const json::Object& o, std::string_view key) {
    build(o);
    return at_.find(key) != at_.end();
  }
  json::Value* find(json::Object& o, std::string_view key) {
    build(o);
    auto it = at_.find(key);
    return it == at_.end() ? nullptr : &o[it->second].value;
  }
  // As Object::set: an existing member keeps its place and takes the value.
  json::Value& set(json::Object& o, std::string_view key, json::Value value) {
    build(o);
    auto [it, fresh] = at_.try_emplace(std::string(key), o.size());
    if (fresh) return o.push_back(key, std::move(value));
    forget(key);
    return o[it->second].value = std::move(value);
  }
  // As Object::remove: the last member moves into the place of the one removed.
  std::optional<json::Value> remove(json::Object& o, std::string_view key) {
    build(o);
    auto it = at_.find(key);
    if (it == at_.end()) return std::nullopt;
    const std::size_t i = it->second;
    at_.erase(it);
    forget(key);
    if (i + 1 != o.size()) {
      // The last member moves into the hole (a key held twice is known at its first place only).
      auto moved = at_.find(o[o.size() - 1].key.view());
      if (moved != at_.end() && moved->second == o.size() - 1) moved->second = i;
    }
    return o.remove_at(i);
  }
  // The index of the object held under `key`.
  Keys& below(std::string_view key) {
    auto it = below_.find(key);
    if (it == below_.end()) it = below_.emplace(std::string(key), std::make_unique<Keys>()).first;
    return *it->second;
  }
  // The value under `key` was replaced: what was known of the objects in it goes.
  void forget(std::string_view key) {
    if (auto it = below_.find(key); it != below_.end()) below_.erase(it);
  }
  // The object was replaced.
  void reset() {
    built_ = false;
    at_.clear();
    below_.clear();
  }

 private:
  void build(const json::Object& o) {
    if (built_) return;
    built_ = true;
    at_.reserve(o.size());
    for (std::size_t i = 0; i < o.size(); ++i) at_.try_emplace(std::string(o[i].key.view()), i);
  }

  bool built_ = false;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> at_;
  std::unordered_map<std::string, std::unique_ptr<Keys>, KeyHash, std::equal_to<>> below_;
};

// The attachment store of a batch (cell id to map, for code cells), with its keys.
struct Store {
  json::Object& o;
  Keys keys;
};

// Fresh cell ids: the first 8 hex digits of a UUID v4.
std::string fresh_id() {
  return platform::uuid_v4_hex().substr(0, 8);
}

// The variant's schema with "op" fixed to its name, first among members and required ones.
json::Value variant_schema(std::string_view name, const json::RecordDesc& desc,
                           json::SchemaGenerator& gen) {
  json::Value made = json::detail::record_schema(desc, gen);
  json::Object out;
  for (const json::Member& m : *made.if_object()) {
    if (m.key == "properties") {
      json::Object props;
      props.push_back("op", json::Object{{"type", "string"}, {"const", name}});
      for (const json::Member& p : *m.value.if_object()) props.push_back(p.key, p.value);
      out.push_back("properties", std::move(props));
    } else if (m.key == "required") {
      json::Array required{"op"};
      for (const json::Value& r : *m.value.if_array()) required.push_back(r);
      out.push_back("required", std::move(required));
    } else {
      out.push_back(m.key, m.value);
    }
  }
  return out;
}

template <class T>
boost::system::result<Op, std::string> read_as(const json::Value& rest) {
  auto r = json::read_value<T>(rest);
  if (!r) return r.error().message();
  return Op{std::move(*r)};
}

std::string id_of(const json::Object& cell) {
  const json::Value* v = cell.find("id");
  return v != nullptr && v->is_string() ? std::string(v->if_string()->view()) : std::string();
}

bool is_code(const json::Object& cell) {
  const json::Value* t = cell.find("cell_type");
  return t != nullptr && t->is_string() && t->if_string()->view() == "code";
}

// The object under `key`, made (and its keys dropped) when missing or of another kind.
json::Object& object_member(json::Object& o, std::string_view key, Keys& keys) {
  json::Value* v = o.find(key);
  if (v == nullptr || !v->is_object()) {
    v = &o.set(std::string(key), json::Object{});
    keys.reset();
  }
  return *v->if_object();
}

// The store's entry for the cell `id`, made when missing or of another kind.
json::Object& store_entry(Store& store, std::string_view id) {
  json::Value* v = store.keys.find(store.o, id);
  if (v == nullptr || !v->is_object()) v = &store.keys.set(store.o, id, json::Object{});
  return *v->if_object();
}

json::Object att_map_in(const json::Object& cell, Store& store) {
  const json::Value* own = cell.find("attachments");
  if (own != nullptr && own->is_object()) return *own->if_object();
  const json::Value* id = cell.find("id");
  if (id != nullptr && id->is_string()) {
    const json::Value* entry = store.keys.find(store.o, id->if_string()->view());
    if (entry != nullptr && entry->is_object()) return *entry->if_object();
  }
  return {};
}

void conform_in(json::Object& cell, Store& store) {
  const std::string id = id_of(cell);
  if (is_code(cell)) {
    if (!cell.contains("outputs")) cell.set("outputs", json::Array{});
    if (!cell.contains("execution_count")) cell.set("execution_count", nullptr);
    auto own = cell.remove("attachments");
    if (!own) return;
    if (own->is_object() && !own->if_object()->empty()) {
      store.keys.set(store.o, id, std::move(*own));
    } else {
      (void)store.keys.remove(store.o, id);
    }
    return;
  }
  (void)cell.remove("outputs");
  (void)cell.remove("execution_count");
  auto entry = store.keys.remove(store.o, id);
  if (entry && !cell.contains("attachments")) cell.set("attachments", std::move(*entry));
  const json::Value* own = cell.find("attachments");
  if (own != nullptr && (own->is_null() || (own->is_object() && own->if_object()->empty()))) {
    (void)cell.remove("attachments");
  }
}

void normalize_in(json::Object& cell, std::vector<std::string>& ids, Store& store) {
  const json::Value* id = cell.find("id");
  if (id != nullptr && id->is_string() && !id->if_string()->empty()) {
    ids.emplace_back(id->if_string()->view());
  } else {
    std::string made = fresh_id();
    ids.push_back(made);
    cell.set("id", std::move(made));
  }
  if (!cell.contains("cell_type")) cell.set("cell_type", "code");
  if (!cell.contains("source")) cell.set("source", "");
  if (!cell.contains("metadata")) cell.set("metadata", json::Object{});
  conform_in(cell, store);
}

// RFC 7396 merge of `patch` into `target`, whose keys `keys` knows.
void merge_in(json::Value& target, Keys& keys, const json::Object& patch) {
  if (!target.is_object()) {
    target = json::Object{};
    keys.reset();
  }
  json::Object& t = *target.if_object();
  for (const json::Member& m : patch) {
    if (m.value.is_null()) {
      (void)keys.remove(t, m.key.view());
    } else if (const json::Object* inner = m.value.if_object()) {
      json::Value* member = keys.find(t, m.key.view());
      if (member == nullptr) member = &keys.set(t, m.key.view(), json::Object{});
      merge_in(*member, keys.below(m.key.view()), *inner);
    } else {
      keys.set(t, m.key.view(), m.value);
    }
  }
}

std::optional<std::string> toggle_in(json::Object& map, Keys& keys,
                                     std::span<const std::string> path, const std::string& key,
                                     const json::Value& value) {
  // Down the path, making the objects missing; only an existing member can fail, and before
  // any was made.
  std::vector<std::pair<json::Object*, Keys*>> chain{{&map, &keys}};
  chain.reserve(path.size() + 1);
  for (const std::string& segment : path) {
    auto [here, here_keys] = chain.back();
    json::Value* member = here_keys->find(*here, segment);
    if (member != nullptr && !member->is_object()) {
      return fmt::format("key path segment {} is not an object", segment);
    }
    if (member == nullptr) member = &here_keys->set(*here, segment, json::Object{});
    chain.emplace_back(member->if_object(), &here_keys->below(segment));
  }
  auto [last, last_keys] = chain.back();
  if (!last_keys->remove(*last, key)) {
    last_keys->set(*last, key, value);
    return std::nullopt;
  }
  // Up again, innermost first, dropping the objects the removal left empty.
  for (std::size_t i = path.size(); i-- > 0 && chain[i + 1].first->empty();) {
    (void)chain[i].second->remove(*chain[i].first, path[i]);
  }
  return std::nullopt;
}

json::Value add_event(const json::Object& cell) {
  return json::Object{{"op", "add"}, {"cell", cell}};
}

// The cells while a batch runs: a list over the notebook's array in document order, the first
// cell of each id found by hash. A cell is copied out of the array only when an op changes it,
// and the array is rebuilt only at the end, so a refused batch can leave it as it was.
class Cells {
 public:
  static constexpr std::uint32_t none = UINT32_MAX;

  Cells(json::Array& cells, std::size_t ops) : cells_(cells) {
    if (cells.size() + ops >= none) throw std::length_error("too many cells");
    nodes_.reserve(cells.size() + ops);
    nodes_.resize(cells.size());
    by_id_.reserve(cells.size());
    // Backwards, so that each id ends up with its first cell and a chain of the later ones.
    for (std::size_t i = cells.size(); i-- > 0;) {
      Node& n = nodes_[i];
      n.orig = static_cast<std::uint32_t>(i);
      n.prev = i == 0 ? none : static_cast<std::uint32_t>(i - 1);
      n.next = i + 1 == cells.size() ? none : static_cast<std::uint32_t>(i + 1);
      const json::Value* id = std::as_const(cells)[i].find("id");
      if (id == nullptr || !id->is_string()) continue;
      auto [it, fresh] =
          by_id_.try_emplace(std::string(id->if_string()->view()), static_cast<std::uint32_t>(i));
      if (!fresh) n.same = std::exchange(it->second, static_cast<std::uint32_t>(i));
    }
    if (!cells.empty()) {
      head_ = 0;
      tail_ = static_cast<std::uint32_t>(cells.size() - 1);
    }
  }

  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view id) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::uint32_t head() const { return head_; }
  [[nodiscard]] std::uint32_t next(std::uint32_t n) const { return nodes_[n].next; }

  [[nodiscard]] const json::Object& view(std::uint32_t n) const {
    const Node& node = nodes_[n];
    return *(node.orig == none ? node.own : std::as_const(cells_)[node.orig]).if_object();
  }
  // The cell, to change: copied out of the notebook's array the first time.
  json::Object& edit(std::uint32_t n) {
    Node& node = nodes_[n];
    if (node.orig != none) {
      node.own = cells_[node.orig];
      node.orig = none;
      changed_ = true;
    }
    return *node.own.if_object();
  }
  // Puts `cell`, of the same id, in the place of the cell `n`.
  const json::Object& replace(std::uint32_t n, json::Object cell) {
    Node& node = nodes_[n];
    node.own = std::move(cell);
    node.orig = none;
    forget_keys(n, true);
    changed_ = true;
    return *node.own.if_object();
  }
  // The keys of the cell's metadata and of its own attachments, kept across the batch's ops.
  Keys& meta_keys(std::uint32_t n) { return keys(nodes_[n].meta_keys); }
  Keys& att_keys(std::uint32_t n) { return keys(nodes_[n].att_keys); }
  // The cell's members were set other than through its keys: its own attachments, and its
  // metadata when `meta`.
  void forget_keys(std::uint32_t n, bool meta) {
    if (meta) nodes_[n].meta_keys.reset();
    nodes_[n].att_keys.reset();
  }
  // Places `cell`, whose id no cell has, before `at` (none: at the end).
  const json::Object& insert(std::uint32_t at, json::Object cell) {
    const auto n = static_cast<std::uint32_t>(nodes_.size());
    Node& node = nodes_.emplace_back();
    node.own = std::move(cell);
    node.next = at;
    node.prev = at == none ? tail_ : nodes_[at].prev;
    (node.prev == none ? head_ : nodes_[node.prev].next) = n;
    (at == none ? tail_ : nodes_[at].prev) = n;
    const json::Value* id = node.own.find("id");
    if (id != nullptr && id->is_string())
      by_id_.try_emplace(std::string(id->if_string()->view()), n);
    changed_ = true;
    return *node.own.if_object();
  }
  // The cell `n` changed: its update event takes this place in `events`, and the one it had
  // earlier in the batch is dropped (`drop_told`). The event is filled in by `tell`, with the cell
  // as the batch leaves it: a copy for each op would cost the whole cell for every op of a batch.
  void changed(std::uint32_t n, json::Array& events) {
    if (told_.size() <= n) told_.resize(nodes_.size(), no_event);
    if (told_[n] != no_event) events[told_[n]] = json::Value();
    told_[n] = events.size();
    events.push_back(json::Value());
  }
  // Fills in the update events of the changed cells; before `commit`, which moves the cells out.
  void tell(json::Array& events) const {
    for (std::uint32_t n = 0; n < told_.size(); ++n) {
      if (told_[n] != no_event) events[told_[n]] = eff_update(view(n));
    }
  }

  // Takes out the cell `n`, the first of its id.
  void erase(std::uint32_t n) {
    Node& node = nodes_[n];
    (node.prev == none ? head_ : nodes_[node.prev].next) = node.next;
    (node.next == none ? tail_ : nodes_[node.next].prev) = node.prev;
    if (auto it = by_id_.find(id_of(view(n))); it != by_id_.end() && it->second == n) {
      if (node.same != none) {
        it->second = node.same;
      } else {
        by_id_.erase(it);
      }
    }
    changed_ = true;
  }

  // Puts the cells in the notebook's array in their new order; the replaced array is kept for
  // `undo`.
  void commit() {
    if (!changed_) return;
    json::Array now;
    now.reserve(nodes_.size());
    for (std::uint32_t n = head_; n != none; n = nodes_[n].next) {
      Node& node = nodes_[n];
      now.push_back(std::move(node.orig == none ? node.own : cells_[node.orig]));
    }
    std::swap(now, cells_);
    old_ = std::move(now);
    committed_ = true;
  }
  // Gives the notebook's array back the cells it had before the batch.
  void undo() {
    if (!committed_) return;
    std::size_t at = 0;
    for (std::uint32_t n = head_; n != none; n = nodes_[n].next, ++at) {
      if (nodes_[n].orig != none) old_[nodes_[n].orig] = std::move(cells_[at]);
    }
    std::swap(old_, cells_);
    committed_ = false;
  }

 private:
  struct Node {
    json::Value own;            // the cell, once changed or made in this batch
    std::uint32_t orig = none;  // else its place in the notebook's array
    std::uint32_t prev = none;
    std::uint32_t next = none;
    std::uint32_t same = none;  // the next cell of the array with the same id
    std::unique_ptr<Keys> meta_keys;
    std::unique_ptr<Keys> att_keys;
  };

  static Keys& keys(std::unique_ptr<Keys>& held) {
    if (!held) held = std::make_unique<Keys>();
    return *held;
  }

  json::Array& cells_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> by_id_;
  std::uint32_t head_ = none;
  std::uint32_t tail_ = none;
  bool changed_ = false;
  bool committed_ = false;
  json::Array old_;
  static constexpr std::size_t no_event = SIZE_MAX;
  std::vector<std::size_t> told_;  // per cell, the place of its update event
};

// Takes out of `events`, from `from` on, the places left empty by events told again later.
void drop_told(json::Array& events, std::size_t from) {
  std::size_t kept = from;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].is_null()) continue;
    if (kept != i) events[kept] = std::move(events[i]);
    ++kept;
  }
  events.resize(kept);
}

// Appends `cell`, made for an id no cell had, with its add and attach events.
std::uint32_t append_made(Cells& cells, json::Object cell, Store& store, json::Array& events) {
  const std::string id = id_of(cell);
  (void)store.keys.remove(store.o, id);
  std::vector<std::string> own;
  normalize_in(cell, own, store);
  events.push_back(add_event(cell));
  att_events(id, {}, att_map_in(cell, store), events);
  (void)cells.insert(Cells::none, std::move(cell));
  return *cells.find(id);
}

using Step = boost::system::result<void, ApplyErr>;

// The notebook's metadata is told once too, like a cell (`Cells::changed`): `told` is the place
// of its event, filled in when the batch is through.
Step step_meta(json::Object& meta, Keys& keys, const json::Object& patch,
               std::optional<std::size_t>& told, json::Array& events) {
  if (patch.contains("attachments"))
    return ApplyErr{"use cell attachment ops, not notebook metadata"};
  json::Value target(std::move(meta));
  merge_in(target, keys, patch);
  meta = std::move(*target.if_object());
  if (told) events[*told] = json::Value();
  told = events.size();
  events.push_back(json::Value());
  return {};
}

void step_add(Cells& cells, const json::Object& raw, Store& store,
              std::vector<std::string>& added_ids, json::Array& events) {
  json::Object cell = *raw.find("cell")->if_object();
  const std::string given = id_of(cell);
  json::Object old;
  if (auto at = cells.find(given)) old = att_map_in(cells.view(*at), store);
  (void)store.keys.remove(store.o, given);
  normalize_in(cell, added_ids, store);
  const std::string id = id_of(cell);
  if (auto at = cells.find(id)) {
    cells.changed(*at, events);
    const json::Object& placed = cells.replace(*at, std::move(cell));
    att_events(id, old, att_map_in(placed, store), events);
    return;
  }
  const auto anchor = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = raw.find(key);
    return v != nullptr && v->is_string() ? v : nullptr;
  };
  const json::Value* after = anchor("after");
  const json::Value* before = anchor("before");
  std::uint32_t place = Cells::none;  // the cell it goes before; none: the end
  bool found = false;
  bool at_start = false;
  if (after != nullptr) {
    if (auto i = cells.find(after->if_string()->view())) {
      place = cells.next(*i);
      found = true;
    }
  } else if (before != nullptr) {
    if (auto i = cells.find(before->if_string()->view())) {
      place = *i;
      found = true;
    }
  } else if (const json::Value* at = raw.find("at"); at != nullptr && at->is_string()) {
    place = cells.head();
    at_start = true;
  }
  json::Object event{{"op", "add"}, {"cell", cell}};
  if (found) {
    if (after != nullptr) event.push_back("after", *after);
    if (before != nullptr) event.push_back("before", *before);
  } else if (at_start && place != Cells::none) {
    event.push_back("before", id_of(cells.view(place)));
  }
  events.push_back(std::move(event));
  const json::Object& placed = cells.insert(place, std::move(cell));
  att_events(id, old, att_map_in(placed, store), events);
}

void step_update(Cells& cells, const json::Object& raw, const std::string& id, Store& store,
                 json::Array& events) {
  if (auto at = cells.find(id)) {
    json::Object& cell = cells.edit(*at);
    const json::Object old = att_map_in(cell, store);
    for (const json::Member& m : raw) {
      if (m.key == "op" || m.key == "id") continue;
      cell.set(m.key, m.value);
    }
    conform_in(cell, store);
    cells.forget_keys(*at, raw.contains("metadata"));
    cells.changed(*at, events);
    att_events(id, old, att_map_in(cell, store), events);
    return;
  }
  json::Object cell{{"id", id}};
  for (const json::Member& m : raw) {
    if (m.key == "op" || m.key == "id") continue;
    cell.set(m.key, m.value);
  }
  (void)append_made(cells, std::move(cell), store, events);
}

void step_merge(Cells& cells, const std::string& id, const json::Object& patch, Store& store,
                json::Array& events) {
  if (auto at = cells.find(id)) {
    json::Object& cell = cells.edit(*at);
    Keys& keys = cells.meta_keys(*at);
    json::Value* meta = cell.find("metadata");
    if (meta == nullptr) {
      meta = &cell.set("metadata", json::Object{});
      keys.reset();
    }
    merge_in(*meta, keys, patch);
    cells.changed(*at, events);
    return;
  }
  json::Value meta = json::Object{};
  Keys keys;
  merge_in(meta, keys, patch);
  (void)append_made(cells, json::Object{{"id", id}, {"metadata", std::move(meta)}}, store, events);
}

Step step_toggle(Cells& cells, const Op::Toggle& op, json::Array& events) {
  if (op.key.size() > max_toggle_key) {
    return ApplyErr{fmt::format("toggle key too long ({} segments, at most {})", op.key.size(),
                                max_toggle_key)};
  }
  auto at = cells.find(op.id);
  if (!at) return {};
  if (op.key.empty()) return ApplyErr{"toggle needs a non-empty key"};
  json::Object& cell = cells.edit(*at);
  Keys& keys = cells.meta_keys(*at);
  json::Object& meta = object_member(cell, "metadata", keys);
  const json::Value value = op.value ? *op.value : json::Value(true);
  const std::span<const std::string> key(op.key);
  if (auto failed = toggle_in(meta, keys, key.first(key.size() - 1), key.back(), value)) {
    return ApplyErr{std::move(*failed)};
  }
  cells.changed(*at, events);
  return {};
}

void step_delete(Cells& cells, const std::string& id, Store& store, json::Array& events) {
  auto at = cells.find(id);
  if (!at) return;
  cells.erase(*at);
  (void)store.keys.remove(store.o, id);
  events.push_back(json::Object{{"op", "delete"}, {"id", id}});
}

void step_attach(Cells& cells, const Op::Attach& op, const json::Object& data, Store& store,
                 json::Array& events) {
  auto at = cells.find(op.id);
  if (!at) at = append_made(cells, json::Object{{"id", op.id}}, store, events);
  // The map att_map and stored_atts read, made where missing: the cell's own object when it has
  // one, else the store's entry (a code cell, which stays as it is) or its own member.
  const json::Object& seen = cells.view(*at);
  const json::Value* own = seen.find("attachments");
  json::Object* map = nullptr;
  Keys* keys = nullptr;
  if ((own == nullptr || !own->is_object()) && is_code(seen)) {
    map = &store_entry(store, op.id);
    keys = &store.keys.below(op.id);
  } else {
    keys = &cells.att_keys(*at);
    map = &object_member(cells.edit(*at), "attachments", *keys);
  }
  keys->set(*map, op.attid, data);
  events.push_back(json::Object{{"op", "attach"}, {"id", op.id}, {"attid", op.attid}});
}

void step_detach(Cells& cells, const Op::Detach& op, Store& store, json::Array& events) {
  auto at = cells.find(op.id);
  if (!at) return;
  const json::Object& seen = cells.view(*at);
  const json::Value* own = seen.find("attachments");
  if (own != nullptr && own->is_object()) {
    // Known before the cell is copied out of the notebook, which keeps the order of its members.
    Keys& keys = cells.att_keys(*at);
    if (!keys.contains(*own->if_object(), op.attid)) return;
    json::Object& cell = cells.edit(*at);
    json::Object& map = *cell.find("attachments")->if_object();
    (void)keys.remove(map, op.attid);
    if (map.empty()) {
      (void)cell.remove("attachments");
      keys.reset();
    }
  } else {
    if (!is_code(seen)) return;
    json::Value* entry = store.keys.find(store.o, op.id);
    json::Object* map = entry != nullptr ? entry->if_object() : nullptr;
    if (map == nullptr || !store.keys.below(op.id).remove(*map, op.attid)) return;
    if (map->empty()) (void)store.keys.remove(store.o, op.id);
  }
  events.push_back(json::Object{{"op", "detach"}, {"id", op.id}, {"attid", op.attid}});
}

// An op that would make or name a cell under the empty id.
std::optional<std::string_view> empty_id(const Op& op) {
  if (const auto* u = std::get_if<Op::Update>(&op.v); u && u->id.empty()) return "update";
  if (const auto* m = std::get_if<Op::Merge>(&op.v); m && m->id.empty()) return "merge";
  if (const auto* a = std::get_if<Op::Attach>(&op.v); a && a->id.empty()) return "attach";
  return std::nullopt;
}

// One op of a batch: read, then applied.
Step step(json::Object& meta, Keys& meta_keys, std::optional<std::size_t>& meta_told, Store& store,
          Cells& cells, const json::Value& raw, std::vector<std::string>& added_ids,
          json::Array& events) {
  const json::Value* name_value = raw.find("op");
  const std::string_view name =
      name_value != nullptr && name_value->is_string() ? name_value->if_string()->view() : "";
  auto op = read_op(raw);
  if (!op) return ApplyErr{fmt::format("invalid {} op: {}", name, op.error())};
  if (auto which = empty_id(*op)) {
    return ApplyErr{fmt::format("invalid {} op: `id` may not be empty", *which)};
  }
  const json::Object& fields = *raw.if_object();
  switch (op->v.index()) {
    case 0:
      return step_meta(meta, meta_keys, std::get<Op::Meta>(op->v).metadata, meta_told, events);
    case 1:
      step_add(cells, fields, store, added_ids, events);
      return {};
    case 2:
      step_update(cells, fields, std::get<Op::Update>(op->v).id, store, events);
      return {};
    case 3: {
      const auto& m = std::get<Op::Merge>(op->v);
      step_merge(cells, m.id, m.metadata, store, events);
      return {};
    }
    case 4:
      return step_toggle(cells, std::get<Op::Toggle>(op->v), events);
    case 5:
      step_delete(cells, std::get<Op::Delete>(op->v).id, store, events);
      return {};
    case 6: {
      const auto& a = std::get<Op::Attach>(op->v);
      step_attach(cells, a, *fields.find("data")->if_object(), store, events);
      return {};
    }
    default:
      step_detach(cells, std::get<Op::Detach>(op->v), store, events);
      return {};
  }
}

}  // namespace

void throw_exception_from_error(const ApplyErr& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

json::Value op_schema(json::SchemaGenerator& gen) {
  return gen.named("Op", [](json::SchemaGenerator& g) {
    json::Array variants;
    for (std::size_t i = 0; i < op_names.size(); ++i) {
      variants.push_back(variant_schema(op_names[i], *op_descs()[i], g));
    }
    return json::Value(json::Object{
        {"description",
         "One edit. Parsing validates its shape; application also reads the raw JSON to\n"
         "distinguish omitted fields from explicit nulls."},
        {"oneOf", std::move(variants)}});
  });
}

json::Value op_list_schema(json::SchemaGenerator& gen) {
  return json::Object{{"type", "array"}, {"items", op_schema(gen)}};
}

boost::system::result<Op, std::string> read_op(const json::Value& raw) {
  const json::Object* o = raw.if_object();
  if (o == nullptr) {
    return fmt::format("invalid type: {}, expected internally tagged enum Op",
                       json::unexpected_text(raw));
  }
  const json::Value* name = o->find("op");
  if (name == nullptr) return std::string("missing field `op`");
  if (!name->is_string()) {
    return fmt::format("invalid type: {}, expected variant identifier",
                       json::unexpected_text(*name));
  }
  std::size_t kind = 0;
  while (kind < op_names.size() && op_names[kind] != name->if_string()->view()) ++kind;
  if (kind == op_names.size()) {
    return json::detail::unknown_variant(name->if_string()->view(), op_names).message();
  }
  // The variant's own members, so that an unknown member is told against them alone.
  json::Object rest;
  rest.reserve(o->size());
  for (const json::Member& m : *o) {
    if (m.key != "op") rest.push_back(m.key, m.value);
  }
  const json::Value fields(std::move(rest));
  switch (kind) {
    case 0:
      return read_as<Op::Meta>(fields);
    case 1: {
      // A record also reads from an array by position; the cell is applied from its members.
      const json::Value* cell = fields.find("cell");
      if (cell != nullptr && cell->is_array()) {
        return std::string("invalid type: sequence, expected struct Cell");
      }
      return read_as<Op::Add>(fields);
    }
    case 2:
      return read_as<Op::Update>(fields);
    case 3:
      return read_as<Op::Merge>(fields);
    case 4:
      return read_as<Op::Toggle>(fields);
    case 5:
      return read_as<Op::Delete>(fields);
    case 6:
      return read_as<Op::Attach>(fields);
    default:
      return read_as<Op::Detach>(fields);
  }
}

boost::system::result<void, ApplyErr> apply(json::Value& nb, const std::vector<json::Value>& ops,
                                            std::vector<std::string>& added_ids,
                                            json::Array& events, const Check& check) {
  json::Object& top = *nb.if_object();
  // The metadata's place is made first, so that no member of the notebook moves while `cells`
  // refers into it.
  const bool had_meta = top.contains("metadata");
  if (!had_meta) top.set("metadata", json::Value());
  json::Value& meta_slot = *top.find("metadata");
  // The ops work on a copy of the metadata, with the store lifted out of it, and on the cells
  // through `Cells`: the notebook keeps what it had until the batch is through.
  json::Object meta = meta_slot.is_object() ? *meta_slot.if_object() : json::Object{};
  json::Object store;
  if (auto lifted = meta.remove("attachments"); lifted && lifted->is_object()) {
    store = std::move(*lifted->if_object());
  }
  const std::size_t ids_before = added_ids.size();
  const std::size_t events_before = events.size();
  Cells cells(*top.find("cells")->if_array(), ops.size());
  Step out;
  std::optional<std::size_t> meta_told;
  {
    Keys meta_keys;
    Store indexed{store, {}};
    for (const json::Value& raw : ops) {
      out = step(meta, meta_keys, meta_told, indexed, cells, raw, added_ids, events);
      if (!out) break;
    }
  }
  cells.tell(events);
  if (meta_told) events[*meta_told] = json::Object{{"op", "meta"}, {"metadata", meta}};
  drop_told(events, events_before);
  if (!store.empty()) meta.set("attachments", std::move(store));

  json::Value old_meta = std::exchange(meta_slot, json::Value(std::move(meta)));
  cells.commit();
  if (!check || events.size() == events_before) return out;
  auto refused = check(nb);
  if (!refused) return out;
  cells.undo();
  if (had_meta) {
    meta_slot = std::move(old_meta);
  } else {
    (void)top.remove("metadata");  // it went last: the others keep their order
  }
  added_ids.resize(ids_before);
  events.resize(events_before);
  return ApplyErr{std::move(*refused)};
}

namespace {

// What the gateway reads back: nesting as deep as its JSON reader goes, and no more bytes than
// it reads of a whole file.
constexpr json::TextBounds stored_bounds{.max_size = platform::default_read_limit};

// Where in a notebook's text a cell's members and its outputs stand (the notebook is at 0).
constexpr std::size_t member_level = 3;
constexpr std::size_t output_level = 4;

// Whether a value standing `level` deep in the notebook nests deeper than it can be read back.
bool too_deep_at(const json::Value& v, std::size_t level) {
  if (!v.is_array() && !v.is_object()) return false;
  if (level >= stored_bounds.max_depth) return true;
  const json::TextBounds below{.max_depth = stored_bounds.max_depth - level};
  return json::write_pretty_bounded(nullptr, v, below) == json::Bounded::too_deep;
}

// The error output that stands for an output that was not kept.
json::Value dropped_output(const std::string& why) {
  json::Object out;
  out.push_back("output_type", "error");
  out.push_back("ename", "OutputDropped");
  out.push_back("evalue", why);
  out.push_back("traceback", json::Array{json::Value("OutputDropped: " + why)});
  return out;
}

}  // namespace

std::vector<Dropped> fit_outputs(json::Value& nb) {
  std::vector<Dropped> out;
  json::Value* cells_value = nb.find("cells");
  json::Array* cells = cells_value != nullptr ? cells_value->if_array() : nullptr;
  if (cells == nullptr) return out;
  const auto outputs_of = [&](std::size_t c) -> json::Array* {
    json::Value* list = (*cells)[c].find("outputs");
    return list != nullptr ? list->if_array() : nullptr;
  };

  const std::string too_deep = fmt::format(
      "output dropped: it would nest deeper than {} levels, the most a notebook can be read back "
      "with",
      stored_bounds.max_depth);
  for (std::size_t c = 0; c < cells->size(); ++c) {
    if (json::Value* count = (*cells)[c].find("execution_count");
        count != nullptr && too_deep_at(*count, member_level)) {
      *count = json::Value();
      out.push_back({c, fmt::format("execution count dropped: it would nest deeper than {} levels",
                                    stored_bounds.max_depth)});
    }
    json::Array* outputs = outputs_of(c);
    if (outputs == nullptr) continue;
    for (json::Value& output : *outputs) {
      if (!too_deep_at(output, output_level)) continue;
      output = dropped_output(too_deep);
      out.push_back({c, too_deep});
    }
  }

  std::size_t size = json::pretty_size(nb) + 1;  // and the final line feed
  if (size <= stored_bounds.max_size) return out;
  // The longest go first, so that as few as can be are lost.
  struct Sized {
    std::size_t size;
    std::size_t cell;
    std::size_t index;
  };
  std::vector<Sized> sized;
  for (std::size_t c = 0; c < cells->size(); ++c) {
    const json::Array* outputs = outputs_of(c);
    if (outputs == nullptr) continue;
    for (std::size_t i = 0; i < outputs->size(); ++i) {
      sized.push_back({json::pretty_size((*outputs)[i], output_level), c, i});
    }
  }
  std::sort(sized.begin(), sized.end(),
            [](const Sized& a, const Sized& b) { return a.size > b.size; });
  const std::string too_long = fmt::format(
      "output dropped: the notebook's text would pass {} bytes, the most that can be read back",
      stored_bounds.max_size);
  const json::Value stand_in = dropped_output(too_long);
  const std::size_t stand_in_size = json::pretty_size(stand_in, output_level);
  std::size_t least = size;
  for (const Sized& s : sized) least -= s.size - std::min(s.size, stand_in_size);
  // Outputs are not given up for a notebook that would stay too long without them.
  if (least > stored_bounds.max_size) return out;
  for (const Sized& s : sized) {
    if (size <= stored_bounds.max_size || s.size <= stand_in_size) break;
    (*outputs_of(s.cell))[s.index] = stand_in;
    size -= s.size - stand_in_size;
    out.push_back({s.cell, too_long});
  }
  return out;
}

namespace {

// Why a notebook whose text passed the bounds cannot be stored; none when it fits.
std::optional<std::string> refusal(json::Bounded bounded) {
  switch (bounded) {
    case json::Bounded::fits:
      return std::nullopt;
    case json::Bounded::too_deep:
      return fmt::format(
          "the notebook would nest deeper than {} levels, the most it can be read back with",
          stored_bounds.max_depth);
    case json::Bounded::too_large:
      break;
  }
  return fmt::format("the notebook's text would pass {} bytes, the most that can be read back",
                     stored_bounds.max_size);
}

}  // namespace

std::optional<std::string> stored_text(const json::Value& nb, std::string* text) {
  return refusal(json::write_pretty_bounded(text, nb, stored_bounds));
}

Stored write_stored(const json::Value& nb, int fd) {
  // Pieces gathered to this size before each write: few calls, little memory.
  constexpr std::size_t piece = std::size_t{1} << 20;
  Stored out;
  std::string pending;
  const auto write = [&] {
    if (!out.failed) {
      if (auto written = platform::write_all(fd, pending); !written) out.failed = written.error();
    }
    pending.clear();
  };
  const std::function<void(std::string_view)> sink = [&](std::string_view more) {
    pending.append(more);
    if (pending.size() >= piece) write();
  };
  out.refused = refusal(json::write_pretty_bounded(sink, nb, stored_bounds));
  if (!out.refused) write();
  return out;
}

void normalize(json::Object& cell, std::vector<std::string>& ids, json::Object& store) {
  Store indexed{store, {}};
  normalize_in(cell, ids, indexed);
}

void conform_shape(json::Object& cell, json::Object& store) {
  Store indexed{store, {}};
  conform_in(cell, indexed);
}

void merge_patch(json::Value& target, const json::Object& patch) {
  Keys keys;
  merge_in(target, keys, patch);
}

std::optional<std::string> toggle_at::go(json::Object& map, std::span<const std::string> path,
                                         const std::string& key, const json::Value& value) {
  Keys keys;
  return toggle_in(map, keys, path, key, value);
}

bool give_ids(json::Array& cells) {
  std::unordered_set<std::string> seen;
  bool given = false;
  for (json::Value& c : cells) {
    json::Object* cell = c.if_object();
    if (cell == nullptr) continue;
    const json::Value* id = cell->find("id");
    const json::String* text = id != nullptr ? id->if_string() : nullptr;
    if (text != nullptr && !text->empty() && seen.insert(std::string(text->view())).second) {
      continue;
    }
    // A fresh id is not checked against later cells: one that carries it is a duplicate then
    // and gets a fresh id in turn.
    std::string made = fresh_id();
    seen.insert(made);
    cell->set("id", std::move(made));
    given = true;
  }
  return given;
}

bool ids_version(json::Value& nb) {
  json::Object* top = nb.if_object();
  json::Value* cells = top != nullptr ? top->find("cells") : nullptr;
  if (cells == nullptr || !cells->is_array()) return false;
  const json::Value* major = top->find("nbformat");
  const json::Value* minor = top->find("nbformat_minor");
  if (major == nullptr || major->as_int64() != std::optional<std::int64_t>(4)) return false;
  if (minor == nullptr || !minor->as_int64() || *minor->as_int64() >= 5) return false;
  const json::Array& all = *std::as_const(*cells).if_array();
  if (std::none_of(all.begin(), all.end(), [](const json::Value& c) { return c.find("id"); })) {
    return false;
  }
  (void)give_ids(*cells->if_array());
  top->set("nbformat_minor", 5);
  return true;
}

json::Value eff_update(const json::Object& cell) {
  json::Object out = cell;
  out.set("op", "update");
  return out;
}

json::Object att_map(const json::Object& cell, const json::Object& store) {
  const json::Value* own = cell.find("attachments");
  if (own != nullptr && own->is_object()) return *own->if_object();
  const json::Value* id = cell.find("id");
  if (id != nullptr && id->is_string()) {
    const json::Value* entry = store.find(id->if_string()->view());
    if (entry != nullptr && entry->is_object()) return *entry->if_object();
  }
  return {};
}

void att_events(std::string_view id, const json::Object& old, const json::Object& now,
                json::Array& events) {
  // By hash: an op that sets many attachments costs their number, not its square.
  std::unordered_map<std::string_view, const json::Value*> before_of;
  before_of.reserve(old.size());
  for (const json::Member& m : old) before_of.try_emplace(m.key.view(), &m.value);
  std::unordered_set<std::string_view> kept;
  kept.reserve(now.size());
  for (const json::Member& m : now) {
    kept.insert(m.key.view());
    auto before = before_of.find(m.key.view());
    if (before == before_of.end() || !(*before->second == m.value)) {
      events.push_back(json::Object{{"op", "attach"}, {"id", id}, {"attid", m.key}});
    }
  }
  for (const json::Member& m : old) {
    if (!kept.contains(m.key.view())) {
      events.push_back(json::Object{{"op", "detach"}, {"id", id}, {"attid", m.key}});
    }
  }
}

const json::Object* stored_atts(const json::Value& nb, const json::Value& cell) {
  const json::Value* own = cell.find("attachments");
  if (own != nullptr && own->is_object()) return own->if_object();
  const json::Value* id = cell.find("id");
  if (id == nullptr || !id->is_string()) return nullptr;
  const json::Value* meta = nb.find("metadata");
  const json::Value* store = meta != nullptr ? meta->find("attachments") : nullptr;
  const json::Value* entry = store != nullptr ? store->find(id->if_string()->view()) : nullptr;
  return entry != nullptr ? entry->if_object() : nullptr;
}

json::Value notebook_meta(const json::Value& nb) {
  const json::Value* meta = nb.find("metadata");
  if (meta == nullptr) return nullptr;
  json::Value out = *meta;
  if (json::Object* o = out.if_object()) (void)o->remove("attachments");
  return out;
}

}  // namespace tolvar::cells
