// The notebook watcher through its blocking operations: parsing, binding, saving, the loop's
// check of one notebook, and the deadlines of the loop.
#include "notebooks/watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <platform/file.hpp>

#include "support/test_dir.hpp"
#include "support/watch_fixture.hpp"

namespace tolvar::test_support {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using watch::NbIndex;
using watch::Watch;

// Gives the file a modification time of its own: an outside edit must not share the recorded
// time by the coarseness of the clock.
void stamp(const fs::path& p, long sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

std::vector<std::string> ids_of(const json::Value& nb) {
  std::vector<std::string> out;
  for (const auto& c : *nb.find("cells")->if_array()) {
    const json::Value* id = c.find("id");
    out.push_back(id != nullptr && id->is_string() ? std::string(*id->as_string()) : "?");
  }
  return out;
}

class WatchTest : public WatchFixture {
 protected:
  // The paths kicked or reported so far.
  std::vector<fs::path> sent() {
    std::vector<fs::path> out;
    for (;;) {
      auto got = paths_->try_receive();
      if (got.status != platform::async::ReceiveStatus::received) return out;
      out.push_back(std::move(*got.value));
    }
  }

  // Changes the held notebook at `rel` as a captured output would.
  void touch_held(const std::string& rel, std::string_view source) {
    auto held = watch_->lock_map();
    auto& entry = held.map().at(rel);
    (*entry.nb->find("cells")->if_array())[0].if_object()->set("source", source);
    entry.dirty = true;
  }
};

TEST(WatchParse, GivesFreshIdsToMissingEmptyDuplicateAndNonStringIds) {
  auto nb = Watch::parse(R"({"cells":[{"id":"a"},{"id":"a"},{},{"id":""},{"id":7}],"nbformat":4})");
  ASSERT_TRUE(nb);
  EXPECT_TRUE(nb->dirty);
  EXPECT_FALSE(nb->mtime);
  auto ids = ids_of(*nb->nb);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "a");
  const std::regex fresh("[0-9a-f]{8}");
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_TRUE(std::regex_match(ids[i], fresh)) << ids[i];
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
  // Other members pass through untouched.
  EXPECT_EQ(nb->nb->find("nbformat")->as_int64(), 4);

  auto clean = Watch::parse(R"({"cells":[],"metadata":{}})");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->dirty);
}

TEST(WatchParse, RefusesWhatIsNoNotebook) {
  for (std::string_view bad :
       {R"({"cells":{}})", R"([{"cells":[]}])", R"({"cells":[1]})", R"({"metadata":{}})",
        R"({"cells":[)", "\xEF\xBB\xBF{\"cells\":[]}", "", "null"}) {
    EXPECT_FALSE(Watch::parse(bad)) << bad;
  }
  std::string deep(10000, '[');
  EXPECT_FALSE(Watch::parse(R"({"cells":[{"x":)" + deep));
}

TEST_F(WatchTest, BindHoldsTheNotebookAndSavesTheIdsItGave) {
  write_file(root_ / "n.ipynb",
             R"({"cells":[{"id":"a","cell_type":"code"},{"cell_type":"code"}]})");
  auto m = kernel("n.ipynb");
  ASSERT_TRUE(watch_->bind_blocking(m));
  // The ids parsing gave are saved by the loop: the path was kicked.
  EXPECT_EQ(sent(), std::vector<fs::path>{root_ / "n.ipynb"});
  auto held = watch_->held("n.ipynb");
  ASSERT_TRUE(held);
  EXPECT_EQ(ids_of(*held)[0], "a");

  watch_->check("n.ipynb");
  const std::string text = read_file(root_ / "n.ipynb");
  // The stored form: keys sorted, one blank of indent, a final line feed.
  EXPECT_EQ(text.substr(0, 22), "{\n \"cells\": [\n  {\n   \"");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(ids_of(parsed(text)), ids_of(*held));
  {
    auto lock = watch_->lock_map();
    const NbIndex& entry = lock.map().at("n.ipynb");
    EXPECT_FALSE(entry.dirty);
    EXPECT_EQ(entry.mtime, platform::modified_time(root_ / "n.ipynb"));
  }

  // kernel_path answers for this kernel only.
  auto other = kernel("n.ipynb");
  {
    auto lock = watch_->lock_map();
    EXPECT_EQ(Watch::kernel_path(lock, *m).value(), "n.ipynb");
    auto refused = Watch::kernel_path(lock, *other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 409u);
    EXPECT_EQ(refused.error().message(), "kernel has no notebook binding");
  }
}

