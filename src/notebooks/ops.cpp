#include "notebooks/ops.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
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

// The first cell whose "id" is the string `id`.
std::optional<std::size_t> find_cell(const json::Array& cells, std::string_view id) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const json::Value* v = cells[i].find("id");
    if (v != nullptr && v->is_string() && v->if_string()->view() == id) return i;
  }
  return std::nullopt;
}

std::string id_of(const json::Object& cell) {
  const json::Value* v = cell.find("id");
  return v != nullptr && v->is_string() ? std::string(v->if_string()->view()) : std::string();
}

bool is_code(const json::Object& cell) {
  const json::Value* t = cell.find("cell_type");
  return t != nullptr && t->is_string() && t->if_string()->view() == "code";
}

json::Object& object_member(json::Object& o, std::string_view key) {
  json::Value* v = o.find(key);
  if (v == nullptr || !v->is_object()) v = &o.set(std::string(key), json::Object{});
  return *v->if_object();
}

// The map an attach or detach acts on: the one att_map and stored_atts read. The cell's own
// object when it has one, else the store entry (code) or its own member (other cells).
json::Object* choose_map(json::Object& cell, json::Object& store, const std::string& id,
                         bool create) {
  json::Value* own = cell.find("attachments");
  if (own != nullptr && own->is_object()) return own->if_object();
  if (!create) {
    if (!is_code(cell)) return nullptr;
    json::Value* entry = store.find(id);
    return entry != nullptr ? entry->if_object() : nullptr;
  }
  return is_code(cell) ? &object_member(store, id) : &object_member(cell, "attachments");
}

void drop_empty_map(json::Object& cell, json::Object& store, const std::string& id) {
  json::Value* own = cell.find("attachments");
  if (own != nullptr && own->is_object()) {
    if (own->if_object()->empty()) (void)cell.remove("attachments");
    return;
  }
  json::Value* entry = store.find(id);
  if (entry != nullptr && entry->is_object() && entry->if_object()->empty()) (void)store.remove(id);
}

json::Value add_event(const json::Object& cell) {
  return json::Object{{"op", "add"}, {"cell", cell}};
}

// Appends `cell`, made for an id no cell had, with its add and attach events.
void append_made(json::Array& cells, json::Object cell, json::Object& store, json::Array& events) {
  const std::string id = id_of(cell);
  (void)store.remove(id);
  std::vector<std::string> own;
  normalize(cell, own, store);
  events.push_back(add_event(cell));
  att_events(id, {}, att_map(cell, store), events);
  cells.push_back(std::move(cell));
}

using Step = boost::system::result<void, ApplyErr>;

Step step_meta(json::Object& meta, const json::Object& patch, json::Array& events) {
  if (patch.contains("attachments"))
    return ApplyErr{"use cell attachment ops, not notebook metadata"};
  json::Value target(std::move(meta));
  merge_patch(target, patch);
  meta = std::move(*target.if_object());
  events.push_back(json::Object{{"op", "meta"}, {"metadata", meta}});
  return {};
}

void step_add(json::Array& cells, const json::Object& raw, json::Object& store,
              std::vector<std::string>& added_ids, json::Array& events) {
  json::Object cell = *raw.find("cell")->if_object();
  const std::string given = id_of(cell);
  json::Object old;
  if (auto at = find_cell(cells, given)) old = att_map(*cells[*at].if_object(), store);
  (void)store.remove(given);
  normalize(cell, added_ids, store);
  const std::string id = id_of(cell);
  if (auto at = find_cell(cells, id)) {
    events.push_back(eff_update(cell));
    cells[*at] = std::move(cell);
    att_events(id, old, att_map(*cells[*at].if_object(), store), events);
    return;
  }
  const auto anchor = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = raw.find(key);
    return v != nullptr && v->is_string() ? v : nullptr;
  };
  const json::Value* after = anchor("after");
  const json::Value* before = anchor("before");
  std::size_t pos = cells.size();
  bool found = false;
  if (after != nullptr) {
    if (auto i = find_cell(cells, after->if_string()->view())) {
      pos = *i + 1;
      found = true;
    }
  } else if (before != nullptr) {
    if (auto i = find_cell(cells, before->if_string()->view())) {
      pos = *i;
      found = true;
    }
  } else if (const json::Value* at = raw.find("at"); at != nullptr && at->is_string()) {
    pos = 0;
  }
  json::Object event{{"op", "add"}, {"cell", cell}};
  if (found) {
    if (after != nullptr) event.push_back("after", *after);
    if (before != nullptr) event.push_back("before", *before);
  } else if (pos == 0 && !cells.empty()) {
    event.push_back("before", id_of(*cells[0].if_object()));
  }
  events.push_back(std::move(event));
  cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(pos), cell);
  att_events(id, old, att_map(cell, store), events);
}

