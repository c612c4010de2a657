/*
 * Runs Decimal through conversion, arithmetic, rounding, comparison and parsing, and compares the
 * results with fixed literals. D turns a table's operand text into a Decimal, so a row can start
 * from a double, a float, exact float bits or decimal text. The large table looks at results both
 * as printed text and as the bits of the nearest double, because a value can print correctly and
 * still convert to a neighbouring double. The later tests take one subject each and build their
 * own values, so they share no state and need no order.
 */
#include "numeric/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace morvanta::numeric {
namespace {

// Operands: "f:<double>", "g:<float>", "h:<float bits in hex>", or decimal text.
Decimal D(const std::string& s) {
  // The prefix picks the conversion under test: "f:0.1" becomes a binary double first and reaches
  // FromDouble, while plain "0.1" goes through Parse and never touches binary.
  if (s.rfind("f:", 0) == 0) return Decimal::FromDouble(std::strtod(s.c_str() + 2, nullptr));
  if (s.rfind("g:", 0) == 0) return Decimal::FromFloat(std::strtof(s.c_str() + 2, nullptr));
  if (s.rfind("h:", 0) == 0) {
    // Raw bits name one float without relying on how its decimal text is read. 4e05ca89 is
    // 561160768, yet the table expects 561160760: the shortest digits are 56116076 and the last
    // place is filled with a zero.
    uint32_t bits = static_cast<uint32_t>(std::stoul(s.substr(2), nullptr, 16));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return Decimal::FromFloat(f);
  }
  auto d = Decimal::Parse(s);
  // Only an EXPECT works here, since ASSERT macros need a function returning void. The fallback
  // below keeps a failed result from being dereferenced, and the test goes on with the failure
  // recorded.
  EXPECT_TRUE(d.ok()) << s;
  return d.ok() ? *d : Decimal();
}

// Comparing bits is stricter than comparing doubles: it separates 0.0 from -0.0, so a result that
// rounds to zero from a negative operand must not carry a sign where 0x0 is expected.
uint64_t Bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// One row of the reference table. An operation name selects the branch in ReferenceResults, and
// the meaning of the other columns depends on it.
struct Case {
  const char* op;
  const char* a;
  // For "round" this is the number of places, read as an integer; for "dec" it is empty and not
  // read.
  const char* b;
  // For "cmp" this holds the expected sign, "-1", "0" or "1", instead of a decimal.
  const char* text;  // String(); empty: not checked (long texts)
  uint64_t bits;     // Float64() bits; for "cmp" unused
};

// Expected results of the decimal arithmetic this type mirrors (shortest forms, 16-place
// division with ties away from zero, half-away rounding, nearest double).
const Case kCases[] = {
    {"dec", "f:0.1", "", "0.1", 0x3fb999999999999aULL},
    {"dec", "f:0.3", "", "0.3", 0x3fd3333333333333ULL},
    {"dec", "f:1e23", "", "100000000000000000000000", 0x44b52d02c7e14af6ULL},
    {"dec", "f:5e-324", "", "", 0x1ULL},
    {"dec", "f:1.7976931348623157e308", "", "", 0x7fefffffffffffffULL},
    {"dec", "f:123.456", "", "123.456", 0x405edd2f1a9fbe77ULL},
    {"dec", "f:1152921504606846976", "", "1152921504606847000", 0x43b0000000000000ULL},
    {"dec", "f:0.30000000000000004", "", "0.30000000000000004", 0x3fd3333333333334ULL},
    {"dec", "f:1e21", "", "1000000000000000000000", 0x444b1ae4d6e2ef50ULL},
    {"dec", "f:1e-7", "", "0.0000001", 0x3e7ad7f29abcaf48ULL},
    {"dec", "f:-2.5", "", "-2.5", 0xc004000000000000ULL},
    {"dec", "g:0.1", "", "0.1", 0x3fb999999999999aULL},
    {"dec", "g:-930706368", "", "-930706360", 0xc1cbbcb9dc000000ULL},
    {"dec", "g:3.4028235e38", "", "340282350000000000000000000000000000000", 0x47efffffe54daff8ULL},
    {"dec", "g:1e-45", "", "0.000000000000000000000000000000000000000000001", 0x3696d601ad376ab9ULL},
    {"dec", "g:0.3", "", "0.3", 0x3fd3333333333333ULL},
    {"dec", "g:16777216", "", "16777216", 0x4170000000000000ULL},
    {"dec", "h:4e05ca89", "", "561160760", 0x41c0b9511c000000ULL},
    {"add", "f:0.1", "f:0.2", "0.3", 0x3fd3333333333333ULL},
    {"add", "1e30", "1e-30", "", 0x46293e5939a08ceaULL},
    {"add", "170141183460469231731687303715884105727", "1", "170141183460469231731687303715884105728",
     0x47e0000000000000ULL},
    {"sub", "-170141183460469231731687303715884105727", "1", "-170141183460469231731687303715884105728",
     0xc7e0000000000000ULL},
    {"sub", "1e30", "1e30", "0", 0x0ULL},
    {"mul", "13043817825332782212", "13043817825332782212", "170141183460469231722567801800623612944",
     0x47e0000000000000ULL},
    {"mul", "-1.5", "f:0.1", "-0.15", 0xbfc3333333333333ULL},
    {"div", "2048", "4095", "0.5001221001221001", 0x3fe0010010010010ULL},
    {"div", "1", "3", "0.3333333333333333", 0x3fd5555555555555ULL},
    {"div", "-1", "3", "-0.3333333333333333", 0xbfd5555555555555ULL},
    {"div", "2", "3", "0.6666666666666667", 0x3fe5555555555556ULL},
    {"div", "-2", "3", "-0.6666666666666667", 0xbfe5555555555556ULL},
    {"div", "1", "6", "0.1666666666666667", 0x3fc5555555555557ULL},
    {"div", "5", "1e16", "0.0000000000000005", 0x3cc203af9ee75616ULL},
    {"div", "5e-17", "1", "0.0000000000000001", 0x3c9cd2b297d889bcULL},
    {"div", "-5e-17", "1", "-0.0000000000000001", 0xbc9cd2b297d889bcULL},
    {"div", "4.9e-17", "1", "0", 0x0ULL},
    {"div", "22", "7", "3.1428571428571429", 0x4009249249249249ULL},
    {"div", "1e-300", "1e300", "0", 0x0ULL},
    {"div", "1", "-3", "-0.3333333333333333", 0xbfd5555555555555ULL},
    {"div", "170141183460469231731687303715884105727", "3", "56713727820156410577229101238628035242.3333333333333333",
     0x47c5555555555555ULL},
    {"round", "2.345", "2", "2.35", 0x4002cccccccccccdULL},
    {"round", "-2.345", "2", "-2.35", 0xc002cccccccccccdULL},
    {"round", "545", "-1", "550", 0x4081300000000000ULL},
    {"round", "0.5", "0", "1", 0x3ff0000000000000ULL},
    {"round", "-0.5", "0", "-1", 0xbff0000000000000ULL},
    {"round", "2.5", "0", "3", 0x4008000000000000ULL},
    {"round", "-2.5", "0", "-3", 0xc008000000000000ULL},
    {"round", "0.25", "1", "0.3", 0x3fd3333333333333ULL},
    {"round", "0.449999", "1", "0.4", 0x3fd999999999999aULL},
    {"round", "12345", "-10", "0", 0x0ULL},
    {"round", "99999", "-5", "100000", 0x40f86a0000000000ULL},
    {"round", "99999", "-6", "0", 0x0ULL},
    {"round", "0.0001", "2", "0", 0x0ULL},
    {"round", "1.005", "2", "1.01", 0x3ff028f5c28f5c29ULL},
    {"round", "170141183460469231731687303715884105727", "-38", "200000000000000000000000000000000000000",
     0x47e2ced32a16a1b1ULL},
    {"round", "-170141183460469231731687303715884105727", "-37", "-170000000000000000000000000000000000000",
     0xc7dff933c78cdfadULL},
    {"round", "999999999999999999999999999999999999999999", "-41", "1000000000000000000000000000000000000000000",
     0x48a6f578c4e0a061ULL},
    {"round", "499999999999999999999999999999999999999999", "-42", "0", 0x0ULL},
    {"round", "500000000000000000000000000000000000000000", "-42", "1000000000000000000000000000000000000000000",
     0x48a6f578c4e0a061ULL},
    {"dec", "1e400", "", "", 0x7ff0000000000000ULL},
    {"dec", "1e-400", "", "", 0x0ULL},
    {"dec", "2.4703282292062327e-324", "", "", 0x0ULL},
    {"dec", "2.4703282292062328e-324", "", "", 0x1ULL},
    {"dec", "17976931348623158e292", "", "", 0x7fefffffffffffffULL},
    {"dec", "9007199254740993", "", "9007199254740993", 0x4340000000000000ULL},
    {"dec", "9007199254740995", "", "9007199254740995", 0x4340000000000002ULL},
    {"dec", "123456789012345678901234567890e-10", "", "12345678901234567890.123456789", 0x43e56a95319d63e1ULL},
    {"cmp", "1.0", "1", "0", 0x0},
    {"cmp", "10e-1", "1", "0", 0x0},
    {"cmp", "1e30", "1e-30", "1", 0x0},
    {"cmp", "-1e30", "1e-30", "-1", 0x0},
    {"cmp", "9.99999999999999999999999999999999999999999", "10", "-1", 0x0},
    {"cmp", "-9.99999999999999999999999999999999999999999", "-10", "1", 0x0},
};

// Walks the table and names each row in the trace, so a failure shows its operation and operands.
// New rows need an operation name that one of the branches below knows, since r otherwise keeps
// its default value.
TEST(DecimalTest, ReferenceResults) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.a + " " + c.b);
    std::string op = c.op;
    if (op == "cmp") {
      EXPECT_EQ(std::to_string(D(c.a).Cmp(D(c.b))), c.text);
      // Swapping the operands must flip the sign: 1e30 against 1e-30 expects "1", so the reverse
      // expects "-1", while equal values give "0" both ways.
      EXPECT_EQ(std::to_string(D(c.b).Cmp(D(c.a))), std::to_string(-std::stoi(c.text)));
      continue;
    }
    Decimal r;
    if (op == "dec") {
      // Nothing is computed here; the row tests reading or converting the operand and writing it
      // out again.
      r = D(c.a);
    } else if (op == "add") {
      // Each double becomes its shortest decimal before the sum, so 0.1 + 0.2 is exactly 0.3 and
      // ends in bits ...3333. Adding the doubles directly would give ...3334.
      r = D(c.a) + D(c.b);
    } else if (op == "sub") {
      r = D(c.a) - D(c.b);
    } else if (op == "mul") {
      // The squared 13043817825332782212 lands just below 2^127, so it probes a product near the
      // edge of the small form tested further down.
      r = D(c.a) * D(c.b);
    } else if (op == "div") {
      // Quotients stop at 16 decimal places. 2 / 3 ends in 7 because the next digit is 6; 5e-17 /
      // 1 is an exact tie and becomes 1e-16, while 4.9e-17 / 1 falls to 0.
      r = D(c.a) / D(c.b);
    } else if (op == "round") {
      // Negative places round to the left of the point. 99999 at -5 is 0.99999 units of 100000 and
      // rounds up to 100000; at -6 it is 0.09999 of a unit and gives 0. Text operands stay exact,
      // so 1.005 at 2 places is a real tie and gives 1.01.
      r = D(c.a).Round(std::stoi(c.b));
    }
    if (c.text[0] != '\0') {
      EXPECT_EQ(r.String(), c.text);
    }
    // This runs even when the text is skipped. It also pins the limits of the conversion: 1e400
    // becomes infinity, 9007199254740993 (2^53 + 1) is a tie that goes to the even neighbour 2^53,
    // and 2.4703282292062327e-324 lies just under half the smallest subnormal and gives 0, where
    // ...328 gives 1.
    EXPECT_EQ(Bits(r.Float64()), c.bits);
  }
}

