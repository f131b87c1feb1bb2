#include "kernels/mux.hpp"

#include <boost/asio/this_coro.hpp>

#include "notebooks/watch.hpp"

namespace tolvar::mux {

namespace asio = boost::asio;
namespace json = platform::json;
using asio::awaitable;

namespace {

// Messages handed to the routing at once from one wake-up of a pump.
constexpr std::size_t pump_batch = 64;

const json::String* text_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

std::pair<std::shared_ptr<ClientQueue>, platform::async::Receiver<session::Frame>>
ClientQueue::make(std::size_t capacity) {
  auto [tx, rx] = platform::async::channel<session::Frame>(capacity);
  return {std::make_shared<ClientQueue>(std::move(tx)), std::move(rx)};
}

void ClientQueue::put_frame(session::Frame frame) {
  if (!tx_.try_send(std::move(frame)).sent()) fire_overflow();
}

awaitable<ChannelsSlot::Read> ChannelsSlot::read() {
  auto guard = co_await lock_.read();
  co_return Read(std::move(guard), &channels_);
}

awaitable<ChannelsSlot::Write> ChannelsSlot::write() {
  auto guard = co_await lock_.write();
  co_return Write(std::move(guard), &channels_);
}

KernelMux::KernelMux(asio::any_io_executor executor, velkin::wire::Session session,
                     std::shared_ptr<watch::Watch> watch, std::optional<std::string> path,
                     std::size_t queue_cap)
    : executor_(std::move(executor)),
      session_(std::move(session)),
      watch_(std::move(watch)),
      queue_cap_(queue_cap),
      path_(std::move(path)) {}

std::optional<std::string> KernelMux::path() const {
  std::lock_guard lock(path_lock_);
  return path_;
}

void KernelMux::set_path(std::optional<std::string> path) {
  std::lock_guard lock(path_lock_);
  path_ = std::move(path);
}

std::string KernelMux::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

void KernelMux::attach(const std::string& session_id, std::shared_ptr<ClientQueue> queue) {
  std::lock_guard lock(clients_lock_);
  auto& slot = clients_[session_id];
  if (slot) slot->fire_overflow();
  slot = std::move(queue);
}

void KernelMux::detach(const std::string& session_id, const std::shared_ptr<ClientQueue>& queue) {
  std::lock_guard lock(clients_lock_);
  auto it = clients_.find(session_id);
  if (it != clients_.end() && it->second == queue) clients_.erase(it);
}

std::size_t KernelMux::client_count() const {
  std::lock_guard lock(clients_lock_);
  return clients_.size();
}

void KernelMux::add_tap(const std::string& session_id, Tap tap) {
  std::lock_guard lock(taps_lock_);
  taps_.insert_or_assign(session_id, std::move(tap));
}

void KernelMux::remove_tap(const std::string& session_id) {
  std::optional<Tap> gone;  // closed after the lock is released
  std::lock_guard lock(taps_lock_);
  auto it = taps_.find(session_id);
  if (it == taps_.end()) return;
  gone.emplace(std::move(it->second));
  taps_.erase(it);
}

void KernelMux::start(std::shared_ptr<channels::KernelChannels> channels, channels::ChannelRx rx) {
  std::lock_guard lock(pumps_lock_);
  for (auto& [name, receiver] : rx.receivers) {
    pumps_.push_back(platform::async::spawn_task(
        executor_, pump(shared_from_this(), channels, name, std::move(receiver))));
  }
}

awaitable<void> KernelMux::stop_channels() {
  std::vector<platform::async::TaskHandle> pumps;
  {
    std::lock_guard lock(pumps_lock_);
    pumps.swap(pumps_);
  }
  for (const auto& p : pumps) p.abort();
  for (const auto& p : pumps) (void)co_await p.join();
  {
    std::lock_guard lock(cell_ids_lock_);
    cell_ids_.clear();
  }
  std::lock_guard lock(stdin_parents_lock_);
  stdin_parents_.clear();
}

awaitable<void> KernelMux::close() {
  co_await stop_channels();
  std::unordered_map<std::string, std::shared_ptr<ClientQueue>> clients;
  std::unordered_map<std::string, Tap> taps;  // dropped after the locks, which ends each tap
  std::lock_guard lock(clients_lock_);
  for (auto& [id, queue] : clients_) queue->fire_overflow();
  clients.swap(clients_);
  std::lock_guard tap_lock(taps_lock_);
  taps.swap(taps_);
}

awaitable<void> KernelMux::pump(std::shared_ptr<KernelMux> self,
                                std::shared_ptr<channels::KernelChannels> channels,
                                std::string name, platform::async::Receiver<channels::Frames> rx) {
  const bool iopub = name == "iopub";
  for (;;) {
    auto batch = co_await rx.receive_batch(pump_batch);
    if (batch.empty()) co_return;  // the channel's task has ended and everything was taken
    for (auto& frames : batch) {
      auto parsed = channels->parse(frames);
      if (!parsed) continue;
      parsed->channel = name;
      if (iopub) {
        self->on_iopub(*parsed);
      } else {
        self->on_reply(std::move(*parsed));
      }
    }
  }
}

void KernelMux::on_iopub(const session::Msg& msg) {
  if (msg.msg.msg_type() == "status") {
    const json::Value* state = msg.msg.content.find("execution_state");
    if (state != nullptr && state->is_string()) {
      std::lock_guard lock(status_lock_);
      status_ = *state->as_string();
    }
  }
  // Every iopub message is relayed under the watcher's map lock and this kernel's path lock,
  // so that a notebook change and a kernel output never interleave for a client.
  std::optional<watch::Watch::MapLock> held;
  if (watch_) held.emplace(watch_->lock_map());
  std::lock_guard path_lock(path_lock_);
  relay_iopub(msg);
}

void KernelMux::on_reply(session::Msg msg) {
  const json::String* session_id = text_at(msg.msg.parent_header, "session");
  if (session_id == nullptr) return;
  const std::string target = *session_id;
  if (msg.channel == "stdin" && msg.msg.msg_type() == "input_request") {
    std::lock_guard lock(stdin_parents_lock_);
    stdin_parents_.insert_or_assign(target, msg.msg.header);
  }
  {
    std::lock_guard lock(taps_lock_);
    auto tap = taps_.find(target);
    if (tap != taps_.end()) {
      (void)tap->second.try_send(std::move(msg));
      return;
    }
  }
  std::shared_ptr<ClientQueue> client;
  {
    std::lock_guard lock(clients_lock_);
    auto it = clients_.find(target);
    if (it != clients_.end()) client = it->second;
  }
  if (client) client->put_frame(session::to_frame(msg));
}

void KernelMux::relay_iopub(const session::Msg& msg) {
  deliver(msg);
}

void KernelMux::synthesize_status(std::string_view state) {
  {
    std::lock_guard lock(status_lock_);
    status_ = state;
  }
  session::Msg msg{session_.message("status", json::Object{{"execution_state", state}}), "iopub"};
  deliver(msg);
}

void KernelMux::deliver(const session::Msg& msg) {
  std::vector<Tap> gone;  // dropped after the lock is released
  {
    std::lock_guard lock(taps_lock_);
    for (auto it = taps_.begin(); it != taps_.end();) {
      if (it->second.try_send(msg).status == platform::async::SendStatus::closed) {
        gone.push_back(std::move(it->second));
        it = taps_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const session::Frame frame = session::to_frame(msg);
  std::lock_guard lock(clients_lock_);
  for (auto& [id, queue] : clients_) queue->put_frame(frame);
}

}  // namespace tolvar::mux
