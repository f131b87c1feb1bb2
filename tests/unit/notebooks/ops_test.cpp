// The cell-operation batch: the op reader's messages, each op's effect on the notebook, its
// events and added ids, the attachment store, and the helpers the watcher shares.
#include "notebooks/ops.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace tolvar::test_support {
namespace {

namespace json = platform::json;

struct Outcome {
  std::string nb;
  std::string events;
  std::vector<std::string> added;
  std::string error;  // empty on success
};

Outcome run(std::string_view nb_text, std::string_view ops_text) {
  json::Value nb = parsed(nb_text);
  json::Value ops = parsed(ops_text);
  std::vector<std::string> added;
  json::Array events;
  const json::Array& list = *ops.if_array();
  auto done = cells::apply(nb, std::vector<json::Value>(list.begin(), list.end()), added, events);
  return {json::to_string(nb), json::to_string(json::Value(std::move(events))), added,
          done ? std::string() : done.error().message};
}

struct Case {
  const char* what;
  const char* nb;
  const char* ops;
  const char* after;   // the notebook after the batch
  const char* events;  // the events of the batch
  const char* error;   // "" on success
};

// Cells keep their members in the order they were set; removals move the last member into the
// hole.
const Case cases[] = {
    {"an empty batch leaves an object metadata without a store", R"({"cells":[]})", "[]",
     R"({"cells":[],"metadata":{}})", "[]", ""},
    {"a store that is no object is dropped", R"({"cells":[],"metadata":{"attachments":5,"k":1}})",
     "[]", R"({"cells":[],"metadata":{"k":1}})", "[]", ""},
    {"a store entry of a gone cell survives",
     R"({"cells":[],"metadata":{"attachments":{"zz":{"p":{"image/png":"A"}}}}})", "[]",
     R"({"cells":[],"metadata":{"attachments":{"zz":{"p":{"image/png":"A"}}}}})", "[]", ""},
    {"add at start names the first cell", R"({"cells":[{"id":"a"}]})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw"},"at":"start"}])",
     R"({"cells":[{"id":"b","cell_type":"raw","source":"","metadata":{}},{"id":"a"}],"metadata":{}})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw","source":"","metadata":{}},"before":"a"}])",
     ""},
    {"add at start into an empty notebook has no anchor", R"({"cells":[]})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw"},"at":"start"}])",
     R"({"cells":[{"id":"b","cell_type":"raw","source":"","metadata":{}}],"metadata":{}})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw","source":"","metadata":{}}}])", ""},
    {"a dead after appends even with a live before", R"({"cells":[{"id":"a"},{"id":"c"}]})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw"},"after":"x","before":"a"}])",
     R"({"cells":[{"id":"a"},{"id":"c"},{"id":"b","cell_type":"raw","source":"","metadata":{}}],"metadata":{}})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw","source":"","metadata":{}}}])", ""},
    {"after wins over before; both are repeated", R"({"cells":[{"id":"a"},{"id":"c"}]})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw"},"before":"a","after":"a"}])",
     R"({"cells":[{"id":"a"},{"id":"b","cell_type":"raw","source":"","metadata":{}},{"id":"c"}],"metadata":{}})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw","source":"","metadata":{}},"after":"a","before":"a"}])",
     ""},
    {"a live before places before it", R"({"cells":[{"id":"a"},{"id":"c"}]})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw"},"before":"c","after":null}])",
     R"({"cells":[{"id":"a"},{"id":"b","cell_type":"raw","source":"","metadata":{}},{"id":"c"}],"metadata":{}})",
     R"([{"op":"add","cell":{"id":"b","cell_type":"raw","source":"","metadata":{}},"before":"c"}])",
     ""},
    {"an add of an existing id replaces it in place",
     R"({"cells":[{"id":"a","cell_type":"raw","source":"x","metadata":{"m":1}},{"id":"c"}]})",
     R"([{"op":"add","cell":{"id":"a","source":"y"},"at":"start"}])",
     R"({"cells":[{"id":"a","source":"y","cell_type":"code","metadata":{},"outputs":[],"execution_count":null},{"id":"c"}],"metadata":{}})",
     R"([{"id":"a","source":"y","cell_type":"code","metadata":{},"outputs":[],"execution_count":null,"op":"update"}])",
     ""},
    {"update sets an explicit null and keeps what it leaves out",
     R"({"cells":[{"id":"a","cell_type":"code","source":"","metadata":{},"outputs":[],"execution_count":3}]})",
     R"([{"op":"update","id":"a","source":"s"},{"op":"update","id":"a","execution_count":null}])",
     R"({"cells":[{"id":"a","cell_type":"code","source":"s","metadata":{},"outputs":[],"execution_count":null}],"metadata":{}})",
     R"([{"id":"a","cell_type":"code","source":"s","metadata":{},"outputs":[],"execution_count":null,"op":"update"}])",
     ""},
    {"update of a missing id appends with an add event", R"({"cells":[]})",
     R"([{"op":"update","id":"n","source":"s","metadata":null}])",
     R"({"cells":[{"id":"n","source":"s","metadata":null,"cell_type":"code","outputs":[],"execution_count":null}],"metadata":{}})",
     R"([{"op":"add","cell":{"id":"n","source":"s","metadata":null,"cell_type":"code","outputs":[],"execution_count":null}}])",
     ""},
    {"a code cell turned markdown takes its attachments from the store",
     R"({"cells":[{"id":"a","cell_type":"code","source":"","metadata":{},"outputs":[],"execution_count":null}],"metadata":{"attachments":{"a":{"p":{"image/png":"A"}}}}})",
     R"([{"op":"update","id":"a","cell_type":"markdown"}])",
     R"({"cells":[{"id":"a","cell_type":"markdown","source":"","metadata":{},"attachments":{"p":{"image/png":"A"}}}],"metadata":{}})",
     R"([{"id":"a","cell_type":"markdown","source":"","metadata":{},"attachments":{"p":{"image/png":"A"}},"op":"update"}])",
     ""},
    {"a markdown cell turned code hands its attachments to the store",
     R"({"cells":[{"id":"a","cell_type":"markdown","source":"","metadata":{},"attachments":{"p":{"image/png":"A"}}}]})",
     R"([{"op":"update","id":"a","cell_type":"code"}])",
     R"({"cells":[{"id":"a","cell_type":"code","source":"","metadata":{},"execution_count":null,"outputs":[]}],"metadata":{"attachments":{"a":{"p":{"image/png":"A"}}}}})",
     R"([{"id":"a","cell_type":"code","source":"","metadata":{},"execution_count":null,"outputs":[],"op":"update"}])",
     ""},
    {"an update of attachments to {} clears a code cell's store entry",
     R"({"cells":[{"id":"a","cell_type":"code","source":"","metadata":{},"outputs":[],"execution_count":null}],"metadata":{"attachments":{"a":{"p":{"image/png":"A"}}}}})",
     R"([{"op":"update","id":"a","attachments":{}}])",
     R"({"cells":[{"id":"a","cell_type":"code","source":"","metadata":{},"outputs":[],"execution_count":null}],"metadata":{}})",
     R"([{"id":"a","cell_type":"code","source":"","metadata":{},"outputs":[],"execution_count":null,"op":"update"},{"op":"detach","id":"a","attid":"p"}])",
     ""},
    {"a markdown cell's own map wins over a store entry",
     R"({"cells":[{"id":"a","cell_type":"markdown","source":"","metadata":{},"attachments":{"q":{"image/png":"B"}}}],"metadata":{"attachments":{"a":{"p":{"image/png":"A"}}}}})",
     R"([{"op":"update","id":"a","source":"x"}])",
     R"({"cells":[{"id":"a","cell_type":"markdown","source":"x","metadata":{},"attachments":{"q":{"image/png":"B"}}}],"metadata":{}})",
     R"([{"id":"a","cell_type":"markdown","source":"x","metadata":{},"attachments":{"q":{"image/png":"B"}},"op":"update"}])",
     ""},
    {"merge patches recursively; a missing id creates the cell",
     R"({"cells":[{"id":"a","cell_type":"raw","source":""}]})",
     R"([{"op":"merge","id":"a","metadata":{"x":{"y":1},"z":null}},{"op":"merge","id":"n","metadata":{"k":1,"d":null}}])",
     R"({"cells":[{"id":"a","cell_type":"raw","source":"","metadata":{"x":{"y":1}}},{"id":"n","metadata":{"k":1},"cell_type":"code","source":"","outputs":[],"execution_count":null}],"metadata":{}})",
     R"([{"id":"a","cell_type":"raw","source":"","metadata":{"x":{"y":1}},"op":"update"},{"op":"add","cell":{"id":"n","metadata":{"k":1},"cell_type":"code","source":"","outputs":[],"execution_count":null}}])",
     ""},
    {"toggle removes a key and the objects it empties, then sets it back",
     R"({"cells":[{"id":"a","metadata":{"a":{"b":false}}}]})",
     R"([{"op":"toggle","id":"a","key":["a","b"]},{"op":"toggle","id":"a","key":["a","b"],"value":"true"}])",
     R"({"cells":[{"id":"a","metadata":{"a":{"b":"true"}}}],"metadata":{}})",
     R"([{"id":"a","metadata":{"a":{"b":"true"}},"op":"update"}])", ""},
    // A cell changed again is told once, as it ends, in the place of its last change: a copy of
    // it for every op made a batch of small merges cost the cell's size for each.
    {"a cell changed again is told once, as it ends, where it last changed",
     R"({"cells":[{"id":"a","metadata":{}},{"id":"b","metadata":{}}],"metadata":{}})",
     R"([{"op":"merge","id":"a","metadata":{"n":1}},{"op":"meta","metadata":{"m":1}},
         {"op":"merge","id":"b","metadata":{"n":2}},{"op":"add","cell":{"id":"c","cell_type":"raw"},"after":"a"},
         {"op":"merge","id":"a","metadata":{"n":3}},{"op":"meta","metadata":{"m":4}},
         {"op":"merge","id":"b","metadata":{"n":5}},{"op":"delete","id":"b"}])",
     R"({"cells":[{"id":"a","metadata":{"n":3}},{"id":"c","cell_type":"raw","source":"","metadata":{}}],"metadata":{"m":4}})",
     R"([{"op":"add","cell":{"id":"c","cell_type":"raw","source":"","metadata":{}},"after":"a"},{"id":"a","metadata":{"n":3},"op":"update"},{"op":"meta","metadata":{"m":4}},{"id":"b","metadata":{"n":5},"op":"update"},{"op":"delete","id":"b"}])",
     ""},
    {"toggle with a null value sets true; metadata that is no object becomes one",
     R"({"cells":[{"id":"a","metadata":7}]})",
     R"([{"op":"toggle","id":"a","key":["k"],"value":null}])",
     R"({"cells":[{"id":"a","metadata":{"k":true}}],"metadata":{}})",
     R"([{"id":"a","metadata":{"k":true},"op":"update"}])", ""},
    {"toggle of a missing id does nothing, even with an empty key", R"({"cells":[{"id":"a"}]})",
     R"([{"op":"toggle","id":"x","key":[]}])", R"({"cells":[{"id":"a"}],"metadata":{}})", "[]", ""},
    {"toggle with an empty key fails and changes nothing", R"({"cells":[{"id":"a"}]})",
     R"([{"op":"toggle","id":"a","key":[]}])", R"({"cells":[{"id":"a"}],"metadata":{}})", "[]",
     "toggle needs a non-empty key"},
    {"toggle through a non-object fails naming the segment",
     R"({"cells":[{"id":"a","metadata":{"a":"s"}}]})",
     R"([{"op":"toggle","id":"a","key":["a","b"]}])",
     R"({"cells":[{"id":"a","metadata":{"a":"s"}}],"metadata":{}})", "[]",
     "key path segment a is not an object"},
    {"meta refuses the store and broadcasts the whole metadata",
     R"({"cells":[],"metadata":{"title":"t","k":1,"attachments":{"c":{"p":{"x":"A"}}}}})",
     R"([{"op":"meta","metadata":{"title":null,"n":{"m":2}}},{"op":"meta","metadata":{"attachments":null}}])",
     R"({"cells":[],"metadata":{"k":1,"n":{"m":2},"attachments":{"c":{"p":{"x":"A"}}}}})",
     R"([{"op":"meta","metadata":{"k":1,"n":{"m":2}}}])",
     "use cell attachment ops, not notebook metadata"},
    {"delete drops the store entry; a missing id does nothing",
     R"({"cells":[{"id":"a","cell_type":"code"},{"id":"b"}],"metadata":{"attachments":{"a":{"p":{"x":"A"}}}}})",
     R"([{"op":"delete","id":"a"},{"op":"delete","id":"zz"}])",
     R"({"cells":[{"id":"b"}],"metadata":{}})", R"([{"op":"delete","id":"a"}])", ""},
    {"attach to a missing id makes the cell; the same data twice is two events", R"({"cells":[]})",
     R"([{"op":"attach","id":"n","attid":"p","data":{"x":"A"}},{"op":"attach","id":"n","attid":"p","data":{"x":"A"}}])",
     R"({"cells":[{"id":"n","cell_type":"code","source":"","metadata":{},"outputs":[],"execution_count":null}],"metadata":{"attachments":{"n":{"p":{"x":"A"}}}}})",
     R"([{"op":"add","cell":{"id":"n","cell_type":"code","source":"","metadata":{},"outputs":[],"execution_count":null}},{"op":"attach","id":"n","attid":"p"},{"op":"attach","id":"n","attid":"p"}])",
     ""},
    {"detach of the last attachment removes the map, of an unknown one nothing",
     R"({"cells":[{"id":"m","cell_type":"markdown","attachments":{"p":{"x":"A"}}},{"id":"c","cell_type":"code"}],"metadata":{"attachments":{"c":{"q":{"x":"B"}}}}})",
     R"([{"op":"detach","id":"m","attid":"p"},{"op":"detach","id":"c","attid":"q"},{"op":"detach","id":"c","attid":"q"},{"op":"detach","id":"zz","attid":"q"}])",
     R"({"cells":[{"id":"m","cell_type":"markdown"},{"id":"c","cell_type":"code"}],"metadata":{}})",
     R"([{"op":"detach","id":"m","attid":"p"},{"op":"detach","id":"c","attid":"q"}])", ""},
    {"a code cell with its own map (from a file) is attached and detached there",
     R"({"cells":[{"id":"c","cell_type":"code","attachments":{"p":{"x":"A"}}}]})",
     R"([{"op":"attach","id":"c","attid":"q","data":{"x":"B"}},{"op":"detach","id":"c","attid":"p"}])",
     R"({"cells":[{"id":"c","cell_type":"code","attachments":{"q":{"x":"B"}}}],"metadata":{}})",
     R"([{"op":"attach","id":"c","attid":"q"},{"op":"detach","id":"c","attid":"p"}])", ""},
    {"only the first cell of an id is touched; deleting it uncovers the next",
     R"({"cells":[{"id":"a","source":"1"},{"id":"a","source":"2"},{"id":1}]})",
     R"([{"op":"update","id":"a","source":"x"},{"op":"delete","id":"a"},{"op":"update","id":"a","source":"y"},{"op":"delete","id":"1"}])",
     R"({"cells":[{"id":"a","source":"y"},{"id":1}],"metadata":{}})",
     R"([{"id":"a","source":"x","op":"update"},{"op":"delete","id":"a"},{"id":"a","source":"y","op":"update"}])",
     ""},
    {"anchors follow the batch's own inserts and deletes",
     R"({"cells":[{"id":"a","cell_type":"raw"},{"id":"b","cell_type":"raw"}]})",
     R"([{"op":"add","cell":{"id":"c","cell_type":"raw"},"after":"a"},)"
     R"({"op":"add","cell":{"id":"d","cell_type":"raw"},"before":"a"},)"
     R"({"op":"add","cell":{"id":"e","cell_type":"raw"},"at":"start"},{"op":"delete","id":"a"},)"
     R"({"op":"add","cell":{"id":"f","cell_type":"raw"},"after":"c"},)"
     R"({"op":"add","cell":{"id":"g","cell_type":"raw"},"before":"a"},)"
     R"({"op":"add","cell":{"id":"h","cell_type":"raw"},"after":"b"}])",
     R"({"cells":[{"id":"e","cell_type":"raw","source":"","metadata":{}},)"
     R"({"id":"d","cell_type":"raw","source":"","metadata":{}},)"
     R"({"id":"c","cell_type":"raw","source":"","metadata":{}},)"
     R"({"id":"f","cell_type":"raw","source":"","metadata":{}},{"id":"b","cell_type":"raw"},)"
     R"({"id":"h","cell_type":"raw","source":"","metadata":{}},)"
     R"({"id":"g","cell_type":"raw","source":"","metadata":{}}],"metadata":{}})",
     R"([{"op":"add","cell":{"id":"c","cell_type":"raw","source":"","metadata":{}},"after":"a"},)"
     R"({"op":"add","cell":{"id":"d","cell_type":"raw","source":"","metadata":{}},"before":"a"},)"
     R"({"op":"add","cell":{"id":"e","cell_type":"raw","source":"","metadata":{}},"before":"d"},)"
     R"({"op":"delete","id":"a"},)"
     R"({"op":"add","cell":{"id":"f","cell_type":"raw","source":"","metadata":{}},"after":"c"},)"
     R"({"op":"add","cell":{"id":"g","cell_type":"raw","source":"","metadata":{}}},)"
     R"({"op":"add","cell":{"id":"h","cell_type":"raw","source":"","metadata":{}},"after":"b"}])",
     ""},
    {"a failing op stops the batch; the ops before it stay", R"({"cells":[{"id":"a"}]})",
     R"([{"op":"delete","id":"a"},{"op":"frob"},{"op":"add","cell":{"id":"b"}}])",
     R"({"cells":[],"metadata":{}})", R"([{"op":"delete","id":"a"}])",
     "invalid frob op: unknown variant `frob`, expected one of `meta`, `add`, `update`, "
     "`merge`, `toggle`, `delete`, `attach`, `detach`"},
};

