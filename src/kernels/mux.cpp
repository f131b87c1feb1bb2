#include "kernels/mux.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/timed.hpp>
#include <platform/uuid.hpp>

#include "kernels/capture.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::mux {

namespace asio = boost::asio;
namespace json = platform::json;
using asio::awaitable;

namespace {

// Messages handed to the routing at once from one wake-up of a pump.
constexpr std::size_t pump_batch = 64;
// The longest a pump works before it lets the rest of its loop run.
constexpr auto pump_turn = std::chrono::milliseconds(1);
// The bytes of kernel messages one turn of a pump takes at most (and at least one message).
constexpr std::size_t turn_bytes = std::size_t{4} << 20;
// The output a bound notebook takes between two measures of whether it can still be stored.
constexpr std::size_t refit_bytes = std::size_t{64} << 20;
// Pump batches captured in one round on the blocking pool.
constexpr std::size_t capture_batches = 64;

constexpr std::string_view no_live_channels = "kernel has no live channels";
// Why a message sent to channels a restart or a delete let go meanwhile was not delivered.
constexpr std::string_view let_go = "the kernel was restarted or shut down first";

// The statuses the gateway makes up when a kernel goes away under a running execution.
constexpr std::string_view ended_states[] = {"restarting", "dead"};

const json::String* text_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// The reply of each request a client may send: an error reply made in place of a reply that
// could not be read takes its type from here, never from the kernel's text.
constexpr std::pair<std::string_view, std::string_view> replies[] = {
    {"execute_request", "execute_reply"},
    {"inspect_request", "inspect_reply"},
    {"complete_request", "complete_reply"},
    {"history_request", "history_reply"},
    {"is_complete_request", "is_complete_reply"},
    {"comm_info_request", "comm_info_reply"},
    {"kernel_info_request", "kernel_info_reply"},
    {"connect_request", "connect_reply"},
    {"shutdown_request", "shutdown_reply"},
    {"interrupt_request", "interrupt_reply"},
    {"debug_request", "debug_reply"},
    {"create_subshell_request", "create_subshell_reply"},
    {"delete_subshell_request", "delete_subshell_reply"},
    {"list_subshell_request", "list_subshell_reply"},
    {"release_request", "release_reply"},
};

// What a message of `channel` (not iopub) stands for, as the gateway's own text: on stdin an
// input request, the only message a kernel sends there; on shell and control the reply to the
// request its parent names, else the reply its own type names. None when neither says.
std::optional<std::string_view> kind_of(std::string_view channel, std::string_view type,
                                        const json::Object& parent) {
  if (channel == "stdin") return "input_request";
  if (const json::String* asked = text_at(parent, "msg_type")) {
    for (const auto& [request, reply] : replies) {
      if (*asked == request) return reply;
    }
  }
  for (const auto& [request, reply] : replies) {
    if (type == reply) return reply;
  }
  return std::nullopt;
}

// The text a message refused before it is sent is told with: what was not sent, and why.
std::string not_sent(const velkin::wire::Message& msg, std::string_view why) {
  const std::string type = msg.msg_type();
  return fmt::format("{} not sent: {}",
                     type.empty() ? std::string("message") : channels::printable(type, 64), why);
}

// Whether `m` is a status message reporting `state`.
bool is_status(const session::Msg& m, std::string_view state) {
  const json::String* type = text_at(m.msg.header, "msg_type");
  if (type == nullptr || *type != "status") return false;
  const json::Value* s = m.msg.content.find("execution_state");
  return s != nullptr && s->is_string() && *s->as_string() == state;
}

// The bytes of `fd` its peer has acknowledged. The C library's tcp_info stops short of the
// system's: its later fields follow it in the same layout (none from a system without them).
std::optional<std::uint64_t> bytes_acked(int fd) {
  struct Info {
    tcp_info known;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
  } info{};
  static_assert(sizeof(tcp_info) == 104, "the system's layout of tcp_info");
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) {
    return std::nullopt;
  }
  return info.bytes_acked;
}

}  // namespace

