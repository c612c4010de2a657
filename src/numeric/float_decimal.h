// The decimal form that exact decimals take from a binary float: the digit walk over the
// exact expansions of the value and of the midpoints to its neighbours, as the decimal
// arithmetic this system mirrors has always done it. It yields a decimal that reads back
// as the same float at its precision and is as short as the walk can tell; in rare cases
// (some large integers, e.g. float32 -930706368 → -930706360) its last digit differs from
// the closest shortest form that FormatFloat prints.
#pragma once

#include "numeric/float_format.h"

namespace morvanta::numeric {

// Digits of a finite double (bits = 64) or float (bits = 32, `v` holding the float's value).
ShortestDigits DecimalDigitsOfFloat(double v, int bits);

}  // namespace morvanta::numeric
