// The two tuning settings and the host's interrupt signal.

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "velkin/engine.hpp"

namespace velkin::engine {

std::size_t parse_qmax(const char* text) {
  if (text == nullptr) return default_qmax;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return default_qmax;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return default_qmax;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(c - '0'), &v)) {
      return default_qmax;
    }
  }
  if (v > std::numeric_limits<std::size_t>::max()) return default_qmax;
  return v == 0 ? 1 : static_cast<std::size_t>(v);
}

HoldTimeout parse_hold_timeout(const char* text) {
  if (text == nullptr) return default_hold_timeout;
  std::string_view s(text);
  // from_chars takes no leading "+"; a sign after it ("+-1") stays invalid.
  if (s.size() > 1 && s.front() == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
  double secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return default_hold_timeout;
  if (!std::isfinite(secs) || secs < 0) return default_hold_timeout;
  const double ns = std::round(secs * 1e9);
  // Beyond what the clock can count (about 292 years) a timeout is never reached.
  if (ns >= 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Settings read_settings() {
  return Settings{parse_qmax(std::getenv("VELKIN_IOPUB_QMAX")),
                  parse_hold_timeout(std::getenv("VELKIN_HOLD_TIMEOUT"))};
}

// KernelInterrupter

struct KernelInterrupter::State {
  std::atomic<bool> stored{false};
  platform::async::Notify wake;
};

KernelInterrupter::KernelInterrupter() : state_(std::make_shared<State>()) {}

void KernelInterrupter::interrupt() const {
  state_->stored.store(true, std::memory_order_release);
  state_->wake.notify_one();
}

bool KernelInterrupter::try_take() const {
  return state_->stored.exchange(false, std::memory_order_acq_rel);
}

asio::awaitable<void> KernelInterrupter::notified() const {
  auto state = state_;
  // The notification may be left over from a signal already taken: look at the flag each time.
  while (!state->stored.exchange(false, std::memory_order_acq_rel)) {
    co_await state->wake.notified();
  }
}

}  // namespace velkin::engine