TEST(CellOps, Table) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got = run(c.nb, c.ops);
    EXPECT_EQ(got.nb, c.after);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(CellOps, ManySmallOpsOnALargeCellHoldOneCopyOfIt) {
  // A batch of small merges, toggles and metadata patches on a large cell and notebook: the
  // events hold each once, not once per op (a 500 KB batch on a cell of 20,000 members used to
  // take the gateway to 21 GB).
  json::Object big;
  for (int i = 0; i < 1000; ++i) big.push_back("k" + std::to_string(i), i);
  json::Value nb =
      json::Object{{"cells", json::Array{json::Object{{"id", "a"}, {"metadata", big}},
                                         json::Object{{"id", "b"}, {"metadata", big}}}},
                   {"metadata", big}};
  std::vector<json::Value> ops;
  for (int i = 0; i < 3000; ++i) {
    ops.push_back(json::Object{
        {"op", "merge"}, {"id", i % 2 ? "a" : "b"}, {"metadata", json::Object{{"n", i}}}});
    ops.push_back(json::Object{{"op", "toggle"}, {"id", "a"}, {"key", json::Array{"t"}}});
    ops.push_back(json::Object{{"op", "meta"}, {"metadata", json::Object{{"n", i}}}});
  }
  std::vector<std::string> added;
  json::Array events;
  ASSERT_TRUE(cells::apply(nb, ops, added, events));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(*events[0].find("id"), json::Value("b"));
  EXPECT_EQ(*events[1].find("id"), json::Value("a"));
  EXPECT_EQ(*events[1].find("metadata")->find("n"), json::Value(2999));
  EXPECT_EQ(*events[2].find("metadata")->find("n"), json::Value(2999));
  EXPECT_EQ(events[2].find("metadata")->if_object()->size(), 1001u);
}

