// Sockets over loopback against hand-written peers that send exactly the bytes a case needs.

#include "pellum/socket.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <platform/async/task.hpp>

namespace pellum::socket {
namespace {

using namespace std::string_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

// Runs one test coroutine to its end on `threads` threads; a hang fails after a generous bound.
template <class Fn>
void run(Fn fn, int threads = 1) {
  asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, fn(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&] { io.run_for(std::chrono::seconds(60)); });
  io.run_for(std::chrono::seconds(60));
  for (auto& t : pool) t.join();
  ASSERT_TRUE(done) << "test coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

// Raw wire pieces.
std::string greeting_bytes(std::uint8_t major = 3, std::uint8_t minor = 1,
                           std::string mechanism = "NULL") {
  std::string g(64, '\0');
  g[0] = '\xff';
  g[9] = '\x7f';
  g[10] = static_cast<char>(major);
  g[11] = static_cast<char>(minor);
  g.replace(12, mechanism.size(), mechanism);
  g[32] = '\x01';
  return g;
}

std::string frame(std::uint8_t flags, const std::string& body) {
  std::string out(1, static_cast<char>(flags));
  if (body.size() < 256 && !(flags & 0x02)) {
    out += static_cast<char>(body.size());
  } else {
    out[0] = static_cast<char>(flags | 0x02);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((body.size() >> shift) & 0xff);
  }
  return out + body;
}

std::string command(const std::string& name, const std::string& data) {
  return frame(0x04, std::string(1, static_cast<char>(name.size())) + name + data);
}

std::string ready(const std::vector<std::pair<std::string, std::string>>& props) {
  std::string data;
  for (const auto& [k, v] : props) {
    data += static_cast<char>(k.size());
    data += k;
    for (int shift = 24; shift >= 0; shift -= 8)
      data += static_cast<char>((v.size() >> shift) & 0xff);
    data += v;
  }
  return command("READY", data);
}

std::string ready_one(std::string name, std::string value) {
  std::vector<std::pair<std::string, std::string>> props;
  props.emplace_back(std::move(name), std::move(value));
  return ready(props);
}

std::string ping(const std::string& ctx) {
  return command("PING", "\x00\x05"s + ctx);
}

awaitable<std::string> read_exact(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), use_awaitable);
  co_return out;
}

awaitable<void> write(tcp::socket& s, const std::string& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), use_awaitable);
}

struct RawFrame {
  std::uint8_t flags;
  std::string body;
};

awaitable<RawFrame> read_raw_frame(tcp::socket& s) {
  auto head = co_await read_exact(s, 2);
  auto flags = static_cast<std::uint8_t>(head[0]);
  std::uint64_t size = static_cast<std::uint8_t>(head[1]);
  if (flags & 0x02) {
    auto rest = co_await read_exact(s, 7);
    std::string all = head.substr(1) + rest;
    size = 0;
    for (char c : all) size = (size << 8) | static_cast<std::uint8_t>(c);
  }
  auto body = co_await read_exact(s, size);
  co_return RawFrame{flags, std::move(body)};
}

// Reads until the other side closes.
awaitable<void> drain(tcp::socket& s) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

