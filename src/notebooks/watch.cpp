#include "notebooks/watch.hpp"

#include <stdexcept>

namespace tolvar::watch {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

Watch::Watch(std::filesystem::path root) : root_(std::move(root)) {}

std::pair<std::shared_ptr<Watch>, PathReceiver> Watch::create(std::filesystem::path root) {
  return {std::make_shared<Watch>(std::move(root)), PathReceiver{}};
}

boost::asio::awaitable<void> Watch::unbind(std::shared_ptr<mux::KernelMux>) {
  co_return;
}

boost::asio::awaitable<boost::system::result<void, Error>> Watch::write_now(std::string, bool) {
  co_return boost::system::result<void, Error>();
}

boost::asio::awaitable<void> run(std::shared_ptr<Watch>, PathReceiver) {
  co_return;
}

}  // namespace tolvar::watch
