#include <platform/async/blocking.hpp>

#include "wait_op.hpp"

namespace platform::async::detail {

asio::awaitable<void> run_blocking(asio::any_io_executor pool, BlockingCall call) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, asio::any_io_executor pool, BlockingCall call) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), home = std::move(home), call]() mutable {
          call.run(call.context);
          asio::post(home, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
      },
      asio::use_awaitable, std::move(pool), call);
}

}  // namespace platform::async::detail
