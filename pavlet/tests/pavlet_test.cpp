#include "pavlet/pavlet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pavlet::Param;
using pavlet::Pavlet;
using pavlet::Registry;

std::vector<std::string> names(const std::vector<const Pavlet*>& v) {
  std::vector<std::string> out;
  for (const Pavlet* p : v) out.push_back(p->full_name());
  return out;
}

TEST(PavletSummary, FirstParagraphOnOneLine) {
  struct Case {
    std::string_view doc;
    std::string_view summary;
  };
  const Case cases[] = {
      {"", ""},
      {"One line.", "One line."},
      {"First\nsecond line.\n\nMore text.", "First second line."},
      {"\n\nLater paragraph.", ""},
      {"Ends with a line feed.\n", "Ends with a line feed."},
      // Carriage returns go; "\r\n\r\n" is not a paragraph break, so its empty line stays.
      {"Windows\r\nlines\r\n\r\nstill first", "Windows lines  still first"},
      {"  kept  as\n  written ", "  kept  as   written "},
      {"Get or create a kernel, returning its model (200 when existing, 201 when new).\n\nMore.",
       "Get or create a kernel, returning its model (200 when existing, 201 when new)."},
  };
  for (const Case& c : cases) {
    Pavlet p{.name = "f", .module = "m", .doc = c.doc};
    EXPECT_EQ(p.summary(), c.summary) << c.doc;
  }
}

TEST(PavletRegistry, EmptyFindsNothing) {
  Registry empty;
  EXPECT_TRUE(pavlet::all(empty).empty());
  for (std::string_view n : {"", "index", "tolvar::help::index", "::"}) {
    EXPECT_EQ(pavlet::find(n, empty), nullptr) << n;
  }
}

constexpr Param kid_params[] = {{"State(app)", "State<AppState>", ""},
                                {"Path(kid)", "Path<String>", "Kernel id"}};
constexpr Pavlet get_kernel{.name = "get_kernel", .module = "tolvar", .params = kid_params};
constexpr Pavlet get_kernel_cells{.name = "get_kernel_cells", .module = "tolvar::cells"};
constexpr Pavlet help_index{.name = "index", .module = "tolvar::help"};
constexpr Pavlet a_get{.name = "get", .module = "tolvar::a"};
constexpr Pavlet b_get{.name = "get", .module = "tolvar::b"};
constexpr Pavlet z_first{.name = "first", .module = "tolvar::z"};

TEST(PavletRegistry, AllSortsByModuleThenName) {
  Registry r;
  r.add(z_first);
  r.add(help_index);
  r.add(get_kernel_cells);
  r.add(get_kernel);
  r.add(b_get);
  r.add(a_get);
  EXPECT_EQ(names(pavlet::all(r)),
            (std::vector<std::string>{"tolvar::get_kernel", "tolvar::a::get", "tolvar::b::get",
                                      "tolvar::cells::get_kernel_cells", "tolvar::help::index",
                                      "tolvar::z::first"}));
  // The registry itself lists the latest first.
  EXPECT_EQ(r.records().front(), &a_get);
  EXPECT_EQ(r.records().back(), &z_first);
}

TEST(PavletRegistry, FindByFullNameSuffixOrBareName) {
  Registry r;
  r.add(get_kernel);
  r.add(get_kernel_cells);
  r.add(help_index);
  r.add(a_get);
  r.add(b_get);
  struct Case {
    std::string_view wanted;
    const Pavlet* found;
  };
  const Case cases[] = {
      {"tolvar::help::index", &help_index},
      {"help::index", &help_index},
      {"index", &help_index},
      {"tolvar::get_kernel", &get_kernel},
      {"get_kernel", &get_kernel},  // get_kernel_cells neither is named so nor ends in it
      {"get_kernel_cells", &get_kernel_cells},
      {"cells::get_kernel_cells", &get_kernel_cells},
      {"tolvar::a::get", &a_get},
      {"b::get", &b_get},
      {"get", nullptr},  // two modules use the bare name
      {"elp::index", nullptr},
      {"kernel", nullptr},
      {"", nullptr},
      {"tolvar", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(pavlet::find(c.wanted, r), c.found) << c.wanted;
  ASSERT_NE(pavlet::find("get_kernel", r), nullptr);
  EXPECT_EQ(pavlet::find("get_kernel", r)->params[1].doc, "Kernel id");
}

TEST(PavletRegistry, DuplicateFullNameTakesFirstInSortedOrder) {
  static constexpr Pavlet one{.name = "x", .module = "m", .doc = "one"};
  static constexpr Pavlet two{.name = "x", .module = "m", .doc = "two"};
  Registry r;
  r.add(one);
  r.add(two);
  // Equal keys keep the registry's order, the latest first.
  ASSERT_NE(pavlet::find("m::x", r), nullptr);
  EXPECT_EQ(pavlet::find("m::x", r)->doc, "two");
  // By bare name the two are two candidates.
  EXPECT_EQ(pavlet::find("x", r), nullptr);
}

}  // namespace
