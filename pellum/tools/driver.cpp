// A command-line ZMTP peer for the interoperation tests.
//
//   pellum_driver dealer ADDRESS [--identity TEXT]
//   pellum_driver sub ADDRESS [--subscribe TEXT]...
//   pellum_driver peer SOCKET-TYPE          (listens on 127.0.0.1, accepts one connection)
//
// ADDRESS is host:port, optionally prefixed by tcp://. Each stdin line is one message to send:
// frames in hex separated by spaces, "-" for an empty frame. Output lines:
//   listening PORT | ready | props NAME=HEX... | msg HEX... | subscribe HEX | cancel HEX |
//   ping TTL HEX (answered with a PONG) | error TEXT (then exit status 1)

#include <cstdio>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/hex.hpp>

#include "pellum/socket.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using pellum::Bytes;
using pellum::socket::Message;

namespace {

int exit_status = 0;

std::string hex(const Bytes& b) {
  return b.empty() ? "-" : platform::hex_encode(b.view());
}

std::optional<Message> parse_line(const std::string& line) {
  Message msg;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (word == "-") {
      msg.push_back(Bytes());
      continue;
    }
    if (word.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < word.size(); i += 2) {
      try {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(word.substr(i, 2), nullptr, 16)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    msg.push_back(Bytes(std::move(bytes)));
  }
  if (msg.empty()) return std::nullopt;
  return msg;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

void fail(const pellum::wire::Error& e) {
  say("error " + e.message());
  exit_status = 1;
}

void print_message(const Message& m) {
  std::string line = "msg";
  for (const auto& f : m) line += " " + hex(f);
  say(line);
}

// Sends each stdin line as a message until stdin ends.
template <class Send>
awaitable<void> pump_stdin(Send send) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
    buf.consume(n);
    auto msg = parse_line(line);
    if (!msg) {
      say("error bad input line");
      continue;
    }
    auto sent = co_await send(std::move(*msg));
    if (!sent) {
      fail(sent.error());
      co_return;
    }
  }
}

template <class Socket>
awaitable<void> pump_socket(Socket& s) {
  for (;;) {
    auto msg = co_await s.recv_multipart();
    if (!msg) {
      fail(msg.error());
      co_return;
    }
    print_message(*msg);
  }
}

std::string strip_scheme(std::string address) {
  if (address.rfind("tcp://", 0) == 0) address = address.substr(6);
  return address;
}

awaitable<void> run_dealer(std::string address, std::optional<Bytes> identity) {
  auto dealer = co_await pellum::socket::Dealer::connect(strip_scheme(address), identity);
  if (!dealer) co_return fail(dealer.error());
  say("ready");
  auto send = [&](Message m) { return dealer->send(std::move(m)); };
  co_await (pump_stdin(send) || pump_socket(*dealer));
}

awaitable<void> run_sub(std::string address, std::vector<std::string> topics) {
  auto sub = co_await pellum::socket::Sub::connect(strip_scheme(address));
  if (!sub) co_return fail(sub.error());
  for (const auto& t : topics) {
    auto topic = Bytes::copy(t);
    auto r = co_await sub->subscribe(topic);
    if (!r) co_return fail(r.error());
  }
  say("ready");
  co_await pump_socket(*sub);
}

awaitable<void> run_peer(std::string type) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  say("listening " + std::to_string(acceptor.local_endpoint().port()));
  auto accepted = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (auto ec = std::get<0>(accepted)) co_return fail(pellum::wire::Error::io(ec.message()));
  auto peer = co_await pellum::socket::Peer::accept(std::move(std::get<1>(accepted)), type);
  if (!peer) co_return fail(peer.error());
  std::string props = "props";
  for (const auto& p : peer->properties()) props += " " + p.name + "=" + hex(p.value);
  say(props);
  auto halves = std::move(*peer).split();
  auto& reader = halves.first;
  auto& writer = halves.second;
  auto send = [&](Message m) { return writer.send(std::move(m)); };
  auto read_loop = [&]() -> awaitable<void> {
    for (;;) {
      auto in = co_await reader.recv();
      if (!in) co_return fail(in.error());
      if (auto* m = std::get_if<Message>(&*in)) {
        print_message(*m);
      } else if (auto* s = std::get_if<pellum::socket::Subscribe>(&*in)) {
        say("subscribe " + hex(s->topic));
      } else if (auto* c = std::get_if<pellum::socket::Cancel>(&*in)) {
        say("cancel " + hex(c->topic));
      } else if (auto* p = std::get_if<pellum::socket::Ping>(&*in)) {
        say("ping " + std::to_string(p->ttl) + " " + hex(p->context));
        auto ctx = p->context;
        auto r = co_await writer.pong(ctx);
        if (!r) co_return fail(r.error());
      }
    }
  };
  co_await (pump_stdin(send) || read_loop());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::cerr << "usage: pellum_driver dealer ADDRESS [--identity TEXT] | sub ADDRESS "
                 "[--subscribe TEXT]... | peer SOCKET-TYPE\n";
    return 2;
  };
  if (args.size() < 2) return usage();
  asio::io_context io;
  awaitable<void> task;
  if (args[0] == "dealer") {
    std::optional<Bytes> identity;
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] != "--identity") return usage();
      identity = Bytes::copy(args[i + 1]);
    }
    task = run_dealer(args[1], identity);
  } else if (args[0] == "sub") {
    std::vector<std::string> topics;
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] != "--subscribe") return usage();
      topics.push_back(args[i + 1]);
    }
    task = run_sub(args[1], topics);
  } else if (args[0] == "peer") {
    task = run_peer(args[1]);
  } else {
    return usage();
  }
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) exit_status = 1;
    io.stop();
  });
  io.run();
  return exit_status;
}
