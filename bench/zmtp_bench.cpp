// ZMTP codec and loopback throughput of pellum's sockets.

#include <algorithm>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pellum/socket.hpp"
#include "pellum/wire.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using pellum::Bytes;
using tcp = asio::ip::tcp;

namespace {

// A typical kernel message: identity, delimiter, signature, four JSON parts.
std::vector<Bytes> jupyter_like(std::size_t content) {
  return {Bytes::copy("client-session-id"),      Bytes::copy("<IDS|MSG>"),
          Bytes::copy(std::string(64, 'a')),     Bytes::copy(std::string(220, 'h')),
          Bytes::copy(std::string(220, 'p')),    Bytes::copy("{}"),
          Bytes::copy(std::string(content, 'c'))};
}

void BM_EncodeMessage(benchmark::State& state) {
  auto frames = jupyter_like(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  pellum::wire::WriteBuffer out;
  for (auto _ : state) {
    out.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      pellum::wire::encode_frame(frames[i].span(), i + 1 < frames.size(), false, out);
    }
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeMessage)->Arg(100)->Arg(64 << 10);

void BM_DecodeMessage(benchmark::State& state) {
  auto frames = jupyter_like(static_cast<std::size_t>(state.range(0)));
  pellum::wire::WriteBuffer wire;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    pellum::wire::encode_frame(frames[i].span(), i + 1 < frames.size(), false, wire);
  }
  std::size_t count = 0;
  for (auto _ : state) {
    pellum::wire::ReadBuffer in;
    in.append(wire);
    while (true) {
      auto f = pellum::wire::decode_frame(in, pellum::wire::frame_cap);
      if (!f || !*f) break;
      benchmark::DoNotOptimize((*f)->body.data());
      ++count;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(count));
}
BENCHMARK(BM_DecodeMessage)->Arg(100)->Arg(64 << 10);

// A Dealer sends batches of one-frame messages to a Peer that echoes them back.
void BM_LoopbackEcho(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int batch = static_cast<int>(std::clamp<std::size_t>((4u << 20) / size, 8, 512));
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto peer = co_await pellum::socket::Peer::router(
            co_await acceptor.async_accept(asio::use_awaitable));
        if (!peer) co_return;
        auto [reader, writer] = std::move(*peer).split();
        for (;;) {
          auto in = co_await reader.recv();
          if (!in) co_return;
          if (auto* m = std::get_if<pellum::socket::Message>(&*in)) {
            auto echoed = co_await writer.send(std::move(*m));
            if (!echoed) co_return;
          }
        }
      },
      asio::detached);
  std::promise<pellum::wire::Result<pellum::socket::Dealer>> connected;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto d = co_await pellum::socket::Dealer::connect("127.0.0.1:" + std::to_string(port),
                                                          std::nullopt);
        connected.set_value(std::move(d));
      },
      asio::detached);
  auto dealer = connected.get_future().get();
  if (!dealer) {
    state.SkipWithError(dealer.error().message().c_str());
  } else {
    Bytes payload = Bytes::copy(std::string(size, 'z'));
    for (auto _ : state) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            auto send_all = [&]() -> awaitable<void> {
              for (int i = 0; i < batch; ++i) {
                std::vector<Bytes> msg{payload};
                if (!co_await dealer->send(std::move(msg))) co_return;
              }
            };
            auto recv_all = [&]() -> awaitable<void> {
              for (int i = 0; i < batch; ++i) {
                if (!co_await dealer->recv_multipart()) co_return;
              }
            };
            co_await (send_all() && recv_all());
          },
          asio::use_future)
          .get();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
    state.counters["batch"] = batch;
  }
  asio::post(io, [&] { dealer = pellum::wire::Error::closed(); });
  guard.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_LoopbackEcho)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
