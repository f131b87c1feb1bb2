// The replay ring: byte-exact trimming, positions and missed counts.
#include <tessik/ring.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tessik::ring::Ring;

// Bytes numbered from `from` on, so any slice shows where it came from.
std::string numbered(std::uint64_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

void expect_invariants(const Ring& r) {
  std::uint64_t at = r.start();
  for (const auto& c : r.chunks()) {
    EXPECT_FALSE(c.piece.bytes.empty());
    EXPECT_EQ(c.offset, at);
    at += c.piece.bytes.size();
  }
  EXPECT_EQ(at, r.end());
  EXPECT_LE(r.end() - r.start(), r.capacity());
}

TEST(Ring, PushTrimsByteExactly) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> pushes;
    std::uint64_t start, end;
  };
  const std::vector<Case> cases = {
      {"new ring", 10, {}, 0, 0},
      {"below capacity", 10, {3, 4}, 0, 7},
      {"exactly full", 10, {10}, 0, 10},
      {"one piece over", 10, {11}, 1, 11},
      {"cut inside the oldest chunk", 10, {6, 6}, 2, 12},
      {"whole chunk dropped, next one cut", 10, {4, 4, 4}, 2, 12},
      {"empty piece ignored", 10, {4, 0, 4}, 0, 8},
      {"capacity 0 keeps nothing", 0, {5, 1}, 6, 6},
      {"1,000,001 into 1,000,000", 1'000'000, {1'000'001}, 1, 1'000'001},
      {"64 bytes into a full ring",
       1'000'000,
       {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536,
        65536, 65536, 65536, 64},
       1'048'640 - 1'000'000,
       1'048'640},
      {"many single bytes", 100, std::vector<std::size_t>(300, 1), 200, 300},
      {"small pieces beside a large one", 100'000, {4000, 100, 50'000, 3}, 0, 54'103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(c.capacity);
    std::uint64_t end = 0;
    for (std::size_t n : c.pushes) {
      r.push(numbered(end, n));
      end += n;
      expect_invariants(r);
    }
    EXPECT_EQ(r.start(), c.start);
    EXPECT_EQ(r.end(), c.end);
    if (r.end() - r.start() > 0 && c.end > c.capacity) {
      EXPECT_EQ(r.end() - r.start(), c.capacity);  // a trimmed ring is exactly full
    }
    EXPECT_EQ(r.read_from(r.start()).bytes, numbered(c.start, c.end - c.start));
  }
}

TEST(Ring, ReadFromPositions) {
  Ring r(10);
  r.push(numbered(0, 6));
  r.push(numbered(6, 6));  // keeps offsets 2..12
  struct Case {
    std::uint64_t pos;
    std::uint64_t from;  // first byte returned
    std::uint64_t missed;
  };
  for (Case c : {Case{0, 2, 2}, Case{1, 2, 1}, Case{2, 2, 0}, Case{5, 5, 0}, Case{6, 6, 0},
                 Case{11, 11, 0}, Case{12, 12, 0}, Case{40, 12, 0}}) {
    SCOPED_TRACE(c.pos);
    auto got = r.read_from(c.pos);
    EXPECT_EQ(got.bytes, numbered(c.from, 12 - c.from));
    EXPECT_EQ(got.next, 12u);
    EXPECT_EQ(got.missed, c.missed);
  }
  Ring empty(10);
  auto e = empty.read_from(0);
  EXPECT_EQ(e.bytes, "");
  EXPECT_EQ(e.next, 0u);
  EXPECT_EQ(e.missed, 0u);
}

// Readers that follow `next` see every byte once; one that falls behind learns exactly how much
// it lost.
TEST(Ring, ReadersSeeEveryByteOnceOrCountTheGap) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(1, 5000);
  Ring r(20'000);
  std::uint64_t total = 0;
  std::uint64_t fast = r.start(), slow = r.start();
  std::string fast_got;
  std::uint64_t slow_received = 0, slow_missed = 0;
  for (int step = 0; step < 2000; ++step) {
    std::size_t n = size(rng);
    r.push(numbered(total, n));
    total += n;
    auto f = r.read_from(fast);
    EXPECT_EQ(f.missed, 0u);
    fast_got += f.bytes;
    fast = f.next;
    if (step % 25 == 0) {
      auto s = r.read_from(slow);
      EXPECT_EQ(s.bytes, numbered(slow + s.missed, s.bytes.size()));
      slow_received += s.bytes.size();
      slow_missed += s.missed;
      slow = s.next;
    }
  }
  auto s = r.read_from(slow);
  slow_received += s.bytes.size();
  slow_missed += s.missed;
  EXPECT_EQ(fast_got, numbered(0, total));
  EXPECT_GT(slow_missed, 0u);
  EXPECT_EQ(slow_received + slow_missed, total);
}

// Pushed pieces stay in their blocks: readers get views of the same bytes, a piece that continues
// the newest chunk in its block extends it, trimming cuts a view, and a block is let go with the
// last chunk that refers to it.
TEST(Ring, PiecesAreSharedNotCopied) {
  using tessik::ring::Block;
  using tessik::ring::Piece;
  auto block_of = [](std::uint64_t from, std::size_t n) {
    std::string text = numbered(from, n);
    std::shared_ptr<char[]> b(new char[n]);
    std::copy(text.begin(), text.end(), b.get());
    return Block(std::move(b));
  };
  Block a = block_of(0, 100);
  Block b = block_of(60, 20);
  std::weak_ptr<const char[]> a_alive = a;
  auto piece = [](const Block& block, std::size_t from, std::size_t n) {
    return Piece{block, std::string_view(block.get() + from, n)};
  };
  Ring r(90);
  r.push(piece(a, 0, 30));
  r.push(piece(a, 30, 30));  // continues the newest chunk
  r.push(piece(b, 0, 20));   // another block
  r.push(piece(a, 80, 20));  // the same block, but not where the newest chunk ends
  expect_invariants(r);
  // 100 bytes in a ring of 90: the first chunk (both pieces of a) is cut, not copied.
  ASSERT_EQ(r.chunks().size(), 3u);
  EXPECT_EQ(r.start(), 10u);
  EXPECT_EQ(r.chunks()[0].piece.bytes.data(), a.get() + 10);
  EXPECT_EQ(r.chunks()[0].piece.bytes.size(), 50u);
  auto s = r.share_from(35);
  EXPECT_EQ(s.size, 65u);
  EXPECT_EQ(s.next, 100u);
  ASSERT_EQ(s.pieces.size(), 3u);
  EXPECT_EQ(s.pieces[0].bytes.data(), a.get() + 35);
  EXPECT_EQ(s.pieces[1].bytes.data(), b.get());
  EXPECT_EQ(s.pieces[2].bytes.data(), a.get() + 80);
  EXPECT_EQ(tessik::ring::joined(s.pieces), numbered(35, 25) + numbered(60, 20) + numbered(80, 20));
  // Once the ring holds nothing of block a and no reader does, a is freed.
  a.reset();
  s = {};
  r.push(piece(b, 0, 20));  // not contiguous: its own chunk
  r.push(tessik::ring::copy_piece(numbered(0, 80)));
  expect_invariants(r);
  EXPECT_TRUE(a_alive.expired());
}

}  // namespace
