#pragma once
// The MCP state: no sessions yet.
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tolvar::registry {
struct KernelModel;
}

namespace tolvar::mcp {

class Mcp {
 public:
  // Adds to each model's `connections` the agent sessions whose current kernel it is.
  boost::asio::awaitable<void> add_connections(std::vector<registry::KernelModel>& models) const;
};

}  // namespace tolvar::mcp