void step_update(json::Array& cells, const json::Object& raw, const std::string& id,
                 json::Object& store, json::Array& events) {
  if (auto at = find_cell(cells, id)) {
    json::Object& cell = *cells[*at].if_object();
    const json::Object old = att_map(cell, store);
    for (const json::Member& m : raw) {
      if (m.key == "op" || m.key == "id") continue;
      cell.set(m.key, m.value);
    }
    conform_shape(cell, store);
    events.push_back(eff_update(cell));
    att_events(id, old, att_map(cell, store), events);
    return;
  }
  json::Object cell{{"id", id}};
  for (const json::Member& m : raw) {
    if (m.key == "op" || m.key == "id") continue;
    cell.set(m.key, m.value);
  }
  append_made(cells, std::move(cell), store, events);
}

void step_merge(json::Array& cells, const std::string& id, const json::Object& patch,
                json::Object& store, json::Array& events) {
  if (auto at = find_cell(cells, id)) {
    json::Object& cell = *cells[*at].if_object();
    json::Value* meta = cell.find("metadata");
    if (meta == nullptr) meta = &cell.set("metadata", json::Object{});
    merge_patch(*meta, patch);
    events.push_back(eff_update(cell));
    return;
  }
  json::Value meta = json::Object{};
  merge_patch(meta, patch);
  append_made(cells, json::Object{{"id", id}, {"metadata", std::move(meta)}}, store, events);
}

Step step_toggle(json::Array& cells, const Op::Toggle& op, json::Array& events) {
  auto at = find_cell(cells, op.id);
  if (!at) return {};
  if (op.key.empty()) return ApplyErr{"toggle needs a non-empty key"};
  json::Object& cell = *cells[*at].if_object();
  json::Object& meta = object_member(cell, "metadata");
  const json::Value value = op.value ? *op.value : json::Value(true);
  const std::span<const std::string> key(op.key);
  if (auto failed = toggle_at::go(meta, key.first(key.size() - 1), key.back(), value)) {
    return ApplyErr{std::move(*failed)};
  }
  events.push_back(eff_update(cell));
  return {};
}

void step_delete(json::Array& cells, const std::string& id, json::Object& store,
                 json::Array& events) {
  auto at = find_cell(cells, id);
  if (!at) return;
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(*at));
  (void)store.remove(id);
  events.push_back(json::Object{{"op", "delete"}, {"id", id}});
}

void step_attach(json::Array& cells, const Op::Attach& op, const json::Object& data,
                 json::Object& store, json::Array& events) {
  auto at = find_cell(cells, op.id);
  if (!at) {
    append_made(cells, json::Object{{"id", op.id}}, store, events);
    at = cells.size() - 1;
  }
  json::Object& cell = *cells[*at].if_object();
  choose_map(cell, store, op.id, true)->set(op.attid, data);
  events.push_back(json::Object{{"op", "attach"}, {"id", op.id}, {"attid", op.attid}});
}

