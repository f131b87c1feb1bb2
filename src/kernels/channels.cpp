#include "kernels/channels.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/throw_exception.hpp>
#include <pellum/socket.hpp>
#include <platform/async/timed.hpp>

#include "kernels/limits.hpp"

namespace tolvar::channels {

namespace asio = boost::asio;
namespace json = platform::json;
using asio::awaitable;
using pellum::socket::Dealer;
using pellum::socket::Sub;
using platform::async::Receiver;
using platform::async::Sender;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::string_view, 4> channel_names = {"shell", "control", "stdin", "iopub"};

Inbound inbound_of(pellum::socket::Received msg) {
  std::uint64_t skipped = 0;
  for (const auto& s : msg.skipped) skipped += s.size;
  return Inbound{std::move(msg.frames), skipped, std::move(msg.sink)};
}

// The mark a channel's task queues as it ends for `why`: its pump says so.
Inbound end_mark(std::string_view why) {
  Inbound mark;
  mark.ended = printable(why);
  return mark;
}

// How long the reader of a kernel whose backlog is full waits while no client takes a byte before
// it reads and drops: longer than a gone client is kept (so that one is cut first and the rest go
// on), and shorter than the kernel framework's publisher waits for a stalled subscriber.
constexpr std::chrono::seconds backlog_patience = limits::backlog_patience;

// Frame `part` after the delimiter of a message (1: its header, 2: its parent header); none when it
// has no such frame.
std::optional<std::string_view> part_of(std::span<const pellum::Bytes> frames, std::size_t part) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].view() == "<IDS|MSG>") {
      if (i + 1 + part < frames.size()) return frames[i + 1 + part].view();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Field `key` of a message's header where it is a text; none when the header did not come whole,
// does not read, or has no such text. Read before the signature is checked: only to tell messages
// apart, never to relay.
std::optional<std::string> header_text(std::span<const pellum::Bytes> frames,
                                       std::string_view key) {
  const auto header = part_of(frames, 1);
  if (!header) return std::nullopt;
  auto v = json::parse(*header);
  const json::Value* field = v ? v->find(key) : nullptr;
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return std::string(*field->as_string());
}

// The id its header gives a message (none when its header did not come whole or names none):
// what tells one message from another. Not its signature: with an empty key every one is empty.
std::optional<std::string> msg_id_of(std::span<const pellum::Bytes> frames) {
  auto id = header_text(frames, "msg_id");
  if (id && id->empty()) return std::nullopt;
  return id;
}

// Whether a message is a publisher's welcome to a subscription, which it sends on its own.
bool is_welcome(std::span<const pellum::Bytes> frames) {
  for (std::size_t i = 0; i + 2 < frames.size(); ++i) {
    if (frames[i].view() == "<IDS|MSG>") {
      return frames[i + 2].view().find("\"iopub_welcome\"") != std::string_view::npos;
    }
  }
  return false;
}

// How long the kernel sends nothing before the reader lets go of what it holds while it drops (the
// count of what it dropped, and the newest small messages): a count is never left waiting for a
// next message that may not come.
constexpr std::chrono::milliseconds iopub_quiet{200};

// The most of a parent header the reader reads to tell whose output it drops: a request's header is
// a few hundred bytes; what passes this is counted as naming no parent.
constexpr std::size_t parent_look = 4096;
// The most requests a run of drops is counted under apart; the messages of any others are counted
// as naming no parent.
constexpr std::size_t counted_parents = 64;

// The bytes of a message as it came.
std::size_t raw_size(std::span<const pellum::Bytes> frames) noexcept {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

// Whether a small message is a status, by its header alone: nothing else of it is read, and its
// signature is checked only once it is relayed.
bool is_status(std::span<const pellum::Bytes> frames) {
  const auto header = part_of(frames, 1);
  // Most messages do not hold the word at all: they are not parsed.
  if (!header || header->find("status") == std::string_view::npos) return false;
  return header_text(frames, "msg_type") == "status";
}

// Whether a message the reader drops was signed with the kernel's key (and not seen before), as
// one relayed must be: only then is the request its parent names believed. One read past was
// checked as its bytes passed; any other is checked here over its bytes, with the sink `make`
// gives (none: nothing can be checked, and nothing is believed).
bool signed_by_kernel(const Inbound& in,
                      const std::function<std::shared_ptr<pellum::socket::FrameSink>()>& make) {
  std::shared_ptr<pellum::socket::FrameSink> sink = in.sink;
  if (in.skipped == 0) {
    sink = make ? make() : nullptr;
    if (sink) {
      for (const auto& f : in.frames) sink->kept(f.span());
    }
  }
  auto* parts = dynamic_cast<SignedParts*>(sink.get());
  return parts != nullptr && parts->verify().has_value();
}

// What the iopub reader holds back while it drops a kernel's output: the newest small messages,
// which are a cell's last lines, and how many messages it dropped around them, by the request they
// answered (so that the clients of each hear of their own). Each count is told where its drops
// were: ahead of the held message they came before, or after the last one. Bounded: the newest by
// `Backlog::newest_kept`, the requests by `counted_parents`, the counts by `held_counts`.
class HeldDrops {
 public:
  // `make_sink` checks the signature of a message dropped (`read_past_options`).
  explicit HeldDrops(std::function<std::shared_ptr<pellum::socket::FrameSink>()> make_sink)
      : make_sink_(std::move(make_sink)) {}

  [[nodiscard]] bool pending() const noexcept { return !after_.empty() || !newest_.empty(); }
  [[nodiscard]] std::size_t newest_bytes() const noexcept { return newest_bytes_; }

  // One message dropped, after every one held: counted under its parent, and for the log.
  void drop(const Inbound& in, Backlog& backlog) {
    backlog.dropped(1);
    add(after_, parent_of(in), 1);
    bound_counts(backlog);
  }

  // Holds a small message as the newest; the oldest held go, dropped, past `newest_kept`. Its
  // frames are copied into a block of their own: held for long, they do not hold the block they
  // were read into.
  void keep(Inbound in, Backlog& backlog) {
    pellum::socket::keep_apart(in.frames);
    // What it costs as it is now held, as its consumer will count it once taken.
    const std::size_t cost = Backlog::size_of(in.frames);
    newest_.push_back(Held{std::exchange(after_, {}), std::move(in), cost});
    newest_bytes_ += cost;
    trim(Backlog::newest_kept, backlog);
  }

  // Drops the oldest held until those left cost `room` at most.
  void trim(std::size_t room, Backlog& backlog) {
    while (newest_bytes_ > room) drop_oldest(backlog);
  }

  // Queues each held message after the mark of what was dropped before it, and the mark of what
  // was dropped after the last, in order (the first mark after `gap`'s reconnection, when there
  // was one); everything held is let go. False once nobody takes from the queue.
  bool send(Sender<Inbound>& inbound, Inbound& gap) {
    bool open = true;
    auto tell = [&](const Counts& counts) {
      for (const auto& [at, n] : counts) gap.dropped.push_back({parents_[at].parent, n});
      if (gap.dropped.empty() && gap.resubscribed == Inbound::Gap::none) return;
      auto mark = std::exchange(gap, Inbound{});
      if (open) open = inbound.try_send(std::move(mark)).sent();
    };
    for (auto& held : newest_) {
      tell(held.before);
      if (open) open = inbound.try_send(std::move(held.in)).sent();
    }
    tell(after_);
    newest_.clear();
    newest_bytes_ = 0;
    after_.clear();
    parents_.clear();
    counts_ = 0;
    return open;
  }

 private:
  // How many messages were dropped under each request, by its place in `parents_`, in the order
  // their first drop came.
  using Counts = std::vector<std::pair<std::size_t, std::uint64_t>>;
  struct Held {
    Counts before;  // dropped after the one held before this one
    Inbound in;
    std::size_t cost;
  };
  struct Parent {
    std::string raw;  // the parent header as it came, to find it again without parsing
    json::Object parent;
  };
  // The most counts held apart, those of every held message together: past it, the oldest held
  // are dropped, and their counts told with the next.
  static constexpr std::size_t held_counts = 16 * counted_parents;

  void add(Counts& counts, std::size_t at, std::uint64_t n) {
    for (auto& c : counts) {
      if (c.first == at) {
        c.second += n;
        return;
      }
    }
    counts.emplace_back(at, n);
    ++counts_;
  }

  // The oldest held, dropped: counted with what was dropped before it, ahead of what was dropped
  // after it.
  void drop_oldest(Backlog& backlog) {
    Held oldest = std::move(newest_.front());
    newest_.pop_front();
    newest_bytes_ -= oldest.cost;
    backlog.dropped(1);
    counts_ -= oldest.before.size();
    Counts merged = std::move(oldest.before);
    Counts& next = newest_.empty() ? after_ : newest_.front().before;
    counts_ -= next.size();
    counts_ += merged.size();
    add(merged, parent_of(oldest.in), 1);
    for (const auto& [at, n] : next) add(merged, at, n);
    next = std::move(merged);
  }

  void bound_counts(Backlog& backlog) {
    while (counts_ > held_counts && !newest_.empty()) drop_oldest(backlog);
  }

  // The place in `parents_` of the request a dropped message answered: none (an empty parent)
  // when its signature does not hold, or its parent header does not read or names no request, or
  // `counted_parents` are counted apart already.
  std::size_t parent_of(const Inbound& in) {
    std::string_view raw;
    if (signed_by_kernel(in, make_sink_)) raw = part_of(in.frames, 2).value_or(std::string_view());
    // A flood's messages name their request in the very same bytes: found without parsing.
    for (std::size_t at = 0; at < parents_.size(); ++at) {
      if (!parents_[at].raw.empty() && parents_[at].raw == raw) return at;
    }
    json::Object parent;
    if (raw.size() <= parent_look) {
      if (auto v = json::parse(raw); v && v->is_object()) parent = filed_fields(*v->if_object());
    }
    const json::Value* id = parent.find("msg_id");
    if (id == nullptr || parents_.size() >= counted_parents) parent = json::Object();
    id = parent.find("msg_id");
    for (std::size_t at = 0; at < parents_.size(); ++at) {
      const json::Value* theirs = parents_[at].parent.find("msg_id");
      if (id == nullptr ? theirs == nullptr
                        : theirs != nullptr && theirs->as_string() == id->as_string()) {
        return at;
      }
    }
    parents_.push_back(Parent{id != nullptr ? std::string(raw) : std::string(), std::move(parent)});
    return parents_.size() - 1;
  }

  std::function<std::shared_ptr<pellum::socket::FrameSink>()> make_sink_;
  std::vector<Parent> parents_;  // every request counted since what is held was last let go
  std::deque<Held> newest_;
  Counts after_;            // dropped after the newest held
  std::size_t counts_ = 0;  // in `after_` and every held message's `before`
  std::size_t newest_bytes_ = 0;
};

// How long a subscription that ended is tried again: a publisher that let its subscriber go
// still listens and takes the first try, while the port of a kernel that ended is soon free for
// another process to take.
constexpr std::chrono::seconds resubscribe_window{1};

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);  // a cancelled connect ends here
}

