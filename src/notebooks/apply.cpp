// Cell-operation batches on the watcher's notebooks, and the broadcast of their changes.
#include <platform/file.hpp>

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

void NbIndex::announce(const std::string& rel, json::Array events) {
  for (json::Value& event : events) {
    json::Object* e = event.if_object();
    if (e == nullptr) continue;
    const json::Value* op = e->find("op");
    const std::string_view kind = op != nullptr && op->is_string() ? op->if_string()->view() : "";
    json::Value* target = kind == "add" ? e->find("cell") : kind == "update" ? &event : nullptr;
    if (target == nullptr || !target->is_object()) continue;
    if (nb) {
      json::Object counted = tokens::cell(*target, cells::stored_atts(*nb, *target));
      target->if_object()->set("tokens", std::move(counted));
    }
    (void)target->if_object()->remove("attachments");
  }
  auto bound = mux.lock();
  if (!bound) return;
  json::Object content{{"path", rel}, {"ops", std::move(events)}};
  const session::Msg msg{bound->message("cell_ops", std::move(content)), "cells"};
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
    // Even after a failing op: what the ops before it did is kept.
    auto written = files::atomic_write(*abs, text);
    if (!written) return Error(500, written.error().message());
  }
  if (!done) return Error(400, std::move(done.error().message));
  return added;
}

}  // namespace tolvar::watch
