// Sockets over loopback against hand-written peers that send exactly the bytes a case needs.

#include "pellum/socket.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "loopback.hpp"

namespace pellum::socket {
namespace {

using namespace test;

TEST(DealerTest, TalksToARouterAndAnswersPingInsideAMessage) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);

    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await write(s, greeting_bytes());
      auto greeting = co_await read_exact(s, 64);
      EXPECT_EQ(greeting[32], '\0') << "the connecting side is not the server";
      auto r = co_await read_raw_frame(s);
      EXPECT_EQ(r.flags, 0x04);
      EXPECT_EQ(r.body,
                "\x05READY\x0bSocket-Type\x00\x00\x00\x06"
                "DEALER"
                "\x08Identity\x00\x00\x00\x03"
                "abc"s);
      co_await write(s, ready_one("socket-type", "ROUTER"));
      // A PING between the second and third frames must be answered before the third is sent.
      co_await write(s, frame(0x01, "one") + frame(0x01, "two") + ping("ctx"));
      auto pong = co_await read_raw_frame(s);
      EXPECT_EQ(pong.flags, 0x04);
      EXPECT_EQ(pong.body, "\x04PONGctx");
      co_await write(s, frame(0x00, "three"));
      // Then the dealer's message: MORE on all but the last.
      auto a = co_await read_raw_frame(s);
      auto c = co_await read_raw_frame(s);
      EXPECT_EQ(a.flags, 0x01);
      EXPECT_EQ(a.body, "x");
      EXPECT_EQ(c.flags, 0x02);
      EXPECT_EQ(c.body, std::string(300, 'y'));
      co_await drain(s);
    };

    auto client = [&]() -> awaitable<void> {
      auto id = b("abc");
      auto dealer = co_await Dealer::connect(listener.address(), id);
      CO_ASSERT(dealer);
      auto msg = co_await dealer->recv_multipart();
      CO_ASSERT(msg);
      EXPECT_EQ(strings(*msg), (std::vector<std::string>{"one"s, "two"s, "three"s}));
      EXPECT_TRUE((*msg)[0].shares_block_with((*msg)[1])) << "frames are cut, not copied";
      std::vector<Bytes> out{b("x"), b(std::string(300, 'y'))};
      auto sent = co_await dealer->send(std::move(out));
      EXPECT_TRUE(sent) << sent.error();
      EXPECT_EQ(dealer->stream().properties().at(0).name, "socket-type");
    };
    co_await (peer() && client());
  });
}

// Each case: what the raw peer sends (after reading our greeting), and the handshake's error.
struct HandshakeCase {
  std::string name;
  std::string peer_sends;
  bool close_after;
  std::string error;
};

TEST(HandshakeTest, EveryRefusalHasItsText) {
  const std::string g = greeting_bytes();
  const HandshakeCase cases[] = {
      {"early eof", g.substr(0, 10), true, "io error: early eof"},
      {"bad signature", "\xfe"s + g.substr(1), false,
       "protocol error: not a ZMTP peer (bad signature)"},
      {"ZMTP 3.0", greeting_bytes(3, 0), false,
       "protocol error: peer speaks ZMTP 3.0; pellum requires 3.1"},
      {"PLAIN", greeting_bytes(3, 1, "PLAIN"), false,
       "protocol error: peer requires security mechanism \"PLAIN\"; only NULL is supported"},
      {"incompatible", g + ready_one("Socket-Type", "PUB"), false,
       "protocol error: peer socket type PUB is incompatible with DEALER"},
      {"data first", g + frame(0x00, "hi"), false,
       "protocol error: message frame before handshake completed"},
      {"error command", g + command("ERROR", "\x04nope"), false,
       "protocol error: peer rejected handshake: nope"},
      {"subscribe", g + command("SUBSCRIBE", ""), false,
       "protocol error: subscription command during handshake"},
      {"cancel", g + command("CANCEL", "t"), false,
       "protocol error: subscription command during handshake"},
      {"reserved bits", g + "\x10\x00"s, false, "protocol error: reserved frame flag bits set"},
      // Only the header of the oversized frame is sent: the refusal cannot wait for its body.
      {"over the cap", g + "\x06\x00\x00\x00\x00\x04\x00\x00\x01"s, false,
       "protocol error: frame of 67108865 bytes exceeds cap of 67108864"},
      {"truncated value", g + command("READY", "\x02id\x00\x00\x00\x09x"s), false,
       "protocol error: truncated metadata value"},
      {"closed before ready", g, true, "connection closed by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener listener(ex);
      auto peer = [&]() -> awaitable<void> {
        auto s = co_await listener.accept();
        co_await read_exact(s, 64);
        co_await write(s, c.peer_sends);
        if (c.close_after) co_return;
        co_await drain(s);
      };
      auto client = [&]() -> awaitable<void> {
        auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
        CO_ASSERT(!dealer);
        EXPECT_EQ(dealer.error().message(), c.error);
      };
      co_await (peer() && client());
    });
  }
}

