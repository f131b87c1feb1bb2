// libFuzzer target: any bytes through the JSON reader; whatever it accepts must survive both
// writers and read back equal, and take changes as a copy of it does.
#include "../platform/tests/json/change.hpp"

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
    json::testing::change(*v, pick, kept_parsed);
    json::testing::change(copy, pick, kept_copy);
    if (!(*v == copy)) {
      std::fprintf(stderr, "a parsed document and its copy differ after the same change\n");
      std::abort();
    }
  }
  if (kept_parsed != kept_copy) std::abort();
  if (size % 2 == 0) *v = json::Value();  // the document goes before the parts taken out
  return 0;
}