void CellIds::record(std::string msg_id, std::string cell_id) {
  auto known = index_.find(msg_id);
  if (known != index_.end()) {
    known->second->second = std::move(cell_id);
    order_.splice(order_.end(), order_, known->second);
    return;
  }
  order_.emplace_back(std::move(msg_id), std::move(cell_id));
  auto newest = std::prev(order_.end());
  index_.emplace(newest->first, newest);
  if (order_.size() > capacity) {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
}

std::optional<std::string> CellIds::find(std::string_view msg_id) const {
  auto it = index_.find(msg_id);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

void CellIds::clear() noexcept {
  index_.clear();
  order_.clear();
}

awaitable<void> Pacer::wait(std::chrono::milliseconds limit) {
  (void)co_await platform::async::within(progressed_.notified(), limit);
}

std::pair<std::shared_ptr<ClientQueue>, platform::async::Receiver<session::Frame>>
ClientQueue::make(std::size_t capacity, std::shared_ptr<Pacer> pacer, Cuts cuts) {
  // Unbounded: the bounds are the queue's own, in frames and bytes.
  auto [tx, rx] = platform::async::channel<session::Frame>(platform::async::unbounded);
  return {std::make_shared<ClientQueue>(std::move(tx), capacity, std::move(pacer), cuts),
          std::move(rx)};
}

bool ClientQueue::past_ceiling() {
  if (held_frames() < ceiling_factor * lag_factor * capacity_ &&
      held_bytes() < ceiling_factor * lag_bytes) {
    return false;
  }
  end(Ending::overflow);
  return true;
}

void ClientQueue::put_frame(session::Frame frame, bool paced,
                            std::shared_ptr<const Origin> origin) {
  const std::size_t size = frame.data.size();
  if (!paced && past_ceiling()) return;
  // Counted before the writer can take it, so that its count never goes below zero.
  frames_.fetch_add(1);
  bytes_.fetch_add(size);
  std::lock_guard lock(order_mu_);
  if (!tx_.try_send(std::move(frame)).sent()) {
    written(1, size);  // ended meanwhile
    return;
  }
  if (!runs_.empty()) {
    auto& last = runs_.back();
    const auto same = [](const Origin* a, const Origin* b) {
      if (a == nullptr || b == nullptr) return a == b;
      return a->output == b->output && a->closes == b->closes && a->parent_id == b->parent_id;
    };
    if (!last.drop && last.releases == 0 && same(last.origin.get(), origin.get())) {
      ++last.count;
      return;
    }
  }
  runs_.push_back(Run{std::move(origin), 1});
}

void ClientQueue::restart(session::Frame restarting, const LostNotice& lost) {
  if (past_ceiling()) return;
  struct Lost {
    const Origin* of;
    std::size_t count;
    bool open;
  };
  std::vector<Lost> losses;
  std::vector<session::Frame> frames;
  std::lock_guard lock(order_mu_);
  for (auto& run : runs_) {
    if (!run.origin || run.drop) continue;
    const Origin& o = *run.origin;
    auto it = std::find_if(losses.begin(), losses.end(),
                           [&](const Lost& l) { return l.of->parent_id == o.parent_id; });
    if (o.output) {
      run.drop = true;
      if (it == losses.end()) {
        losses.push_back({&o, run.count, true});
      } else {
        it->count += run.count;
        it->open = true;
      }
    } else if (o.closes && it != losses.end()) {
      it->open = false;  // what went was of a request already answered
    }
  }
  // Told ahead of the restart, where the client would have found what went; a request without a
  // parent has nobody to tell.
  for (const auto& l : losses) {
    if (l.open && !l.of->parent_id.empty()) frames.push_back(lost(*l.of, l.count));
  }
  frames.push_back(std::move(restarting));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t size = frames[i].data.size();
    frames_.fetch_add(1);
    bytes_.fetch_add(size);
    if (!tx_.try_send(std::move(frames[i])).sent()) {
      written(1, size);
      continue;
    }
    runs_.push_back(Run{nullptr, 1});
  }
  ++barriers_put_;
}

void ClientQueue::put_status(session::Frame status) {
  const std::size_t size = status.data.size();
  if (past_ceiling()) return;
  frames_.fetch_add(1);
  bytes_.fetch_add(size);
  std::lock_guard lock(order_mu_);
  if (!tx_.try_send(std::move(status)).sent()) {
    written(1, size);
    return;
  }
  runs_.push_back(Run{nullptr, 1, false, barriers_put_});
}

bool ClientQueue::pass() {
  std::lock_guard lock(order_mu_);
  if (runs_.empty()) return true;
  auto& run = runs_.front();
  const bool keep = !run.drop;
  barriers_passed_ = std::max(barriers_passed_, run.releases);
  if (--run.count == 0) runs_.pop_front();
  return keep;
}

void ClientQueue::put_reply(session::Frame frame) {
  if (past_ceiling()) return;
  frames_.fetch_add(1);
  bytes_.fetch_add(frame.data.size());
  {
    std::lock_guard lock(order_mu_);
    replies_.emplace_back(barriers_put_, std::move(frame));
  }
  // Its wake-up follows it, so the writer that takes it finds it. Once the queue is ended, what
  // is held no longer counts.
  (void)tx_.try_send(session::Frame{});
}

std::vector<session::Frame> ClientQueue::take_replies() {
  std::vector<session::Frame> out;
  std::lock_guard lock(order_mu_);
  // A reply of a kernel restarted since waits until the writer has passed the restart.
  std::size_t n = 0;
  while (n < replies_.size() && replies_[n].first <= barriers_passed_) {
    out.push_back(std::move(replies_[n].second));
    ++n;
  }
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void ClientQueue::written(std::size_t frames, std::size_t bytes) {
  frames_.fetch_sub(frames);
  bytes_.fetch_sub(bytes);
  progressed(Clock::now());
  if (pacer_) pacer_->progress();
}

void ClientQueue::watch_socket(int fd) {
  std::lock_guard lock(socket_mu_);
  socket_ = fd;
  acked_ = 0;
}

ClientQueue::Clock::duration ClientQueue::idle_for(Clock::time_point now) {
  if (held_frames() == 0) {
    progressed(now);
    return {};
  }
  {
    std::lock_guard lock(socket_mu_);
    int unsent = 0;
    if (socket_ >= 0 && ::ioctl(socket_, SIOCOUTQ, &unsent) == 0) {
      // The client takes what is sent as long as the system's acknowledgements advance: once
      // it stops reading, its receive window closes and they stop.
      const auto acked = bytes_acked(socket_);
      const bool taking = acked && *acked != acked_;
      if (unsent == 0 || taking) progressed(now);
      // A client that takes what was sent keeps the kernel's output coming, however slowly.
      if (taking && pacer_) pacer_->progress(now);
      // Counted from the first look at this socket.
      if (taking && acked_ != 0) acked_total_.fetch_add(*acked - acked_);
      if (acked) acked_ = *acked;
    }
  }
  const Clock::time_point last{Clock::duration(last_progress_.load(std::memory_order_relaxed))};
  return now > last ? now - last : Clock::duration{};
}

bool ClientQueue::gone(Clock::time_point now) {
  if (idle_for(now) < cuts_.gone) return false;
  end(Ending::gone);
  return true;
}

std::string ClientQueue::cut_reason() const {
  const auto seconds = [](std::chrono::milliseconds d) {
    return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000);
  };
  switch (ending()) {
    case Ending::overflow:
      return fmt::format("the gateway's own messages and replies for it passed {} MiB or {} frames",
                         (ceiling_factor * lag_bytes) >> 20,
                         ceiling_factor * lag_factor * capacity_);
    case Ending::held_back:
      return fmt::format("it held the kernel's other clients back for {} in all",
                         seconds(cuts_.held_back));
    case Ending::gone:
      return fmt::format("it took nothing for {} while output waited for it", seconds(cuts_.gone));
    default:
      return {};
  }
}

void ClientQueue::end(Ending why) {
  Ending none = Ending::none;
  (void)why_.compare_exchange_strong(none, why, std::memory_order_acq_rel);
  tx_.close();  // wakes a writer waiting for frames
  overflow_.notify_one();
  if (pacer_) pacer_->progress();
}

awaitable<ChannelsSlot::Read> ChannelsSlot::read() {
  auto guard = co_await lock_.read();
  co_return Read(std::move(guard), &channels_);
}

void ChannelsSlot::Write::drop() const {
  if (*slot_) (*slot_)->close();
  slot_->reset();
}

awaitable<std::shared_ptr<channels::KernelChannels>> ChannelsSlot::current() {
  auto guard = co_await lock_.read();
  co_return channels_;
}

awaitable<ChannelsSlot::Write> ChannelsSlot::write() {
  auto guard = co_await lock_.write();
  co_return Write(std::move(guard), &channels_);
}

KernelMux::KernelMux(asio::any_io_executor executor, velkin::wire::Session session,
                     std::shared_ptr<watch::Watch> watch, std::optional<std::string> path,
                     std::size_t queue_cap, std::string kernel_id)
    : executor_(std::move(executor)),
      session_(std::move(session)),
      kernel_id_(std::move(kernel_id)),
      watch_(std::move(watch)),
      queue_cap_(queue_cap),
      path_(std::move(path)) {}

std::optional<std::string> KernelMux::path() const {
  std::lock_guard lock(path_lock_);
  return path_;
}

void KernelMux::set_path(std::optional<std::string> path) {
  std::lock_guard lock(path_lock_);
  path_ = std::move(path);
}

std::string KernelMux::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

void KernelMux::attach(const std::string& session_id, std::shared_ptr<ClientQueue> queue) {
  std::lock_guard lock(clients_lock_);
  auto& slot = clients_[session_id];
  if (slot) slot->end(Ending::replaced);
  slot = std::move(queue);
}

void KernelMux::detach(const std::string& session_id, const std::shared_ptr<ClientQueue>& queue) {
  {
    std::lock_guard lock(clients_lock_);
    auto it = clients_.find(session_id);
    if (it == clients_.end() || it->second != queue) return;
    clients_.erase(it);
  }
  // A relay may have waited for this client.
  pacer_->progress();
}

std::size_t KernelMux::client_count() const {
  std::lock_guard lock(clients_lock_);
  return clients_.size();
}

void KernelMux::add_tap(const std::string& session_id, Tap tap) {
  std::lock_guard lock(taps_lock_);
  taps_.insert_or_assign(session_id, std::move(tap));
}

void KernelMux::remove_tap(const std::string& session_id) {
  std::optional<Tap> gone;  // closed after the lock is released
  std::lock_guard lock(taps_lock_);
  auto it = taps_.find(session_id);
  if (it == taps_.end()) return;
  gone.emplace(std::move(it->second));
  taps_.erase(it);
}

std::size_t KernelMux::tap_count() const {
  std::lock_guard lock(taps_lock_);
  return taps_.size();
}

velkin::wire::Message KernelMux::message(std::string_view msg_type, json::Value content) const {
  velkin::wire::Message msg = session_.message(msg_type, std::move(content));
  std::lock_guard lock(kernel_session_lock_);
  if (!kernel_session_.empty()) msg.header.set("session", kernel_session_);
  return msg;
}

void KernelMux::start(std::shared_ptr<channels::KernelChannels> channels, channels::ChannelRx rx,
                      std::string kernel_session) {
  set_kernel_session(kernel_session);
  {
    std::lock_guard lock(reach_lock_);
    current_ = channels.get();
    held_dead_.reset();
    ended_.clear();
  }
  ending_.store(false);
  letting_go_.store(false);
  // A kernel bound to a notebook has its output captured before it is relayed, on the blocking
  // pool: the watcher's map lock is never waited for on the event loop of every kernel.
  std::optional<platform::async::Sender<std::vector<channels::Inbound>>> to_capture;
  const bool bound = watch_ && path();
  std::lock_guard lock(pumps_lock_);
  if (bound) {
    auto [tx, capture_rx] =
        platform::async::channel<std::vector<channels::Inbound>>(platform::async::unbounded);
    to_capture.emplace(std::move(tx));
    captures_.push_back(platform::async::spawn_task(
        executor_, capture(shared_from_this(), channels, std::move(capture_rx), rx.iopub_backlog)));
  }
  for (auto& [name, receiver] : rx.receivers) {
    const bool iopub = name == "iopub";
    pumps_.push_back(platform::async::spawn_task(
        executor_, pump(shared_from_this(), channels, name, std::move(receiver),
                        iopub ? rx.iopub_backlog : nullptr, iopub ? rx.iopub_taker : nullptr,
                        iopub ? std::move(to_capture) : std::nullopt)));
  }
  pumps_.push_back(platform::async::spawn_task(executor_, report_drops(shared_from_this())));
}

awaitable<void> KernelMux::report_drops(std::shared_ptr<KernelMux> self) {
  // The counts of drops are told each interval even when the kernel has fallen silent.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(channels::RepeatedDrops::interval);
    co_await timer.async_wait(asio::use_awaitable);
    self->report_repeated_drops(false);
  }
}

