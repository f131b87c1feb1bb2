#include "velkin/connection.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velkin/wire.hpp"

namespace {

namespace json = platform::json;
using velkin::connection::ConnectionInfo;

constexpr std::string_view full_file = R"({
  "shell_port": 50001,
  "iopub_port": 50002,
  "stdin_port": 50003,
  "control_port": 50004,
  "hb_port": 0,
  "ip": "127.0.0.1",
  "key": "a0b1c2d3",
  "transport": "tcp",
  "signature_scheme": "hmac-sha256",
  "kernel_name": "python3"
})";

TEST(ConnectionFile, ReadsMembersInAnyOrderIgnoringOthers) {
  ConnectionInfo info = json::read_text<ConnectionInfo>(full_file).value();
  EXPECT_EQ(info.transport, "tcp");
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.shell_port, 50001);
  EXPECT_EQ(info.iopub_port, 50002);
  EXPECT_EQ(info.stdin_port, 50003);
  EXPECT_EQ(info.control_port, 50004);
  EXPECT_EQ(info.hb_port, 0);
  EXPECT_EQ(info.key, "a0b1c2d3");
  EXPECT_EQ(info.signature_scheme, "hmac-sha256");

  // Written back in member order.
  EXPECT_EQ(json::to_string(json::to_value(info)),
            R"({"transport":"tcp","ip":"127.0.0.1","shell_port":50001,"iopub_port":50002,)"
            R"("stdin_port":50003,"control_port":50004,"hb_port":0,"key":"a0b1c2d3",)"
            R"("signature_scheme":"hmac-sha256"})");
  // And read back from that text.
  auto again = json::read_text<ConnectionInfo>(json::to_string(json::to_value(info))).value();
  EXPECT_EQ(again.key, info.key);
  EXPECT_EQ(again.hb_port, info.hb_port);
}

TEST(ConnectionFile, MissingKeyGivesAnUnsignedSession) {
  auto info =
      json::read_text<ConnectionInfo>(
          R"({"transport":"tcp","ip":"127.0.0.1","shell_port":1,"iopub_port":2,)"
          R"("stdin_port":3,"control_port":4,"hb_port":5,"signature_scheme":"hmac-sha256"})")
          .value();
  EXPECT_EQ(info.key, "");
  velkin::wire::Session s(info.key, "kernel");
  auto frames = s.encode(s.message("status", json::Object{})).value();
  EXPECT_TRUE(frames[1].empty());
}

TEST(ConnectionFile, ReadingFailures) {
  const std::string no_key =
      R"("transport":"tcp","ip":"127.0.0.1","shell_port":1,"iopub_port":2,"stdin_port":3,)"
      R"("control_port":4,"signature_scheme":"hmac-sha256")";
  const std::string base = no_key + R"(,"key":"k")";
  struct Case {
    std::string text;
    const char* want_prefix;
  } cases[] = {
      {"{" + base + R"(,"hb_port":65536})", "invalid value: integer `65536`, expected u16"},
      {"{" + base + R"(,"hb_port":-1})", "invalid value: integer `-1`, expected u16"},
      {"{" + base + R"(,"hb_port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {"{" + base + R"(,"hb_port":"5"})", "invalid type: string \"5\", expected u16"},
      {"{" + base + "}", "missing field `hb_port`"},
      {"{" + base + R"(,"hb_port":5,"ip":"::1"})", "duplicate field `ip`"},
      {"{" + no_key + R"(,"hb_port":5,"key":null})", "invalid type: null, expected a string"},
      {R"(["tcp","127.0.0.1",1,2,3,4,5,"k"])",
       "invalid length 8, expected struct ConnectionInfo with 9 elements"},
      {"{" + base + R"(,"hb_port":5} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<ConnectionInfo>(c.text);
    ASSERT_TRUE(r.has_error()) << c.text;
    EXPECT_THAT(r.error().to_string(), testing::StartsWith(c.want_prefix)) << c.text;
    EXPECT_THAT(r.error().to_string(), testing::HasSubstr(" at line 1 column ")) << c.text;
  }
}

TEST(ConnectionFile, ReadsTheNineValuesByPosition) {
  auto info =
      json::read_text<ConnectionInfo>(R"(["tcp","127.0.0.1",1,2,3,4,5,"k","hmac-sha256"])").value();
  EXPECT_EQ(info.control_port, 4);
  EXPECT_EQ(info.key, "k");
  EXPECT_EQ(info.signature_scheme, "hmac-sha256");
}

TEST(ConnectionAddress, ChecksTransportThenScheme) {
  struct Case {
    const char* transport;
    const char* ip;
    const char* scheme;
    std::uint16_t port;
    const char* want;  // the address, or the error text
    bool ok;
  } cases[] = {
      {"tcp", "127.0.0.1", "hmac-sha256", 53, "127.0.0.1:53", true},
      {"tcp", "::1", "hmac-sha256", 53, "::1:53", true},
      {"tcp", "0.0.0.0", "hmac-sha256", 65535, "0.0.0.0:65535", true},
      {"TCP", "127.0.0.1", "hmac-sha256", 53,
       "only connection files with the tcp transport are supported", false},
      {"ipc", "127.0.0.1", "hmac-sha512", 53,
       "only connection files with the tcp transport are supported", false},
      {"tcp", "127.0.0.1", "hmac-sha512", 53, "unsupported signature scheme hmac-sha512", false},
      {"tcp", "127.0.0.1", "HMAC-SHA256", 53, "unsupported signature scheme HMAC-SHA256", false},
  };
  for (const auto& c : cases) {
    ConnectionInfo info;
    info.transport = c.transport;
    info.ip = c.ip;
    info.signature_scheme = c.scheme;
    auto r = info.address(c.port);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.want;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_TRUE(r.has_error()) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