TEST(DecimalTest, ExtremeDoublesKeepEveryDigit) {
  std::string tiny = Decimal::FromDouble(5e-324).String();
  EXPECT_EQ(tiny.size(), 326u);  // "0." + 323 zeros + "5"
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  std::string max = Decimal::FromDouble(std::numeric_limits<double>::max()).String();
  // The 17 significant digits are followed by 292 zeros, since the text never uses an exponent.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  // The shortest digits still have to read back as the same double, even at the top of the range.
  EXPECT_EQ(Decimal::FromDouble(std::numeric_limits<double>::max()).Float64(), std::numeric_limits<double>::max());
  EXPECT_TRUE(std::isinf(D("1e400").Float64()));
  EXPECT_TRUE(std::isinf(D("-1e400").Float64()));
  // isinf accepts either sign, so the sign of the overflow needs its own check.
  EXPECT_LT(D("-1e400").Float64(), 0);
  EXPECT_EQ(D("1e-400").Float64(), 0.0);
}

// FromDouble and FromFloat must pick the fewest digits that identify the value at its own
// precision: pi as a float needs only 3.1415927. The sign of -0.0 is lost, because the decimal
// zero prints as "0".
TEST(DecimalTest, ShortestFormsOfFloats) {
  struct {
    double in;
    const char* text;
  } doubles[] = {
      {0.1, "0.1"},
      {-0.0, "0"},
      {100, "100"},
      {4095, "4095"},
      {2.5e-8, "0.000000025"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {123456789.125, "123456789.125"},
      {-1e-5, "-0.00001"},
  };
  for (const auto& c : doubles) EXPECT_EQ(Decimal::FromDouble(c.in).String(), c.text) << c.in;
  struct {
    float in;
    const char* text;
  } floats[] = {
      {0.1f, "0.1"}, {3.14159265f, "3.1415927"}, {-0.0f, "0"}, {16777215.0f, "16777215"}, {1e10f, "10000000000"},
      {0.3f, "0.3"},
  };
  for (const auto& c : floats) EXPECT_EQ(Decimal::FromFloat(c.in).String(), c.text) << c.in;
  // Non-finite values have no decimal form.
  EXPECT_TRUE(Decimal::FromDouble(std::nan("")).IsZero());
  EXPECT_TRUE(Decimal::FromDouble(INFINITY).IsZero());
}

// The limits matter because the magnitude of the smallest int64_t, 2^63, does not fit in int64_t,
// and the largest uint64_t does not fit there either.
TEST(DecimalTest, IntegersExactly) {
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<int64_t>::max()).String(), "9223372036854775807");
  EXPECT_EQ(Decimal::FromUint(std::numeric_limits<uint64_t>::max()).String(), "18446744073709551615");
  // 2^64 - 1 needs 64 significant bits and a double has 53, so the nearest double is 2^64 itself.
  EXPECT_EQ(Decimal::FromUint(std::numeric_limits<uint64_t>::max()).Float64(), 18446744073709551616.0);
  // New takes a coefficient and a power of ten: -12345 with -3 is -12.345, and 5 with 3 is 5000.
  EXPECT_EQ(Decimal::New(-12345, -3).String(), "-12.345");
  EXPECT_EQ(Decimal::New(5, 3).String(), "5000");
}

