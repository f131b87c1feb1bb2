#include "line_searcher.hpp"

#include "fs_util.hpp"

#include <platform/unicode.hpp>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skelda::search {

namespace re = platform::regex;

std::uint64_t count_lines(std::string_view s) {
  std::uint64_t n = 0;
  const char* p = s.data();
  std::size_t len = s.size();
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (len >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    n += static_cast<std::uint64_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))));
    p += 16;
    len -= 16;
  }
#endif
  return n + static_cast<std::uint64_t>(std::count(p, p + len, '\n'));
}

std::uint64_t count_lone_crs(std::string_view s) {
  std::uint64_t n = 0;
  const char* p = s.data();
  std::size_t len = s.size();
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i nl = _mm_set1_epi8('\n');
  while (len > 16) {  // the block and the byte after it
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, nl)));
    n += static_cast<std::uint64_t>(__builtin_popcount(crs & ~lfs));
    p += 16;
    len -= 16;
  }
#endif
  for (std::size_t k = 0; k < len; ++k) {
    if (p[k] == '\r' && (k + 1 == len || p[k + 1] != '\n')) ++n;
  }
  return n;
}

namespace {

// True when every byte is ASCII and none is NUL: such bytes are valid UTF-8 and no binary mark.
bool plain_ascii(const char* p, std::size_t len) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (len >= 64) {
    auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k); };
    __m128i a = at(0), b = at(1), c = at(2), d = at(3);
    __m128i high = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    __m128i low = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
    if (_mm_movemask_epi8(high) | _mm_movemask_epi8(_mm_cmpeq_epi8(low, zero))) return false;
    p += 64;
    len -= 64;
  }
#endif
  for (std::size_t k = 0; k < len; ++k) {
    auto b = static_cast<unsigned char>(p[k]);
    if (b == 0 || b >= 0x80) return false;
  }
  return true;
}

// ---- reading: byte-order marks and UTF-16 ------------------------------------------------

// Hands out a file's bytes as UTF-8: a UTF-8 byte-order mark is dropped, a file that opens with
// a UTF-16 one is decoded, any other file passes unchanged (and without a copy).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Puts up to `cap` (at least 4) decoded bytes at `out`; 0 at the end of the file, -1 on error
  // (errno).
  ssize_t read(char* out, std::size_t cap) {
    if (!sniffed_) return first_read(out, cap);
    if (enc_ == Enc::raw) return fs::read_some(fd_, out, cap);
    return read_utf16(out, cap);
  }

 private:
  enum class Enc { raw, utf16le, utf16be };

  // The first read goes straight into `out`; only a byte-order mark changes what is handed out.
  ssize_t first_read(char* out, std::size_t cap) {
    sniffed_ = true;
    std::size_t have = 0;
    while (have < 3) {
      ssize_t n = fs::read_some(fd_, out + have, cap - have);
      if (n < 0) return -1;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(out[i]); };
    if (have >= 2 && ((u(0) == 0xFF && u(1) == 0xFE) || (u(0) == 0xFE && u(1) == 0xFF))) {
      enc_ = u(0) == 0xFF ? Enc::utf16le : Enc::utf16be;
      pending_.assign(out + 2, have - 2);
      return read_utf16(out, cap);
    }
    if (have >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) {
      have -= 3;
      std::memmove(out, out + 3, have);
      if (have == 0) return fs::read_some(fd_, out, cap);
    }
    return static_cast<ssize_t>(have);
  }

  void put(char32_t c) { platform::unicode::append_utf8(decoded_, c); }

  ssize_t read_utf16(char* out, std::size_t cap) {
    while (decoded_.size() - decoded_off_ == 0) {
      decoded_.clear();
      decoded_off_ = 0;
      if (eof_) return 0;
      // Raw input: the undecoded carry first, then fresh bytes.
      std::string raw = std::move(pending_);
      pending_.clear();
      std::size_t old = raw.size();
      raw.resize(old + buffer_size);
      ssize_t n = fs::read_some(fd_, raw.data() + old, buffer_size);
      if (n < 0) return -1;
      raw.resize(old + static_cast<std::size_t>(n));
      if (n == 0) eof_ = true;
      std::size_t i = 0;
      auto unit = [&](std::size_t k) -> char16_t {
        auto a = static_cast<unsigned char>(raw[k]);
        auto b = static_cast<unsigned char>(raw[k + 1]);
        return enc_ == Enc::utf16le ? static_cast<char16_t>(a | (b << 8))
                                    : static_cast<char16_t>((a << 8) | b);
      };
      while (i + 2 <= raw.size()) {
        char16_t w = unit(i);
        if (w >= 0xD800 && w <= 0xDBFF) {
          if (i + 4 > raw.size()) {
            if (!eof_) break;  // the low half comes with the next read
            put(platform::unicode::replacement_character);
            i += 2;
            continue;
          }
          char16_t w2 = unit(i + 2);
          if (w2 >= 0xDC00 && w2 <= 0xDFFF) {
            put(0x10000 + ((static_cast<char32_t>(w) - 0xD800) << 10) + (w2 - 0xDC00));
            i += 4;
          } else {
            put(platform::unicode::replacement_character);
            i += 2;
          }
        } else if (w >= 0xDC00 && w <= 0xDFFF) {
          put(platform::unicode::replacement_character);
          i += 2;
        } else {
          put(w);
          i += 2;
        }
      }
      pending_.assign(raw, i, std::string::npos);
      if (eof_ && !pending_.empty()) {
        put(platform::unicode::replacement_character);  // an odd final byte
        pending_.clear();
      }
    }
    std::size_t n = std::min(cap, decoded_.size() - decoded_off_);
    std::memcpy(out, decoded_.data() + decoded_off_, n);
    decoded_off_ += n;
    return static_cast<ssize_t>(n);
  }

  int fd_;
  bool sniffed_ = false;
  bool eof_ = false;
  Enc enc_ = Enc::raw;
  std::string pending_;  // raw UTF-16 bytes not yet decoded
  std::string decoded_;  // UTF-8 not yet handed out
  std::size_t decoded_off_ = 0;
};