TEST(HandshakeTest, AcceptsMissingSocketTypeAndAnswersPingMeanwhile) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await read_exact(s, 64);
      co_await write(s, greeting_bytes() + command("HELLO", "x") + ping("hs"));
      auto r = co_await read_raw_frame(s);  // our READY
      auto pong = co_await read_raw_frame(s);
      EXPECT_EQ(pong.body, "\x04PONGhs");
      // READY without Socket-Type, and a message right behind it in the same segment.
      co_await write(s, command("READY", "") + frame(0x00, "early"));
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      auto sub = co_await Sub::connect(listener.address());
      CO_ASSERT(sub);
      EXPECT_TRUE(sub->stream().properties().empty());
      auto msg = co_await sub->recv_multipart();
      CO_ASSERT(msg);
      EXPECT_EQ(strings(*msg), std::vector<std::string>{"early"s});
    };
    co_await (peer() && client());
  });
}

TEST(HandshakeTest, UnresolvableAddressFails) {
  run([]() -> awaitable<void> {
    auto d = co_await Dealer::connect("no-colon-here", std::nullopt);
    CO_ASSERT(!d);
    EXPECT_EQ(d.error().kind(), Error::Kind::Io);
  });
}

struct ReceiveCase {
  std::string name;
  std::string peer_sends;  // after the handshake, then the peer closes
  std::string error;
};

TEST(ReceiveTest, EndsAndPeerErrorsHaveTheirTexts) {
  const ReceiveCase cases[] = {
      {"closed between messages", frame(0x00, "whole"), "connection closed by peer"},
      {"closed inside a message", frame(0x01, "first"),
       "protocol error: connection closed during a multipart message"},
      {"closed inside a frame",
       "\x00\x05"
       "ab"s,
       "protocol error: connection closed during a multipart message"},
      {"peer error",
       command("ERROR",
               "\x03"
               "bye"),
       "protocol error: peer error: bye"},
      {"reserved bits", "\x20\x01z"s, "protocol error: reserved frame flag bits set"},
      {"over the cap", "\x02\x00\x00\x00\x00\x04\x00\x00\x01"s,
       "protocol error: frame of 67108865 bytes exceeds cap of 67108864"},
      {"truncated ping", command("PING", "\x01"), "protocol error: truncated PING"},
      {"truncated name", frame(0x04, ""), "protocol error: truncated command name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener listener(ex);
      auto peer = [&]() -> awaitable<void> {
        auto s = co_await listener.accept();
        co_await raw_handshake(s, "ROUTER");
        co_await write(s, c.peer_sends);
      };
      auto client = [&]() -> awaitable<void> {
        auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
        CO_ASSERT(dealer);
        auto msg = co_await dealer->recv_multipart();
        if (msg && c.name == "closed between messages") {
          EXPECT_EQ(strings(*msg), std::vector<std::string>{"whole"s});
          msg = co_await dealer->recv_multipart();
        }
        CO_ASSERT(!msg);
        EXPECT_EQ(msg.error().message(), c.error);
        // The failure stays: the next receive reports it again at once.
        auto again = co_await dealer->recv_multipart();
        CO_ASSERT(!again);
        EXPECT_EQ(again.error().message(), c.error);
      };
      co_await (peer() && client());
    });
  }
}

