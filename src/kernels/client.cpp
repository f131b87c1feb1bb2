#include "kernels/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/timed.hpp>
#include <platform/uuid.hpp>

#include "http/upgrade.hpp"
#include "kernels/mux.hpp"
#include "kernels/registry.hpp"

namespace tolvar::kernels {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Kernel messages can be large (images, tables); the WebSocket layer's own default is 16 MiB.
constexpr std::size_t read_message_max = 64 * 1024 * 1024;
// Why a larger message ends its connection: the reason of the close frame (at most 123 bytes).
constexpr std::string_view too_big_reason =
    "message too big: a message holds at most 64 MiB (67108864 bytes)";
static_assert(read_message_max == 67108864, "the reason names the bound");
// A read buffer grown past this by one large message is given back once that message is done.
constexpr std::size_t kept_read_buffer = 1024 * 1024;

using Request = beast::http::request<beast::http::empty_body>;
using boost::system::error_code;

// Where the session's batches go: the plain socket itself (its stream's time limits are not
// used here), or the TLS stream.
asio::ip::tcp::socket& raw(http::PlainStream& stream) {
  return stream.socket();
}
http::TlsStream& raw(http::TlsStream& stream) {
  return stream;
}

// Follows the frame headers of what the client sends, as it comes: a message whose frames say it
// is past `read_message_max` is known at its first header that does, before its bytes arrive
// (the WebSocket layer, left unbounded, would wait for them), and the client's close frame is
// known while the rest of such a message is read past.
class FrameWatch {
 public:
  void feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (remain_ > 0) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, n));
        p += k;
        n -= k;
        remain_ -= k;
        if (remain_ == 0 && in_close_) closed_ = true;
        continue;
      }
      head_[have_++] = *p++;
      --n;
      if (have_ < 2) continue;
      const unsigned short_length = head_[1] & 0x7F;
      const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
      const std::size_t need = 2 + extended + ((head_[1] & 0x80) != 0 ? 4 : 0);
      if (have_ < need) continue;
      std::uint64_t length = short_length;
      if (extended > 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | head_[2 + i];
      }
      have_ = 0;
      remain_ = length;
      const unsigned opcode = head_[0] & 0x0F;
      in_close_ = opcode == 0x8;
      if (in_close_ && length == 0) closed_ = true;
      if ((opcode & 0x8) != 0) continue;  // control frames stand apart from messages
      if (opcode != 0) message_ = 0;      // a new message; 0 continues the one begun
      if (length > read_message_max - message_) {
        too_big_ = true;
      } else {
        message_ += length;
      }
    }
  }
  [[nodiscard]] bool too_big() const { return too_big_; }
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  std::array<std::uint8_t, 14> head_{};
  std::size_t have_ = 0;
  std::uint64_t remain_ = 0;   // payload bytes of the current frame still to come
  std::uint64_t message_ = 0;  // payload bytes of the current message so far
  bool in_close_ = false;
  bool closed_ = false;
  bool too_big_ = false;
};

// The connection under the WebSocket layer. The layer itself (handshake, reading, control
// frames) writes through `async_write_some`; the session writes its data frames in batches
// through `write`. Whole writes pass one at a time, so frames never interleave: a control frame
// the layer sends while a batch is on its way is copied and goes right after it. Used only on
// the connection's strand.
template <class Next>
class SerialWrites {
 public:
  using executor_type = typename Next::executor_type;

  explicit SerialWrites(Next next)
      : next_(std::move(next)), deferred_sent_(next_.get_executor(), Timer::time_point::max()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }

