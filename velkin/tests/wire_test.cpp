#include "velkin/wire.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace json = platform::json;
using velkin::wire::Frames;
using velkin::wire::Message;
using velkin::wire::Session;
using velkin::wire::WireError;
using Kind = WireError::Kind;

Frames frames_of(std::initializer_list<std::string_view> texts) {
  Frames f;
  for (auto t : texts) f.push_back(pellum::Bytes::copy(t));
  return f;
}

std::vector<std::string> texts_of(const Frames& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.str());
  return out;
}

// Frames of one signed message: identities a, b, then the four JSON parts, then buffers x, y.
Frames signed_frames(const Session& s, std::string_view header, std::string_view parent,
                     std::string_view metadata, std::string_view content) {
  std::string sig = s.signature(header, parent, metadata, content);
  return frames_of({"a", "b", "<IDS|MSG>", sig, header, parent, metadata, content, "x", "y"});
}

TEST(WireMessage, MsgTypeOnlyWhenString) {
  Message m;
  EXPECT_EQ(m.msg_type(), "");
  m.header.set("msg_type", 3);
  EXPECT_EQ(m.msg_type(), "");
  m.header.set("msg_type", "stream");
  EXPECT_EQ(m.msg_type(), "stream");
}

TEST(WireErrorText, EveryVariantHasItsText) {
  EXPECT_EQ(WireError(Kind::MissingDelimiter).message(), "missing <IDS|MSG> delimiter");
  EXPECT_EQ(WireError(Kind::MissingParts).message(), "insufficient Jupyter message parts");
  EXPECT_EQ(WireError(Kind::BadSignature).message(), "invalid message signature");
  EXPECT_EQ(WireError(Kind::DuplicateSignature).message(), "duplicate message signature");
  auto e = WireError::json(json::Error(json::ErrorCode::trailing_characters));
  EXPECT_EQ(e.message(), "invalid message JSON: trailing characters");
  EXPECT_EQ(e.debug(), "Json(trailing characters)");
  EXPECT_EQ(WireError(Kind::BadSignature).debug(), "BadSignature");
}

TEST(WireSession, BuildsHeaderInOrder) {
  Session s("key", "tolvar");
  ASSERT_EQ(s.session_id().size(), 36u);
  EXPECT_THAT(
      s.session_id(),
      testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  Message parent = s.message("execute_request", json::Object{{"code", "1"}});
  Message m = s.message("stream", json::Object{{"name", "stdout"}}, &parent);

  std::vector<std::string> keys;
  for (const auto& member : m.header) keys.push_back(member.key);
  EXPECT_THAT(keys,
              testing::ElementsAre("msg_id", "session", "username", "date", "msg_type", "version"));
  EXPECT_EQ(*m.header.find("session"), json::Value(s.session_id()));
  EXPECT_EQ(*m.header.find("username"), json::Value("tolvar"));
  EXPECT_EQ(*m.header.find("msg_type"), json::Value("stream"));
  EXPECT_EQ(*m.header.find("version"), json::Value("5.3"));
  EXPECT_NE(*m.header.find("msg_id"), *parent.header.find("msg_id"));
  EXPECT_THAT(std::string(*m.header.find("date")->as_string()),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                    "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00"));
  EXPECT_EQ(m.parent_header, parent.header);
  EXPECT_TRUE(m.metadata.empty());
  EXPECT_TRUE(m.identities.empty());
  EXPECT_TRUE(m.buffers.empty());

  // A copy of the session writes the same id and name.
  Session copy = s;
  EXPECT_EQ(*copy.message("x", {}).header.find("session"), json::Value(s.session_id()));
  EXPECT_NE(Session("key", "tolvar").session_id(), s.session_id());
}

