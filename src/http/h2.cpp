#include "http/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/system_error.hpp>
#include <platform/ascii.hpp>

#include "http/body.hpp"

namespace tolvar::http::h2 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Unread request bodies wait in these windows: a handler that never reads its body holds at
// most one stream window of it.
constexpr std::uint32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 16 * 1024 * 1024;
// What the writer gathers from the session before one socket write: large files leave in few
// writes, and a client that reads slowly holds back the next batch.
constexpr std::size_t write_batch = 256 * 1024;
constexpr std::uint32_t max_streams = 100;
// A header block this far over the limit is a flood, not a request: the connection ends.
constexpr std::size_t header_flood = 4 * header_limit;
// An answer given before its request ended: the rest of the request is taken in and dropped,
// so that the client sees the stream end cleanly. Once the client has shown that it read the
// answer (it acknowledged a PING sent after it), the stream is reset (NO_ERROR, as HTTP/2
// provides) after this long or this much more; a reset that reached a client before the
// answer's frames were handled would fail the answer (curl: "Stream error in the HTTP/2 framing
// layer"). A client that never acknowledges is reset after the stall time or the larger bound.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::uint64_t linger_bytes = 8 * 1024 * 1024;
constexpr std::uint64_t linger_bytes_unacknowledged = 8 * linger_bytes;

using AnyStream = std::variant<PlainStream, TlsStream>;
using Strand = asio::strand<asio::any_io_executor>;

class Session;

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Runs a callback's body for nghttp2, whose C callers cannot let an exception pass: a failure
// (an allocation, for one) fails the callback, and with it the connection.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    detail::report(fmt::format("http2: {}", detail::current_exception_text()));
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// One request stream. Lives in the session's table until nghttp2 closes the stream, and in
// its handler task until the handler returns.
class StreamState final : public RequestIo {
 public:
  StreamState(Session& session, std::int32_t id, const Strand& strand)
      : session_(session), id(id), wake_(strand), gone_wake_(strand) {}

  asio::awaitable<boost::system::result<std::string, BodyError>> read_body(
      std::size_t limit) override;
  asio::awaitable<void> hangup() override;
  bool gone() override;

  void notify() {
    wake_.cancel();
    gone_wake_.cancel();
  }
  void progressed() { last_progress = Clock::now(); }
  // Frees what the stream holds for its answer and its body.
  void drop_buffers() {
    response_body = std::string();
    file.reset();
    body.clear();
  }

  Session& session_;
  const std::int32_t id;
  std::string method;
  std::string target;
  std::string authority;
  Headers headers;
  std::optional<std::uint64_t> content_length;
  const Clock::time_point opened = Clock::now();
  Clock::time_point last_progress = opened;
  bool dispatched = false;       // the header block ended and the stream was answered or started
  bool handling = false;         // its handler runs
  std::size_t header_bytes = 0;  // counted as HTTP/2 counts a header list's size
  bool too_large = false;

  std::uint64_t received = 0;  // request body bytes received in all
  detail::BodyBuffer body;     // request body bytes received and not yet handed out
  std::size_t unconsumed = 0;  // received bytes not yet released to the peer's flow control
  bool body_eof = false;       // the peer ended its side of the stream
  bool closed = false;         // nghttp2 closed the stream
  bool reading = false;
  bool taken = false;

  bool reset = false;           // a reset of the stream was submitted
  std::uint64_t held_back = 0;  // bytes over the limit, not yet released to the stream window
  std::string response_body;
  std::shared_ptr<FileBody> file;
  std::uint64_t sent = 0;
  // Answered before the request ended: its rest is dropped, and once the client acknowledged
  // the answer, until this time.
  bool lingering = false;
  std::optional<Clock::time_point> linger_until;
  std::uint64_t lingered = 0;

 private:
  asio::steady_timer wake_;
  asio::steady_timer gone_wake_;  // hangup's, apart from read_body's
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(AnyStream stream, std::shared_ptr<detail::Connection> conn,
          std::shared_ptr<const Handler> handler, SocketAddress peer)
      : stream_(std::move(stream)),
        conn_(std::move(conn)),
        handler_(std::move(handler)),
        peer_(peer),
        write_wake_(conn_->strand),
        clock_(conn_->strand) {}

