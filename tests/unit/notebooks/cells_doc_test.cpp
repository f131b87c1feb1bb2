// The cells document (selection, filters, widening and projection of a read query), the subset
// test of metadata patterns, the loaders of the cells routes and the attachment answer.
#include "notebooks/cells_doc.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <platform/process.hpp>

#include "support/json_text.hpp"
#include "support/test_dir.hpp"
#include "support/watch_fixture.hpp"

namespace tolvar::test_support {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// c0 "# A" > c1, c2 "## B" > c3, c4 "## C" (under a "#|" option line) > c5.
const json::Value& s_ipynb() {
  static const json::Value nb = parsed(R"js({"cells":[
    {"cell_type":"markdown","id":"c0","metadata":{},"source":"# A"},
    {"cell_type":"code","id":"c1","metadata":{},"source":["x=","1"],"outputs":[],
     "execution_count":null},
    {"cell_type":"markdown","id":"c2","metadata":{},"source":"## B"},
    {"cell_type":"code","id":"c3","metadata":{"k":{"a":1,"b":2}},"source":"print(1)",
     "outputs":[],"execution_count":null},
    {"cell_type":"markdown","id":"c4","metadata":{},"source":"#| echo: false\r\n\n## C"},
    {"cell_type":"code","id":"c5","metadata":{"tags":["x"]},"source":"z\ny","outputs":[],
     "execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5
})js");
  return nb;
}

struct Answer {
  unsigned status;
  std::string body;
};

Answer read_cells(const json::Value& nb, std::string_view query) {
  auto q = api::Qry<cells::CellsQ>::read(query);
  http::Response r = q ? cells::cells_doc("s.ipynb", nb, **q) : std::move(q.error().response);
  return {r.status, r.body};
}

std::string message_of(const Answer& a) {
  auto v = parsed(a.body);
  const json::Value* m = v.find("message");
  return m != nullptr && m->is_string() ? std::string(*m->as_string()) : "<" + a.body + ">";
}

// The ids of the answered cells, "-" for a cell answered without one; or the error.
std::string ids_of(const Answer& a) {
  if (a.status != 200) return std::to_string(a.status) + " " + message_of(a);
  std::string out;
  const json::Value doc = parsed(a.body);
  for (const auto& c : *doc.find("cells")->if_array()) {
    const json::Value* id = c.find("id");
    out += (out.empty() ? "" : ",") + (id != nullptr ? std::string(*id->as_string()) : "-");
  }
  return out;
}

TEST(CellsDoc, SelectorsFiltersAndTheirRefusals) {
  struct Case {
    std::string_view query;
    std::string_view want;  // ids answered, or "status message"
  };
  const Case cases[] = {
      {"", "c0,c1,c2,c3,c4,c5"},
      {"ids=c2,c0", "c0,c2"},
      {"ids=", ""},
      {"ids=x,c1", "c1"},
      {"ids=c0,%20c1", "c0"},
      {"section=c2", "c2,c3"},
      {"section=c0", "c0,c1,c2,c3,c4,c5"},
      {"section=c1", "c1"},
      {"section=nope", ""},
      {"ancestors=c5", "c0,c4"},
      {"ancestors=c4", "c0"},
      {"ancestors=c0", ""},
      {"before=c0", ""},
      {"before=c2", "c0,c1"},
      {"after=c3", "c4,c5"},
      {"after=c5", ""},
      {"idx=-1", "c5"},
      {"idx=5,-1", "c5"},
      {"idx=%201%20,%2B2", "c1,c2"},
      {"ids=c4&idx=1", "c1,c4"},
      {"idx=9", "400 idx out of range: 9"},
      {"idx=-7", "400 idx out of range: -7"},
      {"idx=1,", "400 idx is not an integer: "},
      {"idx=", "400 idx is not an integer: "},
      {"idx=1.5", "400 idx is not an integer: 1.5"},
      {"idx=%2B", "400 idx is not an integer: +"},
      {"idx=99999999999999999999", "400 idx is not an integer: 99999999999999999999"},
      {"idx=9&q=", "400 idx out of range: 9"},
      {"q=PRINT", ""},
      {"q=print", "c3"},
      {"q=Print", ""},
      {"q=^y", "c5"},
      {"q=x%3D1", "c1"},
      // "\r\n" ends a line as one line end, as the search reads it.
      {"q=false%24", "c4"},
      {"q=false%0A%0A%23", "c4"},
      {"q=", "400 bad q regex: pattern may not be empty"},
      {"cell_type=markdown", "c0,c2,c4"},
      {"meta=%7B%22tags%22%3Anull%7D", "c5"},
      {"meta_not=%7B%22tags%22%3Anull%7D", "c0,c1,c2,c3,c4"},
      {"meta=%7B%7D", "c0,c1,c2,c3,c4,c5"},
      {"meta=%7B%22k%22%3A%7B%22b%22%3A2%7D%7D", "c3"},
      {"meta_not=%7B%22k%22%3A%7B%22a%22%3A2%7D%7D", "c0,c1,c2,c3,c4,c5"},
      {"meta=[1]", "400 bad meta pattern: must be a JSON object"},
      {"meta=%7B%7D&meta_not=3", "400 bad meta pattern: must be a JSON object"},
      {"q=%5B&meta=[1]", "400 bad q regex: "},
      {"limit=0", ""},
      {"limit=2", "c0,c1"},
      {"cell_type=markdown&limit=2", "c0,c2"},
      {"q=zzz&context=1", ""},
      {"idx=0&context=1", "c0,c1"},
      {"ids=c0,c5&context=1", "c0,c1,c4,c5"},
      {"limit=2&context=1", "c0,c1,c2"},
      {"ids=c3&context=4294967295", "c0,c1,c2,c3,c4,c5"},
  };
  for (const auto& c : cases) {
    const Answer got = read_cells(s_ipynb(), c.query);
    if (c.want.starts_with("400 bad q regex: ") && c.want.size() == 17) {
      EXPECT_THAT(ids_of(got), StartsWith(std::string(c.want))) << c.query;
    } else {
      EXPECT_EQ(ids_of(got), c.want) << c.query;
    }
  }
}

TEST(CellsDoc, AnswersAsCompactJsonWithMatchedAndMetadataOnlyWhenAsked) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ids=c2,c0&fields=id", R"({"path":"s.ipynb","cells":[{"id":"c0"},{"id":"c2"}]})"},
      {"ids=c3&context=1&fields=id",
       R"({"path":"s.ipynb","cells":[{"id":"c2"},{"id":"c3"},{"id":"c4"}],"matched":["c3"]})"},
      {"ids=c3&context=0&fields=id", R"({"path":"s.ipynb","cells":[{"id":"c3"}]})"},
      {"q=zzz&context=2", R"({"path":"s.ipynb","cells":[],"matched":[]})"},
      {"fields=meta&ids=c0", R"({"path":"s.ipynb","cells":[{}],"metadata":{}})"},
      {"fields=&ids=c0,c1", R"({"path":"s.ipynb","cells":[{},{}]})"},
      {"fields=id,%20source&ids=c0", R"({"path":"s.ipynb","cells":[{"id":"c0"}]})"},
      {"fields=source,id,nope&ids=c2",
       R"({"path":"s.ipynb","cells":[{"id":"c2","source":"## B"}]})"},
      {"ids=c0",
       R"({"path":"s.ipynb","cells":[{"cell_type":"markdown","id":"c0","metadata":{},"source":"# A"}]})"},
  };
  for (const auto& [query, body] : cases) {
    const Answer got = read_cells(s_ipynb(), query);
    EXPECT_EQ(got.status, 200u) << query;
    EXPECT_EQ(got.body, body) << query;
  }
}

TEST(CellsDoc, ReaderRefusalsAnswerBeforeTheSelection) {
  for (std::string_view query :
       {"limit=-1", "cell_type=foo", "context=4294967296", "ids=a&ids=b"}) {
    const Answer got = read_cells(s_ipynb(), query);
    EXPECT_EQ(got.status, 400u) << query;
    EXPECT_THAT(message_of(got), StartsWith("invalid query: ")) << query;
  }
}

// Notebooks and queries large enough that work growing with their product would take minutes.
TEST(CellsDoc, WideningProjectionAndMetaFiltersCostWhatTheyTouch) {
  constexpr std::size_t n = 40000;
  json::Array many;
  for (std::size_t i = 0; i < n; ++i) {
    many.push_back(json::Object{{"id", "c" + std::to_string(i)},
                                {"cell_type", "code"},
                                {"metadata", json::Object{}},
                                {"source", ""}});
  }
  const json::Value nb(json::Object{{"cells", std::move(many)}, {"metadata", json::Object{}}});

  // Every cell kept, each widened over the whole notebook: each position comes once, in order.
  Answer got = read_cells(nb, "fields=id&context=" + std::to_string(n));
  ASSERT_EQ(got.status, 200u);
  const json::Value doc = parsed(got.body);
  const json::Array& cells = *doc.find("cells")->if_array();
  ASSERT_EQ(cells.size(), n);
  EXPECT_EQ(*cells[n - 1].find("id"), json::Value("c" + std::to_string(n - 1)));
  EXPECT_EQ(doc.find("matched")->if_array()->size(), n);

  // A field list as long as the notebook.
  std::string fields = "source";
  for (std::size_t i = 0; i < n; ++i) fields += ",f" + std::to_string(i);
  got = read_cells(nb, "fields=" + fields + "&idx=0,-1");
  EXPECT_EQ(got.body, R"({"path":"s.ipynb","cells":[{"source":""},{"source":""}]})");

  // A pattern of as many keys as the metadata it is looked for in.
  json::Object meta, pattern;
  for (std::size_t i = 0; i < n; ++i) {
    meta.push_back("k" + std::to_string(i), 1);
    pattern.push_back("k" + std::to_string(i), nullptr);
  }
  json::Object short_of_one = meta;
  (void)short_of_one.remove("k0");
  short_of_one.push_back("x", 1);
  const json::Value two(json::Object{
      {"cells",
       json::Array{json::Object{{"id", "has"}, {"metadata", std::move(meta)}},
                   json::Object{{"id", "lacks"}, {"metadata", std::move(short_of_one)}}}}});
  std::string text;
  for (char c : json::to_string(json::Value(pattern))) {
    text += std::string_view("{}\":").find(c) == std::string_view::npos
                ? std::string(1, c)
                : fmt::format("%{:02X}", static_cast<unsigned>(c));
  }
  EXPECT_EQ(ids_of(read_cells(two, "meta=" + text)), "has");
  EXPECT_EQ(ids_of(read_cells(two, "meta_not=" + text)), "lacks");
}

// m1 keeps its attachments in its own member, k1 in the notebook's store; k2 has none.
const json::Value& with_attachments() {
  static const json::Value nb = parsed(R"js({"cells":[
    {"cell_type":"markdown","id":"m1","metadata":{},"source":"![](attachment:a.png)",
     "attachments":{
  "a.png" : {
    "image/png" : "aGk="
  }}},
    {"cell_type":"code","id":"k1","metadata":{},"source":"1","outputs":[],"execution_count":1},
    {"cell_type":"code","id":"k2","metadata":{},"source":"2","outputs":[],"execution_count":2}],
    "metadata":{
  "a" : 1, "attachments" : {"k1" : {"b.png" : {"image/png" : "aGk="}}}, "b" : 2, "c" : 3
}
})js");
  return nb;
}