TEST_F(WatchTest, ACleanNotebookIsNeverWritten) {
  write_file(root_ / "n.ipynb", one_cell);
  auto before = platform::modified_time(root_ / "n.ipynb");
  auto m = kernel("n.ipynb");
  ASSERT_TRUE(watch_->bind_blocking(m));
  EXPECT_TRUE(sent().empty());
  watch_->check("n.ipynb");
  watch_->unbind_blocking(m);
  EXPECT_EQ(read_file(root_ / "n.ipynb"), one_cell);
  EXPECT_EQ(platform::modified_time(root_ / "n.ipynb"), before);
  EXPECT_FALSE(watch_->held("n.ipynb"));
}

TEST_F(WatchTest, BindingRulesForPathsAndOtherKernels) {
  // Refused paths, with the texts of the path rules.
  for (auto [path, text] :
       {std::pair<const char*, const char*>{"a//n.ipynb", "use a canonical root-relative path"},
        {"../n.ipynb", "path escapes the served root"}}) {
    auto r = watch_->bind_blocking(kernel(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), text);
  }
  // An unbound kernel holds nothing; a missing file is held without a document.
  EXPECT_TRUE(watch_->bind_blocking(kernel(std::nullopt)));
  auto first = kernel("missing.ipynb");
  ASSERT_TRUE(watch_->bind_blocking(first));
  EXPECT_FALSE(watch_->held("missing.ipynb"));
  {
    auto lock = watch_->lock_map();
    EXPECT_TRUE(lock.map().contains("missing.ipynb"));
  }

  // A second kernel is refused while the first lives, and takes over once it is dead.
  auto second = kernel("missing.ipynb");
  auto refused = watch_->bind_blocking(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 409u);
  EXPECT_EQ(refused.error().message(), "path already bound to a kernel");
  EXPECT_TRUE(watch_->bind_blocking(first));  // the same kernel again
  first->synthesize_status("dead");
  EXPECT_TRUE(watch_->bind_blocking(second));

  // Held notebooks are not read again: the file's later content stays outside until the loop.
  write_file(root_ / "missing.ipynb", one_cell);
  EXPECT_TRUE(watch_->bind_blocking(second));
  EXPECT_FALSE(watch_->held("missing.ipynb"));
  // A kernel that is gone does not hold the path either.
  auto third = kernel("missing.ipynb");
  second.reset();
  EXPECT_TRUE(watch_->bind_blocking(third));
}

TEST_F(WatchTest, AFailedSaveIsReportedAndKeepsTheNotebookHeld) {
  write_file(root_ / "n.ipynb", one_cell);
  auto m = kernel("n.ipynb");
  auto [queue, frames] = mux::ClientQueue::make(10);
  m->attach("client", queue);
  ASSERT_TRUE(watch_->bind_blocking(m));
  touch_held("n.ipynb", "changed");
  fs::remove(root_ / "n.ipynb");
  fs::create_directory(root_ / "n.ipynb");

  ::testing::internal::CaptureStderr();
  watch_->unbind_blocking(m);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "save n.ipynb: Is a directory (os error 21)\n");
  // The client hears it as a stderr stream without a parent.
  auto frame = frames.try_receive();
  ASSERT_EQ(frame.status, platform::async::ReceiveStatus::received);
  auto msg = parsed(frame.value->data.view());
  EXPECT_EQ(*msg.find("channel")->as_string(), "iopub");
  EXPECT_EQ(*msg.find("header")->find("msg_type")->as_string(), "stream");
  EXPECT_EQ(json::to_string(*msg.find("parent_header")), "{}");
  EXPECT_EQ(
      json::to_string(*msg.find("content")),
      R"({"name":"stderr","text":"[tolvar] SAVE FAILED: save n.ipynb: Is a directory (os error 21)\n"})");
  // Still held, still dirty; no temporary file left beside it.
  {
    auto lock = watch_->lock_map();
    ASSERT_TRUE(lock.map().contains("n.ipynb"));
    EXPECT_TRUE(lock.map().at("n.ipynb").dirty);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  ::testing::internal::CaptureStderr();
  auto failed = watch_->write_now_blocking("", true);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "save n.ipynb: Is a directory (os error 21)");

  // Once the kernel is gone and the path free, the next check writes it and lets it go.
  m->detach("client", queue);
  m.reset();
  fs::remove(root_ / "n.ipynb");
  watch_->check("n.ipynb");
  EXPECT_EQ(*ids_of(parsed(read_file(root_ / "n.ipynb"))).begin(), "c1");
  EXPECT_NE(read_file(root_ / "n.ipynb").find("changed"), std::string::npos);
  auto lock = watch_->lock_map();
  EXPECT_TRUE(lock.map().empty());
}

