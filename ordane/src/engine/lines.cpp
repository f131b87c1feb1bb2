// The buffer's sequence of lines: an implicit treap, each node's key its position.
#include <ordane/engine.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace ordane::engine {

LineSeq::Index LineSeq::find(std::size_t pos) const {
  Index t = root_;
  for (;;) {
    const std::size_t left = nodes_[nodes_[t].left].size;
    if (pos < left) {
      t = nodes_[t].left;
    } else if (pos == left) {
      return t;
    } else {
      pos -= left + 1;
      t = nodes_[t].right;
    }
  }
}

std::uint64_t LineSeq::fresh_seed() {
  std::uint64_t seed = 0;
  for (;;) {
    const ssize_t got = ::getrandom(&seed, sizeof seed, 0);
    if (got == static_cast<ssize_t>(sizeof seed)) return seed;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // No entropy call (a kernel without it): the clock and where the stack lies, still nothing a
  // client can read.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) ^ reinterpret_cast<std::uintptr_t>(&seed);
}

LineSeq::Index LineSeq::make(Line line) {
  // splitmix64 over the buffer's secret seed: priorities no input can steer.
  seed_ += 0x9e3779b97f4a7c15u;
  std::uint64_t z = seed_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  if (nodes_.empty()) nodes_.emplace_back();  // moved from: the empty tree again
  Index t = nil;
  if (!free_.empty()) {
    t = free_.back();
    free_.pop_back();
  } else {
    t = nodes_.size();
    nodes_.emplace_back();
  }
  Node& n = nodes_[t];
  n.line = std::move(line);
  n.left = nil;
  n.right = nil;
  n.size = 1;
  n.priority = static_cast<std::uint32_t>(z >> 32);
  return t;
}

// Split and merge walk down one path and relink as they go, then fix the sizes from the bottom
// up: no recursion, so a deep tree cannot end on the call stack.
void LineSeq::split(Index t, std::size_t k, Index& left, Index& right) {
  // The link each side's next node goes into: the right child of the last node kept on the left,
  // the left child of the last node kept on the right.
  Index* left_hole = &left;
  Index* right_hole = &right;
  std::vector<Index> path;
  while (t != nil) {
    path.push_back(t);
    Node& n = nodes_[t];
    const std::size_t before = nodes_[n.left].size;
    if (k <= before) {
      *right_hole = t;
      right_hole = &n.left;
      t = n.left;
    } else {
      *left_hole = t;
      left_hole = &n.right;
      k -= before + 1;
      t = n.right;
    }
  }
  *left_hole = nil;
  *right_hole = nil;
  for (auto it = path.rbegin(); it != path.rend(); ++it) pull(*it);
}

LineSeq::Index LineSeq::merge(Index a, Index b) {
  Index root = nil;
  Index* hole = &root;
  std::vector<Index> path;
  while (a != nil && b != nil) {
    if (nodes_[a].priority > nodes_[b].priority) {
      *hole = a;
      path.push_back(a);
      hole = &nodes_[a].right;
      a = nodes_[a].right;
    } else {
      *hole = b;
      path.push_back(b);
      hole = &nodes_[b].left;
      b = nodes_[b].left;
    }
  }
  *hole = a != nil ? a : b;
  for (auto it = path.rbegin(); it != path.rend(); ++it) pull(*it);
  return root;
}

std::size_t LineSeq::height() const {
  std::size_t most = 0;
  std::vector<std::pair<Index, std::size_t>> stack;
  if (root_ != nil) stack.emplace_back(root_, 1);
  while (!stack.empty()) {
    const auto [t, depth] = stack.back();
    stack.pop_back();
    most = std::max(most, depth);
    if (nodes_[t].left != nil) stack.emplace_back(nodes_[t].left, depth + 1);
    if (nodes_[t].right != nil) stack.emplace_back(nodes_[t].right, depth + 1);
  }
  return most;
}

void LineSeq::collect(Index t, std::vector<Index>& out) const {
  std::vector<Index> stack;
  while (t != nil || !stack.empty()) {
    while (t != nil) {
      stack.push_back(t);
      t = nodes_[t].left;
    }
    t = stack.back();
    stack.pop_back();
    out.push_back(t);
    t = nodes_[t].right;
  }
}

LineSeq::Index LineSeq::build(const std::vector<Index>& made) {
  // The nodes in order, each placed under the last one of higher priority on the right spine:
  // a tree in one pass, instead of a merge per line.
  std::vector<Index> spine;
  for (const Index t : made) {
    Index below = nil;
    while (!spine.empty() && nodes_[spine.back()].priority < nodes_[t].priority) {
      below = spine.back();
      spine.pop_back();
      // A node leaving the spine gets nothing more below it, and its children left it before:
      // its size is final, found while it is still near in memory.
      pull(below);
    }
    nodes_[t].left = below;
    if (!spine.empty()) nodes_[spine.back()].right = t;
    spine.push_back(t);
  }
  if (spine.empty()) return nil;
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) pull(*it);
  return spine.front();
}

void LineSeq::push_back(Line line) {
  const Index t = make(std::move(line));
  root_ = merge(root_, t);
}

void LineSeq::insert(std::size_t pos, std::vector<Line> fresh) {
  if (fresh.empty()) return;
  std::vector<Index> made;
  made.reserve(fresh.size());
  // Room for a long run of lines at once, still growing by doubling for short ones.
  const std::size_t wanted = nodes_.size() + fresh.size();
  if (fresh.size() > free_.size() && wanted > nodes_.capacity()) {
    nodes_.reserve(std::max(wanted, 2 * nodes_.capacity()));
  }
  for (auto& l : fresh) made.push_back(make(std::move(l)));
  const Index middle = build(made);
  Index left = nil;
  Index right = nil;
  split(root_, pos, left, right);
  root_ = merge(merge(left, middle), right);
}

std::vector<Line> LineSeq::take(std::size_t from, std::size_t to) {
  std::vector<Line> out;
  if (from >= to) return out;
  Index left = nil;
  Index mid = nil;
  Index right = nil;
  split(root_, to, mid, right);
  split(mid, from, left, mid);
  root_ = merge(left, right);
  std::vector<Index> taken;
  taken.reserve(to - from);
  collect(mid, taken);
  out.reserve(taken.size());
  for (const Index t : taken) {
    out.push_back(std::move(nodes_[t].line));
    nodes_[t].line = Line{};
    free_.push_back(t);
  }
  return out;
}

std::vector<Line> LineSeq::copy(std::size_t from, std::size_t to) const {
  std::vector<Line> out;
  if (from >= to) return out;
  out.reserve(to - from);
  for_range(from, to, [&](const Line& l) { out.push_back(l); });
  return out;
}

}  // namespace ordane::engine
