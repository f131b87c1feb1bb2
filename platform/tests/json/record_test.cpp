// Typed records: reading from text, values and query strings with the reader's exact texts,
// and writing.
#include <platform/json_record.hpp>
#include <platform/quote.hpp>
#include <platform/unicode.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = platform::json;

namespace rec {

struct OpsBody {
  std::vector<json::Value> ops;
};
TOLVAR_RECORD(OpsBody, "The ops to apply.",
              TOLVAR_FIELD(ops,
                           "The edits, applied in order; an error stops before the remaining ops"))

struct CreateKernelBody {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> cwd;
  std::optional<json::OrderedMap<std::string>> env;
  std::optional<json::OrderedMap<std::string>> appendenv;
  std::optional<std::string> username;
};
TOLVAR_RECORD(CreateKernelBody, "What POST /api/kernels gets or starts; all fields optional.",
              TOLVAR_FIELD(name, "`luau` selects the bundled native kernel."),
              TOLVAR_FIELD(path, "The notebook path to bind"),
              TOLVAR_FIELD(argv, "The kernel command; default nimbrel"),
              TOLVAR_FIELD(cwd, "Working directory"),
              TOLVAR_FIELD(env, "Environment, replacing the gateway's"),
              TOLVAR_FIELD(appendenv, "Environment entries added to the gateway's"),
              TOLVAR_FIELD(username, "Run the kernel as this user, via sudo"))

enum class CellType { code, markdown, raw };
TOLVAR_WORDS(CellType, "The nbformat cell types; anything else is a malformed request.", "code",
             "markdown", "raw")

enum class At { start };
TOLVAR_WORDS(At, "Where an anchorless `add` lands.",
             json::Word("start", "Prepend instead of the default append"))

struct Cell {
  std::optional<std::string> id;
  std::optional<CellType> cell_type;
  std::optional<json::Value> source;
  std::optional<json::Object> metadata;
  std::optional<std::vector<json::Value>> outputs;
  std::optional<std::int64_t> execution_count;
  std::optional<json::Object> attachments;
};
TOLVAR_RECORD(Cell, json::info("One cell in an `add` op.").deny_unknown(),
              TOLVAR_FIELD(id, "Cell id"),
              TOLVAR_FIELD(cell_type, "`code`, `markdown`, or `raw`; default `code`"),
              TOLVAR_FIELD(source, "The source, a string or a list of lines"),
              TOLVAR_FIELD(metadata, "Cell metadata"), TOLVAR_FIELD(outputs, "Code cell outputs"),
              TOLVAR_FIELD(execution_count, "Code cell execution count"),
              TOLVAR_FIELD(attachments, "Cell attachments"))

struct CellsQ {
  std::optional<std::string> fields;
  std::optional<CellType> cell_type;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
};
TOLVAR_RECORD(CellsQ, "The read query.", TOLVAR_FIELD(fields, "Comma-separated cell fields"),
              TOLVAR_FIELD(cell_type, "Keep only cells of this type"),
              TOLVAR_FIELD(limit, "Keep at most this many cells after filtering"),
              TOLVAR_FIELD(offset), TOLVAR_FIELD(ratio))

struct PathQ {
  std::optional<std::string> path;
};
TOLVAR_RECORD(PathQ, "The `path=` filter shared by the kernel and terminal listings.",
              TOLVAR_FIELD(path, "Keep only the entries bound to this notebook path"))

struct PutQ {
  bool overwrite = true;
  bool unique = false;
};
TOLVAR_RECORD(
    PutQ, json::info("").title("The write query."),
    TOLVAR_FIELD(overwrite,
                 json::doc("Whether an existing destination may be overwritten").defaulted()),
    TOLVAR_FIELD(unique, json::doc("Write to the first free name").defaulted()))

struct AttQ {
  std::string cell;
  std::string attid;
};
TOLVAR_RECORD(AttQ, "The attachment address.", TOLVAR_FIELD(cell, "The cell"),
              TOLVAR_FIELD(attid, "The attachment id"))

struct Limits {
  std::uint32_t n = 0;
  std::uint8_t small = 0;
  double d = 0;
  bool flag = false;
};
TOLVAR_RECORD(Limits, "", TOLVAR_FIELD(n), TOLVAR_FIELD(small, json::doc().defaulted()),
              TOLVAR_FIELD(d, json::doc().defaulted()), TOLVAR_FIELD(flag, json::doc().defaulted()))

struct Inner {
  std::string a;
  std::optional<std::int32_t> b;
};
TOLVAR_RECORD(Inner, "", TOLVAR_FIELD(a, "A"), TOLVAR_FIELD(b, json::doc("B").skip_none()))

struct Outer {
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, bool> flags;
  std::string type;
};
TOLVAR_RECORD(Outer, "", TOLVAR_FIELD(inner), TOLVAR_FIELD(list, json::doc().defaulted()),
              TOLVAR_FIELD(flags, json::doc().defaulted()),
              TOLVAR_FIELD(type, json::doc("renamed").rename("kind").defaulted()))

}  // namespace rec