TEST(CellOps, AnOpCostsItsOwnSizeNotTheObjectItLandsIn) {
  // Toggles into metadata already holding many keys and into a nested object they make grow,
  // merges, notebook metadata patches and attachments (a cell's own, the store's entry of a code
  // cell, and store entries of many cells): each op finds its keys by hash.
  constexpr int n = 20000;
  json::Object big;
  for (int i = 0; i < n; ++i) big.push_back("m" + std::to_string(i), i);
  json::Value nb = json::Object{
      {"cells",
       json::Array{json::Object{{"id", "a"}, {"cell_type", "code"}, {"metadata", big}},
                   json::Object{{"id", "b"}, {"cell_type", "markdown"}, {"metadata", nullptr}}}}};
  const json::Object png{{"image/png", "AA=="}};
  std::vector<json::Value> ops;
  for (int i = 0; i < n; ++i) {
    const json::String k("k" + std::to_string(i));
    ops.push_back(json::Object{{"op", "toggle"}, {"id", "a"}, {"key", json::Array{k}}});
    ops.push_back(json::Object{{"op", "toggle"}, {"id", "a"}, {"key", json::Array{"deep", k}}});
    ops.push_back(json::Object{{"op", "merge"}, {"id", "b"}, {"metadata", json::Object{{k, i}}}});
    ops.push_back(
        json::Object{{"op", "meta"}, {"metadata", json::Object{{"deep", json::Object{{k, i}}}}}});
    for (const std::string& id : {std::string("a"), std::string("b"), "c" + std::to_string(i)}) {
      ops.push_back(json::Object{{"op", "attach"}, {"id", id}, {"attid", k}, {"data", png}});
    }
  }
  // Flipped again, a key goes and the last one takes its place; so do emptied objects.
  ops.push_back(json::Object{{"op", "toggle"}, {"id", "a"}, {"key", json::Array{"m0"}}});
  ops.push_back(json::Object{{"op", "detach"}, {"id", "c0"}, {"attid", "k0"}});
  std::vector<std::string> added;
  json::Array events;
  ASSERT_TRUE(cells::apply(nb, ops, added, events));

  const json::Array& cells = *nb.find("cells")->if_array();
  ASSERT_EQ(cells.size(), std::size_t{n} + 2);
  const json::Object& a = *cells[0].find("metadata")->if_object();
  ASSERT_EQ(a.size(), std::size_t{2} * n);
  EXPECT_EQ(a[0].key, "k" + std::to_string(n - 1));
  EXPECT_EQ(a[n - 1].key, "m" + std::to_string(n - 1));
  EXPECT_EQ(a[n].key, "k0");
  EXPECT_EQ(a[n + 1].key, "deep");
  EXPECT_EQ(a[n + 1].value.if_object()->size(), std::size_t{n});
  EXPECT_EQ(cells[1].find("metadata")->if_object()->size(), std::size_t{n});
  EXPECT_EQ(cells[1].find("attachments")->if_object()->size(), std::size_t{n});
  const json::Object& meta = *nb.find("metadata")->if_object();
  EXPECT_EQ(meta.find("deep")->if_object()->size(), std::size_t{n});
  const json::Object& store = *meta.find("attachments")->if_object();
  ASSERT_EQ(store.size(), std::size_t{n});  // c0's entry went with its last attachment
  EXPECT_EQ(store[0].key, "a");
  EXPECT_EQ(store[0].value.if_object()->size(), std::size_t{n});
  EXPECT_EQ(store[1].key, "c" + std::to_string(n - 1));
}