// Whether connecting is no longer wanted (none: always wanted).
using GiveUp = std::function<bool()>;

// Repeats `attempt` (each under the attempt limit, 100 ms apart) until it succeeds, or fails
// at or after the deadline, or once `give_up` says so; the overall deadline never cuts an
// attempt short. An attempt that found no descriptor to spare fails at once: the kernel's port
// may well be open, and waiting out the deadline would only hold the start up.
template <class Sock, class Attempt>
awaitable<Result<Sock>> with_retries(Attempt attempt, Clock::time_point deadline,
                                     const ConnectLimits& limits, const GiveUp& give_up = {}) {
  for (;;) {
    auto got = co_await platform::async::within(attempt(), limits.attempt);
    pellum::wire::Error failure = pellum::wire::Error::io("deadline has elapsed");
    if (got) {
      if (*got) co_return std::move(**got);
      failure = got->error();
    }
    const bool starved = failure.kind() == pellum::wire::Error::Kind::Io &&
                         (failure.code() == EMFILE || failure.code() == ENFILE);
    if (starved || Clock::now() >= deadline || (give_up && give_up())) {
      co_return Error(failure.message(), starved);
    }
    co_await pause(limits.retry);
  }
}

// The iopub subscription to everything the kernel publishes, connected on the calling loop
// (optional only so that it can be spawned there: it is always set).
awaitable<std::optional<Result<Sub>>> subscribe(std::string address, Clock::time_point deadline,
                                                ConnectLimits limits,
                                                pellum::socket::Options options,
                                                GiveUp give_up = {}) {
  const std::size_t receive_buffer =
      limits.publisher_keeps ? limits.kept_iopub_receive_buffer : limits.iopub_receive_buffer;
  auto sub = co_await with_retries<Sub>(
      [&] { return Sub::connect(address, receive_buffer, options); }, deadline, limits, give_up);
  if (!sub) co_return Result<Sub>(sub.error());
  auto subscribed = co_await sub->subscribe(pellum::Bytes());
  if (!subscribed) co_return Result<Sub>(Error(subscribed.error().message()));
  co_return Result<Sub>(std::move(*sub));
}

