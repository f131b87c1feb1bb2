// The buffer, address verification, the call-start map and the single-text entry point.
#include <ordane/engine.hpp>
#include <ordane/lnhash.hpp>

#include "messages.hpp"

#include <algorithm>

namespace ordane::engine {

using parse::Command;
using parse::Subcommand;
using Kind = Subcommand::Kind;

template <class Texts>
void Engine::load(Texts&& texts) {
  call_starts_below = texts.size();
  std::vector<Line> all;
  all.reserve(texts.size());
  origin_hashes.reserve(texts.size());
  std::uint64_t n = 0;
  for (auto& t : texts) {
    ++n;
    const std::uint16_t h = lnhash::line_hash(t);
    origin_hashes.push_back(h);
    all.push_back(Line{n, CallStart{n, h}, std::string(std::move(t)), false, false, false});
  }
  lines.insert(0, std::move(all));
}

Engine::Engine(std::vector<std::string> texts, std::uint64_t sw_) : sw(sw_) {
  load(texts);
}

Engine Engine::from_views(std::span<const std::string_view> texts, std::uint64_t sw) {
  Engine e(std::vector<std::string>{}, sw);
  e.load(texts);
  return e;
}

Result<void> Engine::verify_command(const Command& cmd) const {
  const bool lone = !cmd.addr2 && !cmd.is_range;
  if (auto r = verify_address(cmd.addr1, cmd.sub, lone); !r) return r;
  if (cmd.addr2) {
    if (auto r = verify_address(*cmd.addr2, cmd.sub, false); !r) return r;
  }
  const Subcommand& op = cmd.sub.innermost();
  if (const auto* m = std::get_if<Subcommand::Move>(&op.v)) return verify_destination(m->dest);
  if (const auto* t = std::get_if<Subcommand::Copy>(&op.v)) return verify_destination(t->dest);
  return {};
}

Result<void> Engine::verify_address(const Address& addr, const Subcommand& op, bool lenient) const {
  if (const auto* l = addr.as_line()) {
    if (l->number != 0) return verify_lnhash_basic(l->number, l->hash, lenient);
    if (l->hash != 0) return msg::zero_must_have_hash();
    if (op.kind() == Kind::Append || op.kind() == Kind::Insert) return {};
    return msg::zero_only_valid_with_i_or_a();
  }
  if (addr.is_last() && lines.empty()) return msg::last_on_empty();
  return {};
}

Result<void> Engine::verify_destination(const Address& dest) const {
  if (const auto* l = dest.as_line()) {
    if (l->number == 0 && l->hash == 0) return {};
    return verify_lnhash_basic(l->number, l->hash, true);
  }
  if (dest.is_whole()) return msg::destination_whole();
  if (lines.empty()) return msg::last_on_empty();
  return {};
}

Result<void> Engine::verify_lnhash_basic(std::uint64_t n, std::uint16_t hash, bool lenient) const {
  if (n == 0) return msg::address_zero_here();
  if (n > lines.size()) return msg::address_out_of_range(n, lines.size());
  const std::uint16_t current = lnhash::line_hash(lines[n - 1].text);
  if (current == hash) return {};
  if (lenient) {
    if (const auto it = call_start_map.find(n); it != call_start_map.end()) {
      if (it->second == hash) return {};
      return msg::stale_already_edited(n, hash, current, it->second);
    }
  }
  return msg::stale_changed(n, hash, current);
}

Result<CommandRange> Engine::resolve_command_range(std::uint64_t count, const Command& cmd) {
  if (cmd.addr1.is_whole()) {
    if (cmd.is_range || cmd.addr2) return msg::whole_already_range();
    return CommandRange{count == 0 ? 0u : 1u, count, true};
  }
  const auto number = [count](const Address& a) -> Result<std::uint64_t> {
    if (const auto* l = a.as_line()) return l->number;
    if (a.is_last()) {
      if (count == 0) return msg::last_on_empty();
      return count;
    }
    return msg::whole_only_first();
  };
  auto start = number(cmd.addr1);
  if (!start) return start.error();
  std::uint64_t end = *start;
  if (cmd.addr2) {
    auto e = number(*cmd.addr2);
    if (!e) return e.error();
    end = *e;
  }
  return CommandRange{*start, end, cmd.is_range};
}

Result<Positions> Engine::resolve_range(std::uint64_t count, std::uint64_t start,
                                        std::uint64_t end) {
  if (start == 0 || end == 0) return msg::address_zero_for_command();
  if (end < start) return msg::invalid_range(start, end);
  if (end > count) return msg::address_out_of_range(end, count);
  return Positions{static_cast<std::size_t>(start - 1), static_cast<std::size_t>(end - 1)};
}

namespace {

// Whether the subcommand rewrites lines without adding or removing any, over `lines` lines. A
// global applies its (never global) inner command to one line at a time.
bool changes_in_place(const Subcommand& sub, std::uint64_t lines) {
  switch (sub.kind()) {
    case Kind::Substitute:
    case Kind::Transliterate:
    case Kind::Indent:
    case Kind::Dedent:
      return true;
    case Kind::Change:
      return std::get<Subcommand::Change>(sub.v).lines.size() == lines;
    case Kind::Global: {
      const Subcommand& inner = sub.innermost();  // a global without a command stays itself
      return inner.kind() != Kind::Global && changes_in_place(inner, 1);
    }
    default:
      return false;
  }
}

// The positions of the buffer before the command that the command can change, as [first, last).
// Lines before `first` are untouched and lines from `last` on are only shifted, so the old buffer
// is this window plus the current lines. A wider window is always correct, only slower.
Window touched_window(const Subcommand& sub, const CommandRange& r, std::size_t count) {
  const auto clip = [count](std::uint64_t v) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(v, count));
  };
  const auto span = [&](std::uint64_t from, std::uint64_t to) {
    const std::size_t lo = clip(from);
    return Window{lo, std::max(lo, clip(to))};
  };
  const std::uint64_t first = r.start == 0 ? 0 : r.start - 1;
  if (r.is_range && r.start == 0 && r.end == 0) return {0, 0};
  const auto dest_number = [count](const Address& d) -> std::uint64_t {
    if (const auto* l = d.as_line()) return l->number;
    return count;  // $; % fails before any change
  };
  switch (sub.kind()) {
    case Kind::Append: {
      const std::uint64_t pos = r.start == 0 ? 0 : r.end;
      return span(pos, pos);
    }
    case Kind::Insert:
      return span(first, first);
    case Kind::Join:
      return r.is_range ? span(first, r.end) : span(first, r.start + 1);
    case Kind::Move: {
      const std::uint64_t d = dest_number(std::get<Subcommand::Move>(sub.v).dest);
      return span(std::min(d, first), std::max(d, r.end));
    }
    case Kind::Copy: {
      const std::uint64_t d = dest_number(std::get<Subcommand::Copy>(sub.v).dest);
      return span(d, d);
    }
    case Kind::Global: {
      // A move or copy may reach anywhere; any other subcommand changes a selected line where
      // it stands, j also the line after it, so lines past the range are only shifted.
      const Kind inner = sub.innermost().kind();
      if (inner == Kind::Move || inner == Kind::Copy) return {0, count};
      return span(first, r.end + 1);
    }
    default:
      return span(first, r.end);
  }
}

}  // namespace

