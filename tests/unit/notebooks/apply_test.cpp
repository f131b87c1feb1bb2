// Cell-operation batches through the watcher: held notebooks change in memory and tell the
// kernel's WebSocket clients (never its internal taps); files no kernel holds change on disk.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <platform/file.hpp>

#include "kernels/mux.hpp"
#include "notebooks/ops.hpp"
#include "notebooks/watch.hpp"
#include "support/json_text.hpp"
#include "support/test_dir.hpp"

namespace tolvar::test_support {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::async::ReceiveStatus;
using watch::NbIndex;

std::vector<json::Value> ops(std::string_view text) {
  const json::Value v = parsed(text);
  return std::vector<json::Value>(v.if_array()->begin(), v.if_array()->end());
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root_ / "h.ipynb") << R"({"cells":[{"id":"c1","cell_type":"code"}]})";
    m_ = std::make_shared<mux::KernelMux>(io_.get_executor(), velkin::wire::Session("", "tolvar"),
                                          watch_.first, "h.ipynb", 1000);
    ASSERT_TRUE(watch_.first->bind_blocking(m_));
    m_->attach("a", client_a_.first);
    m_->attach("b", client_b_.first);
    m_->add_tap("T", std::move(tap_.first));
    drain_kicks();
  }

  watch::Result<std::vector<std::string>> apply(const std::string& rel, std::string_view text) {
    return apply(rel, ops(text));
  }
  watch::Result<std::vector<std::string>> apply(const std::string& rel,
                                                const std::vector<json::Value>& list) {
    auto held = watch_.first->lock_map();
    return watch_.first->apply_cells_locked(held, rel, list);
  }

  std::size_t drain_kicks() {
    std::size_t n = 0;
    while (watch_.second.try_receive().status == ReceiveStatus::received) ++n;
    return n;
  }

  bool dirty() {
    auto held = watch_.first->lock_map();
    return held.map().at("h.ipynb").dirty;
  }

  boost::asio::io_context io_;
  TestDir dir_{"tolvar-apply-test"};
  const fs::path& root_ = dir_.path();
  std::pair<std::shared_ptr<watch::Watch>, watch::PathReceiver> watch_ =
      watch::Watch::create(root_);
  std::shared_ptr<mux::KernelMux> m_;
  decltype(mux::ClientQueue::make(10)) client_a_ = mux::ClientQueue::make(10);
  decltype(mux::ClientQueue::make(10)) client_b_ = mux::ClientQueue::make(10);
  decltype(platform::async::channel<session::Msg>(platform::async::unbounded)) tap_ =
      platform::async::channel<session::Msg>(platform::async::unbounded);
};

TEST_F(ApplyTest, AHeldBatchIsAnnouncedOnceToEveryClientAndNoTap) {
  auto done = apply("h.ipynb", R"([{"op":"add","after":"c1","cell":{"id":"m1",)"
                               R"("cell_type":"markdown","source":"hello world","attachments":)"
                               R"({"a.png":{"image/png":"AAAA"}}}},{"op":"frob"}])");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().status(), 400u);
  const std::string want =
      R"({"path":"h.ipynb","ops":[{"op":"add","cell":{"id":"m1","cell_type":"markdown",)"
      R"("source":"hello world","tokens":{"source":2,"attachments":1200},"metadata":{}},)"
      R"("after":"c1"},{"op":"attach","id":"m1","attid":"a.png"}]})";
  for (auto* client : {&client_a_.second, &client_b_.second}) {
    auto frame = client->try_receive();
    ASSERT_EQ(frame.status, ReceiveStatus::received);
    const json::Value msg = parsed(frame.value->data.view());
    EXPECT_EQ(json::to_string(*msg.find("content")), want);
    EXPECT_EQ(*msg.find("channel")->as_string(), "cells");
    EXPECT_EQ(*msg.find("header")->find("msg_type")->as_string(), "cell_ops");
    EXPECT_EQ(json::to_string(*msg.find("parent_header")), "{}");
    EXPECT_NE(client->try_receive().status, ReceiveStatus::received);
  }
  EXPECT_NE(tap_.second.try_receive().status, ReceiveStatus::received);
  EXPECT_TRUE(dirty());
  EXPECT_GE(drain_kicks(), 1u);
  // The held document keeps the attachment; only the broadcast leaves it out.
  auto nb = watch_.first->held("h.ipynb");
  ASSERT_TRUE(nb);
  EXPECT_TRUE((*nb->find("cells")->if_array())[1].find("attachments") != nullptr);
}

// Events as a batch makes them, shaped for `room` bytes: what the clients would get.
std::string shaped(std::string_view events, std::size_t room,
                   std::string_view nb = R"({"cells":[]})") {
  const json::Value doc = parsed(nb);
  json::Array list = *parsed(events).if_array();
  watch::shape_events(list, &doc, room);
  const std::string text = json::to_string(json::Value(list));
  EXPECT_LE(text.size(), room) << text;
  return text;
}

