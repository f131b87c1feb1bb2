// libFuzzer target: any bytes through the JSON reader; whatever it accepts must survive both
// writers and read back equal.
#include <platform/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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
  return 0;
}
