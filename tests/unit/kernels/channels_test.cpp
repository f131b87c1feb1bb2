// The ZMTP links to a kernel over loopback, against accepting peers that play the kernel.
#include "kernels/channels.hpp"

#include <atomic>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <pellum/socket.hpp>
#include <platform/async/notify.hpp>

#include "kernel_support.hpp"
#include "kernels/mux.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::test_support {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using channels::ConnectLimits;
using channels::KernelChannels;
using pellum::socket::Peer;

// A listening socket on a free loopback port.
struct Listener {
  explicit Listener(const asio::any_io_executor& ex, bool listen = true) : acceptor(ex) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (listen) acceptor.listen();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<std::optional<Peer>> accept(std::string type) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    auto peer = co_await Peer::accept(std::move(sock), std::move(type));
    if (!peer) co_return std::nullopt;
    co_return std::move(*peer);
  }
  tcp::acceptor acceptor;
};

std::string identity_of(const Peer& p) {
  for (const auto& prop : p.properties()) {
    if (prop.name == "Identity") return prop.value.str();
  }
  return {};
}

json::Value record_for(const std::map<std::string, std::uint16_t>& ports,
                       std::string_view key = FakeKernel::key) {
  json::Object r{{"key", std::string(key)}, {"ip", "127.0.0.1"}};
  for (const auto& [name, port] : ports) r.set(name + "_port", port);
  return json::Value(std::move(r));
}

// A kernel's listening side of every channel, which accepts in the order the gateway connects.
struct KernelSide {
  explicit KernelSide(const asio::any_io_executor& ex) {
    for (std::string name : {"shell", "control", "stdin", "iopub", "hb"}) {
      listeners[name] = std::make_unique<Listener>(ex);
      ports[name] = listeners[name]->port();
    }
  }
  // Connects the gateway's channels to it; `peers` has shell, control, stdin and iopub after.
  asio::awaitable<channels::Result<KernelChannels::Connected>> connect() {
    auto accept_all = [&]() -> asio::awaitable<void> {
      for (std::string name : {"shell", "control", "stdin"}) {
        auto p = co_await listeners[name]->accept("ROUTER");
        CO_ASSERT_TRUE(p);
        peers.emplace(name, std::move(*p));
      }
      auto p = co_await listeners["iopub"]->accept("XPUB");
      CO_ASSERT_TRUE(p);
      peers.emplace("iopub", std::move(*p));
    };
    co_return co_await (accept_all() && KernelChannels::connect(record_for(ports)));
  }
  std::map<std::string, std::unique_ptr<Listener>> listeners;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, Peer> peers;
};

TEST(KernelChannels, ConnectsSendsReceivesAndBeats) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    KernelSide side(ex);
    auto& listeners = side.listeners;
    auto& peers = side.peers;
    velkin::wire::Session kernel(FakeKernel::key, "kernel");
    auto connected = co_await side.connect();
    CO_ASSERT_TRUE(connected.has_value());
    auto channels = connected->channels;
    CO_ASSERT_TRUE(peers.size() == 4);

    // Three DEALERs under the channels' one session id; a SUB for every topic.
    for (std::string name : {"shell", "control", "stdin"}) {
      EXPECT_EQ(identity_of(peers.at(name)), channels->session().session_id()) << name;
    }
    EXPECT_EQ(channels->session().session_id().size(), 36u);
    auto [iopub_in, iopub_out] = std::move(peers.at("iopub")).split();
    auto sub = co_await iopub_in.recv();
    CO_ASSERT_TRUE(sub.has_value());
    auto* topic = std::get_if<pellum::socket::Subscribe>(&*sub);
    CO_ASSERT_TRUE(topic != nullptr);
    EXPECT_TRUE(topic->topic.empty());

    // In on iopub: read as fast as the kernel sends while nobody takes the messages, so that its
    // publisher never has to drop any. The flood is more than both sockets' buffers hold: a
    // reader that waited for its consumer would leave the kernel's sends pending.
    constexpr int flood = 4096;
    const std::string filler(4096, 'x');
    auto& publisher = iopub_out;
    auto publish = [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < flood; ++i) {
        auto m = kernel.message(
            "stream", json::Object{{"name", "stdout"}, {"text", std::to_string(i) + filler}});
        auto frames = kernel.encode(m);
        if (!frames || !(co_await publisher.send(*frames))) co_return false;
      }
      co_return true;
    };
    asio::steady_timer bound(ex, std::chrono::seconds(60));
    auto published = co_await (publish() || bound.async_wait(asio::use_awaitable));
    CO_ASSERT_TRUE(published.index() == 0 && std::get<0>(published));
    for (int i = 0; i < flood; ++i) {
      auto raw = co_await next_of(connected->rx.receivers.at("iopub"));
      CO_ASSERT_TRUE(raw);
      auto parsed = channels->parse(*raw);
      CO_ASSERT_TRUE(parsed.has_value());
      const json::Value* text = parsed->msg.content.find("text");
      CO_ASSERT_TRUE(text != nullptr && text->is_string());
      if (*text->as_string() != std::to_string(i) + filler) {
        ADD_FAILURE() << "message " << i << " out of order or changed";
        co_return;
      }
    }

    // Out: signed with the kernel's key whatever session made the message.
    auto [shell_in, shell_out] = std::move(peers.at("shell")).split();
    velkin::wire::Session other("", "someone");
    auto request = other.message("kernel_info_request", json::Object{});
    auto sent = co_await channels->send("shell", request);
    CO_ASSERT_TRUE(sent.has_value());
    auto got = co_await shell_in.recv();
    CO_ASSERT_TRUE(got.has_value());
    auto& frames = std::get<pellum::socket::Message>(*got);
    auto decoded = kernel.decode(frames);
    CO_ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(msg_id_of(*decoded), msg_id_of(request));
    for (const char* name : {"iopub", "hb", "cells"}) {
      auto refused = co_await channels->send(name, request);
      CO_ASSERT_TRUE(!refused.has_value());
      EXPECT_EQ(refused.error().message(), std::string("no such channel ") + name);
    }

    // In: raw frames into the channel's queue; parse verifies them once.
    auto reply = kernel.message("kernel_info_reply", json::Object{{"ok", true}}, &*decoded);
    auto reply_frames = kernel.encode(reply);
    CO_ASSERT_TRUE(reply_frames.has_value());
    CO_ASSERT_TRUE((co_await shell_out.send(*reply_frames)).has_value());
    auto raw = co_await next_of(connected->rx.receivers.at("shell"));
    CO_ASSERT_TRUE(raw);
    auto parsed = channels->parse(*raw);
    CO_ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(msg_id_of(parsed->msg), msg_id_of(reply));
    EXPECT_TRUE(parsed->channel.empty());
    auto replayed = channels->parse(*raw);
    CO_ASSERT_TRUE(!replayed.has_value());
    EXPECT_EQ(replayed.error().message(), "duplicate message signature");

    // The heartbeat: answered while the kernel echoes, missed once it stops.
    std::atomic<bool> echo = true;
    auto heart = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto p = co_await listeners["hb"]->accept("ROUTER");
        if (!p) co_return;
        auto [in, out] = std::move(*p).split();
        for (;;) {
          auto ping = co_await in.recv();
          if (!ping) break;
          if (auto* m = std::get_if<pellum::socket::Message>(&*ping); m && echo) {
            (void)co_await out.send(*m);
          }
        }
      }
    };
    auto beats = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await channels->beat());
      EXPECT_TRUE(co_await channels->beat());
      echo = false;
      EXPECT_FALSE(co_await channels->beat());
      echo = true;
      EXPECT_TRUE(co_await channels->beat());  // on a new connection
    };
    co_await (heart() || beats());
  });
}

