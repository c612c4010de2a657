#include "numeric/float_decimal.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace morvanta::numeric {

namespace {

// A multiprecision decimal for the walk: value = 0.d[0..nd) × 10^dp.
struct Digits {
  static constexpr int kCap = 800;
  char d[kCap];
  int nd = 0;
  int dp = 0;
  bool trunc = false;  // nonzero digits were dropped beyond the capacity
};

void Trim(Digits& a) {
  while (a.nd > 0 && a.d[a.nd - 1] == '0') --a.nd;
  if (a.nd == 0) a.dp = 0;
}

void Assign(Digits& a, uint64_t v) {
  char buf[24];
  int n = 0;
  while (v > 0) {
    uint64_t v1 = v / 10;
    buf[n++] = static_cast<char>('0' + (v - 10 * v1));
    v = v1;
  }
  a.nd = 0;
  for (--n; n >= 0; --n) a.d[a.nd++] = buf[n];
  a.dp = a.nd;
  Trim(a);
}

constexpr unsigned kMaxShift = 60;

void RightShift(Digits& a, unsigned k) {
  int r = 0, w = 0;
  uint64_t n = 0;
  for (; (n >> k) == 0; ++r) {
    if (r >= a.nd) {
      if (n == 0) {
        a.nd = 0;
        return;
      }
      while ((n >> k) == 0) {
        n *= 10;
        ++r;
      }
      break;
    }
    n = n * 10 + static_cast<uint64_t>(a.d[r] - '0');
  }
  a.dp -= r - 1;
  uint64_t mask = (uint64_t{1} << k) - 1;
  for (; r < a.nd; ++r) {
    uint64_t c = static_cast<uint64_t>(a.d[r] - '0');
    uint64_t dig = n >> k;
    n &= mask;
    a.d[w++] = static_cast<char>('0' + dig);
    n = n * 10 + c;
  }
  while (n > 0) {
    uint64_t dig = n >> k;
    n &= mask;
    if (w < Digits::kCap) {
      a.d[w++] = static_cast<char>('0' + dig);
    } else if (dig > 0) {
      a.trunc = true;
    }
    n *= 10;
  }
  a.nd = w;
  Trim(a);
}

// Number of new digits for a left shift by k, minus one when the digits are below the cutoff
// (the decimal digits of 5^k).
struct LeftCheat {
  int delta;
  const char* cutoff;
};

constexpr LeftCheat kLeftCheats[] = {
    {0, ""},
    {1, "5"},
    {1, "25"},
    {1, "125"},
    {2, "625"},
    {2, "3125"},
    {2, "15625"},
    {3, "78125"},
    {3, "390625"},
    {3, "1953125"},
    {4, "9765625"},
    {4, "48828125"},
    {4, "244140625"},
    {4, "1220703125"},
    {5, "6103515625"},
    {5, "30517578125"},
    {5, "152587890625"},
    {6, "762939453125"},
    {6, "3814697265625"},
    {6, "19073486328125"},
    {7, "95367431640625"},
    {7, "476837158203125"},
    {7, "2384185791015625"},
    {7, "11920928955078125"},
    {8, "59604644775390625"},
    {8, "298023223876953125"},
    {8, "1490116119384765625"},
    {9, "7450580596923828125"},
    {9, "37252902984619140625"},
    {9, "186264514923095703125"},
    {10, "931322574615478515625"},
    {10, "4656612873077392578125"},
    {10, "23283064365386962890625"},
    {10, "116415321826934814453125"},
    {11, "582076609134674072265625"},
    {11, "2910383045673370361328125"},
    {11, "14551915228366851806640625"},
    {12, "72759576141834259033203125"},
    {12, "363797880709171295166015625"},
    {12, "1818989403545856475830078125"},
    {13, "9094947017729282379150390625"},
    {13, "45474735088646411895751953125"},
    {13, "227373675443232059478759765625"},
    {13, "1136868377216160297393798828125"},
    {14, "5684341886080801486968994140625"},
    {14, "28421709430404007434844970703125"},
    {14, "142108547152020037174224853515625"},
    {15, "710542735760100185871124267578125"},
    {15, "3552713678800500929355621337890625"},
    {15, "17763568394002504646778106689453125"},
    {16, "88817841970012523233890533447265625"},
    {16, "444089209850062616169452667236328125"},
    {16, "2220446049250313080847263336181640625"},
    {16, "11102230246251565404236316680908203125"},
    {17, "55511151231257827021181583404541015625"},
    {17, "277555756156289135105907917022705078125"},
    {17, "1387778780781445675529539585113525390625"},
    {18, "6938893903907228377647697925567626953125"},
    {18, "34694469519536141888238489627838134765625"},
    {18, "173472347597680709441192448139190673828125"},
    {19, "867361737988403547205962240695953369140625"},
};

bool PrefixIsLessThan(const Digits& a, const char* s) {
  for (int i = 0; s[i] != '\0'; ++i) {
    if (i >= a.nd) return true;
    if (a.d[i] != s[i]) return a.d[i] < s[i];
  }
  return false;
}

void LeftShift(Digits& a, unsigned k) {
  int delta = kLeftCheats[k].delta;
  if (PrefixIsLessThan(a, kLeftCheats[k].cutoff)) --delta;
  int r = a.nd, w = a.nd + delta;
  uint64_t n = 0;
  for (--r; r >= 0; --r) {
    n += static_cast<uint64_t>(a.d[r] - '0') << k;
    uint64_t quo = n / 10, rem = n - 10 * quo;
    --w;
    if (w < Digits::kCap) {
      a.d[w] = static_cast<char>('0' + rem);
    } else if (rem != 0) {
      a.trunc = true;
    }
    n = quo;
  }
  while (n > 0) {
    uint64_t quo = n / 10, rem = n - 10 * quo;
    --w;
    if (w < Digits::kCap) {
      a.d[w] = static_cast<char>('0' + rem);
    } else if (rem != 0) {
      a.trunc = true;
    }
    n = quo;
  }
  a.nd += delta;
  if (a.nd >= Digits::kCap) a.nd = Digits::kCap;
  a.dp += delta;
  Trim(a);
}

void Shift(Digits& a, int k) {
  if (a.nd == 0) return;
  if (k > 0) {
    while (k > static_cast<int>(kMaxShift)) {
      LeftShift(a, kMaxShift);
      k -= kMaxShift;
    }
    LeftShift(a, static_cast<unsigned>(k));
  } else if (k < 0) {
    while (k < -static_cast<int>(kMaxShift)) {
      RightShift(a, kMaxShift);
      k += kMaxShift;
    }
    RightShift(a, static_cast<unsigned>(-k));
  }
}

bool ShouldRoundUp(const Digits& a, int nd) {
  if (nd < 0 || nd >= a.nd) return false;
  if (a.d[nd] == '5' && nd + 1 == a.nd) {  // exactly halfway: round to even
    if (a.trunc) return true;
    return nd > 0 && (a.d[nd - 1] - '0') % 2 != 0;
  }
  return a.d[nd] >= '5';
}

void RoundDown(Digits& a, int nd) {
  if (nd < 0 || nd >= a.nd) return;
  a.nd = nd;
  Trim(a);
}

void RoundUp(Digits& a, int nd) {
  if (nd < 0 || nd >= a.nd) return;
  for (int i = nd - 1; i >= 0; --i) {
    if (a.d[i] < '9') {
      ++a.d[i];
      a.nd = i + 1;
      return;
    }
  }
  // All nines: 999 → 1000.
  a.d[0] = '1';
  a.nd = 1;
  ++a.dp;
}

void Round(Digits& a, int nd) {
  if (nd < 0 || nd >= a.nd) return;
  if (ShouldRoundUp(a, nd)) {
    RoundUp(a, nd);
  } else {
    RoundDown(a, nd);
  }
}

struct FloatInfo {
  unsigned mantbits;
  unsigned expbits;
  int bias;
};
constexpr FloatInfo kFloat32Info{23, 8, -127};
constexpr FloatInfo kFloat64Info{52, 11, -1023};

// Rounds d (= mant × 2^(exp − mantbits)) to the fewest digits the walk finds that still
// read back as the same float.
void RoundShortest(Digits& d, uint64_t mant, int exp, const FloatInfo& flt) {
  if (mant == 0) {
    d.nd = 0;
    return;
  }
  int minexp = flt.bias + 1;
  if (exp > minexp && 332 * (d.dp - d.nd) >= 100 * (exp - static_cast<int>(flt.mantbits))) {
    return;  // already shortest
  }
  Digits upper;
  Assign(upper, mant * 2 + 1);
  Shift(upper, exp - static_cast<int>(flt.mantbits) - 1);

  uint64_t mantlo;
  int explo;
  if (mant > (uint64_t{1} << flt.mantbits) || exp == minexp) {
    mantlo = mant - 1;
    explo = exp;
  } else {
    mantlo = mant * 2 - 1;
    explo = exp - 1;
  }
  Digits lower;
  Assign(lower, mantlo * 2 + 1);
  Shift(lower, explo - static_cast<int>(flt.mantbits) - 1);

  bool inclusive = mant % 2 == 0;
  for (int i = 0; i < d.nd; ++i) {
    char l = i < lower.nd ? lower.d[i] : '0';
    char m = d.d[i];
    char u = i < upper.nd ? upper.d[i] : '0';
    bool okdown = l != m || (inclusive && i + 1 == lower.nd);
    bool okup = m != u && (inclusive || m + 1 < u || i + 1 < upper.nd);
    if (okdown && okup) {
      Round(d, i + 1);
      return;
    }
    if (okdown) {
      RoundDown(d, i + 1);
      return;
    }
    if (okup) {
      RoundUp(d, i + 1);
      return;
    }
  }
}

uint64_t RawBits(double v, int bits) {
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  }
  uint64_t raw;
  std::memcpy(&raw, &v, sizeof raw);
  return raw;
}

