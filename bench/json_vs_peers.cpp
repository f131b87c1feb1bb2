// Our JSON parser and writers against RapidJSON and simdjson (parse only), side by side in one
// process on two generated notebooks: an image-heavy one (long base64 strings) and a text-heavy
// one (many short strings, escapes, non-ASCII, small objects).
//
// Each round runs every contestant once, in an order that rotates from round to round; the
// figure is the median over the rounds. Parsing builds a fresh document and frees it, as reading
// a notebook does; simdjson reuses its parser, its intended use. Writers write into a fresh
// buffer. Speeds count the bytes read or written by each contestant.
//
//   json_vs_peers [rounds]
#include <platform/json.hpp>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace json = platform::json;

namespace {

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

json::Value base_notebook() {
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

json::Value code_cell(Lcg& r, int i, unsigned lines) {
  json::Value cell = json::Value::object();
  cell["cell_type"] = "code";
  cell["execution_count"] = i + 1;
  cell["id"] = "a" + std::to_string(0x10000000u + r.next());
  cell["metadata"]["collapsed"] = false;
  cell["metadata"]["ExecuteTime"]["end_time"] = "2024-03-0" + std::to_string(1 + r.below(9)) +
                                                "T10:1" + std::to_string(r.below(10)) + ":07.5Z";
  json::Value& source = cell["source"] = json::Value::array();
  for (unsigned l = 0; l < lines; ++l) {
    std::string line;
    switch (r.below(4)) {
      case 0:
        line = "df_" + std::to_string(l) + " = pd.read_csv(\"data/part_" +
               std::to_string(r.below(100)) + ".csv\", sep=\"\\t\")";
        break;
      case 1:
        line = "    result[key] = compute(x, scale=" + std::to_string(r.below(1000)) + ".5)";
        break;
      case 2:
        line = "# Step " + std::to_string(l) + ": normalise the values\tthen plot";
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

json::Value markdown_cell(Lcg& r, unsigned lines) {
  json::Value cell = json::Value::object();
  cell["cell_type"] = "markdown";
  cell["id"] = "m" + std::to_string(0x10000000u + r.next());
  cell["metadata"] = json::Value::object();
  json::Value& source = cell["source"] = json::Value::array();
  for (unsigned l = 0; l < lines; ++l) {
    std::string line = r.below(3) == 0 ? "## Überblick " + std::to_string(l) + " — naïve “Ansatz”"
                                       : "Some *text* with `code`, a [link](http://x.org/" +
                                             std::to_string(r.next()) + ") and $\\alpha^2$.";
    if (l + 1 < lines) line += '\n';
    source.push_back(std::move(line));
  }
  return cell;
}

std::string base64_run(Lcg& r, std::size_t n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (char& c : s) c = digits[r.below(64)];
  s += '\n';
  return s;
}

// About 10 MB, most of it in PNG outputs of 60-200 kB.
std::string image_notebook() {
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
std::string text_notebook() {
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
        lines.push_back("epoch " + std::to_string(l) + ": loss=0." + std::to_string(r.next()) +
                        " acc=" + std::to_string(r.below(100)) + "%\n");
      outputs.push_back(std::move(stream));
      json::Value result = json::Value::object();
      result["output_type"] = "execute_result";
      result["execution_count"] = i + 1;
      json::Value& html = result["data"]["text/html"] = json::Value::array();
      html.push_back("<table border=\"1\" class=\"dataframe\">\n");
      for (unsigned row = 0, n = 2 + r.below(8); row < n; ++row)
        html.push_back("  <tr><th>" + std::to_string(row) + "</th><td>" +
                       std::to_string(r.next() % 100000) + "</td><td>0." +
                       std::to_string(r.next()) + "</td></tr>\n");
      html.push_back("</table>");
      result["data"]["text/plain"].push_back("   value  score\n0  " + std::to_string(r.next()));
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
        tb.push_back("Cell \x1b[0;32mIn[" + std::to_string(i) + "], line 3\x1b[0m\n      1 x = 1");
        outputs.push_back(std::move(error));
      }
      cells.push_back(std::move(cell));
    }
    if (i % 256 == 0) text = json::to_notebook_text(nb);
  }
  return json::to_notebook_text(nb);
}

// ---------------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Contestant {
  Contestant(const char* n, std::function<std::size_t()> r) : name(n), run(std::move(r)) {}
  const char* name;
  std::function<std::size_t()> run;  // bytes read or written
  std::vector<double> seconds;
  std::size_t bytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void race(const char* title, std::vector<Contestant>& cs, int rounds) {
  for (Contestant& c : cs) c.bytes = c.run();  // warm-up
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < cs.size(); ++k) {
      Contestant& c = cs[(k + static_cast<std::size_t>(round)) % cs.size()];
      auto t0 = Clock::now();
      std::size_t n = c.run();
      c.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (n != c.bytes) {
        std::fprintf(stderr, "%s: %s gave %zu bytes, then %zu\n", title, c.name, c.bytes, n);
        std::exit(1);
      }
    }
  }
  const double ours = static_cast<double>(cs[0].bytes) / median(cs[0].seconds);
  for (const Contestant& c : cs) {
    const double mbs = static_cast<double>(c.bytes) / median(c.seconds) / 1e6;
    std::printf("  %-26s %-10s %9.0f MB/s", title, c.name, mbs);
    if (&c != &cs[0]) std::printf("   ours/peer %5.2f", ours / 1e6 / mbs);
    std::printf("\n");
  }
}

void run_notebook(const char* label, const std::string& text, int rounds) {
  std::printf("%s notebook: %.1f MB\n", label, static_cast<double>(text.size()) / 1e6);

  // Our reading must give back the same notebook text, or the figures mean nothing.
  auto ours = json::parse(text);
  if (!ours || json::to_notebook_text(*ours) != text) {
    std::fprintf(stderr, "%s: our parse does not round-trip\n", label);
    std::exit(1);
  }
  const simdjson::padded_string padded(text);
  simdjson::dom::parser simd;
  rapidjson::Document rdoc;
  rdoc.Parse(text.data(), text.size());
  if (rdoc.HasParseError() || simd.parse(padded).error()) {
    std::fprintf(stderr, "%s: a peer does not read the notebook\n", label);
    std::exit(1);
  }

  std::vector<Contestant> parse = {
      {"tolvar",
       [&] {
         auto v = json::parse(text);
         if (!v) std::abort();
         return text.size();
       }},
      {"rapidjson",
       [&] {
         rapidjson::Document d;
         d.Parse(text.data(), text.size());
         if (d.HasParseError()) std::abort();
         return text.size();
       }},
      {"simdjson",
       [&] {
         auto doc = simd.parse(padded);
         if (doc.error()) std::abort();
         return text.size();
       }},
  };
  race("parse", parse, rounds);

  std::vector<Contestant> compact = {
      {"tolvar", [&] { return json::to_string(*ours).size(); }},
      {"rapidjson",
       [&] {
         rapidjson::StringBuffer buf;
         rapidjson::Writer<rapidjson::StringBuffer> w(buf);
         rdoc.Accept(w);
         return buf.GetSize();
       }},
  };
  race("compact write", compact, rounds);

  // The notebook text is stored with sorted keys, so RapidJSON's document read from it is in
  // the order our writer sorts into; ours sorts every object all the same.
  std::vector<Contestant> pretty = {
      {"tolvar", [&] { return json::to_notebook_text(*ours).size(); }},
      {"rapidjson",
       [&] {
         rapidjson::StringBuffer buf;
         rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
         w.SetIndent(' ', 1);
         rdoc.Accept(w);
         buf.Put('\n');
         return buf.GetSize();
       }},
  };
  race("notebook write", pretty, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::printf("json_vs_peers: median of %d interleaved rounds; ours/peer > 1 means faster\n",
              rounds);
  run_notebook("image-heavy", image_notebook(), rounds);
  run_notebook("text-heavy", text_notebook(), rounds);
  return 0;
}
