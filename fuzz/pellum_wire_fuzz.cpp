// libFuzzer target: peer bytes through the ZMTP greeting check, the frame cutter and the command
// reader. Layout: one byte choosing the read size and cap, then the bytes a peer sends (a
// greeting of 64 bytes when there are that many, then frames).
#include <pellum/bytes.hpp>
#include <pellum/wire.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace wire = pellum::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> input(data + 1, size - 1);

  // Every input as one command body, framed or not.
  (void)wire::parse_command(pellum::Bytes::copy(input));

  if (input.size() >= wire::greeting_size) {
    (void)wire::check_greeting(input.first<wire::greeting_size>());
    input = input.subspan(wire::greeting_size);
  }

  // Bytes arrive in reads of 1 to 32 bytes, as a socket may deliver them; the cap is either the
  // program's or a small one so the fuzzer reaches the refusal.
  const std::size_t chunk = (mode & 0x1f) + 1;
  const std::size_t cap = (mode & 0x20) ? wire::frame_cap : 64;
  wire::ReadBuffer in;
  std::size_t fed = 0;
  while (fed < input.size()) {
    const std::size_t n = std::min(chunk, input.size() - fed);
    in.append(input.subspan(fed, n));
    fed += n;
    for (;;) {
      const std::size_t before = in.size();
      auto frame = wire::decode_frame(in, cap);
      if (!frame) {
        // A refusal consumes nothing.
        if (in.size() != before) std::abort();
        return 0;
      }
      if (!*frame) {
        if (in.size() != before) std::abort();
        break;
      }
      if ((*frame)->body.size() > cap) std::abort();
      if ((*frame)->command) (void)wire::parse_command((*frame)->body);
    }
  }
  return 0;
}
