// The decimal of a binary float: every shortcut against the digit walk itself.
//
// The random part runs MORVANTA_FLOAT_DECIMAL_COUNT values per kind (default below) from the
// seed MORVANTA_FLOAT_DECIMAL_SEED, so that a long run can be made by hand, e.g.
// MORVANTA_FLOAT_DECIMAL_COUNT=2000000 numeric_test --gtest_filter='FloatDecimal*'.
#include "numeric/float_decimal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "numeric/decimal.h"

namespace morvanta::numeric {
namespace {

constexpr long kDefaultCount = 10000;

long CountPerKind() {
  const char* s = std::getenv("MORVANTA_FLOAT_DECIMAL_COUNT");
  return s ? std::atol(s) : kDefaultCount;
}

uint64_t Seed() {
  const char* s = std::getenv("MORVANTA_FLOAT_DECIMAL_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20240611;
}

// "-digits e dp": the whole of a ShortestDigits.
std::string Text(const ShortestDigits& s) {
  return std::string(s.neg ? "-" : "") + std::string(s.d, static_cast<size_t>(s.nd)) + "e" + std::to_string(s.dp);
}

// The same text for coefficient × 10^exp.
std::string Text(int64_t coefficient, int32_t exp) {
  bool neg = coefficient < 0;
  std::string digits = std::to_string(neg ? -coefficient : coefficient);
  return std::string(neg ? "-" : "") + digits + "e" + std::to_string(exp + static_cast<int32_t>(digits.size()));
}

std::string Describe(double v, int bits) {
  char buf[64];
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    std::snprintf(buf, sizeof buf, "float %.9g (bits %08" PRIx32 ")", static_cast<double>(f), b);
  } else {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    std::snprintf(buf, sizeof buf, "double %.17g (bits %016" PRIx64 ")", v, b);
  }
  return buf;
}

// Compares every route to the walk's digits for one finite value; returns what differs.
std::string Mismatch(double v, int bits) {
  const ShortestDigits walk = DigitWalkOfFloat(v, bits);
  const std::string want = Text(walk);
  std::string got = Text(DecimalDigitsOfFloat(v, bits));
  if (got != want) return Describe(v, bits) + ": digits " + got + ", walk " + want;
  int64_t c;
  int32_t e;
  if (FewDigitsOfFloat(v, bits, &c, &e)) {
    got = Text(c, e);
    if (got != want) return Describe(v, bits) + ": few digits " + got + ", walk " + want;
  }
  // Integers below 2^53 (2^24) keep their own coefficient; the rest, the walk's digits.
  const Decimal d = bits == 32 ? Decimal::FromFloat(static_cast<float>(v)) : Decimal::FromDouble(v);
  const double integerLimit = bits == 32 ? 16777216.0 : 9007199254740992.0;
  std::string coefficient = walk.nd > 0 ? std::string(walk.d, static_cast<size_t>(walk.nd)) : "0";
  int32_t exponent = walk.nd > 0 ? walk.dp - walk.nd : 0;
  if (std::fabs(v) < integerLimit && std::trunc(v) == v) {
    coefficient = std::to_string(static_cast<int64_t>(std::fabs(v)));
    exponent = 0;
  }
  if (walk.neg && coefficient != "0") coefficient = "-" + coefficient;
  if (d.CoefficientString() != coefficient || d.Exponent() != exponent) {
    return Describe(v, bits) + ": decimal " + d.CoefficientString() + "e" + std::to_string(d.Exponent()) + ", want " +
           coefficient + "e" + std::to_string(exponent);
  }
  return "";
}

// Runs Mismatch over values; reports the count and the first few that differ.
void CheckAll(const char* kind, int bits, long count, const std::function<double()>& next) {
  long checked = 0, failed = 0;
  std::string first;
  for (long i = 0; i < count; ++i) {
    double v = next();
    if (!std::isfinite(bits == 32 ? static_cast<float>(v) : v)) continue;
    ++checked;
    std::string m = Mismatch(v, bits);
    if (!m.empty() && failed++ < 5) first += "\n  " + m;
  }
  EXPECT_EQ(failed, 0) << kind << " (" << bits << " bits, seed " << Seed() << "): " << failed << " of " << checked
                       << " differ" << first;
}

double FromBits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

float FromBits32(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Random decimals of 1 to `maxDigits` significant digits at exponents in [lo, hi], read as
// the nearest double or float.
std::function<double()> ShortDecimals(std::mt19937_64& rng, int bits, int maxDigits, int lo, int hi) {
  return [&rng, bits, maxDigits, lo, hi] {
    int nd = 1 + static_cast<int>(rng() % static_cast<uint64_t>(maxDigits));
    std::string text = rng() % 2 ? "-" : "";
    for (int i = 0; i < nd; ++i) text += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
    text += "e" + std::to_string(lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1)));
    return bits == 32 ? static_cast<double>(std::strtof(text.c_str(), nullptr)) : std::strtod(text.c_str(), nullptr);
  };
}

TEST(FloatDecimalTest, RandomDoublesAgreeWithTheWalk) {
  std::mt19937_64 rng(Seed());
  const long n = CountPerKind();
  CheckAll("short decimals, reading range", 64, n, ShortDecimals(rng, 64, 17, -25, 20));
  CheckAll("short decimals, any exponent", 64, n, ShortDecimals(rng, 64, 17, -340, 310));
  CheckAll("fifteen digits or fewer", 64, n, ShortDecimals(rng, 64, 15, -320, 308));
  CheckAll("bit patterns", 64, n, [&rng] { return FromBits(rng()); });
  CheckAll("large integers", 64, n, [&rng] { return static_cast<double>(rng() >> (rng() % 12)); });
  CheckAll("subnormals", 64, n, [&rng] {
    uint64_t m = rng() % 2 ? rng() & ((uint64_t{1} << 52) - 1) : rng() % 4096;
    return FromBits(m | (rng() % 2 ? uint64_t{1} << 63 : 0));
  });
  // Ratios as scaling gives them: 16 and 17 digits.
  CheckAll("quotients", 64, n, [&rng] {
    return static_cast<double>(rng() % 100000) / static_cast<double>(1 + rng() % 30000) * (rng() % 2 ? 1 : -1);
  });
}

TEST(FloatDecimalTest, RandomFloatsAgreeWithTheWalk) {
  std::mt19937_64 rng(Seed() + 1);
  const long n = CountPerKind();
  CheckAll("short decimals, reading range", 32, n, ShortDecimals(rng, 32, 9, -12, 12));
  CheckAll("short decimals, any exponent", 32, n, ShortDecimals(rng, 32, 9, -46, 39));
  CheckAll("six digits or fewer", 32, n, ShortDecimals(rng, 32, 6, -45, 38));
  CheckAll("bit patterns", 32, n, [&rng] { return static_cast<double>(FromBits32(static_cast<uint32_t>(rng()))); });
  CheckAll("large integers", 32, n, [&rng] { return static_cast<double>(static_cast<float>(rng() >> (rng() % 40))); });
  CheckAll("subnormals", 32, n, [&rng] {
    return static_cast<double>(
        FromBits32(static_cast<uint32_t>(rng() % (uint32_t{1} << 23)) | (rng() % 2 ? uint32_t{1} << 31 : 0)));
  });
}

// Every power of two and of ten in range, with its neighbours a few steps either side: the
// walk's interval is lopsided at a power of two, and its digits change length at a power of ten.
TEST(FloatDecimalTest, NearPowersAgreeWithTheWalk) {
  std::vector<double> doubles;
  std::vector<float> floats;
  auto around = [&](double v) {
    double lo = v, hi = v;
    doubles.push_back(v);
    for (int i = 0; i < 3; ++i) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, INFINITY);
      doubles.push_back(lo);
      doubles.push_back(hi);
    }
  };
  auto aroundFloat = [&](float v) {
    float lo = v, hi = v;
    floats.push_back(v);
    for (int i = 0; i < 3; ++i) {
      lo = std::nextafter(lo, 0.0f);
      hi = std::nextafter(hi, INFINITY);
      floats.push_back(lo);
      floats.push_back(hi);
    }
  };
  for (int k = -1074; k <= 1023; ++k) around(std::ldexp(1.0, k));
  for (int k = -323; k <= 308; ++k) around(std::strtod(("1e" + std::to_string(k)).c_str(), nullptr));
  around(DBL_MAX);
  for (int k = -149; k <= 127; ++k) aroundFloat(std::ldexp(1.0f, k));
  for (int k = -45; k <= 38; ++k) aroundFloat(std::strtof(("1e" + std::to_string(k)).c_str(), nullptr));
  aroundFloat(FLT_MAX);
  size_t i = 0, j = 0;
  CheckAll("near powers", 64, static_cast<long>(doubles.size()), [&] { return doubles[i++]; });
  CheckAll("near powers", 32, static_cast<long>(floats.size()), [&] { return static_cast<double>(floats[j++]); });
}

