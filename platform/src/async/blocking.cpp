#include <platform/async/blocking.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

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

namespace platform::async {

namespace asio = boost::asio;

asio::awaitable<bool> finished_within(std::shared_ptr<asio::thread_pool> pool,
                                      std::chrono::milliseconds limit) {
  auto joined = std::make_shared<std::atomic<bool>>(false);
  // A thread of its own does the join, which may never return; it holds the pool till then.
  std::thread([pool, joined] {
    pool->join();
    joined->store(true);
  }).detach();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!joined->load() && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return joined->load();
}

}  // namespace platform::async