TEST(CellsDoc, AttachmentsWhereverStoredAndTokensOnRequest) {
  auto doc = parsed(read_cells(with_attachments(), "fields=*").body);
  const json::Array& cells = *doc.find("cells")->if_array();
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(json::to_string(*cells[0].find("attachments")), R"({"a.png":{"image/png":"aGk="}})");
  EXPECT_EQ(json::to_string(*cells[1].find("attachments")), R"({"b.png":{"image/png":"aGk="}})");
  EXPECT_EQ(cells[2].find("attachments"), nullptr);
  for (const auto& c : cells) {
    ASSERT_NE(c.find("tokens"), nullptr);
    EXPECT_NE(c.find("tokens")->find("source"), nullptr);
  }
  // The store is answered as the cells' attachments, never as metadata; the member that stood
  // last takes its place.
  EXPECT_EQ(doc.find("metadata"), nullptr);
  auto meta = parsed(read_cells(with_attachments(), "fields=meta,*&ids=m1").body);
  EXPECT_EQ(json::to_string(*meta.find("metadata")), R"({"a":1,"c":3,"b":2})");
  EXPECT_NE(meta.find("cells")->at(0)->find("attachments"), nullptr);

  // Without `*`, the own "attachments" member is never copied as it is, only when asked for.
  EXPECT_EQ(read_cells(with_attachments(), "ids=m1").body.find("attachments"), std::string::npos);
  EXPECT_EQ(
      read_cells(with_attachments(), "ids=m1&fields=id,attachments").body,
      R"({"path":"s.ipynb","cells":[{"id":"m1","attachments":{"a.png":{"image/png":"aGk="}}}]})");
  auto tokens_only = parsed(read_cells(with_attachments(), "ids=k2&fields=id,tokens").body);
  const json::Value& only = *tokens_only.find("cells")->at(0);
  ASSERT_EQ(only.if_object()->size(), 2u);
  EXPECT_EQ(only.if_object()->index_of("tokens"), 1u);
  EXPECT_EQ(json::to_string(*only.find("tokens")), R"({"source":1,"outputs":0})");
}