// Values whose walk ends on another last digit than the closest shortest form (the quirk),
// and values at the edges of the shortcuts: the walk's digits, pinned.
TEST(FloatDecimalTest, KnownValues) {
  struct Case {
    int bits;
    uint64_t raw;
    const char* walk;  // Text() of the walk's digits
  } cases[] = {
      {32, 0xce5de5cf, "-93070636e9"},                     // -930706368, closest shortest 93070637
      {32, 0x4e00001d, "53687276e9"},                      // 536872768, closest shortest 53687277
      {64, 0x43985935172b0ad7, "43862297586504236e18"},    // closest shortest ...237
      {64, 0x43b65dd34fed7553, "16116765819082718e19"},    // closest shortest ...719
      {64, 0x43e02044621c2071, "9296031136247678e19"},     // sixteen digits, closest shortest ...679
      {64, 0x3fb999999999999a, "1e0"},                     // 0.1
      {64, 0x3fd3333333333334, "30000000000000004e0"},     // 0.30000000000000004
      {64, 0x404a2ccccccccccd, "5235e2"},                  // 52.35
      {64, 0x0000000000000001, "5e-323"},                  // the smallest subnormal
      {64, 0x000fffffffffffff, "2225073858507201e-307"},   // the largest subnormal
      {64, 0x0010000000000000, "22250738585072014e-307"},  // the smallest normal
      {64, 0x7fefffffffffffff, "17976931348623157e309"},   // the largest double
      {64, 0x44b52d02c7e14af6, "1e24"},                    // 1e23
      {64, 0x430c6bf526340000, "1e16"},                    // 1e15
      {32, 0x00000001, "1e-44"},                           // the smallest float subnormal
      {32, 0x7f7fffff, "34028235e39"},                     // the largest float
      {32, 0x3dcccccd, "1e0"},                             // 0.1f
  };
  for (const Case& c : cases) {
    const double v = c.bits == 32 ? static_cast<double>(FromBits32(static_cast<uint32_t>(c.raw))) : FromBits(c.raw);
    EXPECT_EQ(Text(DigitWalkOfFloat(v, c.bits)), c.walk) << Describe(v, c.bits);
    EXPECT_EQ(Mismatch(v, c.bits), "");
    EXPECT_EQ(Mismatch(-v, c.bits), "");
  }
}