// A file fill by fill through the searcher's buffer: each fill reads until the buffer holds a
// whole line or the file has ended, and hands out the whole lines it holds (the file's last
// line with or without its line feed); the rest is carried to the next fill.
class Fills {
 public:
  // Each file starts with a buffer of the one size, also after a file left early with the buffer
  // grown for a long line: a NUL byte ends a file at the fill that brings it, so that what a file
  // gives must not depend on the file searched before it.
  Fills(int fd, std::vector<char>& buf) : rd_(fd), buf_(buf) {
    if (buf_.size() > buffer_size) {
      buf_.resize(buffer_size);
      buf_.shrink_to_fit();
    }
    if (buf_.size() < buffer_size) buf_.resize(buffer_size);
  }

  enum class Got { lines, nul, end, error };

  // The next run of whole lines; `nul` for a fill that brought a NUL byte (it is not handed
  // out, and the file ends there).
  Got next(std::string_view& out, int& error) {
    if (done_) return Got::end;
    if (carry_from_ > 0) {
      std::memmove(buf_.data(), buf_.data() + carry_from_, len_ - carry_from_);
      len_ -= carry_from_;
      carry_from_ = 0;
      // A buffer grown for one long line goes back to its size, memory included.
      if (buf_.size() > buffer_size && len_ < buffer_size) {
        buf_.resize(buffer_size);
        buf_.shrink_to_fit();
      }
    }
    const std::size_t fresh = len_;
    bool eof = false;
    while (true) {
      if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = rd_.read(buf_.data() + len_, buf_.size() - len_);
      if (n < 0) {
        error = errno;
        return Got::error;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      bool has_nl = std::memchr(buf_.data() + len_, '\n', static_cast<std::size_t>(n)) != nullptr;
      len_ += static_cast<std::size_t>(n);
      if (has_nl) break;
    }
    if (!plain_ascii(buf_.data() + fresh, len_ - fresh) &&
        std::memchr(buf_.data() + fresh, 0, len_ - fresh) != nullptr) {
      done_ = true;
      return Got::nul;  // a binary file: what came before stands
    }
    std::string_view data(buf_.data(), len_);
    if (eof) {
      done_ = true;
      if (data.empty()) return Got::end;
      out = data;
      return Got::lines;
    }
    carry_from_ = data.rfind('\n') + 1;
    out = data.substr(0, carry_from_);
    return Got::lines;
  }

 private:
  Reader rd_;
  std::vector<char>& buf_;
  std::size_t len_ = 0;         // bytes held
  std::size_t carry_from_ = 0;  // where the incomplete line handed out last time starts
  bool done_ = false;
};

}  // namespace

