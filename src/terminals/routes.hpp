#pragma once
// The routes of this folder, declared once for the route table (api/routes.hpp).

namespace tolvar::api {
class Routes;
}

namespace tolvar::terminals {

// Declares the terminal routes: listing, creation, one session's model, deletion and the terminal
// WebSocket.
void add_routes(api::Routes& routes);

}  // namespace tolvar::terminals
