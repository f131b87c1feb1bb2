// What a big request body costs through the route table: a typed body reader skips a member
// it does not know without building it, and a route still to come does not read its body.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "api/router.hpp"
#include "support/live_server.hpp"
#include "support/memory.hpp"
#include "support/program.hpp"
#include "support/scratch.hpp"

namespace tolvar_body_memory {

using namespace tolvar;
namespace support = tolvar::test_support;
namespace asio = boost::asio;

struct NamedBody {
  std::optional<std::string> name;
};
TOLVAR_RECORD(NamedBody, "One optional member.", TOLVAR_FIELD(name, "A name"))

asio::awaitable<http::Response> named(api::Call&, api::Body<NamedBody> body) {
  co_return api::err(200, body->name.value_or("-"));
}

class BodyMemory : public support::LiveServerTest {
 protected:
  void TearDown() override {
    stop_server([] {});
  }
};

TEST_F(BodyMemory, AnUnknownMemberCostsLittleMoreThanTheBody) {
  if (!support::in_measuring_child()) {
    EXPECT_TRUE(support::measured_in_child());
    return;
  }
  api::Routes routes;
  routes.add({.method = "POST", .path = "/json", .handler = api::endpoint(named), .name = "t::n"});
  routes.add({.method = "POST",
              .path = "/later",
              .handler = api::endpoint(&api::pending<api::Body<NamedBody>>),
              .name = "t::later"});
  auto table = router::Table::build(routes);
  ASSERT_TRUE(table);
  start_server(router::router(*table, support::state_with("/nonexistent")));

  // About 32 MiB under a member no record knows (8 million numbers, or one long text), then a
  // known member of the wrong type, so that the reader refuses the body once it skipped the rest.
  auto dir = support::scratch_dir("body-memory");
  auto numbers = dir / "numbers.json";
  auto text = dir / "text.json";
  {
    std::ofstream out(numbers);
    out << R"({"junk": [0)";
    for (int i = 0; i < 8'000'000; ++i) out << ",123";
    out << R"(], "name": 5})";
  }
  {
    std::ofstream out(text);
    out << R"({"junk": ")" << std::string(32'000'000, 'x') << R"(", "name": 5})";
  }
  constexpr std::size_t mib = 1024 * 1024;
  struct Case {
    const std::filesystem::path* body;
    const char* target;
    int status;
    std::size_t bound;
  };
  for (const Case& c : {Case{&text, "/json", 400, 64 * mib}, Case{&numbers, "/json", 400, 64 * mib},
                        Case{&numbers, "/later", 501, 64 * mib}}) {
    int status = 0;
    auto growth = support::peak_growth([&] {
      std::string command =
          "curl -s --max-time 120 -o /dev/null -w '%{http_code}' --http1.1 "
          "--data-binary @" +
          c.body->native() + " http://127.0.0.1:" + std::to_string(port_) + c.target;
      FILE* pipe = ::popen(command.c_str(), "r");
      if (std::fscanf(pipe, "%d", &status) != 1) status = -1;
      ::pclose(pipe);
    });
    EXPECT_EQ(status, c.status) << *c.body << " " << c.target;
    EXPECT_LT(growth, c.bound) << *c.body << " " << c.target;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace tolvar_body_memory