TEST(ReceiveTest, AnAbandonedReceiveLosesNothing) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    asio::steady_timer go(ex, asio::steady_timer::time_point::max());
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      co_await write(s, frame(0x01, "head"));
      // Wait until the client has given up its first receive.
      co_await go.async_wait(asio::as_tuple(use_awaitable));
      co_await write(s, frame(0x00, "tail"));
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
      CO_ASSERT(dealer);
      asio::steady_timer soon(ex, std::chrono::milliseconds(50));
      auto first = co_await (dealer->recv_multipart() || soon.async_wait(use_awaitable));
      EXPECT_EQ(first.index(), 1u) << "the message cannot be complete yet";
      go.cancel();
      auto msg = co_await dealer->recv_multipart();
      CO_ASSERT(msg);
      EXPECT_EQ(strings(*msg), (std::vector<std::string>{"head"s, "tail"s}));
    };
    co_await (peer() && client());
  });
}

TEST(ReceiveTest, KeepsReadingAheadInOrderAfterAbandonedReceives) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    constexpr int count = 48;  // fewer than the reader may read ahead of its owner
    // Each flag is set before its timer is cancelled: a cancel with no wait yet does nothing.
    bool gave_up = false;
    bool got_pong = false;
    asio::steady_timer abandoned(ex, asio::steady_timer::time_point::max());
    asio::steady_timer answered(ex, asio::steady_timer::time_point::max());
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      if (!gave_up) co_await abandoned.async_wait(asio::as_tuple(use_awaitable));
      std::string burst;
      for (int i = 0; i < count; ++i) burst += frame(0x01, "m") + frame(0x00, std::to_string(i));
      co_await write(s, burst + ping("behind"));
      // The PING is answered only after every message before it is queued for the owner, who
      // receives nothing until then.
      auto pong = co_await read_raw_frame(s);
      EXPECT_EQ(pong.body, "\x04PONGbehind");
      got_pong = true;
      answered.cancel();
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
      CO_ASSERT(dealer);
      for (int i = 0; i < 3; ++i) {
        asio::steady_timer soon(ex, std::chrono::milliseconds(5));
        auto r = co_await (dealer->recv_multipart() || soon.async_wait(use_awaitable));
        EXPECT_EQ(r.index(), 1u) << "nothing has been sent yet";
      }
      gave_up = true;
      abandoned.cancel();
      if (!got_pong) co_await answered.async_wait(asio::as_tuple(use_awaitable));
      for (int i = 0; i < count; ++i) {
        auto msg = co_await dealer->recv_multipart();
        CO_ASSERT(msg);
        EXPECT_EQ(strings(*msg), (std::vector<std::string>{"m"s, std::to_string(i)}));
      }
    };
    co_await (peer() && client());
  });
}

TEST(SubTest, SubscribesAndReceives) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      auto their_ready = co_await raw_handshake(s, "XPUB");
      EXPECT_EQ(their_ready.body,
                "\x05READY\x0bSocket-Type\x00\x00\x00\x03"
                "SUB"s);
      auto sub_cmd = co_await read_raw_frame(s);
      EXPECT_EQ(sub_cmd.flags, 0x04);
      EXPECT_EQ(sub_cmd.body, "\x09SUBSCRIBE");
      co_await write(s, frame(0x01, "topic") + frame(0x00, "data"));
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      auto sub = co_await Sub::connect(listener.address());
      CO_ASSERT(sub);
      CO_ASSERT(co_await sub->subscribe(Bytes()));
      auto msg = co_await sub->recv_multipart();
      CO_ASSERT(msg);
      EXPECT_EQ(strings(*msg), (std::vector<std::string>{"topic"s, "data"s}));
    };
    co_await (peer() && client());
  });
}

