#include "skelda/error.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace skelda {

std::ostream& operator<<(std::ostream& os, const SkeldaError& e) {
  return os << "SkeldaError { msg: \"" << e.msg << "\" }";
}

void throw_exception_from_error(const SkeldaError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.msg), loc);
}

}  // namespace skelda
