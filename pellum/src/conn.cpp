#include "conn.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

namespace pellum::socket::detail {

namespace {

namespace command = wire::command;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bodies at least this long are sent from where they lie instead of being copied into the queue.
constexpr std::size_t copy_limit = 2048;
// A send waits while this much is queued and not yet taken by the writer (one message always
// fits into an empty queue).
constexpr std::size_t out_bytes_limit = std::size_t{1} << 20;
constexpr std::size_t out_messages_limit = 1024;
// The reader stops reading while this much waits for the owner.
constexpr std::size_t in_bytes_limit = std::size_t{1} << 20;
constexpr std::size_t in_items_limit = 1024;
// Room a socket read asks for at least; blocks grow while reads fill them.
constexpr std::size_t read_min = 4096;
constexpr std::size_t max_block = max_read_block;
// A message queued this soon after the writer went idle is taken for part of a burst: it waits
// for the sender to yield and goes out with the rest of the burst.
constexpr auto burst_gap = std::chrono::microseconds(10);
// Writes in one run of the writer before it lets other work on its thread go first.
constexpr int writer_rounds = 16;
// How long what is queued may still take to go out once every owner has let go.
constexpr auto linger = std::chrono::seconds(2);

Error errno_error(int err) {
  return Error::io(std::error_code(err, std::system_category()).message(), err);
}

}  // namespace

// ParkList

Parked* ParkList::find(std::uint64_t id) const {
  for (Parked* p = head_; p != nullptr; p = p->next) {
    if (p->id == id) return p;
  }
  return nullptr;
}

void ParkList::push(Parked& p) {
  p.prev = tail_;
  p.next = nullptr;
  (tail_ ? tail_->next : head_) = &p;
  tail_ = &p;
}

void ParkList::unlink(Parked& p) {
  (p.prev ? p.prev->next : head_) = p.next;
  (p.next ? p.next->prev : tail_) = p.prev;
  p.prev = p.next = nullptr;
}

Resumption ParkList::take_front() {
  Parked& p = *head_;
  unlink(p);
  return Resumption{std::move(p.handler), std::move(p.work), {}};
}

void ParkList::wake(Parked& p, error_code ec) {
  unlink(p);
  auto work = std::move(p.work);
  // Deferred: when the waker runs on the waiter's own thread, the waiter runs there next
  // instead of waking another thread.
  asio::defer(work, [h = std::move(p.handler), ec]() mutable { std::move(h)(ec); });
}

void Resumption::dispatch() && {
  auto ex = std::move(work);
  asio::dispatch(ex, [h = std::move(handler), ec = ec]() mutable { std::move(h)(ec); });
}

void ParkList::wake_all() {
  while (head_ != nullptr) wake(*head_);
}

void ParkList::wake_written(std::uint64_t written) {
  for (Parked* p = head_; p != nullptr;) {
    Parked* next = p->next;
    if (p->target <= written) wake(*p);
    p = next;
  }
}

void CancelPark::operator()(asio::cancellation_type_t type) const {
  if (type == asio::cancellation_type::none) return;
  auto c = conn.lock();
  if (!c) return;
  std::lock_guard lk(*mu);
  if (Parked* p = list->find(id)) list->wake(*p, asio::error::operation_aborted);
}

// OutQueue

void OutQueue::add_frame(const Bytes* body, std::span<const std::uint8_t> bytes, bool more,
                         bool command) {
  std::array<std::uint8_t, wire::max_frame_header> header;
  auto n = wire::encode_frame_header(bytes.size(), more, command, header);
  auto extend = [&](std::span<const std::uint8_t> run) {
    const std::size_t begin = staged_.size();
    staged_.insert(staged_.end(), run.begin(), run.end());
    if (!pieces_.empty() && pieces_.back().body.data() == nullptr && pieces_.back().end == begin) {
      pieces_.back().end = staged_.size();
    } else {
      pieces_.push_back(Piece{begin, staged_.size(), {}});
    }
  };
  extend(std::span(header.data(), n));
  if (body != nullptr && bytes.size() >= copy_limit) {
    pieces_.push_back(Piece{0, bytes.size(), *body});
  } else if (!bytes.empty()) {
    extend(bytes);
  }
  bytes_ += n + bytes.size();
}

void OutQueue::add_message(const std::vector<Bytes>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    add_frame(&frames[i], frames[i].span(), i + 1 < frames.size(), false);
  }
  ++messages_;
}