TEST(SubTest, TryRecvGivesWhatHasArrivedWithoutWaitingAndThenTheFailure) {
  // Nothing there: none, at once. Then each message whole, whether it was there already or
  // awaited, and once the peer has gone, its failure, not none.
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      (void)co_await raw_handshake(s, "XPUB");
      (void)co_await read_raw_frame(s);  // the subscription
      co_await write(s, frame(0x01, "a") + frame(0x00, "1") + frame(0x00, "2"));
      s.close();
    };
    auto client = [&]() -> awaitable<void> {
      auto sub = co_await Sub::connect(listener.address());
      CO_ASSERT(sub);
      // The peer sends only once subscribed to: nothing can have come yet.
      EXPECT_FALSE(sub->try_recv().has_value());
      CO_ASSERT(co_await sub->subscribe(Bytes()));
      std::vector<std::vector<std::string>> got;
      for (;;) {
        auto msg = sub->try_recv();
        if (!msg) msg = co_await sub->recv();
        if (!*msg) break;
        got.push_back(strings((*msg)->frames));
      }
      EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"a"s, "1"s}, {"2"s}}));
      auto after = sub->try_recv();
      CO_ASSERT(after.has_value());
      EXPECT_FALSE(after->has_value());
    };
    co_await (peer() && client());
  });
}

TEST(SendTest, LettingGoWhileSendsWaitForRoomEndsEverySend) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    // Small socket buffers: with the peer not reading, the writer soon stops and sends back up.
    listener.acceptor.set_option(asio::socket_base::receive_buffer_size(8192));
    asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      co_await finished.async_wait(asio::as_tuple(use_awaitable));
    };
    auto client = [&]() -> awaitable<void> {
      tcp::socket sock(ex);
      co_await sock.async_connect(listener.acceptor.local_endpoint(), use_awaitable);
      sock.set_option(asio::socket_base::send_buffer_size(8192));
      auto dealer = co_await Dealer::from_stream(std::move(sock), std::nullopt);
      CO_ASSERT(dealer);
      std::optional<Dealer> owner(std::move(*dealer));
      // Far more than the writer and its queue can take while nothing is read.
      constexpr int sends = 200;
      const Bytes body = b(std::string(64 * 1024, 'x'));
      int started = 0;
      int ended = 0;
      int failed = 0;
      asio::steady_timer all_started(ex, asio::steady_timer::time_point::max());
      asio::steady_timer all_ended(ex, asio::steady_timer::time_point::max());
      for (int i = 0; i < sends; ++i) {
        asio::co_spawn(
            ex,
            [&]() -> awaitable<Result<void>> {
              std::vector<Bytes> frames{body};
              if (++started == sends) all_started.cancel();
              co_return co_await owner->send(std::move(frames));
            },
            [&](std::exception_ptr e, Result<void> r) {
              EXPECT_FALSE(e);
              if (!r) ++failed;
              if (++ended == sends) all_ended.cancel();
            });
      }
      // The sends may have started inline, before there was a wait to cancel.
      if (started < sends) co_await all_started.async_wait(asio::as_tuple(use_awaitable));
      owner.reset();
      if (ended < sends) co_await all_ended.async_wait(asio::as_tuple(use_awaitable));
      EXPECT_GT(failed, 0) << "sends still waiting for room cannot have gone out";
      finished.cancel();
    };
    co_await (peer() && client());
  });
}

