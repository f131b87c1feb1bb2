// libFuzzer target: any bytes through the JSON reader; whatever it accepts must survive both
// writers and read back equal, and take changes as a copy of it does.
#include <platform/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace json = platform::json;

namespace {

void round_trip(const json::Value& v, const std::string& text, const char* writer) {
  auto again = json::parse(text);
  if (!again) {
    std::fprintf(stderr, "%s output does not parse: %s\n%s\n", writer,
                 again.error().to_string().c_str(), text.c_str());
    std::abort();
  }
  if (!(*again == v)) {
    std::fprintf(stderr, "%s output reads back different:\n%s\n", writer, text.c_str());
    std::abort();
  }
}

// Changes `v` along a path picked by `pick`: the same change on a parsed document and on a copy
// of it (which owns its storage) must leave them equal, and both must come apart cleanly.
void change(json::Value& v, unsigned pick, std::vector<json::Value>& kept) {
  json::Value* at = &v;
  for (int step = 0; step < 3; ++step, pick /= 7) {
    if (json::Array* a = at->if_array(); a && !a->empty())
      at = &(*a)[pick % a->size()];
    else if (json::Object* o = at->if_object(); o && !o->empty())
      at = &(*o)[pick % o->size()].value;
  }
  switch (pick % 6) {
    case 0:
      *at = json::Value("a text long enough to need a block of its own");
      break;
    case 1:
      if (at->is_array() || at->is_null()) at->push_back(json::Value(std::string(40, 'x')));
      break;
    case 2:
      if (json::Object* o = at->if_object(); o && !o->empty()) o->remove((*o)[0].key.view());
      break;
    case 3:
      if (json::Array* a = at->if_array(); a && !a->empty()) a->erase(a->begin());
      break;
    case 4:
      kept.push_back(std::move(*at));
      break;
    default: {
      json::Value dropped = std::move(*at);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(input);
  if (!v) return 0;
  round_trip(*v, json::to_string(*v), "to_string");
  round_trip(*v, json::to_notebook_text(*v), "to_notebook_text");
  if (!v->is_array() && !v->is_object()) return 0;
  json::Value copy = *v;
  std::vector<json::Value> kept_parsed, kept_copy;
  for (std::size_t i = 0; i + 1 < size && i < 8; ++i) {
    const unsigned pick = data[i] * 251u + data[size - 1 - i];
    change(*v, pick, kept_parsed);
    change(copy, pick, kept_copy);
    if (!(*v == copy)) {
      std::fprintf(stderr, "a parsed document and its copy differ after the same change\n");
      std::abort();
    }
  }
  if (kept_parsed != kept_copy) std::abort();
  if (size % 2 == 0) *v = json::Value();  // the document goes before the parts taken out
  return 0;
}
