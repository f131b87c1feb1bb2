#include "skelda/search.hpp"

#include "fs_util.hpp"
#include "line_searcher.hpp"
#include "messages.hpp"

#include <platform/line_hash.hpp>
#include <platform/unicode.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace skelda::search {

namespace re = platform::regex;

std::string_view to_string(LineKind k) {
  switch (k) {
    case LineKind::match:
      return "match";
    case LineKind::before:
      return "before";
    case LineKind::after:
      return "after";
  }
  return "match";
}

std::string lnhash(std::uint64_t line_number, std::string_view line) {
  return platform::line_address(line_number, platform::line_hash(line));
}

namespace {

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_plain_literal(std::string_view p) {
  return p.find_first_of("\\.+*?()|[]{}^$\n\r") == std::string_view::npos;
}

// A run of literal bytes every match must contain, from the top level of a pattern without
// alternation or flags; empty when none is known. Only a prefilter: lines holding it are still
// matched in full.
std::string required_literal(std::string_view p) {
  if (p.find('|') != std::string_view::npos || p.find("(?") != std::string_view::npos) return {};
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    std::size_t start = i;
    std::string lit;
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      char e = p[i + 1];
      if (std::isalnum(static_cast<unsigned char>(e))) {
        flush();
        i += 2;
        if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
          auto close = p.find('}', i);
          if (close == std::string_view::npos) return {};
          i = close + 1;
        } else if (e == 'x') {
          i += 2;
        } else if (std::isdigit(static_cast<unsigned char>(e))) {
          while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i]))) ++i;
        }
        continue;
      }
      lit.assign(1, e);
      i += 2;
    } else if (c == '[') {
      flush();
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      if (i < p.size() && p[i] == ']') ++i;
      while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    } else if (c == '(') {
      flush();
      ++depth;
      ++i;
      continue;
    } else if (c == ')') {
      flush();
      --depth;
      ++i;
      continue;
    } else if (c == '.' || c == '^' || c == '$' || c == '*' || c == '+' || c == '?' || c == '{') {
      flush();
      ++i;
      if (c == '{') {
        auto close = p.find('}', i);
        if (close == std::string_view::npos) return {};
        i = close + 1;
      }
      continue;
    } else {
      // One whole UTF-8 character.
      std::size_t n = 1;
      auto u = static_cast<unsigned char>(c);
      if (u >= 0xF0)
        n = 4;
      else if (u >= 0xE0)
        n = 3;
      else if (u >= 0xC0)
        n = 2;
      lit.assign(p.substr(i, n));
      i += n;
    }
    (void)start;
    if (depth != 0) {
      flush();
      continue;
    }
    // A quantifier after the character makes it optional or repeatable.
    if (i < p.size() && (p[i] == '*' || p[i] == '?' || p[i] == '{')) {
      flush();
      continue;
    }
    run += lit;
    if (i < p.size() && p[i] == '+') flush();
  }
  flush();
  return best;
}

// How often a byte turns up in source text and prose, roughly: the rarest byte of a literal is
// the one searched for.
int byte_rank(unsigned char b) {
  static constexpr std::string_view common =
      " etaoinsrhldcu\n_mfpgwybv,.;()=*/\t-\"'0123456789kxjqz";
  auto k = common.find(static_cast<char>(b));
  if (k != std::string_view::npos) return 255 - static_cast<int>(k);
  if (b >= 'A' && b <= 'Z') return 40;
  return 20;
}

std::vector<MatchSpan> spans_of(const re::Regex& rx, std::string_view line) {
  std::vector<MatchSpan> out;
  for (const auto& m : rx.find_all(line, re::Captures::whole)) {
    auto s = m.span();
    out.push_back({s.start, s.end});
  }
  return out;
}

}  // namespace