// The kernel's end of one channel, speaking ZMTP by hand so that it can send a frame larger
// than any socket takes, a piece at a time.
struct RawKernelEnd {
  static asio::awaitable<RawKernelEnd> accept(Listener& l, std::string_view type) {
    auto sock = co_await l.acceptor.async_accept(asio::use_awaitable);
    const auto ours = pellum::wire::greeting(true);
    co_await asio::async_write(sock, asio::buffer(ours), asio::use_awaitable);
    std::array<std::uint8_t, pellum::wire::greeting_size> theirs{};
    co_await asio::async_read(sock, asio::buffer(theirs), asio::use_awaitable);
    // Their READY: nothing else can come before ours.
    pellum::wire::ReadBuffer in;
    for (;;) {
      auto f = pellum::wire::decode_frame(in, pellum::wire::frame_cap);
      EXPECT_TRUE(f.has_value());
      if (!f || *f) break;
      auto room = in.prepare(512);
      in.commit(co_await sock.async_read_some(asio::buffer(room.data(), room.size()),
                                              asio::use_awaitable));
    }
    pellum::wire::WriteBuffer ready;
    pellum::wire::encode_frame(pellum::wire::ready_command(type, std::nullopt), false, true, ready);
    co_await asio::async_write(sock, asio::buffer(ready), asio::use_awaitable);
    co_return RawKernelEnd{std::move(sock)};
  }