TEST_F(WatchTest, TheCheckAdoptsOutsideEditsAndRewritesDeletedDirtyNotebooks) {
  write_file(root_ / "n.ipynb", one_cell);
  auto m = kernel("n.ipynb");
  ASSERT_TRUE(watch_->bind_blocking(m));
  {
    auto lock = watch_->lock_map();
    lock.map().at("n.ipynb").clears.insert("c1");
  }

  // Another program's version replaces the held one; the binding stays, pending clears go.
  write_file(root_ / "n.ipynb", R"({"cells":[{"id":"x","cell_type":"markdown"}]})");
  stamp(root_ / "n.ipynb", 1000);
  watch_->check("n.ipynb");
  {
    auto lock = watch_->lock_map();
    const NbIndex& entry = lock.map().at("n.ipynb");
    EXPECT_EQ(ids_of(*entry.nb), std::vector<std::string>{"x"});
    EXPECT_TRUE(entry.clears.empty());
    EXPECT_EQ(entry.mux.lock(), m);
    EXPECT_FALSE(entry.dirty);
    EXPECT_EQ(entry.mtime, platform::modified_time(root_ / "n.ipynb"));
  }

  // Bytes that are no notebook are passed over, and read again at the next check.
  write_file(root_ / "n.ipynb", "{not json");
  stamp(root_ / "n.ipynb", 2000);
  watch_->check("n.ipynb");
  EXPECT_EQ(ids_of(*watch_->held("n.ipynb")), std::vector<std::string>{"x"});
  write_file(root_ / "n.ipynb", R"({"cells":[{"cell_type":"code"}]})");
  stamp(root_ / "n.ipynb", 2000);  // the same time as the file passed over
  watch_->check("n.ipynb");
  // Ids given while adopting are saved at once.
  auto ids = ids_of(*watch_->held("n.ipynb"));
  EXPECT_EQ(ids_of(parsed(read_file(root_ / "n.ipynb"))), ids);

  // A deleted file comes back only when the notebook is dirty.
  fs::remove(root_ / "n.ipynb");
  watch_->check("n.ipynb");
  EXPECT_FALSE(fs::exists(root_ / "n.ipynb"));
  touch_held("n.ipynb", "again");
  watch_->check("n.ipynb");
  EXPECT_NE(read_file(root_ / "n.ipynb").find("again"), std::string::npos);
}

// The messages a client got since last asked: their types, and the texts of their streams.
std::vector<std::string> heard(platform::async::Receiver<session::Frame>& frames) {
  std::vector<std::string> out;
  for (;;) {
    auto frame = frames.try_receive();
    if (frame.status != platform::async::ReceiveStatus::received) return out;
    auto msg = parsed(frame.value->data.view());
    std::string line(*msg.find("header")->find("msg_type")->as_string());
    if (line == "stream")
      line += " " + std::string(*msg.find("content")->find("text")->as_string());
    if (line == "cell_ops") {
      for (const auto& op : *msg.find("content")->find("ops")->if_array()) {
        line += " " + std::string(*op.find("op")->as_string()) + " " +
                std::string(*op.find("id")->as_string());
      }
    }
    out.push_back(std::move(line));
  }
}

// The file's notebook with cell `id`'s source set: what another program writes.
void edit_file(const fs::path& p, std::string_view id, std::string_view source) {
  auto nb = parsed(read_file(p));
  for (auto& c : *nb.find("cells")->if_array()) {
    if (*c.find("id")->as_string() == id) c.if_object()->set("source", source);
  }
  write_file(p, json::to_string(nb));
}