Result<Matcher> compile_regex(std::string_view pattern, std::optional<bool> case_sensitive,
                              bool smart_case, bool multiline) {
  if (pattern.empty()) return msg::pattern_empty();
  re::Options opts;
  if (case_sensitive) {
    opts.case_mode = *case_sensitive ? re::CaseMode::sensitive : re::CaseMode::insensitive;
  } else {
    opts.case_mode = smart_case ? re::CaseMode::smart : re::CaseMode::sensitive;
  }
  opts.multi_line = multiline;
  opts.ban_line_feed = !multiline;
  auto line = re::Regex::compile(pattern, opts);
  if (!line) return msg::regex(line.error().msg);
  std::optional<re::Regex> scan;
  bool whole_chunks = false;
  if (!multiline) {
    // Candidate lines are found by one search over a whole buffer; anchors that see the
    // buffer's ends instead of a line's keep the search line by line.
    bool anchors = pattern.find("\\A") != std::string_view::npos ||
                   pattern.find("\\z") != std::string_view::npos ||
                   pattern.find("(?") != std::string_view::npos;
    if (!anchors) {
      re::Options scan_opts = opts;
      scan_opts.multi_line = true;
      scan_opts.ban_line_feed = true;
      if (auto s = re::Regex::compile(pattern, scan_opts)) {
        scan = std::move(*s);
        whole_chunks = true;
      }
    }
  }
  Matcher m(std::move(*line), std::move(scan), opts, multiline, whole_chunks);
  m.pattern_has_dollar_ = pattern.find('$') != std::string_view::npos;
  if (!multiline && !m.line_.ignores_case()) {
    std::string lit = is_plain_literal(pattern) ? std::string(pattern) : required_literal(pattern);
    if (lit.size() >= 3) {
      m.literal_ = lit;
      std::size_t rare = 0;
      for (std::size_t k = 1; k < lit.size(); ++k) {
        if (byte_rank(static_cast<unsigned char>(lit[k])) <
            byte_rank(static_cast<unsigned char>(lit[rare]))) {
          rare = k;
        }
      }
      m.rare_ = rare;
    }
  }
  return m;
}

Matcher Matcher::clone() const {
  auto line = re::Regex::compile(line_.pattern(), opts_);
  std::optional<re::Regex> scan;
  if (scan_) {
    re::Options scan_opts = opts_;
    scan_opts.multi_line = true;
    scan_opts.ban_line_feed = true;
    if (auto s = re::Regex::compile(line_.pattern(), scan_opts)) scan = std::move(*s);
  }
  // It compiled once with these options, so it compiles again; fall back to sharing.
  Matcher m(line ? std::move(*line) : line_, scan ? std::move(scan) : scan_, opts_, multiline_,
            scan_whole_chunks_ && (scan || scan_));
  m.pattern_has_dollar_ = pattern_has_dollar_;
  m.literal_ = literal_;
  m.rare_ = rare_;
  return m;
}

Result<std::string> bytes_to_line(std::string_view bytes) {
  std::string_view s = strip_line_end(bytes);
  if (!platform::unicode::is_valid_utf8(s)) return msg::invalid_utf8();
  return Result<std::string>(boost::system::in_place_value, s);
}

Result<SinkFlow> CollectSink::matched(std::string_view bytes, std::uint64_t line_number) {
  if (cancelled()) return SinkFlow::stop;
  auto line = bytes_to_line(bytes);
  if (!line) return line.error();
  SearchLine rec;
  rec.path = path_;
  rec.matches = spans_of(matcher_.regex(), *line);
  rec.line_number = line_number;
  rec.lnhash = lnhash(line_number, *line);
  rec.line = std::move(*line);
  rec.kind = LineKind::match;
  out_.push_back(std::move(rec));
  return cancelled() ? SinkFlow::stop : SinkFlow::go_on;
}

Result<SinkFlow> CollectSink::context(std::string_view bytes, std::uint64_t line_number,
                                      LineKind kind) {
  if (cancelled()) return SinkFlow::stop;
  auto line = bytes_to_line(bytes);
  if (!line) return line.error();
  SearchLine rec;
  rec.path = path_;
  rec.line_number = line_number;
  rec.lnhash = lnhash(line_number, *line);
  rec.line = std::move(*line);
  rec.kind = kind;
  out_.push_back(std::move(rec));
  return cancelled() ? SinkFlow::stop : SinkFlow::go_on;
}

Result<SinkFlow> CollectSink::matched_block(std::string_view bytes, std::uint64_t line_number,
                                            std::vector<MatchSpan> spans) {
  if (cancelled()) return SinkFlow::stop;
  auto line = bytes_to_line(bytes);
  if (!line) return line.error();
  for (auto& s : spans) {
    s.end = std::min(s.end, line->size());
    s.start = std::min(s.start, s.end);
  }
  SearchLine rec;
  rec.path = path_;
  rec.matches = std::move(spans);
  rec.line_number = line_number;
  rec.lnhash = lnhash(line_number, *line);
  rec.line = std::move(*line);
  rec.kind = LineKind::match;
  out_.push_back(std::move(rec));
  return cancelled() ? SinkFlow::stop : SinkFlow::go_on;
}

// ---- reading: byte-order marks and UTF-16 ------------------------------------------------

