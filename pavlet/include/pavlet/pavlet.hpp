#pragma once
// Documentation records of handler functions, collected into a process-wide list before `main`
// runs. A record is a constant object in static storage; registering it links a small node onto
// the head of a list, so nothing is allocated, copied or ever freed.
//
//   constexpr pavlet::Param index_params[] = {{"Path(p)", "Path<String>", "A route path"}};
//   constexpr pavlet::Pavlet index_doc{.name = "index", .module = "tolvar::help",
//                                      .doc = "This listing.", .params = index_params,
//                                      .ret = "String"};
//   const pavlet::Registration<pavlet::Pavlet> index_reg(pavlet::registry(), index_doc);
//
// Readers sort what they read, so registration order only decides the order of equal keys.
#include <atomic>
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

// A list of constant records that grows only at its head, safe against concurrent pushes.
// Readers load the head once and follow the links; pushed nodes are never unlinked.
template <class T>
class List {
 public:
  struct Node {
    const T* record = nullptr;
    const Node* next = nullptr;
  };

  constexpr List() noexcept = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // `node` must outlive the list (static storage, in practice).
  void push(Node& node) noexcept {
    const Node* head = head_.load(std::memory_order_relaxed);
    do {
      node.next = head;
    } while (!head_.compare_exchange_weak(head, &node, std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  // The records from the head: the reverse of the order of pushing.
  [[nodiscard]] std::vector<const T*> records() const {
    std::vector<const T*> out;
    for (const Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
      out.push_back(n->record);
    }
    return out;
  }

 private:
  std::atomic<const Node*> head_{nullptr};
};

// Pushes one record onto a list when constructed; meant for objects of static storage duration.
template <class T>
class Registration {
 public:
  Registration(List<T>& list, const T& record) noexcept : node_{&record, nullptr} {
    list.push(node_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  typename List<T>::Node node_;
};

using Registry = List<Pavlet>;

// The process-wide list of handler records (constant-initialised, so registrations in any
// translation unit may use it during static initialisation).
[[nodiscard]] Registry& registry() noexcept;

// Every record of `from`, sorted stably by `module`, then `name` (byte order).
[[nodiscard]] std::vector<const Pavlet*> all(const Registry& from = registry());

// The record named `name`: the first (in the order of `all`) whose full name is exactly `name`;
// else the one record whose `name` is `name` or whose full name ends in "::" and `name`. Null
// when there is none, or when that second rule finds more than one.
[[nodiscard]] const Pavlet* find(std::string_view name, const Registry& from = registry());

}  // namespace pavlet
