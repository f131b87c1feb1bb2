#pragma once

// Random (version 4) UUIDs, in lowercase.

#include <string>

namespace platform {

// Hyphenated, 36 characters: "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
[[nodiscard]] std::string uuid_v4();

// The same without hyphens: 32 hexadecimal digits.
[[nodiscard]] std::string uuid_v4_hex();

}  // namespace platform
