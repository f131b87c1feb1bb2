#include "pellum/wire.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace pellum::wire {
namespace {

std::string bytes_of(const WriteBuffer& b) {
  return std::string(b.begin(), b.end());
}

std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ReadBuffer buffer_of(std::string_view s) {
  ReadBuffer b;
  b.append(s);
  return b;
}

std::string long_header(std::uint8_t flags, std::uint64_t size) {
  std::string h(1, static_cast<char>(flags));
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xff);
  return h;
}

std::array<std::uint8_t, greeting_size> greeting_with(std::uint8_t major, std::uint8_t minor,
                                                      std::string_view mechanism) {
  auto g = greeting(false);
  g[10] = major;
  g[11] = minor;
  std::fill(g.begin() + 12, g.begin() + 32, 0);
  std::copy(mechanism.begin(), mechanism.end(), g.begin() + 12);
  return g;
}

TEST(ErrorTest, DisplayAndDebugForms) {
  EXPECT_EQ(Error::io("early eof").message(), "io error: early eof");
  EXPECT_EQ(Error::closed().message(), "connection closed by peer");
  EXPECT_EQ(Error::protocol("truncated PING").message(), "protocol error: truncated PING");
  EXPECT_EQ(Error::io("early eof").debug(), "Io(early eof)");
  EXPECT_EQ(Error::closed().debug(), "Closed");
  EXPECT_EQ(Error::protocol("say \"hi\"").debug(), R"(Protocol("say \"hi\""))");
}

TEST(FrameTest, EncodesShortAndLongForms) {
  struct Case {
    std::size_t size;
    bool more, command;
    std::string header;
  };
  const Case cases[] = {
      {0, false, false, std::string("\x00\x00"s)},  {255, false, false, std::string("\x00\xff"s)},
      {255, true, false, std::string("\x01\xff"s)}, {255, false, true, std::string("\x04\xff"s)},
      {256, false, false, long_header(0x02, 256)},  {256, true, false, long_header(0x03, 256)},
      {256, false, true, long_header(0x06, 256)},   {256, true, true, long_header(0x07, 256)},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'x');
    WriteBuffer out;
    encode_frame(span_of(body), c.more, c.command, out);
    EXPECT_EQ(bytes_of(out), c.header + body) << c.size << c.more << c.command;
    // And it decodes back to the same frame.
    auto in = buffer_of(bytes_of(out));
    auto f = decode_frame(in, frame_cap);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->body.view(), body);
    EXPECT_EQ((*f)->more, c.more);
    EXPECT_EQ((*f)->command, c.command);
    EXPECT_TRUE(in.empty());
  }
}

TEST(FrameTest, NeedsMoreUntilWholeFrameWithoutConsuming) {
  const std::string wire = long_header(0x03, 3) + "abc" + std::string("\x00\x01z"s);
  ReadBuffer in;
  for (std::size_t i = 0; i < 12; ++i) {
    auto f = decode_frame(in, frame_cap);
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f) << "after " << i << " bytes";
    EXPECT_EQ(in.size(), i);
    in.append(wire.substr(i, 1));
  }
  auto first = decode_frame(in, frame_cap);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->body, "abc");  // LONG form with a small size is accepted
  EXPECT_TRUE((*first)->more);
  in.append(wire.substr(12));
  auto second = decode_frame(in, frame_cap);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->body, "z");
  EXPECT_FALSE((*second)->more);
}

TEST(FrameTest, BodiesShareTheReadBuffer) {
  auto in =
      buffer_of(std::string("\x01\x03"
                            "abc"
                            "\x00\x02"
                            "de"s));
  auto a = decode_frame(in, frame_cap);
  auto b = decode_frame(in, frame_cap);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_TRUE((*a)->body.shares_block_with((*b)->body));
  // Growing the buffer afterwards leaves the cut frames intact.
  in.append(std::string(100000, 'q'));
  EXPECT_EQ((*a)->body, "abc");
  EXPECT_EQ((*b)->body, "de");
}