Result<void> Engine::apply_command(const Command& cmd) {
  auto range = resolve_command_range(lines.size(), cmd);
  if (!range) return range.error();
  if (range->start > range->end) return msg::invalid_range(range->start, range->end);
  const Window w = touched_window(cmd.sub, *range, lines.size());
  const std::size_t old_size = lines.size();
  // A move only rotates its window, so its old lines are found where it put them, not copied:
  // one that carries a line across the buffer costs the lines it carries.
  std::optional<std::size_t> rotation;
  if (const auto* m = std::get_if<Subcommand::Move>(&cmd.sub.v); m && w.last > w.first) {
    const std::uint64_t dest = m->dest.as_line() ? m->dest.as_line()->number : old_size;
    const std::size_t moved = static_cast<std::size_t>(range->end - range->start + 1);
    const std::size_t len = w.last - w.first;
    rotation = dest < range->start ? moved % len : (len - moved % len) % len;
  }
  const std::vector<Line> before = rotation ? std::vector<Line>{} : lines.copy(w.first, w.last);
  if (auto r = apply_subcommand(range->start, range->end, range->is_range, cmd.sub, true); !r) {
    return r;
  }
  update_call_starts(before, rotation, w, old_size, cmd, *range);
  return {};
}

void Engine::update_call_starts(const std::vector<Line>& before,
                                std::optional<std::size_t> rotation, const Window& w,
                                std::size_t old_size, const Command& cmd,
                                const CommandRange& range) {
  const std::size_t new_size = lines.size();
  // Line i of the buffer as it was before the command.
  const auto old_line = [&](std::size_t i) -> const Line& {
    if (i < w.first) return lines[i];
    if (i < w.last) {
      if (!rotation) return before[i - w.first];
      return lines[w.first + (i - w.first + *rotation) % (w.last - w.first)];
    }
    return lines[i + new_size - old_size];
  };
  if (old_size == new_size) {
    bool same = true;
    for (std::size_t i = w.first; i < w.last && same; ++i) same = old_line(i).text == lines[i].text;
    if (same) {
      // Lines of equal texts may have changed places within the window, call-starts with them.
      call_starts_below = std::max(call_starts_below, w.last);
      return;
    }
    if (changes_in_place(cmd.sub, range.end - range.start + 1)) {
      for (std::size_t i = w.first; i < w.last; ++i) {
        if (old_line(i).text != lines[i].text && lines[i].call_start) {
          // The first recorded hash is the one the caller's view had.
          call_start_map.try_emplace(i + 1, lines[i].call_start->hash);
        }
      }
      return;
    }
  }
  // Lines with a call-start now stand below the mark or in the window, shifted by what the
  // command added; past them, and past the map's entries (none beyond the mark), a difference
  // changes nothing, so the search for the first one stops there.
  const std::size_t grown = new_size > old_size ? new_size - old_size : 0;
  std::size_t bound = call_starts_below;
  if (call_starts_below > w.first) bound = std::max(call_starts_below, w.last) + grown;
  bound = std::min(bound, new_size);
  const std::size_t common = std::min({old_size, new_size, bound});
  std::size_t first = common;
  for (std::size_t i = w.first; i < common; ++i) {
    const Line& old = old_line(i);
    if (old.text != lines[i].text || old.call_start != lines[i].call_start) {
      first = i;
      break;
    }
  }
  shifted_from(first, bound);
}

