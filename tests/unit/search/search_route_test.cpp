// GET /api/search through the route table, over a small fixture tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <platform/json.hpp>
#include <skelda/search.hpp>
#include <skelda/walk.hpp>

#include "notebooks/watch.hpp"
#include "search/search.hpp"
#include "support/http_test_support.hpp"
#include "support/program.hpp"
#include "support/test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace tolvar;
using tolvar::test_support::FakeIo;
using tolvar::test_support::make_request;
using tolvar::test_support::message_of;
using tolvar::test_support::run;
using tolvar::test_support::write_file;

std::string notebook(std::string_view source) {
  return R"({"cells":[{"cell_type":"code","id":"c1","metadata":{},"outputs":[],"source":[")" +
         std::string(source) + R"("]}],"metadata":{},"nbformat":4,"nbformat_minor":5})";
}

class SearchRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tolvar-search-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    write_file(root_ / "a.py", "print('hello')\n");
    write_file(root_ / "sub/b.py", "hello\nhello again\nHello\n");
    write_file(root_ / "sub/c.txt", "nothing here\n");
    write_file(root_ / "sub/deep/d.py", "x = 1\n");
    write_file(root_ / ".hidden/h.py", "hello\n");
    write_file(root_ / ".gitignore", "*.log\n");
    write_file(root_ / "skip.log", "hello\n");
    write_file(root_ / "nb.ipynb", notebook("needle = 1"));
    write_file(root_ / "sub/other.ipynb", notebook("haystack"));

    AppState s = tolvar::test_support::state_with(root_);
    s.watch = watch::Watch::create(root_).first;
    handler_ = tolvar::test_support::program_router(s);
  }
  void TearDown() override { fs::remove_all(root_); }

  http::Response get(std::string query) {
    FakeIo io;
    auto req = make_request("GET", "/api/search" + (query.empty() ? "" : "?" + query), io);
    return run(handler_(req));
  }

  // The answer's paths, sorted (walk order is arbitrary), and its complete flag.
  struct Paths {
    std::vector<std::string> paths;
    bool complete = false;
  };
  Paths paths_of(std::string query) {
    auto r = get(std::move(query));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    auto v = json::parse(r.body);
    Paths out;
    if (!v || !v->find("paths")) {
      ADD_FAILURE() << "not an answer: " << r.body;
      return out;
    }
    for (const auto& p : *v->find("paths")->if_array()) out.paths.emplace_back(*p.as_string());
    std::sort(out.paths.begin(), out.paths.end());
    out.complete = v->find("complete")->as_bool().value_or(false);
    EXPECT_EQ(v->find("files"), nullptr) << r.body;
    return out;
  }

  fs::path root_;
  http::Handler handler_;
};

using Strings = std::vector<std::string>;

TEST_F(SearchRoute, NameWalk) {
  struct Row {
    const char* query;
    Strings expected;
  };
  const Strings all = {"a.py",      "nb.ipynb",      "sub/b.py",
                       "sub/c.txt", "sub/deep/d.py", "sub/other.ipynb"};
  const Row rows[] = {
      // Hidden entries and ignored files stay out.
      {"", all},
      {"path=/", all},
      {"path=%2F%2F", all},
      {"path=/sub/", {"sub/b.py", "sub/c.txt", "sub/deep/d.py", "sub/other.ipynb"}},
      {"path=sub/deep", {"sub/deep/d.py"}},
      {"ext=.py,,py", {"a.py", "sub/b.py", "sub/deep/d.py"}},
      {"ext=..txt", {"sub/c.txt"}},
      {"glob=*.txt,*.ipynb", {"nb.ipynb", "sub/c.txt", "sub/other.ipynb"}},
      {"skip_dir=deep", {"a.py", "nb.ipynb", "sub/b.py", "sub/c.txt", "sub/other.ipynb"}},
      {"depth=1", {"a.py", "nb.ipynb"}},
      {"path_re=b%5C.py$", {"sub/b.py"}},
      {"path_re=", all},
      {"max_size=15", {"a.py", "sub/c.txt", "sub/deep/d.py"}},
      {"path=sub&dirs=true&depth=1", {"sub/b.py", "sub/c.txt", "sub/deep", "sub/other.ipynb"}},
      // Without q the notebook flag is a plain name walk over every file.
      {"notebooks=true", all},
      // Keys the query does not define are ignored.
      {"colour=blue&token=x", all},
      // An empty q or up counts as absent.
      {"q=&up=", all},
  };
  for (const auto& row : rows) {
    auto got = paths_of(row.query);
    EXPECT_EQ(got.paths, row.expected) << row.query;
    EXPECT_TRUE(got.complete) << row.query;
  }
}