TEST(ShapeEvents, CellsTooLongToSendAreToldByIdLongestFirst) {
  const std::string big(400, 'x');
  const std::string bigger(500, 'y');
  const std::string events = R"([{"op":"update","id":"u","cell_type":"code","source":")" + big +
                             R"("},{"op":"add","cell":{"id":"a","cell_type":"raw","source":")" +
                             bigger +
                             R"("},"after":"u","before":"z"},{"op":"delete","id":"d"},)"
                             R"({"op":"add","cell":{"id":"s","cell_type":"raw","source":"hi",)"
                             R"("attachments":{"p.png":{"image/png":")" +
                             std::string(2000, 'A') + R"("}}}}])";
  const std::string small_add =
      R"({"op":"add","cell":{"id":"s","cell_type":"raw","source":"hi","tokens":{"source":1,)"
      R"("attachments":1200}}})";
  const std::string whole = R"([{"op":"update","id":"u","cell_type":"code","source":")" + big +
                            R"(","tokens":{"source":80}},{"op":"add","cell":{"id":"a",)"
                            R"("cell_type":"raw","source":")" +
                            bigger +
                            R"(","tokens":{"source":100}},"after":"u","before":"z"},)"
                            R"({"op":"delete","id":"d"},)" +
                            small_add + "]";
  const std::string one_left = R"([{"op":"update","id":"u","cell_type":"code","source":")" + big +
                               R"(","tokens":{"source":80}},{"op":"reload","id":"a",)"
                               R"("after":"u","before":"z"},{"op":"delete","id":"d"},)" +
                               small_add + "]";
  const std::string none_left =
      R"([{"op":"reload","id":"u"},{"op":"reload","id":"a","after":"u","before":"z"},)"
      R"({"op":"delete","id":"d"},)" +
      small_add + "]";
  struct Case {
    const char* what;
    std::size_t room;
    std::string want;
  };
  const Case cases[] = {
      // Attachment bodies never count: they are not sent.
      {"room for everything", 4096, whole},
      {"room for the shorter cell", 1000, one_left},
      {"room for neither long cell", 300, none_left},
      {"not even room for the stand-ins", 100, R"([{"op":"reload"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shaped(events, c.room), c.want);
  }
}

TEST(ShapeEvents, OnlyCellsHaveStandInsAndNoDocumentMeansNoTokens) {
  const std::string meta = R"([{"op":"meta","metadata":{"m":")" + std::string(300, 'm') +
                           R"("}},{"op":"update","id":"u"}])";
  EXPECT_EQ(shaped(meta, 200), R"([{"op":"reload"}])");
  const std::string deletes = R"([{"op":"delete","id":"a"},{"op":"delete","id":"b"}])";
  EXPECT_EQ(shaped(deletes, deletes.size()), deletes);
  EXPECT_EQ(shaped(deletes, deletes.size() - 1), R"([{"op":"reload"}])");
  // A held notebook without a document: no tokens, attachments still stripped.
  json::Array list =
      *parsed(R"([{"op":"update","id":"u","attachments":{"a":{}},"x":1}])").if_array();
  watch::shape_events(list, nullptr, 1000);
  EXPECT_EQ(json::to_string(json::Value(list)), R"([{"op":"update","id":"u","x":1}])");
}

TEST_F(ApplyTest, NoAnnouncementIsLongerThanAClientsQueueHolds) {
  // Outputs longer than a client's queue holds (one text, shared, not copied).
  const json::Value big(std::string(mux::ClientQueue::soft_bytes, 'x'));
  {
    auto held = watch_.first->lock_map();
    json::Value& cell = (*held.map().at("h.ipynb").nb->find("cells")->if_array())[0];
    cell.if_object()->set(
        "outputs",
        json::Array{json::Object{{"output_type", "stream"}, {"name", "stdout"}, {"text", big}}});
  }
  // A metadata merge makes an update of the whole cell; an add carries all of its cell.
  const json::Value long_add =
      json::Object{{"op", "add"},
                   {"after", "c1"},
                   {"cell", json::Object{{"id", "n"}, {"cell_type", "raw"}, {"source", big}}}};
  auto done = apply("h.ipynb", {parsed(R"({"op":"merge","id":"c1","metadata":{"k":1}})"), long_add,
                                parsed(R"({"op":"delete","id":"gone"})")});
  ASSERT_TRUE(done) << done.error().message();
  for (auto* client : {&client_a_.second, &client_b_.second}) {
    auto frame = client->try_receive();
    ASSERT_EQ(frame.status, ReceiveStatus::received);
    EXPECT_LE(frame.value->data.size(), mux::ClientQueue::soft_bytes);
    const json::Value msg = parsed(frame.value->data.view());
    EXPECT_EQ(json::to_string(*msg.find("content")),
              R"({"path":"h.ipynb","ops":[{"op":"reload","id":"c1"},)"
              R"({"op":"reload","id":"n","after":"c1"}]})");
  }
  // The notebook itself has it all.
  auto nb = watch_.first->held("h.ipynb");
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->find("cells")->if_array()->size(), 2u);
}

