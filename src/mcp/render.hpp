#pragma once
// Kernel output as an agent reads it: the iopub messages of one execution become at most one
// text item, holding every textual output as tagged blocks, followed by one image item per
// displayed image; and the tool results every MCP tool call answers with.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <platform/json.hpp>

#include "kernels/session.hpp"

namespace tolvar::mcp {

// `text` without its terminal escape sequences (colours, cursor movement, window titles,
// hyperlinks); every other character is kept as it is.
[[nodiscard]] std::string strip_ansi(std::string_view text);

// A Jupyter multiline value as one text: a string itself, an array's strings joined with
// nothing between them, null empty, any other value its compact JSON.
[[nodiscard]] std::string joined(const platform::json::Value& v);

// One line of a traceback entry that is not the last: kept, shortened to 180 characters and
// "…", or dropped (a long line of error markers).
[[nodiscard]] std::optional<std::string> tb_line(std::string_view line);

// The content items of one execution's messages, in arrival order; never empty.
[[nodiscard]] platform::json::Array render_output(std::span<const session::Msg> msgs);

// {"type": "text", "text": text}
[[nodiscard]] platform::json::Value text_item(std::string text);

// {"content": items, "isError": is_error}
[[nodiscard]] platform::json::Value tool_result(platform::json::Array items, bool is_error);
// One text item, not an error.
[[nodiscard]] platform::json::Value text_result(std::string text);
// One text item, an error.
[[nodiscard]] platform::json::Value error_result(std::string text);

}  // namespace tolvar::mcp
