#pragma once
// The tools the agent endpoint announces: their names, the descriptions agents read, and their
// input schemas. Built afresh on each call; the texts are part of the protocol.
#include <string_view>

#include <platform/json.hpp>

namespace tolvar::mcp {

// The eight kernel tools of /mcp, in list order.
[[nodiscard]] platform::json::Array tools();
// The three tools of one dialog's /mcp/{*path}, in list order.
[[nodiscard]] platform::json::Array scoped_tools();

// Tool entries of a shared schema shape.
[[nodiscard]] platform::json::Value exec_tool(std::string_view name, std::string_view description);
[[nodiscard]] platform::json::Value scoped_exec_tool(std::string_view name,
                                                     std::string_view description);
[[nodiscard]] platform::json::Value lifecycle_tool(std::string_view name,
                                                   std::string_view description);
// {"type": "object", "properties": {}, "additionalProperties": false}
[[nodiscard]] platform::json::Value empty_schema();

}  // namespace tolvar::mcp
