// Verification, the call-start map, range resolution and the result record.
#include "helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ordane::engine {
namespace {

using ordane::testing::expand;
using ordane::testing::numbers;
using ordane::testing::origins;
using ordane::testing::run_script;
using parse::Command;
using S = parse::Subcommand;
using A = Address;

std::uint16_t h(std::string_view s) {
  return lnhash::line_hash(s);
}

Command lone(Address a, S sub) {
  return Command{a, std::nullopt, false, std::move(sub)};
}
Command span(Address a, Address b, S sub) {
  return Command{a, b, true, std::move(sub)};
}

TEST(Engine, FreshBuffer) {
  Engine e({"a", "b", "c"}, 4);
  ASSERT_EQ(e.lines.size(), 3u);
  const char* texts[] = {"a", "b", "c"};
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.lines[i].origin, i + 1);
    EXPECT_EQ(e.lines[i].call_start, (CallStart{i + 1, h(texts[i])}));
    EXPECT_FALSE(e.lines[i].modified || e.lines[i].printed || e.lines[i].mark);
  }
  EXPECT_TRUE(e.call_start_map.empty());
  EXPECT_TRUE(e.deleted.empty());
  EXPECT_EQ(e.sw, 4u);
}

// Scripts whose addresses are written against the view taken before the call: `{N}` is line N
// of the input, `{N=t}` is line N with the hash of t.
struct CallCase {
  const char* name;
  std::string input;
  std::string script;
  const char* error;                 // nullptr: the call succeeds
  std::vector<std::string> lines{};  // checked when the call succeeds
};

TEST(LineSeq, InsertsSteeredForAKnownPriorityOrderKeepItBalanced) {
  // Each line goes where the in-order priorities stay sorted, computed for the xorshift sequence
  // from a fixed seed that every buffer once used: against those priorities the tree is one chain
  // and each insert walks all of it. The buffer's own priorities must keep it logarithmic.
  constexpr std::size_t n = 3000;
  std::uint32_t x = 0x9e3779b9u;
  std::vector<std::uint32_t> sorted;
  std::vector<std::string> mirror;
  // Buffers given the same inserts take shapes of their own: priorities from one fixed sequence,
  // whichever, would give every buffer one shape, which a client could then steer as above. The
  // heights along the way stand for the shapes.
  LineSeq seq, second, third;
  std::vector<std::size_t> heights[3];
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), x);
    const auto pos = static_cast<std::size_t>(at - sorted.begin());
    sorted.insert(at, x);
    const std::string text = std::to_string(i);
    mirror.insert(mirror.begin() + static_cast<std::ptrdiff_t>(pos), text);
    for (LineSeq* s : {&seq, &second, &third}) {
      Line line;
      line.text = text;
      s->insert(pos, {std::move(line)});
    }
    if (i % 10 == 0) {
      heights[0].push_back(seq.height());
      heights[1].push_back(second.height());
      heights[2].push_back(third.height());
    }
  }
  EXPECT_FALSE(heights[0] == heights[1] && heights[1] == heights[2]) << "one shape for all";
  EXPECT_TRUE(second == seq && third == seq);
  EXPECT_LE(seq.height(), 6 * static_cast<std::size_t>(std::log2(n)));
  std::vector<std::string> texts;
  seq.for_each([&](const Line& l) { texts.push_back(l.text); });
  EXPECT_EQ(texts, mirror);
  // Taking out a middle stretch and putting it back keeps the order and the balance.
  auto taken = seq.take(n / 3, 2 * n / 3);
  EXPECT_EQ(seq.size(), n - taken.size());
  seq.insert(n / 3, std::move(taken));
  texts.clear();
  seq.for_each([&](const Line& l) { texts.push_back(l.text); });
  EXPECT_EQ(texts, mirror);
  EXPECT_LE(seq.height(), 6 * static_cast<std::size_t>(std::log2(n)));
}