TEST(CellOps, ToggleKeysAreBounded) {
  // A key of any length is refused before it is walked, whether or not the cell exists; the
  // longest one allowed works.
  for (const std::size_t n : {std::size_t{65}, std::size_t{100'000}}) {
    json::Array key(n, json::Value("k"));
    for (const char* id : {"a", "zz"}) {
      json::Array ops{json::Object{{"op", "delete"}, {"id", "b"}},
                      json::Object{{"op", "toggle"}, {"id", id}, {"key", key}}};
      Outcome got = run(R"({"cells":[{"id":"a"},{"id":"b"}]})", json::to_string(ops));
      EXPECT_EQ(got.error, "toggle key too long (" + std::to_string(n) + " segments, at most 64)");
      EXPECT_EQ(got.nb, R"({"cells":[{"id":"a"}],"metadata":{}})");
    }
  }
  json::Array key(64, json::Value("k"));
  json::Array ops{json::Object{{"op", "toggle"}, {"id", "a"}, {"key", key}}};
  Outcome got = run(R"({"cells":[{"id":"a"}]})", json::to_string(ops));
  EXPECT_EQ(got.error, "");
  EXPECT_NE(got.nb.find(R"({"k":{"k":true}})"), std::string::npos);
}

TEST(CellOps, ARefusedResultLeavesEverythingAsItWas) {
  const std::string before =
      R"({"metadata":{"attachments":{"c":{"p":{"x":"A"}}},"k":1},"cells":[{"id":"c","cell_type":"code"},)"
      R"({"id":"m","cell_type":"markdown","attachments":{"q":{"x":"B"}}},{"id":"d"}],"nbformat":4})";
  const std::string ops_text =
      R"([{"op":"add","cell":{"id":"n"},"at":"start"},{"op":"update","id":"c","source":"s"},)"
      R"({"op":"merge","id":"m","metadata":{"z":1}},{"op":"toggle","id":"d","key":["t"]},)"
      R"({"op":"delete","id":"d"},{"op":"attach","id":"c","attid":"r","data":{}},)"
      R"({"op":"detach","id":"m","attid":"q"},{"op":"meta","metadata":{"k":null}},)"
      R"({"op":"add","cell":{"id":"c"}}])";
  for (const bool refuse : {true, false}) {
    json::Value nb = parsed(before);
    const json::Value ops = parsed(ops_text);
    std::vector<std::string> added{"earlier"};
    json::Array events{json::Value("earlier")};
    std::string seen;
    auto done =
        cells::apply(nb, std::vector<json::Value>(ops.if_array()->begin(), ops.if_array()->end()),
                     added, events, [&](const json::Value& made) -> std::optional<std::string> {
                       seen = json::to_string(made);
                       if (refuse) return "too big";
                       return std::nullopt;
                     });
    // The check saw the batch's result either way.
    EXPECT_NE(seen.find(R"({"id":"n")"), std::string::npos);
    EXPECT_EQ(seen.find(R"("id":"d")"), std::string::npos);
    if (refuse) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, "too big");
      EXPECT_EQ(json::to_string(nb), before);
      EXPECT_EQ(added, std::vector<std::string>{"earlier"});
      EXPECT_EQ(json::to_string(json::Value(std::move(events))), R"(["earlier"])");
    } else {
      ASSERT_TRUE(done);
      EXPECT_EQ(json::to_string(nb), seen);
      EXPECT_EQ(added, (std::vector<std::string>{"earlier", "n", "c"}));
    }
  }
  // A batch without events is not looked at.
  json::Value nb = parsed(before);
  std::vector<std::string> added;
  json::Array events;
  bool asked = false;
  auto done = cells::apply(nb, {parsed(R"({"op":"delete","id":"zz"})")}, added, events,
                           [&](const json::Value&) -> std::optional<std::string> {
                             asked = true;
                             return "no";
                           });
  EXPECT_TRUE(done);
  EXPECT_FALSE(asked);
}

