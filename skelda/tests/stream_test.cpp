// Reading a stream item by item: a fold keeps only what its function keeps.

#include "fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

namespace skelda::testing {
namespace {

using walk::FoldEnd;
using walk::queue_capacity;

// An item that counts how many of its kind are alive, wherever they are held.
struct Counted {
  static inline std::atomic<long> live{0};
  std::string path;

  explicit Counted(std::string p) : path(std::move(p)) { ++live; }
  Counted(const Counted& o) : path(o.path) { ++live; }
  Counted(Counted&& o) noexcept : path(std::move(o.path)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};

// An item that notes which thread freed it (a moved-from one notes nothing).
struct Noted {
  static inline std::mutex mu;
  static inline std::vector<std::pair<int, std::thread::id>> freed_on;
  std::unique_ptr<int> held;
  int id = -1;

  explicit Noted(int i) : held(std::make_unique<int>(i)), id(i) {}
  Noted(const Noted& o) : held(o.held ? std::make_unique<int>(*o.held) : nullptr), id(o.id) {}
  Noted(Noted&&) noexcept = default;
  Noted& operator=(const Noted& o) {
    held = o.held ? std::make_unique<int>(*o.held) : nullptr;
    id = o.id;
    return *this;
  }
  Noted& operator=(Noted&&) noexcept = default;
  ~Noted() {
    if (!held) return;
    std::lock_guard lk(mu);
    freed_on.emplace_back(id, std::this_thread::get_id());
  }
};

// A stream fed by `produce` on a thread of the test's own, in place of a walk, so that the test
// controls every entry and can join the producer.
template <class T, class Produce>
std::pair<walk::StreamIter<T>, std::jthread> fed_stream(Produce produce) {
  auto ch = std::make_shared<walk::detail::Channel<T>>(queue_capacity);
  auto sender = std::make_unique<walk::detail::Sender<T>>(ch);
  std::jthread producer([s = std::move(sender), produce]() mutable {
    produce(*s);
    s.reset();  // the stream ends
  });
  return {walk::StreamIter<T>(std::move(ch), std::make_shared<walk::detail::WalkShared>(),
                              std::thread()),
          std::move(producer)};
}

TEST(Fold, HoldsNoMoreItemsThanTheQueueWhateverTheStreamLength) {
  // Many matches in one file: the stream is four queues long, the answer one path.
  constexpr std::size_t n = 4 * queue_capacity;
  auto [stream, producer] = fed_stream<Counted>([](const walk::detail::Sender<Counted>& s) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!s.send(Counted("one.txt"))) return;
    }
  });
  std::set<std::string> paths;
  std::size_t seen = 0;
  long peak = 0;
  auto ended = std::move(stream).fold_until(std::nullopt, [&](Counted&& c) {
    peak = std::max(peak, Counted::live.load());
    ++seen;
    paths.insert(std::move(c.path));
  });
  producer.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, FoldEnd::end);
  EXPECT_EQ(seen, n);
  EXPECT_EQ(paths, std::set<std::string>{"one.txt"});
  // The queue, plus the few the producer and the reader hold in passing.
  EXPECT_LE(peak, static_cast<long>(queue_capacity) + 8);
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Fold, StopsOnRequestAtTheFirstErrorAndAtTheLimit) {
  auto endless = [](const walk::detail::Sender<int>& s) {
    for (int i = 0;; ++i) {
      if (!s.send(i)) return;  // refused once the reader has gone
    }
  };
  {
    // Stopping releases the stream, which lets a producer blocked on the full queue end.
    auto [stream, producer] = fed_stream<int>(endless);
    std::vector<int> got;
    auto ended = std::move(stream).fold_until(std::nullopt, [&](int&& i) {
      got.push_back(i);
      return got.size() == 3 ? walk::Flow::stop : walk::Flow::go_on;
    });
    producer.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, FoldEnd::stopped);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  }
  {
    auto [stream, producer] = fed_stream<int>([](const walk::detail::Sender<int>& s) {
      (void)s.send(1);
      (void)s.send(SkeldaError{"boom"});
      (void)s.send(2);
    });
    std::vector<int> got;
    auto ended = std::move(stream).fold_until(std::nullopt, [&](int&& i) { got.push_back(i); });
    producer.join();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().msg, "boom");
    EXPECT_EQ(got, std::vector<int>{1});
  }
  {
    auto [stream, producer] = fed_stream<int>(endless);
    std::size_t calls = 0;
    auto ended = std::move(stream).fold_until(std::chrono::nanoseconds(0), [&](int&&) { ++calls; });
    producer.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, FoldEnd::timed_out);
    EXPECT_EQ(calls, 0u);
  }
}

