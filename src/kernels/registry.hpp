#pragma once
// The kernel registry. For now it holds no kernel: start-up and shutdown already call it in
// their order.
#include <cstddef>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tolvar::watch {
class Watch;
}

namespace tolvar::registry {

class Kernels {
 public:
  Kernels(std::filesystem::path root, std::shared_ptr<watch::Watch> watch,
          std::size_t client_queue_capacity);

  // Takes every kernel out of the table, then shuts each down and unbinds its notebook.
  boost::asio::awaitable<void> shutdown();

 private:
  std::filesystem::path root_;
  std::shared_ptr<watch::Watch> watch_;
  std::size_t client_queue_capacity_;
};

}  // namespace tolvar::registry
