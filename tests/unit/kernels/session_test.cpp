#include "kernels/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace json = platform::json;
using tolvar::session::Error;
using tolvar::session::from_parts;
using tolvar::session::Msg;
using tolvar::session::split_binary;
using tolvar::session::to_frame;

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

pellum::Bytes bytes(std::string_view s) {
  return pellum::Bytes::copy(s);
}

std::uint32_t u32_at(const pellum::Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

TEST(SessionFromParts, MembersAndDefaults) {
  struct Case {
    const char* text;
    const char* channel;
    const char* header;
    const char* content;
  } cases[] = {
      // Only "content": every other member takes its default.
      {R"({"content":{"code":"1"}})", "shell", "{}", R"({"code":"1"})"},
      // Not an object: every member counts as absent.
      {"[1,2]", "shell", "{}", "{}"},
      {"\"text\"", "shell", "{}", "{}"},
      {R"({"channel":7})", "shell", "{}", "{}"},
      {R"({"channel":null})", "shell", "{}", "{}"},
      {R"({"channel":"control"})", "control", "{}", "{}"},
      {R"({"channel":"elsewhere"})", "elsewhere", "{}", "{}"},
      {R"({"content":null})", "shell", "{}", "null"},
      {R"({"content":[1,"a"]})", "shell", "{}", R"([1,"a"])"},
      {R"({"header":{"z":1,"msg_type":"x","a":2.50},"other":1})", "shell",
       R"({"z":1,"msg_type":"x","a":2.50})", "{}"},
  };
  for (const auto& c : cases) {
    auto r = from_parts(c.text, {});
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->channel, c.channel) << c.text;
    // Written back compactly: member order and number text are kept.
    EXPECT_EQ(json::to_string(json::Value(r->msg.header)), c.header) << c.text;
    EXPECT_EQ(json::to_string(r->msg.content), c.content) << c.text;
    EXPECT_TRUE(r->msg.parent_header.empty());
    EXPECT_TRUE(r->msg.metadata.empty());
    EXPECT_TRUE(r->msg.identities.empty());
    EXPECT_TRUE(r->msg.buffers.empty());
  }
}

TEST(SessionFromParts, KeepsTheBuffersGiven) {
  auto r = from_parts("{}", {bytes("x"), bytes("yz")});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->msg.buffers.size(), 2u);
  EXPECT_EQ(r->msg.buffers[0], "x");
  EXPECT_EQ(r->msg.buffers[1], "yz");
}

TEST(SessionFromParts, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"header":null})", "invalid type: null, expected a map"},
      {R"({"parent_header":[]})", "invalid type: sequence, expected a map"},
      {R"({"metadata":"m"})", "invalid type: string \"m\", expected a map"},
      {R"({"metadata":1})", "invalid type: integer `1`, expected a map"},
      // The header is looked at first.
      {R"({"metadata":1,"header":true})", "invalid type: boolean `true`, expected a map"},
      {"{\n  \"header\": {", "EOF while parsing an object at line 2 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = from_parts(c.text, {});
    ASSERT_TRUE(r.has_error()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
  }
}

TEST(SessionSplitBinary, CutsParts) {
  // One part: the JSON right after the table.
  auto one = split_binary(bytes(u32(1) + u32(8) + "{\"a\":1}"));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->json, "{\"a\":1}");
  EXPECT_TRUE(one->buffers.empty());

  // N = 2, offsets 12 and 30 in a 40-byte frame: JSON in 12..29, one 10-byte buffer.
  const std::string json18 = R"({"content":{"a":1})";
  ASSERT_EQ(json18.size(), 18u);
  pellum::Bytes frame = bytes(u32(2) + u32(12) + u32(30) + json18 + "0123456789");
  ASSERT_EQ(frame.size(), 40u);
  auto two = split_binary(frame);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->json, json18);
  ASSERT_EQ(two->buffers.size(), 1u);
  EXPECT_EQ(two->buffers[0], "0123456789");
  EXPECT_TRUE(two->buffers[0].shares_block_with(frame));

  // Equal offsets give empty parts; bytes between the table and the first offset are skipped.
  auto gaps = split_binary(bytes(u32(3) + u32(20) + u32(22) + u32(22) + "zzzz{}"));
  ASSERT_TRUE(gaps.has_value()) << gaps.error();
  EXPECT_EQ(gaps->json, "{}");
  ASSERT_EQ(gaps->buffers.size(), 2u);
  EXPECT_TRUE(gaps->buffers[0].empty());
  EXPECT_TRUE(gaps->buffers[1].empty());
}

