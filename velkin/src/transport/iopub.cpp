// The iopub publisher (XPUB) and the heartbeat echo (REP).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <pellum/socket.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>
#include <platform/fd.hpp>
#include <platform/unicode.hpp>

#include "transport/detail.hpp"
#include "velkin/transport.hpp"

namespace velkin::transport {

namespace {

namespace json = platform::json;
using platform::async::TaskHandle;
using Clock = std::chrono::steady_clock;

// The kernel's `struct tcp_info` as far as its count of acknowledged bytes (Linux 4.1 on); the C
// library's declaration stops short of it.
struct TcpInfoBytes {
  struct tcp_info base;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(TcpInfoBytes, bytes_acked) == 120);

// Bytes of this connection the peer has taken, or 0 where the system does not tell.
std::uint64_t bytes_acked(int fd) {
  if (fd < 0) return 0;
  TcpInfoBytes info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  if (len < sizeof info) return 0;
  return info.bytes_acked;
}

// One subscriber's connection: its two tasks, and what tells how far its peer has read.
struct Link {
  explicit Link(platform::Fd f) : fd(std::move(f)) {}
  platform::Fd fd;                        // a duplicate of the connection's descriptor
  std::atomic<std::uint64_t> written{0};  // bytes of the messages written whole
  std::mutex mu;
  TaskHandle reader;  // guarded by mu
  TaskHandle writer;  // guarded by mu

  // Grows while the peer takes bytes: what the peer's side acknowledged, and (where the system
  // does not tell that) the messages written whole.
  std::uint64_t progress() const {
    return written.load(std::memory_order_relaxed) + bytes_acked(fd.get());
  }
  // Ends both tasks; the connection closes when they have let go of it.
  void close() {
    std::lock_guard lk(mu);
    reader.abort();
    writer.abort();
  }
  // Lets the peer have what is on the socket already and nothing more, then ends the tasks: a
  // message cut short ends the connection for the peer, who drops it and gets it again whole.
  void cut() {
    if (fd) ::shutdown(fd.get(), SHUT_WR);
    close();
  }
};

struct Entry {
  Frames frames;
  std::size_t bytes = 0;
  bool extra = false;  // a status past the bounds, counted against the status allowance
};

// One subscriber's queue. It outlives its connection when that is let go for stalling, until the
// next subscriber adopts it or its grace passes.
struct Backlog {
  Backlog() {
    auto [tx, rx] = platform::async::watch_channel<std::uint64_t>(0);
    room_tx.emplace(std::move(tx));
    room_rx.emplace(std::move(rx));
  }
  std::mutex mu;
  std::deque<Entry> waiting;      // guarded by mu, like all below
  std::size_t count = 0;          // messages counted against `qmax`
  std::size_t bytes = 0;          // their bytes
  std::size_t extra = 0;          // bytes of statuses past the bounds
  const Link* in_hand = nullptr;  // the writer writing waiting.front(), if any
  std::shared_ptr<Link> link;     // the connection it feeds; null while orphaned
  Clock::time_point orphan_until{};
  bool open = true;  // false once dropped: it takes nothing more
  int tasks = 0;     // connection tasks still running on it: it stays counted until they end
  std::uint64_t room_version = 0;
  platform::async::Notify ready;  // for the writer: something to take
  std::optional<platform::async::WatchSender<std::uint64_t>> room_tx;  // bumped on room
  std::optional<platform::async::WatchReceiver<std::uint64_t>> room_rx;