struct Listener {
  explicit Listener(asio::any_io_executor ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  awaitable<tcp::socket> accept() {
    auto s = co_await acceptor.async_accept(use_awaitable);
    co_return s;
  }
  tcp::acceptor acceptor;
};

// A raw peer's side of a normal handshake: our greeting and READY in, its own out.
awaitable<RawFrame> raw_handshake(tcp::socket& s, const std::string& type) {
  co_await write(s, greeting_bytes());
  auto greeting = co_await read_exact(s, 64);
  auto their_ready = co_await read_raw_frame(s);
  co_await write(s, ready_one("Socket-Type", type));
  co_return their_ready;
}

Bytes b(const std::string& s) {
  return Bytes::copy(s);
}

std::vector<std::string> strings(const Message& m) {
  std::vector<std::string> out;
  for (const auto& f : m) out.push_back(f.str());
  return out;
}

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

// Letting go of a socket while one of its operations waits. Each case suspends one operation of
// one socket kind against a raw far end that neither sends nor reads, then destroys the socket or
// assigns a fresh one to it. The waiting operation must end with Closed without touching the
// socket object (heap-allocated here, so AddressSanitizer sees any late access), and an assigned
// socket must serve its new connection undisturbed.
enum class Kind { dealer, sub, peer_reader, peer_writer };
enum class Op { receive, send, flush };
enum class End { destroy, assign };

struct TeardownCase {
  std::string name;
  Kind kind;
  Op op;
  End end;
};

// One socket under test and the raw far end of its connection. A split peer keeps the half not
// under test, to show it is not disturbed.
struct Subject {
  explicit Subject(asio::any_io_executor ex) : far(ex) {}
  std::unique_ptr<Dealer> dealer;
  std::unique_ptr<Sub> sub;
  std::unique_ptr<PeerReader> reader;
  std::unique_ptr<PeerWriter> writer;
  tcp::socket far;
};

// The far end of an accepted peer: a raw connecting DEALER.
awaitable<void> raw_client_handshake(tcp::socket& s) {
  co_await write(s, greeting_bytes());
  co_await read_exact(s, 64);
  co_await read_raw_frame(s);  // the peer's READY
  co_await write(s, ready_one("Socket-Type", "DEALER"));
}

// Small socket buffers on both ends, so that a large message cannot be taken whole by TCP.
constexpr int small_buffer = 8192;

awaitable<Subject> open_subject(Kind kind) {
  auto ex = co_await asio::this_coro::executor;
  Listener listener(ex);
  listener.acceptor.set_option(asio::socket_base::receive_buffer_size(small_buffer));
  Subject subject(ex);
  tcp::socket connecting(ex);
  connecting.open(tcp::v4());
  connecting.set_option(asio::socket_base::send_buffer_size(small_buffer));
  connecting.set_option(asio::socket_base::receive_buffer_size(small_buffer));
  co_await connecting.async_connect(listener.acceptor.local_endpoint(), use_awaitable);
  auto accepted = co_await listener.accept();
  accepted.set_option(asio::socket_base::send_buffer_size(small_buffer));
  if (kind == Kind::dealer || kind == Kind::sub) {
    subject.far = std::move(accepted);
    auto far_side = [&]() -> awaitable<void> {
      co_await raw_handshake(subject.far, kind == Kind::dealer ? "ROUTER" : "XPUB");
    };
    if (kind == Kind::dealer) {
      auto ours = [&]() -> awaitable<void> {
        auto d = co_await Dealer::from_stream(std::move(connecting), std::nullopt);
        EXPECT_TRUE(d);
        if (d) subject.dealer = std::make_unique<Dealer>(std::move(*d));
      };
      co_await (ours() && far_side());
    } else {
      auto ours = [&]() -> awaitable<void> {
        auto s = co_await Sub::from_stream(std::move(connecting));
        EXPECT_TRUE(s);
        if (s) subject.sub = std::make_unique<Sub>(std::move(*s));
      };
      co_await (ours() && far_side());
    }
  } else {
    subject.far = std::move(connecting);
    auto ours = [&]() -> awaitable<void> {
      auto peer = co_await Peer::router(std::move(accepted));
      EXPECT_TRUE(peer);
      if (!peer) co_return;
      auto [reader, writer] = std::move(*peer).split();
      subject.reader = std::make_unique<PeerReader>(std::move(reader));
      subject.writer = std::make_unique<PeerWriter>(std::move(writer));
    };
    co_await (ours() && raw_client_handshake(subject.far));
  }
  co_return subject;
}

// Sends one message of `size` bytes through the subject's sending socket.
awaitable<Result<void>> send_on(Subject& s, Kind kind, std::size_t size) {
  Bytes body = b(std::string(size, 'x'));
  if (kind == Kind::sub) return s.sub->subscribe(body);
  std::vector<Bytes> frames{body};
  if (kind == Kind::dealer) return s.dealer->send(std::move(frames));
  return s.writer->send(std::move(frames));
}

awaitable<Result<Message>> receive_on(Subject& s, Kind kind) {
  if (kind == Kind::dealer) return s.dealer->recv_multipart();
  return s.sub->recv_multipart();
}

awaitable<Result<void>> flush_on(Subject& s, Kind kind) {
  if (kind == Kind::dealer) return s.dealer->stream().flush();
  if (kind == Kind::sub) return s.sub->stream().flush();
  return s.writer->flush();
}

// Starts the operation that will wait: `started` is set once it is suspended. The operation's
// awaitable is made before `started` is set, so nothing here uses the socket after that.
awaitable<Result<void>> suspended_op(Subject& s, Kind kind, Op op, std::atomic<bool>& started) {
  if (op == Op::receive) {
    auto recv = [&]() -> awaitable<Result<void>> {
      if (kind == Kind::peer_reader) {
        auto r = s.reader->recv();
        started = true;
        auto in = co_await std::move(r);
        if (!in) co_return in.error();
      } else {
        auto r = receive_on(s, kind);
        started = true;
        auto in = co_await std::move(r);
        if (!in) co_return in.error();
      }
      co_return Error::protocol("received something");
    };
    co_return co_await recv();
  }
  // More than TCP takes while the far end does not read: the writer holds it, the next message
  // fills the queue, and the send after that waits for room (a flush waits for the first).
  auto first = co_await send_on(s, kind, 2 << 20);
  if (!first) co_return first.error();
  if (op == Op::flush) {
    auto f = flush_on(s, kind);
    started = true;
    co_return co_await std::move(f);
  }
  auto second = co_await send_on(s, kind, 1 << 20);
  if (!second) co_return second.error();
  auto third = send_on(s, kind, 1 << 20);
  started = true;
  co_return co_await std::move(third);
}

TEST(TeardownTest, LettingGoWhileAnOperationWaitsEndsItWithClosed) {
  const TeardownCase cases[] = {
      {"dealer receive, destroyed", Kind::dealer, Op::receive, End::destroy},
      {"dealer receive, assigned", Kind::dealer, Op::receive, End::assign},
      {"dealer send, destroyed", Kind::dealer, Op::send, End::destroy},
      {"dealer send, assigned", Kind::dealer, Op::send, End::assign},
      {"dealer flush, destroyed", Kind::dealer, Op::flush, End::destroy},
      {"sub receive, destroyed", Kind::sub, Op::receive, End::destroy},
      {"sub receive, assigned", Kind::sub, Op::receive, End::assign},
      {"sub subscribe, destroyed", Kind::sub, Op::send, End::destroy},
      {"peer reader receive, destroyed", Kind::peer_reader, Op::receive, End::destroy},
      {"peer reader receive, assigned", Kind::peer_reader, Op::receive, End::assign},
      {"peer writer send, destroyed", Kind::peer_writer, Op::send, End::destroy},
      {"peer writer send, assigned", Kind::peer_writer, Op::send, End::assign},
      {"peer writer flush, assigned", Kind::peer_writer, Op::flush, End::assign},
  };
  // One thread makes the operation wait for certain before the socket goes; two let the socket
  // go while the operation may be on its way in on another thread.
  for (int threads : {1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
      run(
          [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto s = co_await open_subject(c.kind);
            std::optional<Subject> fresh;
            if (c.end == End::assign) fresh.emplace(co_await open_subject(c.kind));
            std::atomic<bool> started = false;
            std::optional<Result<void>> outcome;
            auto task = platform::async::spawn_task(ex, [&]() -> awaitable<void> {
              outcome = co_await suspended_op(s, c.kind, c.op, started);
            });
            while (!started) co_await asio::post(ex, use_awaitable);

            if (c.end == End::destroy) {
              s.dealer.reset();
              s.sub.reset();
              if (c.kind == Kind::peer_reader) s.reader.reset();
              if (c.kind == Kind::peer_writer) s.writer.reset();
            } else if (c.kind == Kind::dealer) {
              *s.dealer = std::move(*fresh->dealer);
            } else if (c.kind == Kind::sub) {
              *s.sub = std::move(*fresh->sub);
            } else if (c.kind == Kind::peer_reader) {
              *s.reader = std::move(*fresh->reader);
            } else {
              *s.writer = std::move(*fresh->writer);
            }
            co_await task.join();
            CO_ASSERT(outcome);
            CO_ASSERT(!*outcome);
            EXPECT_EQ(outcome->error(), Error::closed());

            if (c.end == End::assign) {
              // The assigned socket serves its new connection, with no failure left behind.
              tcp::socket& far = fresh->far;
              if (c.op == Op::receive) {
                co_await write(far, frame(0x00, "fresh"));
                Result<std::vector<std::string>> got = Error::closed();
                if (c.kind == Kind::peer_reader) {
                  auto in = co_await s.reader->recv();
                  if (in && std::holds_alternative<Message>(*in))
                    got = strings(std::get<Message>(*in));
                } else {
                  auto m = co_await receive_on(s, c.kind);
                  if (m) got = strings(*m);
                }
                CO_ASSERT(got);
                EXPECT_EQ(*got, std::vector<std::string>{"fresh"s});
              } else {
                CO_ASSERT(co_await send_on(s, c.kind, 5));
                CO_ASSERT(co_await flush_on(s, c.kind));
                auto f = co_await read_raw_frame(far);
                EXPECT_EQ(f.body, "xxxxx");
              }
            } else if (c.kind == Kind::peer_reader) {
              // The writing half lives on.
              std::vector<Bytes> still{b("still")};
              CO_ASSERT(co_await s.writer->send(std::move(still)));
              CO_ASSERT(co_await s.writer->flush());
              auto f = co_await read_raw_frame(s.far);
              EXPECT_EQ(f.body, "still");
            } else if (c.kind == Kind::peer_writer) {
              // So does the reading half.
              co_await write(s.far, frame(0x00, "still"));
              auto in = co_await s.reader->recv();
              CO_ASSERT(in && std::holds_alternative<Message>(*in));
              EXPECT_EQ(strings(std::get<Message>(*in)), std::vector<std::string>{"still"s});
            }
          },
          threads);
    }
  }
}

}  // namespace
}  // namespace pellum::socket