TEST(Verification, StaleAddressesAndTheCallStartMap) {
  const std::string abc = "a\nb\nc\n";
  const std::vector<CallCase> cases = {
      {"current hash", abc, "{2}p", nullptr, {"a", "b", "c"}},
      {"old hash, empty map", abc, "{2=old}p",
       "stale lnhash at line 2: expected d4e5, got eff9 (line changed since your view)"},
      {"in place, then old lone address", abc, "{2}s/b/B/\n{2}s/B/X/", nullptr, {"a", "X", "c"}},
      {"in place, then old address as range end", abc, "{2}s/b/B/\n{1},{2}p",
       "stale lnhash at line 2: expected eff9, got cf31 (line changed since your view)"},
      {"in place, then a third hash", abc, "{2}s/b/B/\n{2=zz}p",
       "stale lnhash at line 2: line was already edited by an earlier command in this call; "
       "expected 1ba1, current cf31, call-start eff9"},
      {"current address after in-place edit", abc, "{2}s/b/B/\n{2=B}p", nullptr, {"a", "B", "c"}},
      {"two in-place edits keep the first hash",
       abc,
       "{2}s/b/B/\n{2}s/B/C/\n{2}s/C/D/",
       nullptr,
       {"a", "D", "c"}},
      {"in place by y, > and <", abc, "{2}y/b/q/\n{2}>\n{2}<\n{2}p", nullptr, {"a", "q", "c"}},
      {"in place by c with as many lines", abc, "{2}cB\n{2}p", nullptr, {"a", "B", "c"}},
      {"c with other count shifts", abc, "{2}c\nB\nB2\n.\n{3}p",
       "stale lnhash at line 3: expected df6f, got 6ef8 (line changed since your view)"},
      {"in place under a global", abc, "%g/b/s/b/B/\n{2}s/B/C/", nullptr, {"a", "C", "c"}},
      {"delete shifts: old number fails", abc, "{1}d\n{2}p",
       "stale lnhash at line 2: expected eff9, got df6f (line changed since your view)"},
      {"delete shifts: new number verifies", abc, "{1}d\n{1=b}p", nullptr, {"b", "c"}},
      {"shift clears earlier in-place record", abc, "{2}s/b/B/\n{1}d\n{2}p",
       "stale lnhash at line 2: expected eff9, got df6f (line changed since your view)"},
      {"lines before a shift keep their record",
       abc,
       "{1}s/a/A/\n{3}d\n{1}s/A/Z/",
       nullptr,
       {"Z", "b"}},
      {"deleting line 4 after line 2, view numbering", "1\n2\n3\n4\n5\n", "{2}d\n{4}d",
       "stale lnhash at line 4: expected 1b38, got 2bae (line changed since your view)"},
      {"deleting line 4 after line 2, current numbering",
       "1\n2\n3\n4\n5\n",
       "{2}d\n{3=4}d",
       nullptr,
       {"1", "3", "5"}},
      {"out of range", "1\n2\n3\n4\n5\n", "{7=x}p", "address out of range: 7 > 5"},
      {"range end out of range", "1\n2\n", "{1},{3=x}p", "address out of range: 3 > 2"},
      {"$ on empty", "", "$p", "address '$' out of range on empty file"},
      {"range to $ on empty", "", "%p", nullptr, {}},
      {"reversed range verifies, fails on application", "1\n2\n3\n4\n5\n", "{4},{2}p",
       "invalid range: 4..2"},
      {"0 with a on empty", "", "0|0000|a x", nullptr, {" x"}},
      {"destination checked leniently", abc, "{3}s/c/C/\n{1}m{3}", nullptr, {"b", "C", "a"}},
      {"destination out of range", abc, "{1}m{9=x}", "address out of range: 9 > 3"},
      {"destination in a global", abc, "%g/a/m{9=x}", "address out of range: 9 > 3"},
      {"stale destination", abc, "{1}t{2=zz}",
       "stale lnhash at line 2: expected 1ba1, got eff9 (line changed since your view)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_script(c.input, c.script);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->lines, c.lines);
    }
  }
}