  void bump_room_locked() { room_tx->send(++room_version); }
  void drop_locked() {
    open = false;
    waiting.clear();
    count = bytes = extra = 0;
    bump_room_locked();
  }
};

enum class Put { done, full, gone };

Put try_put(Backlog& b, const Frames& frames, std::size_t size, bool status, std::size_t qmax,
            const IopubLimits& limits) {
  {
    std::lock_guard lk(b.mu);
    if (!b.open) return Put::gone;
    if (b.count == 0 || (b.count < qmax && b.bytes + size <= limits.bytes)) {
      b.waiting.push_back(Entry{frames, size, false});
      ++b.count;
      b.bytes += size;
    } else if (status && b.extra + size <= limits.status_bytes) {
      b.waiting.push_back(Entry{frames, size, true});
      b.extra += size;
    } else {
      return Put::full;
    }
  }
  b.ready.notify_one();
  return Put::done;
}

// Welcome for one SUBSCRIBE: the topic as the identity frame (when not empty) and as text in the
// content, with invalid UTF-8 replaced.
Result<Frames> welcome_frames(const wire::Session& session, const pellum::Bytes& topic) {
  json::Object content;
  content.push_back("subscription", platform::unicode::utf8_lossy(topic.view()));
  auto msg = session.message("iopub_welcome", json::Value(std::move(content)));
  if (!topic.empty()) msg.identities.push_back(topic);
  auto frames = session.encode(msg);
  if (!frames) return Error(frames.error().message());
  return std::move(*frames);
}

// Held by each of a connection's two tasks, and let go however the task ends (an abort ends it by
// an exception). A connection that ends by itself (its peer left, a write failed) takes its queue
// with it; one let go has handed its queue on already.
struct TaskEnd {
  TaskEnd(Backlog& backlog, std::shared_ptr<Link> l) : b(backlog), link(std::move(l)) {}
  Backlog& b;
  std::shared_ptr<Link> link;
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  ~TaskEnd() {
    link->close();
    std::lock_guard lk(b.mu);
    if (b.link == link) {
      b.link = nullptr;
      b.drop_locked();
    }
    --b.tasks;
  }
};

asio::awaitable<void> subscriber_reader(pellum::socket::PeerReader reader,
                                        std::shared_ptr<pellum::socket::PeerWriter> writer,
                                        wire::Session session, std::shared_ptr<Backlog> backlog,
                                        std::shared_ptr<Link> link) {
  const TaskEnd end{*backlog, link};
  for (bool on = true; on;) {
    auto item = co_await reader.recv();
    if (!item) break;
    if (auto* sub = std::get_if<pellum::socket::Subscribe>(&*item)) {
      auto frames = welcome_frames(session, sub->topic);
      on = frames && co_await writer->send(std::move(*frames));
    } else if (auto* ping = std::get_if<pellum::socket::Ping>(&*item)) {
      on = static_cast<bool>(co_await writer->pong(ping->context));
    } else if (std::holds_alternative<pellum::socket::Message>(*item)) {
      on = false;  // subscribers send no data
    }
  }
}

// Gives up the message in hand when the writer ends without writing it whole (a failed write, or
// aborted once its subscriber was let go), so that the queue's next writer starts from it.
struct InHand {
  Backlog& b;
  const Link* link;
  ~InHand() {
    {
      std::lock_guard lk(b.mu);
      if (b.in_hand == link) b.in_hand = nullptr;
    }
    b.ready.notify_one();
  }
};

asio::awaitable<void> subscriber_writer(std::shared_ptr<pellum::socket::PeerWriter> writer,
                                        std::shared_ptr<Backlog> backlog,
                                        std::shared_ptr<Link> link) {
  Backlog& b = *backlog;
  const TaskEnd end{b, link};
  const InHand hand{b, link.get()};
  for (;;) {
    std::optional<Entry> next;
    {
      std::lock_guard lk(b.mu);
      if (!b.open || b.link != link) break;
      if (!b.waiting.empty() && b.in_hand == nullptr) {
        next = b.waiting.front();
        b.in_hand = link.get();
      }
    }
    if (!next) {
      co_await b.ready.notified();
      continue;
    }
    // One message at a time, counted written once it is on the socket: what a cut connection had
    // not taken whole is still queued, and nothing is sent twice.
    if (!co_await writer->send(std::move(next->frames)) || !co_await writer->flush()) break;
    link->written.fetch_add(next->bytes, std::memory_order_relaxed);
    std::lock_guard lk(b.mu);
    b.in_hand = nullptr;
    if (!b.open) break;
    const Entry& done = b.waiting.front();
    if (done.extra) {
      b.extra -= done.bytes;
    } else {
      --b.count;
      b.bytes -= done.bytes;
    }
    b.waiting.pop_front();
    b.bump_room_locked();
  }
}

}  // namespace

struct Iopub::State {
  State(wire::Session s, std::size_t q, IopubLimits l)
      : session(std::move(s)), qmax(std::max<std::size_t>(q, 1)), limits(l) {}
  wire::Session session;
  std::size_t qmax;
  IopubLimits limits;
  // Held for a whole publish of anything but a status, across its waits for room, so that all
  // subscribers see those messages in one order. Statuses take it only to wait.
  platform::async::Mutex mu;
  std::mutex list_mu;  // guards `subscribers`; never held across a wait; taken before a queue's
  std::vector<std::shared_ptr<Backlog>> subscribers;