  ~Session() {
    if (ng_ != nullptr) nghttp2_session_del(ng_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run(beast::flat_buffer initial) {
    if (!init()) co_return;
    conn_->on_drain = [this] { goaway(); };
    conn_->on_close = [this] { close_socket(); };
    if (conn_->draining) goaway();
    auto data = initial.cdata();
    if (data.size() > 0 &&
        nghttp2_session_mem_recv(ng_, static_cast<const std::uint8_t*>(data.data()), data.size()) <
            0) {
      end();
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop() && write_loop() && watch_time());
    conn_->on_drain = nullptr;
    conn_->on_close = nullptr;
    // What the session held for its streams goes now, not when the last handler lets go.
    for (auto& [id, st] : streams_) st->drop_buffers();
    streams_.clear();
  }

  nghttp2_session* ng() { return ng_; }
  [[nodiscard]] const Limits& limits() const { return conn_->limits; }
  [[nodiscard]] bool ended() const { return ended_; }
  void wake() { write_wake_.cancel(); }
  // A stream's deadline came nearer than the clock's next look.
  void rewatch() { clock_.cancel(); }

  // Resets the stream once and frees what it holds; the table lets go of it when nghttp2
  // closes it.
  void reset(StreamState& st, std::uint32_t code) {
    if (!st.reset) {
      st.reset = true;
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, code);
    }
    st.drop_buffers();
    wake();
  }

 private:
  bool init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Bodies are read only when a handler asks: flow control is released as they are read.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&ng_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      ng_ = nullptr;
      return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_limit},
    };
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, connection_window);
    return true;
  }

  void goaway() {
    if (ended_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake();
  }

  void end() {
    ended_ = true;
    wake();
    clock_.cancel();
    for (auto& [id, st] : streams_) st->notify();
  }

  void close_socket() {
    std::visit(
        [](auto& s) {
          boost::system::error_code ignored;
          beast::get_lowest_layer(s).socket().close(ignored);
        },
        stream_);
  }

  [[nodiscard]] bool finished() const {
    return nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0;
  }

  asio::awaitable<void> read_loop() {
    std::vector<std::uint8_t> buf(16384);
    while (!ended_ && !finished()) {
      auto [ec, n] = co_await std::visit(
          [&](auto& s) { return s.async_read_some(asio::buffer(buf), use_tuple); }, stream_);
      if (ec || ended_) break;
      if (nghttp2_session_mem_recv(ng_, buf.data(), n) < 0) break;
      wake();
    }
    end();
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      out.clear();
      while (out.size() < write_batch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) {
          end();
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        // A client that stops reading its answers cannot hold the connection forever.
        lowest().expires_after(limits().stall);
        auto [ec, n] = co_await std::visit(
            [&](auto& s) { return asio::async_write(s, asio::buffer(out), use_tuple); }, stream_);
        lowest().expires_never();
        if (ec) break;
        continue;
      }
      if (ended_ || finished()) break;
      // What was written out is not kept between bursts.
      if (out.capacity() > write_batch) std::string().swap(out);
      write_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await write_wake_.async_wait(use_tuple);
    }
    end();
    close_socket();  // ends the read loop's wait
  }

  PlainStream& lowest() {
    return std::visit([](auto& s) -> PlainStream& { return beast::get_lowest_layer(s); }, stream_);
  }

  // The connection's clocks: streams that stall are reset (a header block that never ends
  // ends the connection), lingering streams are let go, and a connection on which nothing has
  // made progress for the idle time is told GOAWAY. Streams without a running handler that
  // only wait (for a window, for the rest of a header block) count as idle.
  asio::awaitable<void> watch_time() {
    while (!ended_ && !finished()) {
      auto next = check_times(Clock::now());
      clock_.expires_at(next);
      co_await clock_.async_wait(use_tuple);
    }
  }

  // Acts on what is due at `now`; the time of the next look.
  Clock::time_point check_times(Clock::time_point now) {
    const auto stall = limits().stall;
    auto next = now + std::max(limits().idle, stall);
    bool busy = false;
    auto latest = last_activity_;
    std::vector<std::shared_ptr<StreamState>> due;
    for (auto& [id, st] : streams_) {
      latest = std::max(latest, st->last_progress);
      if (st->handling) {
        // The server works on it, or its handler waits for the body, which keeps its own time.
        busy = true;
        continue;
      }
      Clock::time_point deadline;
      if (!st->dispatched) {
        deadline = st->opened + stall;  // a header block must end within the stall time
      } else if (st->linger_until) {
        deadline = std::min(*st->linger_until, st->last_progress + stall);
      } else if (st->lingering) {
        deadline = st->last_progress + stall;
      } else {
        deadline = st->last_progress + stall;
      }
      if (st->reset) continue;
      if (deadline <= now) {
        due.push_back(st);
      } else {
        next = std::min(next, deadline);
      }
    }
    for (auto& st : due) {
      if (!st->dispatched) {
        // Nothing else may pass on the connection until the block ends: it ends instead.
        nghttp2_session_terminate_session(ng_, NGHTTP2_CANCEL);
        goaway_sent_ = true;
      } else {
        reset(*st, st->lingering ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
      }
      st->drop_buffers();
      wake();
    }
    last_activity_ = latest;
    if (busy) {
      last_activity_ = now;
    } else if (!goaway_sent_) {
      auto idle_due = last_activity_ + limits().idle;
      if (idle_due <= now) {
        goaway();
      } else {
        next = std::min(next, idle_due);
      }
    }
    return next;
  }

  std::shared_ptr<StreamState> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Gives back, when the handler returns, the count taken when it was started.
  struct Running {
    Running(Session& s, StreamState& st) : s(s), st(st) {}
    ~Running() {
      --s.running_;
      st.handling = false;
      st.progressed();
      s.rewatch();  // its stream now keeps the session's time
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Session& s;
    StreamState& st;
  };

  static asio::awaitable<void> handle(std::shared_ptr<Session> self,
                                      std::shared_ptr<StreamState> st) {
    Running running(*self, *st);
    Headers headers = std::move(st->headers);
    if (!st->authority.empty() && !headers.contains("host")) headers.add("host", st->authority);
    Request request(st->method, st->target, std::move(headers), self->peer_, Protocol::http2,
                    st.get());
    Response response = co_await detail::call_handler(*self->handler_, request);
    if (self->conn_->answered) self->conn_->answered();
    if (self->ended_ || st->closed || st->reset) co_return;
    self->submit(*st, std::move(response), st->method == "HEAD");
    self->wake();
  }

  void submit(StreamState& st, Response res, bool head) {
    if (res.status < 100 || res.status > 999) res = Response::empty(500);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(res.status));
    std::optional<std::string> given_length;
    for (const auto& [name, value] : res.headers) {
      std::string lower = platform::to_ascii_lower(name);
      // Connection-specific fields are not allowed in HTTP/2.
      if (lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
          lower == "transfer-encoding" || lower == "upgrade") {
        continue;
      }
      if (lower == "content-length") {
        given_length = value;
        continue;
      }
      fields.emplace_back(std::move(lower), value);
    }
    bool bodiless = detail::status_without_body(res.status);
    std::uint64_t length = res.file ? res.file->size : res.body.size();
    if (!bodiless) {
      fields.emplace_back("content-length",
                          head && given_length ? *given_length : std::to_string(length));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                               reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bool with_body = !head && !bodiless && length > 0;
    if (with_body && res.file) {
      st.file = std::move(res.file);
    } else if (with_body) {
      st.response_body = std::move(res.body);
    }
    st.progressed();
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = read_response;
    if (nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(),
                                with_body ? &provider : nullptr) != 0) {
      reset(st, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static ssize_t read_response(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void*) {
    return guarded([&]() -> ssize_t {
      auto* st = static_cast<StreamState*>(source->ptr);
      std::uint64_t total = st->file ? st->file->size : st->response_body.size();
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, total - st->sent));
      if (st->file) {
        long got = detail::read_piece(*st->file, st->sent, reinterpret_cast<char*>(buf), n);
        // Shorter than announced, or unreadable: the stream is reset.
        if (got <= 0 && n > 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        n = static_cast<std::size_t>(got);
      } else {
        std::memcpy(buf, st->response_body.data() + st->sent, n);
      }
      st->sent += n;
      st->progressed();
      if (st->sent == total) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->drop_buffers();
      }
      return static_cast<ssize_t>(n);
    });
  }

  static bool is_request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded([&] {
      auto* self = static_cast<Session*>(user);
      if (!is_request_headers(frame)) return 0;
      auto id = frame->hd.stream_id;
      self->streams_[id] = std::make_shared<StreamState>(*self, id, self->conn_->strand);
      self->rewatch();  // its header block has a deadline of its own
      return 0;
    });
  }

  static int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    return guarded([&] {
      auto* self = static_cast<Session*>(user);
      auto st = self->find(frame->hd.stream_id);
      if (!st) return 0;
      // Bounded as HTTP/1.1 bounds it: nghttp2 limits the frames of a header block, not the
      // size it decodes to (one byte can name a 4 KB table entry).
      st->header_bytes += namelen + valuelen + 32;
      if (st->header_bytes > header_limit) {
        if (!st->too_large) {
          st->too_large = true;
          st->headers = Headers();
        }
        if (st->header_bytes > header_flood &&
            st->header_bytes - (namelen + valuelen + 32) <= header_flood) {
          nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
          self->wake();
        }
        return 0;
      }
      if (!is_request_headers(frame)) return 0;  // trailers are not kept
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        st->method = v;
      } else if (n == ":path") {
        st->target = v;
      } else if (n == ":authority") {
        st->authority = v;
      } else if (!n.empty() && n.front() == ':') {
        // :scheme and :protocol say nothing the handlers use
      } else {
        if (n == "content-length") st->content_length = parse_length(v);
        st->headers.add(std::string(n), std::string(v));
      }
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded([&] {
      auto* self = static_cast<Session*>(user);
      if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        self->answer_acknowledged(frame->ping.opaque_data);
        return 0;
      }
      if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
      auto st = self->find(frame->hd.stream_id);
      if (!st) return 0;
      st->progressed();
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        st->body_eof = true;
        st->notify();
      }
      if (is_request_headers(frame) && !st->dispatched) {
        st->dispatched = true;
        if (st->too_large) {
          self->submit(*st, Response::empty(431), false);
        } else if (self->running_ >= max_streams) {
          // Streams the client reset leave their handlers running: beyond the stream limit,
          // no new ones start until they finish.
          nghttp2_submit_rst_stream(self->ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
        } else {
          ++self->running_;  // counted from here so that a burst in one read is bounded too
          st->handling = true;
          asio::co_spawn(self->conn_->strand, handle(self->shared_from_this(), st), asio::detached);
        }
      }
      return 0;
    });
  }

  static int on_data_chunk_recv(nghttp2_session* ng, std::uint8_t, std::int32_t id,
                                const std::uint8_t* data, std::size_t len, void* user) {
    return guarded([&] {
      auto* self = static_cast<Session*>(user);
      auto st = self->find(id);
      if (!st) {
        nghttp2_session_consume_connection(ng, len);
        return 0;
      }
      st->received += len;
      st->progressed();
      st->notify();
      if (st->lingering) {
        // The answer is out: the rest is dropped, up to a bound, so the client can finish.
        st->lingered += len;
        nghttp2_session_consume(ng, id, len);
        auto bound = st->linger_until ? linger_bytes : linger_bytes_unacknowledged;
        if (st->lingered > bound) self->reset(*st, NGHTTP2_NO_ERROR);
        return 0;
      }
      if (st->body.over_limit()) {
        // Keep the connection's window open for the other streams; this one stays stalled
        // until its answer is out.
        nghttp2_session_consume_connection(ng, len);
        st->held_back += len;
        return 0;
      }
      if (!st->reading) {
        // Kept until a handler asks; the stream window bounds it.
        (void)st->body.append(reinterpret_cast<const char*>(data), len);
        st->unconsumed += len;
        return 0;
      }
      nghttp2_session_consume(ng, id, len);
      (void)st->body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session* ng, std::int32_t id, std::uint32_t, void* user) {
    return guarded([&] {
      auto* self = static_cast<Session*>(user);
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) return 0;
      auto st = it->second;
      self->streams_.erase(it);
      st->closed = true;
      if (st->unconsumed > 0) {
        nghttp2_session_consume_connection(ng, st->unconsumed);
        st->unconsumed = 0;
      }
      st->drop_buffers();
      st->notify();
      self->last_activity_ = Clock::now();
      return 0;
    });
  }

  // Answered before the peer finished sending: what it still sends is taken in and dropped for
  // a while, so that it can end the stream cleanly; some clients take a reset after an answer
  // as a failure of the answer.
  static int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    return guarded([&] {
      auto* self = static_cast<Session*>(user);
      if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
      }
      auto st = self->find(frame->hd.stream_id);
      if (!st || st->body_eof || st->lingering) return 0;
      st->lingering = true;
      // Frames are handled in order: the PING's acknowledgement says the answer was read.
      std::array<std::uint8_t, 8> opaque{};
      auto id = static_cast<std::uint32_t>(st->id);
      for (std::size_t i = 0; i < 4; ++i) opaque[i] = static_cast<std::uint8_t>(id >> (8 * i));
      nghttp2_submit_ping(ng, NGHTTP2_FLAG_NONE, opaque.data());
      st->body.clear();
      if (st->unconsumed > 0) nghttp2_session_consume(ng, st->id, st->unconsumed);
      if (st->held_back > 0) nghttp2_session_consume_stream(ng, st->id, st->held_back);
      st->unconsumed = 0;
      st->held_back = 0;
      self->rewatch();
      return 0;
    });
  }

  // The acknowledgement of the PING sent after an early answer: the stream may now be reset.
  void answer_acknowledged(const std::uint8_t* opaque) {
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < 4; ++i) id |= static_cast<std::uint32_t>(opaque[i]) << (8 * i);
    auto st = find(static_cast<std::int32_t>(id));
    if (!st || !st->lingering || st->linger_until) return;
    st->linger_until = Clock::now() + linger_time;
    rewatch();
  }

  AnyStream stream_;
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<const Handler> handler_;
  SocketAddress peer_;
  nghttp2_session* ng_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  asio::steady_timer write_wake_;
  asio::steady_timer clock_;
  Clock::time_point last_activity_ = Clock::now();  // the last progress of any stream
  std::size_t running_ = 0;                         // handlers not yet returned
  bool ended_ = false;
  bool goaway_sent_ = false;
};

