#include "notebooks/cells.hpp"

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

}  // namespace tolvar::cells
