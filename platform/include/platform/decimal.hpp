#pragma once

// The shortest decimal digits of a binary floating-point number, and its positional text.

#include <string>

namespace platform {

// A finite number as d1.d2d3... × 10^exponent, with the fewest digits that read back as the
// same value (at that precision). Zero is the one digit "0" with exponent 0.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // no leading zero except for zero itself, no trailing zero
  int exponent = 0;
};

[[nodiscard]] ShortestDecimal shortest_decimal(double d);
// The same at single precision: the fewest digits that read back as the same float.
[[nodiscard]] ShortestDecimal shortest_decimal(float f);

// The digits written out without an exponent: "100000000000000000000000", "0.0000001", "-0".
[[nodiscard]] std::string positional_text(const ShortestDecimal& d);

}  // namespace platform
