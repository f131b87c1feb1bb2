// Parsing and writing the generated text-heavy notebook (about 12 MB): the compact form of API
// answers and wire messages, and the sorted, indented form notebooks are stored in.
#include "notebooks.hpp"

#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace json = platform::json;

namespace {

const std::string& notebook_text() {
  static const std::string text = bench::text_notebook();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = notebook_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  json::Value v = *json::parse(notebook_text());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = json::to_string(v);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WriteNotebook(benchmark::State& state) {
  json::Value v = *json::parse(notebook_text());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = json::to_notebook_text(v);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteNotebook)->Unit(benchmark::kMillisecond);

// Parse and store again, as a save of a notebook read from disk does.
void BM_ParseAndWriteNotebook(benchmark::State& state) {
  const std::string& text = notebook_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    std::string out = json::to_notebook_text(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndWriteNotebook)->Unit(benchmark::kMillisecond);

struct OpsBody {
  std::vector<json::Value> ops;
};
TOLVAR_RECORD(OpsBody, "", TOLVAR_FIELD(ops))

// A typed body whose one member holds the whole notebook's cells as raw values.
void BM_ReadTypedBody(benchmark::State& state) {
  json::Value nb = *json::parse(notebook_text());
  json::Value body = json::Value::object();
  body["ops"] = *nb.find("cells");
  std::string text = json::to_string(body);
  for (auto _ : state) {
    auto r = json::read_text<OpsBody>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTypedBody)->Unit(benchmark::kMillisecond);

}  // namespace