TEST(WireDate, FractionDigitsFollowTrailingZeros) {
  using namespace std::chrono;
  // 2026-12-10T13:28:44Z
  const sys_seconds base = sys_days(year(2026) / December / 10) + 13h + 28min + 44s;
  struct Case {
    nanoseconds sub;
    const char* want;
  } cases[] = {
      {0ns, "2026-12-10T13:28:44+00:00"},
      {500ms, "2026-12-10T13:28:44.500+00:00"},
      {123ms, "2026-12-10T13:28:44.123+00:00"},
      {1us, "2026-12-10T13:28:44.000001+00:00"},
      {123456us, "2026-12-10T13:28:44.123456+00:00"},
      {123456789ns, "2026-12-10T13:28:44.123456789+00:00"},
      {1ns, "2026-12-10T13:28:44.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velkin::wire::format_date(base + c.sub), c.want) << c.want;
  }
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(velkin::wire::format_date(sys_time<nanoseconds>(-500ms)),
            "1969-12-31T23:59:59.500+00:00");
}

TEST(WireSignature, IsLowercaseHmacSha256OverTheFourParts) {
  Session s("key", "u");
  // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog"), the message cut in four.
  EXPECT_EQ(s.signature("The quick ", "brown fox ", "jumps over ", "the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(Session("", "u").signature("a", "b", "c", "d"), "");
  // A key of exactly one block is used as it is; a longer one is hashed first (RFC 4231, case 6).
  EXPECT_EQ(Session(std::string(64, 'k'), "u").signature("a", "b", "c", "d"),
            "9fa0d50155943f93385a0c48384919d5dbfba1b7f862da00f0f482fcc41f0355");
  EXPECT_EQ(Session(std::string(131, '\xaa'), "u")
                .signature("Test Using Larger Than Block-Size Key - Hash Key First", "", "", ""),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(WireEncode, FramesInOrderWithSharedIdentitiesAndBuffers) {
  Session s("secret", "tolvar");
  Message m = s.message("stream", json::Object{{"name", "stdout"}, {"text", "hi\n"}});
  m.identities = frames_of({"id-1"});
  m.buffers = frames_of({"buf-1", "buf-2"});
  Frames f = s.encode(m).value();
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[0], "id-1");
  EXPECT_TRUE(f[0].shares_block_with(m.identities[0]));
  EXPECT_EQ(f[1], "<IDS|MSG>");
  EXPECT_EQ(f[2].view(), s.signature(f[3].view(), f[4].view(), f[5].view(), f[6].view()));
  EXPECT_EQ(f[3].view(), json::to_string(json::Value(m.header)));
  // Without a parent, the parent header and the metadata are the two bytes {}.
  EXPECT_EQ(f[4], "{}");
  EXPECT_EQ(f[5], "{}");
  EXPECT_EQ(f[6], R"({"name":"stdout","text":"hi\n"})");
  EXPECT_EQ(f[7], "buf-1");
  EXPECT_TRUE(f[7].shares_block_with(m.buffers[0]));
  EXPECT_TRUE(f[8].shares_block_with(m.buffers[1]));
  // The signature and the JSON parts are slices of one block.
  EXPECT_TRUE(f[2].shares_block_with(f[6]));
}

TEST(WireEncode, EmptyKeySignsNothingAndAcceptsAnything) {
  Session s("", "tolvar");
  Message m = s.message("status", json::Object{{"execution_state", "idle"}});
  Frames f = s.encode(m).value();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_TRUE(f[1].empty());
  // Any signature frame is accepted, and the same frames twice.
  f[1] = pellum::Bytes::copy("not a signature");
  EXPECT_TRUE(s.decode(f).has_value());
  EXPECT_TRUE(s.decode(f).has_value());
}

TEST(WireDecode, RoundTripKeepsOrderAndNumberText) {
  Session s("secret", "tolvar");
  Frames f =
      signed_frames(s, R"({"z":1,"msg_type":"stream","a":2})", R"({"msg_id":"p"})",
                    R"({"b":true,"a":null})", R"({"n":1.50,"big":123456789012345678901234})");
  Message m = s.decode(f).value();
  EXPECT_THAT(texts_of(m.identities), testing::ElementsAre("a", "b"));
  EXPECT_THAT(texts_of(m.buffers), testing::ElementsAre("x", "y"));
  EXPECT_TRUE(m.identities[0].shares_block_with(f[0]));
  EXPECT_TRUE(m.buffers[1].shares_block_with(f[9]));
  EXPECT_EQ(m.msg_type(), "stream");
  EXPECT_EQ(m.header[0].key, "z");
  EXPECT_EQ(m.metadata[0].key, "b");

  // Re-encoded by another session with the same key, the JSON parts come out byte for byte.
  Session other("secret", "tolvar");
  Frames again = other.encode(m).value();
  EXPECT_THAT(texts_of(again), testing::ElementsAreArray(texts_of(f)));
}

TEST(WireDecode, ContentMayBeAnyValue) {
  Session s("k", "u");
  Message m = s.decode(signed_frames(s, "{}", "{}", "{}", "42")).value();
  EXPECT_EQ(m.content, json::Value(42));
  m = s.decode(signed_frames(s, "{}", "{}", "{}", " null ")).value();
  EXPECT_TRUE(m.content.is_null());
}

TEST(WireDecode, StructuralErrors) {
  Session s("k", "u");
  Frames good = signed_frames(s, "{}", "{}", "{}", "{}");
  // No delimiter at all, even with a valid signature among the frames.
  Frames no_delim(good.begin() + 3, good.end());
  EXPECT_EQ(s.decode(no_delim).error(), WireError(Kind::MissingDelimiter));
  EXPECT_EQ(s.decode(Frames{}).error(), WireError(Kind::MissingDelimiter));
  // A frame that merely starts with the delimiter's bytes is no delimiter.
  EXPECT_EQ(s.decode(frames_of({"<IDS|MSG>x", "s", "{}", "{}", "{}", "{}"})).error(),
            WireError(Kind::MissingDelimiter));
  // Exactly four frames after the delimiter.
  Frames four(good.begin(), good.begin() + 7);
  EXPECT_EQ(s.decode(four).error(), WireError(Kind::MissingParts));
  EXPECT_EQ(s.decode(frames_of({"<IDS|MSG>"})).error(), WireError(Kind::MissingParts));
  // The first delimiter counts: a later one is taken for a JSON part.
  Frames two_delims = frames_of({"<IDS|MSG>", "", "<IDS|MSG>", "{}", "{}", "{}"});
  EXPECT_EQ(Session("", "u").decode(two_delims).error().kind(), Kind::Json);
}

TEST(WireDecode, BadSignatures) {
  Session s("k", "u");
  Frames good = signed_frames(s, "{}", "{}", "{}", "{\"a\":1}");
  std::string sig = good[3].str();
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, sig);  // the digest has letters in it

  auto with_sig = [&](std::string_view text) {
    Frames f = good;
    f[3] = pellum::Bytes::copy(text);
    return f;
  };
  Frames tampered = good;
  tampered[7] = pellum::Bytes::copy("{\"a\":2}");
  const std::vector<Frames> bad = {
      with_sig(upper),
      with_sig(""),
      with_sig(std::string_view(sig).substr(0, 63)),
      with_sig(sig + "0"),
      with_sig(Session("other", "u").signature("{}", "{}", "{}", "{\"a\":1}")),
      tampered,
  };
  for (const Frames& f : bad) EXPECT_EQ(s.decode(f).error(), WireError(Kind::BadSignature));
  // None of the refusals entered the replay set.
  EXPECT_TRUE(s.decode(good).has_value());
}

TEST(WireDecode, DuplicateSignaturesAlsoThroughClones) {
  Session s("k", "u");
  Frames f = signed_frames(s, "{}", "{}", "{}", "{}");
  EXPECT_TRUE(s.decode(f).has_value());
  EXPECT_EQ(s.decode(f).error(), WireError(Kind::DuplicateSignature));
  Session clone = s;
  EXPECT_EQ(clone.decode(f).error(), WireError(Kind::DuplicateSignature));
  // A fresh clone's signature is refused by the original too.
  Frames g = signed_frames(s, "{}", "{}", "{}", "[]");
  EXPECT_TRUE(clone.decode(g).has_value());
  EXPECT_EQ(s.decode(g).error(), WireError(Kind::DuplicateSignature));
  // Another session with the same key has its own replay set.
  EXPECT_TRUE(Session("k", "u").decode(f).has_value());
}

TEST(WireDecode, JsonErrors) {
  struct Case {
    const char* header;
    const char* parent;
    const char* metadata;
    const char* content;
    const char* want;
  } cases[] = {
      {"[]", "{}", "{}", "{}", "invalid message JSON: invalid type: sequence, expected a map"},
      {"{}", "null", "{}", "{}", "invalid message JSON: invalid type: null, expected a map"},
      {"{}", "{}", "\"m\"", "{}",
       "invalid message JSON: invalid type: string \"m\", expected a map"},
      {"{", "{}", "{}", "{}",
       "invalid message JSON: EOF while parsing an object at line 1 column 1"},
      {"{}", "{} x", "{}", "{}", "invalid message JSON: trailing characters at line 1 column 4"},
      {"{}", "{}", "{}", "", "invalid message JSON: EOF while parsing a value at line 1 column 0"},
      {"{}", "{}", "{}", "[1,]", "invalid message JSON: trailing comma at line 1 column 4"},
      // The header is read first: its error wins.
      {"{", "[", "{}", "{}",
       "invalid message JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Session s("k", "u");
    Frames f = signed_frames(s, c.header, c.parent, c.metadata, c.content);
    auto r = s.decode(f);
    ASSERT_TRUE(r.has_error()) << c.want;
    EXPECT_EQ(r.error().kind(), Kind::Json);
    EXPECT_EQ(r.error().message(), c.want);
    // The signature was recorded before the JSON was read.
    EXPECT_EQ(s.decode(f).error(), WireError(Kind::DuplicateSignature)) << c.want;
  }
}

TEST(WireDecode, ReplaySetForgetsTheOldestBeyondItsBound) {
  Session s("k", "u");
  auto frames_n = [&](std::size_t i) {
    return signed_frames(s, "{}", "{}", "{}", std::to_string(i));
  };
  const std::size_t cap = velkin::wire::replay_capacity;
  ASSERT_EQ(cap, 65'536u);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(s.decode(frames_n(i)).has_value()) << i;
  // Full: everything is still remembered.
  EXPECT_EQ(s.decode(frames_n(0)).error(), WireError(Kind::DuplicateSignature));
  // One more pushes out the oldest (0) and only it.
  ASSERT_TRUE(s.decode(frames_n(cap)).has_value());
  EXPECT_EQ(s.decode(frames_n(1)).error(), WireError(Kind::DuplicateSignature));
  EXPECT_EQ(s.decode(frames_n(cap)).error(), WireError(Kind::DuplicateSignature));
  EXPECT_TRUE(s.decode(frames_n(0)).has_value());
  // Re-accepting 0 pushed out 1, and re-accepting 1 pushes out 2.
  EXPECT_TRUE(s.decode(frames_n(1)).has_value());
  EXPECT_TRUE(s.decode(frames_n(2)).has_value());
  EXPECT_EQ(s.decode(frames_n(4)).error(), WireError(Kind::DuplicateSignature));
}

TEST(WireDecode, ReplaySetKeepsExactlyTheLatestWindowAfterWrapping) {
  // Two and a half turns of the window: every signature of the last turn is still refused and
  // every older one is forgotten, whatever the evictions did to the lookup table.
  Session s("k", "u");
  const std::size_t cap = velkin::wire::replay_capacity;
  const std::size_t total = 2 * cap + cap / 2;
  std::vector<Frames> all;
  all.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    all.push_back(signed_frames(s, "{}", "{}", "{}", std::to_string(i)));
    ASSERT_TRUE(s.decode(all.back()).has_value()) << i;
  }
  for (std::size_t i = total - cap; i < total; ++i)
    ASSERT_EQ(s.decode(all[i]).error(), WireError(Kind::DuplicateSignature)) << i;
  // Accepting an old one again forgets the oldest of the window, one at a time.
  for (std::size_t i = 0; i < total - cap; i += 4099)
    ASSERT_TRUE(s.decode(all[i]).has_value()) << i;
}

TEST(WireDecode, ConcurrentClonesAcceptEachSignatureOnce) {
  Session s("k", "u");
  constexpr int messages = 200;
  std::vector<Frames> all;
  for (int i = 0; i < messages; ++i)
    all.push_back(signed_frames(s, "{}", "{}", "{}", std::to_string(i)));
  std::atomic<int> accepted{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, clone = s] {
      for (const Frames& f : all) {
        auto r = clone.decode(f);
        if (r)
          ++accepted;
        else if (r.error().kind() == Kind::DuplicateSignature)
          ++duplicates;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), messages);
  EXPECT_EQ(duplicates.load(), 3 * messages);
}

}  // namespace
