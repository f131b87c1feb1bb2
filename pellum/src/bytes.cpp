#include "pellum/bytes.hpp"

#include <cstring>
#include <ostream>

#include <fmt/format.h>

namespace pellum {

Bytes::Bytes(std::vector<std::uint8_t>&& bytes) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::copy(std::span<const std::uint8_t> bytes) {
  return Bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Bytes Bytes::copy(std::string_view text) {
  return copy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::ostream& operator<<(std::ostream& os, const Bytes& b) {
  std::string out = "b\"";
  for (std::uint8_t c : b.span()) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  return os << out;
}

}  // namespace pellum