TEST(CellOps, ReaderMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "invalid  op: missing field `op`"},
      {R"(5)", "invalid  op: invalid type: integer `5`, expected internally tagged enum Op"},
      {R"({"op":1})", "invalid  op: invalid type: integer `1`, expected variant identifier"},
      {R"({"op":"update"})", "invalid update op: missing field `id`"},
      {R"({"op":"update","id":"a","x":1})",
       "invalid update op: unknown field `x`, expected one of `id`, `cell_type`, `source`, "
       "`metadata`, `outputs`, `execution_count`, `attachments`"},
      {R"({"op":"detach","id":"a","attid":"p","op2":1})",
       "invalid detach op: unknown field `op2`, expected `id` or `attid`"},
      {R"({"op":"delete","id":"a","x":1})", "invalid delete op: unknown field `x`, expected `id`"},
      {R"({"op":"update","id":"a","cell_type":"text"})",
       "invalid update op: unknown variant `text`, expected one of `code`, `markdown`, `raw`"},
      {R"({"op":"add","cell":{},"at":"end"})",
       "invalid add op: unknown variant `end`, expected `start`"},
      {R"({"op":"add","cell":{"idx":"a"}})",
       "invalid add op: unknown field `idx`, expected one of `id`, `cell_type`, `source`, "
       "`metadata`, `outputs`, `execution_count`, `attachments`"},
      {R"({"op":"add","cell":["a"]})",
       "invalid add op: invalid type: sequence, expected struct Cell"},
      {R"({"op":"toggle","id":"a","key":"k"})",
       "invalid toggle op: invalid type: string \"k\", expected a sequence"},
      {R"({"op":"meta","metadata":null})", "invalid meta op: invalid type: null, expected a map"},
      {R"({"op":"update","id":""})", "invalid update op: `id` may not be empty"},
      {R"({"op":"merge","id":"","metadata":{}})", "invalid merge op: `id` may not be empty"},
      {R"({"op":"attach","id":"","attid":"p","data":{}})",
       "invalid attach op: `id` may not be empty"},
  };
  for (const auto& [op, message] : cases) {
    Outcome got = run(R"({"cells":[{"id":"a"}]})", std::string("[") + op + "]");
    EXPECT_EQ(got.error, message) << op;
    EXPECT_EQ(got.events, "[]") << op;
  }
}