asio::awaitable<boost::system::result<std::string, BodyError>> StreamState::read_body(
    std::size_t max) {
  if (taken) co_return BodyError(BodyError::Code::already_read);
  taken = true;
  body.set_limit(max);  // bytes taken in before the limit was known count against it now
  if (content_length && *content_length > max) {
    body.clear();
    co_return BodyError(BodyError::Code::length_limit);
  }
  if (content_length) body.expect(*content_length);
  reading = true;
  if (unconsumed > 0 && !closed && !session_.ended()) {
    nghttp2_session_consume(session_.ng(), id, unconsumed);
    unconsumed = 0;
    session_.wake();
  }
  // The body keeps its pace or the stream is given up: no byte for the stall time, or too few
  // for the time since the handler asked.
  auto start = Clock::now();
  while (!body.over_limit() && !body_eof && !closed && !session_.ended()) {
    auto seen = received;
    auto deadline = detail::body_deadline(session_.limits(), start, body.size());
    wake_.expires_at(deadline);
    auto [ec] = co_await wake_.async_wait(use_tuple);
    if (!ec && received == seen && !body.over_limit() && !body_eof && !closed &&
        !session_.ended() && Clock::now() >= deadline) {
      session_.reset(*this, NGHTTP2_CANCEL);
      co_return BodyError(BodyError::Code::read_failed, "timed out");
    }
  }
  if (body.over_limit()) co_return BodyError(BodyError::Code::length_limit);
  if (!body_eof) {
    body.clear();
    co_return BodyError(BodyError::Code::read_failed,
                        session_.ended() ? "connection closed" : "stream reset by peer");
  }
  co_return body.take();
}

bool StreamState::gone() {
  return closed || session_.ended();
}

asio::awaitable<void> StreamState::hangup() {
  // While the handler runs, the stream closes only when the client resets it.
  while (!closed && !session_.ended()) {
    gone_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await gone_wake_.async_wait(use_tuple);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace

asio::awaitable<void> serve(PlainStream stream, beast::flat_buffer initial,
                            std::shared_ptr<detail::Connection> conn,
                            std::shared_ptr<const Handler> handler, SocketAddress peer) {
  auto session = std::make_shared<Session>(AnyStream(std::in_place_index<0>, std::move(stream)),
                                           std::move(conn), std::move(handler), peer);
  co_await session->run(std::move(initial));
}

asio::awaitable<void> serve(TlsStream stream, beast::flat_buffer initial,
                            std::shared_ptr<detail::Connection> conn,
                            std::shared_ptr<const Handler> handler, SocketAddress peer) {
  auto session = std::make_shared<Session>(AnyStream(std::in_place_index<1>, std::move(stream)),
                                           std::move(conn), std::move(handler), peer);
  co_await session->run(std::move(initial));
}

}  // namespace tolvar::http::h2
