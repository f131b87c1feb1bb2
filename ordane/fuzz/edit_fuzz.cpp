// libFuzzer target: random scripts and texts through the script reader and the engine.
// Input: one byte of indent width, then the text and the script separated by the first NUL.
#include <ordane/engine.hpp>
#include <ordane/lnhash.hpp>
#include <ordane/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Copies and appends can double the buffer with every command; stop growing inputs early so
// the fuzzer explores behaviour rather than memory exhaustion.
constexpr std::size_t max_lines = 1 << 14;
constexpr std::size_t max_bytes = 1 << 22;

std::size_t buffer_bytes(const ordane::engine::Engine& e) {
  std::size_t n = 0;
  e.lines.for_range(0, e.lines.size(), [&n](const auto& l) { n += l.text.size() + 1; });
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t sw = data[0] % 9;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view script = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  auto commands = ordane::parse::parse_commands_from_script(script);
  if (!commands) return 0;

  // The same steps as edit_text_with_sw, with a stop when the buffer grows too large.
  ordane::engine::Engine engine(ordane::lnhash::split_lines(text), sw);
  bool grew_too_much = false;
  for (const auto& cmd : *commands) {
    if (!engine.verify_command(cmd) || !engine.apply_command(cmd)) break;
    if (engine.lines.size() > max_lines || buffer_bytes(engine) > max_bytes) {
      grew_too_much = true;
      break;
    }
  }
  const auto result = std::move(engine).into_result();
  if (result.lines.size() != result.hashes.size() || result.lines.size() != result.origins.size()) {
    __builtin_trap();
  }
  if (!grew_too_much && commands->size() <= 4) {
    (void)ordane::engine::edit_text_with_sw(text, *commands, sw);
  }
  return 0;
}
