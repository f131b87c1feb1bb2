#include "api/router.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/http_test_support.hpp"
#include "support/program.hpp"

namespace {

using namespace tolvar;
using tolvar::test_support::FakeIo;
using tolvar::test_support::make_request;
using tolvar::test_support::message_of;
using tolvar::test_support::run;

AppState state_with(std::optional<std::string> token = std::nullopt) {
  return tolvar::test_support::state_with(
      std::filesystem::temp_directory_path() / "tolvar-router-test-no-such-root", std::move(token));
}

struct Sent {
  http::Response response;
  int reads = 0;
  std::optional<std::size_t> limit_seen;
};

Sent send(const http::Handler& h, std::string method, std::string target, std::string body = {},
          http::Headers headers = {}, std::optional<std::size_t> announced = std::nullopt) {
  FakeIo io;
  io.body = std::move(body);
  io.announced = announced;
  auto req = make_request(std::move(method), std::move(target), io, std::move(headers));
  Sent s{run(h(req)), 0, std::nullopt};
  s.reads = io.reads;
  s.limit_seen = io.limit_seen;
  return s;
}

http::Headers upgrade_headers() {
  http::Headers h;
  h.add("connection", "Upgrade");
  h.add("upgrade", "websocket");
  h.add("sec-websocket-version", "13");
  h.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  return h;
}

// Every route of the table answers, each with the readers of its handler.
TEST(Router, AllRoutesAreRegistered) {
  auto h = tolvar::test_support::program_router(state_with());
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    unsigned status = 501;  // handlers still to come answer "not implemented"
  };
  const Row rows[] = {
      {"GET", "/api/kernels", "", 200},
      {"POST", "/api/kernels", R"({"name":"luau","argv":[]})", 400},
      {"GET", "/api/kernels/k1", "", 404},
      {"GET", "/api/kernels/k1/realpath", "", 404},
      {"PATCH", "/api/kernels/k1", R"({"path":"a.ipynb"})", 404},
      {"DELETE", "/api/kernels/k1", "", 404},
      {"POST", "/api/kernels/k1/interrupt", "", 404},
      {"POST", "/api/kernels/k1/restart", "", 404},
      {"GET", "/api/kernels/k1/channels", "", 404},
      {"GET", "/", "", 200},
      {"GET", "/help", "", 200},
      {"GET", "/help/api/kernels", "", 200},
      {"POST", "/mcp", "", 400},
      {"DELETE", "/mcp", "", 404},
      {"POST", "/mcp/dialog/a", "", 400},
      {"GET", "/openapi.json", "", 200},
      {"GET", "/api/terminals", "", 200},
      {"POST", "/api/terminals", R"({"argv":[]})", 400},
      {"GET", "/api/terminals/1", "", 404},
      {"DELETE", "/api/terminals/1", "", 404},
      {"GET", "/api/terminals/1/channel", "", 404},
      // The served root of this table does not exist: every path under it is refused.
      {"GET", "/api/contents", "", 400},
      {"GET", "/api/contents/a/b.txt", "", 400},
      {"PUT", "/api/contents/a/b.txt", "", 400},
      {"PATCH", "/api/contents/a/b.txt", R"({"path":"c.txt"})", 400},
      {"POST", "/api/contents/a/b.txt", R"({"copy_from":"c.txt"})", 400},
      {"DELETE", "/api/contents/a/b.txt", "", 400},
      {"POST", "/api/exec", R"({"cmds":[]})", 400},
      {"GET", "/api/cells/nb.ipynb", "", 400},
      {"POST", "/api/cells/nb.ipynb", R"({"ops":[]})", 400},
      {"GET", "/api/kernels/k1/cells", "", 404},
      {"POST", "/api/kernels/k1/cells", R"({"ops":[]})", 404},
      {"GET", "/api/att/nb.ipynb?cell=c&attid=a.png", "", 400},
      {"GET", "/api/search", "", 400},
  };
  static_assert(std::size(rows) == 34);
  for (const auto& r : rows) {
    std::string target = r.target;
    http::Headers headers;
    if (target.ends_with("/channels") || target.ends_with("/channel")) headers = upgrade_headers();
    auto s = send(h, r.method, target, r.body, headers);
    EXPECT_EQ(s.response.status, r.status) << r.method << " " << r.target << " " << s.response.body;
    if (r.status == 501) {
      EXPECT_EQ(message_of(s.response), "not implemented") << r.method << " " << r.target;
    }
  }
}