namespace {

template <class T>
std::string text_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (r) return "(no error)";
  return r.error().to_string();
}

template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "(bad test input)";
  auto r = json::read_value<T>(*v);
  if (r) return "(no error)";
  return r.error().to_string();
}

template <class T>
std::string query_error(std::string_view q) {
  auto r = json::read_query<T>(q);
  if (r) return "(no error)";
  return r.error().to_string();
}

struct Case {
  std::string input;
  std::string message;
};

// The quoting the "invalid type: string" texts use is the one shared with the wire's messages.
TEST(JsonRecordText, UnexpectedStringQuotesEveryByte) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"q\" b\\", R"("q\" b\\")"},
      {std::string_view("n\0l", 3), R"("n\0l")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"/ \xc3\xa9 \xff", "\"/ \xc3\xa9 \\xff\""},
      // Non-printable characters beyond ASCII and combining marks show as code points.
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b|e\xcc\x81|\xe6\x97\xa5",
       "\"\\u{85}|\\u{a0}|\\u{200b}|e\\u{301}|\xe6\x97\xa5\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::quoted(c.in), c.want) << c.want;
    EXPECT_EQ(json::detail::unexpected_string(c.in), "string " + std::string(c.want));
  }
}

TEST(JsonRecordText, OpsBodyErrors) {
  const Case cases[] = {
      {"{}", "missing field `ops` at line 1 column 2"},
      {" { } ", "missing field `ops` at line 1 column 4"},
      {"[]", "invalid length 0, expected struct OpsBody with 1 element at line 1 column 2"},
      {R"({"ops":[],"ops":[]})", "duplicate field `ops` at line 1 column 15"},
      {R"({"ops":null})", "invalid type: null, expected a sequence at line 1 column 11"},
      {R"({"ops":5})", "invalid type: integer `5`, expected a sequence at line 1 column 8"},
      {R"({"ops":{}})", "invalid type: map, expected a sequence at line 1 column 7"},
      {R"({"ops":"x\ny"})",
       "invalid type: string \"x\\ny\", expected a sequence at line 1 column 13"},
      {"null", "invalid type: null, expected struct OpsBody at line 1 column 4"},
      {"\"s\"", "invalid type: string \"s\", expected struct OpsBody at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct OpsBody at line 1 column 4"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct OpsBody at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"ops")", "EOF while parsing an object at line 1 column 6"},
      {R"({"ops" [])", "expected `:` at line 1 column 8"},
      {R"({"ops":[]} x)", "trailing characters at line 1 column 12"},
      {R"({"ops":[1,]})", "trailing comma at line 1 column 11"},
      {R"({"ops":[],})", "trailing comma at line 1 column 11"},
      {R"({"ops":[] "x":1})", "expected `,` or `}` at line 1 column 11"},
      {"[[1],2]", "trailing characters at line 1 column 6"},
      {"[[1],]", "trailing comma at line 1 column 6"},
      {"{\n  \"x\": 1\n}", "missing field `ops` at line 3 column 1"},
      {R"({"x":[1,}], "ops":[]})", "expected value at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<rec::OpsBody>(c.input), c.message) << c.input;
}

TEST(JsonRecordText, ReadsObjectsAndArrays) {
  auto a = json::read_text<rec::OpsBody>(R"({"x":{"deep":[1,{"y":null}]},"ops":[{"op":"add"},2]})");
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_EQ(a->ops.size(), 2u);
  EXPECT_EQ(json::to_string(a->ops[0]), R"({"op":"add"})");
  auto b = json::read_text<rec::OpsBody>("[[1.50]]");
  ASSERT_TRUE(b);
  EXPECT_EQ(json::to_string(b->ops[0]), "1.50");

  auto k = json::read_text<rec::CreateKernelBody>(
      R"({"name":null,"path":"nb/a.ipynb","argv":["python","-m"],"env":{"B":"1","A":"2","B":"3"}})");
  ASSERT_TRUE(k) << k.error().to_string();
  EXPECT_FALSE(k->name);
  EXPECT_EQ(k->path, "nb/a.ipynb");
  EXPECT_EQ(k->argv, (std::vector<std::string>{"python", "-m"}));
  ASSERT_TRUE(k->env);
  EXPECT_EQ(*k->env, (json::OrderedMap<std::string>{{"B", "3"}, {"A", "2"}}));
  EXPECT_FALSE(k->appendenv);

  auto o = json::read_text<rec::Outer>(
      R"({"inner":{"a":"x","b":-5},"list":[{"a":"y"},["z",7]],"flags":{"f":true},"kind":"k"})");
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->inner.b, -5);
  ASSERT_EQ(o->list.size(), 2u);
  EXPECT_EQ(o->list[1].a, "z");
  EXPECT_EQ(o->list[1].b, 7);
  EXPECT_TRUE(o->flags.at("f"));
  EXPECT_EQ(o->type, "k");

  auto l = json::read_text<rec::Limits>(R"({"n":4294967295,"d":7})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->n, 4294967295u);
  EXPECT_EQ(l->d, 7.0);
}

TEST(JsonRecordText, AMapKeyMetAgainKeepsItsPlaceAndTakesTheLastValue) {
  // Before and past the number of keys from which they are found through a hash.
  std::string text = R"({"metadata":{)";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k70":"again","k3":"last"}})";
  auto c = json::read_text<rec::Cell>(text);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->metadata);
  const json::Object& m = *c->metadata;
  ASSERT_EQ(m.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(m[i].key, "k" + std::to_string(i));
  EXPECT_EQ(m[3].value, json::Value("last"));
  EXPECT_EQ(m[70].value, json::Value("again"));
  EXPECT_EQ(m[99].value, json::Value(99));
}

// A map read in order is as long as its request allows: each key is placed by hash, read and
// written, however many there are.
TEST(JsonRecordText, AnOrderedMapOfManyKeysIsReadAndWrittenInOnePass) {
  constexpr int n = 200000;
  std::string text = R"({"env":{)";
  for (int i = n; i-- > 0;) text += "\"K" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  text += R"("K7":"again","K199998":"last"}})";
  auto k = json::read_text<rec::CreateKernelBody>(text);
  ASSERT_TRUE(k) << k.error().to_string();
  ASSERT_TRUE(k->env);
  ASSERT_EQ(k->env->size(), std::size_t{n});
  EXPECT_EQ((*k->env)[0], (std::pair<std::string, std::string>("K199999", "199999")));
  EXPECT_EQ((*k->env)[1], (std::pair<std::string, std::string>("K199998", "last")));
  EXPECT_EQ((*k->env)[n - 8], (std::pair<std::string, std::string>("K7", "again")));

  // Written back in the order read; a key held twice once, in its first place, with its last
  // value.
  k->env->emplace_back("K0", "twice");
  const json::Value v = json::to_value(*k);
  const json::Object& env = *v.find("env")->if_object();
  ASSERT_EQ(env.size(), std::size_t{n});
  EXPECT_EQ(env[0].key, "K199999");
  EXPECT_EQ(env[n - 1].key, "K0");
  EXPECT_EQ(env[n - 1].value, json::Value("twice"));
}

TEST(JsonRecordText, LongStringsWithEscapesReadAsShortOnes) {
  // A long string is decoded in one go from its first escape past 64 KiB: the text and the
  // faults must come out as they do for a short one, the faults' columns shifted by the length.
  const std::string escapes = R"(\"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00)";
  const std::string decoded = "\"q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80";
  const std::size_t n = 70'000;
  auto read = [](const std::string& text) {
    return json::read_text<rec::CreateKernelBody>(R"({"path":")" + text + "\"}");
  };
  for (std::size_t lead : {std::size_t{1}, n}) {
    auto r = read(std::string(lead, 'a') + escapes + "b" + escapes + "\xc3\xa9");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->path, std::string(lead, 'a') + decoded + "b" + decoded + "\xc3\xa9");
  }
  const std::string faults[] = {R"(\x)",      "\x01", R"(\u12zz)", R"(\udc00)",
                                R"(\ud800x)", "\xff", R"(\)"};
  for (const std::string& fault : faults) {
    auto short_one = read("a\\n" + fault);
    auto long_one = read(std::string(n, 'a') + "\\n" + fault);
    ASSERT_FALSE(short_one) << platform::quoted(fault);
    ASSERT_FALSE(long_one) << platform::quoted(fault);
    EXPECT_EQ(long_one.error().code(), short_one.error().code()) << platform::quoted(fault);
    EXPECT_EQ(long_one.error().column(), short_one.error().column() + n - 1)
        << platform::quoted(fault);
  }
  // Past the decoder's 1 MiB step, with an escape astride the step's end.
  std::string raw(n, 'a'), want(n, 'a');
  for (int i = 0; i < 200'000; ++i) {
    raw += i % 2 == 0 ? R"(\u00e9)" : R"(\ud83d\ude00)";
    want += i % 2 == 0 ? "\xc3\xa9" : "\xf0\x9f\x98\x80";
  }
  auto many = read(raw);
  ASSERT_TRUE(many) << many.error().to_string();
  EXPECT_TRUE(many->path == want);
  // Not closed at all.
  auto open = json::read_text<rec::CreateKernelBody>(R"({"path":")" + std::string(n, 'a') + "\\n");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code(), json::ErrorCode::eof_string);
}