TEST_F(ApplyTest, ABatchWithoutEventsNeitherAnnouncesNorMarksNorKicks) {
  {
    auto held = watch_.first->lock_map();
    held.map().at("h.ipynb").dirty = false;
  }
  auto done = apply("h.ipynb", R"([{"op":"delete","id":"x"},{"op":"toggle","id":"y","key":[]}])");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
  EXPECT_NE(client_a_.second.try_receive().status, ReceiveStatus::received);
  EXPECT_FALSE(dirty());
  EXPECT_EQ(drain_kicks(), 0u);
}

TEST_F(ApplyTest, AGoneKernelHearsNothingAndTheBatchStillSucceeds) {
  auto held_mux = std::weak_ptr<mux::KernelMux>(m_);
  m_.reset();
  ASSERT_TRUE(held_mux.expired());
  auto done = apply("h.ipynb", R"([{"op":"add","cell":{"id":"n"}}])");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::vector<std::string>{"n"});
}

TEST_F(ApplyTest, RefusalsOfBothBranches) {
  {
    auto held = watch_.first->lock_map();
    held.map().at("h.ipynb").nb.reset();
  }
  // No document: refused before any op is read.
  auto r = apply("h.ipynb", "[5]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 409u);
  EXPECT_EQ(r.error().message(), "cannot parse as a notebook");

  r = apply("missing.ipynb", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 404u);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  for (std::string_view text : {"[]", "{\"cells\":5}", "{\"cells\":[1]}", "nope"}) {
    std::ofstream(root_ / "bad.ipynb", std::ios::trunc) << text;
    r = apply("bad.ipynb", "[]");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().status(), 409u) << text;
  }
  // Unheld: written at once, with what the ops before a failing one did.
  std::ofstream(root_ / "u.ipynb") << R"({"cells":[]})";
  r = apply("u.ipynb", R"([{"op":"add","cell":{"id":"k"}},{"op":"toggle","id":"k","key":[]}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "toggle needs a non-empty key");
  auto text = platform::read_file(root_ / "u.ipynb");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"id\": \"k\""), std::string::npos) << *text;
}

// An object text nested `depth` deep: {"a":{"a":...{}}}.
std::string nested(std::size_t depth) {
  std::string out;
  for (std::size_t i = 1; i < depth; ++i) out += R"({"a":)";
  out += "{}";
  out.append(depth - 1, '}');
  return out;
}

// A toggle of `segments` keys that sets an object nested `depth` deep.
std::string deep_toggle(std::size_t segments, std::size_t depth) {
  std::string key = R"(["k")";
  for (std::size_t i = 1; i < segments; ++i) key += R"(,"k")";
  return R"({"op":"toggle","id":"c1","key":)" + key + R"(],"value":)" + nested(depth) + "}";
}

constexpr std::string_view too_deep =
    "the notebook would nest deeper than 512 levels, the most it can be read back with";
constexpr std::string_view too_large =
    "the notebook's text would pass 268435456 bytes, the most that can be read back";

TEST_F(ApplyTest, ABatchWhoseNotebookCouldNotBeReadBackChangesNothing) {
  std::ofstream(root_ / "u.ipynb") << R"({"cells":[{"id":"c1","cell_type":"code"}]})";
  // Two adds of one 130 MiB text (shared, not copied): more than a whole file the gateway reads.
  const json::Value big(std::string(130u << 20, 'x'));
  const json::Value big_add =
      json::Object{{"op", "add"}, {"cell", json::Object{{"cell_type", "raw"}, {"source", big}}}};
  struct Case {
    const char* what;
    std::vector<json::Value> ops;
    std::string_view error;
  };
  const Case cases[] = {
      {"a toggle's value deeper than its key allows", ops("[" + deep_toggle(60, 460) + "]"),
       too_deep},
      {"attachment data the store puts one level deeper than the request had it",
       ops(R"([{"op":"attach","id":"c1","attid":"p","data":)" + nested(509) + "}]"), too_deep},
      {"a merge before the op that goes too deep is not kept either",
       ops(R"([{"op":"merge","id":"c1","metadata":{"m":1}},)" + deep_toggle(3, 508) + "]"),
       too_deep},
      {"a failing op after one that goes too deep", ops("[" + deep_toggle(60, 460) + R"(,{}])"),
       too_deep},
      {"text past the file limit", {big_add, big_add}, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto held = watch_.first->lock_map();
      held.map().at("h.ipynb").dirty = false;
    }
    const std::string held_before = json::to_string(*watch_.first->held("h.ipynb"));
    auto r = apply("h.ipynb", c.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 400u);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(json::to_string(*watch_.first->held("h.ipynb")), held_before);
    EXPECT_FALSE(dirty());
    EXPECT_NE(client_a_.second.try_receive().status, ReceiveStatus::received);

    r = apply("u.ipynb", c.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 400u);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(*platform::read_file(root_ / "u.ipynb"),
              R"({"cells":[{"id":"c1","cell_type":"code"}]})");
  }
  // Up to the limit is fine, and reads back.
  ASSERT_TRUE(apply("u.ipynb", ops("[" + deep_toggle(3, 506) + "]")));
  ASSERT_TRUE(apply("u.ipynb",
                    ops(R"([{"op":"attach","id":"c1","attid":"p","data":)" + nested(508) + "}]")));
  auto text = platform::read_file(root_ / "u.ipynb");
  ASSERT_TRUE(text);
  EXPECT_TRUE(json::parse(*text));
}

