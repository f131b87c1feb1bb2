#include "kernels/registry.hpp"

namespace tolvar::registry {

Kernels::Kernels(std::filesystem::path root, std::shared_ptr<watch::Watch> watch,
                 std::size_t client_queue_capacity)
    : root_(std::move(root)),
      watch_(std::move(watch)),
      client_queue_capacity_(client_queue_capacity) {}

boost::asio::awaitable<void> Kernels::shutdown() {
  co_return;
}

}  // namespace tolvar::registry