TEST(CellsDoc, HeadingsAreMarkdownFirstLinesOfOneToSixHashesAndAWord) {
  // Each cell is followed by a code cell: a heading's section takes it in, a non-heading's not.
  const std::pair<std::string_view, std::string_view> sources[] = {
      {R"("## Title")", "h,k"},
      {R"(["\n", "  \n", "### Deep"])", "h,k"},
      {R"("#| label: x\n## Under an option")", "h,k"},
      {R"("#Title")", "h"},
      {R"("####### Seven")", "h"},
      {R"("text\n# Later")", "h"},
      {R"("# ")", "h"},
  };
  for (const auto& [source, want] : sources) {
    const auto nb =
        parsed(std::string(R"({"cells":[{"cell_type":"markdown","id":"h","source":)") +
               std::string(source) + R"(},{"cell_type":"code","id":"k","source":""}]})");
    EXPECT_EQ(ids_of(read_cells(nb, "section=h")), want) << source;
  }
  // A code cell that looks like a heading is none.
  const auto code = parsed(
      R"({"cells":[{"cell_type":"code","id":"h","source":"# A"},{"cell_type":"code","id":"k"}]})");
  EXPECT_EQ(ids_of(read_cells(code, "section=h")), "h");
}

TEST(MetaSubset, NullAsksForPresenceObjectsRecurseOthersCompareWhole) {
  struct Case {
    std::string_view pattern, value;
    bool holds;
  };
  const Case cases[] = {
      {"null", "5", true},
      {"{}", "null", true},
      {"{}", "[1]", true},
      {R"({"a":null})", R"({"a":false})", true},
      {R"({"a":null})", R"({"b":1})", false},
      {R"({"a":null})", "null", false},
      {R"({"a":{"b":1}})", R"({"a":{"b":1,"c":2},"d":3})", true},
      {R"({"a":{"b":1}})", R"({"a":{"b":2}})", false},
      {R"({"a":[1,2]})", R"({"a":[1,2]})", true},
      {R"({"a":[1]})", R"({"a":[1,2]})", false},
      {R"({"a":[2,1]})", R"({"a":[1,2]})", false},
      {"3", "3", true},
      {R"("x")", R"("y")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cells::meta_subset(parsed(c.pattern), parsed(c.value)), c.holds)
        << c.pattern << " in " << c.value;
  }
}

std::string failure(const watch::Result<json::Value>& r) {
  if (r) return "ok " + json::to_string(*r->find("cells")->at(0)->find("source"));
  return std::to_string(r.error().status()) + " " + r.error().message();
}

class LoadTest : public WatchFixture {
 protected:
  void TearDown() override {
    for (auto& m : muxes_) watch_->unbind_blocking(m);
  }

  void hold(const std::string& rel) {
    auto m = kernel(rel);
    ASSERT_TRUE(watch_->bind_blocking(m));
    muxes_.push_back(m);
  }

  std::vector<std::shared_ptr<mux::KernelMux>> muxes_;
};

TEST_F(LoadTest, HeldCopyFirstThenTheFileAndEveryRefusal) {
  write_file(root_ / "d/n.ipynb", one_cell);
  hold("d/n.ipynb");
  // The held copy answers even once the file says otherwise.
  write_file(root_ / "d/n.ipynb", R"({"cells":[{"id":"c1","source":"on disk"}]})");
  write_file(root_ / "bad.ipynb", R"({"cells":[{"id":"c1"},3]})");
  hold("bad.ipynb");  // held without a document: read from the file
  write_file(root_ / "empty.ipynb", "");
  write_file(root_ / "nocells.ipynb", R"({"cell":[]})");
  write_file(root_ / "list.ipynb", R"([{"cells":[]}])");
  write_file(root_ / "plain.ipynb", one_cell);
  fs::create_directories(root_ / "dir.ipynb");
  fs::create_symlink("plain.ipynb", root_ / "link.ipynb");

  const std::pair<std::string_view, std::string_view> cases[] = {
      {"d/n.ipynb", R"(ok "x")"},
      {"plain.ipynb", R"(ok "x")"},
      {"bad.ipynb", "409 cannot parse as a notebook"},
      {"empty.ipynb", "409 cannot parse as a notebook"},
      {"nocells.ipynb", "409 cannot parse as a notebook"},
      {"list.ipynb", "409 cannot parse as a notebook"},
      {"dir.ipynb", "404 no such file"},
      {"missing.ipynb", "404 no such file"},
      {"", "404 no such file"},
      {"/d/n.ipynb", "400 use a canonical root-relative path"},
      {"d/n.ipynb/", "400 use a canonical root-relative path"},
      {"d/./n.ipynb", "400 use a canonical root-relative path"},
      {"../n.ipynb", "400 path escapes the served root"},
      {"link.ipynb", "400 path aliases are not supported; use the canonical path"},
  };
  for (const auto& [rel, want] : cases) {
    EXPECT_EQ(failure(cells::load(root_, *watch_, rel)), want) << rel;
  }
}

std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   dir.string(),
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@example.com",
                                   "-c",
                                   "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = platform::process::current_env();
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  auto got = platform::process::output({.argv = argv, .env = env});
  EXPECT_TRUE(got && got->status.code() == 0) << (got ? got->err : got.error().message());
  return got ? got->out : std::string();
}

TEST(RefLoad, TheCommittedNotebookOrGitsOwnMessage) {
  TestDir dir("cells-ref");
  const fs::path& root = dir.path();
  write_file(root / "sub/n.ipynb", one_cell);
  write_file(root / "sub/text.ipynb", "not json");
  git(root, {"init", "-q"});
  git(root, {"add", "."});
  git(root, {"commit", "-q", "-m", "one"});
  write_file(root / "sub/n.ipynb", R"({"cells":[{"id":"c1","source":"later"}]})");

  EXPECT_EQ(failure(cells::ref_load(root, "sub/n.ipynb", "HEAD")), R"(ok "x")");
  EXPECT_EQ(failure(cells::ref_load(root, "sub/text.ipynb", "HEAD")),
            "409 cannot parse as a notebook");
  EXPECT_EQ(failure(cells::ref_load(root, "../n.ipynb", "HEAD")),
            "400 path escapes the served root");
  EXPECT_EQ(failure(cells::ref_load("/", "", "HEAD")), "400 not a file path");
  for (std::string_view ref : {"nope", "-x", "--output=/tmp/x", "HEAD~5"}) {
    auto r = cells::ref_load(root, "sub/n.ipynb", ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().status(), 404u) << ref;
    EXPECT_THAT(r.error().message(), StartsWith("fatal:")) << ref;
    EXPECT_NE(r.error().message().back(), '\n') << ref;  // trimmed
  }
  EXPECT_THAT(failure(cells::ref_load(root, "sub/gone.ipynb", "HEAD")), StartsWith("404 fatal:"));
}

Answer att(const json::Value& nb, std::string_view query) {
  auto q = api::Qry<cells::AttQ>::read(query);
  http::Response r = q ? cells::att_answer(nb, **q) : std::move(q.error().response);
  return {r.status, r.body};
}

TEST(AttAnswer, TheFirstTypeOfTheBundleDecodedOrWhyNot) {
  const auto nb = parsed(R"({"cells":[
    {"cell_type":"markdown","id":"m1","source":"","attachments":{
      "a.png":{"image/png":"aGk=","text/plain":"eA=="},
      "lines":{"text/plain":["aG","k="]},
      "nl":{"image/png":"aGk=\n"},
      "blank":{"image/png":""},
      "none":{},
      "flat":"aGk=",
      "bits":{"image/png":"aGl="},
      "ctl":{"image/\u0001png":"aGk="},
      "tab":{"text/x;\ta=b":"aGk="}}},
    {"cell_type":"code","id":"k1","source":""},
    {"cell_type":"code","id":"k1","source":"","attachments":{"c.png":{"image/png":"aGk="}}},
    {"cell_type":"code","id":5,"source":""}],
    "metadata":{"attachments":{"k1":{"b.png":{"image/png":"aGk="}},"5":{"n":{"a/b":"aGk="}}}}})");
  struct Case {
    std::string_view query;
    unsigned status;
    std::string_view body;
  };
  const Case cases[] = {
      {"cell=m1&attid=a.png", 200, "hi"},
      {"cell=k1&attid=b.png", 200, "hi"},
      {"cell=m1&attid=lines&token=t", 200, "hi"},
      {"cell=m1&attid=blank", 200, ""},
      {"cell=m1&attid=tab", 200, "hi"},
      {"cell=m1&attid=nl", 409, R"({"message":"stored attachment is not valid base64"})"},
      {"cell=m1&attid=bits", 409, R"({"message":"stored attachment is not valid base64"})"},
      {"cell=m1&attid=none", 404, R"({"message":"no such attachment"})"},
      {"cell=m1&attid=flat", 404, R"({"message":"no such attachment"})"},
      {"cell=m1&attid=zz", 404, R"({"message":"no such attachment"})"},
      {"cell=k1&attid=c.png", 404, R"({"message":"no such attachment"})"},
      {"cell=x&attid=a.png", 404, R"({"message":"no such cell"})"},
      {"cell=5&attid=n", 404, R"({"message":"no such cell"})"},
      {"cell=m1&attid=ctl", 500, "failed to parse header value"},
  };
  for (const auto& c : cases) {
    const Answer got = att(nb, c.query);
    EXPECT_EQ(got.status, c.status) << c.query;
    EXPECT_EQ(got.body, c.body) << c.query;
  }
  EXPECT_THAT(message_of(att(nb, "cell=m1")), StartsWith("invalid query: "));
  EXPECT_THAT(message_of(att(nb, "cell=m1")), HasSubstr("missing field `attid`"));

  auto q = api::Qry<cells::AttQ>::read("cell=m1&attid=a.png");
  ASSERT_TRUE(q);
  http::Response r = cells::att_answer(nb, **q);
  std::vector<std::pair<std::string, std::string>> headers(r.headers.begin(), r.headers.end());
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"content-type", "image/png"},
                         {"cache-control", "max-age=31536000, immutable"},
                         {"x-content-type-options", "nosniff"},
                         {"content-security-policy", "sandbox"}}));
}

}  // namespace
}  // namespace tolvar::test_support