// ---- the line searcher -------------------------------------------------------------------

bool LineSearcher::line_matches(std::string_view line_with_end) const {
  return m_.line_.is_match(strip_line_end(line_with_end));
}

bool LineSearcher::per_line(std::string_view chunk) const {
  // A '$' must see a line's end, which a carriage return hides from the whole-buffer scan.
  return !m_.prefilter_ &&
         (!m_.scan_ ||
          (m_.pattern_has_dollar_ && std::memchr(chunk.data(), '\r', chunk.size()) != nullptr));
}

std::size_t LineSearcher::next_match_line(std::string_view chunk, std::size_t pos, bool per_line,
                                          detail::Prefilter::Cursor& cur) const {
  while (pos < chunk.size()) {
    std::size_t cand;
    if (per_line) {
      cand = pos;
    } else if (m_.prefilter_) {
      std::size_t k = m_.prefilter_->find(chunk, pos, cur);
      if (k == std::string_view::npos) return std::string_view::npos;
      cand = line_start(chunk, pos, k);
    } else {
      auto m = m_.scan_->find_span(chunk, pos);
      if (!m) return std::string_view::npos;
      std::size_t at = m->start;
      // An empty match after the final line feed stands on no line.
      if (at >= chunk.size() && chunk.back() == '\n') return std::string_view::npos;
      cand = line_start(chunk, pos, at);
    }
    std::size_t le = line_end(chunk, cand);
    if (line_matches(chunk.substr(cand, le - cand))) return cand;
    pos = le;
  }
  return std::string_view::npos;
}

