// libFuzzer target: HTTP/2 frames fed to the server's nghttp2 session. The input is what
// follows the client preface and an empty SETTINGS frame on one connection: frames of any
// kind, well-formed or not, in any order, with header blocks in HPACK.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string opening =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  std::string bytes = opening;
  bytes.append(reinterpret_cast<const char*>(data), size);
  fuzz_http::Server::get().exchange(bytes);
  return 0;
}