TEST(PeerTest, RouterSeesIdentityAndServesWithSplitHalves) {
  // Two threads: the halves are used from two tasks that may run at the same time.
  run(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Listener listener(ex);
        constexpr int rounds = 200;
        auto server = [&]() -> awaitable<void> {
          auto peer = co_await Peer::router(co_await listener.accept());
          CO_ASSERT(peer);
          const auto& props = peer->properties();
          CO_ASSERT(props.size() == 2);
          EXPECT_EQ(props[0].name, "Socket-Type");
          EXPECT_EQ(props[0].value, "DEALER");
          EXPECT_EQ(props[1].name, "Identity");
          EXPECT_EQ(props[1].value, "client-1");
          auto [reader, writer] = std::move(*peer).split();
          for (int i = 0; i < rounds; ++i) {
            auto in = co_await reader.recv();
            CO_ASSERT(in);
            auto* msg = std::get_if<Message>(&*in);
            CO_ASSERT(msg);
            msg->push_back(b("echo"));
            auto w = co_await writer.send(std::move(*msg));
            CO_ASSERT(w);
          }
          auto end = co_await reader.recv();
          CO_ASSERT(!end);
          EXPECT_EQ(end.error().message(), "connection closed by peer");
        };
        auto client = [&]() -> awaitable<void> {
          auto id = b("client-1");
          auto dealer = co_await Dealer::connect(listener.address(), id);
          CO_ASSERT(dealer);
          for (int i = 0; i < rounds; ++i) {
            std::vector<Bytes> out{b(std::to_string(i))};
            CO_ASSERT(co_await dealer->send(std::move(out)));
          }
          for (int i = 0; i < rounds; ++i) {
            auto msg = co_await dealer->recv_multipart();
            CO_ASSERT(msg);
            EXPECT_EQ(strings(*msg), (std::vector<std::string>{std::to_string(i), "echo"s}));
          }
        };
        co_await (server() && client());
      },
      2);
}

TEST(PeerTest, YieldsSubscriptionsAndPingsToItsOwner) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto server = [&]() -> awaitable<void> {
      auto peer = co_await Peer::xpublisher(co_await listener.accept());
      CO_ASSERT(peer);
      auto [reader, writer] = std::move(*peer).split();
      auto sub = co_await reader.recv();
      CO_ASSERT(sub);
      CO_ASSERT(std::holds_alternative<Subscribe>(*sub));
      EXPECT_EQ(std::get<Subscribe>(*sub).topic, "");
      auto cancel = co_await reader.recv();
      CO_ASSERT(cancel && std::holds_alternative<Cancel>(*cancel));
      EXPECT_EQ(std::get<Cancel>(*cancel).topic, "t");
      auto p = co_await reader.recv();
      CO_ASSERT(p && std::holds_alternative<Ping>(*p));
      EXPECT_EQ(std::get<Ping>(*p).ttl, 5);
      EXPECT_EQ(std::get<Ping>(*p).context, "pc");
      CO_ASSERT(co_await writer.pong(std::get<Ping>(*p).context));
      CO_ASSERT(co_await writer.send({}));  // writes nothing
      std::vector<Bytes> solo_msg{b("solo")};
      CO_ASSERT(co_await writer.send(std::move(solo_msg)));
      auto end = co_await reader.recv();
      CO_ASSERT(!end);
      EXPECT_EQ(end.error().message(), "protocol error: peer error: done");
    };
    auto raw = [&]() -> awaitable<void> {
      tcp::socket s(ex);
      co_await s.async_connect(listener.acceptor.local_endpoint(), use_awaitable);
      co_await write(s, greeting_bytes());
      auto greeting = co_await read_exact(s, 64);
      EXPECT_EQ(greeting[32], '\x01') << "the accepting side is the server";
      auto r = co_await read_raw_frame(s);
      EXPECT_EQ(r.body, "\x05READY\x0bSocket-Type\x00\x00\x00\x04XPUB"s);
      co_await write(s, ready_one("Socket-Type", "SUB") + command("SUBSCRIBE", "") +
                            command("READY", "") + command("CANCEL", "t") + ping("pc"));
      auto pong = co_await read_raw_frame(s);
      EXPECT_EQ(pong.body, "\x04PONGpc");
      auto solo = co_await read_raw_frame(s);
      EXPECT_EQ(solo.flags, 0x00);
      EXPECT_EQ(solo.body, "solo");
      co_await write(s, command("ERROR",
                                "\x04"
                                "done"));
      co_await drain(s);
    };
    co_await (server() && raw());
  });
}

