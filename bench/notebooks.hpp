// Generated notebooks for the JSON benchmarks, the same bytes on every run: an image-heavy one
// (long base64 strings) and a text-heavy one (many short strings, escapes, non-ASCII text, small
// objects), both in the stored notebook form.
#pragma once

#include <platform/json.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

namespace bench {

namespace json = platform::json;

// A deterministic stream of pseudo-random numbers.
class Lcg {
 public:
  unsigned next() {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(s_ >> 33);
  }
  unsigned below(unsigned n) { return next() % n; }

 private:
  std::uint64_t s_ = 0x2545F4914F6CDD1Dull;
};

// The parts one after the other, numbers in decimal.
template <class... P>
std::string cat(const P&... parts) {
  std::string s;
  auto add = [&s](const auto& part) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(part)>>)
      s += std::to_string(part);
    else
      s += part;
  };
  (add(parts), ...);
  return s;
}

inline json::Value base_notebook() {
  json::Value nb = json::Value::object();
  nb["nbformat"] = 4;
  nb["nbformat_minor"] = 5;
  json::Value& meta = nb["metadata"];
  meta["kernelspec"]["name"] = "python3";
  meta["kernelspec"]["display_name"] = "Python 3 (ipykernel)";
  meta["kernelspec"]["language"] = "python";
  meta["language_info"]["name"] = "python";
  meta["language_info"]["version"] = "3.11.2";
  meta["language_info"]["codemirror_mode"]["name"] = "ipython";
  meta["language_info"]["codemirror_mode"]["version"] = 3;
  nb["cells"] = json::Value::array();
  return nb;
}

inline json::Value code_cell(Lcg& r, int i, unsigned lines) {
  json::Value cell = json::Value::object();
  cell["cell_type"] = "code";
  cell["execution_count"] = i + 1;
  cell["id"] = cat("a", 0x10000000u + r.next());
  cell["metadata"]["collapsed"] = false;
  cell["metadata"]["ExecuteTime"]["end_time"] =
      cat("2024-03-0", 1 + r.below(9), "T10:1", r.below(10), ":07.5Z");
  json::Value& source = cell["source"] = json::Value::array();
  for (unsigned l = 0; l < lines; ++l) {
    std::string line;
    switch (r.below(4)) {
      case 0:
        line = cat("df_", l, " = pd.read_csv(\"data/part_", r.below(100), ".csv\", sep=\"\\t\")");
        break;
      case 1:
        line = cat("    result[key] = compute(x, scale=", r.below(1000), ".5)");
        break;
      case 2:
        line = cat("# Step ", l, ": normalise the values\tthen plot");
        break;
      default:
        line = "print(f\"{name!r}: {value:.3f}\")";
    }
    if (l + 1 < lines) line += '\n';
    source.push_back(std::move(line));
  }
  cell["outputs"] = json::Value::array();
  return cell;
}

inline json::Value markdown_cell(Lcg& r, unsigned lines) {
  json::Value cell = json::Value::object();
  cell["cell_type"] = "markdown";
  cell["id"] = cat("m", 0x10000000u + r.next());
  cell["metadata"] = json::Value::object();
  json::Value& source = cell["source"] = json::Value::array();
  for (unsigned l = 0; l < lines; ++l) {
    std::string line = r.below(3) == 0 ? cat("## Überblick ", l, " — naïve “Ansatz”")
                                       : cat("Some *text* with `code`, a [link](http://x.org/",
                                             r.next(), ") and $\\alpha^2$.");
    if (l + 1 < lines) line += '\n';
    source.push_back(std::move(line));
  }
  return cell;
}

inline std::string base64_run(Lcg& r, std::size_t n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (char& c : s) c = digits[r.below(64)];
  s += '\n';
  return s;
}

// About 10 MB, most of it in PNG outputs of 60-200 kB.
inline std::string image_notebook() {
  Lcg r;
  json::Value nb = base_notebook();
  json::Value& cells = *nb.find("cells");
  std::size_t bytes = 0;
  for (int i = 0; bytes < 10'000'000; ++i) {
    if (i % 4 == 3) {
      cells.push_back(markdown_cell(r, 2 + r.below(4)));
      continue;
    }
    json::Value cell = code_cell(r, i, 3 + r.below(8));
    json::Value& outputs = *cell.find("outputs");
    json::Value out = json::Value::object();
    out["output_type"] = "display_data";
    std::string png = base64_run(r, 60'000 + r.below(140'000));
    bytes += png.size();
    out["data"]["image/png"] = std::move(png);
    out["data"]["text/plain"].push_back("<Figure size 640x480 with 1 Axes>");
    out["metadata"]["needs_background"] = "light";
    outputs.push_back(std::move(out));
    cells.push_back(std::move(cell));
  }
  return json::to_notebook_text(nb);
}

// About 12 MB of sources, stream and HTML outputs, tracebacks with terminal escapes, numbers.
inline std::string text_notebook() {
  Lcg r;
  json::Value nb = base_notebook();
  json::Value& cells = *nb.find("cells");
  std::string text = json::to_notebook_text(nb);
  for (int i = 0; text.size() < 12'000'000; ++i) {
    if (i % 3 == 2) {
      cells.push_back(markdown_cell(r, 3 + r.below(12)));
    } else {
      json::Value cell = code_cell(r, i, 4 + r.below(16));
      json::Value& outputs = *cell.find("outputs");
      json::Value stream = json::Value::object();
      stream["name"] = "stdout";
      stream["output_type"] = "stream";
      json::Value& lines = stream["text"] = json::Value::array();
      for (unsigned l = 0, n = 2 + r.below(10); l < n; ++l)
        lines.push_back(cat("epoch ", l, ": loss=0.", r.next(), " acc=", r.below(100), "%\n"));
      outputs.push_back(std::move(stream));
      json::Value result = json::Value::object();
      result["output_type"] = "execute_result";
      result["execution_count"] = i + 1;
      json::Value& html = result["data"]["text/html"] = json::Value::array();
      html.push_back("<table border=\"1\" class=\"dataframe\">\n");
      for (unsigned row = 0, n = 2 + r.below(8); row < n; ++row)
        html.push_back(cat("  <tr><th>", row, "</th><td>", r.next() % 100000, "</td><td>0.",
                           r.next(), "</td></tr>\n"));
      html.push_back("</table>");
      result["data"]["text/plain"].push_back(cat("   value  score\n0  ", r.next()));
      result["metadata"]["scale"] = json::Value(static_cast<double>(r.next()) / 1024.0);
      result["metadata"]["shape"].push_back(r.below(1000));
      result["metadata"]["shape"].push_back(-static_cast<int>(r.below(1000)));
      outputs.push_back(std::move(result));
      if (i % 7 == 0) {
        json::Value error = json::Value::object();
        error["output_type"] = "error";
        error["ename"] = "ValueError";
        error["evalue"] = "could not convert string to float: 'n/a'";
        json::Value& tb = error["traceback"] = json::Value::array();
        tb.push_back(
            "\x1b[0;31m-----------------------------------------------------------\x1b[0m");
        tb.push_back("\x1b[0;31mValueError\x1b[0m    Traceback (most recent call last)");
        tb.push_back(cat("Cell \x1b[0;32mIn[", i, "], line 3\x1b[0m\n      1 x = 1"));
        outputs.push_back(std::move(error));
      }
      cells.push_back(std::move(cell));
    }
    if (i % 256 == 0) text = json::to_notebook_text(nb);
  }
  return json::to_notebook_text(nb);
}

}  // namespace bench
