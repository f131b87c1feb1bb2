#pragma once
// The routes of this folder, declared once for the route table (api/routes.hpp).

namespace tolvar::api {
class Routes;
}

namespace tolvar::files {

// Declares the static view of the served root under "/files".
void add_routes(api::Routes& routes);

}  // namespace tolvar::files
