// How messages flow through a connection: queued sends written in batches through sockets that
// take little at a time, a reader that stops reading while its owner lags, failed writes, several
// senders on one writer, and what happens to the queue when the owner lets go.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <platform/async/task.hpp>

#include "loopback.hpp"
#include "pellum/socket.hpp"

namespace pellum::socket {
namespace {

using namespace test;

// A body whose bytes tell where they belong, so that a misplaced or torn frame shows.
std::string body_of(int message, int frame, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + (message * 7 + frame * 3 + static_cast<int>(i)) % 26);
  }
  return out;
}

// Message `m` of a burst: one to four frames, empty, small and large bodies (both sides of the
// size from which a body is sent from where it lies instead of being copied).
std::vector<std::size_t> shape_of(int m) {
  static const std::size_t sizes[] = {0, 1, 255, 256, 2047, 2048, 3000, 70000};
  std::vector<std::size_t> out;
  for (int f = 0; f <= m % 4; ++f) out.push_back(sizes[(m * 5 + f * 3) % 8]);
  return out;
}

TEST(FlowTest, ABurstOfMixedMessagesCrossesSmallSocketBuffersIntact) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    listener.acceptor.set_option(asio::socket_base::receive_buffer_size(small_buffer));
    constexpr int count = 300;
    constexpr int ping_after = 40;  // frames read before the far end sends a PING
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      bool pinged = false;
      bool ponged = false;
      int frames = 0;
      for (int m = 0; m < count; ++m) {
        auto shape = shape_of(m);
        for (std::size_t f = 0; f < shape.size();) {
          auto got = co_await read_raw_frame(s);
          if (++frames == ping_after) {
            co_await write(s, ping("mid"));
            pinged = true;
          }
          if (got.flags == 0x04) {
            // The PONG comes whole, between messages, never inside one.
            EXPECT_TRUE(pinged);
            EXPECT_EQ(f, 0u) << "PONG inside message " << m;
            EXPECT_EQ(got.body, "\x04PONGmid");
            ponged = true;
            continue;
          }
          bool last = f + 1 == shape.size();
          EXPECT_EQ(got.flags & 0x01, last ? 0 : 1) << "message " << m << " frame " << f;
          CO_ASSERT(got.body == body_of(m, static_cast<int>(f), shape[f]));
          ++f;
        }
      }
      if (!ponged) {
        auto got = co_await read_raw_frame(s);
        EXPECT_EQ(got.body, "\x04PONGmid");
      }
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      tcp::socket sock(ex);
      co_await sock.async_connect(listener.acceptor.local_endpoint(), use_awaitable);
      sock.set_option(asio::socket_base::send_buffer_size(small_buffer));
      auto dealer = co_await Dealer::from_stream(std::move(sock), std::nullopt);
      CO_ASSERT(dealer);
      // Sent without waiting in between: they queue, and go out in batches as the socket takes
      // them; the receive below answers the PING meanwhile.
      for (int m = 0; m < count; ++m) {
        std::vector<Bytes> frames;
        auto shape = shape_of(m);
        for (std::size_t f = 0; f < shape.size(); ++f) {
          frames.push_back(b(body_of(m, static_cast<int>(f), shape[f])));
        }
        CO_ASSERT(co_await dealer->send(std::move(frames)));
      }
      auto flushed = co_await dealer->stream().flush();
      EXPECT_TRUE(flushed) << flushed.error();
    };
    co_await (peer() && client());
  });
}

TEST(FlowTest, TheReaderStopsReadingWhileItsOwnerLags) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    // Far more than the connection reads ahead plus what TCP holds on both sides.
    constexpr int count = 6144;  // 96 MiB
    constexpr std::size_t size = 16 << 10;
    std::string burst;
    for (int m = 0; m < count; ++m) burst += frame(0x00, body_of(m, 0, size));
    bool written = false;
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      co_await write(s, burst);
      written = true;
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
      CO_ASSERT(dealer);
      // Nothing is received for a while: the peer's write cannot finish meanwhile. (Were the
      // reader unbounded, the wait would end early only on a very slow machine: it can pass
      // wrongly, never fail wrongly.)
      asio::steady_timer lag(ex, std::chrono::milliseconds(300));
      co_await lag.async_wait(use_awaitable);
      EXPECT_FALSE(written);
      for (int m = 0; m < count; ++m) {
        auto msg = co_await dealer->recv_multipart();
        CO_ASSERT(msg && msg->size() == 1);
        CO_ASSERT((*msg)[0] == body_of(m, 0, size));
      }
    };
    co_await (peer() && client());
  });
}