// A reader that looks at something else between items: each poll gives an item, an error, a
// wait that ran out, or the end, and the stream stays open until it is finished.
TEST(Poll, ItemsErrorsWaitsAndTheEnd) {
  using Poll = walk::StreamIter<int>::Poll;
  std::atomic<bool> go{false};
  auto [stream, producer] = fed_stream<int>([&go](const walk::detail::Sender<int>& s) {
    (void)s.send(1);
    while (!go.load()) std::this_thread::yield();
    (void)s.send(SkeldaError{"boom"});
  });
  constexpr auto long_wait = std::chrono::seconds(60);
  std::optional<Result<int>> entry;
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  EXPECT_EQ(entry->value(), 1);
  // The producer waits for `go`: nothing comes.
  EXPECT_EQ(stream.poll_for(std::chrono::milliseconds(1), entry), Poll::timed_out);
  go = true;
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  EXPECT_EQ(entry->error().msg, "boom");
  EXPECT_EQ(stream.poll_for(long_wait, entry), Poll::ended);
  producer.join();
  EXPECT_TRUE(std::move(stream).finish());
}

// The reader keeps the items of the batch at hand until it moves on; the batches it is done with
// are freed by the sender, with its next send, not by the reader.
TEST(Poll, ReadBatchesAreFreedByTheSender) {
  using Poll = walk::StreamIter<Noted>::Poll;
  Noted::freed_on.clear();
  std::atomic<int> step{0};
  std::thread::id sender_thread;
  auto [stream, producer] = fed_stream<Noted>([&](const walk::detail::Sender<Noted>& s) {
    sender_thread = std::this_thread::get_id();
    auto batch = [](int a, int b) {
      walk::detail::Channel<Noted>::Batch out;
      out.reserve(b - a);
      for (int i = a; i < b; ++i) out.emplace_back(Noted(i));
      return out;
    };
    (void)s.send_batch(batch(0, 2));
    while (step.load() < 1) std::this_thread::yield();
    (void)s.send_batch(batch(2, 3));
    while (step.load() < 2) std::this_thread::yield();
    (void)s.send_batch(batch(3, 4));
  });
  constexpr auto long_wait = std::chrono::seconds(60);
  Result<Noted>* entry = nullptr;
  for (int i = 0; i < 3; ++i) {
    if (i == 2) step = 1;
    ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
    EXPECT_EQ((*entry)->id, i);
  }
  step = 2;
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  EXPECT_EQ((*entry)->id, 3);
  EXPECT_EQ(stream.poll_for(long_wait, entry), Poll::ended);
  producer.join();
  EXPECT_TRUE(std::move(stream).finish());
  std::lock_guard lk(Noted::mu);
  std::vector<std::pair<int, std::thread::id>> first_batch;
  for (const auto& freed : Noted::freed_on)
    if (freed.first < 2) first_batch.push_back(freed);
  EXPECT_EQ(first_batch, (std::vector{std::pair(0, sender_thread), std::pair(1, sender_thread)}));
}

