// Members a record does not know are skipped without being built, yet checked exactly as the
// parser checks them: the same errors at the same places.
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include <gtest/gtest.h>

#include <string>

namespace json = platform::json;

namespace skiprec {

struct Known {
  int known = 0;
};
TOLVAR_RECORD(Known, "One known member.", TOLVAR_FIELD(known, "The one member read"))

}  // namespace skiprec

namespace {

TEST(SkipUnknown, ChecksAsTheParserDoes) {
  // Each text stands as the value of an unknown member, before and after the known one.
  const std::string values[] = {
      "null", "true", "false", "0", "-1.5e300", R"("text with \"escapes\" \u00e9 \ud83d\ude00")",
      "[]", "{}", R"([1, [2, {"a": [3, null]}], "x", {"b": {}}])",
      R"({"a": 1, "a": 2, "nested": {"k": [true, false]}})", " \n\t[ 1 ,2 ] ",
      // Faults, each where the parser puts it.
      "", "nul", "tru", "-", "01", "1.", "[1,]", "[1 2]", "[,1]", "[1,", "[", "{", R"({"a" 1})",
      R"({"a":1,})", R"({"a":1 "b":2})", "{1:2}", R"({"a":})", R"("unterminated)",
      "\"bad \\x escape\"", "\"control \x01 char\"", "\"lone \\ud800 surrogate\"",
      "\"invalid \xff utf-8\"", "\"split \xc3\\n\xa9 by an escape\"", "\"cut \xc3\"",
      "{\"\xff\": 1}", "\"\xc3\xa9 whole\"", "@",
      std::string(600, '[') + std::string(600, ']'),  // deeper than the nesting limit
  };
  for (const auto& v : values) {
    for (const std::string& doc :
         {R"({"other": )" + v + R"(, "known": 7})", R"({"known": 7, "other": )" + v + "}"}) {
      SCOPED_TRACE(doc);
      auto parsed = json::parse(doc);
      auto read = json::read_text<skiprec::Known>(doc);
      ASSERT_EQ(parsed.has_value(), read.has_value())
          << (read ? parsed.error().to_string() : read.error().to_string());
      if (read) {
        EXPECT_EQ(read->known, 7);
      } else {
        EXPECT_EQ(read.error().code(), parsed.error().code());
        EXPECT_EQ(read.error().to_string(), parsed.error().to_string());
      }
    }
  }
}

TEST(SkipUnknown, AHugeUnknownMemberIsRead) {
  std::string doc = R"({"junk": [)";
  for (int i = 0; i < 200000; ++i) doc += i == 0 ? "0" : ",1234567";
  doc += R"(], "known": 3})";
  auto read = json::read_text<skiprec::Known>(doc);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->known, 3);
}

}  // namespace
