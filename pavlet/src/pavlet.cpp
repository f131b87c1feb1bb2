#include "pavlet/pavlet.hpp"

#include <algorithm>

namespace pavlet {

std::string Pavlet::full_name() const {
  std::string out;
  out.reserve(module.size() + 2 + name.size());
  out.append(module).append("::").append(name);
  return out;
}

std::string Pavlet::summary() const {
  std::string_view para = doc.substr(0, doc.find("\n\n"));
  std::string out;
  bool first = true;
  while (!para.empty()) {
    std::size_t nl = para.find('\n');
    std::string_view line = para.substr(0, nl);
    para = nl == std::string_view::npos ? std::string_view() : para.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += ' ';
    out.append(line);
    first = false;
  }
  return out;
}

void Registry::add(const Pavlet& record) {
  records_.push_back(&record);
}

std::vector<const Pavlet*> Registry::records() const {
  return {records_.rbegin(), records_.rend()};
}

std::vector<const Pavlet*> all(const Registry& from) {
  std::vector<const Pavlet*> out = from.records();
  std::stable_sort(out.begin(), out.end(), [](const Pavlet* a, const Pavlet* b) {
    if (a->module != b->module) return a->module < b->module;
    return a->name < b->name;
  });
  return out;
}

const Pavlet* find(std::string_view name, const Registry& from) {
  std::vector<const Pavlet*> records = all(from);
  for (const Pavlet* p : records) {
    if (p->full_name() == name) return p;
  }
  std::string suffix = "::";
  suffix += name;
  const Pavlet* found = nullptr;
  for (const Pavlet* p : records) {
    bool candidate = p->name == name || p->full_name().ends_with(suffix);
    if (!candidate) continue;
    if (found != nullptr) return nullptr;
    found = p;
  }
  return found;
}

}  // namespace pavlet