TEST(SessionSplitBinary, Errors) {
  const std::string tail28(28, 'j');
  struct Case {
    std::string frame;
    const char* want;
  } cases[] = {
      {"", "binary frame too short"},
      {std::string("\0\0\1", 3), "binary frame too short"},
      {u32(5) + u32(8) + u32(8), "binary frame truncated"},
      {u32(0xffffffff) + u32(8), "binary frame truncated"},
      {u32(0), "bad offsets"},
      {u32(0) + "{}", "bad offsets"},
      {u32(2) + u32(30) + u32(12) + tail28, "bad offsets"},  // going backwards
      {u32(2) + u32(8) + u32(30) + tail28, "bad offsets"},   // first part inside the table
      {u32(2) + u32(12) + u32(50) + tail28, "bad offsets"},  // beyond the frame's end
      {u32(1) + u32(10) + "{", "bad offsets"},
  };
  for (const auto& c : cases) {
    auto r = split_binary(bytes(c.frame));
    ASSERT_TRUE(r.has_error()) << c.want << " for " << c.frame.size() << " bytes";
    EXPECT_EQ(r.error().message(), c.want) << c.frame.size() << " bytes";
  }
}

Msg sample(std::vector<pellum::Bytes> buffers) {
  Msg m;
  m.channel = "iopub";
  m.msg.header.set("msg_type", "display_data");
  m.msg.header.set("msg_id", "m1");
  m.msg.parent_header.set("msg_id", "p1");
  m.msg.metadata.set("cellId", "c1");
  m.msg.content = json::parse(R"({"data":{"text/plain":"\u00e9\"\n"},"n":1.50})").value();
  m.msg.identities.push_back(bytes("never-sent"));
  m.msg.buffers = std::move(buffers);
  return m;
}

TEST(SessionToFrame, TextWithoutBuffers) {
  auto f = to_frame(sample({}));
  EXPECT_FALSE(f.binary);
  EXPECT_EQ(
      f.data.view(),
      R"({"header":{"msg_type":"display_data","msg_id":"m1"},"parent_header":{"msg_id":"p1"},)"
      R"("metadata":{"cellId":"c1"},"content":{"data":{"text/plain":"é\"\n"},"n":1.50},)"
      R"("channel":"iopub"})");
}

TEST(SessionToFrame, BinaryLayout) {
  Msg m = sample({bytes("abc"), bytes("defgh")});
  auto f = to_frame(m);
  ASSERT_TRUE(f.binary);
  // Compute the JSON length the writer produced: it follows the 16-byte table.
  const std::size_t json_len = f.data.size() - 16 - 8;
  EXPECT_EQ(u32_at(f.data, 0), 3u);
  EXPECT_EQ(u32_at(f.data, 4), 16u);
  EXPECT_EQ(u32_at(f.data, 8), 16u + json_len);
  EXPECT_EQ(u32_at(f.data, 12), 16u + json_len + 3);
  EXPECT_THAT(std::string(f.data.view().substr(16, json_len)),
              testing::EndsWith(R"(,"channel":"iopub","buffers":[]})"));
  EXPECT_EQ(f.data.view().substr(16 + json_len), "abcdefgh");

  // A JSON text of 100 bytes with buffers of 3 and 5 bytes: offsets 16, 116, 119; 124 bytes.
  Msg sized;
  sized.channel = "shell";
  sized.msg.content = json::Value::object();
  const std::size_t base = to_frame(sized).data.size() + std::string(R"(,"buffers":[])").size();
  sized.msg.content = std::string(100 - base, 'x');  // its quotes replace the {}
  sized.msg.buffers = {bytes("abc"), bytes("defgh")};
  auto s = to_frame(sized);
  ASSERT_EQ(s.data.size(), 124u);
  EXPECT_EQ(u32_at(s.data, 0), 3u);
  EXPECT_EQ(u32_at(s.data, 4), 16u);
  EXPECT_EQ(u32_at(s.data, 8), 116u);
  EXPECT_EQ(u32_at(s.data, 12), 119u);
}

TEST(SessionToFrame, RoundTripsThroughSplitAndFromParts) {
  for (std::size_t n : {0u, 1u, 3u}) {
    std::vector<pellum::Bytes> buffers;
    for (std::size_t i = 0; i < n; ++i)
      buffers.push_back(bytes(std::string(i * 7, static_cast<char>('a' + i))));
    Msg m = sample(buffers);
    auto f = to_frame(m);
    ASSERT_EQ(f.binary, n != 0);
    Msg back;
    if (f.binary) {
      auto parts = split_binary(f.data);
      ASSERT_TRUE(parts.has_value()) << parts.error();
      auto r = from_parts(parts->json.view(), std::move(parts->buffers));
      ASSERT_TRUE(r.has_value()) << r.error();
      back = std::move(*r);
    } else {
      auto r = from_parts(f.data.view(), {});
      ASSERT_TRUE(r.has_value()) << r.error();
      back = std::move(*r);
    }
    EXPECT_EQ(back.channel, m.channel);
    EXPECT_EQ(json::to_string(json::Value(back.msg.header)),
              json::to_string(json::Value(m.msg.header)));
    EXPECT_EQ(back.msg.parent_header, m.msg.parent_header);
    EXPECT_EQ(back.msg.metadata, m.msg.metadata);
    EXPECT_EQ(json::to_string(back.msg.content), json::to_string(m.msg.content));
    EXPECT_TRUE(back.msg.identities.empty());
    ASSERT_EQ(back.msg.buffers.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(back.msg.buffers[i], m.msg.buffers[i]);
  }
}

}  // namespace