// Each loop of a DEALER channel gives why the connection failed, or nothing when its queue closed.
using Failure = std::optional<std::string>;

awaitable<Failure> dealer_reader(Dealer& conn, Sender<Inbound>& inbound) {
  for (;;) {
    auto msg = co_await conn.recv();
    if (!msg) co_return msg.error().message();
    auto queued = co_await inbound.send(inbound_of(std::move(*msg)));
    if (!queued.sent()) co_return std::nullopt;
  }
}

awaitable<Failure> dealer_writer(Dealer& conn, Receiver<Frames>& outbound) {
  for (;;) {
    auto msg = co_await outbound.receive();
    if (!msg) co_return std::nullopt;
    auto written = co_await conn.send(std::move(*msg));
    if (!written) co_return written.error().message();
  }
}

}  // namespace

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A whole character at a time: a C1 control (U+0080-U+009F) is two bytes.
    std::size_t len = 1;
    if (c >= 0xc0) len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    len = std::min(len, text.size() - i);
    std::string piece;
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n':
          piece = "\\n";
          break;
        case '\r':
          piece = "\\r";
          break;
        case '\t':
          piece = "\\t";
          break;
        default:
          piece = fmt::format("\\x{:02x}", c);
      }
    } else if (c == 0xc2 && len == 2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      piece = fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      piece = std::string(text.substr(i, len));
    }
    if (out.size() + piece.size() > limit) {
      out += "\u2026";
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

void SignedParts::kept(std::span<const std::uint8_t> body) {
  feeding_ = false;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (part_ == -2) {
    if (text == "<IDS|MSG>") part_ = -1;
  } else if (part_ == -1) {
    signature_ = text;
    part_ = 0;
  } else if (part_ < 4) {
    signing_.update(body);
    ++part_;
  }
}

void SignedParts::passing(std::uint64_t) {
  feeding_ = false;
  if (part_ == -1) {
    broken_ = true;
    part_ = 0;
  } else if (part_ >= 0 && part_ < 4) {
    feeding_ = true;
    ++part_;
  }
}

void SignedParts::passed(std::span<const std::uint8_t> bytes) {
  if (feeding_) signing_.update(bytes);
}

velkin::wire::Result<void> SignedParts::verify() {
  using velkin::wire::WireError;
  if (part_ < 0) return WireError(WireError::Kind::MissingDelimiter);
  if (broken_) return WireError(WireError::Kind::BadSignature);
  if (part_ < 4) return WireError(WireError::Kind::MissingParts);
  return signing_.verify(signature_);
}

pellum::socket::Options read_past_options(const velkin::wire::Session& session) {
  return pellum::socket::Options{.skip_oversized = true, .sink = [session] {
                                   return std::make_shared<SignedParts>(session.signing());
                                 }};
}

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", json::format_double(static_cast<double>(ms) / 1000.0));
}

