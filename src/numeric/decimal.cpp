/*
 * Does decimal arithmetic on a coefficient held in one of two forms, trying 128-bit integers first
 * and redoing the work in arbitrary precision when a checked step reports overflow. The arithmetic
 * methods of Decimal hand over to DecimalOps, whose Small and Make build the results: Make moves a
 * coefficient that fits back into the machine integer, and both give zero a single form with
 * exponent 0. A large coefficient is const once stored, so copies of a Decimal share it. Exponents
 * are combined in 64 bits and narrowed when the result is built. Parsed text and floating-point
 * values are reduced to the same coefficient and exponent pair.
 */
#include "numeric/decimal.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "numeric/float_decimal.h"

namespace morvanta::numeric {

using BigInt = boost::multiprecision::cpp_int;

// Defined here and only declared in the header, so users of Decimal need not include the
// multiprecision library.
struct Decimal::Big {
  BigInt v;
};

namespace {

using Int128 = __int128;
using Uint128 = unsigned __int128;

constexpr Int128 kI128Max = static_cast<Int128>(~static_cast<Uint128>(0) >> 1);
constexpr int kMaxPow10 = 38;  // 10^38 < 2^127

struct Pow10Table {
  Int128 p[kMaxPow10 + 1];
  constexpr Pow10Table() : p() {
    Int128 x = 1;
    for (int i = 0; i <= kMaxPow10; ++i) {
      p[i] = x;
      // The guard skips the last multiplication, which would reach 10^39 and overflow Int128.
      if (i < kMaxPow10) x *= 10;
    }
  }
};
constexpr Pow10Table kPow10;

// 10^22 is the last power of ten a double holds exactly, because 5^22 is below 2^53 and 5^23 is
// not.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The subtraction is done unsigned, so even -2^127 gets its magnitude without signed overflow.
inline Uint128 Mag(Int128 v) {
  return v < 0 ? static_cast<Uint128>(0) - static_cast<Uint128>(v) : static_cast<Uint128>(v);
}

inline int BitLen(Uint128 m) {
  uint64_t hi = static_cast<uint64_t>(m >> 64);
  uint64_t lo = static_cast<uint64_t>(m);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  if (lo != 0) return 64 - __builtin_clzll(lo);
  // Zero is answered apart because __builtin_clzll is undefined for 0.
  return 0;
}

// Decimal digits of a magnitude (0 for zero).
inline int NumDigits(Uint128 m) {
  if (m == 0) return 0;
  // The estimate may be too low but never too high, so the loop only steps up. For 1000 (10 bits),
  // 9 × 1233 >> 12 is 2; 1000 >= 10^3 raises it to 3, giving 4 digits.
  int d = ((BitLen(m) - 1) * 1233) >> 12;  // floor(log10(2^(bits-1))) <= floor(log10(m))
  while (d + 1 <= kMaxPow10 && m >= static_cast<Uint128>(kPow10.p[d + 1])) ++d;
  return d + 1;
}

// Products and sums stay within ±(2^127 - 1), so that negation never overflows.
inline bool MulOk(Int128 a, Int128 b, Int128* r) {
  Uint128 ma = Mag(a), mb = Mag(b);
  // The product is below 2^(sum of the bit lengths), so a sum of at most 126 proves that it fits
  // without the costly 128-bit division below.
  if (BitLen(ma) + BitLen(mb) <= 126) {
    *r = a * b;
    return true;
  }
  // A zero gets here when the other factor has 127 bits or more; it must be handled before mb
  // becomes a divisor.
  if (ma == 0 || mb == 0) {
    *r = 0;
    return true;
  }
  if (ma > static_cast<Uint128>(kI128Max) / mb) return false;
  Uint128 p = ma * mb;
  *r = ((a < 0) != (b < 0)) ? -static_cast<Int128>(p) : static_cast<Int128>(p);
  return true;
}

// On false, *r may already be overwritten, so callers must not use it.
inline bool AddOk(Int128 a, Int128 b, Int128* r) {
  if (__builtin_add_overflow(a, b, r)) return false;
  return *r != -kI128Max - 1;
}

// Zero stays zero for any k, so it is answered before the table's range is checked. False tells
// the caller to go on with BigInt.
inline bool ScaleOk(Int128 a, int64_t k, Int128* r) {
  if (a == 0) {
    *r = 0;
    return true;
  }
  if (k < 0 || k > kMaxPow10) return false;
  return MulOk(a, kPow10.p[k], r);
}

BigInt ToBig(Int128 v) {
  Uint128 m = Mag(v);
  BigInt r = static_cast<uint64_t>(m >> 64);
  r <<= 64;
  r += static_cast<uint64_t>(m);
  if (v < 0) r = -r;
  return r;
}

// Returns false and leaves *out alone when the magnitude exceeds 2^127 - 1.
bool ToSmall(const BigInt& b, Int128* out) {
  // Reads the magnitude's limbs (least significant first) directly.
  const auto& be = b.backend();
  using Limb = std::remove_cv_t<std::remove_pointer_t<decltype(be.limbs())>>;
  // The two-limb limit and the shift by 64 below depend on this limb size.
  static_assert(sizeof(Limb) == 8, "64-bit limbs expected");
  size_t n = be.size();
  const Limb* limbs = be.limbs();
  if (n > 2) return false;
  // A zero cpp_int still has one limb, so this read is valid for every value.
  Uint128 m = limbs[0];
  if (n == 2) m |= static_cast<Uint128>(limbs[1]) << 64;
  if (m > static_cast<Uint128>(kI128Max)) return false;
  *out = be.sign() ? -static_cast<Int128>(m) : static_cast<Int128>(m);
  return true;
}

// |r| × 2 >= |d| (r a remainder of a division by d, d non-zero).
bool HalfOrMore(const BigInt& r, const BigInt& d) {
  BigInt t = r * 2;
  // The remainder takes the dividend's sign, so it is flipped to match d before comparing. With r
  // = -3 and d = 5, t goes from -6 to 6, and 6 >= 5 holds.
  if (t.sign() != 0 && t.sign() != d.sign()) t = -t;
  return d.sign() > 0 ? t >= d : t <= d;
}

// k must not be negative, since the cast would turn it into a huge power; callers test the sign
// first.
BigInt Pow10Big(int64_t k) { return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(k)); }

int BigDigits(const BigInt& b) {
  if (b.is_zero()) return 0;
  std::string s = b.str();
  return static_cast<int>(s.size()) - (s[0] == '-' ? 1 : 0);
}

// Pins an exponent outside 32 bits to the nearest limit instead of letting it wrap.
int32_t ClampExp(int64_t e) {
  if (e > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (e < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(e);
}

// Writes the digits of v (with '-' when negative) at `out`; returns the end.
char* WriteI128(char* out, Int128 v) {
  Uint128 m = Mag(v);
  // A 128-bit magnitude has at most 39 digits; they are filled in from the end because division
  // yields the lowest first.
  char tmp[48];
  char* p = tmp + sizeof tmp;
  // 128-bit division is a library call: only the digits above 64 bits take it.
  while (static_cast<uint64_t>(m >> 64) != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  uint64_t m64 = static_cast<uint64_t>(m);
  // Runs at least once, so that zero is written as "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m64 % 10));
    m64 /= 10;
  } while (m64 != 0);
  if (v < 0) *out++ = '-';
  size_t n = static_cast<size_t>(tmp + sizeof tmp - p);
  std::memcpy(out, p, n);
  return out + n;
}

std::string I128String(Int128 v) {
  char buf[48];
  return std::string(buf, WriteI128(buf, v));
}

// The nearest double of a decimal text "<digits>e<exp>".
double ParseNearest(const char* b, const char* e) {
  double out = 0;
  auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc()) return out;
  // Beyond the double range (±Inf) or below it: strtod rounds those too.
  std::string text(b, e);
  // The copy supplies the terminating null that strtod needs and the range [b, e) does not have.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// Operations that see both representations.
struct DecimalOps {
  static Decimal Small(Int128 v, int64_t exp) {
    if (v == 0) return Decimal();
    return Decimal(v, ClampExp(exp));
  }

  // The one place that sets big_. It does so only when the coefficient does not fit, so a non-null
  // big_ implies a non-zero value and small_ left at 0.
  static Decimal Make(BigInt v, int64_t exp) {
    Int128 s;
    if (ToSmall(v, &s)) return Small(s, exp);
    Decimal d(0, ClampExp(exp));
    d.big_ = std::make_shared<const Decimal::Big>(Decimal::Big{std::move(v)});
    return d;
  }

  static BigInt Coef(const Decimal& d) { return d.big_ ? d.big_->v : ToBig(d.small_); }

  static int Digits(const Decimal& d) { return d.big_ ? BigDigits(d.big_->v) : NumDigits(Mag(d.small_)); }

  static Decimal AddSigned(const Decimal& a, const Decimal& b, bool negateB) {
    if (b.IsZero()) return a;
    if (a.IsZero()) return negateB ? b.Neg() : b;
    if (!a.big_ && !b.big_) {
      // Negation cannot overflow, because small coefficients stay within ±(2^127 - 1).
      Int128 cb = negateB ? -b.small_ : b.small_;
      Int128 x, y, r;
      if (a.exp_ == b.exp_) {
        if (AddOk(a.small_, cb, &r)) return Small(r, a.exp_);
      } else if (a.exp_ > b.exp_) {
        if (ScaleOk(a.small_, int64_t{a.exp_} - b.exp_, &x) && AddOk(x, cb, &r)) return Small(r, b.exp_);
      } else {
        // Only the operand with the larger exponent is scaled, which keeps the sum exact. For 1.5
        // + 2, that is 15 × 10^-1 and 2 × 10^0, y becomes 20 and the result is 35 × 10^-1.
        if (ScaleOk(cb, int64_t{b.exp_} - a.exp_, &y) && AddOk(a.small_, y, &r)) return Small(r, a.exp_);
      }
    }
    // Reached when an operand is large or when scaling or adding overflowed; it starts again from
    // the untouched operands.
    BigInt ca = Coef(a), cb = Coef(b);
    if (negateB) cb = -cb;
    int64_t exp = std::min(a.exp_, b.exp_);
    if (a.exp_ > exp) ca *= Pow10Big(int64_t{a.exp_} - exp);
    if (b.exp_ > exp) cb *= Pow10Big(int64_t{b.exp_} - exp);
    return Make(ca + cb, exp);
  }

  static Decimal Mul(const Decimal& a, const Decimal& b) {
    if (a.IsZero() || b.IsZero()) return Decimal();
    int64_t exp = int64_t{a.exp_} + b.exp_;
    if (!a.big_ && !b.big_) {
      Int128 r;
      if (MulOk(a.small_, b.small_, &r)) return Small(r, exp);
    }
    return Make(Coef(a) * Coef(b), exp);
  }

  static Decimal DivRound(const Decimal& a, const Decimal& b, int32_t places) {
    if (a.IsZero() || b.IsZero()) return Decimal();
    // quotient × 10^places = ca × 10^s ÷ cb
    int64_t s = int64_t{a.exp_} - b.exp_ + places;
    // The scaled quotient is below 10^(digits of a - digits of b + 1 + s), here at most a tenth.
    // For 1 ÷ (1 × 10^3) to 1 place, s is -2 and 1 <= 1 - 2 + 2 holds. Leaving early also avoids
    // building a huge power of ten.
    if (s < 0 && int64_t{Digits(a)} <= int64_t{Digits(b)} - 2 - s) {
      return Decimal();  // less than half a unit of the last place
    }
    if (!a.big_ && !b.big_) {
      Int128 num = a.small_, den = b.small_;
      // A negative s scales the divisor instead, so both sides remain integers.
      bool ok = s >= 0 ? ScaleOk(num, s, &num) : ScaleOk(den, -s, &den);
      if (ok) {
        Int128 q = num / den, r = num % den;
        Uint128 mr = Mag(r), md = Mag(den);
        // Tests 2 × mr >= md without the doubling, which could overflow. The direction comes from
        // the operands, since q may be 0 and carry no sign: -1 ÷ 2 to 0 places has q = 0, r = -1
        // and gives -1.
        if (mr >= md - mr) q += ((num < 0) != (den < 0)) ? -1 : 1;
        return Small(q, -int64_t{places});
      }
    }
    BigInt num = Coef(a), den = Coef(b);
    if (s >= 0) {
      num *= Pow10Big(s);
    } else {
      den *= Pow10Big(-s);
    }
    BigInt q, r;
    boost::multiprecision::divide_qr(num, den, q, r);
    if (HalfOrMore(r, den)) q += (num.sign() != den.sign()) ? -1 : 1;
    return Make(std::move(q), -int64_t{places});
  }

  static Decimal Round(const Decimal& d, int32_t places) {
    if (d.IsZero()) return d;
    int64_t k = -int64_t{places} - d.exp_;  // digits to drop
    // Nothing lies beyond the kept place, so the value returns with its exponent as is and is not
    // padded with zeros.
    if (k <= 0) return d;
    int nd = Digits(d);
    // When k equals nd the value can still round up: 7 × 10^-1 to 0 places has q = 0, r = 7 and
    // gives 1.
    if (k > nd) return Decimal();  // below half a unit of the kept place
    int64_t exp = -int64_t{places};
    if (!d.big_) {
      if (k > kMaxPow10) return Decimal();  // |coefficient| < 2^127 < 5 × 10^38
      Int128 p = kPow10.p[k];
      Int128 q = d.small_ / p, r = d.small_ % p;
      Uint128 mr = Mag(r);
      // For -2.345 to 2 places, k is 1, q is -234 and r is -5; 5 >= 10 - 5 moves q away from zero
      // to -235, which is -2.35.
      if (mr >= static_cast<Uint128>(p) - mr) q += d.small_ < 0 ? -1 : 1;
      return Small(q, exp);
    }
    BigInt p = Pow10Big(k), q, r;
    boost::multiprecision::divide_qr(d.big_->v, p, q, r);
    if (HalfOrMore(r, p)) q += d.big_->v.sign() < 0 ? -1 : 1;
    return Make(std::move(q), exp);
  }

  static int Cmp(const Decimal& a, const Decimal& b) {
    int sa = a.Sign(), sb = b.Sign();
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    if (!a.big_ && !b.big_ && a.exp_ == b.exp_) return a.small_ < b.small_ ? -1 : (a.small_ > b.small_ ? 1 : 0);
    // Magnitudes of different orders compare by order alone.
    int64_t adjA = int64_t{Digits(a)} + a.exp_, adjB = int64_t{Digits(b)} + b.exp_;
    // A magnitude lies in [10^(adj-1), 10^adj), so different orders settle the result without
    // scaling, however far apart the exponents are. Multiplying by sa reverses the answer for
    // negatives.
    if (adjA != adjB) return (adjA > adjB ? 1 : -1) * sa;
    int64_t exp = std::min(a.exp_, b.exp_);
    if (!a.big_ && !b.big_) {
      Int128 x, y;
      // With equal orders, the exponent gap equals the gap in digit counts, so scaling only pads
      // the shorter coefficient to the other's length. 15 × 10^-1 and 150 × 10^-2 both become 150
      // and compare equal.
      if (ScaleOk(a.small_, int64_t{a.exp_} - exp, &x) && ScaleOk(b.small_, int64_t{b.exp_} - exp, &y)) {
        return x < y ? -1 : (x > y ? 1 : 0);
      }
    }
    BigInt x = Coef(a), y = Coef(b);
    if (a.exp_ > exp) x *= Pow10Big(int64_t{a.exp_} - exp);
    if (b.exp_ > exp) y *= Pow10Big(int64_t{b.exp_} - exp);
    return x < y ? -1 : (x > y ? 1 : 0);
  }

  static std::string CoefString(const Decimal& d) { return d.big_ ? d.big_->v.str() : I128String(d.small_); }

  static double Float64(const Decimal& d) {
    if (d.IsZero()) return 0.0;
    if (!d.big_ && d.exp_ >= -22 && d.exp_ <= 22) {
      Uint128 m = Mag(d.small_);
      if (m <= (static_cast<Uint128>(1) << 53)) {
        // Both operands exact: one rounding, the correctly rounded result.
        double c = static_cast<double>(d.small_);
        // Negative exponents divide because 10^-k is not exact in a double, and multiplying by it
        // would round twice.
        return d.exp_ >= 0 ? c * kExactPow10[d.exp_] : c / kExactPow10[-d.exp_];
      }
    }
    if (!d.big_) {
      // "<digits>e<exp>" on the stack: no allocation for machine-size coefficients.
      char buf[64];
      // Sign, 39 digits, 'e' and an exponent of up to 11 characters take at most 52 bytes of the
      // buffer.
      char* end = WriteI128(buf, d.small_);
      *end++ = 'e';
      end = std::to_chars(end, buf + sizeof buf, d.exp_).ptr;
      return ParseNearest(buf, end);
    }
    std::string text = CoefString(d);
    text += 'e';
    text += std::to_string(d.exp_);
    return ParseNearest(text.data(), text.data() + text.size());
  }
};

Decimal Decimal::New(int64_t coefficient, int32_t exp) { return DecimalOps::Small(coefficient, exp); }

// Widening straight to 128 bits keeps values from 2^63 up positive.
Decimal Decimal::FromUint(uint64_t v) { return DecimalOps::Small(static_cast<Int128>(v), 0); }

namespace {

// A float's shortest digits (at most 17) fit 64 bits.
Decimal FromDigits(const ShortestDigits& s) {
  uint64_t c = 0;
  for (int i = 0; i < s.nd; ++i) c = c * 10 + static_cast<uint64_t>(s.d[i] - '0');
  const Int128 m = static_cast<Int128>(c);
  // The digits read as 0.d × 10^dp, so as an integer they need exponent dp - nd: "5235" with dp 2
  // gives 5235 × 10^-2, or 52.35.
  return DecimalOps::Small(s.neg ? -m : m, int64_t{s.dp} - s.nd);
}

}  // namespace

// Readings with a few decimals (52.35) take FewDigitsOfFloat's divisions; the rest, the
// digits of the shortest form, which are the walk's (float_decimal.cpp says why).
Decimal Decimal::FromDoubleSlow(double v) {
  if (!std::isfinite(v) || v == 0) return Decimal();
  int64_t c;
  int32_t exp;
  if (FewDigitsOfFloat(v, 64, &c, &exp)) return DecimalOps::Small(c, exp);
  return FromDigits(DecimalDigitsOfFloat(v, 64));
}

Decimal Decimal::FromFloat(float v) {
  if (!std::isfinite(v) || v == 0) return Decimal();
  // Below 2^24 floats are at most 1 apart, so no other integer reads back as v and its own digits
  // are the shortest form.
  if (std::fabs(v) < 16777216.0f && std::trunc(v) == v) {
    return DecimalOps::Small(static_cast<int64_t>(v), 0);
  }
  int64_t c;
  int32_t exp;
  // Widening v to double is exact; passing 32 asks for digits at float precision, so 0.1f gives 1
  // × 10^-1.
  if (FewDigitsOfFloat(v, 32, &c, &exp)) return DecimalOps::Small(c, exp);
  return FromDigits(DecimalDigitsOfFloat(v, 32));
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  const std::string original(text);
  std::string_view value = text;
  int64_t exp = 0;
  // Splits at the first 'e'; a second one ends up in the exponent and is refused as not numeric.
  if (size_t e = value.find_first_of("Ee"); e != std::string_view::npos) {
    std::string_view es = value.substr(e + 1);
    bool neg = false;
    size_t i = 0;
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
      neg = es[0] == '-';
      i = 1;
    }
    if (i == es.size()) return Error::New("can't convert " + original + " to decimal: exponent is not numeric");
    // As a 32-bit integer: a syntax error reports "not numeric" unless the digits before it
    // already overflowed 64 bits.
    uint64_t x = 0;
    for (; i < es.size(); ++i) {
      if (es[i] < '0' || es[i] > '9') {
        return Error::New("can't convert " + original + " to decimal: exponent is not numeric");
      }
      if (__builtin_mul_overflow(x, uint64_t{10}, &x) || __builtin_add_overflow(x, uint64_t(es[i] - '0'), &x)) {
        return Error::New("can't convert " + original + " to decimal: fractional part too long");
      }
    }
    // The limits differ by sign because 32-bit integers reach -2^31 but only 2^31 - 1.
    if ((!neg && x >= (uint64_t{1} << 31)) || (neg && x > (uint64_t{1} << 31))) {
      return Error::New("can't convert " + original + " to decimal: fractional part too long");
    }
    exp = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
    value = value.substr(0, e);
  }
  std::string digits;
  if (size_t dot = value.find('.'); dot != std::string_view::npos) {
    std::string_view frac = value.substr(dot + 1);
    if (frac.find('.') != std::string_view::npos) {
      return Error::New("can't convert " + std::string(value) + " to decimal: too many .s");
    }
    digits = std::string(value.substr(0, dot)) + std::string(frac);
    // Joining the digits across the point is offset by the exponent: "12.5e1" becomes 125 with
    // exponent 1 - 1 = 0.
    exp -= static_cast<int64_t>(frac.size());
  } else {
    digits = std::string(value);
  }
  size_t i = 0;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    i = 1;
  }
  // Refuses text with no digits at all, such as "", "+" or ".".
  if (i == digits.size()) return Error::New("can't convert " + std::string(value) + " to decimal");
  for (size_t j = i; j < digits.size(); ++j) {
    if (digits[j] < '0' || digits[j] > '9') return Error::New("can't convert " + std::string(value) + " to decimal");
  }
  // Checked again because the fraction's length may have pushed the exponent below the range, as
  // in "1.5e-2147483648".
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) {
    return Error::New("can't convert " + original + " to decimal: fractional part too long");
  }
  std::string_view body = std::string_view(digits).substr(i);
  while (body.size() > 1 && body[0] == '0') body.remove_prefix(1);  // a leading 0 would read as octal
  // Up to 38 digits stay below 10^38, so the loop needs no overflow checks. Longer text goes
  // through Make, which still returns a small coefficient if it fits.
  if (body.size() <= 38) {
    Int128 c = 0;
    for (char ch : body) c = c * 10 + (ch - '0');
    return DecimalOps::Small(neg ? -c : c, exp);
  }
  BigInt c{std::string(body)};
  if (neg) c = -c;
  return DecimalOps::Make(std::move(c), exp);
}