TEST(PeerTest, LargeFramesCrossIntact) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    auto server = [&]() -> awaitable<void> {
      auto peer = co_await Peer::router(co_await listener.accept());
      CO_ASSERT(peer);
      auto [reader, writer] = std::move(*peer).split();
      auto in = co_await reader.recv();
      CO_ASSERT(in && std::holds_alternative<Message>(*in));
      CO_ASSERT(co_await writer.send(std::get<Message>(std::move(*in))));
      auto end = co_await reader.recv();
      EXPECT_FALSE(end);
    };
    auto client = [&]() -> awaitable<void> {
      auto dealer = co_await Dealer::connect(listener.address(), std::nullopt);
      CO_ASSERT(dealer);
      std::vector<Bytes> out{b("small"), b(big), b("")};
      CO_ASSERT(co_await dealer->send(std::move(out)));
      auto msg = co_await dealer->recv_multipart();
      CO_ASSERT(msg && msg->size() == 3);
      EXPECT_EQ((*msg)[0], "small");
      EXPECT_TRUE((*msg)[1] == big);
      EXPECT_TRUE((*msg)[2].empty());
    };
    co_await (server() && client());
  });
}

// A frame header saying `size` bytes follow (LONG form), without its body.
std::string long_header(std::uint8_t flags, std::uint64_t size) {
  std::string out(1, static_cast<char>(flags | 0x02));
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  return out;
}

// `size` bytes of body, written a chunk at a time: the reader gets them over many reads, and
// the test holds one chunk.
awaitable<void> write_body(tcp::socket& s, std::uint64_t size) {
  const std::string chunk(1 << 20, 'z');
  while (size > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), use_awaitable);
    size -= n;
  }
}

TEST(SubTest, AFrameLargerThanASharedBlockSharesItsBlockWithNoOtherMessage) {
  // Large frames and tiny messages after each, all in one write: each large frame is read into a
  // block that ends where it ends, so a message kept while the others are let go never keeps a
  // block alive that is much larger than itself.
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    const std::size_t sizes[] = {max_read_block + 1, max_read_block + 5000, 3 * max_read_block,
                                 max_read_block + 100};
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      (void)co_await raw_handshake(s, "XPUB");
      (void)co_await read_raw_frame(s);  // SUBSCRIBE
      std::string out;
      for (std::size_t size : sizes) {
        out += long_header(0x00, size) + std::string(size, 'x');
        out += frame(0x01, "tiny") + frame(0x00, "message");
      }
      co_await write(s, out);
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      auto sub = co_await Sub::connect(listener.address());
      CO_ASSERT(sub);
      CO_ASSERT(co_await sub->subscribe(Bytes()));
      std::vector<Message> got;
      for (std::size_t i = 0; i < 2 * std::size(sizes); ++i) {
        auto msg = co_await sub->recv_multipart();
        CO_ASSERT(msg);
        got.push_back(std::move(*msg));
      }
      for (std::size_t a = 0; a < got.size(); a += 2) {
        EXPECT_EQ(got[a].size(), 1u);
        EXPECT_EQ(got[a][0].size(), sizes[a / 2]);
        for (std::size_t b = 0; b < got.size(); ++b) {
          if (b == a) continue;
          for (const auto& f : got[b])
            EXPECT_FALSE(got[a][0].shares_block_with(f)) << a << " " << b;
        }
      }
    };
    co_await (peer() && client());
  });
}

