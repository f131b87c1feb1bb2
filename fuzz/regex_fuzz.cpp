// libFuzzer target: any pattern through the regex front end, then a search over a fixed text.
// The first byte picks the options; refusals are fine, crashes are not.
#include <platform/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rx = platform::regex;

namespace {

// ASCII, multi-byte UTF-8, line feeds, digits and case: enough for classes, anchors and the
// step over an empty match.
constexpr std::string_view text =
    "Hello, World! 123 abc_DEF\nzweite Zeile: Straße, ÄÖÜ äöü\n\tnaïve café ☃ 😀 日本語\r\n"
    "foo(bar) [baz] {qux} $1 ${name} a|b\\c.d*e+f?\n\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view pattern(reinterpret_cast<const char*>(data + 1), size - 1);
  rx::Options options;
  options.case_mode = static_cast<rx::CaseMode>(mode % 3);
  options.multi_line = (mode & 0x04) != 0;
  options.ban_line_feed = (mode & 0x08) != 0;
  auto re = rx::Regex::compile(pattern, options);
  if (!re) return 0;
  for (const auto& m : re->find_all(text)) {
    for (const auto& g : m.groups)
      if (g && (g->start > g->end || g->end > text.size())) __builtin_trap();
  }
  (void)re->replace_all(text, "[$0|${1}|$name]");
  return 0;
}
