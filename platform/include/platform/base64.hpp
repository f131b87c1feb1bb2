#pragma once

// Standard Base64 (RFC 4648: "+" and "/", "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Padded, without line breaks.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes of canonical Base64 text, or none: the length must be a multiple of four, only the
// alphabet may appear (no white space or line breaks), "=" only as the last one or two
// characters, and the bits after the last whole byte must be zero.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace platform
