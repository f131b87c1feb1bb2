// apply_command compares only the window of lines a command can touch. This checks it against
// the plain rule over a full copy of the buffer, on seeded random commands over small buffers
// with repeated texts (where a too-narrow window would go unnoticed by hand-written cases).
#include "helpers.hpp"

#include <random>

namespace ordane::engine {
namespace {

using parse::Command;
using S = parse::Subcommand;
using K = S::Kind;

bool in_place(const S& sub, const CommandRange& r) {
  const auto simple = [](K k) {
    return k == K::Substitute || k == K::Transliterate || k == K::Indent || k == K::Dedent;
  };
  if (simple(sub.kind())) return true;
  if (sub.kind() == K::Change) {
    return std::get<S::Change>(sub.v).lines.size() == r.end - r.start + 1;
  }
  if (sub.kind() == K::Global) {
    const S& inner = sub.innermost();
    if (simple(inner.kind())) return true;
    return inner.kind() == K::Change && std::get<S::Change>(inner.v).lines.size() == 1;
  }
  return false;
}

// The call-start update over a full snapshot, written straight from its definition.
void reference_update(Engine& e, const std::vector<Line>& old, const Command& cmd,
                      const CommandRange& r) {
  auto& now = e.lines;
  if (old.size() == now.size()) {
    bool same = true;
    for (std::size_t i = 0; i < now.size(); ++i) same = same && old[i].text == now[i].text;
    if (same) return;
    if (in_place(cmd.sub, r)) {
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (old[i].text != now[i].text && now[i].call_start) {
          e.call_start_map.try_emplace(i + 1, now[i].call_start->hash);
        }
      }
      return;
    }
  }
  const std::size_t common = std::min(old.size(), now.size());
  std::size_t first = common;
  for (std::size_t i = 0; i < common; ++i) {
    if (old[i].text != now[i].text || old[i].call_start != now[i].call_start) {
      first = i;
      break;
    }
  }
  std::erase_if(e.call_start_map, [first](const auto& kv) { return kv.first >= first + 1; });
  for (std::size_t i = first; i < now.size(); ++i) now[i].call_start.reset();
}

TEST(CallStartWindow, MatchesFullSnapshotRule) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> words = {"a", "b", "a b", " a", "", "ab"};
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const auto text = [&] { return words[pick(words.size())]; };
  const auto random_sub = [&]() -> S {
    switch (pick(14)) {
      case 0:
        return S::Delete{};
      case 1:
        return S::Substitute{"a", text(), pick(2) == 1, false};
      case 2:
        return S::Substitute{"a\nb", "x\ny\nz", false, false};
      case 3:
        return S::Transliterate{"ab", "ba"};
      case 4:
        return S::Append{{text(), text()}};
      case 5:
        return S::Insert{{text()}};
      case 6:
        return S::Change{{text()}};
      case 7:
        return S::Join{};
      case 8:
        return S::Move{Address::line(pick(6), 0)};
      case 9:
        return S::Copy{Address::line(pick(6), 0)};
      case 10:
        return S::Indent{pick(3)};
      case 11:
        return S::Dedent{pick(3)};
      case 12:
        return S::Sort{};
      default:
        return S::Print{};
    }
  };
  const auto random_sub_top = [&] {
    // Globals nest only one level; build the inner one without recursion into globals.
    if (pick(15) == 14)
      return S(S::Global(pick(2) ? "a" : "", pick(2) == 1, [&] {
        S inner = S::Delete{};
        switch (pick(6)) {
          case 0:
            inner = S::Substitute{"a", text(), true, false};
            break;
          case 1:
            inner = S::Move{Address::line(pick(4), 0)};
            break;
          case 2:
            inner = S::Copy{Address::last()};
            break;
          case 3:
            inner = S::Change{{text()}};
            break;
          case 4:
            inner = S::Join{};
            break;
          default:
            break;
        }
        return inner;
      }()));
    return random_sub();
  };

  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> texts(1 + pick(7));
    for (auto& t : texts) t = text();
    Engine fast(texts, 2);
    Engine slow(texts, 2);
    for (int step = 0; step < 12; ++step) {
      const std::size_t n = fast.lines.size();
      if (n == 0) break;
      const std::uint64_t a = 1 + pick(n);
      const std::uint64_t b = a + pick(n - a + 1);
      Command cmd{Address::line(a, 0), std::nullopt, false, random_sub_top()};
      if (pick(2)) {
        cmd.addr2 = Address::line(b, 0);
        cmd.is_range = true;
      } else if (pick(4) == 0) {
        cmd.addr1 = Address::whole();
      }
      const std::vector<Line> snapshot = slow.lines.to_vector();
      auto r1 = fast.apply_command(cmd);
      auto range = Engine::resolve_command_range(slow.lines.size(), cmd);
      ASSERT_TRUE(range);
      auto r2 = slow.apply_subcommand(range->start, range->end, range->is_range, cmd.sub, true);
      ASSERT_EQ(r1.has_value(), r2.has_value()) << round << "/" << step;
      if (!r1) break;
      reference_update(slow, snapshot, cmd, *range);
      ASSERT_EQ(fast.lines, slow.lines) << round << "/" << step;
      ASSERT_EQ(fast.call_start_map, slow.call_start_map) << round << "/" << step;
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace ordane::engine
