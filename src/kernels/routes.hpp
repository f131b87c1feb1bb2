#pragma once
// The routes of this folder, declared once for the route table (api/routes.hpp).

namespace tolvar::api {
class Routes;
}

namespace tolvar::kernels {

// Declares the kernel routes: listing, creation, one kernel's model, realpath, rename, deletion,
// interrupt, restart and the channels WebSocket.
void add_routes(api::Routes& routes);

}  // namespace tolvar::kernels