// A reader peeks only at items that came with the batch at hand; an error or a batch still to
// come shows as nothing, and peeking takes nothing from the stream.
TEST(Poll, PeekSeesTheItemsOfTheBatchAtHand) {
  using Poll = walk::StreamIter<int>::Poll;
  using Batch = walk::detail::Channel<int>::Batch;
  std::atomic<bool> go{false};
  auto [stream, producer] = fed_stream<int>([&go](const walk::detail::Sender<int>& s) {
    Batch first;
    for (int i : {1, 2, 3}) first.emplace_back(i);
    first.emplace_back(SkeldaError{"boom"});
    (void)s.send_batch(std::move(first));
    while (!go.load()) std::this_thread::yield();
    (void)s.send(5);
  });
  constexpr auto long_wait = std::chrono::seconds(60);
  auto peeked = [&read = stream](std::size_t n) -> std::optional<int> {
    const int* p = read.peek(n);
    return p ? std::optional(*p) : std::nullopt;
  };
  EXPECT_EQ(peeked(1), std::nullopt);  // nothing polled yet
  Result<int>* entry = nullptr;
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  EXPECT_EQ(**entry, 1);
  EXPECT_EQ(peeked(1), 2);
  EXPECT_EQ(peeked(2), 3);
  EXPECT_EQ(peeked(3), std::nullopt);  // the error
  EXPECT_EQ(peeked(4), std::nullopt);  // not arrived
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  EXPECT_EQ(**entry, 2);
  EXPECT_EQ(peeked(1), 3);
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  EXPECT_EQ(entry->error().msg, "boom");
  go = true;
  ASSERT_EQ(stream.poll_for(long_wait, entry), Poll::entry);
  EXPECT_EQ(**entry, 5);
  EXPECT_EQ(peeked(1), std::nullopt);
  EXPECT_EQ(stream.poll_for(long_wait, entry), Poll::ended);
  producer.join();
  EXPECT_TRUE(std::move(stream).finish());
}

TEST(Fold, ContentSearchOfManyMatchingLinesInOneFile) {
  HermeticHome home;
  TempTree t;
  constexpr std::size_t n = 3 * queue_capacity + 1;
  std::string body;
  for (std::size_t i = 0; i < n; ++i) body += "a match\n";
  t.write("many.txt", body);
  t.write("none.txt", "nothing\n");
  auto it = search::rg_iter(rg_opts(t.str(), "match"));
  ASSERT_TRUE(it);
  std::set<std::string> paths;
  std::size_t lines = 0;
  auto ended = std::move(*it).fold_until(std::chrono::seconds(600), [&](search::SearchLine&& l) {
    ++lines;
    paths.insert(std::move(l.path));
  });
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, FoldEnd::end);
  EXPECT_EQ(lines, n);
  EXPECT_EQ(paths, std::set<std::string>{"many.txt"});
}

// Visitors hand items over in batches, but an item never waits for the end of a visitor's
// long piece of work: once it has waited a little, the visitor's next tick (between two fills of
// a file) hands it over.
TEST(Batches, AnItemThatHasWaitedGoesOutAtTheNextTick) {
  TempTree tree;
  tree.write("a.txt", "x\n");
  tree.write("b.txt", "x\n");
  auto ctx = walk::prepare({.root = tree.str()}, false);
  ASSERT_TRUE(ctx);
  std::atomic<bool> received{false}, gave_up{false};
  auto stream = walk::spawn_walk<std::string>(*ctx, [&received, &gave_up] {
    return walk::ItemMaker<std::string>(
        [&received, &gave_up, sent = false](const walk::DirEntry& e,
                                            walk::Emitter<std::string>& out) mutable {
          if (e.kind != walk::FileKind::file) return walk::WalkState::go_on;
          if (!sent) {
            sent = true;
            return out.send(std::string(e.name)) ? walk::WalkState::go_on : walk::WalkState::quit;
          }
          // Busy with the next entry until the reader has the first item.
          auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!received.load()) {
            if (std::chrono::steady_clock::now() > limit) {
              gave_up = true;
              break;
            }
            if (!out.tick()) return walk::WalkState::quit;
            std::this_thread::yield();
          }
          return walk::WalkState::go_on;
        });
  });
  ASSERT_TRUE(stream);
  auto first = stream->next();
  received = true;
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(gave_up.load());
  ASSERT_TRUE(std::move(*stream).finish());
}

}  // namespace
}  // namespace skelda::testing

