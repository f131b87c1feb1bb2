#include "app/features.hpp"

#include "exec/routes.hpp"
#include "files/routes.hpp"
#include "kernels/routes.hpp"
#include "mcp/routes.hpp"
#include "notebooks/routes.hpp"
#include "search/routes.hpp"
#include "terminals/routes.hpp"

namespace tolvar::app {

api::Routes routes() {
  api::Routes routes;
  kernels::add_routes(routes);
  api::add_routes(routes);
  mcp::add_routes(routes);
  terminals::add_routes(routes);
  notebooks::add_routes(routes);
  exec::add_routes(routes);
  search::add_routes(routes);
  files::add_routes(routes);
  return routes;
}

}  // namespace tolvar::app
