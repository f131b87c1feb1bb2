#pragma once
// Terminal escape sequences taken out of kernel text (coloured tracebacks), so that agents and
// token estimates see only what a terminal would show.
#include <string>
#include <string_view>

namespace tolvar::mcp {

// `text` without its ANSI escape sequences: control sequences (ESC "[" up to a final character
// in 0x40..0x7E), operating-system commands (ESC "]" up to BEL or ESC "\"), and any other ESC
// with the one character after it. A sequence the text ends inside is dropped to the end.
// Everything else, other control characters included, is kept byte for byte.
[[nodiscard]] std::string strip_ansi(std::string_view text);

}  // namespace tolvar::mcp