TEST(FlowTest, AnAllowanceLetsTheReaderReadOnByWhatIsGrantedWithinItsBound) {
  // The owner takes nothing: past the reader's own bound, only what is granted is read, and what
  // waits for the owner stays within the allowance's bound however much is granted. The peer
  // counts what TCP took of its writes; small buffers on both ends keep that close to what the
  // reader read. Lower bounds are waited for; upper bounds are looked at once the writes stall,
  // so that a slow machine can make them pass wrongly, never fail wrongly.
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    constexpr int count = 160;
    constexpr std::size_t size = 64 << 10;  // 10 MiB in all
    constexpr std::size_t ahead = (5 << 20) / 2;
    std::atomic<std::size_t> written{0};
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      s.set_option(asio::socket_base::send_buffer_size(small_buffer));
      co_await raw_handshake(s, "XPUB");
      for (int m = 0; m < count; ++m) {
        co_await write(s, frame(0x00, body_of(m, 0, size)));
        written += size;
      }
      co_await drain(s);
    };
    auto pause = [&](int ms) -> awaitable<void> {
      asio::steady_timer t(ex, std::chrono::milliseconds(ms));
      co_await t.async_wait(use_awaitable);
    };
    // Until the writes reach `least`, then until they stand still.
    auto settle = [&](std::size_t least) -> awaitable<std::size_t> {
      for (int i = 0; i < 400 && written < least; ++i) co_await pause(50);
      for (std::size_t seen = SIZE_MAX; seen != written;) {
        seen = written;
        co_await pause(300);
      }
      co_return written.load();
    };
    auto client = [&]() -> awaitable<void> {
      auto allowance = std::make_shared<ReadAllowance>(ahead);
      Options options{.allowance = allowance};
      auto sub = co_await Sub::connect(listener.address(), small_buffer, options);
      CO_ASSERT(sub);
      CO_ASSERT(co_await sub->subscribe(Bytes()));
      const std::size_t bounded = co_await settle(0);
      EXPECT_LT(bounded, std::size_t{2} << 20);  // the reader's bound and what TCP holds
      constexpr std::size_t slack = 192 << 10;   // a message and what TCP holds
      allowance->grant(512 << 10);
      const std::size_t granted = co_await settle(bounded + (512 << 10) - slack);
      EXPECT_GE(granted, bounded + (512 << 10) - slack);
      EXPECT_LE(granted, bounded + (512 << 10) + slack);
      // Four times what the bound leaves: the reader stops at the bound.
      for (int i = 0; i < 4; ++i) {
        allowance->grant(1 << 20);
        co_await settle(0);
      }
      EXPECT_LE(written.load(), ahead + (1 << 20));
      for (int m = 0; m < count; ++m) {
        auto msg = co_await sub->recv_multipart();
        CO_ASSERT(msg && msg->size() == 1);
        CO_ASSERT((*msg)[0] == body_of(m, 0, size));
      }
    };
    co_await (peer() && client());
  });
}

TEST(FlowTest, AFailedWriteFailsEverySendAfterIt) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      // Gone with a reset: the next write fails.
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    };
    auto client = [&]() -> awaitable<void> {
      auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
      CO_ASSERT(dealer);
      // The reset has come once the reader sees the end.
      auto end = co_await dealer->recv_multipart();
      CO_ASSERT(!end);
      // Written at once, the message fails its own send; else the flush after it.
      std::vector<Bytes> one{b("one")};
      auto failed = co_await dealer->send(std::move(one));
      if (failed) failed = co_await dealer->stream().flush();
      CO_ASSERT(!failed);
      EXPECT_EQ(failed.error().kind(), Error::Kind::Io);
      std::vector<Bytes> two{b("two")};
      auto again = co_await dealer->send(std::move(two));
      CO_ASSERT(!again);
      EXPECT_EQ(again.error(), failed.error());
    };
    co_await (peer() && client());
  });
}

