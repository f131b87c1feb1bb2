// Taking a changed file into a held notebook cell by cell, against the version both stem from.
#include "notebooks/merge.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <platform/json.hpp>

#include "support/json_text.hpp"

namespace tolvar::test_support {
namespace {

namespace json = platform::json;
using watch::fingerprint;
using watch::merge;

// "a:1 b:2": code cells with these ids and sources; "|" then the metadata's JSON.
json::Value nb_of(std::string_view spec) {
  std::string cells_part(spec.substr(0, spec.find('|')));
  const std::string meta = spec.find('|') == std::string_view::npos
                               ? "{}"
                               : std::string(spec.substr(spec.find('|') + 1));
  std::string text = R"({"nbformat":4,"nbformat_minor":5,"metadata":)" + meta + R"(,"cells":[)";
  std::istringstream words(cells_part);
  std::string word;
  bool first = true;
  while (words >> word) {
    const auto colon = word.find(':');
    text += (first ? "" : ",") + std::string(R"({"cell_type":"code","id":")") +
            word.substr(0, colon) + R"(","source":")" + word.substr(colon + 1) + R"("})";
    first = false;
  }
  return parsed(text + "]}");
}

std::string cells_of(const json::Value& nb) {
  std::string out;
  for (const json::Value& c : *nb.find("cells")->if_array()) {
    out += (out.empty() ? "" : " ") + std::string(*c.find("id")->as_string()) + ":" +
           std::string(*c.find("source")->as_string());
  }
  return out;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

TEST(WatchMerge, EachCellFromTheSideThatChangedItTheFileWhenBothDid) {
  struct Case {
    std::string_view base, held, file;
    std::string_view cells;     // the result
    std::string_view replaced;  // whose held changes gave way
    bool differs;               // from the file
  };
  const Case cases[] = {
      // Nothing held since the save: the file as it is.
      {"a:1 b:2", "a:1 b:2", "a:1 b:3", "a:1 b:3", "", false},
      // The running cell's outputs and the editor's change of another cell.
      {"a:1 b:2", "a:9 b:2", "a:1 b:3", "a:9 b:3", "", true},
      {"a:1 b:2", "a:9 b:2", "a:1 b:2", "a:9 b:2", "", true},
      // Changed alike on both sides; changed apart.
      {"a:1 b:2", "a:1 b:3", "a:1 b:3", "a:1 b:3", "", false},
      {"a:1 b:2", "a:1 b:4", "a:1 b:3", "a:1 b:3", "b", false},
      // The file kept the order: cells added or deleted in memory stay so, unless the file
      // changed a cell memory deleted, which comes back where the file has it.
      {"a:1 b:2", "a:1 x:7 b:2", "a:1 b:3", "a:1 x:7 b:3", "", true},
      {"a:1 b:2 c:3", "b:2 c:3", "a:1 b:2 c:4", "b:2 c:4", "", true},
      {"a:1 b:2 c:3", "a:1 c:3", "a:1 b:5 c:3", "a:1 b:5 c:3", "b", false},
      {"a:1 b:2", "b:2", "a:5 b:2", "a:5 b:2", "a", false},
      // The file changed the order: it wins, with held changes for the cells still there.
      {"a:1 b:2", "a:9 b:2", "b:2 a:1", "b:2 a:9", "", true},
      {"a:1 b:2", "a:1 b:9", "a:1", "a:1", "b", false},
      {"a:1 b:2", "a:1 x:7 b:2", "a:1 b:2 y:8", "a:1 b:2 y:8", "x", false},
      {"a:1 b:2", "b:2", "b:2 a:1 y:8", "b:2 a:1 y:8", "a", false},
      {"a:1 b:2", "a:1 b:2", "y:8", "y:8", "", false},
  };
  for (const Case& c : cases) {
    const json::Value file = nb_of(c.file);
    auto merged = merge(fingerprint(nb_of(c.base)), nb_of(c.held), file, fingerprint(file));
    const std::string at =
        std::string(c.base) + " / " + std::string(c.held) + " / " + std::string(c.file);
    EXPECT_EQ(cells_of(merged.nb), c.cells) << at;
    EXPECT_EQ(joined(merged.replaced), c.replaced) << at;
    EXPECT_EQ(merged.differs, c.differs) << at;
    EXPECT_FALSE(merged.meta_replaced) << at;
    // What the result is the file's version of, it equals it; the rest it is not.
    EXPECT_EQ(merged.nb == file, !c.differs) << at;
  }
}

TEST(WatchMerge, MetadataAndAttachmentEntriesGoWithTheSideThatChangedThem) {
  struct Case {
    std::string_view base, held, file;
    std::string_view meta;  // the result's metadata
    bool meta_replaced;
  };
  const Case cases[] = {
      {"a:1|{\"k\":1}", "a:1|{\"k\":2}", "a:1|{\"k\":1}", R"({"k":2})", false},
      {"a:1|{\"k\":1}", "a:1|{\"k\":1}", "a:1|{\"k\":3}", R"({"k":3})", false},
      {"a:1|{\"k\":1}", "a:1|{\"k\":2}", "a:1|{\"k\":3}", R"({"k":3})", true},
      // The attachment store is no part of the metadata: an entry goes with its cell.
      {R"(a:1|{"k":1})", R"(a:1|{"k":1,"attachments":{"a":{"p":{"t":"x"}}}})", R"(a:1|{"k":2})",
       R"({"k":2,"attachments":{"a":{"p":{"t":"x"}}}})", false},
      {R"(a:1|{"k":1,"attachments":{"a":{"p":{"t":"x"}}}})",
       R"(a:1|{"k":2,"attachments":{"a":{"p":{"t":"x"}}}})", R"(a:1|{"k":1})", R"({"k":2})", false},
  };
  for (const Case& c : cases) {
    const json::Value file = nb_of(c.file);
    auto merged = merge(fingerprint(nb_of(c.base)), nb_of(c.held), file, fingerprint(file));
    const std::string at =
        std::string(c.base) + " / " + std::string(c.held) + " / " + std::string(c.file);
    EXPECT_EQ(*merged.nb.find("metadata"), parsed(c.meta)) << at;
    EXPECT_EQ(merged.meta_replaced, c.meta_replaced) << at;
    EXPECT_TRUE(merged.replaced.empty()) << at;
  }
}

TEST(WatchFingerprint, EqualAsJsonHashesAlikeAndEveryChangeCounts) {
  const auto cell_hash = [](std::string_view cell) {
    return fingerprint(parsed(R"({"cells":[)" + std::string(cell) + "]}")).cells.at("a");
  };
  const std::string_view cell = R"({"id":"a","n":1.5,"o":{"x":[1,"t",null,true]},"z":0})";
  EXPECT_EQ(cell_hash(cell), cell_hash(R"({"z":0,"o":{"x":[1,"t",null,true]},"n":1.50,"id":"a"})"));
  for (std::string_view other : {
           R"({"id":"a","n":1.5,"o":{"x":[1,"t",null,false]},"z":0})",
           R"({"id":"a","n":1.5,"o":{"x":["t",1,null,true]},"z":0})",
           R"({"id":"a","n":1.5,"o":{"y":[1,"t",null,true]},"z":0})",
           R"({"id":"a","n":1.5,"o":{"x":[1,"t",null,true]},"z":0.0})",
           R"({"id":"a","n":1.5,"o":{"x":[1,"t",null,true]}})",
           R"({"id":"a","n":"1.5","o":{"x":[1,"t",null,true]},"z":0})",
       }) {
    EXPECT_NE(cell_hash(cell), cell_hash(other)) << other;
  }
  // Only the store's entry of the cell's own id counts for it.
  const auto with_store = [](std::string_view store) {
    return fingerprint(parsed(R"({"metadata":{"attachments":)" + std::string(store) +
                              R"(},"cells":[{"id":"a"}]})"));
  };
  EXPECT_EQ(with_store(R"({"b":{"p":{}}})").cells, with_store("{}").cells);
  EXPECT_NE(with_store(R"({"a":{"p":{}}})").cells, with_store("{}").cells);
  EXPECT_EQ(with_store(R"({"a":{"p":{}}})").rest, with_store("{}").rest);
}

}  // namespace
}  // namespace tolvar::test_support
