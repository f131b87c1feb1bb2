#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pellum/socket.hpp"

using namespace std::string_literals;

namespace pellum::socket {
namespace {

// Named apart from the other tests' helpers: the tests are built as one unit.
std::string short_frame(std::uint8_t flags, const std::string& body) {
  std::string out(1, static_cast<char>(flags));
  out += static_cast<char>(body.size());
  return out + body;
}

std::string long_frame_of(std::uint8_t flags, const std::string& body) {
  std::string out(1, static_cast<char>(flags | 0x02));
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((static_cast<std::uint64_t>(body.size()) >> shift) & 0xff);
  }
  return out + body;
}

// Writes down what it is shown: "k:BODY" for a frame kept, "p:SIZE:BYTES" for one read past.
class Recorder : public FrameSink {
 public:
  std::vector<std::string> seen;
  void kept(std::span<const std::uint8_t> body) override {
    seen.push_back("k:" + std::string(body.begin(), body.end()));
  }
  void passing(std::uint64_t size) override { seen.push_back("p:" + std::to_string(size) + ":"); }
  void passed(std::span<const std::uint8_t> bytes) override {
    seen.back().append(bytes.begin(), bytes.end());
  }
};

struct Read {
  std::vector<std::string> frames;
  std::vector<Skipped> skipped;
  std::vector<std::string> sink;  // empty: no sink was made
};

// Feeds `bytes` `chunk` at a time (0: all at once) and returns the messages cut from them.
Result<std::vector<Read>> read_all(const std::string& bytes, std::size_t cap, std::size_t chunk) {
  MessageReader reader(
      cap, Options{.skip_oversized = true, .sink = [] { return std::make_shared<Recorder>(); }});
  wire::ReadBuffer in;
  std::vector<Read> out;
  std::size_t pos = 0;
  do {
    const std::size_t n = chunk == 0 ? bytes.size() : std::min(chunk, bytes.size() - pos);
    in.append(std::string_view(bytes).substr(pos, n));
    pos += n;
    for (;;) {
      auto event = reader.next(in);
      if (!event) return event.error();
      if (!*event) break;
      auto& msg = std::get<Received>(**event);
      Read r;
      for (const auto& f : msg.frames) r.frames.push_back(f.str());
      r.skipped = msg.skipped;
      if (msg.sink) r.sink = static_cast<Recorder&>(*msg.sink).seen;
      out.push_back(std::move(r));
    }
  } while (pos < bytes.size());
  EXPECT_FALSE(reader.inside());
  return out;
}

TEST(MessageReaderTest, AFrameReadPastIsShownToTheSinkInOrderWithTheFramesKept) {
  // A cap of 8 bytes, so that frames pass it cheaply.
  constexpr std::size_t cap = 8;
  const std::string big(20, 'z');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Read> expected;
  };
  const Case cases[] = {
      {"nothing read past: no sink",
       short_frame(0x01, "id") + short_frame(0x00, "body"),
       {{{"id", "body"}, {}, {}}}},
      {"a frame read past between kept ones",
       short_frame(0x01, "a") + long_frame_of(0x01, big) + short_frame(0x00, "c"),
       {{{"a", "", "c"}, {{1, 20}}, {"k:a", "p:20:" + big, "k:c"}}}},
      {"the last frame read past, then a whole message",
       short_frame(0x01, "a") + long_frame_of(0x00, big) + short_frame(0x00, "next"),
       {{{"a", ""}, {{1, 20}}, {"k:a", "p:20:" + big}}, {{"next"}, {}, {}}}},
      {"frames kept after one read past that would pass the cap are read past too",
       long_frame_of(0x01, big) + short_frame(0x01, "12345") + short_frame(0x01, "6789") +
           short_frame(0x00, "x"),
       {{{"", "12345", "", "x"},
         {{0, 20}, {2, 4}},
         {"p:20:" + big, "k:12345", "p:4:6789", "k:x"}}}},
      {"frames kept before the first read past are let go, largest first, until the rest fits",
       short_frame(0x01, "123456") + short_frame(0x01, "abc") + short_frame(0x01, "1234") +
           long_frame_of(0x00, big),
       {{{"", "abc", "1234", ""},
         {{0, 6}, {3, 20}},
         {"k:123456", "k:abc", "k:1234", "p:20:" + big}}}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      auto got = read_all(c.bytes, cap, chunk);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), c.expected.size());
      for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].frames, c.expected[i].frames);
        EXPECT_EQ((*got)[i].skipped, c.expected[i].skipped);
        EXPECT_EQ((*got)[i].sink, c.expected[i].sink);
      }
    }
  }
}

TEST(MessageReaderTest, CommandsComeBetweenFramesAndOversizedCommandsStayErrors) {
  MessageReader reader(8, Options{.skip_oversized = true});
  wire::ReadBuffer in;
  in.append(short_frame(0x01, "a") + short_frame(0x04, "\x04PING\x00\x00"s) +
            short_frame(0x00, "b"));
  auto first = reader.next(in);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::get<wire::Frame>(**first).command);
  EXPECT_TRUE(reader.inside());
  auto second = reader.next(in);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(std::get<Received>(**second).frames.size(), 2u);
  EXPECT_FALSE(std::get<Received>(**second).sink);

  in.append(long_frame_of(0x04, std::string(20, 'c')));
  auto bad = reader.next(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "protocol error: frame of 20 bytes exceeds cap of 8");
}

}  // namespace
}  // namespace pellum::socket
