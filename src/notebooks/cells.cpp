#include "notebooks/cells.hpp"

#include <algorithm>

namespace tolvar::cells {

std::string text_str(const platform::json::Value* value) {
  if (value == nullptr) return {};
  if (const auto* s = value->if_string()) return std::string(s->view());
  std::string out;
  if (const auto* items = value->if_array()) {
    for (const auto& item : *items) {
      if (const auto* s = item.if_string()) out.append(s->view());
    }
  }
  return out;
}

std::optional<std::size_t> find_cell(const platform::json::Array& cells, std::string_view id) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const platform::json::Value* v = cells[i].find("id");
    if (v != nullptr && v->is_string() && v->if_string()->view() == id) return i;
  }
  return std::nullopt;
}

std::optional<platform::json::Value> parse_notebook(std::string_view bytes) {
  auto doc = platform::json::parse(bytes);
  if (!doc) return std::nullopt;
  const platform::json::Value* cells = doc->find("cells");
  const platform::json::Array* list = cells != nullptr ? cells->if_array() : nullptr;
  if (list == nullptr ||
      !std::all_of(list->begin(), list->end(),
                   [](const platform::json::Value& c) { return c.is_object(); })) {
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace tolvar::cells