awaitable<void> KernelMux::stop_channels() {
  // Nothing that stops waits for a client: a relay waiting for room goes on at once.
  ending_.store(true);
  {
    // What these channels' tasks tell from here on is no news: they are being let go.
    std::lock_guard lock(reach_lock_);
    current_ = nullptr;
  }
  {
    // Nobody waits for the clients until the channels start again: that time holds nobody back.
    std::lock_guard lock(clients_lock_);
    for (auto& [id, queue] : clients_) queue->holding_since_.reset();
  }
  pacer_->progress();
  std::vector<platform::async::TaskHandle> pumps;
  std::vector<platform::async::TaskHandle> captures;
  {
    std::lock_guard lock(pumps_lock_);
    pumps.swap(pumps_);
    captures.swap(captures_);
  }
  for (const auto& p : pumps) p.abort();
  for (const auto& p : pumps) (void)co_await p.join();
  // Their queue closed with the iopub pump: one more round of what the kernel sent before is
  // captured and relayed without waiting for clients, so that a notebook saved after this holds
  // a cell's last outputs (none when the kernel is deleted); the rest is let go.
  for (const auto& c : captures) (void)co_await c.join();
  {
    std::lock_guard lock(cell_ids_lock_);
    cell_ids_.clear();
  }
  std::lock_guard lock(stdin_parents_lock_);
  stdin_parents_.clear();
}

awaitable<void> KernelMux::close() {
  letting_go_.store(true);
  co_await stop_channels();
  std::unordered_map<std::string, std::shared_ptr<ClientQueue>> clients;
  std::unordered_map<std::string, Tap> taps;  // dropped after the locks, which ends each tap
  std::lock_guard lock(clients_lock_);
  for (auto& [id, queue] : clients_) queue->end(Ending::closed);
  clients.swap(clients_);
  std::lock_guard tap_lock(taps_lock_);
  taps.swap(taps_);
}