TEST(DecimalTest, DivisionKeepsSixteenPlaces) {
  // The scale is part of the contract: 1 / 3 is held as a coefficient times 10^-16.
  EXPECT_EQ((D("1") / D("3")).Exponent(), -16);
  // The tie at the 17th place goes away from zero, in both signs.
  EXPECT_EQ((D("1") / D("-20000000000000000")).String(), "-0.0000000000000001");
  // With the divisor one larger, the quotient is slightly under 5e-17, so it is no longer a tie
  // and drops to zero.
  EXPECT_EQ((D("1") / D("20000000000000001")).String(), "0");
  // Dividing by zero never happens in the callers; it gives zero rather than failing.
  EXPECT_TRUE((D("1") / D("0")).IsZero());
  // Huge and tiny operands take the arbitrary-precision path and agree with the small one.
  Decimal big = D("123456789012345678901234567890123456789012345");
  // The 45-digit dividend is well beyond 2^127, which has 39 digits.
  EXPECT_EQ((big / D("5")).String(), "24691357802469135780246913578024691357802469");
  // The shared factor 1e-40 cancels, so the result must equal that of 1 / 3 although both operands
  // are tiny.
  EXPECT_EQ((D("1e-40") / D("3e-40")).String(), "0.3333333333333333");
}