std::string channel_address(const json::Value& record, std::string_view name) {
  const json::Value* ip = record.find("ip");
  std::string host = ip != nullptr && ip->is_string() ? std::string(*ip->as_string()) : "127.0.0.1";
  const json::Value* port = record.find(fmt::format("{}_port", name));
  std::uint64_t number = 0;
  if (port != nullptr) {
    if (auto n = port->as_uint64()) number = *n;
  }
  return fmt::format("{}:{}", host, number);
}

KernelChannels::KernelChannels(std::string hb_addr, velkin::wire::Session session,
                               std::map<std::string, Sender<Frames>, std::less<>> senders)
    : hb_addr_(std::move(hb_addr)), session_(std::move(session)), senders_(std::move(senders)) {}

KernelChannels::~KernelChannels() = default;

awaitable<Result<KernelChannels::Connected>> KernelChannels::connect(const json::Value& record,
                                                                     ConnectLimits limits) {
  const json::Value* key = record.find("key");
  if (key == nullptr || !key->is_string()) co_return Error("no key");
  velkin::wire::Session session(*key->as_string(), "tolvar");
  const auto deadline = Clock::now() + limits.deadline;
  auto ex = co_await asio::this_coro::executor;
  const auto identity = pellum::Bytes::copy(session.session_id());

  // Released as a whole when a later channel fails: closing the outbound queues ends the
  // DEALER tasks already started, and with them their sockets.
  ChannelRx rx;
  std::map<std::string, Sender<Frames>, std::less<>> senders;
  const auto options = read_past_options(session);
  for (std::string_view name : channel_names) {
    const bool iopub = name == "iopub";
    // Kernel output is taken in as fast as it comes, within the backlog's bytes.
    auto [in_tx, in_rx] =
        platform::async::channel<Inbound>(iopub ? platform::async::unbounded : inbound_capacity);
    rx.receivers.emplace(std::string(name), std::move(in_rx));
    const std::string address = channel_address(record, name);
    if (iopub) {
      // Made, subscribed and read on the reader's loop, whose only work is reading: what the
      // kernel publishes is taken in at once, whatever the pumps are doing.
      const auto reader = limits.iopub_reader.value_or(ex);
      auto backlog =
          std::make_shared<Backlog>(limits.iopub_backlog, address, limits.publisher_keeps);
      auto iopub_options = options;
      iopub_options.allowance = backlog->allowance();
      auto subscribed = co_await asio::co_spawn(
          reader, subscribe(address, deadline, limits, iopub_options), asio::use_awaitable);
      auto& sub = *subscribed;
      if (!sub) co_return sub.error();
      rx.iopub_backlog = backlog;
      rx.iopub_taker = std::shared_ptr<const void>(
          nullptr, [backlog = rx.iopub_backlog](const void*) { backlog->discard(); });
      asio::co_spawn(reader,
                     sub_actor(std::move(*sub), std::move(in_tx), rx.iopub_backlog, address, limits,
                               std::move(iopub_options)),
                     asio::detached);
      continue;
    }
    auto dealer = co_await with_retries<Dealer>(
        [&] { return Dealer::connect(address, identity, options); }, deadline, limits);
    if (!dealer) co_return dealer.error();
    auto [out_tx, out_rx] = platform::async::channel<Frames>(outbound_capacity);
    senders.emplace(std::string(name), std::move(out_tx));
    asio::co_spawn(ex, dealer_actor(std::move(*dealer), std::move(out_rx), std::move(in_tx)),
                   asio::detached);
  }
  auto channels = std::make_shared<KernelChannels>(channel_address(record, "hb"),
                                                   std::move(session), std::move(senders));
  co_return Connected{std::move(channels), std::move(rx)};
}