TEST_F(SearchRoute, ContentAndNotebookSearch) {
  struct Row {
    const char* query;
    Strings expected;
  };
  const Row rows[] = {
      // Many matching lines in one file still list it once.
      {"q=hello", {"a.py", "sub/b.py"}},
      // Smart case: an upper-case letter makes the pattern case-sensitive.
      {"q=Hello", {"sub/b.py"}},
      {"q=HELLO", {}},
      {"q=HELLO&case=insensitive", {"a.py", "sub/b.py"}},
      {"q=hello&case=sensitive", {"a.py", "sub/b.py"}},
      {"q=Hello&case=insensitive", {"a.py", "sub/b.py"}},
      {"q=hello&path=sub", {"sub/b.py"}},
      {"q=hello&ext=txt", {}},
      {"q=needle", {"nb.ipynb"}},
      // The notebook search reads cell sources of notebooks only and ignores ext.
      {"q=needle&notebooks=true", {"nb.ipynb"}},
      {"q=needle&notebooks=true&ext=py", {"nb.ipynb"}},
      {"q=hello&notebooks=true", {}},
      {"q=%5Cw&notebooks=true", {"nb.ipynb", "sub/other.ipynb"}},
      {"q=%5Cw&notebooks=true&path=sub", {"sub/other.ipynb"}},
  };
  for (const auto& row : rows) {
    auto got = paths_of(row.query);
    EXPECT_EQ(got.paths, row.expected) << row.query;
    EXPECT_TRUE(got.complete) << row.query;
  }
  // The answer is compact JSON with its keys in order.
  auto r = get("q=Hello");
  EXPECT_EQ(r.body, R"({"paths":["sub/b.py"],"complete":true})");
}

// A file whose matching line holds a byte that is not UTF-8 (a Latin-1 copyright sign) is found
// like any other, whether that line comes first or second, and whatever the case rule.
TEST_F(SearchRoute, AFileWhoseMatchingLineIsNotUtf8IsFound) {
  write_file(root_ / "latin/a.txt", "Copyright \xa9 2007 Peter\nAuthors: Peter\n");
  write_file(root_ / "latin/b.txt", "Authors: Peter\nCopyright \xa9 2007 Peter\n");
  const Strings both = {"latin/a.txt", "latin/b.txt"};
  for (const char* query :
       {"q=Peter", "q=Copyright", "q=Authors", "q=peter", "q=COPYRIGHT&case=insensitive",
        "q=2007%20Peter&case=sensitive", "q=Copyright&glob=*.txt", "q=%5EAuthors|%5ECopyright"}) {
    auto got = paths_of(std::string(query) + "&path=latin");
    EXPECT_EQ(got.paths, both) << query;
    EXPECT_TRUE(got.complete) << query;
  }
}

TEST_F(SearchRoute, DeadlineOfZeroAnswersAnIncompleteEmptyList) {
  for (const char* query :
       {"timeout_ms=0", "q=hello&timeout_ms=0", "q=needle&notebooks=true&timeout_ms=0"}) {
    auto r = get(query);
    EXPECT_EQ(r.status, 200u) << query;
    EXPECT_EQ(r.body, R"({"paths":[],"complete":false})") << query;
  }
  // A bound past the cap is accepted and the walk of a small tree completes.
  auto big = paths_of("timeout_ms=999999");
  EXPECT_TRUE(big.complete);
  EXPECT_EQ(big.paths.size(), 6u);
}

// A transport whose client is found gone as soon as the handler listens for it.
class GoneIo : public FakeIo {
 public:
  boost::asio::awaitable<void> hangup() override { co_return; }
};