TEST_F(WatchTest, AFileChangedWhileChangesAreHeldIsTakenInCellByCell) {
  write_file(root_ / "n.ipynb", R"({"cells":[)"
                                R"({"cell_type":"code","id":"c1","source":"run","outputs":[],)"
                                R"("execution_count":null},)"
                                R"({"cell_type":"code","id":"c2","source":"TODO","outputs":[],)"
                                R"("execution_count":null},)"
                                R"({"cell_type":"code","id":"c3","source":"old","outputs":[],)"
                                R"("execution_count":null}],)"
                                R"("metadata":{}})");
  auto m = kernel("n.ipynb");
  auto [queue, frames] = mux::ClientQueue::make(64);
  m->attach("client", queue);
  ASSERT_TRUE(watch_->bind_blocking(m));
  const auto update = [&](std::string_view id, std::string_view source) {
    auto lock = watch_->lock_map();
    json::Object op{{"op", "update"}, {"id", id}, {"source", source}};
    ASSERT_TRUE(watch_->apply_cells_locked(lock, "n.ipynb", {json::Value(std::move(op))}));
  };
  const auto cell = [](const json::Value& nb, std::size_t i) {
    return json::to_string((*nb.find("cells")->if_array())[i]);
  };
  // Not saved yet: an output of the running cell c1 and an answered edit of c3.
  {
    auto lock = watch_->lock_map();
    auto& entry = lock.map().at("n.ipynb");
    (*entry.nb->find("cells")->if_array())[0].if_object()->set(
        "outputs", parsed(R"([{"output_type":"stream","name":"stdout","text":"ran"}])"));
    entry.dirty = true;
  }
  update("c3", "answered");
  (void)heard(frames);

  // Another program changed c2 in the file, which lags: c2 is the file's, the rest stays.
  edit_file(root_ / "n.ipynb", "c2", "DONE");
  stamp(root_ / "n.ipynb", 1000);
  ::testing::internal::CaptureStderr();
  watch_->check("n.ipynb");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto saved = parsed(read_file(root_ / "n.ipynb"));
  EXPECT_EQ(cell(saved, 0), R"({"cell_type":"code","execution_count":null,"id":"c1",)"
                            R"("outputs":[{"name":"stdout",)"
                            R"("output_type":"stream","text":"ran"}],"source":"run"})");
  EXPECT_EQ(cell(saved, 1), R"({"cell_type":"code","execution_count":null,"id":"c2","outputs":[],)"
                            R"("source":"DONE"})");
  EXPECT_EQ(cell(saved, 2), R"({"cell_type":"code","execution_count":null,"id":"c3","outputs":[],)"
                            R"("source":"answered"})");
  EXPECT_EQ(*watch_->held("n.ipynb"), saved);
  EXPECT_EQ(heard(frames), std::vector<std::string>{"cell_ops update c2"});
  {
    auto lock = watch_->lock_map();
    EXPECT_FALSE(lock.map().at("n.ipynb").dirty);
  }

  // Changed on both sides: the file's version, and a word of what gave way.
  update("c2", "HELD");
  (void)heard(frames);
  edit_file(root_ / "n.ipynb", "c2", "DISK");
  stamp(root_ / "n.ipynb", 2000);
  ::testing::internal::CaptureStderr();
  watch_->check("n.ipynb");
  const std::string said = "adopt n.ipynb: changes not yet saved of cell c2 gave way to the file's";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), said + "\n");
  EXPECT_EQ(cell(*watch_->held("n.ipynb"), 1),
            R"({"cell_type":"code","execution_count":null,"id":"c2","outputs":[],)"
            R"("source":"DISK"})");
  EXPECT_EQ(heard(frames),
            (std::vector<std::string>{"cell_ops update c2",
                                      "stream [tolvar] CHANGES REPLACED: " + said + "\n"}));
}

// A cell id is what a file or a client chose: in the log's line and the clients' notice it is
// escaped, so that it cannot end the line or drive a terminal.
TEST_F(WatchTest, AnIdThatGaveWayIsToldEscaped) {
  const std::string id = "c\n\x1b[2J";
  write_file(root_ / "n.ipynb", R"({"cells":[{"cell_type":"code","id":"c\n\u001b[2J",)"
                                R"("source":"a","outputs":[],"execution_count":null}],)"
                                R"("metadata":{}})");
  auto m = kernel("n.ipynb");
  auto [queue, frames] = mux::ClientQueue::make(64);
  m->attach("client", queue);
  ASSERT_TRUE(watch_->bind_blocking(m));
  {
    auto lock = watch_->lock_map();
    json::Object op{{"op", "update"}, {"id", id}, {"source", "HELD"}};
    ASSERT_TRUE(watch_->apply_cells_locked(lock, "n.ipynb", {json::Value(std::move(op))}));
  }
  (void)heard(frames);
  edit_file(root_ / "n.ipynb", id, "DISK");
  stamp(root_ / "n.ipynb", 1000);
  ::testing::internal::CaptureStderr();
  watch_->check("n.ipynb");
  const std::string said =
      R"(adopt n.ipynb: changes not yet saved of cell c\n\x1b[2J gave way to the file's)";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), said + "\n");
  const auto told = heard(frames);
  EXPECT_TRUE(std::find(told.begin(), told.end(),
                        "stream [tolvar] CHANGES REPLACED: " + said + "\n") != told.end())
      << ::testing::PrintToString(told);
}

