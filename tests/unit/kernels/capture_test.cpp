// Output capture: sequences of iopub messages for one cell and the cell they leave behind.
#include "kernels/capture.hpp"

#include <gtest/gtest.h>

#include "notebooks/watch.hpp"

namespace tolvar::testing {
namespace {

namespace json = platform::json;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

session::Msg iopub(std::string_view type, std::string_view content) {
  velkin::wire::Session s("", "kernel");
  return {s.message(type, parsed(content)), "iopub"};
}

watch::NbIndex held_notebook(std::string_view cells) {
  auto nb = watch::Watch::parse(R"({"cells":)" + std::string(cells) + "}");
  EXPECT_TRUE(nb);
  return nb ? std::move(*nb) : watch::NbIndex{};
}

// The cell "c" after each message of `steps` was captured for it.
std::string run(std::vector<std::pair<std::string_view, std::string_view>> steps,
                std::string_view cell = R"({"id":"c","cell_type":"code"})") {
  auto nb = held_notebook("[" + std::string(cell) + "]");
  for (auto [type, content] : steps) {
    EXPECT_TRUE(mux::apply_output(nb, "c", iopub(type, content))) << type;
  }
  EXPECT_TRUE(nb.dirty);
  json::Value c = (*nb.nb->find("cells")->if_array())[0];
  c.if_object()->remove_ordered("id");
  c.if_object()->remove_ordered("cell_type");
  return json::to_string(c);
}

TEST(Capture, StreamsMergeWithTheLastStreamOfTheSameName) {
  const char* out = R"({"name":"stdout","text":"A"})";
  EXPECT_EQ(run({{"stream", out}, {"stream", R"({"name":"stdout","text":"B"})"}}),
            R"({"outputs":[{"output_type":"stream","name":"stdout","text":"AB"}]})");
  EXPECT_EQ(run({{"stream", out}, {"stream", R"({"name":"stderr","text":"E"})"}, {"stream", out}}),
            R"({"outputs":[{"output_type":"stream","name":"stdout","text":"A"},)"
            R"({"output_type":"stream","name":"stderr","text":"E"},)"
            R"({"output_type":"stream","name":"stdout","text":"A"}]})");
  EXPECT_EQ(run({{"stream", R"({"name":"stdout","text":"Z"})"}},
                R"({"id":"c","cell_type":"code","outputs":[)"
                R"({"output_type":"stream","name":"stdout","text":["X","Y"]}]})"),
            R"({"outputs":[{"output_type":"stream","name":"stdout","text":"XYZ"}]})");
  // Absent names are equal to each other; a stream without text adds nothing to the text.
  EXPECT_EQ(run({{"stream", R"({})"}, {"stream", R"({"text":"t"})"}}),
            R"({"outputs":[{"output_type":"stream","name":null,"text":"t"}]})");
}

TEST(Capture, ExecuteInputAndClears) {
  EXPECT_EQ(run({{"stream", R"({"name":"stdout","text":"old"})"},
                 {"execute_input", R"({"code":"x","execution_count":7})"}}),
            R"({"outputs":[],"execution_count":7})");
  EXPECT_EQ(run({{"execute_input", R"({"code":"x"})"}}),
            R"({"outputs":[],"execution_count":null})");
  // clear_output(wait=True) takes effect with the next output only.
  EXPECT_EQ(run({{"stream", R"({"name":"stdout","text":"1"})"},
                 {"clear_output", R"({"wait":true})"},
                 {"stream", R"({"name":"stdout","text":"2"})"}}),
            R"({"outputs":[{"output_type":"stream","name":"stdout","text":"2"}]})");
  EXPECT_EQ(run({{"stream", R"({"name":"stdout","text":"1"})"}, {"clear_output", R"({})"}}),
            R"({"outputs":[]})");
  EXPECT_EQ(
      run({{"stream", R"({"name":"stdout","text":"1"})"}, {"clear_output", R"({"wait":true})"}}),
      R"({"outputs":[{"output_type":"stream","name":"stdout","text":"1"}]})");
}

TEST(Capture, OutputShapesAndDisplayUpdates) {
  EXPECT_EQ(run({{"execute_result", R"({"data":{"text/plain":"1"},"execution_count":3})"},
                 {"error", R"({"ename":"E","evalue":"v"})"}}),
            R"({"outputs":[{"output_type":"execute_result","data":{"text/plain":"1"},)"
            R"("metadata":{},"execution_count":3},)"
            R"({"output_type":"error","ename":"E","evalue":"v","traceback":[]}]})");
  // Display ids are kept as "did"; an update replaces its output in place, or is appended.
  EXPECT_EQ(run({{"display_data", R"({"data":{"a":1},"transient":{"display_id":"D"}})"},
                 {"display_data", R"({"data":{"b":1},"metadata":null})"},
                 {"update_display_data", R"({"data":{"a":2},"transient":{"display_id":"D"}})"},
                 {"update_display_data", R"({"data":{"n":1},"transient":{"display_id":"N"}})"}}),
            R"({"outputs":[{"output_type":"display_data","data":{"a":2},"metadata":{"did":"D"}},)"
            R"({"output_type":"display_data","data":{"b":1},"metadata":null},)"
            R"({"output_type":"display_data","data":{"n":1},"metadata":{"did":"N"}}]})");
  // Metadata of another kind keeps its value and gets no marker; null becomes an object.
  EXPECT_EQ(run({{"display_data", R"({"metadata":[1],"transient":{"display_id":"D"}})"},
                 {"display_data", R"({"metadata":null,"transient":{"display_id":"E"}})"}}),
            R"({"outputs":[{"output_type":"display_data","data":{},"metadata":[1]},)"
            R"({"output_type":"display_data","data":{},"metadata":{"did":"E"}}]})");
  // Content that is no object counts as empty; "outputs" of another kind is replaced.
  EXPECT_EQ(run({{"error", R"("boom")"}}, R"({"id":"c","cell_type":"code","outputs":5})"),
            R"({"outputs":[{"output_type":"error","ename":null,"evalue":null,"traceback":[]}]})");
}

TEST(Capture, CellsThatTakeNoOutput) {
  struct Case {
    const char* cells;
    const char* type;
  } cases[] = {
      {R"([{"id":"c","cell_type":"markdown"}])", "stream"},
      {R"([{"id":"other","cell_type":"code"}])", "stream"},
      {R"([])", "stream"},
      {R"([{"id":"c","cell_type":"code"}])", "status"},
      {R"([{"id":"c","cell_type":"code"}])", "comm_msg"},
  };
  for (const auto& c : cases) {
    auto nb = held_notebook(c.cells);
    const std::string before = json::to_string(*nb.nb);
    EXPECT_FALSE(mux::apply_output(nb, "c", iopub(c.type, R"({"name":"stdout","text":"x"})")))
        << c.cells << " " << c.type;
    EXPECT_FALSE(nb.dirty);
    EXPECT_EQ(json::to_string(*nb.nb), before);
  }
  watch::NbIndex unparsed;
  EXPECT_FALSE(mux::apply_output(unparsed, "c", iopub("stream", "{}")));
  EXPECT_FALSE(unparsed.dirty);
}

}  // namespace
}  // namespace tolvar::testing
