// Where parsed values keep their texts and members: parts of a document outlive it, parsed
// objects change as built ones do, texts of every length and in every block position read back.
#include "change.hpp"
#include "parse_ok.hpp"

#include <platform/json.hpp>
#include <platform/json_text.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace json = platform::json;

namespace {

using platform::json::testing::parse_ok;

const std::string kLong = "a text too long to be kept inline, so it lives in a block";

TEST(JsonStorage, PartsOfADocumentOutliveIt) {
  const std::string text = R"({")" + kLong + R"(":{"k":")" + kLong +
                           R"(","n":123456789012345678901234567890},)"
                           R"("list":[")" +
                           kLong + R"(","short"],"s":")" + kLong + R"("})";
  json::Value moved_object, copied_list, moved_string;
  json::String key;
  {
    json::Value doc = parse_ok(text);
    moved_object = std::move(*doc.find(kLong));
    copied_list = *doc.find("list");
    moved_string = std::move(*doc.find("s"));
    key = doc.if_object()->begin()->key;
    EXPECT_TRUE(doc.find(kLong)->is_null());  // a value moved from is null
  }
  EXPECT_EQ(key, kLong);
  EXPECT_EQ(json::to_string(moved_object),
            R"({"k":")" + kLong + R"(","n":123456789012345678901234567890})");
  EXPECT_EQ(json::to_string(copied_list), R"([")" + kLong + R"(","short"])");
  EXPECT_EQ(moved_string.as_string(), kLong);

  // Copies made in other threads and dropped there, while the original goes too.
  json::Value doc = parse_ok(text);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = doc] {
      for (int i = 0; i < 100; ++i) {
        json::Value again = copy;
        EXPECT_EQ(again.find("s")->as_string(), kLong);
      }
    });
  doc = json::Value();
  for (auto& t : threads) t.join();
}

TEST(JsonStorage, ParsedObjectsChangeAsBuiltOnes) {
  const std::string k2 = kLong + " 2";
  json::Value v = parse_ok(R"({"a":1,")" + kLong + R"(":2,")" + kLong + R"(":3,"c":{"d":[1,2]}})");
  json::Object& o = *v.if_object();
  ASSERT_EQ(o.size(), 3u);  // the repeated long key kept its place and took the last value
  EXPECT_EQ(*o.find(kLong), json::Value(3));
  json::Object copy = o;
  o.set("a", 10);
  o.set(k2, 4);
  o["e"].push_back("x");
  EXPECT_EQ(o.remove(kLong), json::Value(3));
  EXPECT_EQ(o.remove_ordered("c"), parse_ok(R"({"d":[1,2]})"));
  EXPECT_EQ(json::to_string(o), R"({"a":10,"e":["x"],")" + k2 + R"(":4})");
  EXPECT_EQ(json::to_string(copy), R"({"a":1,")" + kLong + R"(":3,"c":{"d":[1,2]}})");
  copy.clear();
  copy.push_back("z", true);
  EXPECT_EQ(json::to_string(copy), R"({"z":true})");
}

TEST(JsonStorage, TextsOfEveryLengthAndPlaceReadBack) {
  // Lengths around the inline limit, an escape at the start, middle and end of each.
  std::string text = "[";
  std::vector<std::string> want;
  for (std::size_t n = 0; n < 60; ++n) {
    for (std::size_t at : {std::size_t{0}, n / 2, n}) {
      std::string s(n, 'x');
      s.insert(at, n % 2 ? "\n" : "\xc3\xa9");
      want.push_back(s);
    }
  }
  // Texts that fill several blocks, and some longer than a block.
  for (int i = 0; i < 3000; ++i) want.push_back(std::string(100 + i % 400, 'a' + i % 26) + "\"");
  want.push_back(std::string(600000, 'L'));
  want.push_back(std::string(300000, 'M') + "\t" + std::string(300000, 'N'));
  for (std::size_t i = 0; i < want.size(); ++i) {
    text += i ? "," : "";
    json::write_string(text, want[i]);
  }
  text += "]";
  json::Value v = parse_ok(text);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.if_array()->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json::String& s = *v.at(i)->if_string();
    ASSERT_EQ(s, want[i]) << i;
    ASSERT_EQ(s.c_str()[s.size()], '\0') << i;
  }
  EXPECT_EQ(json::to_string(v), text);
}

TEST(JsonStorage, ArraysBehaveAsVectors) {
  // The same steps on a parsed array (elements in the parser's block) and on a built one.
  const std::string text =
      R"([")" + kLong + R"(",1,"b",[2,")" + kLong + R"("],{"k":")" + kLong + R"("}])";
  json::Value parsed = parse_ok(text);
  json::Value built = json::Value::array();
  for (const json::Value& e : *parsed.if_array()) built.push_back(e);
  for (json::Value* v : {&parsed, &built}) {
    json::Array& a = *v->if_array();
    a.insert(a.begin(), a[0]);                        // an element of the array itself
    a.insert(a.end(), a.begin() + 1, a.begin() + 3);  // a range of it
    a.erase(a.begin() + 2, a.begin() + 4);
    a.push_back(a.back());
    a.emplace(a.begin() + 1, "e");
    a.resize(a.size() + 1);
    a.pop_back();
    a.resize(7);
    EXPECT_EQ(a.at(1), json::Value("e"));
    EXPECT_THROW((void)a.at(7), std::out_of_range);
    std::reverse(a.begin(), a.end());
    a.insert(a.begin() + 3, 2, json::Value(true));
    EXPECT_EQ(json::to_string(*v), "[1,\"" + kLong + R"(",{"k":")" + kLong +
                                       R"("},true,true,[2,")" + kLong + R"("],")" + kLong +
                                       R"(","e",")" + kLong + R"("])");
  }
  EXPECT_EQ(parsed, built);
  json::Array copy = *parsed.if_array();
  json::Array assigned;
  assigned.assign(copy.begin() + 1, copy.end());
  assigned.assign(2, assigned[0]);  // an element of the array itself
  EXPECT_EQ(json::Value(assigned), json::Value(json::Array{kLong, kLong}));
  parsed = json::Value();
  EXPECT_EQ(json::Value(std::move(copy)), built);
}