TEST(Verification, CallStartMapContents) {
  Engine e({"a", "b", "c"}, 4);
  const auto sub = [](const char* from, const char* to) {
    return S::Substitute{from, to, false, false};
  };
  auto c1 = lone(A::line(2, h("b")), sub("b", "B"));
  ASSERT_TRUE(e.verify_command(c1));
  ASSERT_TRUE(e.apply_command(c1));
  auto c2 = lone(A::line(2, h("b")), sub("B", "C"));
  ASSERT_TRUE(e.verify_command(c2));
  ASSERT_TRUE(e.apply_command(c2));
  ASSERT_EQ(e.call_start_map.size(), 1u);
  EXPECT_EQ(e.call_start_map.at(2), h("b"));
  // A shift at line 1 clears every record from there on.
  auto c3 = lone(A::line(0, 0), S::Insert{{"top"}});
  ASSERT_TRUE(e.verify_command(c3));
  ASSERT_TRUE(e.apply_command(c3));
  EXPECT_TRUE(e.call_start_map.empty());
  for (const auto& l : e.lines.to_vector()) EXPECT_FALSE(l.call_start);
}

TEST(Verification, MovesAndCallStarts) {
  // Equal texts: nothing observable changed, so records stay.
  Engine same({"x", "x", "y"}, 4);
  same.call_start_map[3] = 0x1234;
  auto m = span(A::line(1, h("x")), A::line(1, h("x")), S::Move{A::line(2, h("x"))});
  ASSERT_TRUE(same.verify_command(m));
  ASSERT_TRUE(same.apply_command(m));
  EXPECT_EQ(same.call_start_map.size(), 1u);
  for (const auto& l : same.lines.to_vector()) EXPECT_TRUE(l.call_start);

  // Distinct texts: call-starts are cleared from the first changed position on.
  Engine moved({"a", "b", "c", "d"}, 4);
  auto m2 = lone(A::line(2, h("b")), S::Move{A::line(3, h("c"))});
  ASSERT_TRUE(moved.verify_command(m2));
  ASSERT_TRUE(moved.apply_command(m2));
  EXPECT_TRUE(moved.lines[0].call_start);
  EXPECT_FALSE(moved.lines[1].call_start);
  EXPECT_FALSE(moved.lines[2].call_start);
  EXPECT_FALSE(moved.lines[3].call_start);
  EXPECT_EQ(moved.lines[1].text, "c");
}

TEST(Verification, DirectAddressRules) {
  Engine e({"a", "b"}, 4);
  Engine empty({}, 4);
  struct Case {
    const char* name;
    const Engine* engine;
    Command cmd;
    const char* error;
  };
  const Case cases[] = {
      {"0 with a", &e, lone(A::line(0, 0), S::Append{{"x"}}), nullptr},
      {"0 with i on empty", &empty, lone(A::line(0, 0), S::Insert{{"x"}}), nullptr},
      {"0 with d", &e, lone(A::line(0, 0), S::Delete{}), "0|0000| is only valid with i or a"},
      {"0 with global append", &e, lone(A::line(0, 0), S::Global("", false, S::Append{{"x"}})),
       "0|0000| is only valid with i or a"},
      {"0 with other hash", &e, lone(A::line(0, 1), S::Append{{"x"}}),
       "0|0000| must have hash 0000"},
      {"$ on empty", &empty, lone(A::last(), S::Print{}), "address '$' out of range on empty file"},
      {"% on empty", &empty, lone(A::whole(), S::Print{}), nullptr},
      {"global move to %", &e, lone(A::whole(), S::Global("a", false, S::Move{A::whole()})),
       "destination % is not allowed"},
      {"move to 0|0000|", &e, lone(A::line(1, h("a")), S::Move{A::line(0, 0)}), nullptr},
      {"copy to 0|0000| on empty", &empty, lone(A::whole(), S::Copy{A::line(0, 0)}), nullptr},
      {"move to 0 with hash", &e, lone(A::line(1, h("a")), S::Move{A::line(0, 5)}),
       "address 0 is not allowed here"},
      {"move to $ on empty", &empty, lone(A::whole(), S::Move{A::last()}),
       "address '$' out of range on empty file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.engine->verify_command(c.cmd);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      EXPECT_TRUE(r) << r.error().msg;
    }
  }
  auto zero = e.verify_lnhash_basic(0, 0, true);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().msg, "address 0 is not allowed here");
}