  std::vector<std::shared_ptr<Backlog>> listed() {
    std::lock_guard lk(list_mu);
    return subscribers;
  }
  // Unlists a queue that was dropped once its connection's tasks have ended (until then it stays
  // counted, taking nothing).
  void unlist(Backlog& b) {
    std::lock_guard lk(list_mu);
    std::lock_guard bl(b.mu);
    if (b.tasks > 0) return;
    std::erase_if(subscribers, [&](const auto& s) { return s.get() == &b; });
  }
  // The queue a new connection feeds: the oldest queue let go within its grace, else a new one.
  std::shared_ptr<Backlog> attach(const std::shared_ptr<Link>& link) {
    std::lock_guard lk(list_mu);
    const auto now = Clock::now();
    for (const auto& b : subscribers) {
      std::lock_guard bl(b->mu);
      if (b->open && !b->link && now < b->orphan_until) {
        b->link = link;
        b->tasks += 2;
        return b;
      }
    }
    auto b = std::make_shared<Backlog>();
    b->link = link;
    b->tasks = 2;
    subscribers.push_back(b);
    return b;
  }
};

namespace {

asio::awaitable<void> iopub_connection(tcp::socket stream, std::shared_ptr<Iopub::State> state) {
  // Kept beside the connection to read how far the peer has read, and to cut it.
  platform::Fd fd(::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0));
  auto peer = co_await pellum::socket::Peer::xpublisher(std::move(stream));
  if (!peer) co_return;  // a port probe or a stranger: only this connection ends
  auto reader_writer_half = std::move(*peer).split();
  auto reader = std::move(reader_writer_half.first);
  auto writer_half = std::move(reader_writer_half.second);
  auto writer = std::make_shared<pellum::socket::PeerWriter>(std::move(writer_half));
  auto link = std::make_shared<Link>(std::move(fd));
  auto backlog = state->attach(link);
  auto ex = co_await asio::this_coro::executor;
  std::lock_guard lk(link->mu);
  link->writer = platform::async::spawn_task(ex, subscriber_writer(writer, backlog, link));
  link->reader = platform::async::spawn_task(
      ex, subscriber_reader(std::move(reader), writer, state->session, backlog, link));
}

// Drops a queue let go whose grace passed with no subscriber adopting it.
asio::awaitable<void> expire_orphan(std::shared_ptr<Backlog> b, std::chrono::milliseconds grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  (void)co_await timer.async_wait(detail::use_tuple);
  std::lock_guard lk(b->mu);
  if (b->open && !b->link) b->drop_locked();
}

// Lets go of a subscriber that took nothing for the stall limit: cuts its connection and leaves
// its queue for the next subscriber.
asio::awaitable<void> let_go(const std::shared_ptr<Backlog>& b, const std::shared_ptr<Link>& link,
                             const IopubLimits& limits) {
  {
    std::lock_guard lk(b->mu);
    if (b->link != link) co_return;
    b->link = nullptr;
    b->orphan_until = Clock::now() + limits.grace;
  }
  link->cut();
  detail::print_line(fmt::format(
      "iopub subscriber let go: it took no byte for {} ms while messages waited; its queue waits "
      "{} ms for the next subscriber",
      limits.stall.count(), limits.grace.count()));
  detail::spawn_detached(co_await asio::this_coro::executor, expire_orphan(b, limits.grace));
}

// Hands `frames` to one subscriber's queue, waiting while it has no room. False when the queue is
// gone (its connection ended, or it was let go and nobody adopted it), so the caller unlists it.
asio::awaitable<bool> deliver(const std::shared_ptr<Backlog>& b, const Frames& frames,
                              std::size_t size, bool status, const Iopub::State& state) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto room = *b->room_rx;  // taken before looking, so that no room made meanwhile goes unseen
  auto put = try_put(*b, frames, size, status, state.qmax, state.limits);
  if (put != Put::full) co_return put == Put::done;
  const auto& limits = state.limits;
  // Progress is read at this pace while the message waits.
  const auto look = std::clamp<std::chrono::milliseconds>(std::min(limits.stall, limits.grace) / 4,
                                                          std::chrono::milliseconds(1),
                                                          std::chrono::milliseconds(1000));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::shared_ptr<Link> watched;
  std::uint64_t seen = 0;
  auto moved_at = Clock::now();
  for (;;) {
    timer.expires_after(look);
    (void)co_await (room.changed() || timer.async_wait(asio::use_awaitable));
    put = try_put(*b, frames, size, status, state.qmax, state.limits);
    if (put != Put::full) co_return put == Put::done;
    std::shared_ptr<Link> link;
    {
      std::lock_guard lk(b->mu);
      link = b->link;
    }
    if (!link) continue;  // let go: waits for the next subscriber or the end of the grace
    const std::uint64_t now_seen = link->progress();
    if (link != watched || now_seen != seen) {
      watched = link;
      seen = now_seen;
      moved_at = Clock::now();
    } else if (Clock::now() - moved_at >= limits.stall) {
      // Nothing taken all along: one suspended reader must not freeze every shell.
      co_await let_go(b, link, limits);
    }
  }
}

}  // namespace