TEST(FlowTest, SendersOnTwoThreadsShareOneWriterWithoutMixingMessages) {
  run(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Listener listener(ex);
        constexpr int each = 300;
        auto server = [&]() -> awaitable<void> {
          auto peer = co_await Peer::router(co_await listener.accept());
          CO_ASSERT(peer);
          auto halves = std::move(*peer).split();
          auto writer = std::make_shared<PeerWriter>(std::move(halves.second));
          std::vector<platform::async::TaskHandle> senders;
          for (int who = 0; who < 2; ++who) {
            senders.push_back(platform::async::spawn_task(ex, [writer, who]() -> awaitable<void> {
              for (int m = 0; m < each; ++m) {
                std::vector<Bytes> frames{b(std::to_string(who)), b(std::to_string(m)),
                                          b(body_of(m, who, m % 2 ? 3000 : 40))};
                EXPECT_TRUE(co_await writer->send(std::move(frames)));
              }
            }));
          }
          for (auto& t : senders) co_await t.join();
          EXPECT_TRUE(co_await writer->flush());
          auto end = co_await halves.first.recv();
          EXPECT_FALSE(end);
        };
        auto client = [&]() -> awaitable<void> {
          auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
          CO_ASSERT(dealer);
          int next[2] = {0, 0};
          for (int i = 0; i < 2 * each; ++i) {
            auto msg = co_await dealer->recv_multipart();
            CO_ASSERT(msg && msg->size() == 3);
            int who = std::stoi((*msg)[0].str());
            int m = std::stoi((*msg)[1].str());
            CO_ASSERT(who == 0 || who == 1);
            EXPECT_EQ(m, next[who]++) << "sender " << who << " out of order";
            CO_ASSERT((*msg)[2] == body_of(m, who, m % 2 ? 3000 : 40));
          }
        };
        co_await (server() && client());
      },
      2);
}

TEST(FlowTest, WhatIsQueuedGoesOutAfterTheOwnerLetsGoThenTheConnectionEnds) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    const std::string big = body_of(1, 2, 4 << 20);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      auto first = co_await read_raw_frame(s);
      EXPECT_EQ(first.body, "small");
      auto second = co_await read_raw_frame(s);
      EXPECT_TRUE(second.body == big);
      // Then the end of the stream, not a connection left open.
      char byte;
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
    };
    auto client = [&]() -> awaitable<void> {
      auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
      CO_ASSERT(dealer);
      std::vector<Bytes> small{b("small")};
      CO_ASSERT(co_await dealer->send(std::move(small)));
      std::vector<Bytes> large{b(big)};
      CO_ASSERT(co_await dealer->send(std::move(large)));
      // Let go at once: both messages are only queued.
    };
    co_await (peer() && client());
  });
}

TEST(FlowTest, ReceivesRacedAgainstOtherWorkLoseNothing) {
  // On a strand the owner is woken through a queue, so a cancellation can come between its
  // wake-up and its turn to run.
  for (bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "owner on a strand" : "owner on the io_context");
    run([on_strand]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener listener(ex);
      constexpr int count = 3000;
      auto peer = [&]() -> awaitable<void> {
        auto s = co_await listener.accept();
        co_await raw_handshake(s, "ROUTER");
        // In bursts of different sizes, so that receives wait, find batches, or are cut short.
        for (int m = 0; m < count;) {
          std::string burst;
          for (int k = 0; k < 1 + m % 37 && m < count; ++k, ++m) {
            burst += frame(0x01, "n") + frame(0x00, std::to_string(m));
          }
          co_await write(s, burst);
          co_await asio::post(ex, use_awaitable);
        }
        co_await drain(s);
      };
      auto client = [&]() -> awaitable<void> {
        auto own = co_await asio::this_coro::executor;
        auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
        CO_ASSERT(dealer);
        int next = 0;
        int abandoned = 0;
        while (next < count) {
          auto r = co_await (dealer->recv_multipart() || asio::post(own, use_awaitable));
          if (r.index() == 1) {
            ++abandoned;
            continue;
          }
          auto& msg = std::get<0>(r);
          CO_ASSERT(msg);
          CO_ASSERT(strings(*msg) == (std::vector<std::string>{"n"s, std::to_string(next)}));
          ++next;
        }
        EXPECT_GT(abandoned, 0);
      };
      auto owner = [&]() -> awaitable<void> {
        if (on_strand) {
          co_await asio::co_spawn(asio::make_strand(ex), client(), use_awaitable);
        } else {
          co_await client();
        }
      };
      co_await (peer() && owner());
    });
  }
}

}  // namespace
}  // namespace pellum::socket
