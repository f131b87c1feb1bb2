// Output capture: sequences of iopub messages for one cell and the cell they leave behind.
#include "kernels/capture.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "kernel_support.hpp"
#include "kernels/mux.hpp"
#include "notebooks/watch.hpp"
#include "support/test_dir.hpp"

namespace tolvar::test_support {
namespace {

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
  // Display ids are kept as "did"; an update replaces its output in place.
  EXPECT_EQ(run({{"display_data", R"({"data":{"a":1},"transient":{"display_id":"D"}})"},
                 {"display_data", R"({"data":{"b":1},"metadata":null})"},
                 {"update_display_data", R"({"data":{"a":2},"transient":{"display_id":"D"}})"}}),
            R"({"outputs":[{"output_type":"display_data","data":{"a":2},"metadata":{"did":"D"}},)"
            R"({"output_type":"display_data","data":{"b":1},"metadata":null}]})");
  // Metadata of another kind keeps its value and gets no marker; null becomes an object.
  EXPECT_EQ(run({{"display_data", R"({"metadata":[1],"transient":{"display_id":"D"}})"},
                 {"display_data", R"({"metadata":null,"transient":{"display_id":"E"}})"}}),
            R"({"outputs":[{"output_type":"display_data","data":{},"metadata":[1]},)"
            R"({"output_type":"display_data","data":{},"metadata":{"did":"E"}}]})");
  // Content that is no object counts as empty; "outputs" of another kind is replaced.
  EXPECT_EQ(run({{"error", R"("boom")"}}, R"({"id":"c","cell_type":"code","outputs":5})"),
            R"({"outputs":[{"output_type":"error","ename":null,"evalue":null,"traceback":[]}]})");
}

// An update is shown wherever its display is: in every code cell that holds an output of its
// display id, whichever cell's request sent it; one whose display is nowhere adds nothing, and a
// pending clear of the sending cell waits for that cell's own next output.
TEST(Capture, DisplayUpdatesReachTheirDisplaysInEveryCell) {
  auto nb = held_notebook(
      R"([{"id":"p1","cell_type":"code","outputs":[)"
      R"({"output_type":"display_data","data":{"v":0},"metadata":{"did":"D"}},)"
      R"({"output_type":"display_data","data":{"w":0},"metadata":{"did":"E"}}]},)"
      R"({"id":"m","cell_type":"markdown","outputs":[)"
      R"({"output_type":"display_data","data":{"v":0},"metadata":{"did":"D"}}]},)"
      R"({"id":"p2","cell_type":"code","outputs":[)"
      R"({"output_type":"display_data","data":{"v":0},"metadata":{"did":"D"}}]},)"
      R"({"id":"c","cell_type":"code","outputs":[{"output_type":"stream","name":"stdout",)"
      R"("text":"mine"}]}])");
  EXPECT_TRUE(mux::apply_output(nb, "c", iopub("clear_output", R"({"wait":true})")));
  nb.dirty = false;
  const auto outputs_of = [&nb](std::size_t i) {
    return json::to_string(*(*nb.nb->find("cells")->if_array())[i].find("outputs"));
  };
  const std::string updated = R"({"output_type":"display_data","data":{"v":1},)"
                              R"("metadata":{"did":"D"}})";
  EXPECT_TRUE(
      mux::apply_output(nb, "c",
                        iopub("update_display_data", R"({"data":{"v":1},)"
                                                     R"("transient":{"display_id":"D"}})")));
  EXPECT_TRUE(nb.dirty);
  EXPECT_EQ(outputs_of(0), "[" + updated +
                               R"(,{"output_type":"display_data","data":{"w":0},)"
                               R"("metadata":{"did":"E"}}])");
  EXPECT_EQ(outputs_of(1),
            R"([{"output_type":"display_data","data":{"v":0},"metadata":{"did":"D"}}])");
  EXPECT_EQ(outputs_of(2), "[" + updated + "]");
  EXPECT_EQ(outputs_of(3), R"([{"output_type":"stream","name":"stdout","text":"mine"}])");

  const std::string before = json::to_string(*nb.nb);
  nb.dirty = false;
  for (const char* content : {R"({"data":{"n":1},"transient":{"display_id":"N"}})",
                              R"({"data":{"n":1},"transient":[]})", R"({"data":{"n":1}})"}) {
    EXPECT_FALSE(mux::apply_output(nb, "c", iopub("update_display_data", content))) << content;
  }
  EXPECT_FALSE(nb.dirty);
  EXPECT_EQ(json::to_string(*nb.nb), before);
  // The clear still waits for the sending cell's next output.
  EXPECT_TRUE(mux::apply_output(nb, "c", iopub("stream", R"({"name":"stdout","text":"x"})")));
  EXPECT_EQ(outputs_of(3), R"([{"output_type":"stream","name":"stdout","text":"x"}])");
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

// What the kernel's iopub pump hands on after capturing `msg`: the next tapped message of type
// `type`.
asio::awaitable<bool> tapped(platform::async::Receiver<session::Msg>& tap, std::string_view type) {
  for (;;) {
    auto got = co_await next_of(tap);
    if (!got) co_return false;
    if (got->msg.msg_type() == type) co_return true;
  }
}

// A multiplexer for a kernel bound to n.ipynb.
std::shared_ptr<mux::KernelMux> notebook_mux(asio::any_io_executor io,
                                             const std::shared_ptr<watch::Watch>& watch) {
  return std::make_shared<mux::KernelMux>(io, velkin::wire::Session("", "tolvar"), watch, "n.ipynb",
                                          1000);
}

// Watches a folder that holds n.ipynb, whose one code cell is "c1".
std::pair<std::shared_ptr<watch::Watch>, watch::PathReceiver> watch_c1(const TestDir& dir) {
  std::ofstream(dir.path() / "n.ipynb") << R"({"cells":[{"id":"c1","cell_type":"code"}]})";
  return watch::Watch::create(dir.path());
}

// n.ipynb held for a fake kernel whose multiplexer hands every message to the tap "T".
struct HeldC1 {
  explicit HeldC1(asio::any_io_executor io) : m(notebook_mux(std::move(io), watcher.first)) {
    EXPECT_TRUE(watcher.first->bind_blocking(m).has_value());
    m->add_tap("T", std::move(tap.first));
  }
  TestDir dir{"tolvar-capture-test"};
  std::pair<std::shared_ptr<watch::Watch>, watch::PathReceiver> watcher = watch_c1(dir);
  FakeKernel kernel;
  std::shared_ptr<mux::KernelMux> m;
  decltype(platform::async::channel<session::Msg>(platform::async::unbounded)) tap =
      platform::async::channel<session::Msg>(platform::async::unbounded);

  watch::Watch& watch() { return *watcher.first; }
  watch::PathReceiver& paths() { return watcher.second; }
  platform::async::Receiver<session::Msg>& taps() { return tap.second; }

  // The kernel says `said` on iopub; true once a message of its type reached the tap.
  asio::awaitable<bool> say(const velkin::wire::Message& said) {
    const std::string type = said.msg_type();
    const bool emitted = co_await kernel.emit("iopub", said);
    if (!emitted) co_return false;
    co_return co_await tapped(taps(), type);
  }
};

// An execute request for cell c1 sent by client "A" through `m`, as the kernel received it.
asio::awaitable<std::optional<velkin::wire::Message>> request_for_c1(mux::KernelMux& m,
                                                                     FakeKernel& kernel) {
  auto request = kernel.message("execute_request", json::Object{{"code", "1"}});
  request.header.set("session", "A");
  request.metadata.set("cellId", "c1");
  session::Msg shell{std::move(request), "shell"};
  auto sent = co_await m.send_msg(*kernel.channels, "A", std::move(shell));
  EXPECT_TRUE(sent.has_value());
  if (!sent) co_return std::nullopt;
  co_return co_await kernel.take("shell");
}

TEST(Capture, ThePumpWritesIntoTheNotebookHeldForItsOwnKernelOnly) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    HeldC1 fx(io);
    fx.m->start(fx.kernel.channels, std::move(fx.kernel.rx));

    auto queued = co_await request_for_c1(*fx.m, fx.kernel);
    CO_ASSERT_TRUE(queued.has_value());

    auto out = fx.kernel.reply_to(*queued, "stream", parsed(R"({"name":"stdout","text":"hi"})"));
    const bool relayed = co_await fx.say(out);
    CO_ASSERT_TRUE(relayed);
    auto held = fx.watch().held("n.ipynb");
    CO_ASSERT_TRUE(held.has_value());
    EXPECT_EQ(json::to_string(*(*held->find("cells")->if_array())[0].find("outputs")),
              R"([{"output_type":"stream","name":"stdout","text":"hi"}])");
    auto kicked = fx.paths().try_receive();
    CO_ASSERT_TRUE(kicked.value.has_value());
    EXPECT_EQ(*kicked.value, fx.dir.path() / "n.ipynb");

    // Once another kernel holds the notebook, this one's outputs are relayed but not captured.
    fx.m->synthesize_status("dead");
    auto other = notebook_mux(io, fx.watcher.first);
    CO_ASSERT_TRUE(fx.watch().bind_blocking(other).has_value());
    auto again = fx.kernel.reply_to(*queued, "stream", parsed(R"({"name":"stdout","text":"hi"})"));
    const bool relayed_again = co_await fx.say(again);
    CO_ASSERT_TRUE(relayed_again);
    auto after = fx.watch().held("n.ipynb");
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, *held);
    co_await fx.m->close();
  });
}

