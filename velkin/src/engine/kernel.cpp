// Start-up from a connection file, and the kernel loop: one task that owns every kernel-wide
// table, serves the control channel and hands shell requests to their shell.

#include <csignal>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/file.hpp>
#include <platform/json_record.hpp>

#include "transport/detail.hpp"
#include "velkin/connection.hpp"
#include "velkin/engine.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
using connection::ConnectionInfo;
using platform::async::Receiver;
using platform::async::ReceiveStatus;
using transport::Inbound;
using transport::tcp;

Result<std::string> read_connection_file(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text) {
    return Error(text.error().reason()).wrap(fmt::format("cannot read connection file {}", path));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(*text));
}

// A listener on "{ip}:{port}" as the connection file gives it.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const ConnectionInfo& info,
                                    std::uint16_t port) {
  auto address = info.address(port);
  if (!address) return Error(address.error().message());
  const auto colon = address->rfind(':');
  std::string host = address->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto fail = [&](const boost::system::error_code& ec) {
    return Error(ec.message()).wrap(fmt::format("cannot listen on {}", *address));
  };
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail(ec);
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(ex);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    boost::system::error_code ignored;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return fail(ec ? ec : asio::error::host_not_found);
}

json::Object content_of(const std::string& status) {
  json::Object o;
  o.push_back("status", status);
  return o;
}

const json::Value* field(const wire::Message& msg, std::string_view key) {
  return msg.content.find(key);
}

class KernelLoop {
 public:
  KernelLoop(std::unique_ptr<language::Language> lang, KernelServices services,
             Receiver<Inbound> shell_rx, Receiver<Inbound> control_rx,
             Receiver<language::SessionCommand> command_rx, KernelInterrupter interrupter)
      : lang_(std::move(lang)),
        services_(std::move(services)),
        shell_rx_(std::move(shell_rx)),
        control_rx_(std::move(control_rx)),
        command_rx_(std::move(command_rx)),
        interrupter_(std::move(interrupter)),
        term_(services_.executor),
        rng_(std::random_device{}()) {}

  asio::awaitable<Result<void>> run() {
    boost::system::error_code ec;
    term_.add(SIGTERM, ec);
    if (ec) co_return Error("install SIGTERM handler");
    main_session_ = lang_->parent();
    ShellHandle main = services_.spawn_shell(main_session_);
    main_ended_.second = std::move(main.ended);
    shells_.emplace("", std::move(main));
    for (;;) {
      const unsigned start = rng_() % sources;
      bool handled = false;
      for (unsigned k = 0; k < sources && !handled; ++k) {
        auto turn = co_await serve((start + k) % sources);
        if (turn.ended) co_return std::move(*turn.ended);
        handled = turn.handled;
      }
      if (!handled) co_await wait_any();
    }
  }

 private:
  static constexpr unsigned sources = 6;
  struct Turn {
    bool handled = false;
    std::optional<Result<void>> ended;  // the loop's end and its result
  };

  // Serves source `s` when it has an item ready: 0 SIGTERM, 1 interrupt, 2 shell requests,
  // 3 session commands, 4 control requests, 5 the main shell's end.
  asio::awaitable<Turn> serve(unsigned s) {
    // An if chain, not a switch: g++ 12 mishandles co_await inside switch cases.
    if (s == 0) {
      if (!term_ready_) co_return Turn{};
      co_await stop_all();
      co_return Turn{true, Result<void>()};
    }
    if (s == 1) {
      if (!std::exchange(intr_ready_, false) && !interrupter_.try_take()) co_return Turn{};
      co_await interrupt_shells();
      co_return Turn{true, {}};
    }
    if (s == 2) {
      if (!poll(shell_rx_, shell_item_)) co_return Turn{};
      std::optional<Inbound> item = std::move(*shell_item_);
      shell_item_.reset();
      if (!item) co_return Turn{true, Result<void>(Error("shell service ended"))};
      if (auto r = co_await route_shell(std::move(*item)); !r) co_return Turn{true, std::move(r)};
      co_return Turn{true, {}};
    }
    if (s == 3) {
      if (!poll(command_rx_, command_item_)) co_return Turn{};
      std::optional<language::SessionCommand> item = std::move(*command_item_);
      command_item_.reset();
      if (!item) co_return Turn{true, Result<void>(Error("subshell command service ended"))};
      serve_command(std::move(*item));
      co_return Turn{true, {}};
    }
    if (s == 4) {
      if (!poll(control_rx_, control_item_)) co_return Turn{};
      std::optional<Inbound> item = std::move(*control_item_);
      control_item_.reset();
      if (!item) co_return Turn{true, Result<void>(Error("control service ended"))};
      co_return co_await handle_control(std::move(*item));
    }
    if (!poll(main_ended_.second, main_end_)) co_return Turn{};
    const bool shut_down = *main_end_ && **main_end_;
    main_end_.reset();
    forget_main_end();
    // A main shell that stopped after a shell "shutdown_request" ends the kernel as the control
    // request does; one that failed leaves the kernel serving, and requests for it are answered
    // as for a shell that has ended.
    if (!shut_down) co_return Turn{true, {}};
    co_await stop_all();
    co_return Turn{true, Result<void>()};
  }