// Outputs as a kernel can leave them in cell c1 (they land deeper in the notebook than they
// were in their messages): one that reads back, and one a level deeper than the reader goes.
void deep_outputs(NbIndex& entry) {
  (*entry.nb->find("cells")->if_array())[0].if_object()->set(
      "outputs", parsed("[" + nested(500) + "," + nested(509) + "]"));
  entry.dirty = true;
}

constexpr std::string_view dropped =
    R"({"output_type":"error","ename":"OutputDropped","evalue":"output dropped: it would nest )"
    R"(deeper than 512 levels, the most a notebook can be read back with","traceback":)"
    R"(["OutputDropped: output dropped: it would nest deeper than 512 levels, the most a )"
    R"(notebook can be read back with"]})";

TEST_F(ApplyTest, ASaveDropsTheOutputThatCouldNotBeReadBackAndWritesTheRest) {
  {
    auto held = watch_.first->lock_map();
    NbIndex& entry = held.map().at("h.ipynb");
    deep_outputs(entry);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(entry.save(root_, "h.ipynb"));
    EXPECT_FALSE(entry.dirty);
    // Said once: the output is gone from the notebook, so the next save has nothing to say.
    entry.dirty = true;
    ASSERT_TRUE(entry.save(root_, "h.ipynb"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "save h.ipynb: cell c1: output dropped: it would nest deeper than 512 levels, the "
              "most a notebook can be read back with\n");
  }
  auto text = platform::read_file(root_ / "h.ipynb");
  ASSERT_TRUE(text);
  auto nb = json::parse(*text);
  ASSERT_TRUE(nb);
  const json::Value& outputs = *(*nb->find("cells")->if_array())[0].find("outputs");
  EXPECT_TRUE(outputs == parsed("[" + nested(500) + "," + std::string(dropped) + "]"));
  // The kernel's clients hear the change their kernel's messages did not tell.
  for (auto* client : {&client_a_.second, &client_b_.second}) {
    auto frame = client->try_receive();
    ASSERT_EQ(frame.status, ReceiveStatus::received);
    const json::Value msg = parsed(frame.value->data.view());
    const json::Value& event = (*msg.find("content")->find("ops")->if_array())[0];
    EXPECT_EQ(*event.find("op")->as_string(), "update");
    EXPECT_EQ(*event.find("id")->as_string(), "c1");
    EXPECT_TRUE(*event.find("outputs") == outputs);
  }
}

TEST_F(ApplyTest, ABatchIsNotRefusedForWhatOutputsMadeBeforeIt) {
  {
    auto held = watch_.first->lock_map();
    deep_outputs(held.map().at("h.ipynb"));
  }
  drain_kicks();
  ::testing::internal::CaptureStderr();
  auto r = apply("h.ipynb", R"([{"op":"add","cell":{"id":"c2","source":"x"}}])");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{"c2"});
  EXPECT_NE(said.find("save h.ipynb: cell c1: output dropped"), std::string::npos) << said;
  auto nb = watch_.first->held("h.ipynb");
  ASSERT_TRUE(nb);
  EXPECT_FALSE(cells::stored_text(*nb, nullptr));
  EXPECT_EQ(nb->find("cells")->if_array()->size(), 2u);
  EXPECT_TRUE(dirty());
  EXPECT_GE(drain_kicks(), 1u);
  // A batch that itself goes too deep is still refused whole.
  r = apply("h.ipynb", "[" + deep_toggle(60, 460) + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), too_deep);
}

}  // namespace
}  // namespace tolvar::test_support
