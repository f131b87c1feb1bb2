#include "files/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/http_test_support.hpp"
#include "support/program.hpp"
#include "support/test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using tolvar::test_support::FakeIo;
using tolvar::test_support::make_request;
using tolvar::test_support::run;
using tolvar::test_support::write_file;

// What the answer sends: its body, or the bytes of its file.
std::string sent(const http::Response& r) {
  if (!r.file) return r.body;
  std::string out(r.file->size, '\0');
  EXPECT_EQ(::pread(r.file->fd.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// root/ is served; outside/ lies beside it.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvar-static-XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "bare");
    fs::create_directories(base_ / "outside");
    write_file(root_ / "index.html", "<h1>root</h1>");
    write_file(root_ / "notes.txt", "hello notes");
    write_file(root_ / "with space.txt", "spaced");
    write_file(root_ / "data.BIN", std::string("\0\1\2", 3));
    write_file(root_ / "sub" / "index.html", "<h1>sub</h1>");
    write_file(root_ / "sub" / "nb.ipynb", "{}");
    write_file(base_ / "outside" / "secret.txt", "secret");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "leak.txt");
    fs::create_directory_symlink(base_ / "outside", root_ / "leakdir");
    fs::create_symlink("notes.txt", root_ / "alias.txt");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    handler_ = tolvar::test_support::program_router(tolvar::test_support::state_with(root_));
  }
  void TearDown() override { fs::remove_all(base_); }

  http::Response get(std::string target, std::string method = "GET") {
    FakeIo io;
    auto req = make_request(std::move(method), std::move(target), io);
    return run(handler_(req));
  }

  fs::path base_, root_;
  http::Handler handler_;
};

TEST_F(StaticFiles, ServesFilesAndIndexPages) {
  struct Row {
    const char* target;
    unsigned status;
    const char* body;
    const char* type;  // nullptr: no content type
  };
  const Row rows[] = {
      {"/files", 200, "<h1>root</h1>", "text/html"},
      {"/files/", 200, "<h1>root</h1>", "text/html"},
      {"/files/notes.txt", 200, "hello notes", "text/plain"},
      {"/files//notes.txt", 200, "hello notes", "text/plain"},
      {"/files/./notes.txt", 200, "hello notes", "text/plain"},
      {"/files/with%20space.txt", 200, "spaced", "text/plain"},
      {"/files/alias.txt", 200, "hello notes", "text/plain"},
      {"/files/sub/", 200, "<h1>sub</h1>", "text/html"},
      {"/files/sub/nb.ipynb", 200, "{}", "application/x-ipynb+json"},
      {"/files/sub%2Fnb.ipynb", 200, "{}", "application/x-ipynb+json"},
      {"/files/notes.txt?x=1", 200, "hello notes", "text/plain"},
      // Refused or missing: all empty 404s.
      {"/files/a/../notes.txt", 404, "", nullptr},
      {"/files/..", 404, "", nullptr},
      {"/files/%2e%2e/outside/secret.txt", 404, "", nullptr},
      {"/files/sub%2F..%2Fnotes.txt", 404, "", nullptr},
      {"/files/missing.txt", 404, "", nullptr},
      {"/files/bare/", 404, "", nullptr},
      {"/files/bare", 404, "", nullptr},
      {"/files/leak.txt", 404, "", nullptr},
      {"/files/leakdir/secret.txt", 404, "", nullptr},
      {"/files/pipe", 404, "", nullptr},
      {"/files/notes.txt%00.png", 404, "", nullptr},
      {"/files/notes.txt/", 404, "", nullptr},
  };
  for (const auto& r : rows) {
    auto resp = get(r.target);
    EXPECT_EQ(resp.status, r.status) << r.target;
    EXPECT_EQ(sent(resp), r.body) << r.target;
    if (r.type) {
      EXPECT_EQ(resp.headers.get("content-type"), r.type) << r.target;
    }
    // Whatever the answer, a page of the tree runs sandboxed, as the type it is given.
    EXPECT_EQ(resp.headers.get("content-security-policy"), "sandbox allow-scripts") << r.target;
    EXPECT_EQ(resp.headers.get("x-content-type-options"), "nosniff") << r.target;
  }
  auto bin = get("/files/data.BIN");
  EXPECT_EQ(sent(bin), std::string("\0\1\2", 3));
  EXPECT_EQ(bin.headers.get("content-type"), "application/octet-stream");
}