  // The WebSocket layer's reads, watched: once a message is past the bound, reading fails for
  // the layer (the session reads past the rest itself through `drain`).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        LayerRead<Buffers>{this, buffers}, token, next_);
  }

  [[nodiscard]] bool too_big() const noexcept { return watch_.too_big(); }

  // Reads and drops what the client sends until its close frame has come or its stream ends.
  awaitable<void> drain() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!watch_.closed()) {
      auto [ec, n] = co_await raw(next_).async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return;
      watch_.feed(buffer.data(), n);
    }
  }

  // The WebSocket layer's writes: written whole, or, while a batch is on its way, copied to go
  // right after it (and reported written when they are).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        LayerWrite<Buffers>{this, buffers}, token, next_);
  }

  // The session's batch: waits while a write of the layer is on its way, then writes
  // `buffers` whole, then what the layer sent meanwhile.
  awaitable<error_code> write(const std::vector<asio::const_buffer>& buffers) {
    while (layer_writing_) co_await layer_done_.notified();
    batch_writing_ = true;
    // However the batch ends (written, failed, cancelled, or its task dropped on the way), the
    // layer's writes that wait for it learn then whether their bytes went out.
    struct Done {
      SerialWrites& io;
      error_code ec = asio::error::operation_aborted;
      bool finished = false;
      ~Done() {
        if (!finished) io.broken_ = true;
        io.batch_done(ec);
      }
    } done{*this};
    auto& out = raw(next_);
    auto [ec, n] = co_await asio::async_write(out, buffers, use_tuple);
    if (n != asio::buffer_size(buffers)) broken_ = true;
    while (!ec && !deferred_.empty()) {
      std::string control;
      control.swap(deferred_);
      auto [cec, cn] = co_await asio::async_write(out, asio::buffer(control), use_tuple);
      if (cn != control.size()) broken_ = true;
      ec = cec;
    }
    done.ec = ec;
    done.finished = true;
    co_return ec;
  }

  // Returns once no batch is on its way.
  awaitable<void> between_batches() {
    while (batch_writing_) co_await batch_written_.notified();
  }

  // Whether a write was abandoned half done: nothing more can go out on the connection then.
  [[nodiscard]] bool broken() const noexcept { return broken_ || batch_writing_; }

 private:
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>, executor_type>;

  void batch_done(error_code ec) {
    batch_writing_ = false;
    if (ec) {
      // What the layer left with the batch cannot follow a batch that did not go out whole.
      if (!deferred_.empty()) broken_ = true;
      deferred_.clear();
    }
    deferred_error_ = ec;
    deferred_sent_.cancel();
    batch_written_.notify_one();
  }

  template <class Buffers>
  struct LayerRead {
    SerialWrites* io;
    Buffers buffers;
    enum class State { start, refused, read } state = State::start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case State::start:
          if (io->watch_.too_big()) {
            state = State::refused;
            asio::post(io->next_.get_executor(), std::move(self));
            return;
          }
          state = State::read;
          io->next_.async_read_some(buffers, std::move(self));
          return;
        case State::refused:
          self.complete(asio::error::message_size, 0);
          return;
        case State::read: {
          std::size_t left = n;
          for (auto b : beast::buffers_range_ref(buffers)) {
            const std::size_t k = std::min(left, b.size());
            io->watch_.feed(static_cast<const std::uint8_t*>(b.data()), k);
            left -= k;
            if (left == 0) break;
          }
          self.complete(ec, n);
          return;
        }
      }
    }
  };

  template <class Buffers>
  struct LayerWrite {
    SerialWrites* io;
    Buffers buffers;
    enum class State { start, written, deferred } state = State::start;
    std::size_t size = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case State::start:
          if (io->batch_writing_) {
            for (auto b : beast::buffers_range_ref(buffers)) {
              io->deferred_.append(static_cast<const char*>(b.data()), b.size());
              size += b.size();
            }
            // Done once the batch has written it too: the layer may shut the connection
            // down next (its answer to a close frame), which must not overtake these bytes.
            state = State::deferred;
            io->deferred_sent_.async_wait(std::move(self));
            return;
          }
          io->layer_writing_ = true;
          state = State::written;
          asio::async_write(io->next_, buffers, std::move(self));
          return;
        case State::written:
          io->layer_writing_ = false;
          io->layer_done_.notify_one();
          self.complete(ec, n);
          return;
        case State::deferred:
          self.complete(io->deferred_error_, io->deferred_error_ ? 0 : size);
          return;
      }
    }
  };

  Next next_;
  bool batch_writing_ = false;
  bool layer_writing_ = false;
  bool broken_ = false;
  platform::async::Notify layer_done_;
  platform::async::Notify batch_written_;
  FrameWatch watch_;
  std::string deferred_;  // control frames waiting for the batch on its way
  Timer deferred_sent_;   // cancelled when the batch they wait for is done
  error_code deferred_error_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, SerialWrites<Next>& io, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, io.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, SerialWrites<Next>& io, error_code& ec) {
  using websocket::teardown;
  teardown(role, io.next_layer(), ec);
}

