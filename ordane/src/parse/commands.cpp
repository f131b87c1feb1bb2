// Address readers, combination rules and the payload builders shared by both written forms.
#include <ordane/lnhash.hpp>
#include <ordane/parse.hpp>

#include "messages.hpp"
#include "text.hpp"

#include <charconv>

namespace ordane::parse {

namespace {

struct OneAddress {
  Address addr;
  std::string_view rest;
};

Result<OneAddress> read_address(std::string_view s) {
  if (!s.empty() && s.front() == '%') return OneAddress{Address::whole(), s.substr(1)};
  if (!s.empty() && s.front() == '$') return OneAddress{Address::last(), s.substr(1)};
  auto p = lnhash::parse_lnhash_prefix(s);
  if (!p) return p.error();
  return OneAddress{Address::line(p->line, p->hash), p->rest};
}

}  // namespace

Result<Addresses> parse_addresses(std::string_view s) {
  s = text::trim_start(s);
  auto first = read_address(s);
  if (!first) return first.error();
  Addresses out{first->addr, std::nullopt, false, first->rest};
  if (!out.rest.empty() && out.rest.front() == ',') {
    auto second = read_address(text::trim_start(out.rest.substr(1)));
    if (!second) return second.error();
    out.addr2 = second->addr;
    out.is_range = true;
    out.rest = second->rest;
  }
  return out;
}

Result<Command> build_command(Address addr1, std::optional<Address> addr2, bool is_range,
                              Subcommand sub) {
  if (addr1.is_whole()) {
    if (is_range || addr2) return msg::whole_already_range();
  } else if (!addr2) {
    if (const auto* l = addr1.as_line(); l && l->number == 0) {
      if (l->hash != 0) return msg::zero_must_have_hash();
      if (is_range) return msg::zero_not_in_ranges();
      const auto k = sub.kind();
      if (k != Subcommand::Kind::Append && k != Subcommand::Kind::Insert) {
        return msg::zero_only_with_i_or_a();
      }
    }
  } else if (addr2->is_whole()) {
    return msg::whole_only_standalone();
  } else if (addr1.is_zero()) {
    if (addr1.as_line()->hash != 0) return msg::zero_must_have_hash();
    return msg::zero_not_in_ranges();
  } else if (addr2->is_zero()) {
    return msg::zero_not_in_ranges();
  }
  return Command{std::move(addr1), std::move(addr2), is_range, std::move(sub)};
}

Result<Command> command_from_parts(std::string_view address_text, Subcommand sub) {
  auto a = parse_addresses(address_text);
  if (!a) return a.error();
  if (!text::is_blank(a->rest)) return msg::trailing_in_address(a->rest);
  return build_command(a->addr1, a->addr2, a->is_range, std::move(sub));
}

Result<Address> parse_destination_address_inner(std::string_view s, char op, bool allow_zero) {
  auto a = read_address(text::trim_start(s));
  if (!a) return a.error();
  if (!text::is_blank(a->rest)) return msg::trailing_after_destination(a->rest);
  if (a->addr.is_whole()) return msg::destination_whole_for(op);
  if (const auto* l = a->addr.as_line(); l && l->number == 0) {
    if (l->hash != 0) return msg::zero_must_have_hash();
    if (!allow_zero) return msg::destination_zero_for(op);
  }
  return a->addr;
}

Result<Subcommand> subst_from_parts(std::string pattern, std::string replacement,
                                    std::string_view flags) {
  Subcommand::Substitute s{std::move(pattern), std::move(replacement), false, false};
  flags = text::trim(flags);
  for (std::size_t i = 0; i < flags.size();) {
    const text::Char c = text::decode(flags, i);
    if (c.cp == 'g') {
      s.global = true;
    } else if (c.cp == 'i') {
      s.case_insensitive = true;
    } else {
      return msg::unknown_substitute_flag(flags.substr(i, c.len));
    }
    i += c.len;
  }
  if (s.pattern.empty()) return msg::empty_substitute_pattern();
  return Subcommand{std::move(s)};
}

Result<Subcommand> translit_from_parts(std::string source, std::string dest) {
  if (text::count_chars(source) != text::count_chars(dest)) {
    return msg::translit_length_mismatch();
  }
  return Subcommand{Subcommand::Transliterate{std::move(source), std::move(dest)}};
}

std::vector<std::string> split_text_payload(std::string_view s) {
  std::vector<std::string> lines;
  for (;;) {
    const auto lf = s.find('\n');
    std::string_view piece = s.substr(0, lf);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    s.remove_prefix(lf + 1);
  }
  return lines;
}

Result<std::uint64_t> parse_optional_usize(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return std::uint64_t{1};
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) {
    return msg::invalid_number(s);
  }
  return v;
}

}  // namespace ordane::parse
