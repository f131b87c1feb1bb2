#pragma once
// The kernel multiplexer: one per registered kernel, shared by every client and internal
// execution of that kernel. A pump per kernel channel decodes what the kernel sends, routes
// replies and input requests to the one client or tap whose session id the parent header names
// (taps first), and hands every iopub message to every tap and every client, converted to a
// client frame once. It keeps the kernel's last known status and broadcasts the statuses the
// gateway makes up (restarting, starting, dead).
//
// On the way to the kernel it refuses client messages on "cells", remembers which notebook
// cell an execute request belongs to, announces every execute request to everyone as an iopub
// `execute_queued`, and fills in the parent of a stdin reply from the input request it answers.
// `execute` runs code on the gateway's own account through a tap.
//
// Locks, for a path that holds several: the notebook watcher's map lock, then `path`, then
// `clients`, then `taps`; a client queue's order lock under `clients`, with the kernel session's
// under it at a restart. The other mutexes are never held together with another lock, and no
// lock is held across a wait.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/async/task.hpp>
#include <platform/json.hpp>
#include <velkin/wire.hpp>

#include "kernels/channels.hpp"
#include "kernels/limits.hpp"
#include "kernels/session.hpp"

namespace tolvar::watch {
class Watch;
}

namespace tolvar::mux {

// Why the gateway ended a client's connection, which its close frame tells.
enum class Ending : std::uint8_t {
  none,
  overflow,   // the gateway's own messages would take it past its ceiling: 1008
  held_back,  // it held the other clients back for too long: 1008
  gone,       // it took nothing for too long while frames waited for it: 1008
  closed,     // the kernel was shut down (deleted, or the gateway stops): 1001
  replaced,   // a newer connection took its session id: 1001
};

// Whether the gateway cut the client off (it could not keep up).
[[nodiscard]] constexpr bool cut_off(Ending why) noexcept {
  return why == Ending::overflow || why == Ending::held_back || why == Ending::gone;
}

// How long a client may hold the others back (in all) and take nothing while frames wait for it
// (see limits.hpp); shorter in tests.
struct Cuts {
  std::chrono::milliseconds held_back = limits::held_back_cut;
  std::chrono::milliseconds gone = limits::gone_cut;
};

// Wakes a relay that waits for its clients (KernelMux::pace) whenever one of them has made
// progress: its writer wrote, the system's acknowledgements of what it wrote advanced, or it left.
// Keeps when that last happened, which the kernel's reader weighs before it drops anything.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  void progress(Clock::time_point when = Clock::now()) {
    last_.store(when.time_since_epoch().count(), std::memory_order_relaxed);
    if (waiters_.load() > 0) progressed_.notify_one();
  }
  [[nodiscard]] Clock::time_point last_progress() const noexcept {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }
  // Returns at the next progress, or after `limit`. The caller looks at its clients between
  // `enter` and this wait, so a progress in between is not missed.
  [[nodiscard]] boost::asio::awaitable<void> wait(std::chrono::milliseconds limit);
  void enter() { waiters_.fetch_add(1); }
  void leave() { waiters_.fetch_sub(1); }

 private:
  std::atomic<int> waiters_{0};
  std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
  platform::async::Notify progressed_;
};