template <class Stream>
using WebSocket = websocket::stream<SerialWrites<Stream>>;

// One write's worth of queued frames, framed as the server sends them (final, unmasked, no
// extensions). Small frames are copied together into one buffer; large ones are written from
// the shared frame itself. The buffers are kept from batch to batch: no allocation per frame.
class Batch {
 public:
  static constexpr std::size_t max_frames = 512;
  static constexpr std::size_t copied_max = 2048;  // larger frames are not copied
  static constexpr std::size_t copied_bytes = 64 * 1024;
  // The frames' bytes one write takes at most (a larger frame goes alone): what the queue holds
  // is given back to it write by write, so that its producer, waiting for room, refills it while
  // the rest goes out; and a reply waits behind no more than this for a slow client.
  static constexpr std::size_t max_bytes = std::size_t{256} << 10;

  [[nodiscard]] bool full() const noexcept {
    return frames_ >= max_frames || copied_.size() >= copied_bytes || bytes_ >= max_bytes;
  }
  [[nodiscard]] bool empty() const noexcept { return frames_ == 0; }
  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }
  // The frames' own bytes, as the queue counted them.
  [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

  void add(session::Frame frame) {
    ++frames_;
    std::array<char, 10> head;
    const std::size_t size = frame.data.size();
    bytes_ += size;
    std::size_t n = 2;
    head[0] = static_cast<char>(0x80 | (frame.binary ? 0x2 : 0x1));
    if (size < 126) {
      head[1] = static_cast<char>(size);
    } else if (size <= 0xFFFF) {
      head[1] = 126;
      head[2] = static_cast<char>(size >> 8);
      head[3] = static_cast<char>(size);
      n = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(size >> (56 - 8 * i));
      n = 10;
    }
    copy(std::string_view(head.data(), n));
    if (size <= copied_max) {
      copy(frame.data.view());
    } else {
      pieces_.push_back({shared_.size(), size, true});
      shared_.push_back(std::move(frame));
    }
  }

  // The buffers to write, in order; valid until clear().
  [[nodiscard]] const std::vector<asio::const_buffer>& buffers() {
    buffers_.clear();
    for (const auto& p : pieces_) {
      if (p.shared) {
        const auto& data = shared_[p.at].data;
        buffers_.emplace_back(data.data(), data.size());
      } else {
        buffers_.emplace_back(copied_.data() + p.at, p.size);
      }
    }
    return buffers_;
  }

  void clear() {
    frames_ = 0;
    bytes_ = 0;
    copied_.clear();
    shared_.clear();
    pieces_.clear();
  }

 private:
  struct Piece {
    std::size_t at;  // an offset in copied_, or an index in shared_
    std::size_t size;
    bool shared;
  };

  void copy(std::string_view bytes) {
    if (!pieces_.empty() && !pieces_.back().shared) {
      pieces_.back().size += bytes.size();
    } else {
      pieces_.push_back({copied_.size(), bytes.size(), false});
    }
    copied_.append(bytes);
  }

  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  std::string copied_;
  std::vector<session::Frame> shared_;
  std::vector<Piece> pieces_;
  std::vector<asio::const_buffer> buffers_;
};

// Writes the client's queued frames in order until the queue ends, the gateway ends the
// connection or a write fails: what is queued when the writer wakes goes out together, in as few
// system calls as the batch allows. A connection the gateway ends stops between two batches, so
// that its close frame can follow.
template <class Stream>
awaitable<void> write_frames(WebSocket<Stream>& ws,
                             platform::async::Receiver<session::Frame>& frames,
                             mux::ClientQueue& queue) {
  Batch batch;
  // An empty frame only wakes the writer for a reply, which goes ahead of the queue's frames.
  // What a restart let go counts as written, unwritten.
  std::size_t let_go = 0;
  std::size_t let_go_bytes = 0;
  auto add = [&](session::Frame frame) {
    if (frame.data.empty()) return;
    if (queue.pass()) {
      batch.add(std::move(frame));
    } else {
      ++let_go;
      let_go_bytes += frame.data.size();
    }
  };
  for (;;) {
    auto first = co_await frames.receive();
    if (!first || queue.ending() != mux::Ending::none) co_return;
    for (auto& reply : queue.take_replies()) batch.add(std::move(reply));
    add(std::move(*first));
    while (!batch.full()) {
      auto more = frames.try_receive();
      if (!more.value) break;
      add(std::move(*more.value));
    }
    // A reply put after the first look may have had its wake-up taken just above: it goes now,
    // or it would wait for whatever the kernel sends next.
    for (auto& reply : queue.take_replies()) batch.add(std::move(reply));
    if (let_go != 0) {
      queue.written(std::exchange(let_go, 0), std::exchange(let_go_bytes, 0));
    }
    if (batch.empty()) continue;
    auto ec = co_await ws.next_layer().write(batch.buffers());
    queue.written(batch.frames(), batch.bytes());
    batch.clear();
    if (ec) co_return;
  }
}