namespace {

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Appends up to `cap` decoded bytes at `out`; 0 at the end of the file, -1 on error (errno).
  ssize_t read(char* out, std::size_t cap) {
    if (!sniffed_ && !sniff()) return -1;
    if (enc_ == Enc::raw) {
      if (!pending_.empty()) {
        std::size_t n = std::min(cap, pending_.size() - pending_off_);
        std::memcpy(out, pending_.data() + pending_off_, n);
        pending_off_ += n;
        if (pending_off_ == pending_.size()) {
          pending_.clear();
          pending_off_ = 0;
        }
        return static_cast<ssize_t>(n);
      }
      return fs::read_some(fd_, out, cap);
    }
    return read_utf16(out, cap);
  }

 private:
  enum class Enc { raw, utf16le, utf16be };

  bool sniff() {
    sniffed_ = true;
    char head[3];
    std::size_t have = 0;
    while (have < 3) {
      ssize_t n = fs::read_some(fd_, head + have, 3 - have);
      if (n < 0) return false;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if (have >= 2 && u(0) == 0xFF && u(1) == 0xFE) {
      enc_ = Enc::utf16le;
      pending_.assign(head + 2, have - 2);
    } else if (have >= 2 && u(0) == 0xFE && u(1) == 0xFF) {
      enc_ = Enc::utf16be;
      pending_.assign(head + 2, have - 2);
    } else if (have == 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) {
      pending_.clear();
    } else {
      pending_.assign(head, have);
    }
    return true;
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
  std::string pending_;  // raw bytes read ahead
  std::size_t pending_off_ = 0;
  std::string decoded_;  // UTF-8 not yet handed out
  std::size_t decoded_off_ = 0;
};

std::size_t line_end(std::string_view chunk, std::size_t pos) {
  const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1
            : chunk.size();
}

std::uint64_t count_lines(std::string_view s) {
  return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n'));
}

// Start of the line holding byte `at`, not before `floor`.
std::size_t line_start(std::string_view chunk, std::size_t floor, std::size_t at) {
  for (std::size_t k = at; k > floor; --k) {
    if (chunk[k - 1] == '\n') return k;
  }
  return floor;
}

}  // namespace

// ---- the line searcher -------------------------------------------------------------------

bool LineSearcher::line_matches(std::string_view line_with_end) const {
  return m_.line_.is_match(strip_line_end(line_with_end));
}

std::size_t LineSearcher::next_match_line(std::string_view chunk, std::size_t pos,
                                          bool per_line) const {
  while (pos < chunk.size()) {
    std::size_t cand;
    if (per_line) {
      cand = pos;
    } else if (m_.literal_) {
      // memchr for the literal's rarest byte, then compare the whole literal around it.
      const std::string& lit = *m_.literal_;
      const std::size_t rare = m_.rare_;
      const char rb = lit[rare];
      std::size_t k = std::string_view::npos;
      std::size_t from = pos + rare;
      while (from < chunk.size()) {
        const void* hit = std::memchr(chunk.data() + from, rb, chunk.size() - from);
        if (!hit) break;
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
        std::size_t s0 = at - rare;
        if (s0 + lit.size() <= chunk.size() &&
            std::memcmp(chunk.data() + s0, lit.data(), lit.size()) == 0) {
          k = s0;
          break;
        }
        from = at + 1;
      }
      if (k == std::string_view::npos) return std::string_view::npos;
      cand = line_start(chunk, pos, k);
    } else {
      auto m = m_.scan_->find(chunk, pos, re::Captures::whole);
      if (!m) return std::string_view::npos;
      std::size_t at = m->span().start;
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

bool LineSearcher::report(State& st, Result<SinkFlow> r) {
  if (!r) {
    st.stop = Outcome::utf8;
    st.stopped = true;
    return false;
  }
  if (*r == SinkFlow::stop) {
    st.stop = Outcome::stopped;
    st.stopped = true;
    return false;
  }
  return true;
}

bool LineSearcher::search_chunk(std::string_view chunk, State& st, CollectSink& sink) {
  const std::uint64_t first_line = st.line_no;
  // A '$' must see a line's end, which a carriage return hides from the whole-buffer scan.
  bool per_line =
      !m_.literal_ && (!m_.scan_whole_chunks_ || !m_.scan_ ||
                       (m_.pattern_has_dollar_ && chunk.find('\r') != std::string_view::npos));
  std::size_t pos = 0;
  std::uint64_t ln = first_line;
  while (pos < chunk.size()) {
    if (st.after_left > 0) {
      std::size_t le = line_end(chunk, pos);
      std::string_view line = chunk.substr(pos, le - pos);
      if (line_matches(line)) {
        if (!report(st, sink.matched(line, ln))) return false;
        st.after_left = after_;
      } else {
        if (!report(st, sink.context(line, ln, LineKind::after))) return false;
        --st.after_left;
      }
      st.last_reported = ln;
      pos = le;
      ++ln;
      continue;
    }
    std::size_t ls = next_match_line(chunk, pos, per_line);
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
      for (const auto& [n, text] : st.tail) {
        if (n >= from && n < first_line) {
          if (!report(st, sink.context(text, n, LineKind::before))) return false;
        }
      }
      std::uint64_t in_chunk_from = std::max(from, first_line);
      if (in_chunk_from < mln) {
        std::size_t q = ls;
        for (std::uint64_t k = 0; k < mln - in_chunk_from; ++k) q = line_start(chunk, 0, q - 1);
        for (std::uint64_t n = in_chunk_from; n < mln; ++n) {
          std::size_t e = line_end(chunk, q);
          if (!report(st, sink.context(chunk.substr(q, e - q), n, LineKind::before))) return false;
          q = e;
        }
      }
    }
    std::size_t le = line_end(chunk, ls);
    if (!report(st, sink.matched(chunk.substr(ls, le - ls), mln))) return false;
    st.last_reported = mln;
    st.after_left = after_;
    pos = le;
    ln = mln + 1;
  }
  // Keep the last lines for the before-context of a match in the next chunk.
  if (before_ > 0) {
    std::deque<std::pair<std::uint64_t, std::string>> keep;
    std::size_t q = chunk.size();
    std::uint64_t n = ln;
    while (q > 0 && keep.size() < before_) {
      std::size_t s = line_start(chunk, 0, q - 1);
      --n;
      if (n <= st.last_reported) break;
      keep.emplace_front(n, std::string(chunk.substr(s, q - s)));
      q = s;
    }
    if (keep.size() < before_) {
      for (auto it = st.tail.rbegin(); it != st.tail.rend() && keep.size() < before_; ++it) {
        if (it->first <= st.last_reported) break;
        keep.push_front(*it);
      }
    }
    st.tail = std::move(keep);
  }
  st.line_no = ln;
  return true;
}

LineSearcher::Outcome LineSearcher::search_fd(int fd, CollectSink& sink, int& error) {
  Reader rd(fd);
  if (buf_.size() < buffer_size) buf_.resize(buffer_size);
  std::size_t len = 0;  // bytes held: an incomplete line carried over
  State st;
  while (true) {
    // One fill: read until a complete line is held or the file ends.
    bool eof = false;
    bool nul = false;
    std::size_t fresh = len;
    while (true) {
      if (len == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = rd.read(buf_.data() + len, buf_.size() - len);
      if (n < 0) {
        error = errno;
        return Outcome::io_error;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      bool has_nl = std::memchr(buf_.data() + len, '\n', static_cast<std::size_t>(n)) != nullptr;
      len += static_cast<std::size_t>(n);
      if (has_nl) break;
    }
    if (std::memchr(buf_.data() + fresh, 0, len - fresh) != nullptr) nul = true;
    if (nul) return Outcome::done;  // a binary file: what came before stands
    std::string_view data(buf_.data(), len);
    if (eof) {
      if (!data.empty() && !search_chunk(data, st, sink)) return st.stop;
      return Outcome::done;
    }
    std::size_t last_nl = data.rfind('\n');
    if (!search_chunk(data.substr(0, last_nl + 1), st, sink)) return st.stop;
    std::size_t rest = len - (last_nl + 1);
    std::memmove(buf_.data(), buf_.data() + last_nl + 1, rest);
    len = rest;
    if (buf_.size() > buffer_size && len < buffer_size) buf_.resize(buffer_size);
  }
}

LineSearcher::Outcome LineSearcher::search_slice(std::string_view text, CollectSink& sink) {
  State st;
  if (!text.empty() && !search_chunk(text, st, sink)) return st.stop;
  return Outcome::done;
}

// ---- entry points ----------------------------------------------------------------------

namespace {

Result<std::vector<SearchLine>> search_file(LineSearcher& ls, const std::string& path,
                                            const std::string& rel, const Matcher& matcher,
                                            const std::atomic<bool>* cancel) {
  std::vector<SearchLine> out;
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int err = errno;
    // Vanished (atomic saves rename temporary files all the time) or unreadable: pass over.
    if (err == ENOENT || err == EACCES) return out;
    return msg::os_error(err);
  }
  CollectSink sink(rel, matcher, out, cancel);
  int error = 0;
  switch (ls.search_fd(fd.get(), sink, error)) {
    case LineSearcher::Outcome::done:
    case LineSearcher::Outcome::stopped:
      return out;
    case LineSearcher::Outcome::utf8:
      out.clear();  // the whole file is passed over
      return out;
    case LineSearcher::Outcome::io_error:
      return msg::os_error(error);
  }
  return out;
}

}  // namespace

Result<std::vector<SearchLine>> search_path_cancelable(
    const std::string& path, const std::string& rel, const Matcher& matcher,
    std::size_t before_context, std::size_t after_context, const std::atomic<bool>* cancel) {
  LineSearcher ls(matcher, before_context, after_context);
  return search_file(ls, path, rel, matcher, cancel);
}

Result<std::vector<SearchLine>> search_text(std::string_view text, const std::string& rel,
                                            const Matcher& matcher,
                                            const std::atomic<bool>* cancel) {
  std::vector<SearchLine> out;
  CollectSink sink(rel, matcher, out, cancel);
  if (!matcher.multiline()) {
    LineSearcher ls(matcher, 0, 0);
    if (ls.search_slice(text, sink) == LineSearcher::Outcome::utf8) return msg::invalid_utf8();
    return out;
  }
  // Multi-line: each match covers the lines from the one holding its start to the one holding
  // its last byte; records whose lines meet are merged.
  auto matches = matcher.regex().find_all(text, re::Captures::whole);
  std::size_t i = 0;
  std::uint64_t line_at = 1;  // line number of byte `counted`
  std::size_t counted = 0;
  auto line_no_of = [&](std::size_t off) {
    line_at += count_lines(text.substr(counted, off - counted));
    counted = off;
    return line_at;
  };
  // The lines a match touches: from the one holding its first byte to the one holding its
  // last (an empty match touches the line it stands in).
  auto first_line_of = [&](const re::Span& sp) { return line_start(text, 0, sp.start); };
  auto last_line_of = [&](const re::Span& sp) {
    return line_start(text, 0, sp.end > sp.start ? sp.end - 1 : sp.start);
  };
  while (i < matches.size()) {
    auto sp = matches[i].span();
    std::size_t block_start = first_line_of(sp);
    std::size_t block_last = last_line_of(sp);
    std::vector<MatchSpan> spans{{sp.start - block_start, sp.end - block_start}};
    ++i;
    while (i < matches.size()) {
      auto nx = matches[i].span();
      if (first_line_of(nx) > block_last) break;
      block_last = std::max(block_last, last_line_of(nx));
      spans.push_back({nx.start - block_start, nx.end - block_start});
      ++i;
    }
    std::size_t block_end = block_last < text.size() ? line_end(text, block_last) : text.size();
    std::uint64_t first_line = line_no_of(block_start);
    auto r = sink.matched_block(text.substr(block_start, block_end - block_start), first_line,
                                std::move(spans));
    if (!r) return r.error();
    if (*r == SinkFlow::stop) break;
  }
  return out;
}

Result<walk::StreamIter<SearchLine>> rg_iter(const RgOptions& opts) {
  auto ctx = walk::prepare(opts.walk, true);
  if (!ctx) return ctx.error();
  auto matcher = compile_regex(opts.pattern, opts.case_sensitive, opts.smart_case, false);
  if (!matcher) return matcher.error();
  auto shared_matcher = std::make_shared<const Matcher>(std::move(*matcher));
  std::function<walk::ItemMaker<SearchLine>()> make =
      [root = ctx->walk.root, filters = ctx->filters, shared_matcher, before = opts.before_context,
       after = opts.after_context]() -> walk::ItemMaker<SearchLine> {
    // Per walker thread: its own matcher and its own 64 KiB buffer.
    auto mine = std::make_shared<Matcher>(shared_matcher->clone());
    auto searcher = std::make_shared<LineSearcher>(*mine, before, after);
    return [root, filters, mine, searcher](const walk::DirEntry& e,
                                           walk::Emitter<SearchLine>& out) -> walk::WalkState {
      if (e.kind != walk::FileKind::file) return walk::WalkState::go_on;
      std::string rel = walk::rel_path(root, e.path);
      if (!filters->path_allowed(rel)) return walk::WalkState::go_on;
      auto recs = search_file(*searcher, std::string(e.path), rel, *mine, &out.shared()->cancel);
      if (!recs) {
        (void)out.send_error(recs.error());
        return walk::WalkState::quit;
      }
      if (out.cancelled()) return walk::WalkState::quit;
      for (auto& r : *recs) {
        if (!out.send(std::move(r))) return walk::WalkState::quit;
      }
      return walk::WalkState::go_on;
    };
  };
  return walk::spawn_walk<SearchLine>(std::move(*ctx), std::move(make));
}

}  // namespace skelda::search
