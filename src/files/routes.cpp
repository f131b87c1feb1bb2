#include "files/routes.hpp"

#include "api/routes.hpp"
#include "files/static_files.hpp"

namespace tolvar::files {

void add_routes(api::Routes& routes) {
  routes.mount(static_files::mount, static_files::serve);
}

}  // namespace tolvar::files
