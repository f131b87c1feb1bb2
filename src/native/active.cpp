#include "native/active.hpp"

#include <string>

namespace tolvar::native {

namespace luau = platform::luau;

luau::Result<Active> active(const ActiveCell& cell) {
  if (!cell) return luau::Error::runtime(std::string(no_active_execution));
  Active copy = *cell;
  if (copy.interrupted->load()) return luau::Error::runtime(std::string(execution_interrupted));
  return copy;
}

luau::Result<void> check(const std::atomic<bool>& interrupted) {
  if (interrupted.load()) return luau::Error::runtime(std::string(execution_interrupted));
  return {};
}

luau::Error emit_failed(const velkin::Error& e) {
  return luau::Error::external(e.full());
}

}  // namespace tolvar::native