void Engine::shifted_from(std::size_t from, std::size_t bound) {
  call_start_map.erase(call_start_map.lower_bound(std::uint64_t{from} + 1), call_start_map.end());
  bound = std::min(bound, lines.size());
  lines.for_range(from, bound, [](Line& l) { l.call_start.reset(); });
  // Down to the last line that has one, but never below an entry of the map: each line passed
  // here was counted in once by a command that paid for it.
  std::size_t below = std::min(from, bound);
  const std::size_t keyed = call_start_map.empty() ? 0 : call_start_map.rbegin()->first;
  while (below > keyed && !lines[below - 1].call_start) --below;
  call_starts_below = below;
}

EditResult Engine::into_result() && {
  EditResult r;
  r.lines.reserve(lines.size());
  r.hashes.reserve(lines.size());
  r.origins.reserve(lines.size());
  std::uint64_t n = 0;
  lines.for_each([&](Line& line) {
    ++n;
    // Every change of a line's text marks it modified: an unmodified line is hashed already.
    const bool unchanged = !line.modified && line.origin && *line.origin - 1 < origin_hashes.size();
    const std::uint16_t hash =
        unchanged ? origin_hashes[*line.origin - 1] : lnhash::line_hash(line.text);
    r.hashes.push_back(lnhash::line_address(n, hash));
    if (line.modified) r.modified.push_back(n);
    if (line.printed) r.printed.push_back(n);
    r.origins.push_back(line.origin);
    r.lines.push_back(std::move(line.text));
  });
  r.deleted.assign(deleted.begin(), deleted.end());
  return r;
}

Result<EditResult> edit_text_with_sw(std::string_view text, std::span<const Command> commands,
                                     std::uint64_t sw, const std::atomic<bool>* stop) {
  Engine engine = Engine::from_views(lnhash::split_line_views(text), sw);
  for (const Command& cmd : commands) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return msg::interrupted();
    if (auto r = engine.verify_command(cmd); !r) return r.error();
    if (auto r = engine.apply_command(cmd); !r) return r.error();
  }
  return std::move(engine).into_result();
}

}  // namespace ordane::engine
