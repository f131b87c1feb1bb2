// Editing a 100,000-line text with a script of 1,000 commands.
#include <ordane/engine.hpp>
#include <ordane/lnhash.hpp>
#include <ordane/parse.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int text_lines = 100'000;
constexpr int script_commands = 1'000;

struct Fixture {
  std::string text;
  std::string script;

  Fixture() {
    std::vector<std::string> lines;
    lines.reserve(text_lines);
    for (int i = 0; i < text_lines; ++i) {
      lines.push_back("    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")");
      text += lines.back();
      text += '\n';
    }
    // Spread over the text, written against the view before the call: substitutions in place,
    // every tenth command a delete, which shifts the lines after it.
    int shift = 0;
    for (int k = 0; k < script_commands; ++k) {
      const int n = 1 + k * (text_lines / script_commands);
      const auto addr = ordane::lnhash::line_address(static_cast<std::uint64_t>(n - shift),
                                                     ordane::lnhash::line_hash(lines[n - 1]));
      if (k % 10 == 9) {
        script += addr + "d\n";
        ++shift;
      } else {
        script += addr + "s/compute/evaluate/\n";
      }
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_parse_script(benchmark::State& state) {
  for (auto _ : state) {
    auto commands = ordane::parse::parse_commands_from_script(fixture().script);
    benchmark::DoNotOptimize(commands);
  }
}
BENCHMARK(BM_parse_script)->Unit(benchmark::kMillisecond);

void BM_edit_text(benchmark::State& state) {
  auto commands = ordane::parse::parse_commands_from_script(fixture().script);
  if (!commands) {
    state.SkipWithError(commands.error().msg.c_str());
    return;
  }
  for (auto _ : state) {
    auto result = ordane::engine::edit_text_with_sw(fixture().text, *commands, 4);
    if (!result) {
      state.SkipWithError(result.error().msg.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_edit_text)->Unit(benchmark::kMillisecond);

}  // namespace
