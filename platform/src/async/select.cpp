#include <platform/async/select.hpp>

#include "wait_op.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <mutex>
#include <utility>

namespace platform::async::detail {

namespace {

// The waiting coroutine's handler, kept with outstanding work on its executor so that run()
// does not return under the wait.
class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler to its executor with these arguments.
  virtual void post(boost::system::error_code ec, std::size_t index) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void post(boost::system::error_code ec, std::size_t index) override {
    auto ex = std::move(work_);
    asio::post(ex, [h = std::move(handler_), ec, index]() mutable { std::move(h)(ec, index); });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// What the timer reports in place of a receiver's position.
constexpr std::size_t deadline_passed = static_cast<std::size_t>(-1);

// One wait on several sources. The first completion wins: it withdraws the other waits and posts
// the handler. The waiters and the timer refer to it until they complete, which the winner makes
// them do at once.
class Select final : public std::enable_shared_from_this<Select> {
 public:
  explicit Select(const asio::any_io_executor& ex) : executor_(ex), timer_(ex) {}

  // Runs once, in the initiation. A source started first, or a cancellation, may complete the
  // wait while the rest is still being started.
  void start(std::unique_ptr<Completion> completion, asio::cancellation_slot slot,
             Deadline deadline, const std::vector<std::shared_ptr<WaitOwner>>& owners);

  // From any thread. The first call completes the wait (operation_aborted when `cancelled`).
  void finish(std::size_t index, bool cancelled) noexcept;

 private:
  std::mutex mu_;
  bool done_ = false;                       // guarded by mu_
  std::unique_ptr<Completion> completion_;  // guarded by mu_
  bool timing_ = false;  // guarded by mu_, like every use of the timer after start
  // Filled in start() before anything can complete; read-only afterwards.
  std::vector<std::shared_ptr<Waiter>> waiters_;
  const asio::any_io_executor executor_;  // where the timer's handler runs
  asio::steady_timer timer_;
};

// Waits for readiness (a message, or the end) of one receiver, as a receive would, but takes
// nothing when granted.
class ReadyWaiter final : public Waiter {
 public:
  ReadyWaiter(std::weak_ptr<WaitOwner> owner, std::shared_ptr<Select> select, std::size_t index)
      : Waiter(std::move(owner)), select_(std::move(select)), index_(index) {
    arg = reinterpret_cast<std::uintptr_t>(static_cast<ChannelOp*>(&op_));
  }

  // Granted (ready) or aborted (withdrawn, or the channel is gone, which makes it ready too).
  void complete(bool) noexcept override {
    if (auto select = std::exchange(select_, nullptr)) select->finish(index_, false);
  }

 private:
  ChannelOp op_{false};  // what the channel reads and marks through `arg`
  std::shared_ptr<Select> select_;
  const std::size_t index_;
};

struct CancelSelect {
  std::weak_ptr<Select> select;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto s = select.lock()) s->finish(0, true);
  }
};

void Select::start(std::unique_ptr<Completion> completion, asio::cancellation_slot slot,
                   Deadline deadline, const std::vector<std::shared_ptr<WaitOwner>>& owners) {
  completion_ = std::move(completion);  // nobody else knows this wait yet
  waiters_.reserve(owners.size());
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (owners[i]) {
      waiters_.push_back(std::make_shared<ReadyWaiter>(owners[i], shared_from_this(), i));
    }
  }
  // Installed before any source can complete the wait and resume the coroutine, which reuses
  // the slot.
  if (slot.is_connected()) slot.template emplace<CancelSelect>(CancelSelect{weak_from_this()});
  if (deadline) {
    std::lock_guard lk(mu_);
    if (!done_) {
      timing_ = true;
      timer_.expires_at(*deadline);
      timer_.async_wait(
          asio::bind_executor(executor_, [self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->finish(deadline_passed, false);
          }));
    }
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (owners[i]) {
      owners[i]->start(waiters_[next++]);
    } else {
      finish(i, false);  // a moved-from receiver is closed
    }
  }
}

void Select::finish(std::size_t index, bool cancelled) noexcept {
  std::unique_ptr<Completion> completion;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    completion = std::move(completion_);
    if (timing_) {
      try {
        timer_.cancel();  // posts the timer's handler; runs nothing here
      } catch (const std::exception&) {
        // The timer then fires later and finds the wait done.
      }
    }
  }
  for (auto& w : waiters_) WaitOwner::cancel(w);
  completion->post(cancelled ? asio::error::operation_aborted : boost::system::error_code(), index);
}

}  // namespace

asio::awaitable<std::optional<std::size_t>> ready_any(
    Deadline deadline, std::vector<std::shared_ptr<WaitOwner>> owners) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto select = std::make_shared<Select>(ex);
  const std::size_t index =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(boost::system::error_code, std::size_t)>(
          // The sources are the initiation's own: once the first is started the coroutine may
          // resume on another thread, and free its frame, while the rest are being started.
          [](auto handler, std::shared_ptr<Select> select, Deadline deadline,
             std::vector<std::shared_ptr<WaitOwner>> sources) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            using H = decltype(handler);
            select->start(std::make_unique<HandlerCompletion<H>>(std::move(handler)), slot,
                          deadline, sources);
          },
          asio::use_awaitable, select, deadline, std::move(owners));
  if (index == deadline_passed) co_return std::nullopt;
  co_return index;
}

}  // namespace platform::async::detail