TEST(CellOps, AddsWithoutIdGetFreshIdsAndDefaults) {
  json::Value nb = parsed(R"({"cells":[{"id":"a"}]})");
  json::Value ops = parsed(
      R"([{"op":"add","cell":{}},{"op":"add","cell":{"id":""}},{"op":"add","cell":{"id":null}},)"
      R"({"op":"add","cell":{"id":"a"}}])");
  std::vector<std::string> added;
  json::Array events;
  const json::Array& list = *ops.if_array();
  ASSERT_TRUE(cells::apply(nb, std::vector<json::Value>(list.begin(), list.end()), added, events));
  ASSERT_EQ(added.size(), 4u);
  const std::regex fresh("[0-9a-f]{8}");
  const json::Array& cells = *nb.find("cells")->if_array();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(added[i], fresh)) << added[i];
    const json::Value& cell = cells[i + 1];
    EXPECT_EQ(*cell.find("id")->as_string(), added[i]);
    EXPECT_EQ(json::to_string(*cell.find("source")), "\"\"");
    EXPECT_EQ(json::to_string(*cell.find("outputs")), "[]");
    EXPECT_TRUE(cell.find("execution_count")->is_null());
    // Appended without anchor.
    EXPECT_EQ(events[i].find("after"), nullptr);
    EXPECT_EQ(events[i].find("before"), nullptr);
  }
  EXPECT_EQ(added[3], "a");  // an add of an existing id is reported too
  EXPECT_EQ(*events[3].find("op")->as_string(), "update");
}

