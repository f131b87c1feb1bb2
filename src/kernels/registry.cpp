#include "kernels/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/blocking.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/uuid.hpp>

#include "api/app_state.hpp"
#include "api/start_failure.hpp"
#include "kernels/mux.hpp"
#include "mcp/mcp.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::registry {

namespace asio = boost::asio;
namespace json = platform::json;
using asio::awaitable;

namespace {

std::optional<std::string> text_of(const json::Object& spec, std::string_view key) {
  const json::Value* v = spec.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(*v->as_string());
}

double epoch_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void print_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Why a kernel that is starting will not become ready, once that is so (its process ended, the
// gateway is shutting down): `check` answers that, and is asked every 100 ms.
template <class Check>
awaitable<std::string> given_up(Check check) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto ended = co_await check();
    if (ended) co_return std::move(*ended);
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

using Started = channels::Result<StartedChannels>;

// Connects a new kernel's channels and waits until it is ready, giving up as soon as `check`
// has a reason: a kernel that exits at once does not hold its creator for the whole deadline,
// nor a starting kernel the server's shutdown.
template <class Check>
awaitable<Started> start_unless(const json::Value& record, channels::ConnectLimits connect,
                                std::chrono::milliseconds limit, Check check) {
  using namespace asio::experimental::awaitable_operators;
  auto got = co_await (start_channels(record, connect, limit) || given_up(std::move(check)));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  co_return channels::Error(std::move(std::get<1>(got)));
}

constexpr std::string_view shutting_down = "the gateway is shutting down";

// How many times a kernel whose start fails early is started, in all.
constexpr int start_tries = 3;
// How soon after its start a kernel that fails to become ready is taken to have failed to get
// its ports (another process took one between their choice and the kernel's bind).
constexpr std::chrono::seconds early_failure{10};

// Whether a kernel start that failed is worth another try with fresh ports: the gateway chose
// the ports, so a failure soon after the start is most likely a collision on one of them, whether
// the kernel has exited yet or is still on its way out.
bool try_again(int attempt, std::chrono::steady_clock::time_point began) {
  return attempt < start_tries && std::chrono::steady_clock::now() - began < early_failure;
}

std::optional<std::string> exited(std::optional<std::string> how) {
  if (!how) return std::nullopt;
  return fmt::format("kernel exited before it was ready ({})", *how);
}

}  // namespace

// GatewayKernel

GatewayKernel::GatewayKernel(std::string id, json::Object spec, std::shared_ptr<mux::KernelMux> mux,
                             proc::KernelProc proc, std::string language)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      mux_(std::move(mux)),
      proc_(std::move(proc)),
      execution_state_(alive),
      language_(std::move(language)) {}

std::string GatewayKernel::execution_state() const {
  std::lock_guard lock(state_lock_);
  return execution_state_;
}

std::string GatewayKernel::language() const {
  std::lock_guard lock(language_lock_);
  return language_;
}

std::optional<double> GatewayKernel::last_heartbeat() const {
  std::lock_guard lock(heartbeat_lock_);
  return last_heartbeat_;
}

void GatewayKernel::set_state(std::string_view state, std::optional<std::string_view> broadcast) {
  std::lock_guard lock(state_lock_);
  execution_state_ = state;
  if (broadcast) mux_->synthesize_status(*broadcast);
}

awaitable<KernelModel> GatewayKernel::model() {
  KernelModel m;
  m.id = id_;
  const json::Value* name = spec_.find("name");
  if (name != nullptr && name->as_string() == std::optional<std::string_view>("luau")) {
    m.name = "luau";
  }
  m.language = language();
  m.execution_state = execution_state();
  {
    auto held = co_await proc_lock_.lock();
    m.pid = static_cast<std::uint32_t>(proc_.pid());
  }
  m.last_heartbeat = last_heartbeat();
  m.connections = mux_->client_count();
  m.path = mux_->path();
  co_return m;
}

awaitable<void> GatewayKernel::stop_liveness() {
  platform::async::TaskHandle task;
  {
    std::lock_guard lock(liveness_lock_);
    task = std::move(liveness_);
  }
  if (!task) co_return;
  task.abort();
  (void)co_await task.join();
}

void GatewayKernel::start_liveness(const std::shared_ptr<GatewayKernel>& self,
                                   const asio::any_io_executor& executor) {
  auto task = platform::async::spawn_task(executor, watch(self));
  std::lock_guard lock(self->liveness_lock_);
  self->liveness_ = std::move(task);
}

// Kernels

Kernels::Kernels(asio::any_io_executor executor, std::filesystem::path root,
                 std::shared_ptr<watch::Watch> watch, std::size_t queue_cap,
                 std::shared_ptr<asio::thread_pool> blocking, std::optional<std::string> self_url)
    : executor_(std::move(executor)),
      place_{std::move(root), std::move(self_url), {}, blocking},
      watch_(std::move(watch)),
      queue_cap_(queue_cap),
      blocking_(std::move(blocking)) {}

Kernels::~Kernels() = default;

void Kernels::set_start_limits(channels::ConnectLimits connect, std::chrono::milliseconds ready) {
  connect_limits_ = connect;
  ready_limit_ = ready;
}

void Kernels::set_iopub_reader(asio::any_io_executor reader) {
  connect_limits_.iopub_reader = std::move(reader);
}

void Kernels::set_temp_dir(std::filesystem::path dir) {
  place_.temp_dir = std::move(dir);
}

awaitable<std::shared_ptr<GatewayKernel>> Kernels::get(std::string_view id) {
  auto held = co_await table_lock_.read();
  auto it = table_.find(std::string(id));
  co_return it == table_.end() ? nullptr : it->second;
}

awaitable<std::vector<std::shared_ptr<GatewayKernel>>> Kernels::all() {
  std::vector<std::shared_ptr<GatewayKernel>> out;
  auto held = co_await table_lock_.read();
  out.reserve(table_.size());
  for (const auto& [id, kernel] : table_) out.push_back(kernel);
  co_return out;
}

template <class T>
awaitable<std::optional<T>> Kernels::to_completion(awaitable<T> op) {
  auto [tx, rx] = platform::async::oneshot<T>();
  {
    std::lock_guard lock(ops_lock_);
    if (ops_closed_) co_return std::nullopt;
    std::erase_if(ops_, [](const platform::async::TaskHandle& t) { return t.is_finished(); });
    ops_.push_back(platform::async::spawn_task(
        executor_,
        [self = shared_from_this(), op = std::move(op),
         tx = std::move(tx)]() mutable -> awaitable<void> { tx.send(co_await std::move(op)); }));
  }
  auto got = co_await rx.receive();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

Error Kernels::not_done() const {
  return Error(Error::Kind::failed,
               closing_ ? std::string(shutting_down) : std::string("kernel operation failed"));
}

awaitable<Result<KernelModel>> Kernels::create(json::Object spec) {
  // Expires when this wait is abandoned.
  auto caller = std::make_shared<int>(0);
  co_return co_await create(std::move(spec), caller);
}

awaitable<Result<KernelModel>> Kernels::create(json::Object spec,
                                               std::weak_ptr<const void> caller) {
  auto done = co_await to_completion(create_now(std::move(spec), std::move(caller)));
  if (!done) co_return not_done();
  co_return std::move(*done);
}

awaitable<std::optional<Result<KernelModel>>> Kernels::restart(std::string id) {
  auto done = co_await to_completion(restart_now(std::move(id)));
  if (!done) co_return Result<KernelModel>(not_done());
  co_return std::move(*done);
}

awaitable<bool> Kernels::remove(std::string id) {
  auto done = co_await to_completion(remove_now(std::move(id)));
  co_return done.value_or(false);
}

awaitable<bool> Kernels::interrupt(std::string_view id) {
  auto kernel = co_await get(id);
  if (!kernel) co_return false;
  auto held = co_await kernel->proc_lock_.lock();
  kernel->proc_.interrupt();
  co_return true;
}

awaitable<void> Kernels::release(const std::shared_ptr<mux::KernelMux>& mux) {
  co_await watch_->unbind(mux);
  co_await mux->close();
}

awaitable<Result<KernelModel>> Kernels::create_now(json::Object spec,
                                                   std::weak_ptr<const void> caller) {
  const auto path = text_of(spec, "path");
  const std::string id = platform::uuid_v4_hex();
  auto mux = std::make_shared<mux::KernelMux>(executor_, velkin::wire::Session("", "tolvar"),
                                              watch_, path, queue_cap_, id);
  auto bound = co_await watch_->bind(mux);
  if (!bound) {
    co_await mux->close();
    co_return Error(Error::Kind::refused, bound.error().message());
  }
  const Error abandoned(Error::Kind::failed, "kernel creation abandoned");
  if (caller.expired()) {
    co_await release(mux);
    co_return abandoned;
  }

  std::optional<proc::KernelProc> proc;
  std::optional<Started> started;
  for (int attempt = 1; !started; ++attempt) {
    SpawnError spawn_error;
    auto ran = co_await platform::async::spawn_blocking(*blocking_, [&] {
      auto spawned = spawn_from(spec, place_, path, id);
      if (spawned) {
        proc.emplace(std::move(*spawned));
      } else {
        spawn_error = spawned.error();
      }
    });
    if (!ran) {
      spawn_error =
          SpawnError(fmt::format("kernel process could not be started: {}", ran.error().message()));
    }
    if (!proc) {
      // Not started at all, so not retried: another try would fail the same way.
      api::log_failure(fmt::format("kernel {} failed to start", id),
                       {spawn_error.status, spawn_error.text});
      co_await release(mux);
      if (spawn_error.program)
        spawn_error.text = with_command_hint(spec, std::move(spawn_error.text));
      co_return Error(Error::Kind::failed, spawn_error.text, spawn_error.status);
    }
    if (caller.expired()) {
      co_await proc->terminate();
      co_await release(mux);
      co_return abandoned;
    }
    const auto began = std::chrono::steady_clock::now();
    auto connect = connect_limits_;
    connect.publisher_keeps = is_native(spec);
    auto got = co_await start_unless(proc->info(), connect, ready_limit_,
                                     [&]() -> awaitable<std::optional<std::string>> {
                                       if (closing_) co_return std::string(shutting_down);
                                       if (caller.expired()) co_return abandoned.message();
                                       co_return exited(proc->ended());
                                     });
    if (got) {
      proc->ports_bound();
      started.emplace(std::move(got));
      break;
    }
    if (caller.expired()) {
      co_await proc->terminate();
      co_await release(mux);
      co_return abandoned;
    }
    // Out of descriptors, the gateway failed, not the kernel: another try would fail alike.
    const bool starved = got.error().out_of_descriptors();
    const bool again = !starved && try_again(attempt, began) && !closing_;
    const bool ended = proc->ended().has_value();
    co_await proc->terminate();
    proc.reset();
    if (!again) {
      co_await release(mux);
      std::string why = got.error().message();
      if (starved) api::log_failure(fmt::format("kernel {} failed to start", id), {500, why});
      co_return Error(Error::Kind::failed, ended ? with_command_hint(spec, std::move(why)) : why);
    }
  }
  auto& [connected, language, kernel_session] = **started;
  auto kernel = std::make_shared<GatewayKernel>(id, std::move(spec), mux, std::move(*proc),
                                                std::move(language));
  mux->on_shell_ended([weak = std::weak_ptr<GatewayKernel>(kernel)] {
    // Its process may live on, but it can serve no request: it is dead until restarted.
    auto ended = weak.lock();
    if (!ended) return;
    std::lock_guard lock(ended->state_lock_);
    if (ended->execution_state_ == alive || ended->execution_state_ == unresponsive) {
      ended->execution_state_ = dead;
      ended->mux_->synthesize_status(dead);
    }
  });
  {
    auto slot = co_await mux->channels().write();
    slot.get() = connected.channels;
  }
  mux->start(connected.channels, std::move(connected.rx), std::move(kernel_session));
  connected.channels.reset();
  GatewayKernel::start_liveness(kernel, executor_);

  bool entered = false;
  bool closing = false;
  {
    auto table = co_await table_lock_.write();
    closing = closed_;
    if (!closing && !caller.expired()) entered = table_.emplace(id, kernel).second;
  }
  if (!entered) {
    co_await shutdown_kernel(kernel);
    co_await watch_->unbind(mux);
    co_return closing ? Error(Error::Kind::failed, std::string(shutting_down)) : abandoned;
  }
  co_return co_await kernel->model();
}

awaitable<std::optional<Result<KernelModel>>> Kernels::restart_now(std::string id) {
  auto kernel = co_await get(id);
  if (!kernel) co_return std::nullopt;
  const auto& mux = kernel->mux();
  // Held to the end: senders, a second restart and a shutdown of this kernel wait meanwhile.
  std::optional<mux::ChannelsSlot::Write> slot;
  slot.emplace(co_await mux->channels().write());
  auto still = co_await get(id);
  if (still != kernel) co_return std::nullopt;  // deleted meanwhile
  auto bound = co_await watch_->bind(mux);
  if (!bound) {
    co_return Result<KernelModel>(Error(Error::Kind::refused, bound.error().message()));
  }
  kernel->set_state(restarting, std::nullopt);
  co_await mux->stop_channels();
  // Told once nothing of the old kernel can follow it: what of it still waits for a client goes.
  mux->announce_restart();
  co_await kernel->stop_liveness();
  slot->drop();

  std::optional<Started> started;
  for (int attempt = 1; !started; ++attempt) {
    json::Value info;
    std::chrono::steady_clock::time_point began;
    {
      // The old process (or the last try's) ends before the new one starts.
      auto held = co_await kernel->proc_lock_.lock();
      co_await kernel->proc_.terminate();
      // A delete that came meanwhile (the old process may have taken its whole grace to end)
      // has the kernel: no process is started for a kernel already gone.
      if (co_await get(id) != kernel) co_return std::nullopt;
      const auto path = mux->path();
      std::optional<proc::KernelProc> fresh;
      SpawnError spawn_error;
      auto ran = co_await platform::async::spawn_blocking(*blocking_, [&] {
        auto spawned = spawn_from(kernel->spec(), place_, path, kernel->id());
        if (spawned) {
          fresh.emplace(std::move(*spawned));
        } else {
          spawn_error = spawned.error();
        }
      });
      if (!ran) spawn_error = SpawnError(ran.error().message());
      if (!fresh) {
        // Such as a working directory removed since the kernel was created.
        api::log_failure(fmt::format("kernel {} failed to restart", kernel->id()),
                         {spawn_error.status, spawn_error.text});
        mux->hold_dead("the kernel is dead: its restart failed");
        kernel->set_state(dead, dead);
        co_return Result<KernelModel>(Error(Error::Kind::failed,
                                            fmt::format("respawn failed: {}", spawn_error.text),
                                            spawn_error.status));
      }
      kernel->proc_ = std::move(*fresh);
      info = kernel->proc_.info();
      began = std::chrono::steady_clock::now();
    }

    auto connect = connect_limits_;
    connect.publisher_keeps = is_native(kernel->spec_);
    auto got = co_await start_unless(info, connect, ready_limit_,
                                     [&]() -> awaitable<std::optional<std::string>> {
                                       if (closing_) co_return std::string(shutting_down);
                                       auto held = co_await kernel->proc_lock_.lock();
                                       co_return exited(kernel->proc_.ended());
                                     });
    if (got) {
      auto held = co_await kernel->proc_lock_.lock();
      kernel->proc_.ports_bound();
      started.emplace(std::move(got));
      break;
    }
    const bool starved = got.error().out_of_descriptors();
    if (starved || !try_again(attempt, began) || closing_) {
      {
        auto held = co_await kernel->proc_lock_.lock();
        co_await kernel->proc_.terminate();
      }
      if (starved) {
        api::log_failure(fmt::format("kernel {} failed to restart", kernel->id()),
                         {500, got.error().message()});
      }
      mux->hold_dead("the kernel is dead: its restart failed");
      kernel->set_state(dead, dead);
      co_return Result<KernelModel>(
          Error(Error::Kind::failed,
                fmt::format("kernel not ready after respawn: {}", got.error().message())));
    }
  }
  if (co_await get(id) != kernel) {
    // Deleted while the new process started: the delete, waiting for the channels slot, ends it.
    co_return std::nullopt;
  }
  auto& [connected, language, kernel_session] = **started;
  {
    std::lock_guard lock(kernel->language_lock_);
    kernel->language_ = std::move(language);
  }
  slot->get() = connected.channels;
  // "starting" goes ahead of anything the new kernel sends, under its session id.
  mux->set_kernel_session(kernel_session);
  kernel->set_state(alive, "starting");
  mux->start(connected.channels, std::move(connected.rx), std::move(kernel_session));
  connected.channels.reset();
  GatewayKernel::start_liveness(kernel, executor_);
  slot.reset();
  co_return Result<KernelModel>(co_await kernel->model());
}

awaitable<bool> Kernels::remove_now(std::string id) {
  std::shared_ptr<GatewayKernel> kernel;
  {
    auto table = co_await table_lock_.write();
    auto it = table_.find(id);
    if (it == table_.end()) co_return false;
    kernel = std::move(it->second);
    table_.erase(it);
  }
  co_await shutdown_kernel(kernel);
  co_await watch_->unbind(kernel->mux());
  co_return true;
}

awaitable<void> Kernels::shutdown() {
  closing_ = true;  // kernels still starting give up
  std::vector<platform::async::TaskHandle> ops;
  {
    std::lock_guard lock(ops_lock_);
    ops_closed_ = true;
    ops.swap(ops_);
  }
  std::vector<std::shared_ptr<GatewayKernel>> kernels;
  {
    auto table = co_await table_lock_.write();
    closed_ = true;
    for (auto& [id, kernel] : table_) kernels.push_back(std::move(kernel));
    table_.clear();
  }
  // All at once: each kernel's grace period runs beside the others', so the whole shutdown
  // takes about one grace period however many kernels there are.
  std::vector<platform::async::TaskHandle> ending;
  ending.reserve(kernels.size());
  for (auto& kernel : kernels) {
    ending.push_back(platform::async::spawn_task(
        executor_, [this, kernel = std::move(kernel)]() -> awaitable<void> {
          co_await shutdown_kernel(kernel);
          co_await watch_->unbind(kernel->mux());
        }));
  }
  for (const auto& task : ending) (void)co_await task.join();
  // Creations still under way see the closed table and undo themselves.
  for (const auto& op : ops) (void)co_await op.join();
}

// Channels, liveness and shutdown

awaitable<channels::Result<StartedChannels>> start_channels(const json::Value& record,
                                                            channels::ConnectLimits connect,
                                                            std::chrono::milliseconds limit) {
  auto connected = co_await channels::KernelChannels::connect(record, connect);
  if (!connected) co_return connected.error();
  auto reply = co_await channels::wait_ready(limit, *connected->channels, connected->rx);
  if (!reply) co_return reply.error();
  std::string language = "unknown";
  if (const json::Value* info = reply->info.find("language_info")) {
    if (const json::Value* name = info->find("name"); name != nullptr && name->is_string()) {
      language = *name->as_string();
    }
  }
  co_return StartedChannels{std::move(*connected), std::move(language), std::move(reply->session)};
}

awaitable<void> watch(std::shared_ptr<GatewayKernel> kernel) {
  std::uint32_t missed = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<std::string> ended;
    {
      auto held = co_await kernel->proc_lock_.lock();
      ended = kernel->proc_.ended();
    }
    if (ended) {
      // Nothing sent to it from now on would be answered.
      kernel->mux_->hold_dead(fmt::format("the kernel is dead: its process ended ({})", *ended));
      std::lock_guard lock(kernel->state_lock_);
      if (kernel->execution_state_ == alive || kernel->execution_state_ == unresponsive) {
        kernel->execution_state_ = dead;
        kernel->mux_->synthesize_status(dead);
      }
      co_return;
    }
    std::shared_ptr<channels::KernelChannels> channels;
    {
      auto slot = co_await kernel->mux_->channels().read();
      channels = slot.get();
    }
    if (!channels) co_return;
    const bool answered = co_await channels->beat();
    if (answered) {
      {
        std::lock_guard lock(kernel->heartbeat_lock_);
        kernel->last_heartbeat_ = epoch_seconds();
      }
      missed = 0;
      std::lock_guard lock(kernel->state_lock_);
      if (kernel->execution_state_ == unresponsive) {
        print_line(fmt::format("kernel {}: responsive again", kernel->id_));
        kernel->execution_state_ = alive;
      }
    } else {
      ++missed;
      std::lock_guard lock(kernel->state_lock_);
      if (missed > 2 && kernel->execution_state_ == alive) {
        print_line(fmt::format("kernel {}: unresponsive, 3 heartbeats missed", kernel->id_));
        kernel->execution_state_ = unresponsive;
      }
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

awaitable<void> shutdown_kernel(std::shared_ptr<GatewayKernel> kernel) {
  auto slot = co_await kernel->mux_->channels().write();
  kernel->set_state(dead);
  co_await kernel->stop_liveness();
  slot.drop();
  co_await kernel->mux_->close();
  auto held = co_await kernel->proc_lock_.lock();
  co_await kernel->proc_.terminate();
}

awaitable<std::vector<KernelModel>> kernel_models(const AppState& state) {
  std::vector<KernelModel> models;
  if (!state.kernels) co_return models;
  auto kernels = co_await state.kernels->all();
  for (const auto& kernel : kernels) models.push_back(co_await kernel->model());
  if (state.mcp) co_await state.mcp->add_connections(models);
  co_return models;
}

}  // namespace tolvar::registry
