// libFuzzer target: batches of cell ops, as a client posts them, applied to a small notebook with
// code and markdown cells, an attachment store and a duplicate id. Whatever the batch, the
// notebook keeps its shape; a result whose text would pass the bounds is refused whole and
// leaves the notebook as it was; any other result is written and reads back as a notebook equal
// to it. The size bound is small here so that short inputs reach it.
#include "notebooks/cells.hpp"
#include "notebooks/ops.hpp"

#include <platform/json.hpp>
#include <platform/json_bounded.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = platform::json;

constexpr std::string_view start = R"({"cells":[
 {"id":"a","cell_type":"code","source":"x","metadata":{"k":{"j":1}},"outputs":[],"execution_count":1},
 {"id":"m","cell_type":"markdown","source":"# h","metadata":{},"attachments":{"p":{"image/png":"AA=="}}},
 {"id":"a","cell_type":"raw","source":"dup","metadata":{}},
 {"id":"r","cell_type":"raw","source":["l1\n","l2"]}],
 "metadata":{"kernelspec":{"name":"k"},"attachments":{"a":{"q":{"text/plain":"Qg=="}}}},
 "nbformat":4,"nbformat_minor":5})";

constexpr json::TextBounds bounds{.max_depth = 512, .max_size = 1 << 16};

void check(bool ok) {
  if (!ok) std::abort();
}

void shaped(const json::Value& nb) {
  const json::Value* cells = nb.find("cells");
  check(cells != nullptr && cells->is_array());
  for (const json::Value& c : *cells->if_array()) check(c.is_object());
  const json::Value* meta = nb.find("metadata");
  check(meta != nullptr && meta->is_object());
  const json::Value* store = meta->find("attachments");
  check(store == nullptr || (store->is_object() && !store->if_object()->empty()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The body reader's own limits: what it refuses never reaches a batch.
  auto body = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body || !body->is_array()) return 0;
  const std::vector<json::Value> ops(body->if_array()->begin(), body->if_array()->end());

  json::Value nb = *json::parse(start);
  const std::string before = json::to_string(nb);
  std::vector<std::string> added;
  json::Array events;
  std::string text;
  bool refused = false;
  auto done = tolvar::cells::apply(
      nb, ops, added, events, [&](const json::Value& made) -> std::optional<std::string> {
        text.clear();
        if (json::write_pretty_bounded(&text, made, bounds) == json::Bounded::fits)
          return std::nullopt;
        refused = true;
        return "unreadable";
      });
  if (refused) {
    check(!done && events.empty() && added.empty());
    check(json::to_string(nb) == before);
    return 0;
  }
  shaped(nb);
  if (events.empty()) return 0;
  check(text.size() <= bounds.max_size);
  auto back = tolvar::cells::parse_notebook(text);
  check(back.has_value() && *back == nb);
  return 0;
}
