#pragma once

// Percent-decoding of URL paths and query strings, and the room text takes once encoded.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// `text` with every "%XX" (two hexadecimal digits, either case) replaced by that byte; a "%"
// not followed by two hexadecimal digits stays as it is. With `plus_is_space` (form-encoded
// query strings) "+" reads as a space; in paths it stays "+". The bytes are not checked for
// UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The length of `text` percent-encoded the strictest way clients encode a path segment: every
// byte but RFC 3986's unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX".
[[nodiscard]] std::size_t percent_encoded_size(std::string_view text);

}  // namespace platform
