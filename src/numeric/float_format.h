// Shortest decimal forms of binary floats: the fewest significant digits that read back as
// the same value at its own precision (single or double; the closest such digits), and the
// plain and exponent texts built from them.
#pragma once

#include <string>

namespace morvanta::numeric {

// Shortest digits of a finite value: value = ±0.d[0]d[1]...d[nd-1] × 10^dp.
// Zero has nd = 0. Digits carry no trailing zeros.
struct ShortestDigits {
  char d[32];
  int nd = 0;
  int dp = 0;
  bool neg = false;
};

// `bits` is 64 (double) or 32 (the value narrowed to single precision first).
ShortestDigits Shortest(double v, int bits);
ShortestDigits ShortestFloat32(float v);

// strconv.FormatFloat(v, fmt, -1, bits) for fmt 'f' (plain positional) or 'e' (d.ddde±dd).
// NaN prints "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double v, char fmt, int bits);
void AppendFloat(std::string& out, double v, char fmt, int bits);

}  // namespace morvanta::numeric