// Parsed documents and deep copies of them (which own everything) take the same random changes
// and stay equal; AddressSanitizer checks that no text or block is released twice or kept.
TEST(JsonStorage, RandomChangesKeepParsedDocumentsSound) {
  std::uint64_t seed = 7;
  auto next = [&seed](unsigned n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(seed >> 33) % n;
  };
  auto text_of = [&](unsigned i) {
    return next(2) ? "t" + std::to_string(i) : kLong + std::to_string(i);
  };
  std::function<json::Value(int)> make = [&](int depth) -> json::Value {
    switch (depth > 3 ? next(3) : next(6)) {
      case 0:
        return json::Value(text_of(next(50)));
      case 1:
        return json::Value(static_cast<int>(next(1000)));
      case 2:
        return json::Value();
      case 3: {
        json::Value a = json::Value::array();
        for (unsigned i = 0, n = next(6); i < n; ++i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        json::Value o = json::Value::object();
        for (unsigned i = 0, n = next(6); i < n; ++i) o[text_of(next(8))] = make(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    json::Value doc = json::Value::array();
    for (unsigned i = 0, n = 1 + next(8); i < n; ++i) doc.push_back(make(0));
    json::Value parsed = parse_ok(json::to_string(doc));
    json::Value owned = parsed;  // a deep copy: texts shared, storage its own
    ASSERT_EQ(parsed, doc);
    std::vector<json::Value> kept_parsed, kept_owned;
    json::Value copied;
    for (unsigned step = 0, steps = next(5); step < steps; ++step) {
      const unsigned pick = next(100000);
      json::testing::change(parsed, pick, kept_parsed);
      json::testing::change(owned, pick, kept_owned);
      ASSERT_EQ(parsed, owned) << round;
      if (step == 1) copied = (*parsed.if_array())[0];
    }
    ASSERT_EQ(kept_parsed, kept_owned) << round;
    if (next(2)) {
      json::Value moved = std::move(parsed);
      parsed = json::Value();
      EXPECT_EQ(moved, owned);
    }
  }
}

TEST(JsonStorage, StringReadsAsStdString) {
  const json::String s(kLong);
  const std::string copy = s;
  std::string appended = "x";
  appended += s;
  EXPECT_EQ(copy, kLong);
  EXPECT_EQ(appended, "x" + kLong);
  EXPECT_EQ(s.find("too"), kLong.find("too"));
  EXPECT_EQ(s.substr(2, 4), "text");
  EXPECT_TRUE(s.starts_with("a text"));
  // Byte order, with NUL bytes, prefixes and texts inline or in blocks alike.
  const std::vector<std::string> ordered = {"",
                                            std::string("\0", 1),
                                            "ab",
                                            std::string("ab\0", 3),
                                            std::string("ab\0", 3) + kLong,
                                            "ab\x01",
                                            "abc",
                                            "abcdefgh",
                                            "abcdefgh" + kLong,
                                            "abcdefgi",
                                            "\xc3\xa9"};
  for (std::size_t i = 0; i < ordered.size(); ++i)
    for (std::size_t j = 0; j < ordered.size(); ++j)
      EXPECT_EQ(json::String(ordered[i]) < json::String(ordered[j]), i < j) << i << " " << j;
  EXPECT_EQ(json::String(std::string(5000, 'q')).size(), 5000u);  // a moved-in buffer
  EXPECT_TRUE(json::String().empty());
}

TEST(JsonStorage, AppendingGrowsInPlaceAndLeavesCopiesAlone) {
  // From inline, from a parsed document's block, from a moved-in buffer; shared or not.
  auto doc = parse_ok(R"({"t":")" + kLong + R"("})");
  json::String parsed = *doc.find("t")->if_string();
  const json::String before = parsed;  // shares the document's block
  std::vector<std::pair<json::String, std::string>> cases = {
      {json::String("ab"), "ab"},
      {parsed, kLong},
      {json::String(std::string(5000, 'q')), std::string(5000, 'q')}};
  for (auto& [text, expected] : cases) {
    const json::String copy = text;
    for (int i = 0; i < 2000; ++i) {
      const std::string piece = std::to_string(i) + "\n";
      json::append(text, piece);
      expected += piece;
    }
    EXPECT_EQ(text.view(), expected);
    EXPECT_NE(copy.view(), text.view());
    json::append(text, text.view().substr(0, 10));  // its own bytes
    expected += expected.substr(0, 10);
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(json::String(expected), text);
  }
  EXPECT_EQ(before.view(), kLong);
  EXPECT_EQ(doc.find("t")->if_string()->view(), kLong);
  // A short result stays inline and compares as one.
  json::String small("a");
  json::append(small, "b");
  EXPECT_EQ(small, json::String("ab"));
  EXPECT_FALSE(small < json::String("ab"));
}

}  // namespace
