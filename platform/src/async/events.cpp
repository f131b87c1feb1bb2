#include <platform/async/oneshot.hpp>
#include <platform/async/watch.hpp>

#include "wait_op.hpp"

namespace platform::async::detail {

asio::awaitable<void> watch_wait(std::shared_ptr<WatchCore> core, std::uint64_t seen) {
  const LateCancel late(co_await asio::this_coro::cancellation_state);
  co_await plain_wait(core, seen);
  if (late.fired()) {
    throw_aborted();  // the caller marks nothing seen
  }
}

asio::awaitable<void> event_wait(std::shared_ptr<EventCore> core) {
  const LateCancel late(co_await asio::this_coro::cancellation_state);
  co_await plain_wait(core, 0);
  if (late.fired()) {
    throw_aborted();  // the caller takes nothing
  }
}

}  // namespace platform::async::detail