TEST(Resolve, CommandRangesAndPositions) {
  auto whole_empty = Engine::resolve_command_range(0, lone(A::whole(), S::Print{}));
  ASSERT_TRUE(whole_empty);
  EXPECT_EQ(whole_empty->start, 0u);
  EXPECT_EQ(whole_empty->end, 0u);
  EXPECT_TRUE(whole_empty->is_range);
  auto whole = Engine::resolve_command_range(5, lone(A::whole(), S::Print{}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->start, 1u);
  EXPECT_EQ(whole->end, 5u);
  auto last = Engine::resolve_command_range(5, span(A::line(2, 0), A::last(), S::Print{}));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 2u);
  EXPECT_EQ(last->end, 5u);

  struct Case {
    const char* name;
    std::uint64_t count;
    Command cmd;
    const char* error;
  };
  const Case cases[] = {
      {"% with second", 5, span(A::whole(), A::line(2, 0), S::Print{}),
       "% is already a whole-file range"},
      {"% flagged range", 5, Command{A::whole(), std::nullopt, true, S::Print{}},
       "% is already a whole-file range"},
      {"% second", 5, span(A::line(1, 0), A::whole(), S::Print{}),
       "% is only allowed as the first address"},
      {"$ on empty", 0, lone(A::last(), S::Print{}), "address '$' out of range on empty file"},
      {"$ end on empty", 0, span(A::line(1, 0), A::last(), S::Print{}),
       "address '$' out of range on empty file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Engine::resolve_command_range(c.count, c.cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
  }

  struct PosCase {
    std::uint64_t count, start, end;
    const char* error;
  };
  const PosCase pos[] = {
      {5, 0, 3, "address 0 is not valid for this command"},
      {5, 2, 0, "address 0 is not valid for this command"},
      {5, 4, 2, "invalid range: 4..2"},
      {5, 2, 7, "address out of range: 7 > 5"},
  };
  for (const auto& c : pos) {
    auto r = Engine::resolve_range(c.count, c.start, c.end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
  }
  auto ok = Engine::resolve_range(5, 2, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 1u);
  EXPECT_EQ(ok->last, 4u);
}

// Failures the readers and verification keep away from apply_subcommand, which the multi-target
// layer reaches directly.
TEST(ApplySubcommand, DirectFailures) {
  struct Case {
    const char* name;
    std::uint64_t start, end;
    bool is_range;
    S sub;
    const char* error;
  };
  const Case cases[] = {
      {"join at 0", 0, 0, false, S::Join{}, "address 0 is not valid for join"},
      {"delete at 0", 0, 0, false, S::Delete{}, "address 0 is not valid for this command"},
      {"append beyond", 4, 4, false, S::Append{{"x"}}, "address out of range: 4 > 3"},
      {"insert beyond", 4, 4, false, S::Insert{{"x"}}, "address out of range: 4 > 3"},
      {"move beyond", 1, 1, false, S::Move{A::line(7, 0)}, "destination out of range: 7 > 3"},
      {"copy beyond", 1, 1, false, S::Copy{A::line(4, 0)}, "destination out of range: 4 > 3"},
      {"move to %", 1, 1, false, S::Move{A::whole()}, "destination % is not allowed"},
      {"copy to %", 9, 9, false, S::Copy{A::whole()}, "destination % is not allowed"},
      {"join beyond", 5, 5, false, S::Join{}, "cannot join: no next line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e({"a", "b", "c"}, 4);
    auto r = e.apply_subcommand(c.start, c.end, c.is_range, c.sub, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
  }
  Engine empty({}, 4);
  auto r = empty.apply_subcommand(0, 0, false, S::Move{A::last()}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "address '$' out of range on empty file");
  ASSERT_TRUE(empty.insert_before(0, std::vector<std::string>{"x"}));
  auto beyond = empty.insert_before(3, std::vector<std::string>{"y"});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().msg, "address out of range: 3 > 1");
}

TEST(MultiLineSubstitute, PiecesTakeOriginsByPosition) {
  const auto s = [](const char* p, const char* r) { return S::Substitute{p, r, false, false}; };
  struct Case {
    const char* name;
    std::string input;
    Command cmd;
    std::vector<std::string> lines;
    std::string modified, deleted, origins;
    std::vector<bool> call_start;
  };
  const Case cases[] = {
      {"two into one",
       "x\ny\n",
       span(A::line(1, h("x")), A::line(2, h("y")), s("x\ny", "z")),
       {"z"},
       "1",
       "2",
       "1",
       {true}},
      {"three into two",
       "x\ny\nw\n",
       span(A::line(1, h("x")), A::line(3, h("w")), s("x\ny", "z")),
       {"z", "w"},
       "1 2",
       "3",
       "1 2",
       {true, true}},
      {"one into two",
       "x\n",
       lone(A::line(1, h("x")), s("x", "a\nb")),
       {"a", "b"},
       "1 2",
       "",
       "1 -",
       {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(lnhash::split_lines(c.input), 4);
    ASSERT_TRUE(e.verify_command(c.cmd));
    // The operation itself hands the call-starts on; apply_command's shift rule may clear them.
    auto range = Engine::resolve_command_range(e.lines.size(), c.cmd);
    ASSERT_TRUE(range);
    ASSERT_TRUE(e.apply_subcommand(range->start, range->end, range->is_range, c.cmd.sub, true));
    ASSERT_EQ(e.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(e.lines[i].text, c.lines[i]);
      EXPECT_EQ(e.lines[i].call_start.has_value(), c.call_start[i]) << i;
    }
    const EditResult r = std::move(e).into_result();
    EXPECT_EQ(r.modified, numbers(c.modified));
    EXPECT_EQ(r.deleted, numbers(c.deleted));
    EXPECT_EQ(r.origins, origins(c.origins));
  }
  // A same-count multi-line s is in place: the old address still verifies afterwards.
  Engine e({"x", "y"}, 4);
  auto swap = span(A::line(1, h("x")), A::line(2, h("y")), s("x\ny", "y\nx"));
  ASSERT_TRUE(e.apply_command(swap));
  EXPECT_TRUE(e.verify_command(lone(A::line(1, h("x")), S::Print{})));
  EXPECT_EQ(e.call_start_map.size(), 2u);
}

TEST(Results, Records) {
  struct Case {
    const char* name;
    std::string input;
    std::string script;
    std::vector<std::string> lines;
    std::string modified, deleted, origins, printed;
  };
  const Case cases[] = {
      {"unchanged", "a\nb\n", "", {"a", "b"}, "", "", "1 2", ""},
      {"no final line feed", "a\nb", "", {"a", "b"}, "", "", "1 2", ""},
      {"crlf", "a\r\nb\r\n", "", {"a", "b"}, "", "", "1 2", ""},
      {"lone cr stays", "a\rb\n", "", {"a\rb"}, "", "", "1", ""},
      {"empty", "", "", {}, "", "", "", ""},
      {"empty then append", "", "0|0000|ax", {"x"}, "1", "", "-", ""},
      {"delete 2 of 3", "a\nb\nc\n", "{2}d", {"a", "c"}, "", "2", "1 3", ""},
      {"insert before 1", "a\nb\n", "{1}i\nnew\n.", {"new", "a", "b"}, "1", "", "- 1 2", ""},
      {"printed follows its line", "a\nb\nc\n", "{2}p\n{1}d", {"b", "c"}, "", "1", "2 3", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_script(c.input, c.script);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->lines, c.lines);
    EXPECT_EQ(r->modified, numbers(c.modified));
    EXPECT_EQ(r->deleted, numbers(c.deleted));
    EXPECT_EQ(r->origins, origins(c.origins));
    EXPECT_EQ(r->printed, numbers(c.printed));
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < r->lines.size(); ++i) {
      hashes.push_back(lnhash::line_address(i + 1, h(r->lines[i])));
    }
    EXPECT_EQ(r->hashes, hashes);
  }
  // The old line 1 is now line 2 with its unchanged hash.
  auto r = run_script("a\nb\n", "{1}i\nnew\n.");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hashes[1], "2|" + lnhash::format_hash(h("a")) + "|");
}

TEST(Results, FirstFailureReturnsNoRecord) {
  const std::string input = "a\nb\n";
  auto commands = parse::parse_commands_from_script(expand("{1}s/a/A/\n{2=zz}d", input));
  ASSERT_TRUE(commands);
  auto r = edit_text_with_sw(input, *commands, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "stale lnhash at line 2: expected 1ba1, got eff9 (line changed since your view)");
}

TEST(Results, ABatchOfManyTextCommandsNearTheTopIsOnePass) {
  // Each command after the first is addressed to the buffer as the ones before it left it; none
  // moves the lines after it, nor looks at every line past a shift.
  constexpr int n = 60000;
  const std::string input = "alpha\nbeta\n";
  const std::string x = lnhash::line_address(1, h("x"));
  std::string script = expand("{1}a\nnew\n.\n", input);
  for (int i = 1; i < n; ++i) script += expand("{1}a\nnew\n.\n", input);
  script += expand("{1}c\nx\ny\n.\n", input);
  for (int i = 1; i < n; ++i) script += x + "c\nx\ny\n.\n";
  auto commands = parse::parse_commands_from_script(script);
  ASSERT_TRUE(commands);
  auto r = edit_text_with_sw(input, *commands, 4);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->lines.size(), std::size_t{2} * n + 2);
  EXPECT_EQ(r->lines[0], "x");
  EXPECT_EQ(r->lines[n], "y");
  EXPECT_EQ(r->lines[n + 1], "new");
  EXPECT_EQ(r->lines[2 * n + 1], "beta");
  EXPECT_EQ(r->origins[2 * n + 1], std::optional<std::uint64_t>(2));
  EXPECT_EQ(r->deleted, (std::vector<std::uint64_t>{1}));
}

// Between alpha and omega every line of these batches is x, so each address is known.
std::string x_line(std::size_t n) {
  return lnhash::line_address(n, h("x"));
}

// Runs `script` over alpha, x, x, omega, then checks what holds for any batch of the shapes below:
// alpha stays first and omega last, every line of the input is either still there or deleted, and
// exactly the lines made during the call and the `moved` ones are modified.
void expect_bookends(const std::string& script, std::size_t size, std::size_t moved = 0) {
  auto commands = parse::parse_commands_from_script(script);
  ASSERT_TRUE(commands);
  auto r = edit_text_with_sw("alpha\nx\nx\nomega\n", *commands, 4);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->lines.size(), size);
  EXPECT_EQ(r->lines.front(), "alpha");
  EXPECT_EQ(r->lines.back(), "omega");
  EXPECT_EQ(r->origins.front(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(r->origins.back(), std::optional<std::uint64_t>(4));
  std::size_t kept = 0;
  for (const auto& o : r->origins) kept += o ? 1 : 0;
  EXPECT_EQ(kept + r->deleted.size(), 4u);
  EXPECT_EQ(r->modified.size(), size - kept + moved);
  for (std::size_t i = 1; i + 1 < size; ++i) ASSERT_EQ(r->lines[i], "x") << i;
}

TEST(Results, ABatchOfManyTextCommandsInTheMiddleIsOnePass) {
  // Every command lands in the middle of a buffer its predecessors grew: none moves the lines
  // on either side of it.
  constexpr std::size_t rounds = 25000;
  std::size_t size = 4;
  std::string script;
  for (std::size_t k = 0; k < rounds; ++k) {
    script += x_line(size / 2) + "a\nx\nx\n.\n";
    size += 2;
    script += x_line(size / 2) + "c\nx\nx\n.\n";
    size += 1;
    script += x_line(size / 2) + "d\n";
    size -= 1;
  }
  expect_bookends(script, size);
}

TEST(Results, ABatchOfManyTextCommandsAtInterleavedPlacesIsOnePass) {
  // After line 1 and line 2, then a quarter, three quarters and half way down, round after round.
  const std::string alpha = lnhash::line_address(1, h("alpha"));
  constexpr std::size_t rounds = 20000;
  std::size_t size = 4;
  std::string script;
  for (std::size_t k = 0; k < rounds; ++k) {
    script += alpha + "a\nx\n.\n";
    script += x_line(2) + "a\nx\n.\n";
    size += 2;
    script += x_line(size / 4 + 1) + "a\nx\nx\n.\n";
    size += 2;
    script += x_line(3 * size / 4) + "c\nx\nx\n.\n";
    size += 1;
    script += x_line(size / 2) + "d\n";
    size -= 1;
  }
  expect_bookends(script, size);
}

TEST(Results, ABatchOfManyGlobalsOverAFewLinesCostsThoseLines) {
  // A global walks its range and the lines its subcommand adds, not the buffer around them.
  constexpr std::size_t rounds = 20000;
  std::size_t size = 4;
  std::string script;
  for (std::size_t k = 0; k < rounds; ++k) {
    script += x_line(size / 2) + "a\nx\nx\nx\n.\n";
    size += 3;
    script += x_line(size / 2) + "," + x_line(size / 2 + 1) + "g/x/d\n";
    size -= 2;
  }
  expect_bookends(script, size);
}

TEST(Results, ABatchOfManyMovesAcrossTheBufferCostsTheLinesMoved) {
  // omega goes to the top and back, across a buffer growing in its middle.
  const auto omega = [](std::size_t n) { return lnhash::line_address(n, h("omega")); };
  const std::string alpha = lnhash::line_address(1, h("alpha"));
  constexpr std::size_t rounds = 15000;
  std::size_t size = 4;
  std::string script;
  for (std::size_t k = 0; k < rounds; ++k) {
    script += x_line(size / 2) + "a\nx\nx\n.\n";
    size += 2;
    script += omega(size) + "m" + alpha + "\n";
    script += omega(2) + "m" + x_line(size) + "\n";
  }
  expect_bookends(script, size, 1);
}

TEST(Results, AStoppedBatchFailsBeforeItsNextCommand) {
  std::atomic<bool> stop = true;
  auto commands = parse::parse_commands_from_script(expand("{1}d", "a\n"));
  ASSERT_TRUE(commands);
  auto r = edit_text_with_sw("a\n", *commands, 4, &stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "edit interrupted");
  stop = false;
  EXPECT_TRUE(edit_text_with_sw("a\n", *commands, 4, &stop));
}

TEST(JoinStrings, Rules) {
  EXPECT_EQ(join_strings("foo", "  bar"), "foo bar");
  EXPECT_EQ(join_strings("foo ", "bar"), "foo bar");
  EXPECT_EQ(join_strings("foo\t", "bar"), "foo\tbar");
  EXPECT_EQ(join_strings("", "  bar"), "bar");
  EXPECT_EQ(join_strings("foo", "   "), "foo");
  EXPECT_EQ(join_strings("foo\u00a0", "bar"), "foo\u00a0bar");
}

TEST(VerifyTemplate, Names) {
  const std::set<std::string, std::less<>> names = {"w"};
  EXPECT_TRUE(verify_template(2, names, "1"));
  EXPECT_TRUE(verify_template(2, names, "+1"));
  EXPECT_TRUE(verify_template(2, names, "w"));
  auto big = verify_template(2, names, "2");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg,
            "replacement references group $2, but the pattern only defines groups $0-$1");
  auto huge = verify_template(2, names, "99999999999999999999");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().msg.starts_with("replacement references group '99999999999999999999'"));
  EXPECT_FALSE(verify_template(2, names, ""));
}

}  // namespace
}  // namespace ordane::engine