// When the walk's digits can be had another way. Write the value as m × 2^e
// (e = exp − mantbits) and call a decimal that reads back as it a candidate: the candidates
// fill the interval between the midpoints `lower` and `upper`, ends included when m is even.
// - The walk stops at the first position where the truncation (okdown) or the round-up
//   (okup) of the value is a candidate, so it never stops before the shortest length n, and
//   while the three expansions agree digit for digit it stops at n with the closer of the
//   two, ties to even: the closest candidate of n digits. It runs past n (the quirk) only
//   once `upper` has ended on the digit above the value's with m odd (the round-up is then
//   never tried again), or when `upper` is exactly the next power of ten.
// - For e <= 0, `upper` = (2m+1)·5^(1−e) × 10^(e−1) has more significant digits than
//   m·5^(−e), the value's own, and n is at most those: neither case arises, and the walk
//   gives the closest shortest candidate, ties to even, which is the shortest form of
//   std::to_chars.
// - For a normal value, decimals of at most 15 significant digits (6 for a float) lie further
//   apart than the interval is wide: at most one is a candidate, and when one is, the walk
//   returns it (in the quirk cases `upper` is such a decimal itself, which puts any other
//   outside the interval). Below the normal range the spacing of floats stops shrinking and
//   that no longer holds.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr float kPow10Float[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// c × 10^−k without the trailing zeros of c (at most 15 of them).
bool Found(uint64_t c, int k, bool neg, int64_t* coefficient, int32_t* exp) {
  int32_t e = -k;
  if (c % 100000000 == 0) {
    c /= 100000000;
    e += 8;
  }
  if (c % 10000 == 0) {
    c /= 10000;
    e += 4;
  }
  if (c % 100 == 0) {
    c /= 100;
    e += 2;
  }
  if (c % 10 == 0) {
    c /= 10;
    e += 1;
  }
  *coefficient = neg ? -static_cast<int64_t>(c) : static_cast<int64_t>(c);
  *exp = e;
  return true;
}