Result<Frames> KernelChannels::encode(const velkin::wire::Message& msg) const {
  auto frames = session_.encode(msg);
  if (!frames) return Error(frames.error().message());
  // The kernel reads each frame within the same cap as the gateway reads the kernel's.
  constexpr std::size_t limit = pellum::wire::frame_cap;
  constexpr std::array<std::string_view, 6> parts = {"delimiter",     "signature", "header",
                                                     "parent header", "metadata",  "content"};
  for (std::size_t i = 0; i < frames->size(); ++i) {
    if ((*frames)[i].size() <= limit) continue;
    const std::size_t ids = msg.identities.size();
    std::string part = "identity";
    if (i >= ids) {
      const std::size_t at = i - ids;
      part =
          at < parts.size() ? std::string(parts[at]) : fmt::format("buffer {}", at - parts.size());
    }
    const std::string type = msg.msg_type();
    return Error::too_large(fmt::format(
        "{} not sent: its {} of {} bytes is past the kernel's frame limit of {} MiB ({} bytes)",
        type.empty() ? std::string("message") : printable(type, 64), part, (*frames)[i].size(),
        limit >> 20, limit));
  }
  return std::move(*frames);
}

awaitable<Result<void>> KernelChannels::send(std::string_view channel,
                                             const velkin::wire::Message& msg) const {
  auto frames = encode(msg);
  if (!frames) co_return frames.error();
  co_return co_await send(channel, std::move(*frames));
}

awaitable<Result<void>> KernelChannels::send(std::string_view channel, Frames frames) const {
  auto it = senders_.find(channel);
  if (it == senders_.end()) co_return Error(fmt::format("no such channel {}", channel));
  auto queued = co_await it->second.send(std::move(frames));
  if (!queued.sent()) co_return Error::undelivered("channel actor gone");
  co_return Result<void>{};
}

bool KernelChannels::ended(std::string_view name) const {
  auto it = senders_.find(name);
  // A limit of none never finds room: the probe sends nothing, and tells only a closed queue.
  return it != senders_.end() &&
         it->second.try_send(Frames{}, 0).status == platform::async::SendStatus::closed;
}

void KernelChannels::close() const {
  for (const auto& [name, sender] : senders_) sender.close();
}

Result<session::Msg> KernelChannels::parse(std::span<const pellum::Bytes> frames,
                                           Unread* unread) const {
  velkin::wire::Message read;
  auto msg = session_.decode(frames, unread != nullptr ? &read : nullptr);
  if (msg) return session::Msg{std::move(*msg), {}};
  std::string why = msg.error().message();
  if (unread != nullptr) {
    *unread = Unread{why, std::move(read.header), std::move(read.parent_header)};
  }
  return Error(std::move(why));
}

Result<session::Msg> KernelChannels::parse(const Inbound& in, Unread* unread) const {
  if (in.skipped == 0) return parse(in.frames, unread);
  std::size_t whole = in.skipped;
  for (const auto& f : in.frames) whole += f.size();
  std::string why = fmt::format("message of {} bytes is past the {} MiB limit", whole,
                                pellum::wire::frame_cap >> 20);
  // The signature covers bytes that were read past: it was worked out as they passed. Without it
  // nothing of the message is believed, not even whom it was for.
  auto* parts = dynamic_cast<SignedParts*>(in.sink.get());
  auto held = parts != nullptr ? parts->verify()
                               : velkin::wire::Result<void>(velkin::wire::WireError(
                                     velkin::wire::WireError::Kind::BadSignature));
  if (!held) {
    why = held.error().message();
    if (unread != nullptr) *unread = Unread{why, {}, {}};
    return Error(std::move(why));
  }
  if (unread != nullptr) {
    // Signed: the header and parent header address the notice given in the message's place.
    static const velkin::wire::Session unchecked("", "tolvar");
    velkin::wire::Message read;
    (void)unchecked.decode(in.frames, &read);
    *unread = Unread{why, std::move(read.header), std::move(read.parent_header)};
  }
  return Error(std::move(why));
}

awaitable<pellum::wire::Result<void>> KernelChannels::beat_once() {
  auto held = co_await hb_lock_.lock();
  if (!hb_) {
    auto conn = co_await Dealer::connect(hb_addr_, std::nullopt);
    if (!conn) co_return conn.error();
    hb_ = std::make_unique<Dealer>(std::move(*conn));
  }
  Frames request;
  request.emplace_back();
  request.push_back(pellum::Bytes::copy(std::string_view("ping")));
  auto sent = co_await hb_->send(std::move(request));
  if (!sent) co_return sent.error();
  auto answer = co_await hb_->recv_multipart();
  if (!answer) co_return answer.error();
  co_return pellum::wire::Result<void>{};
}

