#include "mcp/mcp.hpp"

#include "kernels/registry.hpp"

namespace tolvar::mcp {

boost::asio::awaitable<void> Mcp::add_connections(std::vector<registry::KernelModel>&) const {
  co_return;  // no agent sessions yet
}

}  // namespace tolvar::mcp