// floor(log10(2^e2)) (78913 / 2^18 is log10(2) closely enough for |e2| <= 1650, and
// e2·log10(2) is never an integer but at 0): floor(log10(a)) or one less for a positive normal
// a in [2^e2, 2^(e2+1)).
int Log10Below(double a) {
  uint64_t raw;
  std::memcpy(&raw, &a, sizeof raw);
  const int e2 = static_cast<int>(raw >> 52) - 1023;
  return e2 >= 0 ? (e2 * 78913) >> 18 : -(((-e2) * 78913) >> 18) - 1;
}

// The walk's results that repeat (configuration numbers) are remembered per thread: it costs
// microseconds.
struct WalkMemoEntry {
  uint64_t raw = 0;
  int bits = 0;
  ShortestDigits digits;
};
constexpr int kWalkMemoBits = 7;
thread_local WalkMemoEntry walkMemo[1 << kWalkMemoBits];

}  // namespace

ShortestDigits DigitWalkOfFloat(double v, int bits) {
  const FloatInfo& flt = bits == 32 ? kFloat32Info : kFloat64Info;
  const uint64_t raw = RawBits(v, bits);
  int exp = static_cast<int>(raw >> flt.mantbits) & ((1 << flt.expbits) - 1);
  uint64_t mant = raw & ((uint64_t{1} << flt.mantbits) - 1);
  if (exp == 0) {
    ++exp;  // subnormal
  } else {
    mant |= uint64_t{1} << flt.mantbits;
  }
  exp += flt.bias;

  Digits d;
  Assign(d, mant);
  Shift(d, exp - static_cast<int>(flt.mantbits));
  RoundShortest(d, mant, exp, flt);

  ShortestDigits out;
  out.neg = (raw >> (flt.expbits + flt.mantbits)) != 0;
  // A float's shortest form has at most 17 digits.
  int nd = d.nd < static_cast<int>(sizeof out.d) ? d.nd : static_cast<int>(sizeof out.d);
  std::memcpy(out.d, d.d, static_cast<size_t>(nd));
  out.nd = nd;
  out.dp = d.dp;
  return out;
}

