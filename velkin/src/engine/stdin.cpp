// The stdin socket: its ROUTER server and peer table. Input replies are not routed yet: what
// arrives is read and dropped so that the connection never stalls.

#include <utility>

#include "transport/detail.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

asio::awaitable<void> drop_inbound(platform::async::Receiver<transport::Inbound> inbound) {
  for (;;) {
    // Written out: g++ 12 miscompiles a co_await in a while condition.
    auto item = co_await inbound.receive();
    if (!item) co_return;
  }
}

}  // namespace

Stdin Stdin::start(transport::tcp::acceptor listener, wire::Session session) {
  auto ex = listener.get_executor();
  transport::RouterPeers peers;
  auto [tx, rx] = platform::async::channel<transport::Inbound>(stdin_queue_bound);
  transport::detail::spawn_detached(ex,
                                    [](transport::tcp::acceptor l, wire::Session s,
                                       platform::async::Sender<transport::Inbound> in,
                                       transport::RouterPeers p) -> asio::awaitable<void> {
                                      (void)co_await transport::serve_router(
                                          std::move(l), std::move(s), std::move(in), std::move(p));
                                    }(std::move(listener), session, std::move(tx), peers));
  transport::detail::spawn_detached(ex, drop_inbound(std::move(rx)));
  return Stdin(std::move(peers), std::move(session));
}

asio::awaitable<void> Stdin::interrupt() const {
  co_return;  // nothing is pending while input requests are refused
}

}  // namespace velkin::engine