  // Sends `frames` as one message; with `oversized`, the last frame is replaced by one of that
  // many bytes, written a chunk at a time.
  asio::awaitable<void> send(const Frames& frames, std::uint64_t oversized = 0) {
    pellum::wire::WriteBuffer out;
    const std::size_t whole = oversized != 0 ? frames.size() - 1 : frames.size();
    for (std::size_t i = 0; i < whole; ++i) {
      pellum::wire::encode_frame(frames[i].span(), i + 1 < frames.size(), false, out);
    }
    if (oversized != 0) {
      std::array<std::uint8_t, pellum::wire::max_frame_header> head{};
      const auto n = pellum::wire::encode_frame_header(oversized, false, false, head);
      out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
    const std::string chunk(std::size_t{1} << 20, 'y');
    for (std::uint64_t left = oversized; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      co_await asio::async_write(sock, asio::buffer(chunk.data(), n), asio::use_awaitable);
      left -= n;
    }
  }

  // Sends the first `count` frames of `frames`, each marked as followed by more: a message begun.
  asio::awaitable<void> send_begun(const Frames& frames, std::size_t count) {
    pellum::wire::WriteBuffer out;
    for (std::size_t i = 0; i < count; ++i) {
      pellum::wire::encode_frame(frames[i].span(), true, false, out);
    }
    co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
  }

  tcp::socket sock;
};

// A kernel of raw ZMTP ends (ROUTERs and an XPUB) behind connected channels, whose multiplexer
// relays to one client, "A".
struct RawKernel {
  std::map<std::string, std::unique_ptr<Listener>> listeners;
  std::map<std::string, RawKernelEnd> ends;
  std::shared_ptr<channels::Backlog> backlog;
  std::shared_ptr<mux::KernelMux> mux;
  std::optional<Client> client;
};

asio::awaitable<std::unique_ptr<RawKernel>> raw_kernel(
    asio::any_io_executor io, ConnectLimits limits = {},
    std::string key = std::string(FakeKernel::key)) {
  auto ex = co_await asio::this_coro::executor;
  auto k = std::make_unique<RawKernel>();
  std::map<std::string, std::uint16_t> ports;
  for (std::string name : {"shell", "control", "stdin", "iopub", "hb"}) {
    k->listeners[name] = std::make_unique<Listener>(ex);
    ports[name] = k->listeners[name]->port();
  }
  auto accept_all = [&]() -> asio::awaitable<void> {
    for (std::string name : {"shell", "control", "stdin"}) {
      k->ends.emplace(name, co_await RawKernelEnd::accept(*k->listeners[name], "ROUTER"));
    }
    k->ends.emplace("iopub", co_await RawKernelEnd::accept(*k->listeners["iopub"], "XPUB"));
  };
  auto connected =
      co_await (accept_all() && KernelChannels::connect(record_for(ports, key), limits));
  if (!connected || k->ends.size() != 4) {
    ADD_FAILURE() << "the channels did not connect";
    co_return nullptr;
  }
  k->backlog = connected->rx.iopub_backlog;
  k->mux = std::make_shared<mux::KernelMux>(io, velkin::wire::Session("", "tolvar"),
                                            watch::Watch::create("/").first, std::nullopt, 1000);
  auto [queue, rx] = mux::ClientQueue::make(1000);
  k->mux->attach("A", queue);
  k->client.emplace(Client{queue, std::move(rx), {}});
  k->mux->start(connected->channels, std::move(connected->rx), "kernel");
  co_return k;
}

TEST(KernelChannels, AMessagePastTheFrameCapIsBelievedOnlySignedAndTheChannelStaysUp) {
  // Each channel in turn: a message whose content is 64 MiB + 1 bytes, then a normal one. Signed
  // with the kernel's key (checked as its bytes pass), an output becomes a notice on the request's
  // own output, a reply an error of its kind to the client it was for, and an input request one
  // saying it could not be read, beside a notice on the request's output. Unsigned or
  // signed with another key, nothing of it is believed: a notice addressed to nobody. Either way
  // the next message arrives.
  struct Case {
    std::string channel;
    std::string type;
    std::string key;
  };
  const std::string own_key(FakeKernel::key);
  // One unsigned or wrongly signed message per channel: each is a cause of its own, told.
  const std::vector<Case> cases = {
      {"iopub", "stream", own_key},
      {"shell", "execute_reply", own_key},
      {"control", "interrupt_reply", own_key},
      {"stdin", "input_request", own_key},
      {"iopub", "stream\n\x1b[31mchosen", ""},
      {"shell", "execute_reply", "another key"},
      {"control", "interrupt_reply", ""},
      {"stdin", "input_request", "another key"},
  };
  run_async([&cases, &own_key](asio::any_io_executor io) -> asio::awaitable<void> {
    // A backlog far smaller than the message: only what is held counts, so it is not dropped.
    ConnectLimits limits;
    limits.iopub_backlog = std::size_t{1} << 20;
    auto k = co_await raw_kernel(io, limits);
    CO_ASSERT_TRUE(k);
    auto& ends = k->ends;
    auto& client = *k->client;
    const auto backlog = k->backlog;
    const auto m = k->mux;

    velkin::wire::Session kernel(FakeKernel::key, "kernel");
    auto message = [&](std::string_view type, json::Object content, std::string parent) {
      auto msg = kernel.message(type, std::move(content));
      msg.parent_header.set("session", "A");
      msg.parent_header.set("msg_id", std::move(parent));
      auto frames = kernel.encode(msg);
      EXPECT_TRUE(frames.has_value());
      return frames ? std::move(*frames) : Frames();
    };
    constexpr std::uint64_t over = pellum::wire::frame_cap + 1;
    // What RawKernelEnd sends in place of the content: signed as it is, with `key`.
    const std::string body(over, 'y');
    auto oversized = [&](std::string_view type, std::string parent, std::string_view key) {
      auto frames = message(type, json::Object{}, std::move(parent));
      velkin::wire::Session signer(key, "kernel");
      frames[1] = pellum::Bytes::copy(
          signer.signature(frames[2].view(), frames[3].view(), frames[4].view(), body));
      return frames;
    };
    for (const auto& c : cases) {
      // No SCOPED_TRACE: its stack does not survive the coroutine's suspensions.
      const std::string where = c.channel + ", key '" + c.key + "'";
      const bool trusted = c.key == own_key;
      auto& end = ends.at(c.channel);
      // Made before the co_await: g++ 12 cannot keep a string literal of its expression.
      const auto big = oversized(c.type, "big-" + c.channel, c.key);
      const auto small = message(c.type, json::Object{{"text", "next"}}, "small-" + c.channel);
      co_await end.send(big, over);
      co_await end.send(small);

      // A reply goes ahead of what its client has queued: they come in any order.
      const bool asks = trusted && c.channel == "stdin";
      std::optional<json::Value> told;
      std::optional<json::Value> next;
      std::optional<json::Value> notice;
      for (int i = 0; i < (asks ? 3 : 2); ++i) {
        auto f = co_await next_of(client);
        CO_ASSERT_TRUE(f);
        auto v = frame_json(*f);
        if (text_at(v, {"parent_header", "msg_id"}) == "small-" + c.channel) {
          next = std::move(v);
        } else if (asks && text_at(v, {"channel"}) == "iopub") {
          notice = std::move(v);
        } else {
          told = std::move(v);
        }
      }
      CO_ASSERT_TRUE(told && next && (notice || !asks));
      std::string text;
      if (!trusted) {
        EXPECT_EQ(text_at(*told, {"channel"}), "iopub") << where;
        const auto* parent = told->find("parent_header");
        EXPECT_TRUE(parent != nullptr && parent->if_object() != nullptr &&
                    parent->if_object()->size() == 0)
            << where;
        EXPECT_EQ(text_at(*told, {"content", "text"}),
                  "[tolvar] KERNEL MESSAGE DROPPED: the kernel's unnamed message on " + c.channel +
                      " could not be read: invalid message signature\n")
            << where;
      } else if (c.channel == "iopub") {
        EXPECT_EQ(text_at(*told, {"parent_header", "msg_id"}), "big-" + c.channel);
        EXPECT_EQ(text_at(*told, {"header", "msg_type"}), "stream");
        EXPECT_EQ(text_at(*told, {"content", "name"}), "stderr");
        text = text_at(*told, {"content", "text"});
      } else if (asks) {
        EXPECT_EQ(text_at(*told, {"channel"}), "stdin");
        EXPECT_EQ(text_at(*told, {"parent_header", "msg_id"}), "big-stdin");
        EXPECT_EQ(text_at(*told, {"header", "msg_type"}), "input_request");
        const json::Value* password = told->find("content")->find("password");
        EXPECT_TRUE(password != nullptr && password->as_bool() == std::optional<bool>(false));
        EXPECT_TRUE(text_at(*told, {"content", "prompt"})
                        .starts_with("[tolvar] the kernel's request for input could not be read "
                                     "(message of "))
            << text_at(*told, {"content", "prompt"});
        EXPECT_EQ(text_at(*notice, {"parent_header", "msg_id"}), "big-stdin");
        text = text_at(*notice, {"content", "text"});
      } else {
        EXPECT_EQ(text_at(*told, {"channel"}), c.channel);
        EXPECT_EQ(text_at(*told, {"parent_header", "msg_id"}), "big-" + c.channel);
        EXPECT_EQ(text_at(*told, {"header", "msg_type"}), c.type) << where;
        EXPECT_EQ(text_at(*told, {"content", "status"}), "error") << where;
        text = text_at(*told, {"content", "evalue"});
      }
      if (trusted) {
        EXPECT_TRUE(text.starts_with("[tolvar] KERNEL MESSAGE DROPPED")) << text;
        EXPECT_NE(text.find(c.type + " message on " + c.channel), std::string::npos) << text;
        EXPECT_NE(text.find("is past the 64 MiB limit"), std::string::npos) << text;
      }
      EXPECT_EQ(text_at(*next, {"channel"}), c.channel) << where;
      EXPECT_EQ(text_at(*next, {"content", "text"}), "next") << where;
    }
    co_await m->close();
    // What was counted was all given back.
    EXPECT_EQ(backlog->bytes(), 0u);
  });
}

TEST(KernelChannels, WhatAKernelWroteIsEscapedAndBoundedWhereItIsShown) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"execute_reply", 200, "execute_reply"},
      {"a\nb\r\tc\x1b[31m\x7f", 200, "a\\nb\\r\\tc\\x1b[31m\\x7f"},
      {"\xc2\x9b"
       "31m \xc3\xa9",
       200, "\\u009b31m \xc3\xa9"},
      {std::string(300, 'x'), 200, std::string(200, 'x') + "\xe2\x80\xa6"},
      // Cut at a whole character and a whole escape.
      {"ab\xc3\xa9", 3, "ab\xe2\x80\xa6"},
      {"ab\n", 3, "ab\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channels::printable(c.in, c.limit), c.out) << c.in;
  }
}

