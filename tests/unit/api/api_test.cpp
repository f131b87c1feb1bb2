#include "api/api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exec/exec.hpp"
#include "kernels/records.hpp"
#include "notebooks/cells.hpp"
#include "notebooks/contents.hpp"
#include "search/search.hpp"
#include "support/http_test_support.hpp"
#include "terminals/records.hpp"

namespace {

using namespace tolvar;
using tolvar::test_support::FakeIo;
using tolvar::test_support::make_request;
using tolvar::test_support::run;

TEST(Err, BodyIsCompactJsonWithOneMessage) {
  struct Case {
    unsigned status;
    std::string message;
    std::string body;
  };
  const Case cases[] = {
      {403, "forbidden", R"({"message":"forbidden"})"},
      {404, "no such kernel", R"({"message":"no such kernel"})"},
      // Quotation mark, backslash, newline escaped; non-ASCII and "/" as they are.
      {400, "a\"b\\c\nd \xc3\xa9 x/y", "{\"message\":\"a\\\"b\\\\c\\nd \xc3\xa9 x/y\"}"},
      {500, std::string("\b\t\f\r\x01\x1f", 6), R"({"message":"\b\t\f\r\u0001\u001f"})"},
  };
  for (const auto& c : cases) {
    auto r = err(c.status, c.message);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body) << c.message;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
  EXPECT_EQ(err(403, "forbidden").body.size(), 23u);
}

// Reads `query` as T; the refusal's message, or "" when it reads.
template <class T>
std::string query_message(std::string_view query) {
  auto q = api::Qry<T>::read(query);
  if (q) return "";
  EXPECT_EQ(q.error().response.status, 400u);
  auto body = platform::json::parse(q.error().response.body);
  return std::string(*body->find("message")->as_string());
}

TEST(Qry, PathQReadsFormEncodedText) {
  EXPECT_FALSE(api::Qry<api::PathQ>::read("")->value.path);
  EXPECT_FALSE(api::Qry<api::PathQ>::read("other=1&token=x")->value.path);
  EXPECT_EQ(api::Qry<api::PathQ>::read("path=nb%2Fa.ipynb")->value.path, "nb/a.ipynb");
  EXPECT_EQ(api::Qry<api::PathQ>::read("path=")->value.path, "");
  EXPECT_EQ(api::Qry<api::PathQ>::read("path=a+b%20c")->value.path, "a b c");
  EXPECT_EQ(api::Qry<api::PathQ>::read("&&path=x&")->value.path, "x");
}

TEST(Qry, RefusalsCarryTheReaderText) {
  const std::string p = "invalid query: Failed to deserialize query string: ";
  EXPECT_EQ(query_message<api::PathQ>("path=a&path=b"), p + "duplicate field `path`");
  EXPECT_EQ(query_message<cells::CellsQ>("limit=abc"), p + "limit: invalid digit found in string");
  EXPECT_EQ(query_message<cells::CellsQ>("context="),
            p + "context: cannot parse integer from empty string");
  EXPECT_EQ(query_message<cells::CellsQ>("limit=4294967296"),
            p + "limit: number too large to fit in target type");
  EXPECT_EQ(query_message<cells::CellsQ>("limit=4294967295&context=%2B3"), "");
  // "+" is a space in a query, and a space is no digit.
  EXPECT_EQ(query_message<cells::CellsQ>("context=+3"),
            p + "context: invalid digit found in string");
  EXPECT_EQ(query_message<cells::CellsQ>("cell_type=Code"),
            p + "cell_type: unknown variant `Code`, expected one of `code`, `markdown`, `raw`");
  EXPECT_EQ(query_message<search::SearchQ>("case=upper"),
            p + "case: unknown variant `upper`, expected `sensitive` or `insensitive`");
  EXPECT_EQ(query_message<contents::PutQ>("overwrite=yes"),
            p + "overwrite: provided string was not `true` or `false`");
  EXPECT_EQ(query_message<cells::AttQ>("cell=a"), p + "missing field `attid`");
  EXPECT_EQ(query_message<cells::AttQ>("cell=a&attid=b&cell=c"), p + "duplicate field `cell`");
}

TEST(Qry, RecordsTakeTheirDeclaredForms) {
  auto s = api::Qry<search::SearchQ>::read("case=insensitive&notebooks=true&depth=3&token=t");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value.case_, search::Case::insensitive);
  EXPECT_TRUE(s->value.notebooks);
  EXPECT_FALSE(s->value.dirs);
  EXPECT_EQ(s->value.depth, 3u);
  EXPECT_FALSE(s->value.timeout_ms);

  auto r = api::Qry<RealpathQ>::read("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.path, "");

  auto c = api::Qry<contents::CopyQ>::read("overwrite=false");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value.overwrite, false);
  EXPECT_FALSE(c->value.unique);
}

// Reads `body` as T through a request; the refusal (status, message) or (0, "").
template <class T>
std::pair<unsigned, std::string> body_outcome(FakeIo& io) {
  auto req = make_request("POST", "/x", io);
  auto b = run(api::Body<T>::read(req));
  if (b) return {0, ""};
  auto parsed = platform::json::parse(b.error().response.body);
  return {b.error().response.status, std::string(*parsed->find("message")->as_string())};
}