ShortestDigits DecimalDigitsOfFloat(double v, int bits) {
  const FloatInfo& flt = bits == 32 ? kFloat32Info : kFloat64Info;
  const uint64_t raw = RawBits(v, bits);
  int exp = static_cast<int>(raw >> flt.mantbits) & ((1 << flt.expbits) - 1);
  if (exp == 0) exp = 1;
  // value = m × 2^e; see above for both shortcuts.
  const int e = exp + flt.bias - static_cast<int>(flt.mantbits);
  ShortestDigits s = Shortest(v, bits);
  if (e <= 0 || s.nd <= (bits == 32 ? 6 : 15)) return s;

  WalkMemoEntry& m = walkMemo[((raw ^ static_cast<uint64_t>(bits)) * 0x9E3779B97F4A7C15ull) >> (64 - kWalkMemoBits)];
  if (m.bits != bits || m.raw != raw) m = WalkMemoEntry{raw, bits, DigitWalkOfFloat(v, bits)};
  return m.digits;
}

bool FewDigitsOfFloat(double v, int bits, int64_t* coefficient, int32_t* exp) {
  // A candidate c × 10^−k with c and 10^k exact: one correctly rounded division reads it back,
  // as parsing it would, and c is the integer nearest to v × 10^k. A candidate of at most
  // `digits` significant digits is also one of exactly that many digits at the places kTop
  // that put v × 10^k in [10^(digits−1), 10^digits), so one division there settles it; the
  // first few places are tried before, for the common readings with few decimals. Where kTop
  // would pass the exact powers of ten, fewer digits are tried at the last exact one.
  const bool neg = std::signbit(v);
  const int digits = bits == 32 ? 6 : 15;
  const double top = bits == 32 ? 1e6 : 1e15;
  const int maxK = bits == 32 ? static_cast<int>(std::size(kPow10Float)) - 1 : static_cast<int>(std::size(kPow10)) - 1;
  const double a = std::fabs(bits == 32 ? static_cast<double>(static_cast<float>(v)) : v);
  const double minNormal =
      bits == 32 ? static_cast<double>(std::numeric_limits<float>::min()) : std::numeric_limits<double>::min();
  if (!(a >= minNormal) || !(a < top)) return false;
  auto readsBack = [&](int k, uint64_t c) {
    if (bits == 32) return static_cast<float>(c) / kPow10Float[k] == static_cast<float>(a);
    return static_cast<double>(c) / kPow10[k] == a;
  };
  int kTop = digits - 1 - Log10Below(a);  // v × 10^kTop in [10^(digits−1), 10^(digits+1))
  if (kTop > maxK) kTop = maxK;
  for (int k = 0; k < 3 && k < kTop; ++k) {
    const uint64_t c = static_cast<uint64_t>(a * kPow10[k] + 0.5);
    if (c != 0 && readsBack(k, c)) return Found(c, k, neg, coefficient, exp);
  }
  double t = a * kPow10[kTop];
  if (t >= top) t = a * kPow10[--kTop];
  if (t >= top) return false;  // rounding at the edge: left to the shortest form
  const uint64_t c = static_cast<uint64_t>(t + 0.5);
  return c != 0 && readsBack(kTop, c) && Found(c, kTop, neg, coefficient, exp);
}

}  // namespace morvanta::numeric
