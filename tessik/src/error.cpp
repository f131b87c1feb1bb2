#include <tessik/error.hpp>

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace tessik {

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.msg), loc);
}

}  // namespace tessik