TEST(KeepApartTest, SmallFramesGetOneAllocationOfTheirOwnAndLargeOnesStay) {
  const std::string large(max_read_block, 'L');
  wire::ReadBuffer in;
  in.append("abc" + large + "de");
  Message frames{in.take(3), in.take(0), in.take(large.size()), in.take(2)};
  const Message before = frames;
  keep_apart(frames);
  EXPECT_EQ(frames, before);
  EXPECT_EQ(frames.capacity(), frames.size());
  EXPECT_TRUE(frames[2].shares_block_with(before[2]));  // large enough to own its block
  EXPECT_FALSE(frames[0].shares_block_with(before[0]));
  EXPECT_TRUE(frames[0].shares_block_with(frames[3]));
  EXPECT_FALSE(frames[1].shares_block_with(before[1]));  // an empty frame keeps nothing
}

TEST(OversizedTest, AConnectingSocketAskedToReadsPastAFrameOverTheCapAndGoesOn) {
  constexpr std::uint64_t over = wire::frame_cap + 1;
  struct Case {
    std::string name;
    bool sub;
    bool last;  // the oversized frame ends its message
  };
  const Case cases[] = {
      {"dealer, middle frame", false, false},
      {"sub, middle frame", true, false},
      {"dealer, last frame", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener listener(ex);
      auto peer = [&]() -> awaitable<void> {
        auto s = co_await listener.accept();
        const char* const kind = c.sub ? "XPUB" : "ROUTER";
        co_await raw_handshake(s, kind);
        const std::string head =
            frame(0x01, "id") + frame(0x01, "header") + long_header(c.last ? 0x00 : 0x01, over);
        co_await write(s, head);
        co_await write_body(s, over);
        // A PING right behind the body is read as the command it is, and answered.
        co_await write(s, ping("after"));
        auto pong = co_await read_raw_frame(s);
        EXPECT_EQ(pong.body, "\x04PONGafter");
        const std::string rest =
            (c.last ? "" : frame(0x00, "tail")) + frame(0x01, "next") + frame(0x00, "message");
        co_await write(s, rest);
        co_await drain(s);
      };
      auto client = [&]() -> awaitable<void> {
        const Options options{.skip_oversized = true};
        std::optional<Dealer> dealer;
        std::optional<Sub> sub;
        if (c.sub) {
          auto s = co_await Sub::connect(listener.address(), 0, options);
          CO_ASSERT(s);
          sub.emplace(std::move(*s));
        } else {
          auto d = co_await Dealer::connect(listener.address(), std::nullopt, options);
          CO_ASSERT(d);
          dealer.emplace(std::move(*d));
        }
        auto recv = [&] { return sub ? sub->recv() : dealer->recv(); };
        auto first = co_await recv();
        CO_ASSERT(first);
        std::vector<std::string> kept{"id"s, "header"s, ""s};
        if (!c.last) kept.push_back("tail"s);
        EXPECT_EQ(strings(first->frames), kept);
        EXPECT_EQ(first->skipped, (std::vector<Skipped>{{2, over}}));
        auto second = co_await recv();
        CO_ASSERT(second);
        EXPECT_EQ(strings(second->frames), (std::vector<std::string>{"next"s, "message"s}));
        EXPECT_TRUE(second->skipped.empty());
      };
      co_await (peer() && client());
    });
  }
}

