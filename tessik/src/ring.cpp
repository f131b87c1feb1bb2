#include <tessik/ring.hpp>

#include <algorithm>
#include <cstring>

namespace tessik::ring {

Piece copy_piece(std::string_view bytes) {
  std::shared_ptr<char[]> block(new char[bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  std::string_view view(block.get(), bytes.size());
  return Piece{std::move(block), view};
}

std::string joined(const std::vector<Piece>& pieces) {
  std::size_t size = 0;
  for (const Piece& p : pieces) size += p.bytes.size();
  std::string out;
  out.reserve(size);
  for (const Piece& p : pieces) out.append(p.bytes);
  return out;
}

void Ring::push(Piece piece) {
  std::string_view bytes = piece.bytes;
  if (bytes.empty()) return;
  end_ += bytes.size();
  if (bytes.size() >= capacity_) {
    // Nothing older survives: keep the newest capacity bytes of this piece alone.
    chunks_.clear();
    start_ = end_ - capacity_;
    if (capacity_ > 0) {
      piece.bytes = bytes.substr(bytes.size() - capacity_);
      chunks_.push_back({start_, std::move(piece)});
    }
    return;
  }
  if (!chunks_.empty() && chunks_.back().piece.block == piece.block &&
      chunks_.back().piece.bytes.data() + chunks_.back().piece.bytes.size() == bytes.data()) {
    std::string_view& newest = chunks_.back().piece.bytes;
    newest = std::string_view(newest.data(), newest.size() + bytes.size());
  } else {
    chunks_.push_back({end_ - bytes.size(), std::move(piece)});
  }
  while (end_ - start_ > capacity_) {
    std::uint64_t excess = end_ - start_ - capacity_;
    Chunk& front = chunks_.front();
    if (front.piece.bytes.size() <= excess) {
      start_ = front.offset + front.piece.bytes.size();
      chunks_.pop_front();
    } else {
      // Cut inside the oldest chunk: its block goes with the last chunk that refers to it.
      front.piece.bytes.remove_prefix(excess);
      front.offset += excess;
      start_ = front.offset;
    }
  }
}

Shared Ring::share_from(std::uint64_t pos) const {
  Shared r;
  r.missed = pos < start_ ? start_ - pos : 0;
  // A position past the end (never handed out by the ring) reads nothing and resumes at the end.
  std::uint64_t from = std::clamp(pos, start_, end_);
  r.next = end_;
  r.size = end_ - from;
  auto it = std::partition_point(chunks_.begin(), chunks_.end(), [from](const Chunk& c) {
    return c.offset + c.piece.bytes.size() <= from;
  });
  r.pieces.reserve(static_cast<std::size_t>(chunks_.end() - it));
  for (; it != chunks_.end(); ++it) {
    std::size_t skip = from > it->offset ? from - it->offset : 0;
    r.pieces.push_back(Piece{it->piece.block, it->piece.bytes.substr(skip)});
  }
  return r;
}

Read Ring::read_from(std::uint64_t pos) const {
  Shared s = share_from(pos);
  return Read{joined(s.pieces), s.next, s.missed};
}

}  // namespace tessik::ring