TEST(KernelChannels, RepeatedDropsOfOneCauseAreToldOnceThenCountedEachInterval) {
  channels::RepeatedDrops drops;
  const auto t0 = channels::RepeatedDrops::Clock::now();
  const auto s = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_TRUE(drops.first("shell: bad", s(0)));
  EXPECT_TRUE(drops.first("iopub: bad", s(0)));  // another cause
  for (int i = 1; i <= 1000; ++i) EXPECT_FALSE(drops.first("shell: bad", s(i / 2)));
  EXPECT_TRUE(drops.due(s(900)).empty());
  using Due = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(drops.due(s(1000)), (Due{{"shell: bad", 1000}}));
  EXPECT_FALSE(drops.first("shell: bad", s(1500)));  // within the interval of that count
  EXPECT_EQ(drops.due(s(1600), true), (Due{{"shell: bad", 1}}));
  // Once a whole interval passed with nothing counted, the next is told again.
  EXPECT_TRUE(drops.first("shell: bad", s(2700)));
  EXPECT_TRUE(drops.due(s(9000)).empty());
}

TEST(KernelChannels, AnIopubConnectionTheKernelEndsIsMadeAgainAndTheLossTold) {
  // A publisher that lets its subscriber go (as one that waits for its subscribers does with one
  // it takes for stalled) does not end the kernel's output for good: the gateway subscribes
  // again, and what follows arrives. What came in between is told as lost, unless the publisher
  // is one that keeps it for the next subscription (the built-in kernels') and the new connection
  // shows it did: it starts with the very message (its id) the old one was cut in. Cut between
  // two messages, or before that message's header came whole, nothing shows it: what came in
  // between may be lost. With an empty key every signature is empty: they tell nothing apart.
  struct Case {
    bool keeps;
    std::size_t begun;  // frames of "kept" sent before the old connection ends
    bool resent;        // the new connection starts with "kept" (else with "other")
    std::string told;   // the notice's end; empty: none
    std::string key = std::string(FakeKernel::key);
  };
  const std::vector<Case> cases = {
      {false, 0, false, "is lost\n"},
      {true, 0, true, "may be lost\n"},
      {true, 4, true, ""},
      {true, 4, false, "is lost\n"},
      {true, 4, true, "", ""},
      {true, 4, false, "is lost\n", ""},
      {true, 2, true, "may be lost\n"},  // the delimiter and the signature: no header yet
  };
  for (const auto& c : cases) {
    run_async([c](asio::any_io_executor io) -> asio::awaitable<void> {
      const std::string where =
          fmt::format("keeps {} begun {} resent {} key '{}'", c.keeps, c.begun, c.resent, c.key);
      ConnectLimits limits;
      limits.publisher_keeps = c.keeps;
      auto k = co_await raw_kernel(io, limits, c.key);
      CO_ASSERT_TRUE(k);
      auto& listeners = k->listeners;
      auto& ends = k->ends;
      auto& client = *k->client;
      const auto m = k->mux;
      velkin::wire::Session kernel(c.key, "kernel");
      // The steps, which end at the first failure; the relay is closed after them whatever
      // happened, so that a failing case ends too.
      auto steps = [&]() -> asio::awaitable<void> {
        auto stream = [&](std::string_view text) {
          auto frames = kernel.encode(kernel.message(
              "stream", json::Object{{"name", "stdout"}, {"text", std::string(text)}}));
          EXPECT_TRUE(frames.has_value());
          return frames ? std::move(*frames) : Frames();
        };
        co_await ends.at("iopub").send(stream("before"));
        auto before = co_await next_of(client);
        CO_ASSERT_TRUE(before);
        EXPECT_EQ(text_at(frame_json(*before), {"content", "text"}), "before");

        const Frames kept = stream("kept");
        co_await ends.at("iopub").send_begun(kept, c.begun);
        // As the kernel's publisher lets a subscriber go: what is on the socket goes first. The
        // old socket is closed only once the gateway subscribes again, which it does once it has
        // read all of it: a close before would reset the connection and could cost it the frames.
        ends.at("iopub").sock.shutdown(tcp::socket::shutdown_send);
        auto again = co_await platform::async::within(
            RawKernelEnd::accept(*listeners["iopub"], "XPUB"), std::chrono::seconds(20));
        CO_ASSERT_TRUE(again);
        ends.at("iopub").sock.close();
        ends.erase("iopub");
        // Not a conditional expression under co_await: g++ 12 miscompiles those.
        const Frames first = c.resent ? kept : stream("other");
        co_await again->send(first);
        if (!c.told.empty()) {
          auto told = co_await next_of(client);
          CO_ASSERT_TRUE(told);
          const std::string text = text_at(frame_json(*told), {"content", "text"});
          EXPECT_TRUE(text.starts_with("[tolvar] KERNEL OUTPUT LOST: the kernel ended")) << where;
          EXPECT_TRUE(text.ends_with(c.told)) << where << text;
        }
        auto after = co_await next_of(client);
        CO_ASSERT_TRUE(after);
        EXPECT_EQ(text_at(frame_json(*after), {"content", "text"}), c.resent ? "kept" : "other")
            << where;
      };
      co_await steps();
      co_await m->close();
    });
  }
}

