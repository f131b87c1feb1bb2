// The differences between two versions of a held notebook, by cell id.
#include <gtest/gtest.h>
#include <platform/json.hpp>

#include "notebooks/watch.hpp"
#include "support/json_text.hpp"

namespace tolvar::test_support {
namespace {

namespace json = platform::json;

// A notebook of code cells with these ids, each with the source "s".
json::Value nb_of(std::initializer_list<std::string_view> ids, std::string_view meta = "{}") {
  std::string text = "{\"metadata\":" + std::string(meta) + ",\"cells\":[";
  bool first = true;
  for (auto id : ids) {
    if (!first) text += ",";
    first = false;
    text += R"({"id":")" + std::string(id) + R"(","cell_type":"code","source":"s"})";
  }
  return parsed(text + "]}");
}

// The events, each as "op id" (an add's id is its cell's, with its anchor).
std::vector<std::string> brief(const json::Array& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string op(e.find("op")->if_string()->view());
    if (op == "add") {
      op += " " + std::string(e.find("cell")->find("id")->if_string()->view());
      if (const auto* a = e.find("after")) op += " after " + std::string(a->if_string()->view());
      if (const auto* b = e.find("before")) op += " before " + std::string(b->if_string()->view());
    } else if (op == "meta") {
    } else {
      op += " " + std::string(e.find("id")->if_string()->view());
      if (const auto* a = e.find("attid")) op += " " + std::string(a->if_string()->view());
    }
    out.push_back(op);
  }
  return out;
}

TEST(WatchDifferences, ByIdAlongTheLongestCommonSubsequence) {
  struct Case {
    std::initializer_list<std::string_view> old_ids;
    std::initializer_list<std::string_view> new_ids;
    std::vector<std::string> events;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"a", "b", "c", "d"},
            {"b", "x", "c", "a"},
            {"delete a", "delete d", "add x after b", "add a after c"}},
           {{"a", "b"}, {"b", "a"}, {"delete a", "add a after b"}},
           {{"a", "b"}, {"n", "a", "b"}, {"add n before a"}},
           {{"a", "b"}, {}, {"delete a", "delete b"}},
           {{}, {"a", "b"}, {"add a", "add b after a"}},
           {{"a", "b", "c"}, {"a", "b", "c"}, {}},
           {{"a"}, {"x", "y"}, {"delete a", "add x", "add y after x"}},
       }) {
    auto old_nb = nb_of(c.old_ids);
    auto new_nb = nb_of(c.new_ids);
    EXPECT_EQ(brief(watch::differences(&old_nb, new_nb)), c.events);
  }
}

TEST(WatchDifferences, MetadataUpdatesAndAttachments) {
  // No held document: the metadata first, then every cell.
  auto fresh = nb_of({"a", "b"}, R"({"k":1,"attachments":{"a":{"x":{"image/png":"AA=="}}}})");
  auto all = watch::differences(nullptr, fresh);
  EXPECT_EQ(brief(all), (std::vector<std::string>{"meta", "add a", "attach a x", "add b after a"}));
  EXPECT_EQ(*all[0].find("metadata"), parsed(R"({"k":1})"));

  // Metadata equal in any member order; a changed cell is one update with the whole cell.
  auto old_nb = parsed(
      R"({"metadata":{"a":1,"b":2},"cells":[{"id":"m","cell_type":"markdown","source":"t",)"
      R"("attachments":{"p":{"image/png":"AA=="}}},{"id":"c","cell_type":"code","outputs":[]}]})");
  auto new_nb = parsed(
      R"({"metadata":{"b":2,"a":1},"cells":[{"cell_type":"markdown","source":"t","id":"m",)"
      R"("attachments":{"p":{"image/png":"BB=="}}},{"id":"c","cell_type":"code","outputs":[1]}]})");
  auto events = watch::differences(&old_nb, new_nb);
  EXPECT_EQ(brief(events), (std::vector<std::string>{"attach m p", "update c"}));
  EXPECT_EQ(*events[1].find("outputs"), parsed("[1]"));
}

TEST(WatchDifferences, AMiddleTooLargeForTheTableIsDeletedAndAddedWhole) {
  // p and s are kept without a table; "k" would be kept in the middle, but not past the cap.
  auto old_nb = nb_of({"p", "x1", "k", "x2", "s"});
  auto new_nb = nb_of({"p", "y1", "k", "y2", "s"});
  EXPECT_EQ(
      brief(watch::differences(&old_nb, new_nb)),
      (std::vector<std::string>{"delete x1", "delete x2", "add y1 after p", "add y2 after k"}));
  EXPECT_EQ(brief(watch::differences(&old_nb, new_nb, 15)),
            (std::vector<std::string>{"delete x1", "delete k", "delete x2", "add y1 after p",
                                      "add k after y1", "add y2 after k"}));
}

}  // namespace
}  // namespace tolvar::test_support
