#include "numeric/float_decimal.h"

#include <cmath>
#include <cstdint>
#include <cstring>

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

}  // namespace

ShortestDigits DecimalDigitsOfFloat(double v, int bits) {
  const FloatInfo& flt = bits == 32 ? kFloat32Info : kFloat64Info;
  uint64_t raw;
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    raw = b;
  } else {
    std::memcpy(&raw, &v, sizeof raw);
  }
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

}  // namespace morvanta::numeric
