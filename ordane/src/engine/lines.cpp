// The buffer's sequence of lines: an implicit treap, each node's key its position.
#include <ordane/engine.hpp>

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

LineSeq::Index LineSeq::make(Line line) {
  // xorshift: priorities that no input can steer, the same in every run.
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 17;
  seed_ ^= seed_ << 5;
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
  n.priority = seed_;
  return t;
}

void LineSeq::split(Index t, std::size_t k, Index& left, Index& right) {
  if (t == nil) {
    left = right = nil;
    return;
  }
  const std::size_t before = nodes_[nodes_[t].left].size;
  if (k <= before) {
    Index l = nil;
    split(nodes_[t].left, k, left, l);
    nodes_[t].left = l;
    right = t;
  } else {
    Index r = nil;
    split(nodes_[t].right, k - before - 1, r, right);
    nodes_[t].right = r;
    left = t;
  }
  pull(t);
}

LineSeq::Index LineSeq::merge(Index a, Index b) {
  if (a == nil) return b;
  if (b == nil) return a;
  if (nodes_[a].priority > nodes_[b].priority) {
    const Index r = merge(nodes_[a].right, b);
    nodes_[a].right = r;
    pull(a);
    return a;
  }
  const Index l = merge(a, nodes_[b].left);
  nodes_[b].left = l;
  pull(b);
  return b;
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
    }
    nodes_[t].left = below;
    if (!spine.empty()) nodes_[spine.back()].right = t;
    spine.push_back(t);
  }
  if (spine.empty()) return nil;
  // Sizes from the leaves up: a node comes after its children in reversed preorder.
  std::vector<Index> order;
  order.reserve(made.size());
  std::vector<Index> stack{spine.front()};
  while (!stack.empty()) {
    const Index t = stack.back();
    stack.pop_back();
    order.push_back(t);
    if (nodes_[t].left != nil) stack.push_back(nodes_[t].left);
    if (nodes_[t].right != nil) stack.push_back(nodes_[t].right);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) pull(*it);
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
