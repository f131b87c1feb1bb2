#pragma once
// Documentation records of handler functions and the registry that finds them by name. A record
// is a constant object in static storage; the registry holds pointers to records, so nothing is
// copied. The gateway fills one registry at start-up from its route declarations.
//
//   constexpr pavlet::Param detail_params[] = {{"Path(p)", "Path<String>", "A route path"}};
//   constexpr pavlet::Pavlet detail_doc{.name = "detail", .module = "tolvar::help",
//                                       .doc = "The routes at a path.", .params = detail_params,
//                                       .ret = "Response"};
//   pavlet::Registry records;
//   records.add(detail_doc);
//   pavlet::find("help::detail", records);  // &detail_doc
//
// Readers sort what they read, so the order of adding only decides the order of equal keys.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pavlet {

// One argument of a documented function, as written in its declaration.
struct Param {
  std::string_view pattern{};  // how the argument is taken apart: "Path(kid)", "State(app)", "ws"
  std::string_view type{};     // "Path<String>", "State<AppState>", "WebSocketUpgrade"
  std::string_view doc{};      // one line; empty for most arguments
};

// The documentation record of one function.
struct Pavlet {
  std::string_view kind = "fn";
  std::string_view name{};    // "list_kernels"
  std::string_view module{};  // "tolvar", "tolvar::help"
  // A first paragraph, optionally further ones; lines end with "\n", paragraphs are separated
  // by an empty line, and there is no trailing line feed.
  std::string_view doc{};
  std::span<const Param> params{};  // in declaration order
  std::string_view ret{};           // the return type as written

  // `module`, "::", `name`.
  [[nodiscard]] std::string full_name() const;
  // The first paragraph of `doc` as one line: its lines (each without a trailing "\r") joined
  // with single spaces, nothing else trimmed.
  [[nodiscard]] std::string summary() const;
};

// Records by reference; each must outlive the registry (static storage, in practice).
class Registry {
 public:
  // Adds `record` at the head: `records` lists the latest first.
  void add(const Pavlet& record);
  // Every record added, the latest first.
  [[nodiscard]] std::vector<const Pavlet*> records() const;
  [[nodiscard]] bool empty() const noexcept { return records_.empty(); }

 private:
  std::vector<const Pavlet*> records_;  // in the order of adding
};

// Every record of `from`, sorted stably by `module`, then `name` (byte order).
[[nodiscard]] std::vector<const Pavlet*> all(const Registry& from);

// The record named `name`: the first (in the order of `all`) whose full name is exactly `name`;
// else the one record whose `name` is `name` or whose full name ends in "::" and `name`. Null
// when there is none, or when that second rule finds more than one.
[[nodiscard]] const Pavlet* find(std::string_view name, const Registry& from);

}  // namespace pavlet
