// Signatures checked against Debian's jupyter_client.session.Session, run through
// /usr/bin/python3: frames it signs decode here, frames encoded here deserialize there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velkin/wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using velkin::wire::Frames;
using velkin::wire::Session;
using velkin::wire::WireError;

constexpr const char* python = "/usr/bin/python3";
constexpr std::string_view key = "5ec2e7-key-\xc3\xa9";  // not ASCII-only: the key is bytes

constexpr std::string_view script = R"PY(
import binascii, json, sys
from jupyter_client.session import Session

mode, key = sys.argv[1], binascii.unhexlify(sys.argv[2])
if mode == "gen":
    s = Session(key=key, username="py")
    parent = s.msg("execute_request", content={"code": "print(1)"})
    m = s.msg("stream", content={"name": "stdout", "text": "h\u00e9llo\n", "n": 1.5},
              parent=parent, metadata={"cellId": "c1"})
    frames = s.serialize(m, ident=[b"id-1", b"id-2"]) + [b"\x00\x01\xffbuf"]
    for f in frames:
        print(f.hex() if f else "-")
elif mode == "check":
    frames = [b"" if l.strip() == "-" else binascii.unhexlify(l.strip())
              for l in open(sys.argv[3]) if l.strip()]
    s = Session(key=key, username="py")
    idents, rest = s.feed_identities(frames)
    m = s.deserialize(rest)
    out = {
        "idents": [i.hex() for i in idents],
        "msg_type": m["msg_type"],
        "username": m["header"]["username"],
        "session": m["header"]["session"],
        # Parsed into a datetime when jupyter_client's pattern takes it (up to 6 fraction digits).
        "date": str(m["header"]["date"]),
        "parent_msg_id": m["parent_header"].get("msg_id"),
        "metadata": m["metadata"],
        "content": m["content"],
        "buffers": [bytes(b).hex() for b in m["buffers"]],
    }
    print(json.dumps(out, sort_keys=True))
    for label, other in (("replay", s), ("wrong key", Session(key=b"other", username="py"))):
        try:
            other.deserialize(list(rest))
            print(label + ": accepted")
        except ValueError as e:
            print(label + ": " + str(e).split(":")[0])
)PY";

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

class JupyterClientInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (access(python, X_OK) != 0) GTEST_SKIP() << python << " is missing";
    std::string tmpl = (fs::path(testing::TempDir()) / "velkin-interop-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "session.py") << script;
    if (run("import", "").find("ok") == std::string::npos)
      GTEST_SKIP() << "jupyter_client is not importable by " << python;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the script in `mode` and returns its standard output.
  std::string run(std::string_view mode, std::string_view extra) {
    std::string cmd;
    if (mode == "import")
      cmd = fmt::format("{} -c 'import jupyter_client.session; print(\"ok\")' 2>&1", python);
    else
      cmd = fmt::format("{} {} {} {} {} 2>&1", python, (dir_ / "session.py").string(), mode,
                        hex(key), extra);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(JupyterClientInterop, FramesSignedByJupyterClientDecodeHere) {
  std::string out = run("gen", "");
  Frames frames;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    frames.push_back(pellum::Bytes::copy(line == "-" ? std::string() : unhex(line)));
  }
  ASSERT_EQ(frames.size(), 9u) << out;

  Session s(key, "tolvar");
  auto m = s.decode(frames);
  ASSERT_TRUE(m.has_value()) << m.error().message() << "\n" << out;
  EXPECT_EQ(m->identities[0], "id-1");
  EXPECT_EQ(m->identities[1], "id-2");
  EXPECT_EQ(m->msg_type(), "stream");
  EXPECT_EQ(*m->header.find("username"), json::Value("py"));
  EXPECT_EQ(*m->parent_header.find("msg_type"), json::Value("execute_request"));
  EXPECT_EQ(*m->metadata.find("cellId"), json::Value("c1"));
  EXPECT_EQ(*m->content.find("text"), json::Value("h\xc3\xa9llo\n"));
  EXPECT_EQ(m->content.find("n")->if_number()->text(), "1.5");
  ASSERT_EQ(m->buffers.size(), 1u);
  EXPECT_EQ(m->buffers[0], std::string_view("\x00\x01\xff"
                                            "buf",
                                            6));

  EXPECT_EQ(s.decode(frames).error(), WireError(WireError::Kind::DuplicateSignature));
  EXPECT_EQ(Session("other", "tolvar").decode(frames).error(),
            WireError(WireError::Kind::BadSignature));
}

TEST_F(JupyterClientInterop, FramesEncodedHereDeserializeInJupyterClient) {
  Session s(key, "tolvar");
  velkin::wire::Message parent = s.message("execute_request", json::Object{{"code", "1"}});
  velkin::wire::Message m =
      s.message("display_data",
                json::Object{{"data", json::Object{{"text/plain", "caf\xc3\xa9 \"q\"\n"}}},
                             {"metadata", json::Object{}},
                             {"n", json::Number::from_text("1.50").value()}},
                &parent);
  m.metadata.set("cellId", "c9");
  m.identities.push_back(pellum::Bytes::copy("route-1"));
  m.buffers.push_back(pellum::Bytes::copy(std::string_view("\x00\xfe", 2)));
  Frames frames = s.encode(m).value();

  std::string path = (dir_ / "frames.hex").string();
  {
    std::ofstream f(path);
    for (const auto& fr : frames) f << (fr.empty() ? "-" : hex(fr.view())) << "\n";
  }
  std::string out = run("check", path);
  std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  auto got = json::parse(out.substr(0, nl));
  ASSERT_TRUE(got.has_value()) << out;
  EXPECT_EQ(*got->find("msg_type"), json::Value("display_data"));
  EXPECT_EQ(*got->find("username"), json::Value("tolvar"));
  EXPECT_EQ(*got->find("session"), json::Value(s.session_id()));
  EXPECT_EQ(*got->find("parent_msg_id"), *parent.header.find("msg_id"));
  EXPECT_EQ(*got->find("metadata"), json::Value(m.metadata));
  EXPECT_EQ(*got->find("content"), m.content);
  EXPECT_EQ(*got->find("idents"), json::Value(json::Array{json::Value(hex("route-1"))}));
  EXPECT_EQ(*got->find("buffers"), json::Value(json::Array{json::Value("00fe")}));
  // Our date reads as the same instant there.
  std::string date(*m.header.find("date")->as_string());
  std::string parsed(*got->find("date")->as_string());
  EXPECT_EQ(parsed.substr(0, 10) + "T" + parsed.substr(11, 8), date.substr(0, 19))
      << parsed << " vs " << date;

  EXPECT_THAT(out, testing::HasSubstr("replay: Duplicate Signature"));
  EXPECT_THAT(out, testing::HasSubstr("wrong key: Invalid Signature"));
}

}  // namespace