awaitable<void> KernelMux::pump(
    std::shared_ptr<KernelMux> self, std::shared_ptr<channels::KernelChannels> channels,
    std::string name, platform::async::Receiver<channels::Inbound> rx,
    std::shared_ptr<channels::Backlog> backlog, std::shared_ptr<const void> taker,
    std::optional<platform::async::Sender<std::vector<channels::Inbound>>> to_capture) {
  (void)taker;  // held for as long as this pump takes from its channel
  const bool iopub = name == "iopub";
  for (;;) {
    auto batch = co_await rx.receive_batch(pump_batch);
    if (batch.empty()) {
      // The channel's task has ended and everything was taken.
      self->report_repeated_drops(true);
      co_return;
    }
    if (iopub && to_capture) {
      // Handed over as it came, and parsed only when captured: parsed, a tiny message costs
      // several times what the backlog counts it at, and a capture that falls behind would hold
      // the whole backlog so.
      auto queued = to_capture->try_send(std::move(batch));
      if (!queued.sent() && backlog) {
        for (const auto& in : *queued.value) {
          if (!channels::is_loss_mark(in.frames)) {
            backlog->taken(channels::Backlog::size_of(in.frames));
          }
        }
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    std::size_t next = 0;
    while (next < batch.size()) {
      Outputs out = self->read_turn(*channels, name, batch, next, backlog.get());
      if (iopub) {
        // What the kernel sends meanwhile waits in the backlog, or in the kernel.
        if (!out.msgs.empty()) co_await self->pace(backlog.get());
        self->note_iopub(out);
        // A pump that falls behind gets fuller batches, and relaying a batch costs each client
        // one wake-up: it catches up.
        self->deliver(out.msgs, true, true);
        if (backlog) backlog->taken(out.bytes);
      } else {
        // Replies wait for no one's output: each goes ahead of what its client has queued.
        for (auto& msg : out.msgs) self->on_reply(std::move(msg));
      }
      // While the kernel floods, a batch is always waiting and the receive completes at once:
      // without a turn for the rest of this loop, the readers of the kernels' sockets and the
      // other kernels' pumps would not run.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

KernelMux::Outputs KernelMux::read_turn(channels::KernelChannels& channels, std::string_view name,
                                        std::span<channels::Inbound> batch, std::size_t& next,
                                        channels::Backlog* backlog) {
  const bool iopub = name == "iopub";
  // A turn ends after `pump_turn`: the tasks reading every kernel's sockets share this loop,
  // and a kernel whose socket is not read for long drops its output. It ends after `turn_bytes`
  // too, so that what a turn hands each client stays small beside its bounds.
  const auto turn_end = std::chrono::steady_clock::now() + pump_turn;
  Outputs out;
  std::size_t turn = 0;
  do {
    // Taken out of the batch, so that its bytes go as soon as it is parsed.
    auto in = std::move(batch[next++]);
    if (channels::is_loss_mark(in.frames)) {
      if (!in.ended.empty()) {
        channel_ended(name, in.ended, iopub ? &out.msgs : nullptr);
        if (!iopub) {
          channel_gone(&channels, name,
                       fmt::format("the kernel's {} channel ended ({})", name, in.ended));
        }
        continue;
      }
      // The reader lost messages here: the clients hear of it in their place.
      if (in.resubscribed != channels::Inbound::Gap::none) {
        out.msgs.push_back(lost_notice(fmt::format(
            "the kernel ended the gateway's connection to its output, which was made again "
            "here: what it sent in between {}",
            in.resubscribed == channels::Inbound::Gap::lost ? "is lost" : "may be lost")));
      }
      // One notice for each request whose output was dropped, as output of that request, so
      // that its clients file it with the rest (with no parent for messages that named none).
      const bool waited = backlog != nullptr && backlog->publisher_keeps();
      for (auto& dropped : in.dropped) {
        auto notice = lost_notice(fmt::format(
            "the gateway dropped {} of the kernel's messages here, as {}", dropped.count,
            waited ? "none of its clients took any output for too long"
                   : "the kernel sent them faster than its clients took them"));
        notice.msg.parent_header = std::move(dropped.parent);
        out.msgs.push_back(std::move(notice));
      }
      continue;
    }
    const std::size_t size = channels::Backlog::size_of(in.frames);
    turn += size;
    if (backlog != nullptr) out.bytes += size;
    channels::KernelChannels::Unread unread;
    auto parsed = channels.parse(in, &unread);
    if (!parsed) {
      auto notice = unreadable(name, std::move(unread));
      if (!notice) continue;
      parsed = std::move(*notice);
    } else {
      parsed->channel = name;
    }
    out.msgs.push_back(std::move(*parsed));
  } while (next < batch.size() && turn < turn_bytes && std::chrono::steady_clock::now() < turn_end);
  return out;
}

session::Msg KernelMux::stderr_notice(std::string text) const {
  return {message("stream", json::Object{{"name", "stderr"}, {"text", std::move(text)}}), "iopub"};
}

session::Msg KernelMux::lost_notice(std::string_view what) const {
  return stderr_notice(fmt::format("[tolvar] KERNEL OUTPUT LOST: {}\n", what));
}

bool KernelMux::attached(const std::string& session_id) const {
  {
    std::lock_guard lock(taps_lock_);
    if (taps_.contains(session_id)) return true;
  }
  std::lock_guard lock(clients_lock_);
  return clients_.contains(session_id);
}

std::optional<session::Msg> KernelMux::unreadable(std::string_view name,
                                                  channels::KernelChannels::Unread unread) {
  // What the kernel wrote goes into a line, a notice or a reply only escaped and bounded.
  const json::String* type = text_at(unread.header, "msg_type");
  const std::string why = channels::printable(unread.why);
  const std::string what =
      fmt::format("{} message on {} could not be read: {}",
                  type != nullptr ? channels::printable(type->view()) : "unnamed", name, why);
  const bool iopub = name == "iopub";
  // A message whose signature held has a header, and a parent that names whom it answers; a
  // reply or input request stands in for one on shell, control or stdin when its kind is known
  // and its client is there to be given it.
  std::optional<std::string_view> kind;
  // What a message the gateway makes in its place carries of the kernel's parent header: the
  // fields a client files by, cleaned, and the session id of the client it is for, whom the
  // gateway knows.
  json::Object parent = channels::filed_fields(unread.parent);
  if (!iopub && type != nullptr) {
    const json::String* session_id = text_at(unread.parent, "session");
    if (session_id != nullptr && attached(*session_id)) {
      kind = kind_of(name, *type, unread.parent);
      parent.set("session", std::string(*session_id));
    }
  }
  // Those told of each one are told by their notice or reply; any other drop is told to
  // everyone once, then counted, for the same cause again and again (a replayed message, say).
  // Standard error counts both alike.
  const bool addressed = iopub ? type != nullptr : kind.has_value();
  const bool told = (addressed ? told_drops_ : drops_)
                        .first(fmt::format("{} could not be read: {}", name, why),
                               std::chrono::steady_clock::now());
  if (told) {
    fmt::print(stderr, "KERNEL MESSAGE DROPPED: kernel {}: {}\n", kernel_id(), what);
  }
  const std::string text = fmt::format("[tolvar] KERNEL MESSAGE DROPPED: the kernel's {}", what);
  if (!iopub) {
    if (kind == "input_request") {
      // The kernel waits for an answer: its client still gets a request it can answer or
      // interrupt, and everyone the notice, as output of the request that asks.
      session::Msg notice = stderr_notice(text + "\n");
      notice.msg.parent_header = parent;
      relay_iopub(notice);
      json::Object content{
          {"prompt",
           fmt::format("[tolvar] the kernel's request for input could not be read ({}): ", why)},
          {"password", false}};
      session::Msg request{message(*kind, std::move(content)), std::string(name)};
      request.msg.parent_header = std::move(parent);
      return request;
    }
    if (kind) {
      // The one it answers gets an error reply of its kind in its place, so that it does not
      // wait for ever.
      json::Object content{{"status", "error"},
                           {"ename", "KernelMessageDropped"},
                           {"evalue", text},
                           {"traceback", json::Array{}}};
      session::Msg reply{message(*kind, std::move(content)), std::string(name)};
      reply.msg.parent_header = std::move(parent);
      return reply;
    }
    // Whom it was for, or what it was, is not known: everyone hears of it.
    if (told) {
      relay_iopub(stderr_notice(text + "\n"));
    }
    return std::nullopt;
  }
  if (!told && !addressed) return std::nullopt;
  // Everyone hears of it, as output of the request it answers.
  session::Msg notice = stderr_notice(text + "\n");
  notice.msg.parent_header = std::move(parent);
  return notice;
}

void KernelMux::report_repeated_drops(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [cause, count] : told_drops_.due(now, all)) {
    fmt::print(stderr,
               "KERNEL MESSAGE DROPPED: kernel {}: {} more of the kernel's messages on {}\n",
               kernel_id(), count, cause);
  }
  for (const auto& [cause, count] : drops_.due(now, all)) {
    const std::string what = fmt::format("{} more of the kernel's messages on {}", count, cause);
    fmt::print(stderr, "KERNEL MESSAGE DROPPED: kernel {}: {}\n", kernel_id(), what);
    if (ending_.load()) continue;
    relay_iopub(stderr_notice(fmt::format("[tolvar] KERNEL MESSAGE DROPPED: {}\n", what)));
  }
}

void KernelMux::channel_ended(std::string_view name, std::string_view why,
                              std::vector<session::Msg>* out) {
  // A kernel being stopped ends its channels on purpose.
  if (ending_.load()) return;
  const std::string what =
      fmt::format("the kernel's {} channel ended ({}): nothing more of it will arrive", name, why);
  fmt::print(stderr, "KERNEL OUTPUT LOST: kernel {}: {}\n", kernel_id(), what);
  auto notice = lost_notice(what);
  if (out != nullptr) {
    out->push_back(std::move(notice));
  } else {
    relay_iopub(notice);
  }
}

void KernelMux::note_iopub(Outputs& out) {
  // The cell each output belongs to, looked up here: the cell ids' mutex is never held together
  // with another lock.
  const bool capturing = watch_ && path();
  for (std::size_t i = 0; i < out.msgs.size(); ++i) {
    const auto& msg = out.msgs[i];
    const std::string type = msg.msg.msg_type();
    if (type == "status") {
      const json::Value* state = msg.msg.content.find("execution_state");
      if (state != nullptr && state->is_string()) {
        std::lock_guard lock(status_lock_);
        status_ = *state->as_string();
      }
    } else if (capturing && is_captured(type)) {
      if (const json::String* parent = text_at(msg.msg.parent_header, "msg_id")) {
        if (auto cell = cell_id(*parent)) {
          if (out.cells.empty()) out.cells.resize(out.msgs.size());
          out.cells[i] = std::move(cell);
        }
      }
    }
  }
}

awaitable<void> KernelMux::capture(std::shared_ptr<KernelMux> self,
                                   std::shared_ptr<channels::KernelChannels> channels,
                                   platform::async::Receiver<std::vector<channels::Inbound>> rx,
                                   std::shared_ptr<channels::Backlog> backlog) {
  // What the pump handed over, as it came; parsed a round at a time.
  std::vector<channels::Inbound> pending;
  std::size_t next = 0;
  for (;;) {
    if (self->letting_go_.load()) co_return;  // deleted: what was not written yet is let go
    if (next == pending.size()) {
      pending.clear();
      next = 0;
      auto batches = co_await rx.receive_batch(capture_batches);
      if (batches.empty()) co_return;
      for (auto& b : batches) std::move(b.begin(), b.end(), std::back_inserter(pending));
    }
    // What piled up while the last round ran goes in rounds of a pump's turn at most, each once
    // the clients have room (at once while the channels stop): a round is delivered whole.
    co_await self->pace(backlog.get());
    const bool ending = self->ending_.load();
    std::vector<Outputs> round;
    std::size_t bytes = 0;
    while (next < pending.size() && (round.empty() || bytes < turn_bytes)) {
      if (!round.empty()) {
        // Parsing a round takes turns with the other tasks of this loop, as a pump does.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      Outputs out = self->read_turn(*channels, "iopub", pending, next, backlog.get());
      self->note_iopub(out);
      bytes += out.bytes;
      round.push_back(std::move(out));
    }
    co_await self->watch_->off_loop([&] {
      for (auto& out : round) self->capture_and_deliver(out, !ending);
    });
    if (backlog) {
      for (const auto& out : round) backlog->taken(out.bytes);
    }
    // While the channels stop, one round is written (what a cell's last moments sent) and the rest
    // is let go: a restart answers at once however much a flood had piled up.
    if (ending) co_return;
  }
}

void KernelMux::capture_and_deliver(const Outputs& out, bool paced) {
  // Written into the notebook before any client hears of it, under the watcher's map lock and
  // this kernel's path lock, so that a notebook change and a kernel output never interleave
  // for a client, and a client that saw an output finds it in the notebook.
  auto held = watch_->lock_map();
  std::lock_guard path_lock(path_lock_);
  if (!out.cells.empty() && path_) {
    // Only into the notebook held for this very kernel.
    auto it = held.map().find(*path_);
    if (it != held.map().end() && it->second.mux.lock().get() == this) {
      bool changed = false;
      for (std::size_t i = 0; i < out.msgs.size(); ++i) {
        if (out.cells[i] && apply_output(it->second, *out.cells[i], out.msgs[i])) changed = true;
      }
      if (changed) {
        // A flood would grow the notebook past what it may store until its next save: what it
        // cannot keep goes as it comes, a measure of the notebook every so many bytes.
        captured_since_fit_ += out.bytes;
        if (captured_since_fit_ >= refit_bytes) {
          captured_since_fit_ = 0;
          (void)it->second.fit(*path_);
        }
        watch_->kick(*path_);
      }
    }
  }
  deliver(out.msgs, paced, true);
}

void KernelMux::on_reply(session::Msg msg) {
  const json::String* session_id = text_at(msg.msg.parent_header, "session");
  if (session_id == nullptr) return;
  const std::string target = *session_id;
  if (msg.channel == "stdin" && msg.msg.msg_type() == "input_request") {
    keep_input_request(target, msg.msg);
  }
  {
    std::lock_guard lock(taps_lock_);
    auto tap = taps_.find(target);
    if (tap != taps_.end()) {
      (void)tap->second.try_send(std::move(msg));
      return;
    }
  }
  std::shared_ptr<ClientQueue> client;
  {
    std::lock_guard lock(clients_lock_);
    auto it = clients_.find(target);
    if (it != clients_.end()) client = it->second;
  }
  if (client) client->put_reply(session::to_frame(msg));
}

void KernelMux::keep_input_request(const std::string& session_id,
                                   const velkin::wire::Message& asked) {
  // Kept only for a session attached now, and what sessions that have left had kept goes: a
  // kernel addressing sessions nobody holds, or clients leaving with a question open, would
  // grow it without bound. The order of the locks is close()'s.
  std::lock_guard clients(clients_lock_);
  std::lock_guard taps(taps_lock_);
  const auto attached = [&](const std::string& id) {
    return clients_.contains(id) || taps_.contains(id);
  };
  std::lock_guard lock(stdin_parents_lock_);
  std::erase_if(stdin_parents_, [&](const auto& kept) { return !attached(kept.first); });
  if (attached(session_id)) stdin_parents_.insert_or_assign(session_id, asked);
}

void KernelMux::hold_dead(std::string why) {
  std::lock_guard lock(reach_lock_);
  held_dead_ = std::move(why);
}

std::optional<std::string> KernelMux::undeliverable(std::string_view channel) const {
  std::lock_guard lock(reach_lock_);
  if (held_dead_) return held_dead_;
  auto it = ended_.find(channel);
  if (it != ended_.end()) return it->second;
  return std::nullopt;
}

void KernelMux::channel_gone(const channels::KernelChannels* channels, std::string_view name,
                             std::string why) {
  {
    std::lock_guard lock(reach_lock_);
    if (channels == nullptr || channels != current_) return;
    if (name == "shell" && !held_dead_) held_dead_ = why;
    if (!ended_.try_emplace(std::string(name), std::move(why)).second || name != "shell") return;
  }
  // A channel's task never reconnects: without its shell the kernel serves no request again.
  if (shell_ended_hook_) shell_ended_hook_();
}

void KernelMux::answer_refused(const std::string& session_id, std::string_view channel,
                               const json::Object& header, const Error& refusal) {
  const std::string& why = refusal.message();
  std::shared_ptr<ClientQueue> client;
  {
    std::lock_guard lock(clients_lock_);
    auto it = clients_.find(session_id);
    if (it != clients_.end()) client = it->second;
  }
  if (!client) return;
  const json::String* type = text_at(header, "msg_type");
  std::optional<std::string_view> kind;
  if (type != nullptr && channel != "stdin") {
    for (const auto& [request, reply] : replies) {
      if (*type == request) kind = reply;
    }
  }
  // Addressed to the one client that sent it: the kernel never saw it, so nobody else hears.
  auto output = [&](session::Msg m) {
    m.msg.parent_header = header;
    client->put_frame(session::to_frame(m));
  };
  const std::string text = fmt::format("[tolvar] {}", why);
  const bool too_large = refusal.too_large();
  if (!kind) {
    output(stderr_notice(text + "\n"));
    // An input reply that cannot be delivered at all would only be refused again.
    if (channel != "stdin" || !too_large) return;
    // The kernel still waits for an answer: the client is asked again.
    std::optional<velkin::wire::Message> asked;
    {
      std::lock_guard lock(stdin_parents_lock_);
      auto it = stdin_parents_.find(session_id);
      if (it != stdin_parents_.end()) asked = it->second;
    }
    if (asked) client->put_reply(session::to_frame(session::Msg{std::move(*asked), "stdin"}));
    return;
  }
  const std::string_view ename = too_large ? "MessageTooLarge" : "KernelUnavailable";
  // The request is over for the kernel as it stands: idle, or dead when it takes nothing.
  std::string_view state = "idle";
  if (!too_large) {
    std::lock_guard lock(reach_lock_);
    if (held_dead_) state = "dead";
  }
  if (*kind == "execute_reply") {
    output(
        {message("error",
                 json::Object{{"ename", ename}, {"evalue", why}, {"traceback", json::Array{text}}}),
         "iopub"});
  }
  json::Object content{
      {"status", "error"}, {"ename", ename}, {"evalue", why}, {"traceback", json::Array{}}};
  session::Msg reply{message(*kind, std::move(content)), std::string(channel)};
  reply.msg.parent_header = header;
  client->put_reply(session::to_frame(reply));
  output({message("status", json::Object{{"execution_state", state}}), "iopub"});
}

void KernelMux::relay_iopub(const session::Msg& msg) {
  deliver({&msg, 1});
}

void KernelMux::synthesize_status(std::string_view state) {
  {
    std::lock_guard lock(status_lock_);
    status_ = state;
  }
  session::Msg msg{message("status", json::Object{{"execution_state", state}}), "iopub"};
  deliver_to_taps({&msg, 1});
  const session::Frame frame = session::to_frame(msg);
  std::lock_guard lock(clients_lock_);
  for (auto& [id, queue] : clients_) queue->put_status(frame);
}

void KernelMux::set_kernel_session(std::string_view kernel_session) {
  if (kernel_session.empty()) return;
  // The kernel's text, as the messages the gateway makes carry it: cleaned and bounded.
  std::lock_guard lock(kernel_session_lock_);
  kernel_session_ = channels::printable(kernel_session);
}

void KernelMux::announce_restart() {
  {
    std::lock_guard lock(status_lock_);
    status_ = "restarting";
  }
  session::Msg msg{message("status", json::Object{{"execution_state", "restarting"}}), "iopub"};
  deliver_to_taps({&msg, 1});
  const session::Frame frame = session::to_frame(msg);
  const auto lost = [this](const ClientQueue::Origin& of, std::size_t count) {
    auto notice = lost_notice(fmt::format(
        "the kernel restarted: {} of its messages here that waited for this client went with it",
        count));
    notice.msg.parent_header = of.parent;
    return session::to_frame(notice);
  };
  std::lock_guard lock(clients_lock_);
  for (auto& [id, queue] : clients_) queue->restart(frame, lost);
}

void KernelMux::deliver_to_taps(std::span<const session::Msg> msgs) {
  std::vector<Tap> gone;  // dropped after the lock is released
  {
    std::lock_guard lock(taps_lock_);
    for (auto it = taps_.begin(); it != taps_.end();) {
      bool open = true;
      for (const auto& msg : msgs) {
        open = it->second.try_send(msg).status != platform::async::SendStatus::closed;
        if (!open) break;
      }
      if (open) {
        ++it;
      } else {
        gone.push_back(std::move(it->second));
        it = taps_.erase(it);
      }
    }
  }
}

void KernelMux::deliver(std::span<const session::Msg> msgs, bool paced, bool from_kernel) {
  deliver_to_taps(msgs);
  std::vector<session::Frame> frames;
  frames.reserve(msgs.size());
  for (const auto& msg : msgs) frames.push_back(session::to_frame(msg));
  std::vector<std::shared_ptr<const ClientQueue::Origin>> origins;
  if (from_kernel) {
    origins.reserve(msgs.size());
    for (const auto& msg : msgs) {
      const json::String* parent_id = text_at(msg.msg.parent_header, "msg_id");
      const std::string_view id = parent_id != nullptr ? std::string_view(*parent_id) : "";
      const bool output = msg.msg.msg_type() != "status";
      // A flood's messages share one: the parent is copied once a run, not once a message.
      if (!origins.empty() && output && origins.back()->output && origins.back()->parent_id == id) {
        origins.push_back(origins.back());
        continue;
      }
      auto o = std::make_shared<ClientQueue::Origin>();
      o->parent = msg.msg.parent_header;
      o->parent_id = id;
      o->output = output;
      o->closes = !output && is_status(msg, "idle");
      origins.push_back(std::move(o));
    }
  }
  broadcast_frames(frames, paced, origins);
}

void KernelMux::broadcast_frame(const session::Frame& frame) {
  broadcast_frames({&frame, 1});
}

void KernelMux::broadcast_frames(
    std::span<const session::Frame> frames, bool paced,
    std::span<const std::shared_ptr<const ClientQueue::Origin>> origins) {
  std::lock_guard lock(clients_lock_);
  for (auto& [id, queue] : clients_) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      queue->put_frame(frames[i], paced, i < origins.size() ? origins[i] : nullptr);
    }
  }
}

bool KernelMux::room(ClientQueue::Clock::time_point now) {
  struct Held {
    std::size_t frames;
    std::size_t bytes;
  };
  std::lock_guard lock(clients_lock_);
  if (clients_.empty()) return true;
  // One look at each count: writers lower them meanwhile.
  std::vector<Held> held;
  held.reserve(clients_.size());
  Held least{SIZE_MAX, SIZE_MAX};
  bool fastest_has_room = false;
  for (const auto& [id, q] : clients_) {
    const Held h{q->held_frames(), q->held_bytes()};
    held.push_back(h);
    least = {std::min(least.frames, h.frames), std::min(least.bytes, h.bytes)};
    fastest_has_room =
        fastest_has_room || (h.frames < q->capacity() && h.bytes < ClientQueue::soft_bytes);
  }
  bool clear = fastest_has_room;
  std::size_t i = 0;
  for (auto it = clients_.begin(); it != clients_.end(); ++i) {
    ClientQueue& q = *it->second;
    const std::size_t frames_behind = held[i].frames - least.frames;
    const std::size_t bytes_behind = held[i].bytes - least.bytes;
    const std::size_t lag_frames = ClientQueue::lag_factor * q.capacity();
    // The relay waits for it while a faster client could take more: it holds that one back.
    const bool holding =
        fastest_has_room && (frames_behind >= lag_frames || bytes_behind >= ClientQueue::lag_bytes);
    // The relay waited for it since the last look that found it holding the others back (a look
    // that let the relay go on ended the count then).
    if (q.holding_since_) q.held_back_ += now - *q.holding_since_;
    q.holding_since_.reset();
    if (!holding) {
      // Its count stays: one forgiven on catching up could stop, catch up and stop again, and
      // hold the others back without end.
      ++it;
      continue;
    }
    if (q.held_back_ < q.cuts().held_back) {
      q.holding_since_ = now;
      clear = false;
      ++it;
      continue;
    }
    // It has held the others back long enough: it goes, they go on.
    q.end(Ending::held_back);
    it = clients_.erase(it);
  }
  return clear;
}

std::uint64_t KernelMux::taken_by_all() {
  std::lock_guard lock(clients_lock_);
  std::optional<std::uint64_t> least;
  for (auto& [id, q] : clients_) {
    const std::uint64_t acked = q->acked();
    if (q->held_frames() == 0) {
      q->granted_ = acked;  // it waits for nothing: it holds nobody up
      continue;
    }
    least = std::min(least.value_or(UINT64_MAX), acked - std::min(q->granted_, acked));
  }
  if (!least) return 0;
  for (auto& [id, q] : clients_) {
    if (q->held_frames() != 0) q->granted_ += *least;
  }
  return *least;
}

awaitable<void> KernelMux::pace(channels::Backlog* backlog) {
  // How often a relay that waits looks again without being woken: for the clients that have
  // been too far behind for too long.
  constexpr auto look_again = std::chrono::milliseconds(25);
  for (;;) {
    pacer_->enter();
    struct Leave {
      Pacer& pacer;
      ~Leave() { pacer.leave(); }
    } leave{*pacer_};
    if (ending_.load() || room(ClientQueue::Clock::now())) co_return;
    if (backlog) {
      backlog->progressed(pacer_->last_progress());
      backlog->clients_took(taken_by_all());
    }
    co_await pacer_->wait(look_again);
  }
}

std::optional<std::string> KernelMux::cell_id(std::string_view msg_id) const {
  std::lock_guard lock(cell_ids_lock_);
  return cell_ids_.find(msg_id);
}

awaitable<Result<void>> KernelMux::send_msg(const channels::KernelChannels& channels,
                                            const std::string& session_id, session::Msg msg) {
  if (msg.channel == "cells") co_return Error("cell ops are REST-only; use POST /api/cells");
  // Neither announced nor queued: it would wait for ever.
  auto why = undeliverable(msg.channel);
  if (!why && channels.ended(msg.channel)) {
    // Its task ended before the pump heard of it, or the kernel was let go meanwhile.
    channel_gone(&channels, msg.channel, fmt::format("the kernel's {} channel ended", msg.channel));
    why = undeliverable(msg.channel).value_or(std::string(let_go));
  }
  if (why) co_return Error::undelivered(not_sent(msg.msg, *why));
  // The input request a stdin message without a parent answers: kept again if it is not sent.
  std::optional<velkin::wire::Message> answered;
  if (msg.channel == "stdin" && msg.msg.parent_header.empty()) {
    std::lock_guard lock(stdin_parents_lock_);
    auto asked = stdin_parents_.find(session_id);
    if (asked != stdin_parents_.end()) {
      msg.msg.parent_header = asked->second.header;
      answered = std::move(asked->second);
      stdin_parents_.erase(asked);
    }
  }
  // Encoded before it is announced: a message the kernel cannot take is neither sent nor told.
  auto frames = channels.encode(msg.msg);
  if (!frames) {
    if (answered) {
      std::lock_guard lock(stdin_parents_lock_);
      stdin_parents_.try_emplace(session_id, std::move(*answered));
    }
    co_return frames.error();
  }
  const json::String* type = text_at(msg.msg.header, "msg_type");
  if (msg.channel == "shell" && type != nullptr && *type == "execute_request") {
    const json::String* cell = text_at(msg.msg.metadata, "cellId");
    const json::String* msg_id = text_at(msg.msg.header, "msg_id");
    if (cell != nullptr && msg_id != nullptr) {
      std::lock_guard lock(cell_ids_lock_);
      cell_ids_.record(*msg_id, *cell);
    }
    // Announced before it is queued, so it comes before anything the kernel says about it.
    session::Msg queued{message("execute_queued", json::Value::object()), "iopub"};
    queued.msg.parent_header = msg.msg.header;
    relay_iopub(queued);
  }
  const std::string channel = msg.channel;
  auto sent = co_await channels.send(channel, std::move(*frames));
  if (!sent && sent.error().undelivered()) {
    // It ended while the request waited for room.
    channel_gone(&channels, channel, fmt::format("the kernel's {} channel ended", channel));
    co_return Error::undelivered(
        not_sent(msg.msg, undeliverable(channel).value_or(std::string(let_go))));
  }
  co_return sent;
}

awaitable<Result<void>> KernelMux::handle_frame(const std::string& session_id, bool binary,
                                                std::string_view data) {
  auto channels = co_await channels_.current();
  const Error none{std::string(no_live_channels)};
  session::Result<session::Msg> msg = session::Error();
  if (binary) {
    // The buffers share one copy of the frame for as long as the message needs them.
    auto parts = session::split_binary(pellum::Bytes::copy(data));
    if (!parts && !channels) co_return none;
    if (!parts) co_return Error(parts.error().message());
    msg = session::from_parts(parts->json.view(), std::move(parts->buffers));
  } else {
    msg = session::from_parts(data, {});
  }
  if (!msg && !channels) co_return none;
  if (!msg) co_return Error(msg.error().message());
  const std::string channel = msg->channel;
  const json::Object header = msg->msg.header;
  if (!channels) {
    // After a failed restart, say: its sender is told at once instead of waiting for ever.
    if (channel != "cells") {
      const auto why = undeliverable(channel).value_or(std::string(no_live_channels));
      answer_refused(session_id, channel, header, Error::undelivered(not_sent(msg->msg, why)));
    }
    co_return none;
  }
  auto sent = co_await send_msg(*channels, session_id, std::move(*msg));
  if (!sent && (sent.error().too_large() || sent.error().undelivered())) {
    answer_refused(session_id, channel, header, sent.error());
  }
  co_return sent;
}

awaitable<Result<void>> KernelMux::interrupt() {
  auto channels = co_await channels_.current();
  if (!channels) co_return Error(std::string(no_live_channels));
  session::Msg msg{session_.message("interrupt_request", json::Value::object()), "control"};
  auto sent = co_await send_msg(*channels, session_.session_id(), std::move(msg));
  co_return sent;
}

awaitable<Result<std::vector<session::Msg>>> KernelMux::execute(
    std::string code, std::optional<std::int64_t> priority, std::optional<std::string> cell_id) {
  auto self = shared_from_this();
  std::optional<CollectorGuard> guard;
  std::optional<platform::async::Receiver<session::Msg>> tap;
  std::string msg_id;
  {
    auto channels = co_await channels_.current();
    if (!channels) co_return Error(std::string(no_live_channels));
    std::string private_session = "internal-" + platform::uuid_v4_hex();
    auto queue = platform::async::channel<session::Msg>(platform::async::unbounded);
    // The tap exists before the request is sent, so no answer can be missed.
    add_tap(private_session, std::move(queue.first));
    tap.emplace(std::move(queue.second));
    guard.emplace(self, std::move(private_session));

    json::Object content;
    content.push_back("code", std::move(code));
    content.push_back("silent", false);
    content.push_back("store_history", true);
    content.push_back("user_expressions", json::Value::object());
    content.push_back("allow_stdin", false);
    content.push_back("stop_on_error", false);
    session::Msg request{session_.message("execute_request", std::move(content)), "shell"};
    request.msg.header.set("session", guard->private_session());
    if (priority) request.msg.metadata.push_back("priority", *priority);
    if (cell_id) request.msg.metadata.push_back("cellId", *cell_id);
    msg_id = *text_at(request.msg.header, "msg_id");
    auto sent = co_await send_msg(*channels, guard->private_session(), std::move(request));
    if (!sent) co_return sent.error();
  }

  std::vector<session::Msg> collected;
  for (;;) {
    auto next = co_await tap->receive();
    if (!next) co_return Error("kernel channels closed during execution");
    session::Msg& m = *next;
    const json::String* parent = text_at(m.msg.parent_header, "msg_id");
    const bool ours = parent != nullptr && *parent == msg_id;
    if (ours && is_status(m, "idle")) co_return collected;
    for (std::string_view state : ended_states) {
      if (is_status(m, state)) {
        co_return Error(fmt::format("kernel became {} during execution", state));
      }
    }
    if (!ours) continue;
    const json::String* type = text_at(m.msg.header, "msg_type");
    if (type == nullptr) continue;
    const bool output = *type == "execute_result" || *type == "display_data" || *type == "stream";
    if (*type == "error" || (output && !cell_id)) collected.push_back(std::move(m));
  }
}

}  // namespace tolvar::mux
