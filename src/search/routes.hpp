#pragma once
// The routes of this folder, declared once for the route table (api/routes.hpp).

namespace tolvar::api {
class Routes;
}

namespace tolvar::search {

// Declares GET /api/search.
void add_routes(api::Routes& routes);

}  // namespace tolvar::search
