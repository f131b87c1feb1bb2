// Start-up from a connection file, and the kernel loop: one task that owns every kernel-wide
// table, serves the control channel and hands shell requests to their shell.

#include <csignal>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <platform/async/select.hpp>
#include <platform/file.hpp>
#include <platform/json_record.hpp>

#include "engine/subshells.hpp"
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

// How long SIGTERM lets the shells stop before the kernel ends without them; the host gets a
// moment more to tear its language down, all within a second (and `exit_linger` more while a
// subscriber does not take its last messages).
constexpr auto sigterm_grace = std::chrono::milliseconds(300);
// How long the end of the process waits for subscribers to take what was published to them.
constexpr auto exit_linger = std::chrono::milliseconds(1000);

// Turns SIGTERM (or the end of the signal wait) into one item on `tx`.
asio::awaitable<void> forward_sigterm(std::shared_ptr<asio::signal_set> signals,
                                      platform::async::Sender<bool> tx) {
  auto got = co_await signals->async_wait(transport::detail::use_tuple);
  if (std::get<0>(got) == asio::error::operation_aborted) co_return;
  (void)tx.try_send(true);
}

// Turns the host's interrupts into items on `tx`; interrupts that come while one waits there
// count as that one.
asio::awaitable<void> forward_interrupts(KernelInterrupter interrupter,
                                         platform::async::Sender<bool> tx) {
  for (;;) {
    co_await interrupter.notified();
    (void)tx.try_send(true);
  }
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
        term_(std::make_shared<asio::signal_set>(services_.executor)),
        rng_(std::random_device{}()) {}
  KernelLoop(const KernelLoop&) = delete;
  KernelLoop& operator=(const KernelLoop&) = delete;
  ~KernelLoop() {
    if (term_task_) term_task_.abort();
    if (intr_task_) intr_task_.abort();
  }

  asio::awaitable<Result<void>> run() {
    boost::system::error_code ec;
    term_->add(SIGTERM, ec);
    if (ec) co_return Error("install SIGTERM handler");
    term_task_ =
        platform::async::spawn_task(services_.executor, forward_sigterm(term_, term_signal_.first));
    intr_task_ = platform::async::spawn_task(services_.executor,
                                             forward_interrupts(interrupter_, interrupt_.first));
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
      // Nothing was ready: sleep until a source is. The wait takes nothing; the turns do.
      if (!handled) {
        (void)co_await platform::async::ready_any(std::nullopt, term_signal_.second,
                                                  interrupt_.second, shell_rx_, command_rx_,
                                                  control_rx_, main_ended_.second);
      }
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
      if (!term_signal_.second.try_receive().value) co_return Turn{};
      // SIGTERM ends the kernel at once: shells get a moment to stop, but none is waited for
      // while its output waits for a slow reader or its language for room to output.
      using namespace boost::asio::experimental::awaitable_operators;
      asio::steady_timer timer(services_.executor, sigterm_grace);
      (void)co_await (stop_all() || timer.async_wait(asio::use_awaitable));
      co_return Turn{true, Result<void>()};
    }
    if (s == 1) {
      if (!interrupt_.second.try_receive().value) co_return Turn{};
      co_await interrupt_shells();
      co_return Turn{true, {}};
    }
    if (s == 2) {
      auto item = poll(shell_rx_);
      if (!item) co_return Turn{};
      if (!*item) co_return Turn{true, Result<void>(Error("shell service ended"))};
      if (auto r = co_await route_shell(std::move(**item)); !r) co_return Turn{true, std::move(r)};
      co_return Turn{true, {}};
    }
    if (s == 3) {
      auto item = poll(command_rx_);
      if (!item) co_return Turn{};
      if (!*item) co_return Turn{true, Result<void>(Error("subshell command service ended"))};
      co_await serve_command(std::move(**item));
      co_return Turn{true, {}};
    }
    if (s == 4) {
      auto item = poll(control_rx_);
      if (!item) co_return Turn{};
      if (!*item) co_return Turn{true, Result<void>(Error("control service ended"))};
      co_return co_await handle_control(std::move(**item));
    }
    auto end = poll(main_ended_.second);
    if (!end) co_return Turn{};
    forget_main_end();
    // A main shell that stopped after a shell "shutdown_request" ends the kernel as the control
    // request does. One that failed ends it with that failure: no request could run any more,
    // and a kernel that lived on would still be taken for one that serves.
    if (!*end || !**end) {
      Error why = *end ? (**end).error().wrap("main shell failed") : Error("main shell ended");
      co_return Turn{true, Result<void>(std::move(why))};
    }
    co_await stop_all();
    co_return Turn{true, Result<void>()};
  }

  // The main shell's end is received once; the loop then waits on a queue that never delivers.
  void forget_main_end() { main_ended_ = platform::async::channel<Result<void>>(1); }

  // Nothing when `rx` has nothing ready; else an item, or nullopt for a closed queue.
  template <class T>
  static std::optional<std::optional<T>> poll(Receiver<T>& rx) {
    auto r = rx.try_receive();
    if (r.status == ReceiveStatus::empty) return std::nullopt;
    return std::optional<std::optional<T>>(std::move(r.value));
  }

  asio::awaitable<Result<void>> route_shell(Inbound in) {
    co_return co_await engine::route_shell(std::move(in), shells_, routes_, *lang_, services_);
  }

  // Requests already waiting reach their shell before an interrupt or a release does.
  asio::awaitable<Result<void>> route_pending_shells() {
    for (;;) {
      auto item = shell_rx_.try_receive();
      if (!item.value) co_return Result<void>();
      if (auto r = co_await route_shell(std::move(*item.value)); !r) co_return r;
    }
  }

  void forget_stopped() {
    std::erase_if(retiring_, [](const Retiring& r) { return r.task.is_finished(); });
  }

  // The command queues of every shell that may still run: those of the table, and those that
  // left it and are still stopping (their executions and holds still deserve interrupts and
  // releases).
  std::vector<platform::async::Sender<ShellControl>> controls() {
    forget_stopped();
    std::vector<platform::async::Sender<ShellControl>> out;
    out.reserve(shells_.size() + retiring_.size());
    for (const auto& entry : shells_) out.push_back(entry.second.control);
    for (const auto& r : retiring_) out.push_back(r.control);
    return out;
  }

  asio::awaitable<void> interrupt_shells() {
    co_await services_.stdin_channel.interrupt();
    for (const auto& control : controls()) {
      ShellControl interrupt = shell_control::Interrupt{};
      (void)co_await control.send(std::move(interrupt));
    }
  }

  // Stops every shell, those still stopping after their removal included, interrupting each.
  asio::awaitable<void> stop_all() {
    co_await services_.stdin_channel.interrupt();
    auto shells = std::exchange(shells_, {});
    for (auto& [id, shell] : shells) co_await stop_shell(std::move(shell), true);
    for (auto& r : std::exchange(retiring_, {})) {
      ShellControl interrupt = shell_control::Interrupt{};
      (void)co_await r.control.send(std::move(interrupt));
      (void)co_await r.task.join();
    }
  }

  // Stops a shell that has left the table on a task of its own, so that the loop goes on
  // serving meanwhile: the shell may be running the very execution that waits for the loop to
  // answer its session command. With `answer`, replies {"status": "ok"} to it once stopped.
  void retire(ShellHandle shell, bool interrupt_first, std::optional<Inbound> answer) {
    forget_stopped();
    platform::async::Sender<ShellControl> control = shell.control;
    auto task = platform::async::spawn_task(
        services_.executor,
        retire_shell(std::move(shell), interrupt_first, std::move(answer), services_.wire));
    retiring_.push_back(Retiring{std::move(control), std::move(task)});
  }

  static asio::awaitable<void> retire_shell(ShellHandle shell, bool interrupt_first,
                                            std::optional<Inbound> answer, wire::Session wire) {
    co_await stop_shell(std::move(shell), interrupt_first);
    if (answer) {
      co_await deliver_reply(wire, answer->reply, "delete_subshell_reply",
                             json::Value(content_of("ok")), answer->message);
    }
  }

  asio::awaitable<void> serve_command(language::SessionCommand cmd) {
    if (auto* open = std::get_if<language::session_command::OpenRoute>(&cmd)) {
      if (routes_.contains(open->session)) {
        (void)open->reply.send(Error("this client session already has a subshell route"));
        co_return;
      }
      auto id = co_await create_subshell(*lang_, services_, shells_, std::move(open->subshell_id));
      if (id) routes_.insert_or_assign(open->session, *id);
      (void)open->reply.send(std::move(id));
      co_return;
    }
    auto& close = std::get<language::session_command::CloseRoute>(cmd);
    auto route = routes_.find(close.session);
    if (route == routes_.end() || route->second != close.subshell_id) {
      (void)close.reply.send(Error("subshell route is not active"));
      co_return;
    }
    routes_.erase(route);
    auto removed =
        close.delete_shell ? shells_.extract(close.subshell_id) : ShellTable::node_type();
    // Answered before the subshell stops: the command may come from that subshell's own
    // execution, which ends only once answered.
    (void)close.reply.send(Result<void>());
    if (removed) retire(std::move(removed.mapped()), false, std::nullopt);
  }

  // Every control request about subshells; false for other requests.
  asio::awaitable<bool> subshell_request(const std::string& type, Inbound& in) {
    const json::Value* id = field(in.message, "subshell_id");
    const std::optional<std::string_view> id_text = id ? id->as_string() : std::nullopt;
    if (type == "create_subshell_request") {
      json::Object content;
      if (!lang_->supports_subshells()) {
        content = subshell_error("SubshellsNotSupported", "kernel subshells are not supported");
      } else {
        std::optional<std::string> requested;
        if (id_text) requested.emplace(*id_text);
        auto made = co_await create_subshell(*lang_, services_, shells_, std::move(requested));
        if (made) {
          content = content_of("ok");
          content.push_back("subshell_id", std::move(*made));
        } else {
          content = subshell_error("SubshellCreationError", made.error().message());
        }
      }
      co_await reply(in, "create_subshell_reply", json::Value(std::move(content)));
      co_return true;
    }
    if (type == "list_subshell_request") {
      json::Value ids = json::Value::array();
      for (const auto& entry : shells_) {
        if (!entry.first.empty()) ids.push_back(entry.first);
      }
      json::Object content = content_of("ok");
      content.push_back("subshell_id", std::move(ids));
      co_await reply(in, "list_subshell_reply", json::Value(std::move(content)));
      co_return true;
    }
    if (type != "delete_subshell_request") co_return false;
    // Only a non-empty id names a subshell: the main shell, under "", is never removed.
    const std::string target(id_text ? *id_text : "");
    auto removed = target.empty() ? ShellTable::node_type() : shells_.extract(target);
    if (!removed) {
      json::Value content(
          subshell_error("SubshellNotFound", "Unknown subshell_id " + quoted_subshell_id(target)));
      co_await reply(in, "delete_subshell_reply", std::move(content));
      co_return true;
    }
    // A loop, not erase_if with a lambda: g++ 12 miscompiles capturing lambdas in coroutines.
    for (auto route = routes_.begin(); route != routes_.end();) {
      route = route->second == target ? routes_.erase(route) : std::next(route);
    }
    retire(std::move(removed.mapped()), true, std::move(in));
    co_return true;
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
    if (co_await subshell_request(type, in)) co_return Turn{true, {}};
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
        const auto msg = wire.message("debug_event", ev, &in.message);
        if (auto r = co_await publish_output(iopub, wire, msg, in.message); !r) co_return r;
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
    for (const auto& control : controls()) {
      auto tx_rx = platform::async::oneshot<bool>();
      auto tx = std::move(tx_rx.first);
      auto rx = std::move(tx_rx.second);
      ShellControl cmd = shell_control::Release{msg_id, state, std::move(tx)};
      // A shell that has ended holds nothing: it cannot answer, and that is no failure.
      auto sent = co_await control.send(std::move(cmd));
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
  std::shared_ptr<asio::signal_set> term_;
  // SIGTERM and the host's interrupts, forwarded by tasks of their own into queues that the loop
  // waits on with the others. The loop keeps a sender of each, so that they never close.
  std::pair<platform::async::Sender<bool>, Receiver<bool>> term_signal_ =
      platform::async::channel<bool>(1);
  std::pair<platform::async::Sender<bool>, Receiver<bool>> interrupt_ =
      platform::async::channel<bool>(1);
  platform::async::TaskHandle term_task_;
  platform::async::TaskHandle intr_task_;
  std::minstd_rand rng_;
  std::shared_ptr<language::LanguageSession> main_session_;
  ShellTable shells_;
  RouteTable routes_;
  // Shells removed from the table that are still stopping.
  struct Retiring {
    platform::async::Sender<ShellControl> control;
    platform::async::TaskHandle task;
  };
  std::vector<Retiring> retiring_;
  // Where the main shell reports its end. The loop holds a sender too, so once the main shell's
  // end has been handled the queue stays open and silent.
  std::pair<platform::async::Sender<Result<void>>, Receiver<Result<void>>> main_ended_ =
      platform::async::channel<Result<void>>(1);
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
  auto result = co_await loop.run();
  // The process ends with the loop: what was published last (a failed cell's input, the statuses
  // of a shutdown) still goes to subscribers that read, within a bound for those that do not.
  co_await iopub.drain(exit_linger);
  co_return result;
}

namespace {

// Each SIGINT interrupts every shell.
asio::awaitable<void> forward_sigint(std::shared_ptr<asio::signal_set> signals,
                                     KernelInterrupter interrupter) {
  for (;;) {
    auto got = co_await signals->async_wait(transport::detail::use_tuple);
    if (std::get<0>(got)) co_return;
    interrupter.interrupt();
  }
}

}  // namespace

asio::awaitable<Result<void>> run_kernel(std::string connection_file,
                                         std::unique_ptr<language::Language> lang) {
  KernelInterrupter interrupter;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Listening starts here, before the ports are bound, so that SIGINT never ends a kernel that
  // listens. It also makes the runtime's signal service on this one thread: made on two threads
  // at once, the copy dropped took the signal pipe out of the reactor, and SIGTERM went unheard.
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  platform::async::TaskHandle sigint;
  if (!ec) sigint = platform::async::spawn_task(ex, forward_sigint(signals, interrupter));
  auto result = co_await run_kernel_with_interrupter(std::move(connection_file), std::move(lang),
                                                     interrupter);
  sigint.abort();
  co_return result;
}

}  // namespace velkin::engine
