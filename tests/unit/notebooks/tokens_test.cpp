// Token estimates of texts, MIME bundles and cells, and the page count of PDF documents.
#include "notebooks/tokens.hpp"

#include <zlib.h>

#include <limits>

#include <gtest/gtest.h>
#include <platform/base64.hpp>

#include "support/json_text.hpp"

namespace tolvar::test_support {
namespace {

namespace json = platform::json;

// The zlib stream of `parts`, fed one after another (so that large runs need no large buffer).
std::string deflated(std::initializer_list<std::pair<std::string_view, std::size_t>> parts) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  std::string out;
  char buf[1 << 16];
  const auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  for (const auto& [text, times] : parts) {
    for (std::size_t i = 0; i < times; ++i) pump(text, Z_NO_FLUSH);
  }
  pump({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string obj_stream(const std::string& data, std::string_view line_end = "\n") {
  return "1 0 obj << /Type /ObjStm /N 1 /Filter /FlateDecode >> stream" + std::string(line_end) +
         data + "\nendstream endobj\n";
}

TEST(Tokens, Count) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},
      {" \t\n\u00a0\u3000", 0},
      {"hello world", 2},
      {"hello, world!", 4},
      {"x = 10", 3},
      {"1234", 2},
      {"1234567", 3},
      {"internationalization", 4},
      {"abcdefghijklm", 3},
      {"abcdefghijklm abcdefghijklm", 5},
      {"abc123def456ghi", 9},
      {"snake_case_name_2", 10},
      {"print('h\u00e9llo')", 8},
      {"====", 1},
      {"!=", 2},
      {"\u65e5\u672c\u8a9e", 3},
      {"\u30fc\u30fc\u30fc", 1},
      {"\x1b[31mhello\x1b[0m", 6},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tokens::count(text), want) << text;
}

TEST(Tokens, PdfPages) {
  const std::string nines = "/Type /Pages /Count 99999999999999999999 >> << /Type /Pages /Count 3";
  const std::string inner = "<< /Type /Pages /Kids [2 0 R] /Count 7 >>";
  const std::string zipped = deflated({{inner, 1}});
  // A long stream whose count comes early, cut short: what inflated before the cut counts.
  const std::string long_inner = "<< /Count 9 /Type /Pages >>" + std::string(100000, 'x');
  const std::string cut = deflated({{long_inner, 1}}).substr(0, 200);
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {"no counts here", 0},
      {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", 2},
      {"<< /Count 2 /Kids [3 0 R 4 0 R] /Type /Pages >>", 2},
      {"<< /Type/Pages /Count 4 >>", 4},
      {"<< /Type /Pages /Count12 >>", 0},
      {"<</Type /Pages /Count 10>> <</Type /Pages /Count 4>> <</Type /Pages /Count 6>>", 10},
      {"<< /Type /Pages /Resources << /Font 5 0 R >> /Count 3 >>", 0},
      {nines, 3},
      {obj_stream(zipped), 7},
      {obj_stream(zipped, "\r\n"), 7},
      {obj_stream(zipped, "\r"), 0},
      {obj_stream("not zlib at all"), 0},
      {obj_stream(cut), 9},
      {"/Type /Pages /Count 1 " + obj_stream(zipped) + obj_stream(cut), 9},
  };
  for (const auto& [pdf, want] : cases) EXPECT_EQ(tokens::pdf_pages(pdf), want) << pdf;
}

TEST(Tokens, PdfInflationIsBounded) {
  // 64 MiB of zeros before the count: inflation stops at its limit and finds nothing, quickly
  // and without holding the whole stream.
  const std::string zeros(1 << 20, '\0');
  const std::string bomb = deflated({{zeros, 64}, {"/Type /Pages /Count 5", 1}});
  EXPECT_LT(bomb.size(), std::size_t{1} << 20);
  EXPECT_EQ(tokens::pdf_pages(obj_stream(bomb)), 0u);
  // What came before the limit still counts.
  const std::string early = deflated({{"/Type /Pages /Count 5 ", 1}, {zeros, 64}});
  EXPECT_EQ(tokens::pdf_pages(obj_stream(early)), 5u);
  // Past the number of streams, the rest are not inflated.
  std::string many;
  const std::string empty_stream = obj_stream(deflated({{"x", 1}}));
  for (std::size_t i = 0; i < tokens::max_streams; ++i) many += empty_stream;
  EXPECT_EQ(tokens::pdf_pages(many + obj_stream(deflated({{"/Type /Pages /Count 8", 1}}))), 0u);
}

TEST(Tokens, Bundle) {
  const std::string pdf3 = platform::base64_encode("%PDF-1.4\n<< /Type /Pages /Count 3 >>\n");
  const std::string huge =
      platform::base64_encode("<< /Type /Pages /Count 18446744073709551615 >>");
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"{}", 0},
      {R"({"text/plain":"hello world","image/png":"anything"})", 1202},
      {R"({"text/html":null,"text/plain":"hello world"})", 0},
      {R"({"text/plain":["hello ","world"],"text/latex":"x"})", 1},
      {R"({"image/svg+xml":"<svg/>"})", 0},
      {R"({"image/gif":""})", 1200},
      {R"({"application/pdf":"not base64!"})", 0},
      {R"({"application/pdf":"JVBE\nRi0x"})", 0},
      {R"({"application/pdf":"  )" + pdf3 + R"(\n"})", 7989},
      {R"({"application/pdf":[")" + pdf3.substr(0, 8) + R"(",")" + pdf3.substr(8) + R"("]})", 7989},
      {R"({"application/pdf":")" + huge + R"(","image/png":""})",
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [b, want] : cases) {
    EXPECT_EQ(tokens::bundle(*parsed(b).if_object()), want) << b;
  }
}

TEST(Tokens, Cell) {
  const json::Value atts = parsed(R"({"a.png":{"image/png":"x"},"bad":5})");
  const std::tuple<const char*, const json::Object*, const char*> cases[] = {
      {R"({"cell_type":"markdown","source":"hello world"})", nullptr, R"({"source":2})"},
      {R"({"cell_type":"markdown","source":["hello"," world"]})", atts.if_object(),
       R"({"source":2,"attachments":1200})"},
      {R"({"cell_type":"code","source":"x = 10","outputs":[]})", nullptr,
       R"({"source":3,"outputs":0})"},
      {R"({"source":"","outputs":[)"
       R"({"output_type":"stream","text":"\u001b[31mhello\u001b[0m"},)"
       R"({"output_type":"error","ename":"E","evalue":"long words here","traceback":["\u001b[31mhello\u001b[0m"]},)"
       R"({"output_type":"error","traceback":"hello"},)"
       R"({"output_type":"display_data","data":{"text/plain":"hello world","image/png":""}},)"
       R"({"output_type":"execute_result","data":5},7]})",
       nullptr, R"({"source":0,"outputs":1209})"},
      {R"({"source":"hi","outputs":{}})", nullptr, R"({"source":1})"},
      {"3", nullptr, R"({"source":0})"},
  };
  json::Object empty;
  for (const auto& [cell, attachments, want] : cases) {
    EXPECT_EQ(json::to_string(json::Value(tokens::cell(parsed(cell), attachments))), want) << cell;
  }
  EXPECT_EQ(json::to_string(json::Value(tokens::cell(parsed(R"({"source":"a"})"), &empty))),
            R"({"source":1})");
}

}  // namespace
}  // namespace tolvar::test_support
