#include "mcp/rpc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "mcp/tools.hpp"

namespace {

namespace json = platform::json;
using namespace tolvar::mcp;
using tolvar::http::Headers;

Headers headers(std::optional<std::string> origin, std::optional<std::string> host) {
  Headers h;
  if (host) h.add("Host", *host);
  if (origin) h.add("Origin", *origin);
  return h;
}

TEST(OriginOk, Table) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool ok;
  } cases[] = {
      {std::nullopt, "anything", true},
      {std::nullopt, std::nullopt, true},
      {"http://127.0.0.1:8787", "127.0.0.1:8787", true},
      {"http://127.0.0.1:8787", "localhost:8787", false},
      {"http://LOCALHOST:8787", "localhost:8787", true},
      {"https://localhost:8787", "LocalHost:8787", true},
      {"http://localhost:8787/app", "localhost:8787", true},
      {"HTTP://localhost:8787", "localhost:8787", false},
      {"null", "localhost:8787", false},
      {"ws://localhost:8787", "localhost:8787", false},
      {"http://localhost", "localhost:80", false},
      {"http://localhost:8787", std::nullopt, false},
      {"http://localhost:8787", "localhost:8787\x01", false},
      {"http:/localhost:8787", "localhost:8787", false},
      {"http://", "", true},
      // A byte above 126 makes the origin unreadable: it fails, never passes.
      {"http://localh\xc3\xb6st:8787", "localh\xc3\xb6st:8787", false},
      {"http://localhost:8787\x7f", "localhost:8787", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_ok(headers(c.origin, c.host)), c.ok)
        << c.origin.value_or("(none)") << " vs " << c.host.value_or("(none)");
  }
}

TEST(OriginOk, FirstValueCounts) {
  Headers h;
  h.add("host", "a:1");
  h.add("origin", "http://a:1");
  h.add("origin", "http://b:1");
  EXPECT_TRUE(origin_ok(h));
}

TEST(RequestKey, Table) {
  struct Case {
    const char* id;
    std::optional<std::string> key;
  } cases[] = {
      {"42", "42"},           {R"("42")", R"("42")"},
      {"-1.5e3", "-1.5e3"},   {R"("a\"b")", R"("a\"b")"},
      {"null", std::nullopt}, {"true", std::nullopt},
      {"[1]", std::nullopt},  {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.id);
    ASSERT_TRUE(v);
    EXPECT_EQ(request_key(&*v), c.key) << c.id;
  }
  EXPECT_EQ(request_key(nullptr), std::nullopt);
}

TEST(Envelope, RefusalsAndFields) {
  struct Case {
    const char* body;
    bool foreign;
    unsigned status;  // 0: passes
    const char* answer;
  } cases[] = {
      {"[]", false, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}})"},
      {"7", true, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}})"},
      {R"({"id":5,"method":"ping"})", true, 403,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Origin does not match Host"}})"},
      {R"({"id":5,"method":"ping"})", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body);
    auto h = headers(c.foreign ? "http://evil.example" : "http://h:1", "h:1");
    auto got = envelope(h, *body);
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<Envelope>(got)) << c.body;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<tolvar::http::Response>(got)) << c.body;
    const auto& r = std::get<tolvar::http::Response>(got);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_FALSE(r.headers.contains("mcp-session-id"));
  }

  struct Fields {
    const char* body;
    const char* id;
    bool has_id;
    const char* method;
  } fields[] = {
      {R"({"id":null,"method":"ping"})", "null", true, "ping"},
      {R"({"method":3})", "null", false, ""},
      {R"({"id":"x","jsonrpc":"1.0","method":"tools/list"})", R"("x")", true, "tools/list"},
  };
  for (const auto& f : fields) {
    auto body = json::parse(f.body);
    ASSERT_TRUE(body);
    auto got = envelope(Headers(), *body);
    ASSERT_TRUE(std::holds_alternative<Envelope>(got));
    const auto& e = std::get<Envelope>(got);
    EXPECT_EQ(json::to_string(e.id), f.id) << f.body;
    EXPECT_EQ(e.has_id, f.has_id) << f.body;
    EXPECT_EQ(e.method, f.method) << f.body;
  }
}

TEST(ReadMessage, KeepsWhatTheEndpointReads) {
  struct Case {
    std::string body;
    const char* want;  // the value read as compact JSON, or the reader's error
  } cases[] = {
      {"", "{}"},
      {R"( {"method":"ping","junk":[1,2,{"a":[]}],"id":null,"params":{"x":1}} )",
       R"({"id":null,"method":"ping","params":{"x":1}})"},
      {R"({"jsonrpc":"2.0"})", "{}"},
      {"[]", "[]"},
      {R"([{"id":1,"method":"ping"}])", "[]"},
      {" 7", "[]"},
      {R"("x")", "[]"},
      {"null", "[]"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":1,"junk":[1,})", "expected value at line 1 column 19"},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto got = read_message(c.body);
    EXPECT_EQ(got ? json::to_string(*got) : got.error().to_string(), c.want) << c.body;
  }
}

TEST(JsonResponse, SessionHeaderOnlyWhenGiven) {
  auto with = json_response(200, rpc_result(1, json::Object()), "abc");
  EXPECT_EQ(with.headers.get("mcp-session-id"), "abc");
  EXPECT_EQ(with.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  auto without = json_response(200, rpc_result(nullptr, json::Object()));
  EXPECT_FALSE(without.headers.contains("mcp-session-id"));
}

TEST(InitializeResult, MembersInOrder) {
  EXPECT_EQ(json::to_string(initialize_result("2025-06-18", "hi")),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"tolvar","version":"0.1.17"},"instructions":"hi"})");
}

TEST(Tools, NamesAndSchemaShapes) {
  auto list = tools();
  std::vector<std::string> names;
  for (const auto& t : list) names.emplace_back(*t.find("name")->as_string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"list_kernels", "create", "use_kernel", "delete_kernel", "py",
                                      "lua", "restart", "interrupt"}));
  EXPECT_EQ(json::to_string(*list[0].find("inputSchema")),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(json::to_string(*list[1].find("inputSchema")),
            R"x({"type":"object","additionalProperties":false,"properties":{)x"
            R"x("dlgname":{"type":"string","description":"Dialog name or path used as the )x"
            R"x(kernel binding"},"autoclose":{"type":"boolean","description":"Stop this kernel )x"
            R"x(when the MCP session ends (default true; ignored when the kernel already )x"
            R"x(existed)"},"language":{"type":"string","enum":["python","luau"],)x"
            R"x("description":"Language for a new kernel (default python); when explicit, )x"
            R"x(must match an existing binding"}},"required":["dlgname"]})x");
  // delete_kernel, restart and interrupt share the optional selector; use_kernel requires it.
  EXPECT_EQ(*list[3].find("inputSchema"), *list[6].find("inputSchema"));
  EXPECT_EQ(*list[3].find("inputSchema"), *list[7].find("inputSchema"));
  EXPECT_EQ(json::to_string(*list[2].find("inputSchema")),
            R"({"type":"object","additionalProperties":false,"properties":{"kernel":)"
            R"({"type":"string","description":"Exact dialog name/path, kernel id, or unique id )"
            R"(prefix"}},"required":["kernel"]})");
  auto scoped = scoped_tools();
  ASSERT_EQ(scoped.size(), 3u);
  EXPECT_EQ(
      json::to_string(*scoped[0].find("inputSchema")),
      R"({"type":"object","additionalProperties":false,"properties":{"code":{"type":"string",)"
      R"("description":"Code to execute"}},"required":["code"]})");
}

}  // namespace