Iopub::Iopub(wire::Session session, std::size_t qmax, IopubLimits limits)
    : state_(std::make_shared<State>(std::move(session), qmax, limits)) {}

asio::awaitable<Result<void>> Iopub::serve(tcp::acceptor listener) const {
  auto state = state_;
  for (;;) {
    auto ec_stream = co_await listener.async_accept(detail::use_tuple);
    auto ec = std::move(std::get<0>(ec_stream));
    auto stream = std::move(std::get<1>(ec_stream));
    if (ec) co_return Error(ec.message());
    detail::spawn_detached(listener.get_executor(), iopub_connection(std::move(stream), state));
  }
}

std::size_t encoded_size(const Frames& frames) {
  std::size_t total = 0;
  for (const auto& f : frames) total += f.size();
  return total;
}

Result<void> check_size(const Frames& frames) {
  const std::size_t size = encoded_size(frames);
  if (size <= message_cap) return {};
  return Error(fmt::format("message of {} bytes exceeds the cap of {} bytes", size, message_cap));
}

asio::awaitable<Result<void>> Iopub::publish(const wire::Message& msg) const {
  auto frames = state_->session.encode(msg);
  if (!frames) co_return Error(frames.error().message());
  co_return co_await publish_encoded(std::move(*frames));
}

