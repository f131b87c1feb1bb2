#include <platform/decimal.hpp>

#include <charconv>
#include <string_view>

namespace platform {

namespace {

// Plain scientific to_chars gives the shortest round-trip digits, "[-]D[.DDD]e[+-]XX"; the
// fixed form would give the exact binary value instead (1e23 as 99999999999999991611392).
template <class F>
ShortestDecimal decompose(F f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDecimal out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits += c;
  std::string_view exp = sci.substr(e + 1);
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  return out;
}

}  // namespace

ShortestDecimal shortest_decimal(double d) {
  return decompose(d);
}

ShortestDecimal shortest_decimal(float f) {
  return decompose(f);
}

std::string positional_text(const ShortestDecimal& d) {
  const int n = static_cast<int>(d.digits.size());
  const int whole = d.exponent + 1;  // digits before the point
  std::string out;
  out.reserve(static_cast<std::size_t>(n + (whole > 0 ? whole : 2 - whole) + 2));
  if (d.negative) out += '-';
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += d.digits;
  } else if (whole >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(whole - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(whole));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(whole));
  }
  return out;
}

}  // namespace platform