TEST_F(WatchTest, WriteNowSavesByPlaceComparingWholeComponents) {
  const char* rels[] = {"top.ipynb", "a/b/n.ipynb", "a/b/c/deep.ipynb", "a/bc/x.ipynb"};
  std::vector<std::shared_ptr<mux::KernelMux>> kernels;
  for (const char* rel : rels) {
    write_file(root_ / rel, one_cell);
    kernels.push_back(kernel(rel));
    ASSERT_TRUE(watch_->bind_blocking(kernels.back()));
  }
  auto dirty_set = [&] {
    std::set<std::string> out;
    auto lock = watch_->lock_map();
    for (const auto& [rel, entry] : lock.map()) {
      if (entry.dirty) out.insert(rel);
    }
    return out;
  };
  auto dirty_all = [&] {
    for (const char* rel : rels) touch_held(rel, "x2");
  };
  struct Case {
    const char* target;
    bool deep;
    std::set<std::string> left;
  } cases[] = {
      {"a/b", false, {"top.ipynb", "a/b/c/deep.ipynb", "a/bc/x.ipynb"}},
      {"a/b", true, {"top.ipynb", "a/bc/x.ipynb"}},
      {"a/b/n.ipynb", true, {"top.ipynb", "a/b/c/deep.ipynb", "a/bc/x.ipynb"}},
      {"", false, {"a/b/n.ipynb", "a/b/c/deep.ipynb", "a/bc/x.ipynb"}},
      {"", true, {}},
  };
  for (const auto& c : cases) {
    dirty_all();
    ASSERT_TRUE(watch_->write_now_blocking(c.target, c.deep)) << c.target;
    EXPECT_EQ(dirty_set(), c.left) << c.target << " deep=" << c.deep;
  }
  auto refused = watch_->write_now_blocking("../x", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path escapes the served root");
}

TEST_F(WatchTest, EventsConcernTheNotebooksOfTheirDirectory) {
  for (const char* rel : {"a/n.ipynb", "a/m.ipynb", "b/o.ipynb", "top.ipynb"}) {
    ASSERT_TRUE(watch_->bind_blocking(kernel(rel)));
  }
  auto rels = [&](const fs::path& p) {
    auto lock = watch_->lock_map();
    auto got = watch_->rels_of(lock, p);
    return std::set<std::string>(got.begin(), got.end());
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(rels(root_ / "a" / "other.txt"), (Set{"a/n.ipynb", "a/m.ipynb"}));
  EXPECT_EQ(rels(root_ / "a"), (Set{"a/n.ipynb", "a/m.ipynb", "top.ipynb"}));
  EXPECT_EQ(rels(root_ / "b" / "o.ipynb"), Set{"b/o.ipynb"});
  EXPECT_EQ(rels(root_ / "c" / "o.ipynb"), Set{});
}

TEST(WatchDeadlines, QuietPeriodWithALimit) {
  using std::chrono::milliseconds;
  using watch::Deadlines;
  Deadlines d;
  const auto t0 = Deadlines::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(d.empty());
  d.arm({"a", "b"}, t0);
  d.arm({"b"}, t0 + milliseconds(200));
  EXPECT_EQ(d.earliest(), t0 + milliseconds(300));
  EXPECT_TRUE(d.take_due(t0 + milliseconds(299)).empty());
  EXPECT_EQ(d.take_due(t0 + milliseconds(300)), std::vector<std::string>{"a"});
  // Events 100 ms apart keep "b" waiting, but not past 2 s after the event that armed it.
  for (int i = 3; i < 40; ++i) d.arm({"b"}, t0 + milliseconds(100 * i));
  EXPECT_EQ(d.earliest(), t0 + std::chrono::seconds(2));
  EXPECT_EQ(d.take_due(t0 + std::chrono::seconds(2)), std::vector<std::string>{"b"});
  EXPECT_TRUE(d.empty());
  // Taken out, it is armed afresh by the next event.
  d.arm({"b"}, t0 + milliseconds(3950));
  EXPECT_EQ(d.earliest(), t0 + milliseconds(4250));
}

}  // namespace
}  // namespace tolvar::test_support