TEST(FrameTest, RefusesReservedFlagsAndOversizeBeforeTheBody) {
  struct Case {
    std::string bytes;
    std::size_t cap;
    std::string error;  // empty: decodes or needs more
  };
  const Case cases[] = {
      {std::string("\x08"s), frame_cap, ""},  // one byte: needs more
      {std::string("\x08\x00"s), frame_cap, "protocol error: reserved frame flag bits set"},
      {std::string("\x80\x05"s), frame_cap, "protocol error: reserved frame flag bits set"},
      {long_header(0x02, 67'108'864), frame_cap, ""},
      {long_header(0x02, 67'108'865), frame_cap,
       "protocol error: frame of 67108865 bytes exceeds cap of 67108864"},
      {std::string("\x00\x0b"s), 10, "protocol error: frame of 11 bytes exceeds cap of 10"},
  };
  for (const auto& c : cases) {
    auto in = buffer_of(c.bytes);
    auto f = decode_frame(in, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << f.error();
      EXPECT_FALSE(*f);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.error);
    }
    EXPECT_EQ(in.size(), c.bytes.size()) << "nothing consumed";
  }
}

TEST(GreetingTest, OursIsSixtyFourBytesWithTheAsServerByte) {
  for (bool server : {false, true}) {
    auto g = greeting(server);
    std::string expected = std::string("\xff"s) + std::string(8, '\0') + "\x7f\x03\x01" + "NULL" +
                           std::string(16, '\0') + (server ? "\x01" : std::string(1, '\0')) +
                           std::string(31, '\0');
    EXPECT_EQ(std::string(g.begin(), g.end()), expected);
    EXPECT_TRUE(check_greeting(g));
  }
}

TEST(GreetingTest, ChecksSignatureVersionAndMechanism) {
  auto bad_start = greeting(false);
  bad_start[0] = 0xFE;
  auto bad_end = greeting(false);
  bad_end[9] = 0x7E;
  auto odd_padding = greeting(false);
  odd_padding[3] = 0x55;  // bytes 1-8 are not looked at
  auto null_then_junk = greeting_with(3, 1, "NULL");
  null_then_junk[31] = 0x01;

  struct Case {
    std::string name;
    std::array<std::uint8_t, greeting_size> g;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3.1", greeting_with(3, 1, "NULL"), ""},
      {"3.2", greeting_with(3, 2, "NULL"), ""},
      {"padding", odd_padding, ""},
      {"bad start", bad_start, "protocol error: not a ZMTP peer (bad signature)"},
      {"bad end", bad_end, "protocol error: not a ZMTP peer (bad signature)"},
      {"3.0", greeting_with(3, 0, "NULL"),
       "protocol error: peer speaks ZMTP 3.0; pellum requires 3.1"},
      {"4.0", greeting_with(4, 0, "NULL"),
       "protocol error: peer speaks ZMTP 4.0; pellum requires 3.1"},
      {"PLAIN", greeting_with(3, 1, "PLAIN"),
       "protocol error: peer requires security mechanism \"PLAIN\"; only NULL is supported"},
      {"CURVE", greeting_with(3, 1, "CURVE"),
       "protocol error: peer requires security mechanism \"CURVE\"; only NULL is supported"},
      {"NULL junk", null_then_junk,
       "protocol error: peer requires security mechanism \"NULL\"; only NULL is supported"},
      {"full field", greeting_with(3, 1, "ABCDEFGHIJKLMNOPQRST"),
       "protocol error: peer requires security mechanism \"ABCDEFGHIJKLMNOPQRST\"; only NULL is "
       "supported"},
  };
  for (const auto& c : cases) {
    auto r = check_greeting(c.g);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(CommandTest, BuildsReadyPongAndSubscribeBodies) {
  EXPECT_EQ(bytes_of(ready_command("DEALER", std::nullopt)),
            std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x06"
                        "DEALER"s));
  EXPECT_EQ(bytes_of(ready_command("DEALER", span_of("ab"))),
            std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x06"
                        "DEALER"
                        "\x08Identity\x00\x00\x00\x02"
                        "ab"s));
  // An empty identity counts as given.
  EXPECT_EQ(bytes_of(ready_command("SUB", span_of(""))),
            std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03"
                        "SUB"
                        "\x08Identity\x00\x00\x00\x00"s));
  EXPECT_EQ(bytes_of(pong_command(span_of(""))), "\x04PONG");
  EXPECT_EQ(bytes_of(pong_command(span_of("ctx"))), "\x04PONGctx");
  EXPECT_EQ(bytes_of(subscribe_command(span_of("top"))), "\x09SUBSCRIBEtop");
}