// A search whose client has gone ends its walk, which here would run to its deadline (ignore
// patterns each file is matched against): the answer, read by nobody, comes once it has ended.
TEST_F(SearchRoute, AnAbandonedSearchEndsItsWalk) {
  std::string patterns;
  for (int i = 0; i < 5'000; ++i) patterns += "*a" + std::to_string(i) + "*b\n";
  write_file(root_ / "many/.gitignore", patterns);
  for (int i = 0; i < 40'000; ++i) std::ofstream(root_ / "many" / ("f" + std::to_string(i)));
  GoneIo io;
  auto req = make_request("GET", "/api/search?path=many&timeout_ms=60000", io);
  auto r = run(handler_(req));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(message_of(r), "search abandoned: the client went away");
}

TEST_F(SearchRoute, Refusals) {
  const std::string invalid = "invalid query: Failed to deserialize query string: ";
  auto regex_error = skelda::search::compile_regex("(", std::nullopt, true, false);
  ASSERT_FALSE(regex_error);
  auto newline_error = skelda::search::compile_regex("a\nb", std::nullopt, true, false);
  ASSERT_FALSE(newline_error);
  auto glob_error = skelda::walk::build_globs({"a[b"});
  ASSERT_FALSE(glob_error);
  struct Row {
    const char* query;
    unsigned status;
    std::string message;
  };
  const Row rows[] = {
      {"case=upper", 400,
       invalid + "case: unknown variant `upper`, expected `sensitive` or `insensitive`"},
      {"dirs=yes", 400, invalid + "dirs: provided string was not `true` or `false`"},
      {"timeout_ms=abc", 400, invalid + "timeout_ms: invalid digit found in string"},
      {"q=a&q=b", 400, invalid + "duplicate field `q`"},
      {"path=../x", 400, "path escapes the served root"},
      {"path=sub/../../x&up=README", 400, "path escapes the served root"},
      {"path=a.py", 400, "path is not a directory"},
      {"path=nope&q=x", 400, "path is not a directory"},
      {"path=a.py&q=x&notebooks=true", 400, "path is not a directory"},
      {"path=sub%00x", 400, "Invalid argument (os error 22)"},
      {"up=a/b", 400, "up must be a bare name"},
      {"up=..", 400, "up must be a bare name"},
      {"q=(", 400, regex_error.error().msg},
      {"q=(&notebooks=true", 400, regex_error.error().msg},
      {"q=a%0Ab", 400, newline_error.error().msg},
      {"glob=a%5Bb", 400, glob_error.error().msg},
      {"q=x&glob=a%5Bb", 400, glob_error.error().msg},
  };
  for (const auto& row : rows) {
    auto r = get(row.query);
    EXPECT_EQ(r.status, row.status) << row.query << " " << r.body;
    EXPECT_EQ(message_of(r), row.message) << row.query;
    EXPECT_EQ(r.headers.get("content-type"), "application/json") << row.query;
  }
}

TEST_F(SearchRoute, AncestorWalk) {
  write_file(root_ / "README", "top\n");
  write_file(root_ / "a/README", "middle\n");
  fs::create_directories(root_ / "a/b");
  struct Row {
    const char* query;
    std::string body;
  };
  const Row rows[] = {
      {"up=README&path=a/b", R"({"paths":["a/README","README"],"complete":true})"},
      // The directory need not exist, nor be a directory; filters and deadlines play no part.
      {"up=README&path=/a/b/c/", R"({"paths":["a/README","README"],"complete":true})"},
      {"up=README&path=a.py&q=x&timeout_ms=0", R"({"paths":["README"],"complete":true})"},
      {"up=README", R"({"paths":["README"],"complete":true})"},
      {"up=missing&path=a", R"({"paths":[],"complete":true})"},
      {"up=missing&fields=content", R"({"paths":[],"complete":true,"files":[]})"},
      {"up=README&path=a&fields=path,content",
       R"({"paths":["a/README","README"],"complete":true,"files":[)"
       R"({"path":"a/README","content":"middle\n","format":"text"},)"
       R"({"path":"README","content":"top\n","format":"text"}]})"},
      // Only a piece that is exactly "content" asks for bodies.
      {"up=README&fields=contents,%20content", R"({"paths":["README"],"complete":true})"},
  };
  for (const auto& row : rows) {
    auto r = get(row.query);
    EXPECT_EQ(r.status, 200u) << row.query;
    EXPECT_EQ(r.body, row.body) << row.query;
  }
}

TEST_F(SearchRoute, AncestorWalkBodies) {
  fs::create_directories(root_ / "x");
  write_file(root_ / "sub/x", std::string("\xff\xfe\0a", 4));
  fs::create_symlink(root_ / "no-such-target", root_ / "sub/deep/x");
  // A directory has no body; bytes that are not UTF-8 come as Base64; a dangling link is no hit.
  auto r = get("up=x&path=sub/deep&fields=content");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"paths":["sub/x","x"],"complete":true,"files":[)"
                    R"({"path":"sub/x","content":"//4AYQ==","format":"base64"},)"
                    R"({"path":"x"}]})");
}

// A FIFO without a writer would hold a blocking thread forever if it were read: it is a hit
// without a body.
TEST_F(SearchRoute, AncestorWalkLeavesSpecialFilesUnread) {
  ASSERT_EQ(::mkfifo((root_ / "sub" / "pipe").c_str(), 0600), 0);
  auto r = get("up=pipe&path=sub&fields=content");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"paths":["sub/pipe"],"complete":true,"files":[{"path":"sub/pipe"}]})");
}

