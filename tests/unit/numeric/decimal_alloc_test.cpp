/*
 * Checks that Decimal arithmetic on ordinary readings stays off the heap, by comparing the
 * thread's allocation count before and after.
 */
#include <gtest/gtest.h>

#include <string>

#include "numeric/decimal.h"
#include "unit/numeric/alloc_counter.h"

namespace morvanta::numeric {
namespace {

// Shows that the counter works, without which a zero below would prove nothing. The string object
// and its 100-character buffer make two allocations.
TEST(DecimalAllocTest, CounterSeesAllocations) {
  long before = morvanta::testing::AllocationCount();
  auto* p = new std::string(100, 'x');
  delete p;
  EXPECT_GE(morvanta::testing::AllocationCount() - before, 2);
}

TEST(DecimalAllocTest, SmallValuesDoNotAllocate) {
  volatile double reading = 2048.0;  // keeps the compiler from folding the work away
  long before = morvanta::testing::AllocationCount();
  Decimal raw = Decimal::FromDouble(reading);
  // Scales 2048 from 0..4095 to 0..100, about 50.01221. Rounded to 50.01 and multiplied by 10 this
  // gives 500.1.
  Decimal scaled = (raw - Decimal::FromDouble(0)) / (Decimal::FromDouble(4095) - Decimal::FromDouble(0)) *
                       (Decimal::FromDouble(100) - Decimal::FromDouble(0)) +
                   Decimal::FromDouble(0);
  double unrounded = scaled.Float64();  // 17-digit coefficient: the text path, on the stack
  Decimal rounded = scaled.Round(2) * Decimal::FromDouble(10);
  Decimal tenth = Decimal::FromDouble(0.1) * Decimal::FromFloat(0.3f) - Decimal::FromDouble(123.456e-10);
  bool less = tenth < rounded;
  double out = rounded.Float64();
  // Read before the checks, whose own allocations would otherwise count.
  long after = morvanta::testing::AllocationCount();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(out, 500.1);
  EXPECT_EQ(unrounded, 50.01221001221001);
  EXPECT_TRUE(less);
}

}  // namespace
}  // namespace morvanta::numeric
