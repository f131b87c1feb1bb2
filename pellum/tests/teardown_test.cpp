// Letting go of a socket while one of its operations waits.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform/async/task.hpp>

#include "loopback.hpp"
#include "pellum/socket.hpp"

namespace pellum::socket {
namespace {

using namespace test;

// Each case suspends one operation of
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
      const char* const peer = kind == Kind::dealer ? "ROUTER" : "XPUB";
      co_await raw_handshake(subject.far, peer);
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
