#include "skelda/search.hpp"

#include "fs_util.hpp"
#include "line_searcher.hpp"
#include "messages.hpp"

#include <platform/line_hash.hpp>
#include <platform/unicode.hpp>

#include <fmt/format.h>

#include <algorithm>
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

// The address of a reported line in the editor's division of the text. Its hash is the editor's
// line's when that line holds the whole reported `line` (it may hold more: trailing carriage
// returns a cell keeps); otherwise, a carriage return inside `line` splitting it for the editor,
// it is `line`'s own, which the editor refuses as stale rather than edit a part of it.
std::string editor_address(std::string_view bytes, std::string_view line, EditorLine at) {
  std::string_view piece = bytes;
  if (at.cr_ends_line) {
    piece = piece.substr(0, piece.find_first_of("\r\n"));
  } else if (auto lf = piece.find('\n'); lf != std::string_view::npos) {
    piece = piece.substr(0, lf);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
  }
  const bool whole = piece.substr(0, line.size()) == line;
  return lnhash(at.number, whole ? piece : line);
}

std::vector<MatchSpan> spans_of(const re::Regex& rx, std::string_view line) {
  std::vector<MatchSpan> out;
  rx.for_each_span(line, [&out](re::Span s) {
    out.push_back({s.start, s.end});
    return true;
  });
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
      if (auto s = re::Regex::compile(pattern, scan_opts)) scan = std::move(*s);
    }
  }
  Matcher m(std::move(*line), std::move(scan), opts, multiline);
  m.pattern_has_dollar_ = pattern.find('$') != std::string_view::npos;
  if (!multiline) {
    if (auto pf = detail::Prefilter::build(pattern, m.line_.ignores_case())) {
      m.prefilter_ = std::make_shared<const detail::Prefilter>(std::move(*pf));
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
  Matcher m(line ? std::move(*line) : line_, scan ? std::move(scan) : scan_, opts_, multiline_);
  m.pattern_has_dollar_ = pattern_has_dollar_;
  m.prefilter_ = prefilter_;
  return m;
}

std::string bytes_to_line(std::string_view bytes) {
  std::string_view s = strip_line_end(bytes);
  if (platform::unicode::is_valid_utf8(s)) return std::string(s);
  return platform::unicode::utf8_lossy(s);
}

// A record's spans and address are those of its line as reported, so that they agree with it
// for a line that was not UTF-8 too.
SinkFlow CollectSink::matched(std::string_view bytes, std::uint64_t line_number, EditorLine at) {
  if (cancelled()) return SinkFlow::stop;
  std::string line = bytes_to_line(bytes);
  SearchLine rec;
  rec.path = path_;
  rec.matches = spans_of(matcher_.regex(), line);
  rec.line_number = line_number;
  rec.lnhash = editor_address(bytes, line, at);
  rec.line = std::move(line);
  rec.kind = LineKind::match;
  out_.push_back(std::move(rec));
  return cancelled() ? SinkFlow::stop : SinkFlow::go_on;
}

SinkFlow CollectSink::context(std::string_view bytes, std::uint64_t line_number, EditorLine at,
                              LineKind kind) {
  if (cancelled()) return SinkFlow::stop;
  std::string line = bytes_to_line(bytes);
  SearchLine rec;
  rec.path = path_;
  rec.line_number = line_number;
  rec.lnhash = editor_address(bytes, line, at);
  rec.line = std::move(line);
  rec.kind = kind;
  out_.push_back(std::move(rec));
  return cancelled() ? SinkFlow::stop : SinkFlow::go_on;
}

SinkFlow CollectSink::matched_block(std::string_view bytes, std::uint64_t line_number,
                                    std::vector<MatchSpan> spans) {
  if (cancelled()) return SinkFlow::stop;
  std::string line = bytes_to_line(bytes);
  for (auto& s : spans) {
    s.end = std::min(s.end, line.size());
    s.start = std::min(s.start, s.end);
  }
  SearchLine rec;
  rec.path = path_;
  rec.matches = std::move(spans);
  rec.line_number = line_number;
  rec.lnhash = editor_address(bytes, line, EditorLine{line_number, false});
  rec.line = std::move(line);
  rec.kind = LineKind::match;
  out_.push_back(std::move(rec));
  return cancelled() ? SinkFlow::stop : SinkFlow::go_on;
}

// ---- entry points ----------------------------------------------------------------------

namespace {

// A file opened for searching; no descriptor and no error for a file to pass over.
struct Opened {
  fs::Fd fd;
  std::optional<SkeldaError> error;
  bool unreadable = false;  // passed over for want of permission
};

// Without blocking: a regular file of the kernel's (/proc/kmsg, trace pipes) may wait forever
// for data, and a walker thread stuck in read() could never be joined. Such a read fails with
// EAGAIN instead and the file is passed over; ordinary files are unaffected.
Opened open_searched(const char* path) {
  Opened o{fs::Fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), std::nullopt};
  if (!o.fd) {
    int err = errno;
    // Vanished (atomic saves rename temporary files all the time) or unreadable: pass over.
    if (err != ENOENT && err != EACCES) o.error = msg::os_error(err);
    o.unreadable = err == EACCES;
  }
  return o;
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// A file the search was pointed at must be read; one met in a walk may be passed over, which
// `left_out` (when given) is told of if it could not be read.
Result<std::vector<SearchLine>> search_file(LineSearcher& ls, const char* path,
                                            const std::string& rel, const Matcher& matcher,
                                            const std::atomic<bool>* cancel,
                                            const LineSearcher::Between* between = nullptr,
                                            std::atomic<bool>* left_out = nullptr) {
  std::vector<SearchLine> out;
  Opened f = open_searched(path);
  if (f.error) return *f.error;
  if (f.unreadable && left_out == nullptr) return msg::os_error(EACCES);
  if (f.unreadable) left_out->store(true, std::memory_order_relaxed);
  if (!f.fd) return out;
  CollectSink sink(rel, matcher, out, cancel);
  int error = 0;
  switch (ls.search_fd(f.fd.get(), sink, error, between)) {
    case LineSearcher::Outcome::done:
    case LineSearcher::Outcome::stopped:
      return out;
    case LineSearcher::Outcome::io_error:
      if (would_block(error)) return out;
      return msg::os_error(error);
  }
  return out;
}

// Whether the file at `path` gives records, settled at its first matching line: true, false, an
// error, or nothing when the search was cancelled. Context lines change nothing: a file has them
// only beside a matching line.
Result<std::optional<bool>> file_has_records(LineSearcher& ls, const char* path,
                                             const LineSearcher::Between& between,
                                             std::atomic<bool>* left_out) {
  Opened f = open_searched(path);
  if (f.error) return *f.error;
  if (f.unreadable && left_out == nullptr) return msg::os_error(EACCES);
  if (f.unreadable) left_out->store(true, std::memory_order_relaxed);
  if (!f.fd) return std::optional<bool>(false);
  int error = 0;
  switch (ls.settle_fd(f.fd.get(), between, error)) {
    case LineSearcher::Verdict::match:
      return std::optional<bool>(true);
    case LineSearcher::Verdict::none:
      return std::optional<bool>(false);
    case LineSearcher::Verdict::stopped:
      return std::optional<bool>();
    case LineSearcher::Verdict::io_error:
      break;
  }
  if (would_block(error)) return std::optional<bool>(false);
  return msg::os_error(error);
}

}  // namespace

Result<std::vector<SearchLine>> search_path_cancelable(
    const std::string& path, const std::string& rel, const Matcher& matcher,
    std::size_t before_context, std::size_t after_context, const std::atomic<bool>* cancel) {
  LineSearcher ls(matcher, before_context, after_context);
  std::atomic<bool> unreadable{false};  // such a file gives no records
  return search_file(ls, path.c_str(), rel, matcher, cancel, nullptr, &unreadable);
}

Result<std::vector<SearchLine>> search_text(std::string_view text, const std::string& rel,
                                            const Matcher& matcher,
                                            const std::atomic<bool>* cancel) {
  std::vector<SearchLine> out;
  CollectSink sink(rel, matcher, out, cancel);
  if (!matcher.multiline()) {
    LineSearcher ls(matcher, 0, 0);
    (void)ls.search_slice(text, sink);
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
    if (sink.matched_block(text.substr(block_start, block_end - block_start), first_line,
                           std::move(spans)) == SinkFlow::stop) {
      break;
    }
  }
  return out;
}

bool text_matches(const Matcher& matcher, std::string_view text) {
  if (!matcher.multiline()) {
    LineSearcher ls(matcher, 0, 0);
    return ls.settle_slice(text) == LineSearcher::Verdict::match;
  }
  if (std::memchr(text.data(), '\r', text.size()) == nullptr) return matcher.regex().is_match(text);
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = line_end(text, at);
    lines.append(strip_line_end(text.substr(at, end - at)));
    if (end > at && text[end - 1] == '\n') lines.push_back('\n');
    at = end;
  }
  return matcher.regex().is_match(lines);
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
      // A file without matches is read to its end unless the cancel is looked at between
      // fills: a cancelled walk must not wait for a large file.
      const LineSearcher::Between between = [&out] { return !out.cancelled() && out.tick(); };
      auto* left_out = e.depth > 0 ? &out.shared()->left_out : nullptr;
      auto recs = search_file(*searcher, e.path.data(), rel, *mine, &out.shared()->cancel, &between,
                              left_out);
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

Result<walk::StreamIter<std::string>> rg_files_iter(const RgOptions& opts) {
  auto ctx = walk::prepare(opts.walk, true);
  if (!ctx) return ctx.error();
  auto matcher = compile_regex(opts.pattern, opts.case_sensitive, opts.smart_case, false);
  if (!matcher) return matcher.error();
  auto shared_matcher = std::make_shared<const Matcher>(std::move(*matcher));
  std::function<walk::ItemMaker<std::string>()> make =
      [root = ctx->walk.root, filters = ctx->filters,
       shared_matcher]() -> walk::ItemMaker<std::string> {
    auto mine = std::make_shared<Matcher>(shared_matcher->clone());
    auto searcher = std::make_shared<LineSearcher>(*mine, 0, 0);
    // Without path filters the relative path is made only for the files that are kept.
    const bool all = filters->allows_all();
    return [root, filters, mine, searcher, all](
               const walk::DirEntry& e, walk::Emitter<std::string>& out) -> walk::WalkState {
      if (e.kind != walk::FileKind::file) return walk::WalkState::go_on;
      std::string rel;
      if (!all) {
        rel = walk::rel_path(root, e.path);
        if (!filters->path_allowed(rel)) return walk::WalkState::go_on;
      }
      const LineSearcher::Between between = [&out] { return !out.cancelled() && out.tick(); };
      auto* left_out = e.depth > 0 ? &out.shared()->left_out : nullptr;
      auto kept = file_has_records(*searcher, e.path.data(), between, left_out);
      if (!kept) {
        (void)out.send_error(kept.error());
        return walk::WalkState::quit;
      }
      if (!*kept) return walk::WalkState::quit;
      if (!**kept) return walk::WalkState::go_on;
      if (all) rel = walk::rel_path(root, e.path);
      return out.send(std::move(rel)) ? walk::WalkState::go_on : walk::WalkState::quit;
    };
  };
  return walk::spawn_walk<std::string>(std::move(*ctx), std::move(make));
}

}  // namespace skelda::search