void OutQueue::add_command(std::span<const std::uint8_t> body) {
  add_frame(nullptr, body, false, true);
  ++messages_;
}

void OutQueue::gather(std::vector<iovec>& out) const {
  out.clear();
  for (const auto& p : pieces_) {
    if (p.body.data() != nullptr) {
      out.push_back(iovec{const_cast<std::uint8_t*>(p.body.data()), p.body.size()});
    } else {
      out.push_back(iovec{const_cast<std::uint8_t*>(staged_.data() + p.begin), p.end - p.begin});
    }
  }
}

void OutQueue::clear() {
  constexpr std::size_t keep = 64 << 10;
  if (staged_.capacity() > keep) {
    std::vector<std::uint8_t>().swap(staged_);
  } else {
    staged_.clear();
  }
  if (pieces_.capacity() > keep / sizeof(Piece)) {
    std::vector<Piece>().swap(pieces_);
  } else {
    pieces_.clear();
  }
  bytes_ = 0;
  messages_ = 0;
}

// MessageReader

}  // namespace pellum::socket::detail

namespace pellum::socket {

// ReadAllowance

void ReadAllowance::grant(std::size_t bytes) {
  // A grant is for bytes taken lately: what goes unused for long is not kept beyond this.
  constexpr std::size_t kept = detail::in_bytes_limit;
  std::shared_ptr<detail::Conn> conn;
  {
    std::lock_guard lk(mu_);
    bytes_ = std::min(bytes_ + std::min(bytes, kept), kept);
    granted_ = granted_ || bytes > 0;
    conn = conn_.lock();
  }
  if (conn) conn->allowance_granted();
}

std::size_t ReadAllowance::available(std::size_t queued) {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  if (empty_every_.count() > 0 && granted_ && bytes_ < queued && now - emptied_ >= empty_every_) {
    bytes_ = queued;
    granted_ = false;
    emptied_ = now;
  }
  return bytes_;
}

void ReadAllowance::emptied() {
  std::lock_guard lk(mu_);
  granted_ = false;
  emptied_ = Clock::now();
}

void ReadAllowance::spend(std::size_t bytes) {
  std::lock_guard lk(mu_);
  bytes_ -= std::min(bytes, bytes_);
}

void ReadAllowance::attach(std::weak_ptr<detail::Conn> conn) {
  std::lock_guard lk(mu_);
  conn_ = std::move(conn);
}

Result<std::optional<MessageReader::Event>> MessageReader::next(wire::ReadBuffer& in) {
  for (;;) {
    if (skip_left_ > 0) {
      // The body being read past: shown to the sink and dropped as it comes, never held.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_left_, in.size()));
      if (n == 0) return std::nullopt;
      if (sink_) sink_->passed(in.data().first(n));
      in.consume(n);
      skip_left_ -= n;
      if (skip_left_ > 0) return std::nullopt;
      if (!skip_more_) return Event(complete());
      continue;
    }
    if (options_.skip_oversized) {
      // Only a well-formed data frame is read past: reserved bits and oversized commands stay
      // the errors `decode_frame` makes of them.
      auto head = wire::peek_frame_header(in.data());
      if (head && !head->reserved() && !head->command() && must_pass(head->size)) {
        in.consume(head->length);
        start_passing(head->size, head->more());
        continue;
      }
    }
    auto frame = wire::decode_frame(in, cap_);
    if (!frame) return frame.error();
    if (!*frame) return std::nullopt;
    wire::Frame& f = **frame;
    if (f.command) return Event(std::move(f));
    if (sink_) sink_->kept(f.body.span());
    collected_bytes_ += f.body.size();
    collected_.push_back(std::move(f.body));
    if (!f.more) return Event(complete());
  }
}

bool MessageReader::must_pass(std::uint64_t size) const {
  // A message read past keeps no more than one frame could hold: otherwise a peer could make the
  // reader hold without bound what it can no longer hand on whole.
  return size > cap_ || (!skipped_.empty() && collected_bytes_ + size > cap_);
}

void MessageReader::start_passing(std::uint64_t size, bool more) {
  const bool first = skipped_.empty();
  if (first && options_.sink) {
    sink_ = options_.sink();
    if (sink_) {
      for (const auto& f : collected_) sink_->kept(f.span());
    }
  }
  if (sink_) sink_->passing(size);
  skipped_.push_back(Skipped{collected_.size(), size});
  collected_.emplace_back();
  skip_left_ = size;
  skip_more_ = more;
  if (first) keep_within_cap();
}

void MessageReader::keep_within_cap() {
  // What was kept before the first frame read past is let go, largest first, until it fits.
  bool released = false;
  while (collected_bytes_ > cap_) {
    auto largest =
        std::max_element(collected_.begin(), collected_.end(),
                         [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
    const auto index = static_cast<std::size_t>(largest - collected_.begin());
    collected_bytes_ -= largest->size();
    skipped_.push_back(Skipped{index, largest->size()});
    *largest = Bytes();
    released = true;
  }
  if (released) {
    std::sort(skipped_.begin(), skipped_.end(),
              [](const Skipped& a, const Skipped& b) { return a.frame < b.frame; });
  }
}

Received MessageReader::complete() {
  Received out{std::move(collected_), std::move(skipped_), std::move(sink_)};
  collected_ = Message();
  collected_bytes_ = 0;
  skipped_ = std::vector<Skipped>();
  sink_ = nullptr;
  return out;
}

}  // namespace pellum::socket

namespace pellum::socket::detail {

// Conn

Result<std::shared_ptr<Conn>> Conn::launch(tcp::socket sock, wire::ReadBuffer rbuf, std::size_t cap,
                                           bool accepting, Options options) {
  error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return io_error(ec);
  int dup_fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno_error(errno);
  tcp::socket wsock(sock.get_executor());
  wsock.assign(protocol, dup_fd, ec);
  if (ec) {
    ::close(dup_fd);
    return io_error(ec);
  }
  auto conn = std::make_shared<Conn>(std::move(sock), std::move(wsock), std::move(rbuf), cap,
                                     accepting, std::move(options));
  if (conn->allowance_) conn->allowance_->attach(conn);
  asio::co_spawn(conn->ex_, read_loop(conn), asio::detached);
  return conn;
}

Conn::Conn(tcp::socket sock, tcp::socket wsock, wire::ReadBuffer rbuf, std::size_t cap,
           bool accepting, Options options)
    : ex_(sock.get_executor()),
      rsock_(std::move(sock)),
      wsock_(std::move(wsock)),
      fd_(rsock_.native_handle()),
      cap_(cap),
      accepting_(accepting),
      allowance_(options.allowance),
      rbuf_(std::move(rbuf)),
      reader_(cap, std::move(options)),
      linger_(ex_) {}

Conn::~Conn() = default;

// Reading

bool Conn::inbox_full_locked() const {
  return inbox_.size() >= in_items_limit || inbox_bytes_ >= in_bytes_limit;
}

std::size_t Conn::allowed_locked(std::size_t queued) const {
  if (!allowance_ || inbox_bytes_ + batch_bytes_ >= allowance_->ahead_) return 0;
  return allowance_->available(queued);
}

std::size_t Conn::queued_bytes() const {
  int n = 0;
  return allowance_ && ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

Message Conn::cut_short() {
  std::lock_guard lk(in_mu_);
  return cut_short_;
}

void Conn::allowance_granted() {
  std::lock_guard lk(in_mu_);
  reader_room_.wake_all();
}

bool Conn::deliver(std::vector<Item>& ready, std::size_t bytes) {
  std::optional<Resumption> owner;
  {
    std::lock_guard lk(in_mu_);
    if (!read_open_) {
      ready.clear();
      return false;
    }
    if (inbox_.empty()) {
      inbox_.swap(ready);
    } else {
      for (auto& item : ready) inbox_.push_back(std::move(item));
      ready.clear();
    }
    inbox_bytes_ += bytes;
    if (!receivers_.empty()) owner.emplace(receivers_.take_front());
    receivers_.wake_all();
  }
  if (owner) std::move(*owner).dispatch();
  return true;
}

void Conn::finish_reading(std::vector<Item>& ready, std::size_t bytes, Error failure) {
  if (!ready.empty() && !deliver(ready, bytes)) return;
  std::lock_guard lk(in_mu_);
  read_failure_ = std::move(failure);
  receivers_.wake_all();
}

asio::awaitable<void> Conn::read_loop(std::shared_ptr<Conn> self) {
  Conn& c = *self;
  std::vector<Item> ready;
  std::size_t ready_bytes = 0;
  std::size_t block = wire::ReadBuffer::default_block;
  for (;;) {
    // Every complete frame before the next read.
    for (;;) {
      auto event = c.reader_.next(c.rbuf_);
      if (!event) {
        c.finish_reading(ready, ready_bytes, event.error());
        co_return;
      }
      if (!*event) break;
      if (auto* msg = std::get_if<Received>(&**event)) {
        std::size_t size = 0;
        for (const auto& f : msg->frames) size += f.size();
        ready_bytes += size;
        ready.push_back(
            Item{std::move(msg->frames), std::move(msg->skipped), std::move(msg->sink), size});
        continue;
      }
      wire::Frame& f = std::get<wire::Frame>(**event);
      auto cmd = wire::parse_command(f.body);
      if (!cmd) {
        c.finish_reading(ready, ready_bytes, cmd.error());
        co_return;
      }
      if (auto* err = std::get_if<command::Error>(&*cmd)) {
        c.finish_reading(ready, ready_bytes,
                         Error::protocol(fmt::format("peer error: {}", err->reason)));
        co_return;
      }
      if (auto* ping = std::get_if<command::Ping>(&*cmd)) {
        if (c.accepting_) {
          ready.push_back(Item{Ping{ping->ttl, std::move(ping->context)}, {}, {}});
        } else {
          // Queued before the frames after it are read, so a PING between the frames of a
          // message is answered before the rest of the message is taken.
          auto pong = wire::pong_command(ping->context.span());
          Queued queued;
          {
            std::lock_guard lk(c.out_mu_);
            queued = c.enqueue_locked(nullptr, pong, false, c.ex_);
          }
          if (queued == Queued::write) c.write_ready();
        }
      } else if (auto* sub = std::get_if<command::Subscribe>(&*cmd); sub && c.accepting_) {
        ready.push_back(Item{Subscribe{std::move(sub->topic)}, {}, {}});
      } else if (auto* cancel = std::get_if<command::Cancel>(&*cmd); cancel && c.accepting_) {
        ready.push_back(Item{Cancel{std::move(cancel->topic)}, {}, {}});
      }
    }
    // Once the owner has let go of reading, what comes is read and dropped until the connection
    // ends: closing a socket with unread bytes would reset it and could cost the peer the last
    // messages written to it.
    if (!ready.empty()) {
      (void)c.deliver(ready, ready_bytes);
      ready_bytes = 0;
    }

    // The owner lags too far behind: read on once it has taken the batch, or as far as its
    // allowance goes.
    std::size_t allowed = SIZE_MAX;
    for (;;) {
      const std::size_t queued = c.queued_bytes();
      {
        std::lock_guard lk(c.in_mu_);
        if (!c.read_open_ || !c.inbox_full_locked()) break;
        allowed = c.allowed_locked(queued);
        if (allowed > 0) break;
        allowed = SIZE_MAX;
      }
      Parked p;
      (void)co_await c.park(c.in_mu_, c.reader_room_, p, [&c, queued] {
        return !c.read_open_ || !c.inbox_full_locked() || c.allowed_locked(queued) > 0;
      });
    }

    // Room for the rest of a frame whose header is in, else for a read of some size.
    // The room asked for ahead is bounded: a header alone must not make the buffer grow by the
    // cap; a larger frame makes it double as its bytes arrive.
    std::size_t want = read_min;
    // A frame larger than a shared block gets a block that ends where it ends: what comes after
    // it is read into another, so a frame kept alone never keeps a much larger block alive.
    std::size_t most = SIZE_MAX;
    if (auto head = wire::peek_frame_header(c.rbuf_.data())) {
      std::size_t whole = head->length + static_cast<std::size_t>(head->size);
      if (whole > c.rbuf_.size()) want = std::clamp(whole - c.rbuf_.size(), read_min, max_block);
      if (whole > max_block && whole > c.rbuf_.size()) {
        most = whole;
        want = std::min(want, whole - c.rbuf_.size());
      }
    }
    // A large block from a burst is let go once nothing is pending in it: the messages cut from
    // it keep what they need, and an idle connection keeps a small one.
    if (c.rbuf_.empty() && c.rbuf_.capacity() > 2 * block) c.rbuf_ = wire::ReadBuffer();
    auto space = c.rbuf_.prepare(want, block, most);
    const std::size_t room = std::min(space.size(), allowed);
    auto [ec, n] = co_await c.rsock_.async_read_some(asio::buffer(space.data(), room), use_tuple);
    if (ec || n == 0) {
      std::lock_guard lk(c.in_mu_);
      c.cut_short_ = c.reader_.begun();
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      bool inside = !c.rbuf_.empty() || c.reader_.inside();
      c.finish_reading(ready, ready_bytes,
                       inside ? Error::protocol("connection closed during a multipart message")
                              : Error::closed());
      co_return;
    }
    if (ec) {
      c.finish_reading(ready, ready_bytes, io_error(ec));
      co_return;
    }
    c.rbuf_.commit(n);
    if (allowed != SIZE_MAX) c.allowance_->spend(n);
    // A read that got less than it had room for took all the socket held.
    if (c.allowance_ && n < room) c.allowance_->emptied();
    // Reads that fill their room ask for larger blocks; a trickle keeps them small, since every
    // message cut from a block keeps all of it alive.
    if (n == room) {
      block = std::min(block * 2, max_block);
    } else if (n < room / 4) {
      block = std::max(block / 2, wire::ReadBuffer::default_block);
    }
  }
}

std::optional<Result<Item>> Conn::take() {
  if (taken_pos_ < taken_.size()) {
    Item& item = taken_[taken_pos_++];
    if (allowance_) {
      std::lock_guard lk(in_mu_);
      batch_bytes_ -= std::min(item.bytes, batch_bytes_);
      reader_room_.wake_all();
    }
    return Result<Item>(std::move(item));
  }
  if (taken_.capacity() > in_items_limit) {
    std::vector<Item>().swap(taken_);  // a burst's batch is not kept
  } else {
    taken_.clear();
  }
  taken_pos_ = 0;
  std::lock_guard lk(in_mu_);
  if (!read_open_) return Result<Item>(Error::closed());
  if (!inbox_.empty()) {
    taken_.swap(inbox_);
    Item& first = taken_[taken_pos_++];
    if (allowance_) batch_bytes_ = inbox_bytes_ - std::min(first.bytes, inbox_bytes_);
    inbox_bytes_ = 0;
    reader_room_.wake_all();
    return Result<Item>(std::move(first));
  }
  if (read_failure_) return Result<Item>(*read_failure_);
  return std::nullopt;
}

template <class T>
asio::awaitable<Result<T>> Conn::receive(std::shared_ptr<Conn> self) {
  if (!self) co_return Error::closed();
  for (;;) {
    if (auto got = self->take()) {
      if (!*got) co_return got->error();
      Item& item = **got;
      if constexpr (std::is_same_v<T, Incoming>) {
        co_return std::move(item.in);
      } else if constexpr (std::is_same_v<T, Received>) {
        co_return Received{std::get<Message>(std::move(item.in)), std::move(item.skipped),
                           std::move(item.sink)};
      } else {
        // An owner that does not look for frames read past is not handed their stand-ins.
        if (!item.skipped.empty()) co_return wire::over_cap(item.skipped.front().size, self->cap_);
        co_return std::get<Message>(std::move(item.in));
      }
    }
    // What this owner queued goes out before it waits, not one scheduler round later.
    self->write_now_if_scheduled();
    Parked p;
    auto ec = co_await self->park(self->in_mu_, self->receivers_, p, [&] {
      return !self->read_open_ || !self->inbox_.empty() || self->read_failure_;
    });
    // An abandoned wait is not the connection's failure: it is not kept, and nothing is taken.
    if (ec) co_return io_error(ec);
  }
}

std::optional<Result<Received>> Conn::try_receive() {
  auto got = take();
  if (!got) return std::nullopt;
  if (!*got) return Result<Received>(got->error());
  Item& item = **got;
  return Result<Received>(Received{std::get<Message>(std::move(item.in)), std::move(item.skipped),
                                   std::move(item.sink)});
}

template asio::awaitable<Result<Incoming>> Conn::receive<Incoming>(std::shared_ptr<Conn>);
template asio::awaitable<Result<Message>> Conn::receive<Message>(std::shared_ptr<Conn>);
template asio::awaitable<Result<Received>> Conn::receive<Received>(std::shared_ptr<Conn>);

// Writing

bool Conn::has_room_locked(std::size_t bytes) const {
  if (queue_.empty()) return true;
  return queue_.messages() < out_messages_limit && queue_.bytes() + bytes <= out_bytes_limit;
}

Conn::Queued Conn::enqueue_locked(const std::vector<Bytes>* frames,
                                  std::span<const std::uint8_t> command, bool bounded,
                                  const asio::any_io_executor& ex) {
  if (write_failure_) return Queued::failed;
  std::size_t bytes = frames ? 0 : command.size();
  if (frames) {
    for (const auto& f : *frames) bytes += f.size();
  }
  if (bounded && !has_room_locked(bytes)) return Queued::full;
  const std::size_t before = queue_.bytes();
  if (frames) {
    queue_.add_message(*frames);
  } else {
    queue_.add_command(command);
  }
  queued_total_ += queue_.bytes() - before;
  if (writer_ != Writer::idle) return Queued::yes;
  // The first message after a pause goes out at once, from the sender's thread; those that follow
  // a write closely queue and go out together once the sender yields.
  if (std::chrono::steady_clock::now() - last_write_end_ >= burst_gap) {
    writer_ = Writer::running;
    return Queued::write;
  }
  schedule_writer_locked(ex);
  return Queued::yes;
}

asio::awaitable<Result<void>> Conn::enqueue(std::shared_ptr<Conn> self, std::vector<Bytes> frames,
                                            wire::WriteBuffer command) {
  if (frames.empty() && command.empty()) co_return Result<void>{};
  if (!self) co_return Error::closed();
  Conn& c = *self;
  const std::vector<Bytes>* message = frames.empty() ? nullptr : &frames;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Queued queued;
    {
      std::lock_guard lk(c.out_mu_);
      if (!c.write_open_) co_return Error::closed();
      queued = c.enqueue_locked(message, command, true, ex);
      if (queued == Queued::failed) co_return *c.write_failure_;
      if (queued == Queued::yes) co_return Result<void>{};
    }
    if (queued == Queued::write) {
      c.write_ready();
      std::lock_guard lk(c.out_mu_);
      if (c.write_failure_) co_return *c.write_failure_;
      co_return Result<void>{};
    }
    // Full: wait until the writer takes the queue. An abandoned wait queues nothing.
    Parked p;
    auto ec = co_await c.park(c.out_mu_, c.room_, p, [&c] {
      return !c.write_open_ || c.write_failure_ || c.queue_.empty();
    });
    if (ec) co_return io_error(ec);
  }
}

asio::awaitable<Result<void>> Conn::flush(std::shared_ptr<Conn> self) {
  if (!self) co_return Error::closed();
  Conn& c = *self;
  Parked p;
  {
    std::lock_guard lk(c.out_mu_);
    if (!c.write_open_) co_return Error::closed();
    if (c.write_failure_) co_return *c.write_failure_;
    if (c.written_total_ >= c.queued_total_) co_return Result<void>{};
    p.target = c.queued_total_;
  }
  c.write_now_if_scheduled();
  auto ec = co_await c.park(c.out_mu_, c.flushes_, p, [&c, &p] {
    return !c.write_open_ || c.write_failure_ || c.written_total_ >= p.target;
  });
  if (ec) co_return io_error(ec);
  std::lock_guard lk(c.out_mu_);
  if (!c.write_open_) co_return Error::closed();
  if (c.written_total_ >= p.target) co_return Result<void>{};
  co_return *c.write_failure_;
}

void Conn::schedule_writer_locked(const asio::any_io_executor& ex) {
  // Deferred to the sender's own executor: it runs once the sender yields, after whatever else
  // the sender queued meanwhile, and on the sender's thread; unless the sender waits to receive
  // first, which writes at once.
  writer_ = Writer::scheduled;
  asio::defer(ex, [self = shared_from_this(), job = ++write_job_] {
    {
      std::lock_guard lk(self->out_mu_);
      if (self->writer_ != Writer::scheduled || self->write_job_ != job) return;
      self->writer_ = Writer::running;
    }
    self->write_ready();
  });
}

void Conn::write_now_if_scheduled() {
  {
    std::lock_guard lk(out_mu_);
    if (writer_ != Writer::scheduled) return;
    writer_ = Writer::running;
  }
  write_ready();
}

void Conn::write_ready() {
  for (int round = 0;; ++round) {
    if (iov_pos_ == iov_.size()) {
      // What was in hand is on the wire; take whatever queued meanwhile, all at once.
      std::lock_guard lk(out_mu_);
      if (!writing_.empty()) {
        written_total_ += writing_.bytes();
        flushes_.wake_written(written_total_);
        writing_.clear();
      }
      if (queue_.empty() || write_failure_) {
        writer_ = Writer::idle;
        last_write_end_ = std::chrono::steady_clock::now();
        if (abandoned_) shutdown_now();
        return;
      }
      if (round == writer_rounds) {
        // Senders on other threads keep the queue full: let this thread's other work run.
        schedule_writer_locked(ex_);
        return;
      }
      std::swap(queue_, writing_);
      room_.wake_all();
      writing_.gather(iov_);
      iov_pos_ = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov_.data() + iov_pos_;
    msg.msg_iovlen = std::min<std::size_t>(iov_.size() - iov_pos_, IOV_MAX);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        wsock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          if (ec) {
            self->fail_writes(io_error(ec));
          } else {
            self->write_ready();
          }
        });
        return;
      }
      fail_writes(errno_error(err));
      return;
    }
    if (n == 0) {
      fail_writes(Error::io("write zero"));
      return;
    }
    // Drop what the write took.
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      iovec& v = iov_[iov_pos_];
      if (left >= v.iov_len) {
        left -= v.iov_len;
        ++iov_pos_;
      } else {
        v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + left;
        v.iov_len -= left;
        left = 0;
      }
    }
    if (iov_pos_ < iov_.size()) --round;  // a partial write is not a round
  }
}

