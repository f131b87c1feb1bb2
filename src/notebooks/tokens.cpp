#include "notebooks/tokens.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <platform/base64.hpp>
#include <platform/unicode.hpp>

#include "mcp/ansi.hpp"
#include "notebooks/cells.hpp"

namespace tolvar::tokens {

namespace json = platform::json;
namespace regex = platform::regex;
namespace unicode = platform::unicode;

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? saturated : out;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The patterns are constants: a failure to compile is a programming error.
regex::Regex compiled(const char* pattern) {
  return regex::Regex::compile(pattern).value();
}

// Inflates the zlib stream at the start of `data`, appending at most `limit` bytes to `out`;
// a corrupt or truncated stream keeps what came before the fault.
void inflate_into(std::string_view data, std::size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in =
      static_cast<uInt>(std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max()));
  std::array<char, 64 * 1024> chunk;
  std::size_t taken = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = chunk.size() - z.avail_out;
    const std::size_t keep = std::min(got, limit - taken);
    out.append(chunk.data(), keep);
    taken += keep;
    if (rc != Z_OK || taken >= limit || (got == 0 && z.avail_in == 0)) break;
  }
  inflateEnd(&z);
}

std::optional<std::uint64_t> page_count_value(std::string_view text, const regex::Match& m) {
  auto g = m.group(1);
  if (!g) g = m.group(2);
  if (!g || g->empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text.substr(g->start, g->size())) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::string trimmed(std::string_view text) {
  std::size_t a = 0;
  std::size_t b = text.size();
  while (a < b) {
    auto d = unicode::decode(text.substr(a));
    if (!d.valid || !unicode::is_white_space(d.value)) break;
    a += d.length;
  }
  // Walk back over whole characters: find the last non-white one from the front.
  std::size_t end = a;
  for (std::size_t i = a; i < b;) {
    auto d = unicode::decode(text.substr(i));
    i += d.length;
    if (!d.valid || !unicode::is_white_space(d.value)) end = i;
  }
  return std::string(text.substr(a, end - a));
}

}  // namespace

const regex::Regex& OBJ_STM() {
  static const regex::Regex r = compiled(R"((?s)/Type\s*/ObjStm.*?stream\r?\n)");
  return r;
}

const regex::Regex& PDF_COUNT() {
  static const regex::Regex r =
      compiled(R"((?s)/Type\s*/Pages[^>]*?/Count\s+(\d+)|/Count\s+(\d+)[^>]*?/Type\s*/Pages)");
  return r;
}

std::uint64_t count(std::string_view text) {
  double cost = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (is_word_byte(text[i])) {
      std::size_t j = i;
      bool digit = false;
      bool letter = false;
      while (j < n && is_word_byte(text[j])) {
        (is_digit(text[j]) ? digit : letter) = true;
        ++j;
      }
      const std::size_t len = j - i;
      if (!letter) {
        cost += static_cast<double>((len + 2) / 3);
      } else if (len <= 12) {
        cost += 1;
      } else {
        cost += static_cast<double>(len) / (digit ? 1.7 : 5.0);
      }
      i = j;
      continue;
    }
    const auto d = unicode::decode(text.substr(i));
    if (d.valid && unicode::is_white_space(d.value)) {
      i += d.length;
      continue;
    }
    // A run of one repeated character costs one token.
    const std::string_view same = text.substr(i, d.length);
    i += d.length;
    while (i < n && text.substr(i, same.size()) == same) {
      i += same.size();
    }
    cost += 1;
  }
  return static_cast<std::uint64_t>(std::floor(cost + 0.5));
}

std::uint64_t pdf_pages(std::string_view bytes) {
  std::vector<std::string> streams;
  std::size_t inflated = 0;
  for (const auto& m : OBJ_STM().find_all(bytes, regex::Captures::whole)) {
    if (streams.size() >= max_streams || inflated >= max_document_bytes) break;
    const std::size_t limit = std::min(max_stream_bytes, max_document_bytes - inflated);
    std::string out;
    inflate_into(bytes.substr(m.span().end), limit, out);
    inflated += out.size();
    streams.push_back(std::move(out));
  }
  std::uint64_t best = 0;
  const auto search = [&](std::string_view candidate) {
    for (const auto& m : PDF_COUNT().find_all(candidate)) {
      if (auto v = page_count_value(candidate, m)) best = std::max(best, *v);
    }
  };
  search(bytes);
  for (const auto& s : streams) search(s);
  return best;
}

std::uint64_t bundle(const json::Object& b) {
  static constexpr std::string_view text_types[] = {
      "text/markdown", "text/html", "application/javascript", "text/latex", "text/plain"};
  std::uint64_t total = 0;
  for (std::string_view type : text_types) {
    if (const json::Value* v = b.find(type)) {
      total = count(cells::text_str(v));
      break;
    }
  }
  for (const auto& member : b) {
    const std::string_view key = member.key.view();
    if (key == "application/pdf") {
      auto doc = platform::base64_decode(trimmed(cells::text_str(&member.value)));
      const std::uint64_t pages = doc ? pdf_pages(*doc) : 0;
      std::uint64_t price = 0;
      if (__builtin_mul_overflow(pages, per_pdf_page, &price)) price = saturated;
      total = add(total, price);
    } else if (key.starts_with("image/") && key != "image/svg+xml") {
      total = add(total, per_image);
    }
  }
  return total;
}

json::Object cell(const json::Value& c, const json::Object* attachments) {
  json::Object out;
  out.push_back("source", count(cells::text_str(c.find("source"))));
  const json::Value* outputs_value = c.find("outputs");
  if (const json::Array* outputs = outputs_value ? outputs_value->if_array() : nullptr) {
    std::uint64_t sum = 0;
    for (const json::Value& o : *outputs) {
      if (!o.is_object()) continue;
      const json::Value* type = o.find("output_type");
      const std::string_view kind = type && type->is_string() ? type->if_string()->view() : "";
      if (kind == "stream") {
        sum = add(sum, count(cells::text_str(o.find("text"))));
      } else if (kind == "error") {
        const json::Value* tb = o.find("traceback");
        if (const json::Array* lines = tb ? tb->if_array() : nullptr) {
          for (const json::Value& line : *lines) {
            sum = add(sum, count(mcp::strip_ansi(cells::text_str(&line))));
          }
        }
      } else if (const json::Value* data = o.find("data"); data && data->is_object()) {
        sum = add(sum, bundle(*data->if_object()));
      }
    }
    out.push_back("outputs", sum);
  }
  if (attachments != nullptr && !attachments->empty()) {
    std::uint64_t sum = 0;
    for (const auto& member : *attachments) {
      if (const json::Object* b = member.value.if_object()) sum = add(sum, bundle(*b));
    }
    out.push_back("attachments", sum);
  }
  return out;
}

}  // namespace tolvar::tokens
