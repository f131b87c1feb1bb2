// The shell's pure pieces: the priority of a request, the order of the queue, the required
// fields and the quoting of subshell ids.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkin/engine.hpp"

namespace {

namespace json = platform::json;
namespace engine = velkin::engine;

velkin::wire::Message message(std::string_view msg_type, std::string_view content,
                              std::string_view metadata = "{}") {
  velkin::wire::Session wire("k", "kernel");
  auto msg = wire.message(msg_type, json::parse(content).value());
  msg.metadata = *json::parse(metadata).value().if_object();
  return msg;
}

TEST(Priority, OnlyFiniteNumbersCount) {
  struct Case {
    std::string metadata;
    double want;
  };
  const Case cases[] = {
      {"{}", 0},
      {R"({"priority": 5})", 5},
      {R"({"priority": -1})", -1},
      {R"({"priority": 0.5})", 0.5},
      {R"({"priority": 1e3})", 1000},
      {R"({"priority": "9"})", 0},
      {R"({"priority": true})", 0},
      {R"({"priority": null})", 0},
      {R"({"priority": [1]})", 0},
      {R"({"priority": 1e999})", 0},
      {R"({"priority": -1e999})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::request_priority(message("execute_request", "{}", c.metadata)), c.want)
        << c.metadata;
  }
}

// Served by descending priority, then first come first served.
TEST(Priority, HeapServesByPriorityThenArrival) {
  auto [tx, rx] = platform::async::channel<velkin::transport::SendRequest>(1);
  velkin::transport::ReplySink sink(tx);
  const std::vector<double> priorities = {1, 5, 5, 0, -1, 0, 5};
  std::vector<engine::QueueItem> heap;
  for (std::size_t i = 0; i < priorities.size(); ++i) {
    heap.push_back(engine::QueueItem{
        velkin::transport::Inbound{message("execute_request", "{}"), sink, {}}, priorities[i], i});
    std::push_heap(heap.begin(), heap.end());
  }
  std::vector<std::uint64_t> order;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    order.push_back(heap.back().seq);
    heap.pop_back();
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 6, 0, 3, 5, 4}));
}

TEST(RequiredFields, ByMessageType) {
  struct Case {
    std::string msg_type;
    std::string content;
    std::vector<std::string_view> missing;
  };
  const Case cases[] = {
      {"execute_request", "{}", {"code"}},
      {"execute_request", R"({"code": null})", {}},
      {"execute_request", R"({"code": 5})", {}},
      {"execute_request", "[]", {"code"}},
      {"complete_request", "{}", {"code", "cursor_pos"}},
      {"complete_request", R"({"cursor_pos": 1})", {"code"}},
      {"inspect_request", R"({"code": "x", "cursor_pos": null})", {}},
      {"inspect_request", R"("text")", {"code", "cursor_pos"}},
      {"is_complete_request", "{}", {"code"}},
      {"history_request", R"({"output": true})", {"hist_access_type"}},
      {"kernel_info_request", "{}", {}},
      {"comm_msg", "5", {}},
      {"", "{}", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::missing_fields(message(c.msg_type, c.content)), c.missing)
        << c.msg_type << " " << c.content;
  }
  auto no_type = message("execute_request", "{}");
  no_type.header.set("msg_type", json::Value(5));
  EXPECT_TRUE(engine::missing_fields(no_type).empty());
}

TEST(SubshellIds, QuotedAsStringLiterals) {
  struct Case {
    std::string id;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"x", R"("x")"},
      {"a b", R"("a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},  // NEL, a control character
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u{200b}b")"},             // zero-width space, a format character
      {"e\xcc\x81", R"("e\u{301}")"},  // a combining accent is shown apart
      {"é日😀", "\"é日😀\""},            // printable, kept as they are
      {"550e8400-e29b-41d4-a716-446655440000", R"("550e8400-e29b-41d4-a716-446655440000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::quoted_subshell_id(c.id), c.want) << c.want;
  }
}

}  // namespace
