#include "service.hpp"

namespace tolvar::service {

std::variant<int, std::string> run(const std::string&, const std::vector<std::string>&) {
  return std::string("service: not available yet");
}

}  // namespace tolvar::service