void step_detach(json::Array& cells, const Op::Detach& op, json::Object& store,
                 json::Array& events) {
  auto at = find_cell(cells, op.id);
  if (!at) return;
  json::Object& cell = *cells[*at].if_object();
  json::Object* map = choose_map(cell, store, op.id, false);
  if (map == nullptr || !map->remove(op.attid)) return;
  drop_empty_map(cell, store, op.id);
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
Step step(json::Object& nb, json::Object& store, const json::Value& raw,
          std::vector<std::string>& added_ids, json::Array& events) {
  const json::Value* name_value = raw.find("op");
  const std::string_view name =
      name_value != nullptr && name_value->is_string() ? name_value->if_string()->view() : "";
  auto op = read_op(raw);
  if (!op) return ApplyErr{fmt::format("invalid {} op: {}", name, op.error())};
  if (auto which = empty_id(*op)) {
    return ApplyErr{fmt::format("invalid {} op: `id` may not be empty", *which)};
  }
  const json::Object& fields = *raw.if_object();
  json::Array& cells = *nb.find("cells")->if_array();
  json::Object& meta = *nb.find("metadata")->if_object();
  switch (op->v.index()) {
    case 0:
      return step_meta(meta, std::get<Op::Meta>(op->v).metadata, events);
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
                                            json::Array& events) {
  json::Object& top = *nb.if_object();
  json::Object& meta = object_member(top, "metadata");
  json::Object store;
  if (auto lifted = meta.remove("attachments"); lifted && lifted->is_object()) {
    store = std::move(*lifted->if_object());
  }
  Step out;
  for (const json::Value& raw : ops) {
    out = step(top, store, raw, added_ids, events);
    if (!out) break;
  }
  if (!store.empty()) top.find("metadata")->if_object()->set("attachments", std::move(store));
  return out;
}

void normalize(json::Object& cell, std::vector<std::string>& ids, json::Object& store) {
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
  conform_shape(cell, store);
}

void conform_shape(json::Object& cell, json::Object& store) {
  const std::string id = id_of(cell);
  if (is_code(cell)) {
    if (!cell.contains("outputs")) cell.set("outputs", json::Array{});
    if (!cell.contains("execution_count")) cell.set("execution_count", nullptr);
    auto own = cell.remove("attachments");
    if (!own) return;
    if (own->is_object() && !own->if_object()->empty()) {
      store.set(id, std::move(*own));
    } else {
      (void)store.remove(id);
    }
    return;
  }
  (void)cell.remove("outputs");
  (void)cell.remove("execution_count");
  auto entry = store.remove(id);
  if (entry && !cell.contains("attachments")) cell.set("attachments", std::move(*entry));
  const json::Value* own = cell.find("attachments");
  if (own != nullptr && (own->is_null() || (own->is_object() && own->if_object()->empty()))) {
    (void)cell.remove("attachments");
  }
}

void merge_patch(json::Value& target, const json::Object& patch) {
  if (!target.is_object()) target = json::Object{};
  json::Object& t = *target.if_object();
  for (const json::Member& m : patch) {
    if (m.value.is_null()) {
      (void)t.remove(m.key.view());
    } else if (const json::Object* inner = m.value.if_object()) {
      json::Value* member = t.find(m.key.view());
      if (member == nullptr) member = &t.set(m.key, json::Object{});
      merge_patch(*member, *inner);
    } else {
      t.set(m.key, m.value);
    }
  }
}

std::optional<std::string> toggle_at::go(json::Object& map, std::span<const std::string> path,
                                         const std::string& key, const json::Value& value) {
  if (path.empty()) {
    if (!map.remove(key)) map.set(key, value);
    return std::nullopt;
  }
  const std::string& segment = path.front();
  json::Value* member = map.find(segment);
  if (member != nullptr && !member->is_object()) {
    return fmt::format("key path segment {} is not an object", segment);
  }
  if (member == nullptr) member = &map.set(segment, json::Object{});
  json::Object& inner = *member->if_object();
  if (auto failed = go(inner, path.subspan(1), key, value)) return failed;
  if (inner.empty()) (void)map.remove(segment);
  return std::nullopt;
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
  for (const json::Member& m : now) {
    const json::Value* before = old.find(m.key.view());
    if (before == nullptr || !(*before == m.value)) {
      events.push_back(json::Object{{"op", "attach"}, {"id", id}, {"attid", m.key}});
    }
  }
  for (const json::Member& m : old) {
    if (!now.contains(m.key.view())) {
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