TEST(OversizedTest, WhatIsKeptStaysBoundedAndOtherOversizedFramesStayErrors) {
  // A small cap, so that what a message keeps can pass it cheaply.
  constexpr std::size_t cap = 1024;
  const std::string big(600, 'k');
  const ReceiveCase cases[] = {
      {"command over the cap", long_header(0x04, 2000),
       "protocol error: frame of 2000 bytes exceeds cap of 1024"},
      {"reserved bits", long_header(0x08, 2000), "protocol error: reserved frame flag bits set"},
      {"closed inside the body", long_header(0x00, 2000) + std::string(100, 'x'),
       "protocol error: connection closed during a multipart message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener listener(ex);
      auto peer = [&]() -> awaitable<void> {
        auto s = co_await listener.accept();
        co_await raw_handshake(s, "ROUTER");
        co_await write(s, c.peer_sends);
      };
      auto client = [&]() -> awaitable<void> {
        tcp::socket sock(ex);
        co_await sock.async_connect(listener.acceptor.local_endpoint(), use_awaitable);
        Options skip_oversized{.skip_oversized = true};
        auto stream = co_await ZmtpStream::handshake(std::move(sock), "DEALER", std::nullopt, cap,
                                                     skip_oversized);
        CO_ASSERT(stream);
        auto msg = co_await stream->recv();
        CO_ASSERT(!msg);
        EXPECT_EQ(msg.error().message(), c.error);
      };
      co_await (peer() && client());
    });
  }

  // What a message read past would keep beyond the cap is read past as well, after it or before
  // it, and the connection goes on.
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      co_await write(s, long_header(0x01, 2000) + std::string(2000, 'x') + frame(0x01, big) +
                            frame(0x00, big) + frame(0x01, big) + frame(0x01, big) +
                            long_header(0x00, 2000) + std::string(2000, 'x') + frame(0x00, "next"));
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      tcp::socket sock(ex);
      co_await sock.async_connect(listener.acceptor.local_endpoint(), use_awaitable);
      Options skip_oversized{.skip_oversized = true};
      auto stream = co_await ZmtpStream::handshake(std::move(sock), "DEALER", std::nullopt, cap,
                                                   skip_oversized);
      CO_ASSERT(stream);
      auto after = co_await stream->recv();
      CO_ASSERT(after);
      EXPECT_EQ(strings(after->frames), (std::vector<std::string>{""s, big, ""s}));
      EXPECT_EQ(after->skipped, (std::vector<Skipped>{{0, 2000}, {2, 600}}));
      auto before = co_await stream->recv();
      CO_ASSERT(before);
      EXPECT_EQ(strings(before->frames), (std::vector<std::string>{""s, big, ""s}));
      EXPECT_EQ(before->skipped, (std::vector<Skipped>{{0, 600}, {2, 2000}}));
      auto next = co_await stream->recv();
      CO_ASSERT(next);
      EXPECT_EQ(strings(next->frames), std::vector<std::string>{"next"s});
    };
    co_await (peer() && client());
  });

  // An owner that receives without looking for frames read past gets the cap's error for that
  // message, and the next one whole.
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await raw_handshake(s, "ROUTER");
      co_await write(s, long_header(0x00, 2000) + std::string(2000, 'x') + frame(0x00, "next"));
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      tcp::socket sock(ex);
      co_await sock.async_connect(listener.acceptor.local_endpoint(), use_awaitable);
      Options skip_oversized{.skip_oversized = true};
      auto stream = co_await ZmtpStream::handshake(std::move(sock), "DEALER", std::nullopt, cap,
                                                   skip_oversized);
      CO_ASSERT(stream);
      auto first = co_await stream->recv_multipart();
      CO_ASSERT(!first);
      EXPECT_EQ(first.error().message(), "protocol error: frame of 2000 bytes exceeds cap of 1024");
      auto next = co_await stream->recv_multipart();
      CO_ASSERT(next);
      EXPECT_EQ(strings(*next), std::vector<std::string>{"next"s});
    };
    co_await (peer() && client());
  });

  // The handshake reads nothing past.
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex);
    auto peer = [&]() -> awaitable<void> {
      auto s = co_await listener.accept();
      co_await read_exact(s, 64);
      co_await write(s, greeting_bytes() + long_header(0x00, wire::frame_cap + 1));
      co_await drain(s);
    };
    auto client = [&]() -> awaitable<void> {
      Options skip_oversized{.skip_oversized = true};
      auto dealer = co_await Dealer::connect(listener.address(), std::nullopt, skip_oversized);
      CO_ASSERT(!dealer);
      EXPECT_EQ(dealer.error().message(),
                "protocol error: frame of 67108865 bytes exceeds cap of 67108864");
    };
    co_await (peer() && client());
  });
}

}  // namespace
}  // namespace pellum::socket