TEST(KernelChannels, AMessageWaitingToBeRelayedKeepsAliveOnlyWhatItIsCountedAt) {
  // A burst of tiny messages, read in one go, and a large one among them: what waits in the
  // backlog is counted message by message, and it is dropped or relayed message by message too,
  // so no message may keep alive the block it was read into with others (a tiny one kept while
  // those beside it were dropped would hold a block a thousand times its size).
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::map<std::string, std::unique_ptr<Listener>> listeners;
    std::map<std::string, std::uint16_t> ports;
    for (std::string name : {"shell", "control", "stdin", "iopub", "hb"}) {
      listeners[name] = std::make_unique<Listener>(ex);
      ports[name] = listeners[name]->port();
    }
    std::map<std::string, RawKernelEnd> ends;
    auto accept_all = [&]() -> asio::awaitable<void> {
      for (std::string name : {"shell", "control", "stdin"}) {
        ends.emplace(name, co_await RawKernelEnd::accept(*listeners[name], "ROUTER"));
      }
      ends.emplace("iopub", co_await RawKernelEnd::accept(*listeners["iopub"], "XPUB"));
    };
    auto connected = co_await (accept_all() && KernelChannels::connect(record_for(ports)));
    CO_ASSERT_TRUE(connected.has_value());
    const auto backlog = connected->rx.iopub_backlog;

    velkin::wire::Session kernel(FakeKernel::key, "kernel");
    constexpr int count = 400;
    constexpr int large_at = 200;
    pellum::wire::WriteBuffer burst;
    for (int i = 0; i < count; ++i) {
      const std::string text =
          i == large_at ? std::string(pellum::socket::max_read_block, 'x') : std::to_string(i);
      auto frames =
          kernel.encode(kernel.message("stream", json::Object{{"name", "stdout"}, {"text", text}}));
      CO_ASSERT_TRUE(frames.has_value());
      for (std::size_t f = 0; f < frames->size(); ++f) {
        pellum::wire::encode_frame((*frames)[f].span(), f + 1 < frames->size(), false, burst);
      }
    }
    co_await asio::async_write(ends.at("iopub").sock, asio::buffer(burst), asio::use_awaitable);

    std::vector<channels::Inbound> waiting;
    std::size_t counted = 0;
    for (int i = 0; i < count; ++i) {
      auto in = co_await next_of(connected->rx.receivers.at("iopub"));
      CO_ASSERT_TRUE(in);
      counted += channels::Backlog::size_of(in->frames);
      waiting.push_back(std::move(*in));
    }
    EXPECT_EQ(backlog->bytes(), counted);
    // No frame of one message shares a block with a frame of another.
    std::size_t shared = 0;
    for (std::size_t a = 0; a < waiting.size(); ++a) {
      for (std::size_t b = a + 1; b < waiting.size(); ++b) {
        for (const auto& fa : waiting[a].frames) {
          for (const auto& fb : waiting[b].frames) shared += fa.shares_block_with(fb) ? 1 : 0;
        }
      }
    }
    EXPECT_EQ(shared, 0u);
    for (auto& in : waiting) channels::taken(connected->rx, "iopub", in.frames);
    EXPECT_EQ(backlog->bytes(), 0u);
    connected->channels->close();
  });
}

TEST(KernelChannels, EveryEndOfAChannelIsToldToTheClients) {
  // A shell connection that fails (a frame no peer may send), and an iopub connection that ends
  // where subscribing again fails (nothing listens any more): each is told as a loss.
  run_async([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto k = co_await raw_kernel(io);
    CO_ASSERT_TRUE(k);
    auto& listeners = k->listeners;
    auto& ends = k->ends;
    auto& client = *k->client;
    const auto m = k->mux;

    const std::string reserved("\x08\x00", 2);
    co_await asio::async_write(ends.at("shell").sock, asio::buffer(reserved), asio::use_awaitable);
    auto told = co_await next_of(client);
    CO_ASSERT_TRUE(told);
    EXPECT_EQ(text_at(frame_json(*told), {"content", "text"}),
              "[tolvar] KERNEL OUTPUT LOST: the kernel's shell channel ended (protocol error: "
              "reserved frame flag bits set): nothing more of it will arrive\n");

    listeners.at("iopub")->acceptor.close();
    ends.at("iopub").sock.close();
    told = co_await next_of(client);
    CO_ASSERT_TRUE(told);
    const std::string text = text_at(frame_json(*told), {"content", "text"});
    EXPECT_TRUE(text.starts_with("[tolvar] KERNEL OUTPUT LOST: the kernel's iopub channel ended ("))
        << text;
    EXPECT_NE(text.find("subscribing again failed"), std::string::npos) << text;
    co_await m->close();
  });
}

