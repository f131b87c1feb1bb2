#pragma once
// The list of features: what the gateway serves. A new feature folder joins by adding its
// `add_routes` to `routes()` in features.cpp.
#include "api/routes.hpp"

namespace tolvar::app {

// Every feature's route declarations, in the order of the route table.
[[nodiscard]] api::Routes routes();

}  // namespace tolvar::app
