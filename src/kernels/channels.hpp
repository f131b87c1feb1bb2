#pragma once
// The gateway's end of the ZMTP links to one kernel. `KernelChannels::connect` opens shell,
// control and stdin as DEALER connections and iopub as a SUB connection, and gives each to a
// task of its own that moves whole multipart messages between the socket and bounded queues:
// `KernelChannels` is the sending side (signing, encoding, queueing, the heartbeat), `ChannelRx`
// the receiving side, one queue of raw messages per channel. Nothing is decoded on the way
// through the queues, and nothing reconnects: a failed connection ends its task, which closes
// its queues.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <pellum/socket.hpp>
#include <pellum/wire.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/json.hpp>
#include <velkin/wire.hpp>

#include "kernels/limits.hpp"
#include "kernels/session.hpp"

namespace tolvar::channels {

using Frames = velkin::wire::Frames;

// A message as a channel's task queues it. A frame over the 64 MiB frame limit is read past, not
// allowed to end the channel: `skipped` counts the bytes read past, and each such frame stands in
// `frames` as an empty frame, so that the others keep their places. Such a message never parses;
// `sink` is what checked its signature as its bytes passed. A mark (no frames) stands where
// messages were lost: with `resubscribed`, what the kernel sent while its publisher had let the
// gateway go, then those the gateway dropped, counted by the request they answered; with `ended`,
// where the channel's task ended and why.
struct Inbound {
  // How many of the messages answering one request the gateway dropped: `parent` is the parent
  // header they named, as far as a client files messages by it (`filed_fields`), empty when they
  // named none it could read.
  struct Dropped {
    platform::json::Object parent;
    std::uint64_t count = 0;
  };
  // What a new subscription to a publisher that let the gateway go shows of what it sent meanwhile.
  enum class Gap : std::uint8_t {
    none,
    lost,     // it did not take up what it kept (or keeps nothing): lost
    unknown,  // nothing tells whether it took it up: maybe lost
  };
  Frames frames;
  std::uint64_t skipped = 0;
  std::shared_ptr<pellum::socket::FrameSink> sink{};
  std::string ended{};
  std::vector<Dropped> dropped{};
  Gap resubscribed = Gap::none;
};

// Checks the signature of a message read past over its bytes as they pass: nothing of it is
// believed unless the kernel's key signed it.
class SignedParts final : public pellum::socket::FrameSink {
 public:
  explicit SignedParts(velkin::wire::Session::Signing signing) : signing_(std::move(signing)) {}
  void kept(std::span<const std::uint8_t> body) override;
  void passing(std::uint64_t size) override;
  void passed(std::span<const std::uint8_t> bytes) override;
  // Whether the signature held over the four signed parts and was not seen before; once.
  [[nodiscard]] velkin::wire::Result<void> verify();