// A kernel's publisher on loopback, and the gateway's iopub reader of it within a backlog of
// `limit` bytes, its queue taken from by the test itself: what the reader queues (marks included)
// is seen in order. The reader runs on `reader`; the connections on the calling strand.
struct ReaderRig {
  velkin::wire::Session kernel{FakeKernel::key, "kernel"};
  std::optional<tcp::acceptor> acceptor;
  std::optional<pellum::socket::PeerReader> subscriptions;
  std::optional<pellum::socket::PeerWriter> publisher;
  std::shared_ptr<channels::Backlog> backlog;
  std::optional<platform::async::Receiver<channels::Inbound>> queued;

  // A stream line of the kernel's, its text `text` padded to `size` bytes, answering the request
  // `parent` (none: empty), signed unless `signature` says what stands in its signature's place.
  Frames line(std::string text, const std::string& parent, std::size_t size = 0,
              std::optional<std::string> signature = std::nullopt) const {
    text.resize(std::max(size, text.size()), ' ');
    auto m = kernel.message("stream", json::Object{{"name", "stdout"}, {"text", std::move(text)}});
    if (!parent.empty()) {
      m.parent_header =
          json::Object{{"msg_id", parent}, {"msg_type", "execute_request"}, {"session", "client"}};
    }
    auto frames = kernel.encode(m);
    EXPECT_TRUE(frames.has_value());
    if (!frames) return {};
    if (signature) (*frames)[1] = pellum::Bytes::copy(*signature);
    return std::move(*frames);
  }

  asio::awaitable<bool> publish(Frames frames) {
    co_return (co_await publisher->send(std::move(frames))).has_value();
  }

  // What the reader queued next, within a generous bound.
  asio::awaitable<std::optional<channels::Inbound>> next() { co_return co_await next_of(*queued); }

  // Nobody reads any more, and the kernel goes: the reader ends.
  void end() {
    backlog->discard();
    publisher.reset();
    subscriptions.reset();
    if (acceptor) acceptor->close();
  }
};

asio::awaitable<std::unique_ptr<ReaderRig>> reader_rig(asio::any_io_executor reader,
                                                       std::size_t limit,
                                                       ConnectLimits limits = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto k = std::make_unique<ReaderRig>();
  k->acceptor.emplace(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = fmt::format("127.0.0.1:{}", k->acceptor->local_endpoint().port());
  k->backlog = std::make_shared<channels::Backlog>(limit, address);
  auto options = channels::read_past_options(velkin::wire::Session(FakeKernel::key, "tolvar"));
  options.allowance = k->backlog->allowance();
  auto sub = co_await connect_iopub(*k, address, options);
  if (!sub) co_return nullptr;
  auto [tx, rx] = platform::async::channel<channels::Inbound>(platform::async::unbounded);
  k->queued.emplace(std::move(rx));
  asio::co_spawn(reader,
                 channels::sub_actor(std::move(*sub), std::move(tx), k->backlog, address,
                                     std::move(limits), std::move(options)),
                 asio::detached);
  co_return k;
}

// The text of a stream line as the reader queued it.
std::string line_text(const channels::Inbound& in) {
  for (std::size_t i = 0; i + 5 < in.frames.size(); ++i) {
    if (in.frames[i].view() != "<IDS|MSG>") continue;
    auto content = json::parse(in.frames[i + 5].view());
    return content ? text_at(*content, {"text"}) : std::string();
  }
  return {};
}

TEST(KernelChannels, WhereTheReaderDropsEachCountIsToldWhereItsDropsWereUnderTheRequestSigned) {
  // Nothing is relayed at first: the reader drops every long line, holds the newest short ones and
  // lets them go once the kernel falls quiet. Between any two lines relayed (and after the last),
  // what it tells as dropped is exactly what was sent there and not relayed, each under the
  // request it answered: a line held does not carry ahead of it the count of what came after it.
  // Only a signed line names its request: a forged one, its signature wrong or missing, is
  // counted under none. Past what may be held, the oldest held go, told ahead of the rest; so do
  // they past the counts that may be held apart.
  struct Sent {
    std::string parent;                      // the request it answers; empty: none
    bool held;                               // short, and held; else long, and dropped
    std::optional<std::string> signature{};  // in place of its own
  };
  struct Case {
    std::string name;
    std::vector<Sent> sent;
    std::size_t held_size = 0;  // of a held line's text
  };
  std::vector<Case> cases = {
      {"drops before, between and after two held lines",
       {{"cell-1", false},
        {"cell-1", true},
        {"cell-2", false},
        {"cell-1", false},
        {"", false},
        {"cell-1", true},
        {"cell-1", false},
        {"cell-2", false}}},
      {"forged drops",
       {{"cell-1", false},
        {"cell-1", false, std::string(64, '0')},
        {"cell-1", false, ""},
        {"cell-2", false, "forged"},
        {"cell-1", true}}},
  };
  // More short lines than may be held, a drop among the first.
  Case many{"more held than may be", {}, 1500};
  for (int i = 0; i < 1200; ++i) many.sent.push_back({"cell-1", i != 3});
  cases.push_back(std::move(many));
  // Drops of many requests between held lines: more counts than may be held apart.
  Case counts{"counts of many requests between held lines", {}};
  for (int round = 0; round < 20; ++round) {
    for (int p = 0; p < 60; ++p) counts.sent.push_back({fmt::format("cell-{}", p), false});
    counts.sent.push_back({"cell-0", true});
  }
  cases.push_back(std::move(counts));

  for (const auto& c : cases) {
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto k = co_await reader_rig(ex, 0);
      CO_ASSERT_TRUE(k);
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        const auto& s = c.sent[i];
        const std::size_t size = s.held ? c.held_size : 3 * channels::Backlog::small_message;
        CO_ASSERT_TRUE(
            co_await k->publish(k->line(std::to_string(i), s.parent, size, s.signature)));
      }
      // Whom a message's count is told under.
      auto told_under = [&](std::size_t i) {
        return c.sent[i].signature ? std::string() : c.sent[i].parent;
      };
      std::map<std::string, std::uint64_t> told;  // since the last line relayed
      std::uint64_t accounted = 0;
      std::optional<std::size_t> last;
      auto lost_since = [&](std::size_t end) {
        std::map<std::string, std::uint64_t> lost;
        for (std::size_t i = last ? *last + 1 : 0; i < end; ++i) ++lost[told_under(i)];
        return lost;
      };
      std::size_t relayed = 0;
      while (accounted < c.sent.size()) {
        auto in = co_await k->next();
        CO_ASSERT_TRUE(in);
        if (channels::is_loss_mark(in->frames)) {
          for (const auto& d : in->dropped) {
            const json::Value* id = d.parent.find("msg_id");
            told[id != nullptr && id->is_string() ? std::string(*id->as_string()) : ""] += d.count;
            accounted += d.count;
          }
          continue;
        }
        const std::size_t i = std::stoul(line_text(*in));
        CO_ASSERT_TRUE(i < c.sent.size() && (!last || i > *last));
        EXPECT_TRUE(c.sent[i].held) << c.name << ": line " << i;
        EXPECT_EQ(told, lost_since(i)) << c.name << ": ahead of line " << i;
        told.clear();
        last = i;
        ++accounted;
        ++relayed;
      }
      EXPECT_EQ(told, lost_since(c.sent.size())) << c.name << ": after the last line relayed";
      EXPECT_GT(relayed, 0u) << c.name;
      k->end();
    });
  }
}

