// Editing a 100,000-line text with a script of 1,000 commands, and batches of n commands that
// grow a short text.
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

// A batch of n commands over a short text, each addressed to the buffer the ones before it left.
// The time per command should not grow with n: Complexity reports the fit.
enum class Shape { append_after_first, change_first, middle };

std::string batch_script(Shape shape, std::size_t n) {
  using ordane::lnhash::line_address;
  using ordane::lnhash::line_hash;
  std::string script;
  switch (shape) {
    case Shape::append_after_first:
      for (std::size_t i = 0; i < n; ++i)
        script += line_address(1, line_hash("alpha")) + "a\nnew\n.\n";
      break;
    case Shape::change_first:
      script += line_address(1, line_hash("alpha")) + "c\nx\ny\n.\n";
      for (std::size_t i = 1; i < n; ++i)
        script += line_address(1, line_hash("x")) + "c\nx\ny\n.\n";
      break;
    case Shape::middle: {
      // Between alpha and omega every line is x: insert, change and delete half way down.
      std::size_t size = 4;
      const auto x = [](std::size_t k) { return line_address(k, line_hash("x")); };
      for (std::size_t i = 0; i < n; ++i) {
        switch (i % 3) {
          case 0:
            script += x(size / 2) + "a\nx\nx\n.\n";
            size += 2;
            break;
          case 1:
            script += x(size / 2) + "c\nx\nx\n.\n";
            size += 1;
            break;
          default:
            script += x(size / 2) + "d\n";
            size -= 1;
            break;
        }
      }
      break;
    }
  }
  return script;
}

void BM_edit_batch(benchmark::State& state, Shape shape) {
  const std::string text = shape == Shape::middle ? "alpha\nx\nx\nomega\n" : "alpha\nbeta\n";
  const auto n = static_cast<std::size_t>(state.range(0));
  auto commands = ordane::parse::parse_commands_from_script(batch_script(shape, n));
  if (!commands) {
    state.SkipWithError(commands.error().msg.c_str());
    return;
  }
  for (auto _ : state) {
    auto result = ordane::engine::edit_text_with_sw(text, *commands, 4);
    if (!result) {
      state.SkipWithError(result.error().msg.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}

void batch_sizes(benchmark::internal::Benchmark* b) {
  for (const int n : {4000, 8000, 16000, 32000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Complexity();
}
BENCHMARK_CAPTURE(BM_edit_batch, append_after_line_1, Shape::append_after_first)
    ->Apply(batch_sizes);
BENCHMARK_CAPTURE(BM_edit_batch, change_line_1, Shape::change_first)->Apply(batch_sizes);
BENCHMARK_CAPTURE(BM_edit_batch, middle, Shape::middle)->Apply(batch_sizes);

}  // namespace
