// The decimal form that exact decimals take from a binary float: the digit walk over the
// exact expansions of the value and of the midpoints to its neighbours, as the decimal
// arithmetic this system mirrors has always done it. It yields a decimal that reads back
// as the same float at its precision and is as short as the walk can tell; in rare cases
// (some large integers, e.g. float32 -930706368 → -930706360) its last digit differs from
// the closest shortest form that FormatFloat prints.
#pragma once

#include <cstdint>

#include "numeric/float_format.h"

namespace morvanta::numeric {

// Digits of a finite double (bits = 64) or float (bits = 32, `v` holding the float's value):
// those of the walk, found without it for all but some values at or above 2^53 (2^24).
ShortestDigits DecimalDigitsOfFloat(double v, int bits);

// The digit walk itself, the reference that DecimalDigitsOfFloat gives the same digits as.
ShortestDigits DigitWalkOfFloat(double v, int bits);

// For a finite value with a decimal of at most 15 significant digits (6 for a float) that
// reads back as it, the walk's digits as coefficient × 10^exp (no trailing zeros), found by
// a few exact divisions; false when there is no such decimal or it lies out of their reach.
bool FewDigitsOfFloat(double v, int bits, int64_t* coefficient, int32_t* exp);

}  // namespace morvanta::numeric
