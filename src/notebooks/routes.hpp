#pragma once
// The routes of this folder, declared once for the route table (api/routes.hpp).

namespace tolvar::api {
class Routes;
}

namespace tolvar::notebooks {

// Declares the contents routes (the served root's files and directories) and the cells routes (a
// notebook's cells and attachments).
void add_routes(api::Routes& routes);

}  // namespace tolvar::notebooks
