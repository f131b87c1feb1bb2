#pragma once

// Test helpers for sockets over loopback: a runner for test coroutines, and the raw wire pieces a
// hand-written peer sends.

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pellum/socket.hpp"

#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace pellum::socket::test {

using namespace std::string_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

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

// Small socket buffers on both ends, so that a large message cannot be taken whole by TCP.
inline constexpr int small_buffer = 8192;

// Raw wire pieces.
inline std::string greeting_bytes(std::uint8_t major = 3, std::uint8_t minor = 1,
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

inline std::string frame(std::uint8_t flags, const std::string& body) {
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

inline std::string command(const std::string& name, const std::string& data) {
  return frame(0x04, std::string(1, static_cast<char>(name.size())) + name + data);
}

inline std::string ready(const std::vector<std::pair<std::string, std::string>>& props) {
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

inline std::string ready_one(std::string name, std::string value) {
  std::vector<std::pair<std::string, std::string>> props;
  props.emplace_back(std::move(name), std::move(value));
  return ready(props);
}

inline std::string ping(const std::string& ctx) {
  return command("PING", "\x00\x05"s + ctx);
}

inline awaitable<std::string> read_exact(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), use_awaitable);
  co_return out;
}

inline awaitable<void> write(tcp::socket& s, const std::string& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), use_awaitable);
}

struct RawFrame {
  std::uint8_t flags;
  std::string body;
};

inline awaitable<RawFrame> read_raw_frame(tcp::socket& s) {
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
inline awaitable<void> drain(tcp::socket& s) {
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
inline awaitable<RawFrame> raw_handshake(tcp::socket& s, const std::string& type) {
  co_await write(s, greeting_bytes());
  auto greeting = co_await read_exact(s, 64);
  auto their_ready = co_await read_raw_frame(s);
  co_await write(s, ready_one("Socket-Type", type));
  co_return their_ready;
}

inline Bytes b(const std::string& s) {
  return Bytes::copy(s);
}

inline std::vector<std::string> strings(const Message& m) {
  std::vector<std::string> out;
  for (const auto& f : m) out.push_back(f.str());
  return out;
}

}  // namespace pellum::socket::test
