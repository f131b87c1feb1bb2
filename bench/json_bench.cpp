// Parsing and writing a generated notebook of about 10 MB: the compact form of API answers and
// wire messages, and the sorted, indented form notebooks are stored in.
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace json = platform::json;

namespace {

// A notebook shaped like real ones: code cells with multi-line sources and stream, result and
// image outputs, markdown cells with non-ASCII text, nested metadata, numbers of every form.
json::Value make_notebook(std::size_t target_bytes) {
  json::Value nb = json::Value::object();
  nb["nbformat"] = 4;
  nb["nbformat_minor"] = 5;
  json::Value& meta = nb["metadata"];
  meta["kernelspec"]["name"] = "python3";
  meta["kernelspec"]["display_name"] = "Python 3 (ipykernel)";
  meta["language_info"]["version"] = "3.11.2";
  json::Array cells;
  std::string png(4000, 'A');
  for (std::size_t i = 0; i < png.size(); ++i)
    png[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef+/"[i % 34];
  std::size_t approx = 0;
  std::uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(seed >> 33);
  };
  for (int i = 0; approx < target_bytes; ++i) {
    json::Value cell = json::Value::object();
    bool code = i % 3 != 2;
    cell["cell_type"] = code ? "code" : "markdown";
    std::string id = "c", tag = "t";
    id += std::to_string(1000000 + i);
    tag += std::to_string(i % 7);
    cell["id"] = std::move(id);
    cell["metadata"]["tags"].push_back(std::move(tag));
    cell["metadata"]["scrolled"] = i % 2 == 0;
    json::Value& source = cell["source"];
    source = json::Value::array();
    unsigned lines = 3 + next() % 20;
    for (unsigned l = 0; l < lines; ++l) {
      std::string line = code ? "result_" + std::to_string(l) + " = compute(data[" +
                                    std::to_string(next() % 1000) + "], scale=1.50)  # \t step\n"
                              : "## Überschrift " + std::to_string(l) + " — naïve café “quoted”\n";
      approx += line.size() + 8;
      source.push_back(std::move(line));
    }
    if (code) {
      cell["execution_count"] = i;
      json::Value& outputs = cell["outputs"];
      outputs = json::Value::array();
      json::Value stream = json::Value::object();
      stream["name"] = "stdout";
      stream["output_type"] = "stream";
      std::string text;
      for (unsigned l = 0; l < 5; ++l) text += "value " + std::to_string(next()) + "\n";
      approx += text.size() + 60;
      stream["text"] = std::move(text);
      outputs.push_back(std::move(stream));
      json::Value result = json::Value::object();
      result["output_type"] = "execute_result";
      result["execution_count"] = i;
      result["data"]["text/plain"] = "array([1.5, 2.25, -0.0])";
      result["metadata"] = json::Value::object();
      outputs.push_back(std::move(result));
      approx += 120;
      if (i % 10 == 0) {
        json::Value image = json::Value::object();
        image["output_type"] = "display_data";
        image["data"]["image/png"] = png;
        image["data"]["text/plain"] = "<Figure size 640x480 with 1 Axes>";
        image["metadata"]["needs_background"] = "light";
        outputs.push_back(std::move(image));
        approx += png.size() + 140;
      }
    }
    cells.push_back(std::move(cell));
  }
  nb["cells"] = std::move(cells);
  return nb;
}

const std::string& notebook_text() {
  static const std::string text = json::to_notebook_text(make_notebook(10 * 1000 * 1000));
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
