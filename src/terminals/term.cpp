#include "terminals/term.hpp"

namespace tolvar::term {

Terminals::Terminals(std::vector<std::string> shell, std::filesystem::path root)
    : shell_(std::move(shell)), root_(std::move(root)) {}

std::vector<std::string> Terminals::names() const {
  return {};
}

boost::asio::awaitable<bool> Terminals::remove(std::string) {
  co_return false;
}

}  // namespace tolvar::term
