// Whether an edit changed its target, and the line-addressed diff of it.
#include <ordane/files.hpp>
#include <ordane/lnhash.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace ordane::files {

namespace {

std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// One line of the diff before it is shown: its address is made only for the lines shown.
struct Entry {
  char kind = ' ';  // ' ', '-' or '+'
  std::uint64_t number = 0;
  std::string_view text;
  const std::string* address = nullptr;  // the new line's address when the caller gave it
  bool forced = false;                   // a printed line shown wherever it is
};

bool sorted_contains(const std::vector<std::uint64_t>& sorted, std::uint64_t n) {
  return std::binary_search(sorted.begin(), sorted.end(), n);
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string printed_view(const FileEdit& e) {
  const std::set<std::uint64_t> printed(e.printed.begin(), e.printed.end());
  std::string out;
  if (printed.empty()) return out;
  const std::size_t width = digits(*printed.rbegin());
  for (const std::uint64_t n : printed) {
    if (n == 0 || n > e.lines.size()) continue;  // not a new line: nothing to show
    const std::string number = std::to_string(n);
    out.append(width - number.size(), ' ');
    out += number;
    out += '|';
    out += lnhash::format_hash(lnhash::line_hash(e.lines[n - 1]));
    out += '|';
    out += e.lines[n - 1];
    out += '\n';
  }
  return out;
}

}  // namespace

bool FileEdit::changed() const {
  std::string_view rest = old_text;
  for (const std::string& line : lines) {
    if (rest.empty() || lnhash::next_line(rest) != line) return true;
  }
  return !rest.empty();
}

std::string FileEdit::format_diff() const {
  const auto old_lines = lnhash::split_line_views(old_text);
  if (modified.empty() && deleted.empty()) return printed_view(*this);
  const bool same = std::equal(old_lines.begin(), old_lines.end(), lines.begin(), lines.end());
  if (same) return printed_view(*this);

  const std::vector<std::uint64_t> mod = sorted(modified);
  const std::vector<std::uint64_t> del = sorted(deleted);
  const std::vector<std::uint64_t> prn = sorted(printed);

  // Each line is shown when it is a change or printed, or stands next to a change: entries pass
  // through a window of three, so that no list of every line is made.
  std::string out;
  std::optional<Entry> before;
  std::optional<Entry> current;
  std::size_t index = 0;  // of `current` among all entries
  std::optional<std::size_t> last_shown;
  const auto is_change = [](const std::optional<Entry>& e) { return e && e->kind != ' '; };
  const auto show = [&](const Entry& e) {
    if (!last_shown) {
      out += "--- " + path + "\n+++ " + path + "\n";
    } else if (*last_shown + 1 != index) {
      out += "---\n";
    }
    last_shown = index;
    out += e.kind;
    if (e.address != nullptr) {
      out += *e.address;
    } else {
      out += lnhash::line_address(e.number, lnhash::line_hash(e.text));
    }
    out += e.text;
    out += '\n';
  };
  const auto push = [&](std::optional<Entry> next) {
    if (current &&
        (is_change(current) || current->forced || is_change(before) || is_change(next))) {
      show(*current);
    }
    if (current) ++index;
    before = std::move(current);
    current = std::move(next);
  };

  // A removed line is shown once, even when origins that run backwards (lines moved within the
  // text) bring the walk past it a second time.
  std::set<std::uint64_t> shown_removed;
  const auto minus = [&](std::uint64_t k) {
    if (k == 0 || k > old_lines.size() || !shown_removed.insert(k).second) return;
    push(Entry{'-', k, old_lines[k - 1]});
  };
  // The removed lines in [from, to), in order.
  const auto removed_between = [&](std::uint64_t from, std::uint64_t to) {
    for (auto it = std::lower_bound(del.begin(), del.end(), from); it != del.end() && *it < to;
         ++it) {
      if (it == del.begin() || *std::prev(it) != *it) minus(*it);
    }
  };
  const auto new_entry = [&](char kind, std::size_t i, bool forced) {
    return Entry{kind, i + 1, lines[i], i < hashes.size() ? &hashes[i] : nullptr, forced};
  };

  std::uint64_t next = 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t n = i + 1;
    const std::optional<std::uint64_t> origin = i < origins.size() ? origins[i] : std::nullopt;
    if (origin) {
      if (next < *origin) removed_between(next, *origin);
      next = *origin + 1;
    }
    if (sorted_contains(mod, n)) {
      if (origin && *origin >= 1 && *origin <= old_lines.size() &&
          old_lines[*origin - 1] != lines[i]) {
        push(Entry{'-', *origin, old_lines[*origin - 1]});
      }
      push(new_entry('+', i, false));
    } else {
      push(new_entry(' ', i, sorted_contains(prn, n)));
    }
  }
  if (next <= old_lines.size()) removed_between(next, old_lines.size() + 1);
  push(std::nullopt);
  return out;
}

}  // namespace ordane::files