Decimal Decimal::Add(const Decimal& o) const { return DecimalOps::AddSigned(*this, o, false); }
Decimal Decimal::Sub(const Decimal& o) const { return DecimalOps::AddSigned(*this, o, true); }
Decimal Decimal::Mul(const Decimal& o) const { return DecimalOps::Mul(*this, o); }
Decimal Decimal::DivRound(const Decimal& o, int32_t places) const { return DecimalOps::DivRound(*this, o, places); }
Decimal Decimal::Round(int32_t places) const { return DecimalOps::Round(*this, places); }

Decimal Decimal::Neg() const {
  if (!big_) return Decimal(-small_, exp_);
  return DecimalOps::Make(-big_->v, exp_);
}

int Decimal::Cmp(const Decimal& o) const { return DecimalOps::Cmp(*this, o); }

// Requires a non-null big_, which Sign() checks before calling.
int Decimal::BigSign() const { return big_->v.sign(); }

double Decimal::Float64() const { return DecimalOps::Float64(*this); }

std::string Decimal::CoefficientString() const { return DecimalOps::CoefString(*this); }

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string c = CoefficientString();
  bool neg = c[0] == '-';
  std::string abs = neg ? c.substr(1) : c;
  std::string out;
  if (exp_ >= 0) {
    out = abs;
    // The text grows with the exponent, one zero for each power of ten: 12 × 10^2 gives "1200".
    out.append(static_cast<size_t>(exp_), '0');
  } else {
    // Widened before negating, since the lowest 32-bit exponent has no 32-bit opposite.
    size_t frac = static_cast<size_t>(-int64_t{exp_});
    std::string intPart, fracPart;
    if (abs.size() > frac) {
      intPart = abs.substr(0, abs.size() - frac);
      fracPart = abs.substr(abs.size() - frac);
    } else {
      intPart = "0";
      // Zeros fill the gap between the point and the first digit: for -5 × 10^-2, one zero and "5"
      // make "05", giving "-0.05".
      fracPart = std::string(frac - abs.size(), '0') + abs;
    }
    while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
    out = intPart;
    // A fraction that was all zeros is now empty and loses its point too, so 1200 × 10^-2 prints
    // as "12".
    if (!fracPart.empty()) out += "." + fracPart;
  }
  return neg ? "-" + out : out;
}

}  // namespace morvanta::numeric
