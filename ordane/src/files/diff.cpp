// Whether an edit changed its target, and the line-addressed diff of it.
#include <ordane/files.hpp>
#include <ordane/lnhash.hpp>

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

struct Entry {
  char kind = ' ';  // ' ', '-' or '+'
  std::string address;
  std::string_view text;
  bool forced = false;  // a printed line shown wherever it is
};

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
  return lnhash::split_lines(old_text) != lines;
}

std::string FileEdit::format_diff() const {
  const auto old_lines = lnhash::split_lines(old_text);
  if (old_lines == lines || (modified.empty() && deleted.empty())) return printed_view(*this);

  const std::set<std::uint64_t> mod(modified.begin(), modified.end());
  const std::set<std::uint64_t> del(deleted.begin(), deleted.end());
  const std::set<std::uint64_t> prn(printed.begin(), printed.end());

  std::vector<Entry> entries;
  entries.reserve(lines.size() + del.size());
  // A removed line is shown once, even when origins that run backwards (lines moved within the
  // text) bring the walk past it a second time.
  std::set<std::uint64_t> shown_removed;
  const auto minus = [&](std::uint64_t k) {
    if (k == 0 || k > old_lines.size() || !shown_removed.insert(k).second) return;
    const std::string& t = old_lines[k - 1];
    entries.push_back(Entry{'-', lnhash::line_address(k, lnhash::line_hash(t)), t, false});
  };
  const auto new_address = [&](std::size_t i) {
    return i < hashes.size() ? hashes[i] : lnhash::line_address(i + 1, lnhash::line_hash(lines[i]));
  };

  std::uint64_t next = 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t n = i + 1;
    const std::optional<std::uint64_t> origin = i < origins.size() ? origins[i] : std::nullopt;
    if (origin) {
      for (std::uint64_t k = next; k < *origin; ++k) {
        if (del.contains(k)) minus(k);
      }
      next = *origin + 1;
    }
    if (mod.contains(n)) {
      if (origin && *origin >= 1 && *origin <= old_lines.size() &&
          old_lines[*origin - 1] != lines[i]) {
        const std::string& t = old_lines[*origin - 1];
        entries.push_back(
            Entry{'-', lnhash::line_address(*origin, lnhash::line_hash(t)), t, false});
      }
      entries.push_back(Entry{'+', new_address(i), lines[i], false});
    } else {
      entries.push_back(Entry{' ', new_address(i), lines[i], prn.contains(n)});
    }
  }
  for (std::uint64_t k = next; k <= old_lines.size(); ++k) {
    if (del.contains(k)) minus(k);
  }

  const auto is_change = [&](std::size_t j) { return entries[j].kind != ' '; };
  std::string out;
  std::optional<std::size_t> last_shown;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const bool shown = is_change(j) || entries[j].forced || (j > 0 && is_change(j - 1)) ||
                       (j + 1 < entries.size() && is_change(j + 1));
    if (!shown) continue;
    if (!last_shown) {
      out += "--- " + path + "\n+++ " + path + "\n";
    } else if (*last_shown + 1 != j) {
      out += "---\n";
    }
    last_shown = j;
    out += entries[j].kind;
    out += entries[j].address;
    out += entries[j].text;
    out += '\n';
  }
  return out;
}

}  // namespace ordane::files
