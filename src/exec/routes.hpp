#pragma once
// The routes of this folder, declared once for the route table (api/routes.hpp).

namespace tolvar::api {
class Routes;
}

namespace tolvar::exec {

// Declares POST /api/exec.
void add_routes(api::Routes& routes);

}  // namespace tolvar::exec