asio::awaitable<Result<void>> Iopub::publish_encoded(Frames frames) const {
  auto state = state_;
  // Sent, it would end the connection of every subscriber that reads it.
  if (auto fits = check_size(frames); !fits) co_return fits.error();
  const std::size_t size = encoded_size(frames);
  auto guard = co_await state->mu.lock();
  // The subscribers listed now; one that joins meanwhile gets the messages after this one.
  for (const auto& b : state->listed()) {
    if (!co_await deliver(b, frames, size, false, *state)) state->unlist(*b);
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> Iopub::publish_status(const wire::Message& msg) const {
  auto state = state_;
  auto frames = state->session.encode(msg);
  if (!frames) co_return Error(frames.error().message());
  const std::size_t size = encoded_size(*frames);
  // Whatever the same task published before is in every queue already, so the status keeps its
  // place after it; statuses of other tasks may pass a message still waiting for room.
  std::vector<std::shared_ptr<Backlog>> full;
  {
    std::lock_guard lk(state->list_mu);
    std::erase_if(state->subscribers, [&](const std::shared_ptr<Backlog>& b) {
      const Put put = try_put(*b, *frames, size, true, state->qmax, state->limits);
      if (put == Put::full) full.push_back(b);
      if (put != Put::gone) return false;
      std::lock_guard bl(b->mu);
      return b->tasks == 0;
    });
  }
  if (full.empty()) co_return Result<void>();
  auto guard = co_await state->mu.lock();
  for (const auto& b : full) {
    if (!co_await deliver(b, *frames, size, true, *state)) state->unlist(*b);
  }
  co_return Result<void>();
}

asio::awaitable<void> Iopub::drain(std::chrono::milliseconds limit) const {
  auto state = state_;
  const auto until = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool pending = false;
    for (const auto& b : state->listed()) {
      std::lock_guard lk(b->mu);
      pending = pending || (b->link && !b->waiting.empty());
    }
    if (!pending || Clock::now() >= until) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    (void)co_await timer.async_wait(detail::use_tuple);
  }
}

asio::awaitable<std::size_t> Iopub::subscriber_count() const {
  auto state = state_;
  std::lock_guard lk(state->list_mu);
  co_return static_cast<std::size_t>(
      std::count_if(state->subscribers.begin(), state->subscribers.end(), [](const auto& b) {
        std::lock_guard bl(b->mu);
        return b->open || b->tasks > 0;
      }));
}

// Heartbeat

namespace {

asio::awaitable<detail::Ended> heartbeat_echo(tcp::socket stream) {
  auto peer = co_await pellum::socket::Peer::accept(std::move(stream), "REP");
  if (!peer) co_return detail::ended_by(peer.error());
  auto halves = std::move(*peer).split();
  auto reader = std::move(halves.first);
  auto writer = std::move(halves.second);
  for (;;) {
    auto item = co_await reader.recv();
    if (!item) co_return detail::ended_by(item.error());
    if (auto* frames = std::get_if<pellum::socket::Message>(&*item)) {
      auto sent = co_await writer.send(std::move(*frames));
      if (!sent) co_return detail::ended_by(sent.error());
    } else if (auto* ping = std::get_if<pellum::socket::Ping>(&*item)) {
      auto sent = co_await writer.pong(ping->context);
      if (!sent) co_return detail::ended_by(sent.error());
    } else {
      co_return detail::Ended{false, "subscription command on heartbeat peer"};
    }
  }
}

asio::awaitable<void> heartbeat_connection(tcp::socket stream) {
  auto ended = co_await heartbeat_echo(std::move(stream));
  if (!ended.quiet) detail::print_line(fmt::format("heartbeat peer ended: {}", ended.text));
}

}  // namespace

asio::awaitable<Result<void>> serve_heartbeat(tcp::acceptor listener) {
  for (;;) {
    auto ec_stream = co_await listener.async_accept(detail::use_tuple);
    auto ec = std::move(std::get<0>(ec_stream));
    auto stream = std::move(std::get<1>(ec_stream));
    if (ec) co_return Error(ec.message());
    detail::spawn_detached(listener.get_executor(), heartbeat_connection(std::move(stream)));
  }
}

}  // namespace velkin::transport
