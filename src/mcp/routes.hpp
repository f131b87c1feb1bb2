#pragma once
// The routes of this folder, declared once for the route table (api/routes.hpp).

namespace tolvar::api {
class Routes;
}

namespace tolvar::mcp {

// Declares the MCP endpoint: POST and DELETE /mcp, and POST /mcp/{*path}.
void add_routes(api::Routes& routes);

}  // namespace tolvar::mcp
