// libFuzzer target: bytes sent to the HTTP server as one connection, then the sending side
// ended: the HTTP/1.1 request reader (request lines, fields, lengths, chunked bodies, pipelined
// requests, upgrades) and the answers it writes. Inputs that begin with the HTTP/2 preface
// reach HTTP/2 instead; http2_fuzz covers that.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_http::Server::get().exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