bool LineSearcher::search_chunk(std::string_view chunk, State& st, CollectSink& sink) {
  const std::uint64_t first_line = st.line_no;
  const bool line_by_line = per_line(chunk);
  detail::Prefilter::Cursor cur;
  std::size_t pos = 0;
  std::uint64_t ln = first_line;
  // Lone carriage returns are counted up to the line asked about, lines being asked about in
  // file order.
  std::size_t crs_to = 0;
  auto editor_line = [&](std::size_t start, std::uint64_t number) {
    if (st.cr_ends_line && start > crs_to) {
      st.lone_crs += count_lone_crs(chunk.substr(crs_to, start - crs_to));
      crs_to = start;
    }
    return EditorLine{number + st.lone_crs, st.cr_ends_line};
  };
  while (pos < chunk.size()) {
    if (st.after_left > 0) {
      std::size_t le = line_end(chunk, pos);
      std::string_view line = chunk.substr(pos, le - pos);
      if (line_matches(line)) {
        if (!report(sink.matched(line, ln, editor_line(pos, ln)))) return false;
        st.after_left = after_;
      } else {
        if (!report(sink.context(line, ln, editor_line(pos, ln), LineKind::after))) return false;
        --st.after_left;
      }
      st.last_reported = ln;
      pos = le;
      ++ln;
      continue;
    }
    std::size_t ls = next_match_line(chunk, pos, line_by_line, cur);
    if (ls == std::string_view::npos) {
      ln += count_lines(chunk.substr(pos));
      if (!chunk.empty() && chunk.back() != '\n') ++ln;
      pos = chunk.size();
      break;
    }
    std::uint64_t mln = ln + count_lines(chunk.substr(pos, ls - pos));
    if (before_ > 0) {
      std::uint64_t from =
          std::max<std::uint64_t>(st.last_reported + 1, mln > before_ ? mln - before_ : 1);
      for (const auto& k : st.tail) {
        if (k.number >= from && k.number < first_line) {
          const EditorLine at{k.editor_number, st.cr_ends_line};
          if (!report(sink.context(k.bytes, k.number, at, LineKind::before))) return false;
        }
      }
      std::uint64_t in_chunk_from = std::max(from, first_line);
      if (in_chunk_from < mln) {
        std::size_t q = ls;
        for (std::uint64_t k = 0; k < mln - in_chunk_from; ++k) q = line_start(chunk, 0, q - 1);
        for (std::uint64_t n = in_chunk_from; n < mln; ++n) {
          std::size_t e = line_end(chunk, q);
          if (!report(sink.context(chunk.substr(q, e - q), n, editor_line(q, n), LineKind::before)))
            return false;
          q = e;
        }
      }
    }
    std::size_t le = line_end(chunk, ls);
    if (!report(sink.matched(chunk.substr(ls, le - ls), mln, editor_line(ls, mln)))) return false;
    st.last_reported = mln;
    st.after_left = after_;
    pos = le;
    ln = mln + 1;
  }
  (void)editor_line(chunk.size(), 0);
  // Keep the last lines for the before-context of a match in the next chunk.
  if (before_ > 0) {
    std::deque<Kept> keep;
    std::size_t q = chunk.size();
    std::uint64_t n = ln;
    std::uint64_t crs_after = 0;  // lone carriage returns from the kept line on
    while (q > 0 && keep.size() < before_) {
      std::size_t s = line_start(chunk, 0, q - 1);
      --n;
      if (n <= st.last_reported) break;
      if (st.cr_ends_line) crs_after += count_lone_crs(chunk.substr(s, q - s));
      keep.push_front(Kept{n, n + st.lone_crs - crs_after, std::string(chunk.substr(s, q - s))});
      q = s;
    }
    if (keep.size() < before_) {
      for (auto it = st.tail.rbegin(); it != st.tail.rend() && keep.size() < before_; ++it) {
        if (it->number <= st.last_reported) break;
        keep.push_front(*it);
      }
    }
    st.tail = std::move(keep);
  }
  st.line_no = ln;
  return true;
}

LineSearcher::Outcome LineSearcher::search_fd(int fd, CollectSink& sink, int& error,
                                              const Between* between) {
  Fills fills(fd, buf_);
  State st;
  st.cr_ends_line = true;
  for (bool first = true;; first = false) {
    if (!first && between && !(*between)()) return Outcome::stopped;
    std::string_view lines;
    switch (fills.next(lines, error)) {
      case Fills::Got::error:
        return Outcome::io_error;
      case Fills::Got::nul:
      case Fills::Got::end:
        return Outcome::done;
      case Fills::Got::lines:
        break;
    }
    if (!search_chunk(lines, st, sink)) return Outcome::stopped;
  }
}

LineSearcher::Outcome LineSearcher::search_slice(std::string_view text, CollectSink& sink) {
  State st;
  if (!text.empty() && !search_chunk(text, st, sink)) return Outcome::stopped;
  return Outcome::done;
}

bool LineSearcher::settle_chunk(std::string_view chunk) {
  detail::Prefilter::Cursor cur;
  return next_match_line(chunk, 0, per_line(chunk), cur) != std::string_view::npos;
}

LineSearcher::Verdict LineSearcher::settle_fd(int fd, const Between& between, int& error) {
  Fills fills(fd, buf_);
  while (true) {
    if (!between()) return Verdict::stopped;
    std::string_view lines;
    switch (fills.next(lines, error)) {
      case Fills::Got::error:
        return Verdict::io_error;
      case Fills::Got::nul:
      case Fills::Got::end:
        return Verdict::none;
      case Fills::Got::lines:
        break;
    }
    if (settle_chunk(lines)) return Verdict::match;
  }
}

LineSearcher::Verdict LineSearcher::settle_slice(std::string_view text) {
  return !text.empty() && settle_chunk(text) ? Verdict::match : Verdict::none;
}

}  // namespace skelda::search