// Checks ties and near-ties in both signs, and the ends of the range of places.
TEST(DecimalTest, RoundingPlaces) {
  struct {
    const char* in;
    int32_t places;
    const char* out;
  } cases[] = {
      {"2.345", 2, "2.35"},
      {"-2.345", 2, "-2.35"},
      {"2.344999", 2, "2.34"},
      {"545", -1, "550"},
      {"-545", -1, "-550"},
      {"544", -1, "540"},
      {"0.5", 0, "1"},
      {"-2.5", 0, "-3"},
      {"1.2", 5, "1.2"},
      {"9.995", 2, "10"},
      {"-9.995", 2, "-10"},
      {"0.04", 1, "0"},
      {"0.05", 1, "0.1"},
      {"-0.05", 1, "-0.1"},
      {"123", -3, "0"},
      {"500", -3, "1000"},
      {"123.456", std::numeric_limits<int32_t>::max(), "123.456"},
      {"123.456", std::numeric_limits<int32_t>::min(), "0"},
      {"-123.456", std::numeric_limits<int32_t>::min() + 1, "0"},
  };
  // Rounding never pads, so 1.2 at 5 places stays 1.2, and a carry can shorten the text: 9.995 at
  // 2 gives 10. The smallest int32_t has no positive counterpart, so code that negates the places
  // must cope with it; the expected result there is plain 0, and the largest leaves the value
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(D(c.in).Round(c.places).String(), c.out) << c.in << " at " << c.places;
}