// Links in the tree to places outside it lead nowhere: `path` through them is refused as
// outside the root, the ancestor walk passes over them, and the walk never follows them; an
// outside folder that exists and one that does not answer alike.
TEST_F(SearchRoute, LinksOutOfTheRootLeadNowhere) {
  const fs::path outside = root_.string() + "-outside";
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{outside};
  write_file(outside / "passwd", "secret\n");
  write_file(outside / "deep/passwd", "secret\n");
  fs::create_directory_symlink("/", root_ / "slash");
  fs::create_directory_symlink(outside, root_ / "out");
  fs::create_directory_symlink(outside.string() + "-missing", root_ / "gone");
  fs::create_symlink(outside / "passwd", root_ / "sub/passwd");
  fs::create_directory_symlink("../../" + outside.filename().string(), root_ / "sub/rel_out");
  fs::create_directory_symlink("sub", root_ / "inside");
  const std::string escapes = R"({"message":"path escapes the served root"})";
  struct Row {
    const char* query;
    unsigned status;
    std::string body;
  };
  const Row rows[] = {
      {"path=slash/etc", 400, escapes},
      {"path=slash/no-such-folder", 400, escapes},
      {"path=out", 400, escapes},
      {"path=out/deep", 400, escapes},
      {"path=out/no-such-folder", 400, escapes},
      {"path=gone", 400, escapes},
      {"path=gone/deep", 400, escapes},
      {"path=sub/rel_out/deep", 400, escapes},
      {"path=out&q=secret", 400, escapes},
      {"path=gone&q=secret", 400, escapes},
      {"path=out&q=secret&notebooks=true", 400, escapes},
      {"path=out/deep&up=passwd&fields=content", 400, escapes},
      {"path=gone/deep&up=passwd&fields=content", 400, escapes},
      {"path=slash/etc&up=passwd", 400, escapes},
      {"up=passwd&path=sub&fields=content", 200, R"({"paths":[],"complete":true,"files":[]})"},
      {"up=out&path=sub", 200, R"({"paths":[],"complete":true})"},
      {"up=gone&path=sub", 200, R"({"paths":[],"complete":true})"},
      {"q=secret", 200, R"({"paths":[],"complete":true})"},
      // Links that stay inside the root lead where they point.
      {"path=inside&q=hello", 200, R"({"paths":["inside/b.py"],"complete":true})"},
      {"path=inside/deep&up=b.py", 200, R"({"paths":["inside/b.py"],"complete":true})"},
  };
  for (const auto& row : rows) {
    auto r = get(row.query);
    EXPECT_EQ(r.status, row.status) << row.query;
    EXPECT_EQ(r.body, row.body) << row.query;
  }
  // The name walk names the links themselves, inside the root, and nothing behind them.
  auto names = paths_of("dirs=true");
  for (const auto& p : names.paths) {
    EXPECT_FALSE(p.starts_with("slash/") || p.starts_with("out/") || p.starts_with("gone/") ||
                 p.starts_with("sub/rel_out/"))
        << p;
  }
}