TEST(JsonRecordText, MemberErrors) {
  const Case kernel[] = {
      {R"({"argv":"python"})",
       "invalid type: string \"python\", expected a sequence at line 1 column 16"},
      {R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"env":[]})", "invalid type: sequence, expected a map at line 1 column 7"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":nul})", "expected ident at line 1 column 12"},
      {"[]",
       "invalid length 0, expected struct CreateKernelBody with 7 elements at line 1 column 2"},
  };
  for (const Case& c : kernel)
    EXPECT_EQ(text_error<rec::CreateKernelBody>(c.input), c.message) << c.input;

  const Case cell[] = {
      {R"({"cell_type":"x"})",
       "unknown variant `x`, expected one of `code`, `markdown`, `raw` at line 1 column 16"},
      {R"({"cell_type":5})", "expected value at line 1 column 14"},
      {R"({"id":"a","bogus":1})",
       "unknown field `bogus`, expected one of `id`, `cell_type`, `source`, `metadata`, "
       "`outputs`, `execution_count`, `attachments` at line 1 column 17"},
      {R"({"execution_count":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 22"},
      {R"({"execution_count":"1"})",
       "invalid type: string \"1\", expected i64 at line 1 column 22"},
      {R"({"metadata":[]})", "invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"outputs":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
  };
  for (const Case& c : cell) EXPECT_EQ(text_error<rec::Cell>(c.input), c.message) << c.input;

  const Case limits[] = {
      {R"({"n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"n":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"n":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"n":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {R"({"n":123456789012345678901234567890})",
       "invalid type: floating point `1.2345678901234568e29`, expected u32 at line 1 column 35"},
      {R"({"n":1,"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {R"({"n":1,"d":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 14"},
      {R"({"n":1,"d":1e999})", "number out of range at line 1 column 16"},
      {R"({"n":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {R"({"n":1,"flag":nope})", "expected ident at line 1 column 16"},
  };
  for (const Case& c : limits) EXPECT_EQ(text_error<rec::Limits>(c.input), c.message) << c.input;

  const Case outer[] = {
      {R"({"inner":{}})", "missing field `a` at line 1 column 11"},
      {R"({"inner":{"a":"x"},"list":[{"a":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 33"},
      {R"({"inner":{"a":"x"},"list":[[]]})",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 29"},
      {R"({"inner":{"a":"x"},"flags":{"f":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {R"({"inner":{"a":"x"},"type":5})", "(no error)"},  // the JSON name is "kind"
  };
  for (const Case& c : outer) EXPECT_EQ(text_error<rec::Outer>(c.input), c.message) << c.input;
}

TEST(JsonRecordText, WordsAndNesting) {
  auto c = json::read_text<rec::Cell>(R"({"cell_type":{"raw":null},"source":["a"],"id":null})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->cell_type, rec::CellType::raw);
  EXPECT_FALSE(c->id);
  EXPECT_EQ(json::to_string(*c->source), R"(["a"])");
  EXPECT_EQ(text_error<rec::At>(R"("end")"),
            "unknown variant `end`, expected `start` at line 1 column 5");
  EXPECT_EQ(json::read_text<std::vector<rec::CellType>>(R"(["code","raw"])")->size(), 2u);

  std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_EQ(text_error<rec::OpsBody>("{\"ops\":" + deep + "}"),
            "recursion limit exceeded at line 1 column 519");
}

TEST(JsonRecordValue, ErrorsHaveNoPosition) {
  const Case ops[] = {
      {"[]", "invalid length 0, expected struct OpsBody with 1 element"},
      {"[[1],2]", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct OpsBody"},
      {"{}", "missing field `ops`"},
      {R"({"ops":{"a":1}})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : ops) EXPECT_EQ(value_error<rec::OpsBody>(c.input), c.message) << c.input;
  const Case cell[] = {
      {R"({"bogus":1})",
       "unknown field `bogus`, expected one of `id`, `cell_type`, `source`, `metadata`, "
       "`outputs`, `execution_count`, `attachments`"},
      {R"({"cell_type":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"cell_type":"py"})", "unknown variant `py`, expected one of `code`, `markdown`, `raw`"},
      {R"({"execution_count":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"metadata":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"id":"a","metadata":{"k":[1,{"z":2}]},"execution_count":-3})", "(no error)"},
  };
  for (const Case& c : cell) EXPECT_EQ(value_error<rec::Cell>(c.input), c.message) << c.input;

  auto v = json::parse(R"({"inner":["q",null],"list":[]})");
  auto o = json::read_value<rec::Outer>(*v);
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->inner.a, "q");
  EXPECT_FALSE(o->inner.b);
}

TEST(JsonRecordQuery, ReadsMembers) {
  auto p = json::read_query<rec::PathQ>("path=nb%2Fa.ipynb");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "nb/a.ipynb");
  EXPECT_EQ(json::read_query<rec::PathQ>("path=")->path, "");
  EXPECT_FALSE(json::read_query<rec::PathQ>("")->path);
  EXPECT_FALSE(json::read_query<rec::PathQ>("token=s3cret&other")->path);
  EXPECT_EQ(json::read_query<rec::PathQ>("&&path=a+b%20c&&")->path, "a b c");

  auto q = json::read_query<rec::CellsQ>("limit=%2B5&cell_type=markdown&offset=-9&ratio=.5&fields");
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(q->limit, 5u);
  EXPECT_EQ(q->cell_type, rec::CellType::markdown);
  EXPECT_EQ(q->offset, -9);
  EXPECT_EQ(q->ratio, 0.5);
  EXPECT_EQ(q->fields, "");

  auto put = json::read_query<rec::PutQ>("unique=true");
  ASSERT_TRUE(put);
  EXPECT_TRUE(put->overwrite);  // default kept
  EXPECT_TRUE(put->unique);
}

TEST(JsonRecordQuery, Errors) {
  const std::string prefix = "Failed to deserialize query string: ";
  EXPECT_EQ(query_error<rec::PathQ>("path=a&path=b"), prefix + "duplicate field `path`");
  EXPECT_EQ(query_error<rec::PathQ>("x=1&x=2"), "(no error)");  // unknown keys may repeat
  const Case cells[] = {
      {"limit=abc", "limit: invalid digit found in string"},
      {"limit=", "limit: cannot parse integer from empty string"},
      {"limit=4294967296", "limit: number too large to fit in target type"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=+", "limit: invalid digit found in string"},
      {"limit=1%202", "limit: invalid digit found in string"},
      {"offset=-9223372036854775809", "offset: number too small to fit in target type"},
      {"offset=9223372036854775808", "offset: number too large to fit in target type"},
      {"cell_type=py",
       "cell_type: unknown variant `py`, expected one of `code`, `markdown`, `raw`"},
      {"ratio=", "ratio: cannot parse float from empty string"},
      {"ratio=1.2.3", "ratio: invalid float literal"},
  };
  for (const Case& c : cells)
    EXPECT_EQ(query_error<rec::CellsQ>(c.input), prefix + c.message) << c.input;
  EXPECT_EQ(query_error<rec::PutQ>("overwrite=yes"),
            prefix + "overwrite: provided string was not `true` or `false`");
  EXPECT_EQ(query_error<rec::PutQ>("overwrite=True"),
            prefix + "overwrite: provided string was not `true` or `false`");
  EXPECT_EQ(query_error<rec::AttQ>("cell=a"), prefix + "missing field `attid`");
  EXPECT_EQ(query_error<rec::AttQ>("attid=a&cell=b"), "(no error)");
  EXPECT_EQ(query_error<rec::Cell>("id=a&zz=1"),
            prefix +
                "unknown field `zz`, expected one of `id`, `cell_type`, `source`, `metadata`, "
                "`outputs`, `execution_count`, `attachments`");
  EXPECT_EQ(query_error<rec::Cell>("metadata=x"),
            prefix + "metadata: invalid type: string \"x\", expected a map");
}

TEST(JsonRecordQuery, FormDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(json::parse_form_urlencoded("a=1&&b&=x&c=d=e&%41+%42=%zz%4"),
            (Pairs{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "d=e"}, {"A B", "%zz%4"}}));
  EXPECT_EQ(json::parse_form_urlencoded("q=%C3%A9%FF%E2%82"),
            (Pairs{{"q", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"}}));
  EXPECT_EQ(json::parse_form_urlencoded("q=%2B+"), (Pairs{{"q", "+ "}}));
  EXPECT_TRUE(json::parse_form_urlencoded("").empty());
  // One replacement character per maximal ill-formed subpart.
  EXPECT_EQ(platform::unicode::utf8_lossy("a\xF0\x9F\x98"
                                          "b\xC0\xAF"
                                          "c\xED\xA0\x80"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonRecordWrite, MembersInOrder) {
  rec::CreateKernelBody k;
  k.path = "a.ipynb";
  k.env = json::OrderedMap<std::string>{{"Z", "1"}, {"A", "2"}};
  EXPECT_EQ(json::to_string(json::to_value(k)),
            R"({"name":null,"path":"a.ipynb","argv":null,"cwd":null,"env":{"Z":"1","A":"2"},)"
            R"("appendenv":null,"username":null})");
  rec::Outer o;
  o.inner.a = "x";
  o.list.push_back(rec::Inner{"y", 3});
  o.flags["b"] = true;
  o.type = "t";
  EXPECT_EQ(json::to_string(json::to_value(o)),
            R"({"inner":{"a":"x"},"list":[{"a":"y","b":3}],"flags":{"b":true},"kind":"t"})");
  rec::Cell c;
  c.cell_type = rec::CellType::markdown;
  c.execution_count = -1;
  json::Value v = json::to_value(c);
  EXPECT_EQ(*v.find("cell_type")->as_string(), "markdown");
  // What is written reads back.
  auto back = json::read_value<rec::Cell>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->execution_count, -1);
  rec::Limits l;
  l.d = 2;
  EXPECT_EQ(json::to_string(json::to_value(l)), R"({"n":0,"small":0,"d":2.0,"flag":false})");
}

}  // namespace