TEST(Capture, EveryMessageOfABatchIsCapturedBeforeItIsRelayed) {
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    HeldC1 fx(io);

    auto queued = co_await request_for_c1(*fx.m, fx.kernel);
    CO_ASSERT_TRUE(queued.has_value());

    // Everything the kernel says is queued before the pump starts, so it takes it all at once.
    const std::vector<std::pair<std::string_view, std::string_view>> said = {
        {"execute_input", R"({"code":"1","execution_count":4})"},
        {"stream", R"({"name":"stdout","text":"a"})"},
        {"clear_output", R"({"wait":true})"},
        {"stream", R"({"name":"stdout","text":"b"})"},
        {"stream", R"({"name":"stdout","text":"c"})"},
        {"execute_result", R"({"data":{"text/plain":"1"},"metadata":{},"execution_count":4})"}};
    for (const auto& [type, content] : said) {
      const bool emitted =
          co_await fx.kernel.emit("iopub", fx.kernel.reply_to(*queued, type, parsed(content)));
      CO_ASSERT_TRUE(emitted);
    }
    fx.m->start(fx.kernel.channels, std::move(fx.kernel.rx));
    for (const auto& step : said) {
      const bool relayed = co_await tapped(fx.taps(), step.first);
      CO_ASSERT_TRUE(relayed);
    }
    // By the time the last message reached a client, the cell holds every one of them.
    auto held = fx.watch().held("n.ipynb");
    CO_ASSERT_TRUE(held.has_value());
    const json::Value& cell = (*held->find("cells")->if_array())[0];
    EXPECT_EQ(json::to_string(*cell.find("execution_count")), "4");
    EXPECT_EQ(json::to_string(*cell.find("outputs")),
              R"([{"output_type":"stream","name":"stdout","text":"bc"},)"
              R"({"output_type":"execute_result","data":{"text/plain":"1"},"metadata":{},)"
              R"("execution_count":4}])");
    auto kicked = fx.paths().try_receive();
    CO_ASSERT_TRUE(kicked.value.has_value());
    co_await fx.m->close();
  });
}

}  // namespace
}  // namespace tolvar::test_support
