#pragma once

// Percent-decoding of URL paths and query strings.

#include <string>
#include <string_view>

namespace platform {

// `text` with every "%XX" (two hexadecimal digits, either case) replaced by that byte; a "%"
// not followed by two hexadecimal digits stays as it is. With `plus_is_space` (form-encoded
// query strings) "+" reads as a space; in paths it stays "+". The bytes are not checked for
// UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace platform
