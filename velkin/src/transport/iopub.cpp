// The iopub publisher (XPUB) and the heartbeat echo (REP).

#include <algorithm>
#include <atomic>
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
#include <platform/unicode.hpp>

#include "transport/detail.hpp"
#include "velkin/transport.hpp"

namespace velkin::transport {

namespace {

namespace json = platform::json;
using platform::async::Receiver;
using platform::async::Sender;
using platform::async::SendStatus;
using platform::async::TaskHandle;

// Messages a subscriber's writer takes from its queue at once (never more than the queue holds).
constexpr std::size_t write_batch = 64;
// Status messages a subscriber's queue takes beyond its bound. Statuses never wait for room, so
// that a request answered beside a cell whose output waits for a slow subscriber sends its reply
// at once (publishing the busy on a task of its own instead would keep a waiting task per request
// for as long as the output waits). They are small and two per request: this is far more than a
// subscriber that reads at all ever holds, and one that lets them pile up past it has stalled.
constexpr std::size_t status_overflow = 1024;

// What the publisher and one subscriber's two tasks share.
struct Link {
  std::atomic<std::uint64_t> taken{0};  // messages the writer has taken off its queue
  platform::async::Notify room;         // signalled whenever the writer took some
  std::mutex mu;
  TaskHandle reader;  // guarded by mu
  TaskHandle writer;  // guarded by mu

  // Ends both tasks; the connection closes when they have let go of it.
  void close() {
    std::lock_guard lk(mu);
    reader.abort();
    writer.abort();
  }
};

struct Subscriber {
  Sender<Frames> queue;
  std::shared_ptr<Link> link;
};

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

asio::awaitable<void> subscriber_reader(pellum::socket::PeerReader reader,
                                        std::shared_ptr<pellum::socket::PeerWriter> writer,
                                        wire::Session session, std::shared_ptr<Link> link) {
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
  link->close();
}

asio::awaitable<void> subscriber_writer(std::shared_ptr<pellum::socket::PeerWriter> writer,
                                        Receiver<Frames> queue, std::size_t batch_max,
                                        std::shared_ptr<Link> link) {
  for (bool on = true; on;) {
    auto batch = co_await queue.receive_batch(batch_max);
    if (batch.empty()) break;
    link->taken.fetch_add(batch.size(), std::memory_order_relaxed);
    link->room.notify_one();
    for (auto& frames : batch) {
      if (!co_await writer->send(std::move(frames))) {
        on = false;
        break;
      }
    }
  }
  link->close();
}

}  // namespace

struct Iopub::State {
  State(wire::Session s, std::size_t q)
      : session(std::move(s)), qmax(std::max<std::size_t>(q, 1)) {}
  wire::Session session;
  std::size_t qmax;
  // Held for a whole publish of anything but a status, across its waits for room, so that all
  // subscribers see those messages in one order. Statuses do not take it: they never wait.
  platform::async::Mutex mu;
  std::mutex list_mu;  // guards `subscribers`; never held across a wait
  std::vector<Subscriber> subscribers;

  std::vector<Subscriber> listed() {
    std::lock_guard lk(list_mu);
    return subscribers;
  }
  void unlist(const Link& link) {
    std::lock_guard lk(list_mu);
    auto it = std::find_if(subscribers.begin(), subscribers.end(),
                           [&](const Subscriber& s) { return s.link.get() == &link; });
    if (it == subscribers.end()) return;
    *it = std::move(subscribers.back());
    subscribers.pop_back();
  }
};

namespace {

asio::awaitable<void> iopub_connection(tcp::socket stream, std::shared_ptr<Iopub::State> state) {
  auto peer = co_await pellum::socket::Peer::xpublisher(std::move(stream));
  if (!peer) co_return;  // a port probe or a stranger: only this connection ends
  auto reader_writer_half = std::move(*peer).split();
  auto reader = std::move(reader_writer_half.first);
  auto writer_half = std::move(reader_writer_half.second);
  auto writer = std::make_shared<pellum::socket::PeerWriter>(std::move(writer_half));
  // Room for `qmax` messages and the statuses beyond them.
  const std::size_t room = state->qmax > platform::async::unbounded - status_overflow
                               ? platform::async::unbounded
                               : state->qmax + status_overflow;
  auto queue_tx_queue_rx = platform::async::channel<Frames>(room);
  auto queue_tx = std::move(queue_tx_queue_rx.first);
  auto queue_rx = std::move(queue_tx_queue_rx.second);
  auto link = std::make_shared<Link>();
  {
    std::lock_guard lk(state->list_mu);
    state->subscribers.push_back(Subscriber{std::move(queue_tx), link});
  }
  auto ex = co_await asio::this_coro::executor;
  std::lock_guard lk(link->mu);
  link->writer = platform::async::spawn_task(
      ex, subscriber_writer(writer, std::move(queue_rx), std::min(state->qmax, write_batch), link));
  link->reader = platform::async::spawn_task(
      ex, subscriber_reader(std::move(reader), writer, state->session, link));
}

// Closes a subscriber that lets its queue fill up. A publish waiting for its room wakes at once.
void close_stalled(const Subscriber& sub) {
  sub.link->close();
  sub.queue.close();
  sub.link->room.notify_one();
}

// Hands `frames` to one subscriber's queue, waiting while it holds `qmax` messages. False when
// the subscriber is gone or was closed for stalling, so the caller unlists it.
asio::awaitable<bool> deliver(const Subscriber& sub, const Frames& frames, std::size_t qmax) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = sub.queue.try_send(frames, qmax);
  if (r.status != SendStatus::full) co_return r.sent();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t seen = sub.link->taken.load(std::memory_order_relaxed);
    timer.expires_after(subscriber_stall_limit);
    // A notification lost to the timer costs nothing: the send is tried again either way.
    (void)co_await (sub.link->room.notified() || timer.async_wait(asio::use_awaitable));
    r = sub.queue.try_send(frames, qmax);
    if (r.status != SendStatus::full) co_return r.sent();
    if (sub.link->taken.load(std::memory_order_relaxed) == seen &&
        std::chrono::steady_clock::now() >= timer.expiry()) {
      // Full all along with nothing taken: one suspended client must not freeze every shell.
      close_stalled(sub);
      co_return false;
    }
  }
}

}  // namespace

Iopub::Iopub(wire::Session session, std::size_t qmax)
    : state_(std::make_shared<State>(std::move(session), qmax)) {}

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
  auto guard = co_await state->mu.lock();
  // The subscribers listed now; one that joins meanwhile gets the messages after this one.
  for (const auto& sub : state->listed()) {
    if (!co_await deliver(sub, frames, state->qmax)) state->unlist(*sub.link);
  }
  co_return Result<void>();
}

Result<void> Iopub::publish_status(const wire::Message& msg) const {
  auto frames = state_->session.encode(msg);
  if (!frames) return Error(frames.error().message());
  // Whatever the same task published before is in every queue already, so the status keeps its
  // place after it; statuses of other tasks may pass a message still waiting for room.
  std::lock_guard lk(state_->list_mu);
  auto& subs = state_->subscribers;
  for (std::size_t i = 0; i < subs.size();) {
    auto r = subs[i].queue.try_send(*frames);
    if (r.sent()) {
      ++i;
      continue;
    }
    if (r.status == SendStatus::full) close_stalled(subs[i]);
    subs[i] = std::move(subs.back());
    subs.pop_back();
  }
  return Result<void>();
}

asio::awaitable<std::size_t> Iopub::subscriber_count() const {
  auto state = state_;
  std::lock_guard lk(state->list_mu);
  co_return state->subscribers.size();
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