awaitable<bool> KernelChannels::beat() {
  auto answered = co_await platform::async::within(beat_once(), std::chrono::seconds(1));
  if (answered && *answered) co_return true;
  auto held = co_await hb_lock_.lock();
  hb_.reset();
  co_return false;
}

awaitable<void> dealer_actor(Dealer conn, Receiver<Frames> outbound, Sender<Inbound> inbound) {
  using namespace asio::experimental::awaitable_operators;
  // Two loops over the one connection, so that neither direction waits for the other; the
  // first to end (failed connection, closed queue) ends both.
  Failure failed;
  try {
    auto ended = co_await (dealer_reader(conn, inbound) || dealer_writer(conn, outbound));
    failed = std::visit([](auto& why) { return std::move(why); }, ended);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  // A connection that failed while the channel was wanted is told where its messages would be.
  if (failed) (void)co_await inbound.send(end_mark(*failed));
}

awaitable<void> sub_actor(Sub conn, Sender<Inbound> inbound, std::shared_ptr<Backlog> backlog,
                          std::string address, ConnectLimits limits,
                          pellum::socket::Options options) {
  // Where the publisher let the gateway go since the last message queued: the mark that goes in
  // the place of what it sent in between, with the count of what was dropped there.
  Inbound gap;
  // While the gateway drops the kernel's output: how many it dropped, and the newest small ones.
  HeldDrops held(options.sink);
  // Queues what is held, past the limit within its bounds: the newest held, each after the count of
  // what was dropped before it, then the count of what was dropped after them (the oldest held
  // dropped too, and counted, where they would pass those bounds). Queued
  // messages are never more: the backlog is what bounds them.
  auto let_go = [&] {
    held.trim(backlog->newest_room(), *backlog);
    backlog->admit_newest(held.newest_bytes());
    return held.send(inbound, gap);
  };
  // After a publisher that keeps what it sent let the gateway go: why, and the id of the message
  // the old connection was cut in (none: it was cut between two, or before its header came
  // whole), with which the kept queue starts if the new connection took it up.
  std::optional<std::string> resubscribed;
  std::optional<std::string> expected;
  // Queues a message read. What waits keeps only its own bytes alive, as the backlog counts it:
  // not the blocks it was read into with others, which may be dropped or relayed long before it.
  auto queue = [&inbound](pellum::socket::Received m) {
    pellum::socket::keep_apart(m.frames);
    return inbound.try_send(inbound_of(std::move(m))).sent();
  };
  auto receive = [&conn, &limits] {
    if (limits.iopub_receive) return limits.iopub_receive(conn);
    return conn.recv();
  };
  for (;;) {
    using Got = decltype(conn.recv())::value_type;
    std::optional<Got> got;
    if (held.pending() && !(got = conn.try_recv())) {
      // What is held goes to the clients once the kernel falls quiet, not only in front of a
      // message that may never come. A timer only when the reader would wait: while the kernel
      // floods, the next message is there.
      // A message taken as the time runs out is kept: the receive stopped only while it waited.
      got = co_await platform::async::within_keeping(receive(), iopub_quiet);
      if (got && !*got && got->error().kind() == pellum::wire::Error::Kind::Io &&
          got->error().code() == ECANCELED) {
        got.reset();
      }
      if (!got) {
        if (backlog->discarded()) co_return;
        if (!let_go()) co_return;
        continue;
      }
    } else if (!got) {
      got.emplace(co_await receive());
    }
    auto& msg = *got;
    if (msg && resubscribed && !is_welcome(msg->frames)) {
      // The first message on the new connection tells whether it took up what was kept: nothing
      // else does, and nothing is assumed.
      auto found = Inbound::Gap::unknown;
      if (expected)
        found = msg_id_of(msg->frames) == expected ? Inbound::Gap::none : Inbound::Gap::lost;
      backlog->reconnected(*resubscribed, found);
      if (found != Inbound::Gap::none) gap.resubscribed = found;
      resubscribed.reset();
    }
    if (!msg) {
      // The kernel's publisher let this subscriber go (one that waits for its subscribers gives
      // up on one that takes nothing for long, as a kernel held back by a client that reads very
      // slowly sees the gateway), or the kernel ended. While its output is still wanted it is
      // subscribed to again; what it sent in between is told as lost, unless the new connection
      // shows that the publisher kept it (the built-in kernels' keep it for a while).
      if (backlog->discarded()) co_return;
      // What was dropped before is told before anything of the connection's end.
      if (held.pending() && !let_go()) co_return;
      const auto begun = conn.cut_short();
      auto again = co_await subscribe(address, Clock::now() + resubscribe_window, limits, options,
                                      [&backlog] { return backlog->discarded(); });
      if (backlog->discarded()) co_return;  // nobody listens any more
      if (!*again) {
        // The kernel's output is gone for good: its pump says so, after any loss before.
        if (gap.resubscribed != Inbound::Gap::none) (void)inbound.try_send(std::move(gap));
        (void)inbound.try_send(end_mark(fmt::format(
            "{}; subscribing again failed: {}", msg.error().message(), again->error().message())));
        co_return;
      }
      if (backlog->publisher_keeps()) {
        // An earlier end not checked yet stays unchecked: what came of it may be lost.
        if (resubscribed) gap.resubscribed = Inbound::Gap::unknown;
        resubscribed = msg.error().message();
        expected = msg_id_of(begun);
      } else {
        backlog->reconnected(msg.error().message(), Inbound::Gap::lost);
        gap.resubscribed = Inbound::Gap::lost;
      }
      conn = std::move(**again);
      continue;
    }
    // What is held: frames read past take no room.
    const std::size_t bytes = Backlog::size_of(msg->frames);
    // A publisher that drops what its subscriber does not take is read as it sends: what does
    // not fit is the gateway's to drop, and to tell. One that waits for its subscribers, as the
    // kernel framework's does, is not read at the limit until its output is relayed: it is slowed
    // down instead of robbed, and what the socket holds waits there. Only a relay where no client
    // took a byte for longer than a gone client is kept makes the gateway drop its output.
    if (backlog->publisher_keeps()) {
      if (!held.pending()) {
        (void)co_await backlog->room_for(bytes, backlog_patience);
      } else if (!co_await platform::async::within(
                     backlog->room_for(held.newest_bytes() + bytes, backlog_patience),
                     iopub_quiet)) {
        // The kernel is held back while what was dropped before waits to be told: told now.
        if (!let_go()) co_return;
        (void)co_await backlog->room_for(bytes, backlog_patience);
      }
    }
    if (backlog->discarded()) co_return;  // the kernel is going: nobody reads what it says
    if (!held.pending()) {
      if (backlog->admit(bytes)) {
        if (gap.resubscribed != Inbound::Gap::none &&
            !inbound.try_send(std::exchange(gap, Inbound{})).sent()) {
          co_return;
        }
        if (!queue(std::move(*msg))) co_return;
        continue;
      }
    } else if (backlog->admit(held.newest_bytes() + bytes)) {
      // Room again: the counts and the newest held, then this message.
      if (!held.send(inbound, gap) || !queue(std::move(*msg))) {
        co_return;
      }
      continue;
    }
    // No room: dropped, and said so; but a status passes, after what is held, and the newest
    // small messages are held, to follow the count of what was dropped before them.
    if (raw_size(msg->frames) <= Backlog::small_message) {
      if (!is_status(msg->frames)) {
        held.keep(inbound_of(std::move(*msg)), *backlog);
        continue;
      }
      if (backlog->admit_status(bytes)) {
        if (!let_go() || !queue(std::move(*msg))) co_return;
        continue;
      }
    }
    held.drop(inbound_of(std::move(*msg)), *backlog);
  }
}

bool Backlog::admit(std::size_t bytes) {
  if (discarded()) return false;
  const std::size_t before = bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes <= limit_) return true;
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void Backlog::settle() noexcept {
  // Within the limit again: what passed it before has been taken.
  if (bytes_.load(std::memory_order_relaxed) <= limit_) {
    statuses_over_ = 0;
    newest_over_ = 0;
  }
}

bool Backlog::admit_status(std::size_t bytes) {
  if (admit(bytes)) return true;
  if (discarded()) return false;
  settle();
  if (statuses_over_ >= statuses_past) return false;
  ++statuses_over_;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

std::size_t Backlog::newest_room() {
  settle();
  return newest_past - newest_over_;
}

void Backlog::admit_newest(std::size_t bytes) {
  newest_over_ += bytes;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void Backlog::dropped(std::uint64_t count) {
  dropped_.fetch_add(count, std::memory_order_relaxed);
  if (!dropping_.exchange(true)) {
    if (publisher_keeps_) {
      fmt::print(stderr,
                 "KERNEL OUTPUT LOST: iopub of the kernel at {} has {} MiB waiting to be relayed "
                 "and none of it moved for {}; dropping its messages until that drains\n",
                 label_, limit_ >> 20, duration_text(backlog_patience));
    } else {
      fmt::print(stderr,
                 "KERNEL OUTPUT LOST: iopub of the kernel at {} has {} MiB waiting to be relayed, "
                 "sent faster than its clients take it; dropping its messages (but its statuses "
                 "and its newest short ones) until that drains, where its publisher would drop "
                 "them unheard\n",
                 label_, limit_ >> 20);
    }
  }
}

awaitable<bool> Backlog::room_for(std::size_t bytes, std::chrono::milliseconds patience) {
  // How often the wait looks again at what moved downstream, which wakes nobody.
  constexpr auto look = std::chrono::milliseconds(250);
  auto fits = [&] {
    return discarded() || bytes_.load(std::memory_order_relaxed) + bytes <= limit_;
  };
  while (!fits()) {
    const Clock::time_point moved{Clock::duration(moved_.load(std::memory_order_relaxed))};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(moved + patience - Clock::now());
    if (left <= std::chrono::milliseconds(0)) co_return false;
    waiting_.store(true);
    // Not waiting any more however the wait ends, abandoned included.
    struct Unwait {
      std::atomic<bool>& waiting;
      ~Unwait() { waiting.store(false); }
    } unwait{waiting_};
    // Looked at again once announced: a take between the two looks notifies.
    if (!fits()) (void)co_await platform::async::within(room_.notified(), std::min(left, look));
  }
  co_return true;
}

void Backlog::progressed(Clock::time_point when) noexcept {
  const Clock::rep t = when.time_since_epoch().count();
  Clock::rep seen = moved_.load(std::memory_order_relaxed);
  while (seen < t && !moved_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
  }
}

void Backlog::clients_took(std::uint64_t bytes) {
  // Only a reader that waits for room needs it.
  if (bytes == 0 || !waiting_.load()) return;
  allowance_->grant(static_cast<std::size_t>(std::min<std::uint64_t>(bytes - bytes / 8, SIZE_MAX)));
}

void Backlog::taken(std::size_t bytes) {
  const std::size_t left = bytes_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  progressed(Clock::now());
  if (waiting_.load()) room_.notify_one();
  if (left <= limit_ / 2 && dropping_.load(std::memory_order_relaxed) &&
      dropping_.exchange(false)) {
    report_dropped();
  }
}

void Backlog::reconnected(const std::string& why, Inbound::Gap gap) {
  if (gap == Inbound::Gap::none) {
    fmt::print(stderr,
               "iopub of the kernel at {} ended ({}) and was connected again; the kernel kept what "
               "it sent meanwhile for the new connection\n",
               label_, printable(why));
    return;
  }
  fmt::print(stderr,
             "KERNEL OUTPUT LOST: iopub of the kernel at {} ended ({}) and was connected again; "
             "what the kernel sent in between {}\n",
             label_, printable(why), gap == Inbound::Gap::lost ? "is lost" : "may be lost");
}

void Backlog::report_dropped() {
  fmt::print(stderr, "KERNEL OUTPUT LOST: iopub of the kernel at {}: {} messages dropped\n", label_,
             dropped_.exchange(0));
}

void Backlog::discard() {
  discarded_.store(true, std::memory_order_release);
  room_.notify_one();
  // Losses while the kernel was live are still told, with their count.
  if (dropping_.exchange(false)) report_dropped();
}

std::size_t Backlog::size_of(std::span<const pellum::Bytes> frames) noexcept {
  // What a waiting message costs, not only its bytes: its entry in the queue (whose blocks hold
  // whole entries, a quarter more), its frames' vector and each frame's handle, and the one
  // allocation its frames below a read block were copied into (its counts beside its bytes), each
  // allocation with the allocator's share. A larger frame stays in a block of its own, which ends
  // where it ends. So a flood of tiny messages is held to the bound as one of large ones is,
  // whatever was dropped of what was read with them.
  constexpr std::size_t per_allocation = 16;
  constexpr std::size_t counts = 16;
  std::size_t n =
      (sizeof(Inbound) + sizeof(std::uint64_t)) * 5 / 4 + per_allocation + counts + per_allocation;
  for (const auto& f : frames) n += f.size() + sizeof(pellum::Bytes);
  return n;
}

json::Object filed_fields(const json::Object& header) {
  json::Object out;
  for (std::string_view key : {"msg_id", "msg_type", "session", "username", "date", "version"}) {
    const json::Value* v = header.find(key);
    if (v != nullptr && v->is_string()) out.push_back(key, printable(*v->as_string()));
  }
  return out;
}

bool RepeatedDrops::first(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(cause);
  if (it == seen_.end()) {
    // Causes seen long ago and settled make room.
    std::erase_if(seen_, [&](const auto& e) {
      return e.second.counted == 0 && now - e.second.reported >= interval;
    });
    if (seen_.size() >= max_causes) {
      ++std::prev(seen_.end())->second.counted;
      return false;
    }
    seen_.emplace(std::string(cause), Seen{now, 0});
    return true;
  }
  if (it->second.counted == 0 && now - it->second.reported >= interval) {
    it->second.reported = now;
    return true;
  }
  ++it->second.counted;
  return false;
}

std::vector<std::pair<std::string, std::uint64_t>> RepeatedDrops::due(Clock::time_point now,
                                                                      bool all) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::lock_guard lock(mu_);
  for (auto& [cause, seen] : seen_) {
    if (seen.counted == 0 || (!all && now - seen.reported < interval)) continue;
    out.emplace_back(cause, std::exchange(seen.counted, 0));
    seen.reported = now;
  }
  return out;
}

void taken(const ChannelRx& rx, std::string_view channel, std::span<const pellum::Bytes> frames) {
  if (channel == "iopub" && rx.iopub_backlog) rx.iopub_backlog->taken(Backlog::size_of(frames));
}

}  // namespace tolvar::channels