// One client's outgoing queue, bounded in frames and in bytes: what waits in it and what its
// writer has taken but not yet written. The clients of a kernel share each frame, so what they
// hold costs the gateway what its slowest client holds, once. The relay of the kernel's output
// paces itself by its clients (KernelMux::pace): it waits while its fastest client holds
// `capacity` frames or `soft_bytes`, and while another holds `lag_factor` times that much more
// than the fastest. A client is cut for holding others back, not for being slow: once the relay
// has waited for it while a faster one had room for `cuts.held_back` in all, or when it is gone
// (no byte taken for `cuts.gone` while frames wait, watched by its connection). Messages the
// gateway makes itself never wait: a client they would take past `ceiling_factor` times the lag
// bound is cut off.
class ClientQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t soft_bytes = std::size_t{32} << 20;
  static constexpr std::size_t lag_factor = 64;
  static constexpr std::size_t lag_bytes = 2 * soft_bytes;
  static constexpr std::size_t ceiling_factor = 4;

  // The queue, and the receiving end its connection's writer takes frames from; `pacer` is told
  // of every write.
  [[nodiscard]] static std::pair<std::shared_ptr<ClientQueue>,
                                 platform::async::Receiver<session::Frame>>
  make(std::size_t capacity, std::shared_ptr<Pacer> pacer = nullptr, Cuts cuts = {});

  ClientQueue(platform::async::Sender<session::Frame> tx, std::size_t capacity,
              std::shared_ptr<Pacer> pacer, Cuts cuts)
      : tx_(std::move(tx)), capacity_(capacity), cuts_(cuts), pacer_(std::move(pacer)) {}

  // Where a frame of the kernel's output comes from, which a restart weighs: the request it
  // answers (its parent; an empty id when none) and what it is.
  struct Origin {
    std::string parent_id;
    platform::json::Object parent;
    bool output = false;  // let go at a restart; a status is not
    bool closes = false;  // an idle status: the request it answers is over
  };
  // What a client is told of a request's output let go at a restart: `count` frames of it.
  using LostNotice = std::function<session::Frame(const Origin& of, std::size_t count)>;

  // Never waits. `paced`: its producer waits for room by KernelMux::pace; any other that would
  // take the client past the ceiling cuts it off instead. `origin`: the kernel's, when it is
  // the kernel's message.
  void put_frame(session::Frame frame, bool paced = false,
                 std::shared_ptr<const Origin> origin = nullptr);
  // The kernel restarts: the old kernel's output still waiting for the writer is let go (a notice
  // from `lost` for each request still open whose output went), then `restarting` is queued.
  // Replies put from here on wait until the writer has passed the status that follows it
  // (put_status), so that nothing of the new kernel reaches the client before those two.
  void restart(session::Frame restarting, const LostNotice& lost);
  // A status the gateway made up: queued as put_frame does, and the replies held back by a
  // restart before it follow it.
  void put_status(session::Frame status);
  // For the writer, for each frame it takes that is not a wake-up, in order: whether to write it
  // (false: it was let go; the writer counts it written).
  [[nodiscard]] bool pass();
  // A reply (shell, control, stdin) for this client. It goes ahead of the kernel's output waiting
  // in the queue, not behind it (what the writer has taken goes first), and never waits: the
  // ceiling bounds it as it bounds the gateway's own messages.
  void put_reply(session::Frame frame);
  // The replies waiting, for the writer to send before the queue's next frames. The queue holds an
  // empty frame for each, which wakes the writer and is passed over.
  [[nodiscard]] std::vector<session::Frame> take_replies();
  // The writer has written `frames` frames of `bytes` bytes that it took from the queue.
  void written(std::size_t frames, std::size_t bytes);
  // The TCP socket the connection's writer writes to (-1: none, from before it closes).
  void watch_socket(int fd);
  // Whether the client is gone: it took nothing for its gone cut while frames waited for it. Ends
  // it then.
  [[nodiscard]] bool gone(Clock::time_point now);
  // How long frames have waited for the client without it making progress: its writer writing,
  // the system's acknowledgements of what was written, or a socket with nothing left to send
  // (its writer has not run yet: not the client's doing). Zero while nothing waits.
  [[nodiscard]] Clock::duration idle_for(Clock::time_point now);
  // Ends the connection for `why` (the first reason given stays): the queue takes no more
  // frames, and the overflow notification fires; its permit is kept until someone waits.
  void end(Ending why);
  [[nodiscard]] Ending ending() const noexcept { return why_.load(std::memory_order_acquire); }
  // Returns once the connection was ended (at once when it was before).
  [[nodiscard]] boost::asio::awaitable<void> overflowed() { return overflow_.notified(); }
  // Frames and bytes held for the client: queued, or taken by the writer and not yet written.
  [[nodiscard]] std::size_t held_frames() const noexcept { return frames_.load(); }
  [[nodiscard]] std::size_t held_bytes() const noexcept { return bytes_.load(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // The bytes of the client's socket the system has seen acknowledged, in all.
  [[nodiscard]] std::uint64_t acked() const noexcept { return acked_total_.load(); }
  [[nodiscard]] const Cuts& cuts() const noexcept { return cuts_; }
  // Why the gateway cut the client off, for its log line (empty when it did not).
  [[nodiscard]] std::string cut_reason() const;

 private:
  friend class KernelMux;

  void progressed(Clock::time_point when) {
    last_progress_.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Over the ceiling that bounds what never waits: then the client is cut off.
  [[nodiscard]] bool past_ceiling();

  platform::async::Sender<session::Frame> tx_;
  const std::size_t capacity_;
  const Cuts cuts_;
  const std::shared_ptr<Pacer> pacer_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<Clock::rep> last_progress_{Clock::now().time_since_epoch().count()};
  mutable std::mutex socket_mu_;  // the fd is read on the kernel's threads, set on the client's
  int socket_ = -1;
  std::uint64_t acked_ = 0;  // the socket's bytes acknowledged, when last looked at
  std::atomic<std::uint64_t> acked_total_{0};  // of every socket the queue watched
  std::uint64_t granted_ = 0;  // of acked_total_, at the relay's last look; under its lock
  platform::async::Notify overflow_;
  std::atomic<Ending> why_{Ending::none};
  // A run of frames in the writer's channel that came one after another from the same place.
  struct Run {
    std::shared_ptr<const Origin> origin;  // none: the gateway's own
    std::size_t count = 0;
    bool drop = false;           // let go at a restart
    std::uint64_t releases = 0;  // a status: the replies held back by so many restarts go after it
  };
  // Under order_mu_, which also keeps each frame's run in step with its place in the channel.
  std::mutex order_mu_;
  std::deque<Run> runs_;
  std::uint64_t barriers_put_ = 0;     // restarts
  std::uint64_t barriers_passed_ = 0;  // restarts whose following status the writer has passed
  // The replies waiting, each with the restarts queued before it.
  std::vector<std::pair<std::uint64_t, session::Frame>> replies_;
  // How long the relay has waited for the client while a faster one had room, in all, and when it
  // last found it so (none: the relay went on since); under the multiplexer's clients lock.
  Clock::duration held_back_{};
  std::optional<Clock::time_point> holding_since_;
};

// An internal execution's queue: every iopub message and the replies to its private session.
using Tap = platform::async::Sender<session::Msg>;

// Why a message did not reach the kernel: the text callers report.
using Error = channels::Error;
template <class T>
using Result = channels::Result<T>;

// The notebook cell each recent execute request was sent for, by the request's msg_id. Only
// the most recently recorded `capacity` entries are kept: a long-lived kernel would otherwise
// grow the map for ever, while outputs that a cell's background thread sends after its idle
// still find their cell. Not thread-safe: the multiplexer keeps it behind its own mutex.
class CellIds {
 public:
  static constexpr std::size_t capacity = 10'000;

  // Records (or replaces, as the newest) the cell of `msg_id`; past the capacity the oldest
  // entry goes.
  void record(std::string msg_id, std::string cell_id);
  [[nodiscard]] std::optional<std::string> find(std::string_view msg_id) const;
  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }
  void clear() noexcept;

 private:
  using Entry = std::pair<std::string, std::string>;  // msg_id, cell id
  std::list<Entry> order_;                            // oldest first
  // Keys view the msg_ids in `order_`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

class KernelMux;

// The multiplexer's slot for the kernel's current channels, behind an asynchronous
// reader-writer lock: senders hold it for reading while they take the channels (never while they
// wait for room in a queue: a kernel that reads nothing must not hold up its own deletion), a
// restart or shutdown for writing while it replaces or empties it.
class ChannelsSlot {
 public:
  class Read {
   public:
    [[nodiscard]] const std::shared_ptr<channels::KernelChannels>& get() const { return *slot_; }

   private:
    friend class ChannelsSlot;
    Read(platform::async::ReadGuard g, const std::shared_ptr<channels::KernelChannels>* slot)
        : guard_(std::move(g)), slot_(slot) {}
    platform::async::ReadGuard guard_;
    const std::shared_ptr<channels::KernelChannels>* slot_;
  };
  class Write {
   public:
    [[nodiscard]] std::shared_ptr<channels::KernelChannels>& get() const { return *slot_; }
    // Empties the slot and closes the channels' outbound queues: sends still waiting for room
    // there fail at once ("channel actor gone") instead of waiting on a kernel that reads
    // nothing.
    void drop() const;

   private:
    friend class ChannelsSlot;
    Write(platform::async::WriteGuard g, std::shared_ptr<channels::KernelChannels>* slot)
        : guard_(std::move(g)), slot_(slot) {}
    platform::async::WriteGuard guard_;
    std::shared_ptr<channels::KernelChannels>* slot_;
  };

  [[nodiscard]] boost::asio::awaitable<Read> read();
  [[nodiscard]] boost::asio::awaitable<Write> write();
  // The channels in the slot (none when empty), once no restart or shutdown holds it.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<channels::KernelChannels>> current();

 private:
  platform::async::RwLock lock_;
  std::shared_ptr<channels::KernelChannels> channels_;
};

class KernelMux : public std::enable_shared_from_this<KernelMux> {
 public:
  // `session` builds the messages the gateway originates (it signs nothing: the kernel's
  // channels sign); `path` is the bound notebook; pumps run on `executor`; `kernel_id` names the
  // kernel in what it reports.
  KernelMux(boost::asio::any_io_executor executor, velkin::wire::Session session,
            std::shared_ptr<watch::Watch> watch, std::optional<std::string> path,
            std::size_t queue_cap, std::string kernel_id = {});

  [[nodiscard]] const velkin::wire::Session& session() const noexcept { return session_; }
  // A message the gateway makes for the kernel's clients (a status, execute_queued, a notice):
  // its header carries the session id of the kernel's own messages, once the kernel is known to
  // have one, so that a client library never takes it for a message of another kernel.
  [[nodiscard]] velkin::wire::Message message(std::string_view msg_type,
                                              platform::json::Value content) const;
  [[nodiscard]] std::size_t queue_cap() const noexcept { return queue_cap_; }
  // A client's queue of `queue_cap` frames, whose writes wake this multiplexer's relays.
  [[nodiscard]] std::pair<std::shared_ptr<ClientQueue>, platform::async::Receiver<session::Frame>>
  make_queue(Cuts cuts = {}) const {
    return ClientQueue::make(queue_cap_, pacer_, cuts);
  }
  // The kernel as its lines on standard error name it: its id, or the session id of the messages
  // the gateway makes for it when it has none.
  [[nodiscard]] const std::string& kernel_id() const {
    return kernel_id_.empty() ? session_.session_id() : kernel_id_;
  }
  [[nodiscard]] ChannelsSlot& channels() noexcept { return channels_; }

  // The bound notebook's root-relative path; none when unbound.
  [[nodiscard]] std::optional<std::string> path() const;
  // The watcher moves the binding with the notebook, under its map lock.
  void set_path(std::optional<std::string> path);

  // The kernel's last known execution state ("starting" until the first status).
  [[nodiscard]] std::string status() const;

  // Attaches a client's queue under its session id. A queue already there is overflowed (its
  // connection ends) and replaced.
  void attach(const std::string& session_id, std::shared_ptr<ClientQueue> queue);
  // Detaches `queue` unless another has replaced it meanwhile.
  void detach(const std::string& session_id, const std::shared_ptr<ClientQueue>& queue);
  [[nodiscard]] std::size_t client_count() const;

  // Registers an internal execution's tap under its private session id (replacing one there).
  void add_tap(const std::string& session_id, Tap tap);
  void remove_tap(const std::string& session_id);
  [[nodiscard]] std::size_t tap_count() const;

  // Starts one pump per channel of `rx`. Called after each start or restart of the channels,
  // with the session id the ready kernel's messages carry (empty: not known).
  void start(std::shared_ptr<channels::KernelChannels> channels, channels::ChannelRx rx,
             std::string kernel_session = {});
  // Stops and awaits every pump and forgets the per-request routing state; clients and taps
  // stay.
  [[nodiscard]] boost::asio::awaitable<void> stop_channels();
  // stop_channels, then ends every client (their overflow fires) and drops every tap.
  [[nodiscard]] boost::asio::awaitable<void> close();

  // Delivers one iopub message to every tap, then to every client as one shared frame. Never
  // waits: for the messages the gateway makes.
  void relay_iopub(const session::Msg& msg);
  // Hands one frame to every client, and to no tap: the notebook watcher's "cells" broadcasts,
  // made once for all.
  void broadcast_frame(const session::Frame& frame);
  // Records `state` as the last status and broadcasts a made-up iopub status with no parent.
  void synthesize_status(std::string_view state);
  // The kernel restarts, its old channels stopped: "restarting" as above, except that each
  // client has what of the old kernel's output still waits for it let go (see
  // ClientQueue::restart), and no reply put later overtakes it.
  void announce_restart();
  // The session id the ready kernel's messages carry, which the messages the gateway makes carry
  // from then on (empty: not known; the last known stays).
  void set_kernel_session(std::string_view kernel_session);

  // The kernel can take no message (its process ended, its restart failed): each is refused at
  // once, for `why` (the latest reason given), until channels start again.
  void hold_dead(std::string why);
  // Called, once set, whenever the kernel's shell channel ends while it is wanted: the kernel can
  // serve no request any more. Set before the channels start; it may run on a pump's thread.
  void on_shell_ended(std::function<void()> hook) { shell_ended_hook_ = std::move(hook); }

  // Sends a message of client (or private) session `session_id` to the kernel over `channels`,
  // which the caller took from the channels slot. Refuses the channel "cells"; an execute_request
  // on "shell" has its cell id recorded and is announced to every tap and client as an iopub
  // `execute_queued` (parent: the request's header) before it is queued; a stdin message with
  // an empty parent gets the header of the input request last addressed to `session_id`.
  // A message with a frame past the kernel's frame limit is refused (too large) before any of
  // that is done or kept; so is one the kernel cannot be given (undelivered): it is held dead, or
  // the message's channel has ended. Waits while the kernel channel's outbound queue is full.
  [[nodiscard]] boost::asio::awaitable<Result<void>> send_msg(
      const channels::KernelChannels& channels, const std::string& session_id, session::Msg msg);

  // Decodes one frame of client `session_id` (a text frame's JSON, or a legacy binary frame)
  // and sends it with send_msg to the channels in the slot (waiting while a restart replaces
  // them); "kernel has no live channels" when there are none. A message refused as too large, or
  // one that could not be delivered (no live channels included), is answered to the client as well
  // (see answer_refused).
  [[nodiscard]] boost::asio::awaitable<Result<void>> handle_frame(const std::string& session_id,
                                                                  bool binary,
                                                                  std::string_view data);

  // Sends an interrupt_request on "control" under the multiplexer's own session, whose reply
  // reaches no one; "kernel has no live channels" when there are none.
  [[nodiscard]] boost::asio::awaitable<Result<void>> interrupt();

  // Runs `code` on the gateway's own account under a private session ("internal-" and 32 hex
  // digits) and collects what answers it until the kernel's idle status for it: its errors,
  // and, without a cell id, its execute results, display data and streams, in arrival order.
  // With a cell id the request carries it (metadata "cellId"), so a bound notebook captures
  // the outputs. Fails with "kernel has no live channels", a send's error text, "kernel became
  // {state} during execution" at a restart or death, or "kernel channels closed during
  // execution" when the kernel is deleted. No time limit: the caller may abandon it at any wait,
  // which removes its tap (the request keeps running in the kernel).
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<session::Msg>>> execute(
      std::string code, std::optional<std::int64_t> priority = std::nullopt,
      std::optional<std::string> cell_id = std::nullopt);

  // The cell recorded for execute request `msg_id`; the entry stays.
  [[nodiscard]] std::optional<std::string> cell_id(std::string_view msg_id) const;

 private:
  // What one wake-up of the iopub pump brought, relayed together: the messages, the cell each
  // captured output belongs to (empty when none does) and their bytes as read from the kernel.
  struct Outputs {
    std::vector<session::Msg> msgs;
    std::vector<std::optional<std::string>> cells;
    std::size_t bytes = 0;
  };

  // One per channel. The iopub pump relays at once, or, for a kernel bound to a notebook,
  // hands each batch to `to_capture` as it came; either way it never waits for a lock, paces
  // itself by its clients before it relays, and gives the bytes back to `backlog` once relayed.
  // A message that does not read is replaced by a notice (unreadable).
  static boost::asio::awaitable<void> pump(
      std::shared_ptr<KernelMux> self, std::shared_ptr<channels::KernelChannels> channels,
      std::string name, platform::async::Receiver<channels::Inbound> rx,
      std::shared_ptr<channels::Backlog> backlog, std::shared_ptr<const void> taker,
      std::optional<platform::async::Sender<std::vector<channels::Inbound>>> to_capture);
  // Parses what channel `name` brought from `batch[next]` on, for one turn of a pump: until
  // `turn_bytes` or `pump_turn` have passed, or the batch ends. Moves `next` past what it took.
  Outputs read_turn(channels::KernelChannels& channels, std::string_view name,
                    std::span<channels::Inbound> batch, std::size_t& next,
                    channels::Backlog* backlog);
  // Records the status and finds the cell of each captured output.
  void note_iopub(Outputs& out);
  // The capture of a bound kernel: parses each round of what the iopub pump handed over, writes
  // it into the notebook, then relays it, on the blocking pool; ends once the iopub pump is gone
  // and everything it handed over is relayed.
  static boost::asio::awaitable<void> capture(
      std::shared_ptr<KernelMux> self, std::shared_ptr<channels::KernelChannels> channels,
      platform::async::Receiver<std::vector<channels::Inbound>> rx,
      std::shared_ptr<channels::Backlog> backlog);
  void capture_and_deliver(const Outputs& out, bool paced);
  void on_reply(session::Msg msg);
  // Keeps `asked`, an input request, as what the next reply of `session_id` without a parent
  // answers.
  void keep_input_request(const std::string& session_id, const velkin::wire::Message& asked);
  // Tells client `session_id` that its message of `channel` with `header` was not sent, for
  // `why`, as the kernel would tell a failed request: an error reply of the request's kind and
  // an idle status (an execute request's error as its output too). A message without a reply
  // (an input reply, a comm message) gets a notice on its output; the input request it answered
  // is asked again.
  // A message that could not be delivered is answered alike, with the kernel's status ("dead"
  // while it is held dead) in place of idle, and an input request is not asked again.
  void answer_refused(const std::string& session_id, std::string_view channel,
                      const platform::json::Object& header, const Error& why);
  // Why a message on `channel` cannot be delivered now; none when it can.
  [[nodiscard]] std::optional<std::string> undeliverable(std::string_view channel) const;
  // Channel `name` of `channels` has ended for `why`: if they are the current channels, later
  // messages on it are refused, and an ended shell holds the kernel dead.
  void channel_gone(const channels::KernelChannels* channels, std::string_view name,
                    std::string why);
  // Whether a tap or a client is attached under `session_id`.
  [[nodiscard]] bool attached(const std::string& session_id) const;
  // What stands for a message of channel `name` that did not read, for those it was meant for;
  // none when nobody can be told whom it was for. Reported on standard error either way.
  std::optional<session::Msg> unreadable(std::string_view name,
                                         channels::KernelChannels::Unread unread);
  // Reports the drops counted since their cause was last reported (every one with `all`): one
  // line and one notice to everyone per cause.
  void report_repeated_drops(bool all);
  // Runs report_repeated_drops each interval, for as long as the pumps run.
  static boost::asio::awaitable<void> report_drops(std::shared_ptr<KernelMux> self);
  // Channel `name`'s task ended for `why` while the kernel was wanted: logged, and told to
  // everyone (on iopub, in `out`, where the messages would have been).
  void channel_ended(std::string_view name, std::string_view why, std::vector<session::Msg>* out);
  channels::RepeatedDrops drops_;
  // Drops of signed messages, each told to whom it answers: counted for standard error only.
  channels::RepeatedDrops told_drops_;
  // Taps first, then clients: each client is handed every frame of `msgs` in one go, so that its
  // writer wakes once for them, not once per message. `paced`: the caller waits by pace() before
  // it delivers more.
  // `from_kernel`: the kernel's own output, which a restart lets go while it waits.
  void deliver(std::span<const session::Msg> msgs, bool paced = false, bool from_kernel = false);
  void deliver_to_taps(std::span<const session::Msg> msgs);
  void broadcast_frames(std::span<const session::Frame> frames, bool paced = false,
                        std::span<const std::shared_ptr<const ClientQueue::Origin>> origins = {});
  // Returns once the clients have room for more of the kernel's output: the fastest holds less
  // than its soft bound, and none is as far behind it as the lag bound; at once while the channels
  // stop. A client the relay has waited for that far behind while the fastest had room, for its
  // held-back cut in all, is cut off. The kernel's reader, waiting on `backlog`, hears of the
  // clients' progress meanwhile.
  [[nodiscard]] boost::asio::awaitable<void> pace(channels::Backlog* backlog);
  // What the clients are told where the kernel's reader lost messages: `what` happened.
  [[nodiscard]] session::Msg lost_notice(std::string_view what) const;
  // A notice to the clients: a stream on stderr of `text`, addressed to nobody.
  [[nodiscard]] session::Msg stderr_notice(std::string text) const;
  // Whether the relay may go on now; counts the time it waits for each client that holds the
  // others back, and cuts off those that did so too long in all.
  [[nodiscard]] bool room(ClientQueue::Clock::time_point now);
  // The bytes every client with frames waiting has taken since the last call: what the relay may
  // read on by while it waits for them.
  [[nodiscard]] std::uint64_t taken_by_all();

  boost::asio::any_io_executor executor_;
  velkin::wire::Session session_;
  std::string kernel_id_;
  std::shared_ptr<watch::Watch> watch_;
  std::size_t queue_cap_;
  ChannelsSlot channels_;
  std::shared_ptr<Pacer> pacer_ = std::make_shared<Pacer>();

  mutable std::mutex path_lock_;
  std::optional<std::string> path_;
  std::size_t captured_since_fit_ = 0;  // under path_lock_: output captured since its last fit

  mutable std::mutex kernel_session_lock_;
  std::string kernel_session_;

  // Set while the channels stop: the relay waits for no client, a bound kernel's capture writes one
  // more round and lets the rest go, and, once `letting_go_` is set too (the kernel is deleted),
  // not even that.
  std::atomic<bool> ending_{false};
  std::atomic<bool> letting_go_{false};

  std::mutex pumps_lock_;
  std::vector<platform::async::TaskHandle> pumps_;
  std::vector<platform::async::TaskHandle> captures_;

  mutable std::mutex clients_lock_;
  std::unordered_map<std::string, std::shared_ptr<ClientQueue>> clients_;

  mutable std::mutex taps_lock_;
  std::unordered_map<std::string, Tap> taps_;

  // The input request last addressed to each session attached, which its next reply without a
  // parent answers.
  std::mutex stdin_parents_lock_;
  std::unordered_map<std::string, velkin::wire::Message> stdin_parents_;

  mutable std::mutex cell_ids_lock_;
  CellIds cell_ids_;

  mutable std::mutex status_lock_;
  std::string status_ = "starting";

  // What refuses messages before they are sent: why the kernel is held dead, and the channels of
  // the current ones that ended, with why. Both are forgotten when channels start.
  mutable std::mutex reach_lock_;
  const channels::KernelChannels* current_ = nullptr;  // only compared, never followed
  std::optional<std::string> held_dead_;
  std::map<std::string, std::string, std::less<>> ended_;
  std::function<void()> shell_ended_hook_;
};

// Removes an internal execution's tap however the execution ends, abandoned half way
// included.
class CollectorGuard {
 public:
  CollectorGuard(std::shared_ptr<KernelMux> mux, std::string private_session)
      : mux_(std::move(mux)), private_session_(std::move(private_session)) {}
  ~CollectorGuard() { mux_->remove_tap(private_session_); }
  CollectorGuard(const CollectorGuard&) = delete;
  CollectorGuard& operator=(const CollectorGuard&) = delete;

  [[nodiscard]] const std::string& private_session() const noexcept { return private_session_; }

 private:
  std::shared_ptr<KernelMux> mux_;
  std::string private_session_;
};

}  // namespace tolvar::mux