template <class T>
std::pair<unsigned, std::string> body_outcome(std::string body) {
  FakeIo io;
  io.body = std::move(body);
  return body_outcome<T>(io);
}

TEST(Body, RefusalsCarryTextAndPosition) {
  using Outcome = std::pair<unsigned, std::string>;
  EXPECT_EQ(body_outcome<cells::OpsBody>(""),
            Outcome(400, "invalid body: missing field `ops` at line 1 column 2"));
  auto arr = body_outcome<cells::OpsBody>("[]");
  EXPECT_EQ(arr.first, 400u);
  EXPECT_TRUE(arr.second.starts_with("invalid body: invalid length 0")) << arr.second;
  EXPECT_EQ(body_outcome<cells::OpsBody>("{"),
            Outcome(400, "invalid body: EOF while parsing an object at line 1 column 1"));
  EXPECT_EQ(body_outcome<cells::OpsBody>(R"({"ops":[]}x)"),
            Outcome(400, "invalid body: trailing characters at line 1 column 11"));
  EXPECT_EQ(body_outcome<cells::OpsBody>("  \n "),
            Outcome(400, "invalid body: EOF while parsing a value at line 2 column 1"));
  EXPECT_EQ(body_outcome<cells::OpsBody>(R"({"ops":[],"ops":[]})"),
            Outcome(400, "invalid body: duplicate field `ops` at line 1 column 15"));
  EXPECT_EQ(body_outcome<RenameKernelBody>("{}"),
            Outcome(400, "invalid body: missing field `path` at line 1 column 2"));
  auto wrong = body_outcome<CreateKernelBody>(R"({"name":1})");
  EXPECT_EQ(wrong.first, 400u);
  EXPECT_TRUE(
      wrong.second.starts_with("invalid body: invalid type: integer `1`, expected a string"))
      << wrong.second;
  auto rows = body_outcome<term::TermCreateBody>(R"({"rows":65536})");
  EXPECT_EQ(rows.first, 400u);
  EXPECT_TRUE(rows.second.starts_with("invalid body: invalid value: integer `65536`"))
      << rows.second;
  auto not_object = body_outcome<exec::ExecBody>("3");
  EXPECT_NE(not_object.second.find("struct ExecBody"), std::string::npos) << not_object.second;
}

TEST(Body, AcceptedBodies) {
  // Empty reads as {}; unknown members are ignored; null counts as absent.
  {
    FakeIo io;
    auto req = make_request("POST", "/x", io);
    auto b = run(api::Body<CreateKernelBody>::read(req));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->value.name);
  }
  {
    FakeIo io;
    io.body = R"({"name":null,"extra":[1],"env":{"B":"1","A":"2"},"argv":["a","b"]})";
    auto req = make_request("POST", "/x", io);
    auto b = run(api::Body<CreateKernelBody>::read(req));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->value.name);
    ASSERT_TRUE(b->value.env);
    EXPECT_EQ(b->value.env->front().first, "B");  // the order read
    EXPECT_EQ(b->value.argv, (std::vector<std::string>{"a", "b"}));
  }
  {
    // The chain may come as an array of its five members.
    FakeIo io;
    io.body = R"([["true"],[],null,1.5,null])";
    auto req = make_request("POST", "/x", io);
    auto b = run(api::Body<exec::ExecBody>::read(req));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value.cmds, std::vector<std::string>{"true"});
    EXPECT_EQ(b->value.timeout, 1.5);
  }
  {
    FakeIo io;
    io.body = R"({"cmds":["x"]})";
    auto req = make_request("POST", "/x", io);
    auto b = run(api::Body<exec::ExecBody>::read(req));
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->value.args.empty());
  }
  {
    FakeIo io;
    io.body = R"({"format":"base64","content":"eA=="})";
    auto req = make_request("PUT", "/x", io);
    auto b = run(api::Body<contents::PutBody>::read(req));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value.format, contents::Format::base64);
  }
}

TEST(Body, TransportFailuresAreToldApartByKind) {
  using Outcome = std::pair<unsigned, std::string>;
  FakeIo over;
  over.announced = api::default_body_limit + 1;
  EXPECT_EQ(body_outcome<platform::json::Value>(over),
            Outcome(413, "Failed to buffer the request body: length limit exceeded"));
  EXPECT_EQ(over.limit_seen, 268'435'456u);

  FakeIo at_limit;
  at_limit.announced = api::default_body_limit;
  at_limit.body = "{}";
  EXPECT_EQ(body_outcome<platform::json::Value>(at_limit), Outcome(0, ""));

  // A transport text that happens to read like the limit's is still a 400.
  FakeIo broken;
  broken.failure = "length limit exceeded";
  EXPECT_EQ(body_outcome<platform::json::Value>(broken),
            Outcome(400, "Failed to buffer the request body: length limit exceeded"));
}

TEST(Body, ContentTypeIsNotLookedAt) {
  FakeIo io;
  io.body = R"({"path":"a.ipynb"})";
  http::Headers h;
  h.add("content-type", "text/plain");
  auto req = make_request("PATCH", "/x", io, h);
  auto b = run(api::Body<RenameKernelBody>::read(req));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value.path, "a.ipynb");
}

}  // namespace
