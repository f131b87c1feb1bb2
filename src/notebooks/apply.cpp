// Cell-operation batches on the watcher's notebooks, and the broadcast of their changes.
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <platform/file.hpp>
#include <platform/json_bounded.hpp>

#include "files/files.hpp"
#include "kernels/mux.hpp"
#include "kernels/session.hpp"
#include "notebooks/cells.hpp"
#include "notebooks/ops.hpp"
#include "notebooks/tokens.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::watch {

namespace json = platform::json;

namespace {

constexpr std::string_view not_a_notebook = "cannot parse as a notebook";

}  // namespace

namespace {

// The cell an "add" event carries, or the "update" event itself: what announcing completes.
json::Value* target_of(json::Value& event) {
  const json::Value* op = event.find("op");
  const std::string_view kind = op != nullptr && op->is_string() ? op->if_string()->view() : "";
  json::Value* target = kind == "add" ? event.find("cell") : kind == "update" ? &event : nullptr;
  return target != nullptr && target->is_object() ? target : nullptr;
}

// The most the token counts add to a cell's text: `,"tokens":` and three counts at their longest.
constexpr std::size_t tokens_room = 128;

// How long the event's text is once its target has lost "attachments" and gained "tokens" (when
// `counted`), at most: counted no further than past `limit`.
std::size_t sent_size(const json::Value& event, const json::Value& target, bool counted,
                      std::size_t limit) {
  std::size_t stripped = 0;
  if (const json::Value* atts = target.find("attachments")) {
    // The key with its quotes and colon, the value, and a comma when another member stays.
    stripped = 14 + json::compact_size(*atts) + (target.if_object()->size() > 1 ? 1 : 0);
  }
  const std::size_t size = json::compact_size(event, limit + stripped);
  return size - std::min(size, stripped) + (counted ? tokens_room : 0);
}

// The short stand-in of an add or update too long to send: the cell's id (and an add's anchors),
// for the client to read the cell through the cells routes. None for a cell without a string id.
std::optional<json::Value> reload_of(const json::Value& event, const json::Value& target) {
  const json::Value* id = target.find("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  json::Object out{{"op", "reload"}, {"id", *id}};
  if (&target != &event) {
    for (std::string_view anchor : {"after", "before"}) {
      const json::Value* at = event.find(anchor);
      if (at != nullptr && !at->is_null()) out.push_back(anchor, *at);
    }
  }
  return json::Value(std::move(out));
}

}  // namespace

void shape_events(json::Array& events, const json::Value* nb, std::size_t room) {
  std::vector<std::size_t> sizes(events.size());
  std::size_t total = 2 + (events.empty() ? 0 : events.size() - 1);  // brackets and commas
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value* target = target_of(events[i]);
    sizes[i] = target != nullptr ? sent_size(events[i], *target, nb != nullptr, room)
                                 : json::compact_size(events[i], room);
    total += sizes[i];
  }
  if (total > room) {
    // The longest cells go first, so that as many as can be are sent whole.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (target_of(events[i]) != nullptr) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    for (const std::size_t i : order) {
      if (total <= room) break;
      auto stand_in = reload_of(events[i], *target_of(events[i]));
      if (!stand_in) continue;
      const std::size_t size = json::compact_size(*stand_in);
      if (size >= sizes[i]) continue;
      total -= sizes[i] - size;
      events[i] = std::move(*stand_in);
    }
    if (total > room) {
      // Even the stand-ins are too many: the client reads the whole notebook again.
      events.clear();
      events.emplace_back(json::Object{{"op", "reload"}});
      return;
    }
  }
  for (json::Value& event : events) {
    json::Value* target = target_of(event);
    if (target == nullptr) continue;
    if (nb != nullptr) {
      json::Object counted = tokens::cell(*target, cells::stored_atts(*nb, *target));
      target->if_object()->set("tokens", std::move(counted));
    }
    (void)target->if_object()->remove("attachments");
  }
}

void NbIndex::announce(const std::string& rel, json::Array events) {
  auto bound = mux.lock();
  if (!bound) return;
  session::Msg msg{bound->message("cell_ops", json::Object{{"path", rel}, {"ops", json::Array{}}}),
                   "cells"};
  // What the message takes besides its events, whose "[]" it holds already.
  const std::size_t frame = session::to_frame(msg).data.size();
  const std::size_t cap = mux::ClientQueue::soft_bytes;
  shape_events(events, nb ? &*nb : nullptr, cap > frame - 2 ? cap - (frame - 2) : 0);
  *msg.msg.content.find("ops") = std::move(events);
  bound->broadcast_frame(session::to_frame(msg));
}

Result<std::vector<std::string>> Watch::apply_cells_locked(const MapLock& held,
                                                           const std::string& rel,
                                                           const std::vector<json::Value>& ops) {
  std::vector<std::string> added;
  json::Array events;
  if (auto it = held.map().find(rel); it != held.map().end()) {
    NbIndex& entry = it->second;
    if (!entry.nb) return Error(409, std::string(not_a_notebook));
    bool refused_whole = false;
    const auto check = [&refused_whole](const json::Value& nb) {
      auto refused = cells::stored_text(nb, nullptr);
      refused_whole = refused.has_value();
      return refused;
    };
    auto done = cells::apply(*entry.nb, ops, added, events, check);
    // Refused for what outputs had made of the notebook before the batch, not for the batch:
    // once those are dropped, as its next save would, the batch is tried again.
    if (refused_whole && cells::stored_text(*entry.nb, nullptr) && entry.fit(rel)) {
      kick(rel);
      done = cells::apply(*entry.nb, ops, added, events, check);
    }
    if (!events.empty()) {
      entry.dirty = true;
      entry.announce(rel, std::move(events));
      kick(rel);
    }
    if (!done) return Error(400, std::move(done.error().message));
    return added;
  }
  auto abs = files::resolve(root_, rel);
  if (!abs) return Error(400, abs.error().message());
  auto bytes = platform::read_file(*abs);
  if (!bytes) return Error(404, bytes.error().message());
  auto doc = cells::parse_notebook(*bytes);
  if (!doc) return Error(409, std::string(not_a_notebook));
  std::string text;  // written by the check, once the batch has made a change
  auto done = cells::apply(*doc, ops, added, events, [&text](const json::Value& nb) {
    return cells::stored_text(nb, &text);
  });
  if (!events.empty()) {
    // A cell the batch gave an id makes an older notebook one of the version with ids.
    if (cells::ids_version(*doc)) {
      text.clear();
      if (auto refused = cells::stored_text(*doc, &text)) return Error(400, std::move(*refused));
    }
    // Even after a failing op: what the ops before it did is kept.
    auto written = files::atomic_write(*abs, text);
    if (!written) return Error(500, written.error().message());
  }
  if (!done) return Error(400, std::move(done.error().message));
  return added;
}

}  // namespace tolvar::watch
