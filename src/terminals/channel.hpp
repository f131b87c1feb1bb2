#pragma once
// The terminal WebSocket: a session's output as binary frames (first what its ring still holds,
// then live), a few JSON control messages as text frames, and the client's keystrokes and window
// sizes the other way. Beast stays inside channel.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tolvar::http {
class Request;
}

namespace tolvar::term {

class TermSession;

// Takes the connection of `request` over, answers its handshake and serves `session` on it until
// the connection ends; returns at once, false when the request cannot be upgraded. Neither the
// end of the connection nor anything the client sends ends the session.
bool serve_channel(http::Request& request, std::shared_ptr<TermSession> session);

struct WindowSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The size a text frame sets: a JSON object whose "type" is "set_size" and whose "rows" and
// "cols" are plain non-negative integers (no sign, fraction or exponent) within 64 bits, each
// reduced to its low 16 bits. None for any other text, which is ignored.
[[nodiscard]] std::optional<WindowSize> set_size_of(std::string_view text);

}  // namespace tolvar::term