TEST(CellOps, MergePatchToggleAtAndAttEvents) {
  const std::tuple<const char*, const char*, const char*> merges[] = {
      {"{}", R"({"a":{"b":null}})", R"({"a":{}})"},
      {R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {"7", R"({"k":1})", R"({"k":1})"},
  };
  for (const auto& [target, patch, result] : merges) {
    json::Value t = parsed(target);
    cells::merge_patch(t, *parsed(patch).if_object());
    EXPECT_EQ(json::to_string(t), result) << target << " + " << patch;
  }

  // A patch of many keys (found by hash then) on an object of many keys, of a few or of none,
  // gives what the same patch gives one key at a time, member order included.
  for (const int members : {100, 5, 0}) {
    json::Object target, patch;
    for (int i = 0; i < members; ++i) target.push_back("k" + std::to_string(i), i);
    for (int i = 0; i < 100; i += 3) {
      patch.push_back("k" + std::to_string(i), nullptr);                     // removed
      patch.push_back("k" + std::to_string(i + 1), json::Object{{"x", i}});  // replaced
      patch.push_back("n" + std::to_string(i), i);                           // added
    }
    json::Value whole(target), one_by_one(target);
    cells::merge_patch(whole, patch);
    for (const json::Member& m : patch)
      cells::merge_patch(one_by_one, json::Object{{m.key, m.value}});
    EXPECT_EQ(json::to_string(whole), json::to_string(one_by_one)) << members;
    if (members == 100) {
      EXPECT_EQ(whole.if_object()->size(), 101u);  // 34 gone, 35 new
    }
  }

  struct Toggle {
    const char* map;
    std::vector<std::string> key;
    const char* result;
    const char* error;
  };
  const Toggle toggles[] = {
      {R"({"x":false})", {"x"}, "{}", ""},
      {"{}", {"x"}, R"({"x":true})", ""},
      {R"({"a":{"b":1}})", {"a", "b"}, "{}", ""},
      {R"({"a":5})", {"a", "b"}, R"({"a":5})", "key path segment a is not an object"},
      {"{}", {"a", "b"}, R"({"a":{"b":true}})", ""},
      {R"({"a":{"b":{"c":1},"d":2}})", {"a", "b", "c"}, R"({"a":{"d":2}})", ""},
  };
  for (const Toggle& t : toggles) {
    json::Value map = parsed(t.map);
    const std::span<const std::string> key(t.key);
    auto failed = cells::toggle_at::go(*map.if_object(), key.first(key.size() - 1), key.back(),
                                       json::Value(true));
    EXPECT_EQ(failed.value_or(""), t.error) << t.map;
    EXPECT_EQ(json::to_string(map), t.result) << t.map;
  }

  const std::tuple<const char*, const char*, const char*> diffs[] = {
      {R"({"p":1})", R"({"p":2,"q":3})",
       R"([{"op":"attach","id":"c","attid":"p"},{"op":"attach","id":"c","attid":"q"}])"},
      {R"({"p":1,"q":3})", "{}",
       R"([{"op":"detach","id":"c","attid":"p"},{"op":"detach","id":"c","attid":"q"}])"},
      {R"({"p":{"a":1}})", R"({"p":{"a":1}})", "[]"},
  };
  for (const auto& [old, now, events] : diffs) {
    json::Array got;
    cells::att_events("c", *parsed(old).if_object(), *parsed(now).if_object(), got);
    EXPECT_EQ(json::to_string(json::Value(std::move(got))), events) << old << " -> " << now;
  }

  EXPECT_TRUE(cells::notebook_meta(parsed(R"({"cells":[]})")).is_null());
  EXPECT_EQ(
      json::to_string(cells::notebook_meta(parsed(R"({"metadata":{"attachments":{},"k":1}})"))),
      R"({"k":1})");
}

TEST(CellOps, StoredAttachments) {
  const json::Value nb =
      parsed(R"({"cells":[],"metadata":{"attachments":{"c":{"p":{"x":"A"}},"d":5}}})");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"c"})", R"({"p":{"x":"A"}})"},
      {R"({"id":"c","attachments":{"q":{}}})", R"({"q":{}})"},
      {R"({"id":"d"})", "none"},
      {R"({"id":1})", "none"},
      {R"(3)", "none"},
  };
  for (const auto& [cell, want] : cases) {
    const json::Value c = parsed(cell);
    const json::Object* got = cells::stored_atts(nb, c);
    EXPECT_EQ(got ? json::to_string(json::Value(*got)) : "none", want) << cell;
  }
}

// An object nested `depth` deep: {"a":{"a":...{}}}.
json::Value deep_object(std::size_t depth) {
  json::Value v = json::Object{};
  for (std::size_t i = 1; i < depth; ++i) v = json::Value(json::Object{{"a", std::move(v)}});
  return v;
}

json::Value code_cell(const char* id, json::Value count, json::Array outputs) {
  return json::Object{{"id", id},
                      {"cell_type", "code"},
                      {"execution_count", std::move(count)},
                      {"outputs", std::move(outputs)}};
}

json::Value stand_in(const std::string& why) {
  return json::Object{{"output_type", "error"},
                      {"ename", "OutputDropped"},
                      {"evalue", why},
                      {"traceback", json::Array{json::Value("OutputDropped: " + why)}}};
}