// How long a connection the gateway ends gives its writer to finish the batch on its way, and
// then its close frame to go out.
constexpr auto ending_grace = std::chrono::seconds(10);

// Hands every data frame the client sends to the kernel; a frame that cannot be read or sent
// is reported and dropped, and the connection stays. Ends at the client's close, the end of the
// stream or a read error, or at a message past `read_message_max` (`too_big` is then set).
template <class Stream>
awaitable<void> read_frames(WebSocket<Stream>& ws, mux::KernelMux& mux,
                            const std::string& session_id, bool& too_big) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) {
      if (ws.next_layer().too_big()) {
        too_big = true;
        // Ending the reader stops the writer: between two batches, so that the close frame can
        // follow them.
        (void)co_await platform::async::within(ws.next_layer().between_batches(), ending_grace);
      }
      co_return;
    }
    const auto data = buffer.cdata();
    const std::string_view frame(static_cast<const char*>(data.data()), data.size());
    auto handled = co_await mux.handle_frame(session_id, !ws.got_text(), frame);
    if (!handled) {
      fmt::print(stderr, "dropped frame from {}: {}\n", session_id, handled.error().message());
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kept_read_buffer) buffer.shrink_to_fit();
  }
}

// What a client's socket may hold that the system has not sent yet.
constexpr std::size_t unsent_bytes = 128 * 1024;

// How long the client of a message past the bound is given to send the rest and its close.
constexpr auto closing_grace = std::chrono::seconds(60);
// How often a connection looks whether its client still takes what waits for it.
constexpr auto stall_look = std::chrono::seconds(1);

// Ends the connection of a client that is gone: it has taken nothing for its gone cut while frames
// waited for it. Once the gateway ended the connection, for that or another reason, detaches it at
// once (it takes no more frames), and returns `ending_grace` later: a writer stuck on a client that
// reads nothing is given up then.
awaitable<void> overflowed(mux::KernelMux& mux, const std::string& session_id,
                           std::shared_ptr<mux::ClientQueue> queue) {
  while (!co_await platform::async::within(queue->overflowed(), stall_look)) {
    (void)queue->gone(mux::ClientQueue::Clock::now());
  }
  mux.detach(session_id, queue);
  asio::steady_timer grace(co_await asio::this_coro::executor, ending_grace);
  co_await grace.async_wait(asio::use_awaitable);
}

// A close frame with a reason under 124 bytes.
std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string frame;
  frame.push_back(static_cast<char>(0x88));               // final, close
  frame.push_back(static_cast<char>(2 + reason.size()));  // under 126: one length byte
  frame.push_back(static_cast<char>(code >> 8));
  frame.push_back(static_cast<char>(code & 0xFF));
  frame.append(reason);
  return frame;
}

// The close frame of a connection the gateway ends: 1008 when the client could not keep up,
// 1001 (going away) otherwise, with a short reason.
std::string close_frame(mux::Ending why) {
  if (mux::cut_off(why)) return close_frame(1008, "outgoing queue overflowed");
  if (why == mux::Ending::replaced) {
    return close_frame(1001, "replaced by a newer connection of this session");
  }
  return close_frame(1001, "kernel shut down");
}

