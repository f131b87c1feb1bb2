// Our JSON parser and writers against RapidJSON and simdjson (parse only), side by side in one
// process on two generated notebooks: an image-heavy one (long base64 strings) and a text-heavy
// one (many short strings, escapes, non-ASCII, small objects).
//
// Each round runs every contestant once, in an order that rotates from round to round; the
// figure is the median over the rounds. Parsing builds a fresh document and frees it, as reading
// a notebook does; simdjson reuses its parser, its intended use. RapidJSON runs with its default
// flags: unlike ours and simdjson it does not check UTF-8, and it keeps numbers as binary values
// where ours keeps their texts. Writers write into a fresh buffer. Speeds count the bytes read or
// written by each contestant.
//
//   json_vs_peers [rounds]
#include "notebooks.hpp"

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
  // the order our writer sorts into; ours still checks the order of every object.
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
  run_notebook("image-heavy", bench::image_notebook(), rounds);
  run_notebook("text-heavy", bench::text_notebook(), rounds);
  return 0;
}