TEST(KernelChannels, AMessageTheIopubReadersReceiveTakesAsItsQuietTimeRunsOutIsKept) {
  // While it holds lines back, the reader waits for the kernel's next message for its quiet time
  // only. A receive told to stop as that time runs out may finish with a message all the same:
  // here, told to stop, it goes on to take the line the kernel sends just after. What it finished
  // with is relayed in its place, between the lines before and after it, not lost with the wait.
  struct Late {
    std::atomic<bool> armed = true;
    platform::async::Notify told_to_stop;
  };
  auto late = std::make_shared<Late>();
  ConnectLimits limits;
  limits.iopub_receive = [late](pellum::socket::Sub& conn)
      -> asio::awaitable<pellum::wire::Result<pellum::socket::Received>> {
    auto got = co_await conn.recv();
    const auto stop = co_await asio::this_coro::cancellation_state;
    if (stop.cancelled() == asio::cancellation_type::none || !late->armed.exchange(false)) {
      co_return got;
    }
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    late->told_to_stop.notify_one();
    co_return co_await conn.recv();
  };
  run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto k = co_await reader_rig(ex, 0, limits);
    CO_ASSERT_TRUE(k);
    CO_ASSERT_TRUE(co_await k->publish(k->line("first", "cell-1")));
    CO_ASSERT_TRUE(
        co_await platform::async::within(late->told_to_stop.notified(), std::chrono::seconds(60)));
    CO_ASSERT_TRUE(co_await k->publish(k->line("late", "cell-1")));
    CO_ASSERT_TRUE(co_await k->publish(k->line("after", "cell-1")));
    std::vector<std::string> got;
    std::uint64_t dropped = 0;
    // Up to the last line sent: one lost with the wait shows without waiting for it.
    while (got.empty() || got.back() != "after") {
      auto in = co_await k->next();
      if (!in) break;
      if (!channels::is_loss_mark(in->frames)) {
        got.push_back(line_text(*in));
        continue;
      }
      for (const auto& d : in->dropped) dropped += d.count;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "late", "after"}));
    EXPECT_EQ(dropped, 0u);
    k->end();
  });
}

TEST(Backlog, PastItsLimitStatusesPassByTheirNumberAndTheNewestShortOnesWithinTheirBytes) {
  // Where the gateway drops, a request's idle status is not lost with the output before it, nor
  // are its last short lines; yet what the backlog holds stays bounded. Each bound holds again
  // once the backlog was back within its limit, not before.
  using channels::Backlog;
  constexpr std::size_t limit = std::size_t{1} << 20;
  Backlog backlog(limit, "test");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(backlog.admit(limit - backlog.bytes()));
    EXPECT_FALSE(backlog.admit(1));
    std::size_t passed = 0;
    while (backlog.admit_status(Backlog::small_message)) ++passed;
    EXPECT_EQ(passed, Backlog::statuses_past);
    EXPECT_EQ(backlog.newest_room(), Backlog::newest_past);
    backlog.admit_newest(Backlog::newest_past - 10);
    EXPECT_EQ(backlog.newest_room(), 10u);
    EXPECT_EQ(backlog.bytes(),
              limit + Backlog::statuses_past * Backlog::small_message + Backlog::newest_past - 10);
    backlog.taken(backlog.bytes() - limit - 1);
    EXPECT_FALSE(backlog.admit_status(Backlog::small_message));
    EXPECT_EQ(backlog.newest_room(), 10u);
    backlog.taken(1);
  }
}

TEST(Backlog, AFullBacklogHasItsReaderWaitForRoomThenDrop) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    channels::Backlog backlog(100, "test");
    EXPECT_TRUE(backlog.admit(80));
    // No room, and nothing relayed meanwhile: the reader gives up at its patience, and the
    // message is dropped.
    EXPECT_FALSE(co_await backlog.room_for(30, std::chrono::milliseconds(50)));
    EXPECT_FALSE(backlog.admit(30));
    // Room made while it waits wakes it at once.
    auto relay = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      backlog.taken(50);
    };
    EXPECT_TRUE(co_await (backlog.room_for(30, std::chrono::seconds(60)) && relay()));
    EXPECT_TRUE(backlog.admit(30));
    EXPECT_EQ(backlog.bytes(), 60u);
  });
}

