#include "kernels/capture.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <platform/json_text.hpp>

#include "notebooks/cells.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::mux {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 7> captured_types = {
    "display_data",   "clear_output",       "error", "stream", "execute_input",
    "execute_result", "update_display_data"};

// A member of the message content; none when the content is no object or lacks it.
const json::Value* member(const json::Value& content, std::string_view key) {
  const json::Object* o = content.if_object();
  return o != nullptr ? o->find(key) : nullptr;
}

json::Value copy_or(const json::Value* v, json::Value absent) {
  return v != nullptr ? *v : std::move(absent);
}

// The display id of a display message: its content's "transient"."display_id" when a text.
const json::String* display_id(const json::Value& content) {
  const json::Value* transient = member(content, "transient");
  const json::Value* id = transient != nullptr ? transient->find("display_id") : nullptr;
  return id != nullptr ? id->if_string() : nullptr;
}

bool is_display(std::string_view type) {
  return type == "display_data" || type == "update_display_data";
}

// The nbformat output an iopub message of `type` stands for.
json::Value output_of(std::string_view type, const json::Value& content) {
  json::Object out;
  if (is_display(type)) {
    out.push_back("output_type", "display_data");
    out.push_back("data", copy_or(member(content, "data"), json::Value::object()));
    json::Value& meta =
        out.push_back("metadata", copy_or(member(content, "metadata"), json::Value::object()));
    // The marker by which a later update finds this output. Metadata of another kind than an
    // object or null cannot carry it; the output is kept without it.
    if (const json::String* id = display_id(content)) {
      if (meta.is_null()) meta = json::Value::object();
      if (json::Object* m = meta.if_object()) m->set("did", *id);
    }
  } else if (type == "execute_result") {
    out.push_back("output_type", "execute_result");
    out.push_back("data", copy_or(member(content, "data"), json::Value::object()));
    out.push_back("metadata", copy_or(member(content, "metadata"), json::Value::object()));
    out.push_back("execution_count", copy_or(member(content, "execution_count"), nullptr));
  } else if (type == "stream") {
    out.push_back("output_type", "stream");
    out.push_back("name", copy_or(member(content, "name"), nullptr));
    out.push_back("text", copy_or(member(content, "text"), nullptr));
  } else {
    out.push_back("output_type", "error");
    out.push_back("ename", copy_or(member(content, "ename"), nullptr));
    out.push_back("evalue", copy_or(member(content, "evalue"), nullptr));
    out.push_back("traceback", copy_or(member(content, "traceback"), json::Value::array()));
  }
  return out;
}

// Appends a stream to the cell's last output when that is a stream of the same name; whether
// it did.
bool merge_stream(json::Array& outputs, const json::Value& content) {
  if (outputs.empty()) return false;
  json::Object* last = outputs.back().if_object();
  if (last == nullptr) return false;
  const json::Value* kind = last->find("output_type");
  if (kind == nullptr || !kind->is_string() || *kind->if_string() != "stream") return false;
  const json::Value* name = last->find("name");
  const json::Value* wanted = member(content, "name");
  const json::Value null;
  if (!(*(name != nullptr ? name : &null) == *(wanted != nullptr ? wanted : &null))) return false;
  // Appended in place: a flood of lines into one cell costs the size of the lines, and a text
  // kept as an array is joined once, by its first merge.
  json::Value& text = (*last)["text"];
  if (!text.is_string()) text = cells::text_str(&text);
  const json::Value* more = member(content, "text");
  if (more != nullptr && more->is_string()) {
    json::append(*text.if_string(), more->if_string()->view());
  } else {
    json::append(*text.if_string(), cells::text_str(more));
  }
  return true;
}

// Puts an update in the place of every output of the notebook that carries its display id, in
// whichever cell: a display is updated where it is shown, and an update of none shows nothing.
// Whether any was replaced.
bool place_update(json::Value& nb, const json::Value& content, const json::Value& output) {
  const json::String* id = display_id(content);
  json::Value* cells = nb.find("cells");
  if (id == nullptr || cells == nullptr || !cells->is_array()) return false;
  bool placed = false;
  for (json::Value& cell : *cells->if_array()) {
    const json::Value* type = cell.find("cell_type");
    if (type == nullptr || !type->is_string() || *type->if_string() != "code") continue;
    json::Value* outputs = cell.find("outputs");
    if (outputs == nullptr || !outputs->is_array()) continue;
    for (json::Value& existing : *outputs->if_array()) {
      const json::Value* meta = existing.find("metadata");
      const json::Value* did = meta != nullptr ? meta->find("did") : nullptr;
      if (did != nullptr && did->is_string() && *did->if_string() == id->view()) {
        existing = output;
        placed = true;
      }
    }
  }
  return placed;
}

// The cell whose "id" is `cell_id`, the first in document order.
json::Object* find_cell(json::Value& nb, std::string_view cell_id) {
  json::Value* cells = nb.find("cells");
  if (cells == nullptr || !cells->is_array()) return nullptr;
  const json::Array& all = *std::as_const(*cells).if_array();
  auto it = std::find_if(all.begin(), all.end(), [&](const json::Value& c) {
    const json::Value* id = c.find("id");
    return id != nullptr && id->is_string() && *id->if_string() == cell_id;
  });
  if (it == all.end()) return nullptr;
  return (*cells->if_array())[static_cast<std::size_t>(it - all.begin())].if_object();
}

}  // namespace

bool is_captured(std::string_view msg_type) {
  return std::find(captured_types.begin(), captured_types.end(), msg_type) != captured_types.end();
}

bool apply_output(watch::NbIndex& held, std::string_view cell_id, const session::Msg& msg) {
  const std::string type = msg.msg.msg_type();
  if (!held.nb || !is_captured(type)) return false;
  json::Object* cell = find_cell(*held.nb, cell_id);
  if (cell == nullptr) return false;
  const json::Value* cell_type = cell->find("cell_type");
  if (cell_type == nullptr || !cell_type->is_string() || *cell_type->if_string() != "code") {
    return false;
  }
  const json::Value& content = msg.msg.content;
  const std::string id(cell_id);

  if (type == "update_display_data") {
    // Leaves its own cell's pending clear alone: it adds no output there.
    if (!place_update(*held.nb, content, output_of(type, content))) return false;
  } else if (type == "execute_input") {
    cell->set("outputs", json::Value::array());
    cell->set("execution_count", copy_or(member(content, "execution_count"), nullptr));
    held.clears.erase(id);
  } else if (type == "clear_output") {
    const json::Value* wait = member(content, "wait");
    if (wait != nullptr && wait->as_bool() == std::optional<bool>(true)) {
      held.clears.insert(id);
    } else {
      cell->set("outputs", json::Value::array());
    }
  } else {
    if (held.clears.erase(id) > 0) cell->set("outputs", json::Value::array());
    json::Value output = output_of(type, content);
    json::Value& outputs = (*cell)["outputs"];
    if (!outputs.is_array()) outputs = json::Value::array();
    json::Array& list = *outputs.if_array();
    if (type == "stream") {
      if (!merge_stream(list, content)) list.push_back(std::move(output));
    } else {
      list.push_back(std::move(output));
    }
  }
  held.dirty = true;
  return true;
}

}  // namespace tolvar::mux