// What the divisions find, and what they leave to the digits of the shortest form.
TEST(FloatDecimalTest, FewDigits) {
  struct Case {
    int bits;
    double v;
    bool found;
    int64_t coefficient;
    int32_t exp;
  } cases[] = {
      {64, 52.35, true, 5235, -2},
      {64, -0.05, true, -5, -2},
      {64, 4095, true, 4095, 0},
      {64, 1200, true, 12, 2},
      {64, 123456789012345.0, true, 123456789012345, 0},
      {64, 0.123456789012345, true, 123456789012345, -15},
      {64, 1.5e-20, true, 15, -21},
      {64, 1e-22, true, 1, -22},
      {64, 1e-23, false, 0, 0},                // beyond the exact powers of ten
      {64, 1e15, false, 0, 0},                 // sixteen digits
      {64, 0.30000000000000004, false, 0, 0},  // seventeen digits
      {64, 0.1 + 0.7, false, 0, 0},            // 0.7999999999999999
      {64, 5e-324, false, 0, 0},               // subnormal
      {64, 0, false, 0, 0},
      {64, INFINITY, false, 0, 0},
      {64, NAN, false, 0, 0},
      {32, 0.1f, true, 1, -1},
      {32, -52.35f, true, -5235, -2},
      {32, 3.14159f, true, 314159, -5},
      {32, 3.1415927f, false, 0, 0},  // eight digits
      {32, 1e-10f, true, 1, -10},
      {32, 1e-11f, false, 0, 0},
      {32, 1e-45f, false, 0, 0},  // subnormal
  };
  for (const Case& c : cases) {
    int64_t coefficient = 0;
    int32_t exp = 0;
    bool found = FewDigitsOfFloat(c.v, c.bits, &coefficient, &exp);
    EXPECT_EQ(found, c.found) << c.v << " at " << c.bits << " bits";
    if (found && c.found) {
      EXPECT_EQ(coefficient, c.coefficient) << c.v;
      EXPECT_EQ(exp, c.exp) << c.v;
    }
  }
}

}  // namespace
}  // namespace morvanta::numeric
