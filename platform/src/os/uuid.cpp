#include <platform/uuid.hpp>

#include <uuid/uuid.h>

#include <platform/hex.hpp>

namespace platform {

std::string uuid_v4() {
  uuid_t id;
  ::uuid_generate_random(id);
  char text[37];
  ::uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string uuid_v4_hex() {
  uuid_t id;
  ::uuid_generate_random(id);
  return hex_encode(std::span<const unsigned char>(id, sizeof id));
}

}  // namespace platform