TEST_F(StaticFiles, LinksAreFollowedOnlyWhereTheyStayInside) {
  const fs::path secret = base_ / "outside" / "secret.txt";
  fs::create_symlink(root_ / "notes.txt", root_ / "abs-inside.txt");
  fs::create_symlink("../notes.txt", root_ / "sub" / "up.txt");
  fs::create_symlink("../outside/secret.txt", root_ / "escape.txt");
  fs::create_symlink("escape.txt", root_ / "chain.txt");
  fs::create_symlink("loop", root_ / "loop");
  fs::create_directory_symlink("sub", root_ / "subalias");
  fs::create_directory_symlink("../outside", root_ / "outrel");
  fs::create_directory_symlink("/proc/self/root", root_ / "procroot");
  fs::create_symlink("/proc/self/root" + secret.native(), root_ / "magic.txt");
  fs::create_directories(root_ / "leaky");
  fs::create_symlink(secret, root_ / "leaky" / "index.html");
  fs::create_directories(root_ / "absidx");
  fs::create_symlink(root_ / "index.html", root_ / "absidx" / "index.html");
  struct Row {
    std::string target;
    unsigned status;
    const char* body;
  };
  const Row rows[] = {
      {"/files/abs-inside.txt", 200, "hello notes"},
      {"/files/sub/up.txt", 200, "hello notes"},
      {"/files/subalias/nb.ipynb", 200, "{}"},
      {"/files/subalias/", 200, "<h1>sub</h1>"},
      {"/files/subalias", 307, ""},
      {"/files/absidx/", 200, "<h1>root</h1>"},
      {"/files/escape.txt", 404, ""},
      {"/files/chain.txt", 404, ""},
      {"/files/loop", 404, ""},
      {"/files/outrel/secret.txt", 404, ""},
      {"/files/procroot" + secret.native(), 404, ""},
      {"/files/magic.txt", 404, ""},
      {"/files/leaky/", 404, ""},
      {"/files/leaky", 404, ""},
      {"/files/sub/up.txt/", 404, ""},
  };
  for (const auto& r : rows) {
    auto resp = get(r.target);
    EXPECT_EQ(resp.status, r.status) << r.target;
    EXPECT_EQ(sent(resp), r.body) << r.target;
  }
}

TEST_F(StaticFiles, TheRootIsFoundThroughItsPathAsGiven) {
  // Served through a link to it: links inside still may not lead out.
  fs::create_directory_symlink(root_, base_ / "via-link");
  http::Handler via =
      tolvar::test_support::program_router(tolvar::test_support::state_with(base_ / "via-link"));
  for (int i = 0; i < 2; ++i) {
    FakeIo io;
    auto ok = make_request("GET", "/files/notes.txt", io);
    EXPECT_EQ(sent(run(via(ok))), "hello notes");
    auto leak = make_request("GET", "/files/leak.txt", io);
    EXPECT_EQ(run(via(leak)).status, 404u);
  }
  // A root removed and made anew at the same path is served as it is now.
  EXPECT_EQ(sent(get("/files/notes.txt")), "hello notes");
  fs::remove_all(root_);
  fs::create_directories(root_);
  write_file(root_ / "notes.txt", "new notes");
  EXPECT_EQ(sent(get("/files/notes.txt")), "new notes");
  EXPECT_EQ(get("/files/leak.txt").status, 404u);
}

TEST_F(StaticFiles, FolderWithoutSlashIsRedirected) {
  auto r = get("/files/sub");
  EXPECT_EQ(r.status, 307u);
  EXPECT_EQ(r.headers.get("location"), "/files/sub/");
  EXPECT_EQ(get("/files/sub?token=t&a=b").headers.get("location"), "/files/sub/?token=t&a=b");
}

TEST_F(StaticFiles, RootWithoutIndexIsEmpty404) {
  fs::remove(root_ / "index.html");
  for (const char* t : {"/files", "/files/"}) {
    auto r = get(t);
    EXPECT_EQ(r.status, 404u) << t;
    EXPECT_EQ(r.body, "") << t;
  }
}

TEST_F(StaticFiles, AnswersStreamTheOpenFile) {
  // The answer holds the open file, not its bytes: the server sends its size as the length
  // (to HEAD as well) and reads it in pieces as the client takes them.
  for (const char* method : {"GET", "HEAD"}) {
    auto r = get("/files/notes.txt", method);
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.body, "") << method;
    ASSERT_TRUE(r.file) << method;
    EXPECT_EQ(r.file->size, 11u) << method;
    EXPECT_EQ(r.headers.get("content-type"), "text/plain") << method;
  }
  auto idx = get("/files/", "HEAD");
  ASSERT_TRUE(idx.file);
  EXPECT_EQ(idx.file->size, 13u);
  EXPECT_EQ(get("/files/missing", "HEAD").status, 404u);
}

TEST(ContentType, ByExtension) {
  struct Row {
    const char* name;
    const char* type;
  };
  const Row rows[] = {
      {"a.html", "text/html"},
      {"A.HTML", "text/html"},
      {"x.css", "text/css"},
      {"app.js", "text/javascript"},
      {"d.json", "application/json"},
      {"n.ipynb", "application/x-ipynb+json"},
      {"i.png", "image/png"},
      {"i.JPG", "image/jpeg"},
      {"i.svg", "image/svg+xml"},
      {"p.pdf", "application/pdf"},
      {"m.wasm", "application/wasm"},
      {"t.md", "text/markdown"},
      {"a.tar.gz", "application/gzip"},
      {"noext", "application/octet-stream"},
      {"dot.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& r : rows) EXPECT_EQ(static_files::content_type(r.name), r.type) << r.name;
}

}  // namespace
