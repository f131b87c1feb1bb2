#pragma once
// The MCP state: no sessions yet.

namespace tolvar::mcp {

class Mcp {};

}  // namespace tolvar::mcp