void Conn::fail_writes(Error failure) {
  std::lock_guard lk(out_mu_);
  if (!write_failure_) write_failure_ = std::move(failure);
  queue_.clear();
  writing_.clear();
  iov_.clear();
  iov_pos_ = 0;
  writer_ = Writer::idle;
  room_.wake_all();
  flushes_.wake_all();
  if (abandoned_) shutdown_now();
}

void Conn::release(unsigned sides) {
  if (sides & read_side) {
    std::lock_guard lk(in_mu_);
    read_open_ = false;
    receivers_.wake_all();
    reader_room_.wake_all();
  }
  if (sides & write_side) {
    std::lock_guard lk(out_mu_);
    write_open_ = false;
    room_.wake_all();
    flushes_.wake_all();
  }
  if ((sides_.fetch_and(~sides) & ~sides) == 0) close_when_written();
}

void Conn::close_when_written() {
  std::lock_guard lk(out_mu_);
  abandoned_ = true;
  if (writer_ == Writer::idle) {
    shutdown_now();
    return;
  }
  // The writer shuts the connection down once the queue is out; a peer that stops reading gets
  // `linger` to take it.
  linger_.expires_after(linger);
  linger_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->shutdown_now();
  });
}

void Conn::shutdown_now() {
  // Wakes the reader (its read ends) and a writer waiting for room (its write fails); the
  // descriptors close when the last task lets go of the connection.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace pellum::socket::detail
