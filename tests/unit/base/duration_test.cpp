/*
 * Holds the duration parser and formatter to fixed tables, then feeds one into the other. Parsing
 * cases give either a nanosecond count or the exact error text. Formatting cases go through both
 * FormatDuration and Sprintf's %v, which must agree. The round trip at the end ties the two
 * directions together, including both ends of the int64 range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/format.h"

namespace morvanta {
namespace {

// One parser input with its expected outcome; nanos is not looked at when error is set.
struct ParseCase {
  const char* text;
  int64_t nanos;
  const char* error;  // nullptr when the text is valid
};

// Go's time.ParseDuration results, plus bare integers counting nanoseconds.
TEST(ParseDuration, Table) {
  // Units add up: 1h15m30.918273645s is 3600 + 900 + 30 seconds plus the fraction, 4530918273645
  // ns. Digits below a nanosecond are dropped, so 0.0000000001s is 0. The range is lopsided:
  // 9223372036854775808ns overflows, but with a minus sign it is exactly INT64_MIN. A unit runs up
  // to the next digit or dot, which is why 1e3s complains about "e" and 1h-2m about "h-". Both
  // Unicode micro signs are accepted.
  const ParseCase cases[] = {
      {"10s", 10000000000LL, nullptr},
      {"1m30s", 90000000000LL, nullptr},
      {"1.5h", 5400000000000LL, nullptr},
      {"300ms", 300000000LL, nullptr},
      {"2us", 2000LL, nullptr},
      {"2µs", 2000LL, nullptr},
      {"2μs", 2000LL, nullptr},
      {"5ns", 5LL, nullptr},
      {"-1.5h", -5400000000000LL, nullptr},
      {"+5s", 5000000000LL, nullptr},
      {"0", 0LL, nullptr},
      {"-0", 0LL, nullptr},
      {"+0", 0LL, nullptr},
      {"1h15m30.918273645s", 4530918273645LL, nullptr},
      {".5s", 500000000LL, nullptr},
      {"1.s", 1000000000LL, nullptr},
      {"0.000000001s", 1LL, nullptr},
      {"0.0000000001s", 0LL, nullptr},
      {"9223372036854775807ns", 9223372036854775807LL, nullptr},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775808ns", INT64_MIN, nullptr},
      {"2562047h47m16.854775807s", 9223372036854775807LL, nullptr},
      {"2562048h", 0, "time: invalid duration \"2562048h\""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"x", 0, "time: invalid duration \"x\""},
      {"1.5", 0, "time: missing unit in duration \"1.5\""},
      {"10 s", 0, "time: unknown unit \" s\" in duration \"10 s\""},
      {"s", 0, "time: invalid duration \"s\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"1µ", 0, "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"3xs", 0, "time: unknown unit \"xs\" in duration \"3xs\""},
      {"1e3s", 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      {"1h-2m", 0, "time: unknown unit \"h-\" in duration \"1h-2m\""},
      {"1.5.5s", 0, "time: missing unit in duration \"1.5.5s\""},
      {"100000000000000000000s", 0, "time: invalid duration \"100000000000000000000s\""},
      {"5S", 0, "time: unknown unit \"S\" in duration \"5S\""},
      {"10µm", 0, "time: unknown unit \"\\xc2\\xb5m\" in duration \"10\\xc2\\xb5m\""},
      // A bare integer counts nanoseconds.
      {"1", 1LL, nullptr},
      {"600", 600LL, nullptr},
      {"-600", -600LL, nullptr},
      {"+2", 2LL, nullptr},
      {"9223372036854775807", 9223372036854775807LL, nullptr},
      {"9223372036854775808", 0, "time: invalid duration \"9223372036854775808\""},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"99999999999999999999", 0, "time: invalid duration \"99999999999999999999\""},
  };
  for (const ParseCase& c : cases) {
    Result<Duration> r = ParseDuration(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error) << c.text;
    } else {
      // A fatal check, because the next line reads the value, which exists only on success.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->count(), c.nanos) << c.text;
    }
  }
}

struct FormatCase {
  int64_t nanos;
  const char* text;
};

// Go's time.Duration.String().
TEST(FormatDuration, Table) {
  // Below one second a single unit carries the fraction, as in 999.999µs. From one second up,
  // smaller units stay even when zero, so an hour is 1h0m0s.
  const FormatCase cases[] = {
      {0LL, "0s"},
      {1LL, "1ns"},
      {999LL, "999ns"},
      {1000LL, "1µs"},
      {1500LL, "1.5µs"},
      {999999LL, "999.999µs"},
      {1000000LL, "1ms"},
      {1500000LL, "1.5ms"},
      {999999999LL, "999.999999ms"},
      {1000000000LL, "1s"},
      {1500000000LL, "1.5s"},
      {90000000000LL, "1m30s"},
      {3600000000000LL, "1h0m0s"},
      {-5400000000000LL, "-1h30m0s"},
      {9223372036854775807LL, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {3723004005006LL, "1h2m3.004005006s"},
      {60000000000LL, "1m0s"},
      {100000000LL, "100ms"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.nanos)), c.text) << c.nanos;
    EXPECT_EQ(Sprintf("%v", Duration(c.nanos)), c.text) << c.nanos;
  }
}

TEST(FormatDuration, RoundTrips) {
  // The braces with int64_t give the list elements one common type. 1500 becomes "1.5µs", so the
  // non-ASCII unit makes the trip too.
  for (int64_t n : {int64_t{1}, int64_t{1500}, int64_t{90000000000}, int64_t{4530918273645}, INT64_MAX, INT64_MIN}) {
    Result<Duration> r = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r->count(), n);
  }
}

}  // namespace
}  // namespace morvanta
