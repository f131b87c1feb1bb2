// libFuzzer target: what kernels and browser clients send. The first byte picks the reader:
//   0: a kernel message, its frames separated by NUL bytes, through Session::decode;
//   1: a client's JSON text through from_parts;
//   2: a client's binary frame through split_binary, then from_parts with its pieces.
#include "kernels/session.hpp"

#include <pellum/bytes.hpp>
#include <velkin/wire.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Without a key nothing is verified, so the readers behind the signature check are reached.
const velkin::wire::Session& session() {
  static const velkin::wire::Session s("", "fuzz");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      velkin::wire::Frames frames;
      std::size_t start = 0;
      for (;;) {
        const auto nul = input.find('\0', start);
        frames.push_back(pellum::Bytes::copy(input.substr(start, nul - start)));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
      }
      auto m = session().decode(frames);
      if (m) (void)session().encode(*m);
      break;
    }
    case 1: {
      auto m = tolvar::session::from_parts(input, {});
      if (m) (void)tolvar::session::to_frame(*m);
      break;
    }
    default: {
      auto parts = tolvar::session::split_binary(pellum::Bytes::copy(input));
      if (!parts) break;
      std::size_t total = parts->json.size();
      for (const auto& b : parts->buffers) total += b.size();
      // The pieces are slices of the frame, never more than it holds.
      if (total > input.size()) std::abort();
      auto m = tolvar::session::from_parts(parts->json.view(), parts->buffers);
      if (m) (void)tolvar::session::to_frame(*m);
      break;
    }
  }
  return 0;
}