TEST(Backlog, ItsReaderWaitsPastItsPatienceWhileClientsMakeProgress) {
  // A client that reads slowly frees room seldom: the reader waits as long as something moves
  // downstream, and drops nothing.
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    channels::Backlog backlog(100, "test");
    EXPECT_TRUE(backlog.admit(80));
    const auto patience = std::chrono::milliseconds(100);
    const auto began = std::chrono::steady_clock::now();
    auto slow_client = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 10; ++i) {
        pause.expires_after(patience / 2);
        co_await pause.async_wait(asio::use_awaitable);
        backlog.progressed(std::chrono::steady_clock::now());
      }
      backlog.taken(50);
    };
    EXPECT_TRUE(co_await (backlog.room_for(30, patience) && slow_client()));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4 * patience);
    EXPECT_TRUE(backlog.admit(30));
  });
}

TEST(KernelChannels, ARecordWithoutATextKeyOpensNothing) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    std::vector<json::Value> records;
    records.emplace_back(json::Object{});
    records.emplace_back(json::Object{{"key", 5}});
    records.emplace_back("not an object");
    for (const auto& record : records) {
      auto connected = co_await KernelChannels::connect(record);
      CO_ASSERT_TRUE(!connected.has_value());
      EXPECT_EQ(connected.error().message(), "no key");
    }
  });
}

TEST(KernelChannels, RetriesUntilTheKernelListensAndFailsAtTheDeadline) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing listens on port 0: every attempt is refused until the deadline.
    const ConnectLimits quick{std::chrono::milliseconds(300), std::chrono::milliseconds(200),
                              std::chrono::milliseconds(50)};
    const auto nowhere = record_for({});
    auto refused = co_await KernelChannels::connect(nowhere, quick);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("io error: ")) << refused.error().message();

    // A shell port that starts listening late is connected; then control fails at the deadline.
    Listener late(ex, false);
    auto open_late = [&]() -> asio::awaitable<void> {
      co_await sleep_for(std::chrono::milliseconds(300));
      late.acceptor.listen();
      auto p = co_await late.accept("ROUTER");
      EXPECT_TRUE(p.has_value());
    };
    const ConnectLimits patient{std::chrono::milliseconds(1500), std::chrono::milliseconds(500),
                                std::chrono::milliseconds(50)};
    const auto shell_only = record_for({{"shell", late.port()}});
    auto both = co_await (open_late() && KernelChannels::connect(shell_only, patient));
    CO_ASSERT_TRUE(!both.has_value());
    EXPECT_TRUE(both.error().message().starts_with("io error: ")) << both.error().message();
  });
}

TEST(KernelChannels, AMessageWithAFramePastTheKernelsLimitIsNotSentAndItsChannelStaysUp) {
  // The kernel reads each frame within the 64 MiB cap and ends the whole connection at a larger
  // one: such a message is refused before it is queued, whichever frame it is, and the channel
  // goes on. A frame of exactly the cap goes.
  constexpr std::size_t cap = pellum::wire::frame_cap;
  const std::string big(cap - 1, 'x');  // as a JSON text, one byte past the cap
  run_async([&big](asio::any_io_executor) -> asio::awaitable<void> {
    KernelSide side(co_await asio::this_coro::executor);
    auto& peers = side.peers;
    auto connected = co_await side.connect();
    CO_ASSERT_TRUE(connected.has_value());
    auto channels = connected->channels;
    std::map<std::string, pellum::socket::PeerReader> readers;
    std::vector<pellum::socket::PeerWriter> writers;
    for (std::string name : {"shell", "control", "stdin"}) {
      auto [in, out] = std::move(peers.at(name)).split();
      readers.emplace(name, std::move(in));
      writers.push_back(std::move(out));
    }
    velkin::wire::Session kernel(FakeKernel::key, "kernel");
    velkin::wire::Session client("", "client");

    struct Case {
      std::string channel;
      std::string type;
      std::string part;
      std::size_t size;
    };
    const Case cases[] = {
        {"shell", "execute_request", "content", cap + 1},
        {"control", "kernel_info_request", "metadata", cap + 11},
        {"stdin", "input_reply", "buffer 1", cap + 1},
        {"shell", "comm_msg", "parent header", cap + 12},
    };
    for (const auto& c : cases) {
      auto msg = client.message(c.type, json::Object{});
      if (c.part == "content") msg.content = json::Value(big);
      if (c.part == "metadata") msg.metadata.set("value", big);
      if (c.part == "parent header") msg.parent_header.set("msg_id", big);
      if (c.part == "buffer 1") {
        msg.buffers = {pellum::Bytes::copy(std::string_view("b0")),
                       pellum::Bytes::copy(big + "xx")};
      }
      auto refused = co_await channels->send(c.channel, msg);
      CO_ASSERT_TRUE(!refused.has_value());
      EXPECT_TRUE(refused.error().too_large());
      EXPECT_EQ(refused.error().message(),
                fmt::format("{} not sent: its {} of {} bytes is past the kernel's frame limit of "
                            "64 MiB (67108864 bytes)",
                            c.type, c.part, c.size));
    }

    // Within the cap, and the message after it, each arrive: the connections are up.
    auto arrives = [&](std::string name, std::string id) -> asio::awaitable<void> {
      auto got = co_await readers.at(name).recv();
      CO_ASSERT_TRUE(got.has_value());
      auto* frames = std::get_if<pellum::socket::Message>(&*got);
      CO_ASSERT_TRUE(frames != nullptr);
      auto decoded = kernel.decode(*frames);
      CO_ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(msg_id_of(*decoded), id) << name;
    };
    auto at_cap = client.message("execute_request", json::Value(big.substr(1)));
    at_cap.buffers = {pellum::Bytes::copy(big + "x")};
    CO_ASSERT_TRUE((co_await channels->send("shell", at_cap)).has_value());
    co_await arrives("shell", msg_id_of(at_cap));
    for (std::string name : {"shell", "control", "stdin"}) {
      auto small = client.message("kernel_info_request", json::Object{});
      CO_ASSERT_TRUE((co_await channels->send(name, small)).has_value());
      co_await arrives(name, msg_id_of(small));
    }
  });
}

}  // namespace
}  // namespace tolvar::test_support