TEST(CommandTest, ParsesEveryCommand) {
  auto parse = [](std::string_view body) { return parse_command(Bytes::copy(body)); };

  auto ping = parse(std::string("\x04PING\x01\x02"s));
  ASSERT_TRUE(ping);
  auto* p = std::get_if<command::Ping>(&*ping);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ttl, 0x0102);
  EXPECT_TRUE(p->context.empty());

  auto ping_ctx =
      parse(std::string("\x04PING\x00\x0a"
                        "hello"s));
  ASSERT_TRUE(ping_ctx);
  EXPECT_EQ(std::get<command::Ping>(*ping_ctx).context, "hello");

  auto ready =
      parse(std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03PUB"
                        "\x02id\x00\x00\x00\x00"
                        "\x02id\x00\x00\x00\x01x"s));
  ASSERT_TRUE(ready) << ready.error();
  const auto& props = std::get<command::Ready>(*ready).properties;
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0].name, "Socket-Type");
  EXPECT_EQ(props[0].value, "PUB");
  EXPECT_EQ(props[1].name, "id");
  EXPECT_EQ(props[1].value, "");
  EXPECT_EQ(props[2].value, "x");

  auto empty_ready = parse("\x05READY");
  ASSERT_TRUE(empty_ready);
  EXPECT_TRUE(std::get<command::Ready>(*empty_ready).properties.empty());

  auto error = parse(
      "\x05"
      "ERROR\x03"
      "badtrailing");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<command::Error>(*error).reason, "bad");

  auto sub = parse("\x09SUBSCRIBEtopic");
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::get<command::Subscribe>(*sub).topic, "topic");
  auto cancel = parse(
      "\x06"
      "CANCEL");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<command::Cancel>(*cancel).topic, "");

  for (std::string_view other : {"\x04PONGxy", "\x04ping\x00\x01", "\x05HELLOdata"}) {
    auto r = parse(other);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<command::Other>(*r)) << other;
  }
}

TEST(CommandTest, ReportsTruncation) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "protocol error: truncated command name"},
      {"\x05REA", "protocol error: truncated command name"},
      {std::string("\x04PING\x01"s), "protocol error: truncated PING"},
      {"\x04PING", "protocol error: truncated PING"},
      {"\x05"
       "ERROR",
       "protocol error: truncated error reason"},
      {"\x05"
       "ERROR\x09short",
       "protocol error: truncated error reason"},
      {"\x05READY\x0bSocket", "protocol error: truncated metadata name"},
      {std::string("\x05READY\x02id\x00\x00"s), "protocol error: truncated metadata value"},
      {std::string("\x05READY\x02id\x00\x00\x00\x05"
                   "abc"s),
       "protocol error: truncated metadata value"},
  };
  for (const auto& c : cases) {
    auto r = parse_command(Bytes::copy(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

TEST(CommandTest, NamesWithInvalidUtf8AreReplaced) {
  auto r =
      parse_command(Bytes::copy(std::string("\x05READY\x03"
                                            "a\xffz\x00\x00\x00\x00"s)));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<command::Ready>(*r).properties.at(0).name, "a\xEF\xBF\xBDz");
}

TEST(CompatibleTest, FollowsTheTable) {
  struct Case {
    std::string_view ours, peer;
    bool ok;
  };
  const Case cases[] = {
      {"DEALER", "ROUTER", true}, {"DEALER", "DEALER", true},  {"DEALER", "REP", true},
      {"ROUTER", "ROUTER", true}, {"ROUTER", "DEALER", true},  {"ROUTER", "REQ", true},
      {"SUB", "PUB", true},       {"SUB", "XPUB", true},       {"XPUB", "SUB", true},
      {"PUB", "SUB", true},       {"REQ", "REP", true},        {"REQ", "ROUTER", true},
      {"REP", "REQ", true},       {"REP", "DEALER", true},     {"PUB", "XPUB", false},
      {"SUB", "SUB", false},      {"ROUTER", "dealer", false}, {"DEALER", "PUB", false},
      {"PAIR", "PAIR", false},    {"REP", "REP", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compatible(c.ours, c.peer), c.ok) << c.ours << " vs " << c.peer;
  }
}

}  // namespace
}  // namespace pellum::wire
