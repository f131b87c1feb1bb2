#include "terminals/channel.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/task.hpp>
#include <platform/json.hpp>

#include "http/server.hpp"
#include "http/upgrade.hpp"
#include "terminals/term.hpp"

namespace tolvar::term {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = platform::json;
using tessik::session::PtyCore;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How much of one client's input may wait for a child that does not read it before the client's
// frames are no longer read: enough for any paste, while a flood meets back-pressure.
constexpr std::size_t input_backlog = 4 * 1024 * 1024;
// Output that kept coming while a frame went out, or that follows a gathered frame within the
// moment, waits until a moment has passed since that frame, unless this much is pending: a flood
// the pty's reader outpaces is published a few KiB at a time, and a frame for each would cost
// this loop and every client a wake-up per piece. The first output after a quiet spell (a key's
// echo) still goes out at once; the ring holds far more than a moment's output.
constexpr std::size_t gather_bytes = 64 * 1024;
constexpr auto gather_time = std::chrono::milliseconds(1);

template <class Stream>
using WebSocket = websocket::stream<Stream>;

std::string control(json::Object message) {
  return json::to_string(json::Value(std::move(message)));
}

std::string setup_message(const std::string& name) {
  json::Object m;
  m.push_back("type", "setup");
  m.push_back("name", name);
  return control(std::move(m));
}

std::string gap_message(std::uint64_t bytes) {
  json::Object m;
  m.push_back("type", "gap");
  m.push_back("bytes", bytes);
  return control(std::move(m));
}

std::string eof_message(std::optional<std::int32_t> code) {
  json::Object m;
  m.push_back("type", "eof");
  m.push_back("code", code ? json::Value(*code) : json::Value(nullptr));
  return control(std::move(m));
}

template <class Stream, class Buffers>
asio::awaitable<bool> send_buffers(WebSocket<Stream>& ws, bool text, const Buffers& buffers) {
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(buffers, use_tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> send(WebSocket<Stream>& ws, bool text, std::string_view bytes) {
  co_return co_await send_buffers(ws, text, asio::buffer(bytes.data(), bytes.size()));
}

// Output goes out as one frame written straight from the ring's blocks.
template <class Stream>
asio::awaitable<bool> send_output(WebSocket<Stream>& ws,
                                  const std::vector<tessik::ring::Piece>& pieces) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const auto& p : pieces) buffers.emplace_back(p.bytes.data(), p.bytes.size());
  co_return co_await send_buffers(ws, false, buffers);
}

// The only writer of the socket after "setup": the ring from its oldest kept byte, then live
// output as the activity wakes it, all that is pending in one frame per pass; "gap" when this
// client fell behind the ring; "eof" once the output has ended and all of it was sent.
template <class Stream>
asio::awaitable<void> pump(std::shared_ptr<WebSocket<Stream>> ws,
                           std::shared_ptr<TermSession> session) {
  Activity activity = session->activity();
  const PtyCore& pty = session->pty();
  std::uint64_t position = pty.start();
  asio::steady_timer gather(co_await asio::this_coro::executor);
  bool streaming = false;  // the last pass sent output without waiting for the child
  bool flooding = false;   // the last frame was gathered or full
  auto last_frame = std::chrono::steady_clock::time_point();
  for (;;) {
    // The bytes and the end in one step: output pushed just before the end is in `pieces`.
    tessik::session::Pending pending = pty.read_pending(position);
    const auto gathered_until = last_frame + gather_time;
    const bool gathering = (streaming || flooding) && pending.alive && pending.size > 0 &&
                           pending.size < gather_bytes &&
                           std::chrono::steady_clock::now() < gathered_until;
    if (gathering) {
      gather.expires_at(gathered_until);
      auto [ec] = co_await gather.async_wait(use_tuple);
      if (ec) co_return;
      pending = pty.read_pending(position);
    }
    position = pending.next;
    if (pending.missed > 0) {
      const bool sent = co_await send(*ws, true, gap_message(pending.missed));
      if (!sent) co_return;
    }
    if (pending.size > 0) {
      const bool sent = co_await send_output(*ws, pending.pieces);
      if (!sent) co_return;
      streaming = true;
      flooding = gathering || pending.size >= gather_bytes;
      last_frame = std::chrono::steady_clock::now();
      continue;
    }
    streaming = false;
    if (!pending.alive) {
      (void)co_await send(*ws, true, eof_message(pending.exit_code));
      co_return;
    }
    const auto changed = co_await activity.changed();
    if (changed == platform::async::WatchResult::closed) co_return;  // the pty is gone
  }
}

// Hands input to the pty, which never blocks: what it cannot write at once goes to the
// session's writer thread, and the receiver answers once that is written or dropped. None when
// all was written at once.
std::optional<platform::async::OneshotReceiver<bool>> write_input(PtyCore& pty,
                                                                  std::string_view bytes) {
  auto [tx, rx] = platform::async::oneshot<bool>();
  auto done = std::make_shared<platform::async::OneshotSender<bool>>(std::move(tx));
  if (pty.write(bytes, [done] { done->send(true); })) return std::nullopt;
  return std::move(rx);
}

std::string_view view(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The reading task: the handshake, "setup", then the client's frames until the connection
// ends; then the pump goes too. Input reaches the terminal in the order sent (the pty's writer
// keeps it in order); a client whose input the child leaves unread keeps being read, so it
// is still answered and its leaving noticed, until input_backlog bytes wait.
template <class Stream>
asio::awaitable<void> client_session(std::shared_ptr<void> lease,
                                     std::shared_ptr<WebSocket<Stream>> ws,
                                     beast::http::request<beast::http::empty_body> request,
                                     std::shared_ptr<TermSession> session) {
  (void)lease;  // let go once the session has ended
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  // A client that vanished without closing is noticed by its missing answers to pings.
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  // All pending output goes out as one frame.
  ws->auto_fragment(false);
  auto [accept_ec] = co_await ws->async_accept(request, use_tuple);
  if (accept_ec) co_return;
  const bool set_up = co_await send(*ws, true, setup_message(session->name()));
  if (!set_up) co_return;

  auto output = platform::async::spawn_task(ws->get_executor(), pump<Stream>(ws, session));
  PtyCore& pty = session->pty();
  beast::flat_buffer buffer;
  std::size_t waiting = 0;  // bytes handed to the pty's writer since it last caught up
  std::optional<platform::async::OneshotReceiver<bool>> latest;  // the last of them written
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    if (ec) break;
    if (ws->got_binary()) {
      auto queued = write_input(pty, view(buffer));
      if (!queued) {
        waiting = 0;  // written at once: nothing was waiting before it either
      } else {
        waiting += buffer.size();
        latest = std::move(queued);
      }
      if (waiting > input_backlog) {
        (void)co_await latest->receive();
        waiting = 0;
      }
    } else if (auto size = set_size_of(view(buffer))) {
      pty.resize(size->rows, size->cols);
    }
    buffer.consume(buffer.size());
  }
  output.abort();
  // A write the abort could not stop ends with the socket.
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
  (void)co_await output.join();
}

template <class Stream>
void start(Stream& stream, beast::http::request<beast::http::empty_body> request,
           std::shared_ptr<TermSession> session, std::shared_ptr<void> lease) {
  auto ws = std::make_shared<WebSocket<Stream>>(std::move(stream));
  auto executor = ws->get_executor();
  asio::co_spawn(executor,
                 client_session<Stream>(std::move(lease), std::move(ws), std::move(request),
                                        std::move(session)),
                 asio::detached);
}

bool plain_integer(const json::Number& n) {
  std::string_view text = n.text();
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> dimension(const json::Object& message, std::string_view key) {
  const json::Value* value = message.find(key);
  const json::Number* number = value != nullptr ? value->if_number() : nullptr;
  if (number == nullptr || !plain_integer(*number)) return std::nullopt;
  auto wide = number->as_uint64();
  if (!wide) return std::nullopt;
  return static_cast<std::uint16_t>(*wide & 0xffff);
}

}  // namespace

std::optional<WindowSize> set_size_of(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Object* message = parsed->if_object();
  if (message == nullptr) return std::nullopt;
  const json::Value* type = message->find("type");
  if (type == nullptr || type->as_string() != std::optional<std::string_view>("set_size")) {
    return std::nullopt;
  }
  auto rows = dimension(*message, "rows");
  auto cols = dimension(*message, "cols");
  if (!rows || !cols) return std::nullopt;
  return WindowSize{*rows, *cols};
}

bool serve_channel(http::Request& request, std::shared_ptr<TermSession> session) {
  auto upgrade = request.take_upgrade();
  if (!upgrade) return false;
  std::visit(
      [&](auto& stream) {
        start(stream, std::move(upgrade->request), std::move(session), std::move(upgrade->lease));
      },
      upgrade->stream);
  return true;
}

}  // namespace tolvar::term
