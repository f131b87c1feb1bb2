// The readiness wait of a newly connected kernel.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <platform/async/timed.hpp>

#include "kernels/channels.hpp"

namespace tolvar::channels {

namespace json = platform::json;
using boost::asio::awaitable;
using platform::async::Receiver;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds probe_every{500};
constexpr milliseconds reply_wait{1000};
constexpr milliseconds quiet_after{200};

const json::String* parent_msg_id(const velkin::wire::Message& m) {
  const json::Value* id = m.parent_header.find("msg_id");
  return id != nullptr ? id->if_string() : nullptr;
}

bool parent_is(const velkin::wire::Message& m, const std::string& msg_id) {
  const json::String* id = parent_msg_id(m);
  return id != nullptr && *id == msg_id;
}

Ready ready_from(session::Msg reply) {
  const json::Value* session = reply.msg.header.find("session");
  std::string id = session != nullptr && session->is_string() ? std::string(*session->as_string())
                                                              : std::string();
  return Ready{std::move(reply.msg.content), std::move(id)};
}

// One wait, the way each step of the readiness wait reads its queues.
class Waiter {
 public:
  Waiter(milliseconds limit, const KernelChannels& channels, ChannelRx& rx)
      : limit_(limit),
        deadline_(Clock::now() + limit),
        channels_(channels),
        rx_(rx),
        shell_(rx.receivers.at("shell")),
        iopub_(rx.receivers.at("iopub")) {}

  Receiver<Inbound>& shell() { return shell_; }
  Receiver<Inbound>& iopub() { return iopub_; }
  const std::vector<std::string>& probes() const { return probes_; }

  // Sends one kernel_info_request on shell; its msg_id joins the probe list.
  awaitable<Result<std::string>> probe() {
    auto msg = channels_.session().message("kernel_info_request", json::Object{});
    const json::Value* id = msg.header.find("msg_id");
    std::string msg_id = id != nullptr && id->is_string() ? std::string(*id->as_string()) : "";
    probes_.push_back(msg_id);
    auto sent = co_await channels_.send("shell", msg);
    if (!sent) co_return sent.error();
    co_return Result<std::string>(boost::system::in_place_value, std::move(msg_id));
  }

  Result<session::Msg> parse(const Inbound& in) const { return channels_.parse(in); }

  void took_iopub(const Inbound& in) const { taken(rx_, "iopub", in.frames); }

  milliseconds remaining() const {
    auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    return std::max(left, milliseconds(0));
  }

  // The next message of `queue` within `cap` (and the deadline): none on a time-out. Fails
  // once the deadline has passed and when the queue has closed.
  awaitable<Result<std::optional<Inbound>>> next(Receiver<Inbound>& queue, milliseconds cap) {
    auto left = remaining();
    if (left <= milliseconds(0)) {
      co_return Error(fmt::format("kernel not ready after {}", duration_text(limit_)));
    }
    auto got = co_await platform::async::receive_for(queue, std::min(cap, left));
    if (got.closed()) co_return Error("channel closed during ready-wait");
    if (got.timed_out()) co_return std::optional<Inbound>();
    if (&queue == &iopub_) took_iopub(*got.value);
    co_return std::move(got.value);
  }

  // Like next, but a message that does not parse is dropped (also none).
  awaitable<Result<std::optional<session::Msg>>> next_parsed(Receiver<Inbound>& queue,
                                                             milliseconds cap) {
    auto frames = co_await next(queue, cap);
    if (!frames) co_return frames.error();
    if (!*frames) co_return std::optional<session::Msg>();
    auto parsed = parse(**frames);
    if (!parsed) co_return std::optional<session::Msg>();
    co_return std::optional<session::Msg>(std::move(*parsed));
  }

 private:
  milliseconds limit_;
  Clock::time_point deadline_;
  const KernelChannels& channels_;
  const ChannelRx& rx_;
  Receiver<Inbound>& shell_;
  Receiver<Inbound>& iopub_;
  std::vector<std::string> probes_;
};

// A welcoming kernel: only the reply to one more probe and that probe's idle status count.
awaitable<Result<Ready>> road_a(Waiter& w) {
  auto probe = co_await w.probe();
  if (!probe) co_return probe.error();
  std::optional<session::Msg> reply;
  while (!reply) {
    auto got = co_await w.next_parsed(w.shell(), reply_wait);
    if (!got) co_return got.error();
    if (*got && parent_is((*got)->msg, *probe)) reply = std::move(*got);
  }
  for (;;) {
    auto got = co_await w.next_parsed(w.iopub(), reply_wait);
    if (!got) co_return got.error();
    if (!*got) continue;
    const auto& m = (*got)->msg;
    const json::Value* state = m.content.find("execution_state");
    if (m.msg_type() == "status" && parent_is(m, *probe) && state != nullptr &&
        state->as_string() == std::optional<std::string_view>("idle")) {
      break;
    }
  }
  co_return ready_from(std::move(*reply));
}

// Any other kernel: the first kernel_info_reply, then the other probes' replies are cleared
// away and iopub is given time to fall quiet. Both clearing steps end at the deadline too, so
// a kernel that never falls silent cannot hold the wait.
awaitable<Result<Ready>> road_b(Waiter& w) {
  std::optional<session::Msg> reply;
  while (!reply) {
    auto got = co_await w.next_parsed(w.shell(), reply_wait);
    if (!got) co_return got.error();
    if (*got && (*got)->msg.msg_type() == "kernel_info_reply") reply = std::move(*got);
  }
  for (std::size_t left = w.probes().size() - 1; left > 0;) {
    auto limit = std::min(reply_wait, w.remaining());
    if (limit <= milliseconds(0)) break;
    auto got = co_await platform::async::receive_for(w.shell(), limit);
    if (!got.received()) break;
    auto parsed = w.parse(*got.value);
    if (!parsed) continue;
    const json::String* id = parent_msg_id(parsed->msg);
    if (id != nullptr && std::find(w.probes().begin(), w.probes().end(), *id) != w.probes().end()) {
      --left;
    }
  }
  for (;;) {
    auto limit = std::min(quiet_after, w.remaining());
    if (limit <= milliseconds(0)) break;
    auto got = co_await platform::async::receive_for(w.iopub(), limit);
    if (!got.received()) break;
    w.took_iopub(*got.value);
  }
  co_return ready_from(std::move(*reply));
}

}  // namespace

awaitable<Result<Ready>> wait_ready(milliseconds limit, const KernelChannels& channels,
                                    ChannelRx& rx) {
  Waiter w(limit, channels, rx);
  for (;;) {
    auto probe = co_await w.probe();
    if (!probe) co_return probe.error();
    auto first = co_await w.next(w.iopub(), probe_every);
    if (!first) co_return first.error();
    if (!*first) continue;
    auto parsed = channels.parse(**first);
    if (!parsed) continue;
    const bool welcomed = parsed->msg.msg_type() == "iopub_welcome";
    Result<Ready> ready = Error();
    if (welcomed) {
      ready = co_await road_a(w);
    } else {
      ready = co_await road_b(w);
    }
    co_return ready;
  }
}

}  // namespace tolvar::channels
