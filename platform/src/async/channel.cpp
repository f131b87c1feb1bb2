#include <platform/async/channel.hpp>

#include "wait_op.hpp"

namespace platform::async::detail {

asio::awaitable<void> channel_wait(std::shared_ptr<ChannelCore> core, ChannelOp& op) {
  const LateCancel late(co_await asio::this_coro::cancellation_state);
  co_await plain_wait(core, reinterpret_cast<std::uintptr_t>(&op));
  if (late.fired() && core->give_back(op)) {
    throw_aborted();
  }
}

}  // namespace platform::async::detail