// The ancestor walk goes down its path once, looking aside at each directory: a path of
// 200,000 levels below a real folder, made into that many candidates each as long as the path
// and resolved from the root one by one, took hours; walked once, a fraction of a second.
TEST_F(SearchRoute, UpWalkGoesDownThePathOnce) {
  write_file(root_ / "sub/deep/README", "deep\n");
  write_file(root_ / "README", "top\n");
  const auto never = [] { return false; };
  const auto found = [&](std::string_view rel, std::string_view name) {
    Strings out;
    for (const auto& f : search::up_walk(root_, rel, name, never)) {
      EXPECT_EQ(f.real, root_ / f.path);
      out.push_back(f.path);
    }
    return out;
  };
  EXPECT_EQ(found("sub/deep", "README"), (Strings{"sub/deep/README", "README"}));
  EXPECT_EQ(found("sub//./deep/", "README"), (Strings{"sub/deep/README", "README"}));
  EXPECT_EQ(found("", "README"), Strings{"README"});
  EXPECT_EQ(found("a.py/x", "README"), Strings{"README"});  // below a file nothing stands
  std::string long_path = "sub";
  for (int i = 0; i < 200'000; ++i) long_path += "/x";
  EXPECT_EQ(found(long_path, "b.py"), Strings{"sub/b.py"});

  // A walk whose client has gone stops at its next level.
  int asked = 0;
  const auto gone_at_second = [&asked] { return ++asked >= 2; };
  auto cut = search::up_walk(root_, "sub/deep", "README", gone_at_second);
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].path, "README");
}

TEST(SearchHelpers, ListUpPlacesUniq) {
  EXPECT_EQ(search::list(std::nullopt), Strings{});
  EXPECT_EQ(search::list(std::string("")), Strings{});
  EXPECT_EQ(search::list(std::string(",a,, b ,")), (Strings{"a", " b "}));

  // The held notebooks saved before an ancestor walk: at a place it looks at, or directly inside.
  const search::UpPlaces places("a//./b", "nb.ipynb");
  const std::pair<const char*, bool> keys[] = {
      {"nb.ipynb", true},
      {"a/nb.ipynb", true},
      {"a/b/nb.ipynb", true},
      {"nb.ipynb/x.ipynb", true},
      {"a/b/nb.ipynb/x.ipynb", true},
      {"a/b/c/nb.ipynb", false},
      {"x/nb.ipynb", false},
      {"a/nb.ipynb/y/x.ipynb", false},
      {"b/nb.ipynb", false},
      {"other.ipynb", false},
      {"a/x.ipynb", false},
      {"a/../nb.ipynb", false},
  };
  for (const auto& [key, covered] : keys) EXPECT_EQ(places.cover(key), covered) << key;

  EXPECT_EQ(search::uniq({"b", "a", "b", "c", "a"}), (Strings{"b", "a", "c"}));
  EXPECT_EQ(search::uniq({}), Strings{});
}

}  // namespace

namespace {

// The published shapes: what is required and what defaults.
TEST(SearchSchemas, PublishedShapes) {
  platform::json::SchemaGenerator gen;
  (void)platform::json::schema_of<tolvar::search::SearchQ>(gen);
  (void)platform::json::schema_of<tolvar::search::SearchResult>(gen);
  auto def = [&](std::string_view name, std::string_view key) -> std::string {
    const auto* d = gen.definition(name);
    if (d == nullptr) return "<no " + std::string(name) + ">";
    const auto* v = d->find(key);
    return v == nullptr ? "<none>" : platform::json::to_string(*v);
  };
  EXPECT_EQ(def("SearchQ", "required"), "<none>");
  EXPECT_EQ(def("SearchResult", "required"), R"(["paths","complete"])");
  EXPECT_EQ(def("Hit", "required"), R"(["path"])");
  EXPECT_EQ(def("Case", "enum"), R"(["sensitive","insensitive"])");
  const auto* q = gen.definition("SearchQ")->find("properties");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(platform::json::to_string(*q->find("notebooks")->find("default")), "false");
  EXPECT_EQ(platform::json::to_string(*q->find("dirs")->find("default")), "false");
}

}  // namespace