std::string described(const std::vector<cells::Dropped>& dropped) {
  std::string out;
  for (const auto& d : dropped) out += std::to_string(d.cell) + ": " + d.why + "\n";
  return out;
}

const std::string deep_why =
    "output dropped: it would nest deeper than 512 levels, the most a notebook can be read back "
    "with";
const std::string long_why =
    "output dropped: the notebook's text would pass 268435456 bytes, the most that can be read "
    "back";

// Ids belong to 4.5 on: an older 4.x notebook whose cells carry one is raised to it, with an id
// for every cell; any other is left as it is.
TEST(CellOps, IdsMakeAnOlderNotebookOfTheVersionThatHasThem) {
  struct Case {
    std::string_view nb;
    bool raised;
  };
  const Case cases[] = {
      {R"({"nbformat":4,"nbformat_minor":4,"cells":[{"id":"a"},{},{"id":"a"}]})", true},
      {R"({"nbformat":4,"nbformat_minor":2,"cells":[{"id":"a"}]})", true},
      {R"({"nbformat":4,"nbformat_minor":4,"cells":[{},{}]})", false},
      {R"({"nbformat":4,"nbformat_minor":4,"cells":[]})", false},
      {R"({"nbformat":4,"nbformat_minor":5,"cells":[{"id":"a"},{}]})", false},
      {R"({"nbformat":3,"nbformat_minor":0,"cells":[{"id":"a"}]})", false},
      {R"({"nbformat":4,"cells":[{"id":"a"}]})", false},
      {R"({"cells":[{"id":"a"}]})", false},
  };
  for (const Case& c : cases) {
    json::Value nb = parsed(c.nb);
    const json::Value before = nb;
    EXPECT_EQ(cells::ids_version(nb), c.raised) << c.nb;
    if (!c.raised) {
      EXPECT_EQ(nb, before) << c.nb;
      continue;
    }
    EXPECT_EQ(*nb.find("nbformat_minor"), json::Value(5)) << c.nb;
    std::set<std::string> ids;
    for (const json::Value& cell : *nb.find("cells")->if_array()) {
      ids.insert(std::string(cell.find("id")->as_string().value_or("")));
    }
    EXPECT_EQ(ids.size(), nb.find("cells")->if_array()->size()) << c.nb;
    EXPECT_FALSE(ids.contains("")) << c.nb;
  }
}

TEST(CellOps, FitOutputsDropsWhatIsTooDeepForItsPlace) {
  // A cell's outputs stand 4 levels down in the notebook, its execution count 3: as deep as the
  // reader goes is kept, one level more is not.
  json::Value nb = json::Object{
      {"cells", json::Array{code_cell("a", deep_object(509),
                                      json::Array{deep_object(508), deep_object(509), 1}),
                            code_cell("b", deep_object(510), json::Array{})}}};
  ASSERT_TRUE(cells::stored_text(nb, nullptr));
  EXPECT_EQ(
      described(cells::fit_outputs(nb)),
      "0: " + deep_why + "\n1: execution count dropped: it would nest deeper than 512 levels\n");
  const json::Value want = json::Object{
      {"cells", json::Array{code_cell("a", deep_object(509),
                                      json::Array{deep_object(508), stand_in(deep_why), 1}),
                            code_cell("b", json::Value(), json::Array{})}}};
  EXPECT_TRUE(nb == want);
  EXPECT_FALSE(cells::stored_text(nb, nullptr));
  EXPECT_TRUE(cells::fit_outputs(nb).empty());
}

TEST(CellOps, FitOutputsDropsTheLongestWhileTheTextIsTooLong) {
  // Texts shared, not copied, wherever they stand.
  const json::Value big(std::string(140u << 20, 'x'));
  const json::Value less(std::string(120u << 20, 'x'));
  const auto stream = [](const json::Value& text) {
    return json::Value(json::Object{{"output_type", "stream"}, {"name", "stdout"}, {"text", text}});
  };
  json::Value nb =
      json::Object{{"cells", json::Array{code_cell("a", 1, json::Array{stream("x"), stream(big)}),
                                         code_cell("b", 2, json::Array{stream(less)})}}};
  ASSERT_TRUE(cells::stored_text(nb, nullptr));
  EXPECT_EQ(described(cells::fit_outputs(nb)), "0: " + long_why + "\n");
  const json::Value want = json::Object{
      {"cells", json::Array{code_cell("a", 1, json::Array{stream("x"), stand_in(long_why)}),
                            code_cell("b", 2, json::Array{stream(less)})}}};
  EXPECT_TRUE(nb == want);
  EXPECT_FALSE(cells::stored_text(nb, nullptr));

  // Too long whatever its outputs: none is given up.
  json::Value sources = json::Object{
      {"cells", json::Array{json::Object{{"id", "m"}, {"cell_type", "raw"}, {"source", big}},
                            json::Object{{"id", "n"}, {"cell_type", "raw"}, {"source", big}},
                            code_cell("c", 3, json::Array{stream(less)})}}};
  const json::Value before = sources;
  EXPECT_TRUE(cells::fit_outputs(sources).empty());
  EXPECT_TRUE(sources == before);
}

}  // namespace
}  // namespace tolvar::test_support
