// Exact decimal numbers: an integer coefficient of any size and a 32-bit decimal exponent
// (value = coefficient × 10^exponent).
//
// Small coefficients live in a 128-bit machine integer and never allocate; an operation
// whose exact result does not fit spills to an arbitrary-precision integer, and results
// that fit again come back to the machine integer.
//
// Rules (the values, not the representation, are what the operations promise):
// - from a double or float: the shortest decimal that reads back as the same value at that
//   precision (0.1 is exactly 0.1); from integers: exact, unsigned ones as unsigned;
// - add, subtract, multiply: exact;
// - divide: the exact quotient rounded to 16 places, a tie rounded away from zero;
// - Round(n): half away from zero to n places; a negative n rounds left of the point;
// - Float64: the nearest double (ties to even), ±Inf beyond the double range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace morvanta::numeric {

class Decimal {
 public:
  using Int128 = __int128;
  // Places kept by Div.
  static constexpr int32_t kDivisionPrecision = 16;

  // Zero.
  Decimal() = default;
  // coefficient × 10^exp.
  static Decimal New(int64_t coefficient, int32_t exp);
  static Decimal FromInt(int64_t v) { return New(v, 0); }
  static Decimal FromUint(uint64_t v);
  // Shortest decimal of a double / a float. Not-a-number and infinities have no decimal
  // form: they give zero, so callers check finiteness first.
  static Decimal FromDouble(double v) {
    // An integer below 2^53 is its own shortest form (the common configuration number).
    if (v > -9007199254740992.0 && v < 9007199254740992.0) {
      int64_t i = static_cast<int64_t>(v);
      if (static_cast<double>(i) == v) return Decimal(i, 0);
    }
    return FromDoubleSlow(v);
  }
  static Decimal FromFloat(float v);
  // Decimal text: optional sign, digits with at most one '.', optional e/E exponent
  // ("-12.5", ".5", "1.2e-3"). Errors start with "can't convert <text> to decimal".
  static Result<Decimal> Parse(std::string_view text);

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // Quotient rounded to kDivisionPrecision places, ties away from zero. A zero divisor
  // gives zero (callers never divide by zero).
  Decimal Div(const Decimal& o) const { return DivRound(o, kDivisionPrecision); }
  Decimal DivRound(const Decimal& o, int32_t places) const;
  // Half away from zero to `places` decimals (negative: left of the point).
  Decimal Round(int32_t places) const;
  Decimal Neg() const;
  Decimal Abs() const { return Sign() < 0 ? Neg() : *this; }

  // -1, 0 or +1.
  int Cmp(const Decimal& o) const;
  int Sign() const {
    if (big_) return BigSign();
    return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
  }
  bool IsZero() const { return Sign() == 0; }

  // The nearest double.
  double Float64() const;
  // Plain positional text without trailing zeros after the point ("500.1", "-0.05", "1200").
  std::string String() const;

  // The representation (for tests and diagnostics).
  int32_t Exponent() const { return exp_; }
  std::string CoefficientString() const;
  bool IsSmall() const { return big_ == nullptr; }

  friend Decimal operator+(const Decimal& a, const Decimal& b) { return a.Add(b); }
  friend Decimal operator-(const Decimal& a, const Decimal& b) { return a.Sub(b); }
  friend Decimal operator*(const Decimal& a, const Decimal& b) { return a.Mul(b); }
  friend Decimal operator/(const Decimal& a, const Decimal& b) { return a.Div(b); }
  friend Decimal operator-(const Decimal& a) { return a.Neg(); }
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend bool operator!=(const Decimal& a, const Decimal& b) { return a.Cmp(b) != 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Cmp(b) < 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Cmp(b) <= 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.Cmp(b) > 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.Cmp(b) >= 0; }

  struct Big;  // arbitrary-precision coefficient

 private:
  Decimal(Int128 small, int32_t exp) : small_(small), exp_(exp) {}
  static Decimal FromDoubleSlow(double v);
  int BigSign() const;

  Int128 small_ = 0;                // the coefficient when big_ is null
  std::shared_ptr<const Big> big_;  // the coefficient when it does not fit small_
  int32_t exp_ = 0;

  friend struct DecimalOps;
};

}  // namespace morvanta::numeric