namespace skelda::testing {
namespace {

struct Throwing final : walk::Visitor {
  walk::WalkState visit(const walk::DirEntry& e) override {
    if (e.depth > 0) throw std::runtime_error("boom");
    return walk::WalkState::go_on;
  }
  walk::WalkState visit_error(const walk::WalkError&) override { return walk::WalkState::go_on; }
};

// What a visitor throws stays inside the library: the walk stops and says so as an error value,
// through the walker and through a search's stream alike.
TEST(Panics, AVisitorsExceptionBecomesAnError) {
  TempTree tree;
  tree.write("a.txt", "x\n");
  tree.write("sub/b.txt", "x\n");

  walk::WalkBuilder builder(std::filesystem::canonical(tree.str()).native());
  auto ran = builder.run([] { return std::make_unique<Throwing>(); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().msg, "search worker panicked: boom");
  auto failed_start = walk::WalkBuilder("/").run(
      []() -> std::unique_ptr<walk::Visitor> { throw std::runtime_error("no visitor"); });
  ASSERT_FALSE(failed_start);
  EXPECT_EQ(failed_start.error().msg, "search worker panicked: no visitor");

  auto ctx = walk::prepare({.root = tree.str()}, false);
  ASSERT_TRUE(ctx);
  auto stream = walk::spawn_walk<std::string>(*ctx, [] {
    return walk::ItemMaker<std::string>(
        [](const walk::DirEntry& e, walk::Emitter<std::string>&) -> walk::WalkState {
          if (e.depth > 0) throw std::runtime_error("boom");
          return walk::WalkState::go_on;
        });
  });
  ASSERT_TRUE(stream);
  auto all = std::move(*stream).collect();
  ASSERT_FALSE(all);  // not a short list reported as complete
  EXPECT_EQ(all.error().msg, "search worker panicked: boom");
}

}  // namespace
}  // namespace skelda::testing

namespace skelda::testing {
namespace {

// A walk whose owner has gone (the client that asked for it) stops at each thread's next step.
TEST(Limits, AWalkWhoseOwnerHasGoneStopsAtItsNextStep) {
  TempTree tree;
  constexpr int files = 400;
  for (int i = 0; i < files; ++i) tree.write("f" + std::to_string(i) + ".txt", "x\n");
  auto owner = std::make_shared<int>(0);
  walk::WalkOptions o{.root = tree.str()};
  o.owner = owner;
  auto ctx = walk::prepare(o, false);
  ASSERT_TRUE(ctx);
  constexpr int gone_at = 10;
  std::atomic<int> visits{0};
  auto stream = walk::spawn_walk<std::string>(*ctx, [&] {
    return walk::ItemMaker<std::string>(
        [&](const walk::DirEntry& e, walk::Emitter<std::string>&) -> walk::WalkState {
          if (e.kind == walk::FileKind::file && ++visits == gone_at) owner.reset();
          return walk::WalkState::go_on;
        });
  });
  ASSERT_TRUE(stream);
  ASSERT_TRUE(std::move(*stream).collect());
  // Far short of the tree: each thread finishes the step it had begun, and one that looked
  // before the owner went may take a few more (15 of 400 seen on two processors).
  EXPECT_LT(visits.load(), files / 4);
}

// Spins on the calling thread until it has spent `ms` more milliseconds of processor time.
void spend_processor_time(int ms) {
  const auto cpu_ns = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  const std::int64_t until = cpu_ns() + std::int64_t{ms} * 1'000'000;
  while (cpu_ns() < until) {
  }
}

// A walk's limits are its reader's leaving and its owner's: the processor time its threads spend
// ends nothing, so a walk on many processors that ends within its reader's time limit is whole.
// Four threads spend together more processor time than such a limit (120 ms against 100 ms)
// between their looks and are not stopped; the owner's leaving stops them. Processor time is
// counted here, not the pace of the machine, so the outcome holds on any number of processors.
TEST(Limits, OnlyTheOwnerEndsAWalkNotTheProcessorTimeItsThreadsSpend) {
  std::atomic<bool> cancel{false};
  walk::WalkLimits limits(cancel);
  auto owner = std::make_shared<int>(0);
  limits.bound(std::weak_ptr<const void>(owner));
  constexpr int threads = 4;
  std::atomic<int> stopped{0};
  std::vector<std::thread> spenders;
  for (int i = 0; i < threads; ++i) {
    spenders.emplace_back([&] {
      for (int step = 0; step < 2; ++step) {
        if (limits.reached()) ++stopped;
        spend_processor_time(15);
      }
      if (limits.reached()) ++stopped;
    });
  }
  for (auto& t : spenders) t.join();
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_FALSE(cancel.load());
  owner.reset();
  EXPECT_TRUE(limits.reached());
  EXPECT_TRUE(cancel.load());
}

}  // namespace
}  // namespace skelda::testing