  // The main shell's end is received once; the loop then waits on a queue that never delivers.
  void forget_main_end() { main_ended_ = platform::async::channel<Result<void>>(1); }

  // True when `slot` holds an item, taking one from `rx` without waiting when it is empty.
  template <class T>
  static bool poll(Receiver<T>& rx, std::optional<std::optional<T>>& slot) {
    if (slot) return true;
    auto r = rx.try_receive();
    if (r.status == ReceiveStatus::empty) return false;
    slot.emplace(std::move(r.value));  // an item, or nullopt for a closed queue
    return true;
  }

  // Sleeps until at least one source is ready. Every item a wait received is kept for the turns
  // that follow: a receive cancelled because another source won takes nothing.
  asio::awaitable<void> wait_any() {
    auto ex = co_await asio::this_coro::executor;
    // Not a structured binding: g++ 12 mishandles those of non-trivial values from co_await.
    auto got = co_await asio::experimental::make_parallel_group(
                   term_.async_wait(asio::deferred),
                   asio::co_spawn(ex, interrupter_.notified(), asio::deferred),
                   asio::co_spawn(ex, shell_rx_.receive(), asio::deferred),
                   asio::co_spawn(ex, command_rx_.receive(), asio::deferred),
                   asio::co_spawn(ex, control_rx_.receive(), asio::deferred),
                   asio::co_spawn(ex, main_ended_.second.receive(), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The listener's end counts as a SIGTERM too.
    if (std::get<1>(got) != asio::error::operation_aborted) term_ready_ = true;
    if (!std::get<3>(got)) intr_ready_ = true;
    if (!std::get<4>(got)) shell_item_.emplace(std::move(std::get<5>(got)));
    if (!std::get<6>(got)) command_item_.emplace(std::move(std::get<7>(got)));
    if (!std::get<8>(got)) control_item_.emplace(std::move(std::get<9>(got)));
    if (!std::get<10>(got)) main_end_.emplace(std::move(std::get<11>(got)));
  }

  // Delivers a shell request to the main shell; a request for a shell that has ended is answered
  // with an error. Fails only when that answer cannot be published.
  asio::awaitable<Result<void>> route_shell(Inbound in) {
    auto it = shells_.find("");
    if (it == shells_.end()) {
      co_return co_await reply_subshell_not_found(services_.wire, services_.iopub, std::move(in));
    }
    auto sent = co_await it->second.inbound.send(std::move(in));
    if (sent.sent()) co_return Result<void>();
    co_return co_await reply_subshell_not_found(services_.wire, services_.iopub,
                                                std::move(*sent.value));
  }

  // Requests already waiting reach their shell before an interrupt or a release does.
  asio::awaitable<Result<void>> route_pending_shells() {
    while (poll(shell_rx_, shell_item_) && *shell_item_) {
      Inbound item = std::move(**shell_item_);
      shell_item_.reset();
      if (auto r = co_await route_shell(std::move(item)); !r) co_return r;
    }
    co_return Result<void>();
  }

  asio::awaitable<void> interrupt_shells() {
    co_await services_.stdin_channel.interrupt();
    for (auto& [id, shell] : shells_) {
      ShellControl interrupt = shell_control::Interrupt{};
      (void)co_await shell.control.send(std::move(interrupt));
    }
  }

  asio::awaitable<void> stop_all() {
    co_await services_.stdin_channel.interrupt();
    auto shells = std::exchange(shells_, {});
    for (auto& [id, shell] : shells) co_await stop_shell(std::move(shell), true);
  }

  // Subshell routes do not exist yet: every command is refused.
  static void serve_command(language::SessionCommand cmd) {
    if (auto* open = std::get_if<language::session_command::OpenRoute>(&cmd)) {
      (void)open->reply.send(Error("subshell routes are not supported"));
    } else {
      (void)std::get<language::session_command::CloseRoute>(cmd).reply.send(
          Error("subshell route is not active"));
    }
  }

  asio::awaitable<void> reply(const Inbound& in, std::string_view msg_type, json::Value content) {
    co_await deliver_reply(services_.wire, in.reply, msg_type, std::move(content), in.message);
  }

  asio::awaitable<Turn> handle_control(Inbound in) {
    const std::string type = in.message.msg_type();
    if (type == "shutdown_request") {
      const json::Value* restart = field(in.message, "restart");
      json::Object content = content_of("ok");
      content.push_back("restart", restart && restart->as_bool() ? *restart->as_bool() : false);
      co_await reply(in, "shutdown_reply", json::Value(std::move(content)));
      co_await stop_all();
      co_return Turn{true, Result<void>()};
    }
    if (type == "interrupt_request") {
      if (auto r = co_await route_pending_shells(); !r) co_return Turn{true, std::move(r)};
      co_await interrupt_shells();
      co_await reply(in, "interrupt_reply", json::Value(content_of("ok")));
      co_return Turn{true, {}};
    }
    if (type == "debug_request") {
      if (auto r = co_await debug(in); !r) co_return Turn{true, std::move(r)};
      co_return Turn{true, {}};
    }
    if (type == "release_request") {
      if (auto r = co_await release(in); !r) co_return Turn{true, std::move(r)};
      co_return Turn{true, {}};
    }
    if (type.ends_with("_request")) {
      co_await reply(in, reply_type(type), json::Value(content_of("ok")));
    }
    co_return Turn{true, {}};
  }

  // The only control request framed by busy and idle; the main shell's session answers it
  // directly, alongside whatever that shell is running.
  asio::awaitable<Result<void>> debug(const Inbound& in) {
    const auto& iopub = services_.iopub;
    const auto& wire = services_.wire;
    if (auto r = co_await status(iopub, wire, in.message, "busy"); !r) co_return r;
    auto result = co_await main_session_->debug(in.message.content);
    if (!result) co_return result.error();
    const json::Value* response = result->find("response");
    // Named first: g++ 12 destroys a conditional's temporary handed to a coroutine twice.
    json::Value content = response ? *response : json::Value::object();
    co_await reply(in, "debug_reply", std::move(content));
    if (const json::Value* events = result->find("events"); events && events->is_array()) {
      for (const auto& ev : *events->if_array()) {
        if (auto r = co_await send_iopub(iopub, wire, "debug_event", ev, in.message); !r) {
          co_return r;
        }
      }
    }
    co_return co_await status(iopub, wire, in.message, "idle");
  }

  asio::awaitable<Result<void>> release(const Inbound& in) {
    if (auto r = co_await route_pending_shells(); !r) co_return r;
    const json::Value* id = field(in.message, "msg_id");
    const json::Value* st = field(in.message, "status");
    const std::string msg_id(id && id->as_string() ? *id->as_string() : "");
    const std::string state(st && st->as_string() ? *st->as_string() : "ok");
    bool found = false;
    for (auto& [shell_id, shell] : shells_) {
      auto tx_rx = platform::async::oneshot<bool>();
      auto tx = std::move(tx_rx.first);
      auto rx = std::move(tx_rx.second);
      ShellControl cmd = shell_control::Release{msg_id, state, std::move(tx)};
      // A shell that has ended holds nothing: it cannot answer, and that is no failure.
      auto sent = co_await shell.control.send(std::move(cmd));
      if (!sent.sent()) continue;
      auto answer = co_await rx.receive();
      found = found || (answer && *answer);
    }
    json::Object content = content_of("ok");
    content.push_back("found", found);
    co_await reply(in, "release_reply", json::Value(std::move(content)));
    co_return Result<void>();
  }

  std::unique_ptr<language::Language> lang_;
  KernelServices services_;
  Receiver<Inbound> shell_rx_;
  Receiver<Inbound> control_rx_;
  Receiver<language::SessionCommand> command_rx_;
  KernelInterrupter interrupter_;
  asio::signal_set term_;
  std::minstd_rand rng_;
  std::shared_ptr<language::LanguageSession> main_session_;
  std::unordered_map<std::string, ShellHandle> shells_;
  // Items a wait received and no turn has served yet.
  bool term_ready_ = false;
  bool intr_ready_ = false;
  std::optional<std::optional<Inbound>> shell_item_;
  std::optional<std::optional<language::SessionCommand>> command_item_;
  std::optional<std::optional<Inbound>> control_item_;
  // Where the main shell reports its end. The loop holds a sender too, so once the main shell's
  // end has been handled the queue stays open and silent.
  std::pair<platform::async::Sender<Result<void>>, Receiver<Result<void>>> main_ended_ =
      platform::async::channel<Result<void>>(1);
  std::optional<std::optional<Result<void>>> main_end_;
};

}  // namespace

asio::awaitable<Result<void>> run_kernel_with_interrupter(std::string connection_file,
                                                          std::unique_ptr<language::Language> lang,
                                                          KernelInterrupter interrupter) {
  const Settings settings = read_settings();
  auto text = read_connection_file(connection_file);
  if (!text) co_return text.error();
  auto info = json::read_text<ConnectionInfo>(*text);
  if (!info) co_return Error(info.error().to_string());

  json::Object ports;
  ports.push_back("shell_port", info->shell_port);
  ports.push_back("iopub_port", info->iopub_port);
  ports.push_back("stdin_port", info->stdin_port);
  ports.push_back("control_port", info->control_port);
  ports.push_back("hb_port", info->hb_port);
  auto connection = std::make_shared<const json::Value>(std::move(ports));
  wire::Session session(info->key, "kernel");

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<tcp::acceptor> listeners;
  for (std::uint16_t port :
       {info->shell_port, info->control_port, info->iopub_port, info->hb_port, info->stdin_port}) {
    auto l = bind_listener(ex, *info, port);
    if (!l) co_return l.error();
    listeners.push_back(std::move(*l));
  }

  auto shell_tx_shell_rx = platform::async::channel<Inbound>(shell_queue_bound);
  auto shell_tx = std::move(shell_tx_shell_rx.first);
  auto shell_rx = std::move(shell_tx_shell_rx.second);
  auto control_tx_control_rx = platform::async::channel<Inbound>(control_queue_bound);
  auto control_tx = std::move(control_tx_control_rx.first);
  auto control_rx = std::move(control_tx_control_rx.second);
  auto serve = [](tcp::acceptor l, wire::Session s,
                  platform::async::Sender<Inbound> q) -> asio::awaitable<void> {
    (void)co_await transport::serve_router(std::move(l), std::move(s), std::move(q));
  };
  // The servers hold the only senders: a server that ends closes its queue.
  transport::detail::spawn_detached(ex,
                                    serve(std::move(listeners[0]), session, std::move(shell_tx)));
  transport::detail::spawn_detached(ex,
                                    serve(std::move(listeners[1]), session, std::move(control_tx)));

  Stdin stdin_channel = Stdin::start(std::move(listeners[4]), session);
  transport::Iopub iopub(session, settings.qmax);
  transport::detail::spawn_detached(
      ex, [](transport::Iopub io, tcp::acceptor l) -> asio::awaitable<void> {
        (void)co_await io.serve(std::move(l));
      }(iopub, std::move(listeners[2])));
  transport::detail::spawn_detached(ex, [](tcp::acceptor l) -> asio::awaitable<void> {
    (void)co_await transport::serve_heartbeat(std::move(l));
  }(std::move(listeners[3])));

  auto command_tx_command_rx =
      platform::async::channel<language::SessionCommand>(platform::async::unbounded);
  auto command_tx = std::move(command_tx_command_rx.first);
  auto command_rx = std::move(command_tx_command_rx.second);
  const bool subshells = lang->supports_subshells();
  KernelServices services{session,
                          iopub,
                          std::move(stdin_channel),
                          connection,
                          settings.qmax,
                          settings.hold_timeout,
                          std::move(command_tx),
                          subshells,
                          ex};
  KernelLoop loop(std::move(lang), std::move(services), std::move(shell_rx), std::move(control_rx),
                  std::move(command_rx), std::move(interrupter));
  co_return co_await loop.run();
}

namespace {

// From its first run SIGINT no longer ends the process: it interrupts every shell.
asio::awaitable<void> forward_sigint(KernelInterrupter interrupter) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  for (;;) {
    auto got = co_await signals.async_wait(transport::detail::use_tuple);
    if (std::get<0>(got)) co_return;
    interrupter.interrupt();
  }
}

}  // namespace

asio::awaitable<Result<void>> run_kernel(std::string connection_file,
                                         std::unique_ptr<language::Language> lang) {
  KernelInterrupter interrupter;
  auto sigint =
      platform::async::spawn_task(co_await asio::this_coro::executor, forward_sigint(interrupter));
  auto result = co_await run_kernel_with_interrupter(std::move(connection_file), std::move(lang),
                                                     interrupter);
  sigint.abort();
  co_return result;
}

}  // namespace velkin::engine