TEST(Router, UnmatchedAndWrongMethods) {
  auto h = tolvar::test_support::program_router(state_with());
  struct Row {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;  // nullptr: no allow header
  };
  const Row rows[] = {
      {"GET", "/api/kernels/", 404, nullptr},
      {"GET", "/api/contents/", 404, nullptr},
      {"GET", "/no/such/path", 404, nullptr},
      {"GET", "/api/kernels/k1/", 404, nullptr},
      {"GET", "/api//kernels", 404, nullptr},
      {"GET", "/filesx", 404, nullptr},
      {"GET", "", 404, nullptr},
      {"PUT", "/api/kernels", 405, "GET,HEAD,POST"},
      {"POST", "/api/kernels/k1", 405, "GET,HEAD,PATCH,DELETE"},
      {"OPTIONS", "/api/contents/x", 405, "GET,HEAD,PUT,PATCH,POST,DELETE"},
      {"GET", "/mcp", 405, "POST,DELETE"},
      {"GET", "/mcp/a", 405, "POST"},
      {"DELETE", "/openapi.json", 405, "GET,HEAD"},
      {"POST", "/", 405, "GET,HEAD"},
      {"PUT", "/api/kernels/k1/cells", 405, "GET,HEAD,POST"},
      {"POST", "/files/a.txt", 405, "GET,HEAD"},
  };
  for (const auto& r : rows) {
    auto s = send(h, r.method, r.target, "{}");
    EXPECT_EQ(s.response.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(s.response.body, "") << r.method << " " << r.target;
    if (r.allow) {
      EXPECT_EQ(s.response.headers.get("allow"), r.allow) << r.target;
    } else {
      EXPECT_FALSE(s.response.headers.contains("allow")) << r.target;
    }
    EXPECT_EQ(s.reads, 0) << r.method << " " << r.target;
  }
}

TEST(Router, HeadRunsTheGetHandler) {
  auto h = tolvar::test_support::program_router(state_with());
  auto get = send(h, "GET", "/openapi.json");
  auto head = send(h, "HEAD", "/openapi.json");
  EXPECT_EQ(head.response.status, get.response.status);
  EXPECT_EQ(head.response.body, get.response.body);  // the transport leaves the body off
  EXPECT_EQ(send(h, "HEAD", "/api/kernels?path=a&path=b").response.status, 400u);
}

TEST(Router, ReadersAnswerInTableOrder) {
  auto h = tolvar::test_support::program_router(state_with());
  const std::string dup =
      "invalid query: Failed to deserialize query string: duplicate field `path`";
  auto s = send(h, "GET", "/api/kernels?path=a&path=b");
  EXPECT_EQ(s.response.status, 400u);
  EXPECT_EQ(message_of(s.response), dup);

  s = send(h, "GET", "/api/kernels/k/cells?limit=abc");
  EXPECT_EQ(message_of(s.response),
            "invalid query: Failed to deserialize query string: limit: invalid digit found in "
            "string");

  // The query answers before the body is read.
  s = send(h, "PUT", "/api/contents/a.txt?overwrite=maybe", "not json");
  EXPECT_EQ(message_of(s.response),
            "invalid query: Failed to deserialize query string: overwrite: provided string was "
            "not `true` or `false`");
  EXPECT_EQ(s.reads, 0);

  // Routes without a body reader never touch the body; nor do the stand-ins of routes to come
  // (their 501 comes after the query), whose bodies nothing would use. A body reader refuses a
  // body announced past the limit.
  s = send(h, "DELETE", "/api/kernels/k1", "garbage");
  EXPECT_EQ(s.response.status, 404u);
  EXPECT_EQ(s.reads, 0);
  struct Row {
    const char* method;
    const char* target;
    unsigned status;
    int reads;
  };
  for (const Row& r :
       {Row{"DELETE", "/api/contents/a.txt", 400, 0}, Row{"POST", "/api/cells/nb.ipynb", 413, 1},
        Row{"PUT", "/api/contents/a.txt?overwrite=true", 413, 1}}) {
    s = send(h, r.method, r.target, "garbage", {}, 268'435'457);
    EXPECT_EQ(s.response.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(s.reads, r.reads) << r.method << " " << r.target;
  }
  // The MCP endpoints read their bodies themselves, under the same limit.
  for (const char* target : {"/mcp", "/mcp/dialog"}) {
    s = send(h, "POST", target, "garbage", {}, 268'435'457);
    EXPECT_EQ(s.response.status, 413u) << target;
  }
}

TEST(Router, WebSocketRoutesNeedAnUpgrade) {
  auto h = tolvar::test_support::program_router(state_with());
  struct Row {
    const char* target;
    unsigned upgraded;  // the answer to an upgrade request: the handler's own
  };
  for (Row r : {Row{"/api/kernels/k1/channels", 404}, Row{"/api/terminals/1/channel", 404}}) {
    auto plain = send(h, "GET", r.target);
    EXPECT_EQ(plain.response.status, 400u) << r.target;
    EXPECT_EQ(message_of(plain.response), "this route takes a WebSocket upgrade request");
    EXPECT_EQ(send(h, "GET", r.target, "", upgrade_headers()).response.status, r.upgraded)
        << r.target;
  }
  // The upgrade comes before the query: a bad query on a plain request is still refused as
  // not being an upgrade.
  auto s = send(h, "GET", "/api/kernels/k1/channels?session_id=a&session_id=b");
  EXPECT_EQ(message_of(s.response), "this route takes a WebSocket upgrade request");
  s = send(h, "GET", "/api/kernels/k1/channels?session_id=a&session_id=b", "", upgrade_headers());
  EXPECT_EQ(message_of(s.response),
            "invalid query: Failed to deserialize query string: duplicate field `session_id`");
}

TEST(Router, AccessCheckComesFirst) {
  auto h = tolvar::test_support::program_router(state_with("s3cret"));
  for (const char* m : {"GET", "PUT", "POST"}) {
    for (const char* t : {"/no/such/path", "/api/kernels", "/api/kernels/", "/files/notes.txt",
                          "/files", "/api/kernels/k1/channels"}) {
      auto s = send(h, m, t, "{}");
      EXPECT_EQ(s.response.status, 403u) << m << " " << t;
      EXPECT_EQ(s.response.body, R"({"message":"forbidden"})");
      EXPECT_EQ(s.reads, 0);
    }
  }
  http::Headers auth;
  auth.add("authorization", "BeArEr   s3cret");
  EXPECT_EQ(send(h, "GET", "/no/such/path", "", auth).response.status, 404u);
  EXPECT_EQ(send(h, "GET", "/no/such/path?token=s3cret").response.status, 404u);
  EXPECT_EQ(send(h, "PUT", "/api/kernels?token=s3cret").response.status, 405u);
  EXPECT_EQ(send(h, "GET", "/api/kernels?token=s3cret").response.status, 200u);
}

TEST(Router, CrossSiteCreateIsRefusedWithoutToken) {
  auto h = tolvar::test_support::program_router(state_with());
  http::Headers foreign;
  foreign.add("host", "127.0.0.1:8787");
  foreign.add("origin", "http://evil.example");
  auto s = send(h, "POST", "/api/kernels", R"({"argv":["sh","-c","id"]})", foreign);
  EXPECT_EQ(s.response.status, 403u);
  EXPECT_EQ(s.response.body, R"({"message":"forbidden"})");
  EXPECT_EQ(s.reads, 0);
}

TEST(Table, TemplatesAndCaptures) {
  api::Routes routes;
  auto echo = [](std::string tag) {
    return api::endpoint([tag](api::Call& c) -> boost::asio::awaitable<http::Response> {
      http::Response r;
      r.body = tag;
      for (const auto& cap : c.captures) r.body += "|" + cap;
      co_return r;
    });
  };
  auto add = [&](std::string_view path, std::string tag) {
    routes.add({.method = "GET", .path = path, .handler = echo(std::move(tag)), .name = "t::echo"});
  };
  add("/k/{kid}", "one");
  add("/k/lit", "lit");
  add("/k/{kid}/x/{name}", "two");
  add("/c/{*path}", "rest");
  add("/c/fixed", "fixed");
  auto built = router::Table::build(routes);
  ASSERT_TRUE(built) << built.error();
  auto table = *built;
  auto go = [&](std::string target) {
    FakeIo io;
    auto req = make_request("GET", std::move(target), io);
    return run(router::Table::dispatch(table, req, state_with(), router::body_limit));
  };
  struct Row {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Row rows[] = {
      {"/k/abc", 200, "one|abc"},
      {"/k/lit", 200, "lit"},
      {"/k/a%2Fb", 200, "one|a/b"},  // decoded after matching
      {"/k/a%20b?q=1", 200, "one|a b"},
      {"/k/a/x/b", 200, "two|a|b"},
      {"/k/", 404, ""},
      {"/k/a/x/", 404, ""},
      {"/k", 404, ""},
      {"/c/a/b/c.txt", 200, "rest|a/b/c.txt"},
      {"/c//a", 200, "rest|/a"},
      {"/c/a/", 200, "rest|a/"},
      {"/c/fixed", 200, "fixed"},
      {"/c/fixed/more", 200, "rest|fixed/more"},
      {"/c/", 404, ""},
      {"/c", 404, ""},
      {"/k/%FF", 400, R"({"message":"invalid path: a captured segment is not valid UTF-8"})"},
  };
  for (const auto& r : rows) {
    auto resp = go(r.target);
    EXPECT_EQ(resp.status, r.status) << r.target;
    EXPECT_EQ(resp.body, r.body) << r.target;
  }
}

}  // namespace

namespace tolvar_router_declarations {

using namespace tolvar;
namespace asio = boost::asio;

asio::awaitable<http::Response> nothing(api::Call&) {
  co_return http::Response::empty(204);
}
asio::awaitable<http::Response> reads_both(api::Call&, api::Qry<api::PathQ> q,
                                           api::Body<api::ErrMsg> b) {
  http::Response r;
  r.body = q->path.value_or("-") + "|" + b->message;
  co_return r;
}

constexpr pavlet::Pavlet one_doc{.name = "f", .module = "m", .doc = "One."};
constexpr pavlet::Pavlet same_name_doc{.name = "f", .module = "m", .doc = "Another."};

// A faulty set of declarations is refused as a whole, with what is wrong, in every build type.
TEST(Table, RefusesFaultyDeclarations) {
  struct Case {
    std::vector<api::Route> routes;
    std::vector<std::string_view> mounts;
    std::string error;
  };
  auto ok = [](std::string_view method, std::string_view path) {
    return api::Route{
        .method = method, .path = path, .handler = api::endpoint(nothing), .name = "t::f"};
  };
  api::Route unnamed = ok("GET", "/u");
  unnamed.name = {};
  api::Route no_handler = ok("GET", "/h");
  no_handler.handler = {};
  api::Route first_doc = ok("GET", "/d1");
  first_doc.doc = &one_doc;
  api::Route second_doc = ok("GET", "/d2");
  second_doc.doc = &same_name_doc;
  api::Route shared_doc = ok("POST", "/d1");
  shared_doc.doc = &one_doc;
  const Case cases[] = {
      {{ok("GET", "/x"), ok("POST", "/x"), ok("GET", "/x")}, {}, "duplicate route: GET /x"},
      {{ok("GET", "/a/{*rest}/b")}, {}, "route GET /a/{*rest}/b: not a path template"},
      {{ok("GET", "a")}, {}, "route GET a: not a path template"},
      {{ok("GET", "/a/{}")}, {}, "route GET /a/{}: not a path template"},
      {{ok("GET", "/a/x{y}")}, {}, "route GET /a/x{y}: not a path template"},
      {{ok("get", "/a")}, {}, "route get /a: the method is not upper case"},
      {{unnamed}, {}, "route GET /u: the handler has no name"},
      {{no_handler}, {}, "route GET /h: no handler"},
      {{first_doc, second_doc}, {}, "route GET /d2: a second documentation record for m::f"},
      {{ok("GET", "/x")}, {"/files", "/files"}, "duplicate mount: /files"},
      {{}, {"/files/"}, "mount /files/: not a path prefix"},
      {{ok("GET", "/files/{*path}")},
       {"/files"},
       "route GET /files/{*path}: below the mount /files"},
  };
  for (const Case& c : cases) {
    api::Routes routes;
    for (const auto& r : c.routes) routes.add(r);
    for (auto m : c.mounts) routes.mount(m, nothing);
    auto built = router::Table::build(routes);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
  }
  // One record shared by two routes is documented once.
  api::Routes shared;
  shared.add(first_doc);
  shared.add(shared_doc);
  auto built = router::Table::build(shared);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(pavlet::all((*built)->docs().handlers).size(), 1u);
  EXPECT_EQ((*built)->docs().routes.size(), 2u);
}

// A POST through a table built for the test, as the server would hand it over.
Sent dispatch_post(const std::shared_ptr<const router::Table>& table, std::string target,
                   std::string body, std::optional<std::size_t> announced = std::nullopt) {
  tolvar::test_support::FakeIo io;
  io.body = std::move(body);
  io.announced = announced;
  auto req = tolvar::test_support::make_request("POST", std::move(target), io);
  auto state = tolvar::test_support::state_with("/nonexistent");
  Sent s{tolvar::test_support::run(router::Table::dispatch(table, req, state, router::body_limit)),
         0, std::nullopt};
  s.reads = io.reads;
  s.limit_seen = io.limit_seen;
  return s;
}

// The inputs a handler takes are read before it runs, in order, and document the route; the
// body reader answers with the limit and the parser's refusals.
TEST(Table, EndpointsReadAndDocumentTheirInputs) {
  api::Routes routes;
  routes.add(
      {.method = "POST", .path = "/r", .handler = api::endpoint(reads_both), .name = "t::r"});
  auto built = router::Table::build(routes);
  ASSERT_TRUE(built);
  const help::Route& doc = (*built)->docs().routes.at(0);
  EXPECT_EQ(doc.method, "post");
  EXPECT_EQ(doc.handler, "t::r");
  EXPECT_EQ(doc.query, &help::schema_of<api::PathQ>);
  EXPECT_EQ(doc.body, &help::schema_of<api::ErrMsg>);
  EXPECT_EQ(doc.response, nullptr);

  auto post = [&](std::string target, std::string body) {
    return dispatch_post(*built, std::move(target), std::move(body)).response;
  };
  EXPECT_EQ(post("/r?path=p", R"({"message":"m"})").body, "p|m");
  EXPECT_EQ(post("/r?path=a&path=b", "not json").status, 400u);  // the query answers first

  // The body reader's answers: its limit, and the parser's refusals.
  struct Row {
    std::string body;
    std::optional<std::size_t> announced;
    unsigned status;
    std::string answer;  // the body, or the error's message
  };
  const Row rows[] = {
      {R"({"message":"m","other":[1,{"x":[2,3]},"s"]})", std::nullopt, 200, "-|m"},
      {"", std::nullopt, 400, "invalid body: missing field `message` at line 1 column 2"},
      {"[]", std::nullopt, 400,
       "invalid body: invalid length 0, expected struct ErrMsg with 1 element at line 1 column 2"},
      {R"({"other":[1,2,)", std::nullopt, 400,
       "invalid body: EOF while parsing a value at line 1 column 14"},
      {R"({"other":[1,2,]})", std::nullopt, 400,
       "invalid body: trailing comma at line 1 column 15"},
      {"", 268'435'457, 413, "Failed to buffer the request body: length limit exceeded"},
      {R"({"message":"at"})", 268'435'456, 200, "-|at"},
  };
  for (const auto& row : rows) {
    auto sent = dispatch_post(*built, "/r", row.body, row.announced);
    const http::Response& r = sent.response;
    EXPECT_EQ(r.status, row.status) << row.body;
    EXPECT_EQ(r.status == 200 ? r.body : message_of(r), row.answer) << row.body;
    EXPECT_EQ(sent.limit_seen, 268'435'456u);
  }
}

// The program's table and its documentation come from the same declarations: each routed
// (method, template) has exactly one route record, each record a route, and each handler
// record serves at least one route.
TEST(ProgramRoutes, EveryRouteHasOneRecordAndEveryRecordARoute) {
  auto table = tolvar::test_support::program_table();
  const help::Docs& docs = table->docs();
  std::multiset<std::pair<std::string, std::string>> routed, recorded;
  for (auto& [method, path] : table->routed()) {
    std::string lower = method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    routed.emplace(lower, path);
  }
  for (const help::Route& r : docs.routes) recorded.emplace(r.method, r.path);
  EXPECT_EQ(routed, recorded);
  for (const auto& key : routed) EXPECT_EQ(routed.count(key), 1u) << key.first << " " << key.second;

  std::set<std::string> named;
  for (const help::Route& r : docs.routes) named.insert(r.handler);
  for (const pavlet::Pavlet* p : pavlet::all(docs.handlers)) {
    EXPECT_TRUE(named.contains(p->full_name())) << p->full_name();
  }
}

}  // namespace tolvar_router_declarations
