#include <tessik/ring.hpp>

#include <algorithm>

namespace tessik::ring {

namespace {

// A piece this small joins the newest chunk when that stays small too: a child writing a few
// bytes at a time (echoed keys, a spinner) would otherwise cost a queue entry per byte or two,
// tens of bytes of bookkeeping for each byte kept.
constexpr std::size_t k_small_chunk = 4096;

}  // namespace

void Ring::push(std::string_view bytes) {
  if (bytes.empty()) return;
  end_ += bytes.size();
  if (bytes.size() >= capacity_) {
    // Nothing older survives: keep the newest capacity bytes of this piece alone.
    chunks_.clear();
    start_ = end_ - capacity_;
    if (capacity_ > 0)
      chunks_.push_back({start_, std::string(bytes.substr(bytes.size() - capacity_))});
    return;
  }
  if (!chunks_.empty() && chunks_.back().bytes.size() + bytes.size() <= k_small_chunk) {
    chunks_.back().bytes.append(bytes);
  } else {
    chunks_.push_back({end_ - bytes.size(), std::string(bytes)});
  }
  while (end_ - start_ > capacity_) {
    std::uint64_t excess = end_ - start_ - capacity_;
    Chunk& front = chunks_.front();
    if (front.bytes.size() <= excess) {
      start_ = front.offset + front.bytes.size();
      chunks_.pop_front();
    } else {
      // Cut inside the oldest chunk; its kept tail goes into a block of exactly its size.
      front.bytes = std::string(std::string_view(front.bytes).substr(excess));
      front.offset += excess;
      start_ = front.offset;
    }
  }
}

Read Ring::read_from(std::uint64_t pos) const {
  Read r;
  r.missed = pos < start_ ? start_ - pos : 0;
  // A position past the end (never handed out by the ring) reads nothing and resumes at the end.
  std::uint64_t from = std::clamp(pos, start_, end_);
  r.next = end_;
  r.bytes.reserve(end_ - from);
  auto it = std::partition_point(chunks_.begin(), chunks_.end(), [from](const Chunk& c) {
    return c.offset + c.bytes.size() <= from;
  });
  for (; it != chunks_.end(); ++it) {
    std::size_t skip = from > it->offset ? from - it->offset : 0;
    r.bytes.append(std::string_view(it->bytes).substr(skip));
  }
  return r;
}

}  // namespace tessik::ring