// Crosses the limit of the small form in both directions: 2^127 - 1 still fits, one more does not.
TEST(DecimalTest, SpillsAndComesBack) {
  Decimal max = D("170141183460469231731687303715884105727");  // 2^127 - 1
  EXPECT_TRUE(max.IsSmall());
  Decimal over = max + D("1");
  EXPECT_FALSE(over.IsSmall());
  EXPECT_EQ(over.String(), "170141183460469231731687303715884105728");
  Decimal back = over - D("1");
  // A result that fits again must return to the small form instead of staying large because an
  // operand was.
  EXPECT_TRUE(back.IsSmall());
  EXPECT_EQ(back, max);
  EXPECT_EQ((-over).String(), "-170141183460469231731687303715884105728");
  EXPECT_EQ((over * D("0")).String(), "0");
  // These two comparisons mix a small operand with one that is not, and negation reverses the
  // order.
  EXPECT_LT(max, over);
  EXPECT_GT(-max, -over);
  // 2^127 is about 1.7 × 10^38, so rounding to whole units of 10^38 gives 2 × 10^38.
  EXPECT_EQ(over.Round(-38).String(), "200000000000000000000000000000000000000");
}

// Order and equality go by numeric value, whatever exponent the text was written with.
TEST(DecimalTest, ComparesAcrossExponents) {
  EXPECT_EQ(D("1.0"), D("1"));
  EXPECT_EQ(D("100"), D("1e2"));
  // The gap is far below the precision of a double, where both sides would be 1, so the comparison
  // has to be exact.
  EXPECT_LT(D("0.99999999999999999999999999999999999999999"), D("1"));
  EXPECT_LT(D("-1"), D("-0.99999999999999999999999999999999999999999"));
  EXPECT_GT(D("1e-300"), D("0"));
  // The two exponents lie 600 powers of ten apart, but the signs alone settle the order.
  EXPECT_LT(D("-1e300"), D("1e-300"));
  EXPECT_EQ(D("0"), D("-0.000"));
}

// Lists accepted spellings with their normal form, and rejected ones with the exact message. The
// exponent must fit in int32_t: -2147483648 is accepted, 3000000000 is not.
TEST(DecimalTest, ParseTexts) {
  struct {
    const char* in;
    const char* out;  // String(), or the error text
  } cases[] = {
      {"12.50", "12.5"},
      {"-.5", "-0.5"},
      {"+7", "7"},
      {"5.", "5"},
      {"1.2e3", "1200"},
      {"1.2E-3", "0.0012"},
      {"007", "7"},
      {"000000000000000000000000000000000000000000012", "12"},
      {"abc", "can't convert abc to decimal"},
      {"", "can't convert  to decimal"},
      {".", "can't convert . to decimal"},
      {"1.2.3", "can't convert 1.2.3 to decimal: too many .s"},
      {"1e", "can't convert 1e to decimal: exponent is not numeric"},
      {"1ex", "can't convert 1ex to decimal: exponent is not numeric"},
      {"1e3000000000", "can't convert 1e3000000000 to decimal: fractional part too long"},
      {"1e-2147483648", ""},  // exponent checked below
  };
  for (const auto& c : cases) {
    auto d = Decimal::Parse(c.in);
    if (std::string(c.in) == "1e-2147483648") {  // far too long to print
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->Exponent(), std::numeric_limits<int32_t>::min());
      continue;
    }
    // Folding value and error into one string lets a single column cover both outcomes, and a
    // wrong outcome shows what came back instead.
    std::string got = d.ok() ? d->String() : d.error().Text();
    EXPECT_EQ(got, c.out) << c.in;
  }
}

}  // namespace
}  // namespace morvanta::numeric
