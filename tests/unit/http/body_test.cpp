// The request body as collected under its limit, and the pace a body must keep.
#include "http/body.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tolvar::http::detail {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(BodyBuffer, KeepsEveryByteInOrderUpToTheLimit) {
  struct Case {
    const char* name;
    std::size_t limit, total, piece;
    std::optional<std::uint64_t> announced;
    bool fits;
    std::size_t before_announced = 0;  // bytes that came before the length was known
  };
  const Case cases[] = {
      {"empty", 10, 0, 1, std::nullopt, true},
      {"exactly the limit", 10, 10, 3, std::nullopt, true},
      {"one over", 10, 11, 3, std::nullopt, false},
      {"many blocks", 8 << 20, 5'000'001, 65536, std::nullopt, true},
      {"announced", 8 << 20, 3'000'000, 65536, 3'000'000, true},
      {"announced, sent in odd pieces", 1 << 20, 1 << 20, 7777, 1 << 20, true},
      {"far over, chunked", 1 << 20, 3 << 20, 65536, std::nullopt, false},
      {"announced after some came", 8 << 20, 3'000'000, 65536, 3'000'000, true, 100'000},
      {"more than announced", 8 << 20, 3'000'000, 65536, 1'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBuffer b;
    b.set_limit(c.limit);
    std::string all = pattern(c.total);
    ASSERT_TRUE(b.append(all.data(), c.before_announced));
    if (c.announced) b.expect(*c.announced);
    bool ok = true;
    for (std::size_t at = c.before_announced; at < all.size() && ok; at += c.piece) {
      ok = b.append(all.data() + at, std::min(c.piece, all.size() - at));
    }
    EXPECT_EQ(ok, c.fits);
    EXPECT_EQ(b.over_limit(), !c.fits);
    if (c.fits) {
      EXPECT_EQ(b.size(), c.total);
      EXPECT_EQ(b.take(), all);
      EXPECT_EQ(b.size(), 0u);
    } else {
      EXPECT_EQ(b.size(), 0u);  // nothing is kept once the limit is passed
      EXPECT_FALSE(b.append("x", 1));
    }
  }
}

TEST(BodyBuffer, BytesTakenBeforeTheLimitCountAgainstIt) {
  BodyBuffer b;
  ASSERT_TRUE(b.append("abcdef", 6));
  b.set_limit(6);
  EXPECT_FALSE(b.over_limit());
  EXPECT_EQ(b.take(), "abcdef");
  BodyBuffer c;
  ASSERT_TRUE(c.append("abcdef", 6));
  c.set_limit(5);
  EXPECT_TRUE(c.over_limit());
  EXPECT_EQ(c.size(), 0u);
}

TEST(BodyDeadline, StallAndAveragePaceBothBound) {
  Limits limits;
  limits.stall = 60s;
  limits.body_allowance = 20s;
  limits.body_rate = 1000;
  auto now = std::chrono::steady_clock::now();
  auto within = [&](std::chrono::steady_clock::time_point got, std::chrono::seconds want) {
    auto off = got - (now + want);
    return off > -2s && off < 2s;
  };
  // At the start, the allowance; a byte every 59 s earns almost nothing more.
  EXPECT_TRUE(within(body_deadline(limits, now, 0), 20s));
  EXPECT_TRUE(within(body_deadline(limits, now - 10s, 59), 10s));
  // A steady client earns time with what it sent, but never more than the stall time at once.
  EXPECT_TRUE(within(body_deadline(limits, now - 30s, 40'000), 30s));
  EXPECT_TRUE(within(body_deadline(limits, now, 10'000'000), 60s));
  // Behind its pace: already due.
  EXPECT_LE(body_deadline(limits, now - 100s, 1000), now);
}

}  // namespace
}  // namespace tolvar::http::detail