// The system probes a connection idle for a minute and ends it after six unanswered probes,
// ten seconds apart.
void keep_alive_probes(int socket) {
  const int on = 1;
  const int idle = 60;
  const int interval = 10;
  const int count = 6;
  (void)::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

template <class Stream>
awaitable<void> serve(std::shared_ptr<void> lease, Stream stream, Request request,
                      std::shared_ptr<registry::GatewayKernel> kernel, std::string session_id) {
  (void)lease;  // let go with the queue and the kernel, which may be the last to hold them
  auto& mux = *kernel->mux();
  auto made = mux.make_queue();
  std::shared_ptr<mux::ClientQueue> queue = std::move(made.first);
  // Attached before the handshake is answered: once its handshake is done, a client misses
  // nothing the kernel broadcasts.
  mux.attach(session_id, queue);
  const int socket = beast::get_lowest_layer(stream).socket().native_handle();
  try {
    WebSocket<Stream> ws(std::move(stream));
    // The queue looks at the socket to tell a client that stopped reading from a writer that has
    // not run yet; it stops before the socket closes with `ws`.
    struct Unwatch {
      mux::ClientQueue& queue;
      ~Unwatch() { queue.watch_socket(-1); }
    } unwatch{*queue};
    // No idle limit on what the client sends: one that only listens, however long, is gone only
    // when it takes nothing while frames wait for it (the queue's rule, which counts what it
    // takes), and pings would wait behind the output on its way. A vanished client with nothing
    // waiting is found by the system's keep-alive probes, which a live peer answers however
    // slowly it reads.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    keep_alive_probes(socket);
    ws.read_message_max(0);  // bounded by the frame watch of `SerialWrites`
    auto [ec] = co_await ws.async_accept(request, use_tuple);
    if (!ec) {
      queue->watch_socket(socket);
      // The system holds little of what the client has not taken yet, so that a reply queued
      // for it is not stuck behind megabytes in the socket: the rest waits in the queue, which
      // replies pass.
      const int unsent_max = static_cast<int>(unsent_bytes);
      (void)::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_max, sizeof unsent_max);
      // The first of the three to end ends the connection; the others are cancelled and awaited
      // before the stream goes.
      auto ex = co_await asio::this_coro::executor;
      bool too_big = false;
      auto ended =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, read_frames(ws, mux, session_id, too_big), asio::deferred),
              asio::co_spawn(ex, write_frames(ws, made.second, *queue), asio::deferred),
              asio::co_spawn(ex, overflowed(mux, session_id, queue), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)ended;
      // Ended by the gateway: the client is told why, unless the connection is past writing.
      const mux::Ending why = queue->ending();
      if (mux::cut_off(why)) {
        fmt::print(stderr, "kernel {}: client {} cut off: {}\n", mux.kernel_id(), session_id,
                   queue->cut_reason());
      }
      if (too_big) {
        fmt::print(stderr, "dropped frame from {}: {}\n", session_id, too_big_reason);
        // It takes nothing more meanwhile.
        mux.detach(session_id, queue);
        // The rest of the message is read past until the client's close, so that the client,
        // still sending it, takes the close frame rather than a reset.
        if (!ws.next_layer().broken()) {
          const std::string frame = close_frame(1009, too_big_reason);
          const std::vector<asio::const_buffer> buffers{asio::buffer(frame)};
          if (co_await platform::async::within(ws.next_layer().write(buffers), ending_grace)) {
            (void)co_await platform::async::within(ws.next_layer().drain(), closing_grace);
          }
        }
      } else if (why != mux::Ending::none && !ws.next_layer().broken()) {
        const std::string frame = close_frame(why);
        const std::vector<asio::const_buffer> buffers{asio::buffer(frame)};
        (void)co_await platform::async::within(ws.next_layer().write(buffers), ending_grace);
      }
    }
  } catch (const std::exception&) {
    // A failure ends this connection only.
  }
  mux.detach(session_id, queue);
}

}  // namespace

void start_kernel_client(std::unique_ptr<http::Upgrade> upgrade,
                         std::shared_ptr<registry::GatewayKernel> kernel,
                         std::optional<std::string> session_id) {
  std::string id = session_id ? std::move(*session_id) : platform::uuid_v4_hex();
  std::visit(
      [&](auto& stream) {
        using Stream = std::decay_t<decltype(stream)>;
        // The connection's own strand: the reader, the writer and the overflow wait race there.
        auto ex = stream.get_executor();
        asio::co_spawn(ex,
                       serve<Stream>(std::move(upgrade->lease), std::move(stream),
                                     std::move(upgrade->request), std::move(kernel), std::move(id)),
                       asio::detached);
      },
      upgrade->stream);
}

}  // namespace tolvar::kernels