 private:
  velkin::wire::Session::Signing signing_;
  int part_ = -2;         // -2: before the delimiter, -1: the signature, 0-3: the signed parts
  bool feeding_ = false;  // the frame read past is a signed part
  bool broken_ = false;   // the signature itself was read past
  std::string signature_;
};

// The options of a kernel's channels: a message too large to take is read past and told of, not
// allowed to end its channel, and its signature checked with `session`'s key as it passes.
[[nodiscard]] pellum::socket::Options read_past_options(const velkin::wire::Session& session);

// Text a kernel sent, as it may appear in a notice, a log line or an error reply: control
// characters escaped, and cut at `limit` bytes (whole characters) with "…" after it.
[[nodiscard]] std::string printable(std::string_view text, std::size_t limit = 200);

// What a message the gateway makes (a notice, an error reply) carries of a header a kernel wrote,
// as its parent: only the fields a client files messages by (`msg_id`, `msg_type`, `session`,
// `username`, `date`, `version`), those that are texts, each made `printable`.
[[nodiscard]] platform::json::Object filed_fields(const platform::json::Object& header);

// Why connecting, sending, parsing or waiting failed: the text users see.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, bool out_of_descriptors = false)
      : text_(std::move(text)), out_of_descriptors_(out_of_descriptors) {}
  // A message refused for a frame past the kernel's frame limit: the asker's to shorten.
  [[nodiscard]] static Error too_large(std::string text) {
    Error e(std::move(text));
    e.too_large_ = true;
    return e;
  }
  // A message that could not be delivered: the channel's task has ended, or the kernel can take
  // nothing (it is dead).
  [[nodiscard]] static Error undelivered(std::string text) {
    Error e(std::move(text));
    e.undelivered_ = true;
    return e;
  }
  [[nodiscard]] const std::string& message() const { return text_; }
  // Whether the gateway had no descriptor to spare (EMFILE, ENFILE): its own failure, which
  // another try would soon meet again.
  [[nodiscard]] bool out_of_descriptors() const { return out_of_descriptors_; }
  [[nodiscard]] bool too_large() const { return too_large_; }
  [[nodiscard]] bool undelivered() const { return undelivered_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  bool out_of_descriptors_ = false;
  bool too_large_ = false;
  bool undelivered_ = false;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

inline constexpr std::size_t outbound_capacity = 64;
inline constexpr std::size_t inbound_capacity = 1000;

// What the iopub task has read from the kernel and its consumer not yet taken, in bytes. A kernel
// whose publisher drops what its subscriber does not take (every kernel but the built-in ones) is
// read as it sends, whatever the clients do: at the limit the gateway drops its messages itself,
// and says so, where the kernel would have dropped them unheard. Past the limit its statuses still
// pass, bounded by their number, and so do the newest of its small messages, which the reader holds
// while it drops and lets go after the count of what it dropped: so the clients of a request hear
// how much of its output was lost, then its last lines, then its idle. At the limit a publisher
// that waits (the built-in kernels') is not read until its output is relayed, for as long as
// anything moves: the relay takes messages, or one of the kernel's clients takes what waits for
// it. Only when nothing has moved for the reader's patience does the task read on and drop. Drops
// are said on standard error and, through a mark in the queue, to the clients.
class Backlog {
 public:
  using Clock = std::chrono::steady_clock;

  // A message of at most this many bytes as it came (a status, a short output) may pass the
  // limit as below.
  static constexpr std::size_t small_message = 2048;
  // Statuses pass the limit while fewer than this many did since the backlog was last within it:
  // a request's idle is never dropped with the output before it.
  static constexpr std::size_t statuses_past = 4096;
  // The newest small messages the reader holds while it drops, by what they cost (`size_of`),
  // and what of those may pass the limit since the backlog was last within it (several times
  // that: a cell's last lines are let go whenever the kernel falls quiet or sends a status).
  static constexpr std::size_t newest_kept = std::size_t{1} << 20;
  static constexpr std::size_t newest_past = 4 * newest_kept;

  // `publisher_keeps`: the kernel's publisher waits for its subscriber, and keeps what it would
  // have sent one it let go for the next subscription made within its grace (the built-in
  // kernels', 10 s).
  Backlog(std::size_t limit, std::string label, bool publisher_keeps = false)
      : limit_(limit), label_(std::move(label)), publisher_keeps_(publisher_keeps) {}

  [[nodiscard]] bool publisher_keeps() const noexcept { return publisher_keeps_; }
  // Counts a message of `bytes` read from the kernel; false, and nothing counted, when it would
  // pass the limit.
  [[nodiscard]] bool admit(std::size_t bytes);
  // Counts a status of `bytes` (a small message) read from the kernel, past the limit when need
  // be; false when `statuses_past` passed it already.
  [[nodiscard]] bool admit_status(std::size_t bytes);
  // How many bytes of the newest small messages held may pass the limit now, and counting
  // `bytes` of them (at most that) as they do.
  [[nodiscard]] std::size_t newest_room();
  void admit_newest(std::size_t bytes);
  // `count` more of the kernel's messages were dropped: the first of a run is said on standard
  // error at once, and how many once the backlog has drained.
  void dropped(std::uint64_t count);
  // Waits until a message of `bytes` would be admitted; false once nothing has moved for
  // `patience`. One waiter at a time: the kernel's reader.
  [[nodiscard]] boost::asio::awaitable<bool> room_for(std::size_t bytes,
                                                      std::chrono::milliseconds patience);
  // A message taken by the consumer.
  void taken(std::size_t bytes);
  // Something moved downstream at `when` (a client took frames): the reader waits on.
  void progressed(Clock::time_point when) noexcept;
  // Every client with output waiting took `bytes` more of it. While the reader waits for room,
  // the connection to the kernel reads on by nearly as much (see pellum's ReadAllowance): the
  // kernel's publisher sees the gateway take bytes at its clients' pace, not one whole message at
  // a time (a large one takes a slow client minutes), so it does not take the gateway for
  // stalled while they read. A little less than they took, so that what is read ahead does not
  // grow past the message they are taking.
  void clients_took(std::uint64_t bytes);
  // Besides the backlog, what is read ahead of a client taking a message stays within that
  // message's size at most.
  static constexpr std::size_t read_ahead = pellum::wire::frame_cap;
  // What the connection to the kernel may read on by; made with it.
  [[nodiscard]] const std::shared_ptr<pellum::socket::ReadAllowance>& allowance() const noexcept {
    return allowance_;
  }
  // The connection to the kernel's publisher ended for `why` and was made again, and `gap` is
  // what the new one showed of what the kernel sent in between. Said on standard error.
  void reconnected(const std::string& why, Inbound::Gap gap);
  // Nobody takes from the queue any more (the kernel is being deleted or restarted): the reader
  // stops waiting for room and ends, and what the kernel still sends is nobody's loss.
  void discard();
  [[nodiscard]] bool discarded() const noexcept {
    return discarded_.load(std::memory_order_acquire);
  }
  [[nodiscard]] std::size_t bytes() const noexcept {
    return bytes_.load(std::memory_order_relaxed);
  }

  [[nodiscard]] static std::size_t size_of(std::span<const pellum::Bytes> frames) noexcept;

 private:
  void report_dropped();
  // The reader's alone: what passed the limit since the backlog was last within it.
  void settle() noexcept;

  const std::size_t limit_;
  const std::string label_;
  const bool publisher_keeps_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::uint64_t> dropped_{0};  // for the log line
  std::atomic<bool> dropping_{false};
  std::size_t statuses_over_ = 0;
  std::size_t newest_over_ = 0;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> discarded_{false};
  std::atomic<Clock::rep> moved_{Clock::now().time_since_epoch().count()};
  platform::async::Notify room_;
  const std::shared_ptr<pellum::socket::ReadAllowance> allowance_ =
      std::make_shared<pellum::socket::ReadAllowance>(read_ahead, limits::kernel_socket_emptied);
};

// The mark the iopub task queues where it dropped messages or connected again, and the one a
// channel's task queues as it ends (a kernel message has one frame at least): its consumer tells
// the clients there what `Inbound::dropped`, `Inbound::resubscribed` and `Inbound::ended` say.
[[nodiscard]] inline bool is_loss_mark(std::span<const pellum::Bytes> frames) noexcept {
  return frames.empty();
}

// Messages dropped again and again for one cause are reported once, then as a count for each
// interval in which more came, not one line and one notice each. Safe from any thread.
class RepeatedDrops {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds interval{1};

  // Whether a drop for `cause` at `now` is reported itself; if not, it is counted.
  [[nodiscard]] bool first(std::string_view cause, Clock::time_point now);
  // The causes with drops counted whose interval has passed at `now` (every one with `all`), with
  // how many; taken.
  [[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> due(Clock::time_point now,
                                                                       bool all = false);

 private:
  struct Seen {
    Clock::time_point reported;
    std::uint64_t counted = 0;
  };
  // Few causes are expected; past this many, a new one counts as the last one's.
  static constexpr std::size_t max_causes = 32;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;
};

// The receiving ends of the inbound queues: "shell", "control", "stdin" and "iopub". One owner
// at a time: the readiness wait, then the multiplexer's pumps. Whoever takes from "iopub" tells
// `iopub_backlog`, and holds `iopub_taker` for as long as it takes: once every copy is gone, the
// backlog is discarded.
struct ChannelRx {
  std::map<std::string, platform::async::Receiver<Inbound>, std::less<>> receivers;
  std::shared_ptr<Backlog> iopub_backlog;
  std::shared_ptr<const void> iopub_taker;
};

// Takes one message from the iopub queue's account, when there is one.
void taken(const ChannelRx& rx, std::string_view channel, std::span<const pellum::Bytes> frames);

// How long connecting may take, how much of a kernel's output may wait, and where it is read.
struct ConnectLimits {
  std::chrono::milliseconds deadline{30'000};          // for all channels together
  std::chrono::milliseconds attempt{5'000};            // for one TCP connection and handshake
  std::chrono::milliseconds retry{100};                // the pause after a failed attempt
  std::size_t iopub_backlog = std::size_t{256} << 20;  // bytes read and not yet relayed
  // The iopub socket's receive buffer: a publisher drops what its subscriber has not taken
  // when its own queue fills, so the system holds what comes while the reader is not reading.
  std::size_t iopub_receive_buffer = std::size_t{8} << 20;
  // The same for a publisher that keeps what waits for its subscriber and lets one go that takes
  // nothing for long (the built-in kernels'): it drops nothing, so it needs no room to drop into.
  // The system frees a socket's buffers, and lets the publisher send on, only as whole ones are
  // read (it merges what arrives into few), so what the gateway reads for its slow clients shows
  // there only once about all that the socket holds is read: a small buffer is soon read through.
  std::size_t kept_iopub_receive_buffer = std::size_t{64} << 10;
  // The loop that reads iopub, doing nothing else there (none: the connecting task's own).
  std::optional<boost::asio::any_io_executor> iopub_reader{};
  // Whether the kernel's publisher keeps what it would have sent a subscriber it let go for the
  // next subscription made within its grace (the built-in kernels', 10 s).
  bool publisher_keeps = false;
  // How the iopub reader takes the next message off its connection (none: the connection's own
  // receive), for a test to stand in a receive that finishes as it is told to stop.
  std::function<boost::asio::awaitable<pellum::wire::Result<pellum::socket::Received>>(
      pellum::socket::Sub&)>
      iopub_receive{};
};

class KernelChannels {
 public:
  struct Connected;

  // Connects to the kernel described by `record` (its connection file's JSON object), retrying
  // each channel until an attempt fails at or after the deadline. Fails with "no key" when
  // the record has no text "key", else with the last attempt's error text.
  [[nodiscard]] static boost::asio::awaitable<Result<Connected>> connect(
      const platform::json::Value& record, ConnectLimits limits = {});

  // Signs `msg` with this kernel's key and queues it on "shell", "control" or "stdin", waiting
  // while 64 messages are queued. Success means queued. Fails as `encode` does, with "no such
  // channel {name}" or "channel actor gone" (the channel's task has ended).
  [[nodiscard]] boost::asio::awaitable<Result<void>> send(std::string_view channel,
                                                          const velkin::wire::Message& msg) const;
  // The same for a message `encode` made.
  [[nodiscard]] boost::asio::awaitable<Result<void>> send(std::string_view channel,
                                                          Frames frames) const;
  // Signs `msg` with this kernel's key and encodes it. Fails with the encoding error, or, too
  // large, when a frame would pass the kernel's frame limit: its reader ends the whole connection
  // at such a frame, and with it every later request on the channel.
  [[nodiscard]] Result<Frames> encode(const velkin::wire::Message& msg) const;

  // What is known of an inbound message that did not read: why, and, when its signature held
  // (or it was read past, unverified), its header and parent header as far as they read (empty
  // otherwise).
  struct Unread {
    std::string why;
    platform::json::Object header;
    platform::json::Object parent;
  };

  // Verifies (signature and replay check) and reads one inbound message; its channel is left
  // empty for the caller to set. A failure fills `unread` when given.
  [[nodiscard]] Result<session::Msg> parse(std::span<const pellum::Bytes> frames,
                                           Unread* unread = nullptr) const;
  // As above; a message with frames read past fails.
  [[nodiscard]] Result<session::Msg> parse(const Inbound& in, Unread* unread = nullptr) const;

  // Whether channel `name`'s task has ended (or the channels were closed): a send there fails.
  [[nodiscard]] bool ended(std::string_view name) const;

  // Refuses further sends and wakes those waiting for room with "channel actor gone"; what is
  // queued still goes out while the channel's task runs.
  void close() const;

  // One heartbeat within a second: true when answered. A miss drops the heartbeat connection,
  // so a late answer is never taken for a later request's.
  [[nodiscard]] boost::asio::awaitable<bool> beat();
  // One heartbeat without a time limit, opening the heartbeat connection when there is none.
  [[nodiscard]] boost::asio::awaitable<pellum::wire::Result<void>> beat_once();

  [[nodiscard]] const std::string& hb_addr() const noexcept { return hb_addr_; }
  // Signs with the kernel's key; its session id is the READY identity of the three DEALERs.
  [[nodiscard]] const velkin::wire::Session& session() const noexcept { return session_; }

  KernelChannels(std::string hb_addr, velkin::wire::Session session,
                 std::map<std::string, platform::async::Sender<Frames>, std::less<>> senders);
  ~KernelChannels();
  KernelChannels(const KernelChannels&) = delete;
  KernelChannels& operator=(const KernelChannels&) = delete;

 private:
  std::string hb_addr_;
  velkin::wire::Session session_;
  std::map<std::string, platform::async::Sender<Frames>, std::less<>> senders_;
  platform::async::Mutex hb_lock_;
  std::unique_ptr<pellum::socket::Dealer> hb_;  // only under hb_lock_
};

struct KernelChannels::Connected {
  std::shared_ptr<KernelChannels> channels;
  ChannelRx rx;
};

// The address of channel `name` ("shell", "hb", ...): the record's "ip" when it is a text, else
// 127.0.0.1, and its "{name}_port" when it is a non-negative integer, else 0.
[[nodiscard]] std::string channel_address(const platform::json::Value& record,
                                          std::string_view name);

// The task of one DEALER channel: writes what the outbound queue gives and queues what the
// connection receives, until the connection fails or either queue closes.
boost::asio::awaitable<void> dealer_actor(pellum::socket::Dealer conn,
                                          platform::async::Receiver<Frames> outbound,
                                          platform::async::Sender<Inbound> inbound);

// The task of the iopub channel: queues what the connection receives, as fast as it comes and
// within `backlog`, until the queue's consumer is gone. A connection that ends while the kernel's
// output is still wanted is made again to `address` (tried for a second, with `limits`' attempt
// and pause), and the loss told.
boost::asio::awaitable<void> sub_actor(pellum::socket::Sub conn,
                                       platform::async::Sender<Inbound> inbound,
                                       std::shared_ptr<Backlog> backlog, std::string address,
                                       ConnectLimits limits, pellum::socket::Options options);

// Waits until a newly connected kernel answers a kernel_info_request and has settled, and
// returns that reply's content. A kernel that greets each subscriber with "iopub_welcome" is
// waited for until the idle status of one known probe; any other until its iopub falls quiet
// for 200 ms after the first reply. What the wait takes from "shell" and "iopub" is consumed;
// "control" and "stdin" stay queued. Fails with "kernel not ready after {limit}", "channel
// closed during ready-wait" or the text of a failed send.
// What a ready kernel said of itself: its kernel_info_reply's content, and the session id its
// own messages carry.
struct Ready {
  platform::json::Value info;
  std::string session;
};

[[nodiscard]] boost::asio::awaitable<Result<Ready>> wait_ready(std::chrono::milliseconds limit,
                                                               const KernelChannels& channels,
                                                               ChannelRx& rx);

// A duration as users read it in messages: "60s", "1.5s", "200ms".
[[nodiscard]] std::string duration_text(std::chrono::milliseconds d);

}  // namespace tolvar::channels
