/*
 * Takes the shortest digits of a binary float from std::to_chars, reads them back from scientific
 * form into a digit string with a point position, and lays those out as plain or exponent text.
 * Values asked for at 32 bits are narrowed before the digits are taken, as the shortest form
 * depends on the precision it must read back at.
 */
#include "numeric/float_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace morvanta::numeric {

namespace {

// Parses the output of std::to_chars(..., scientific) (shortest form): "-d.ddde±xx".
ShortestDigits FromScientific(const char* p, const char* end) {
  ShortestDigits s;
  if (p < end && *p == '-') {
    s.neg = true;
    ++p;
  }
  int nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') s.d[nd++] = *p;
  }
  int exp = 0;
  if (p < end) {  // "e+dd", "e-ddd"
    const bool negExp = p[1] == '-';
    for (p += 2; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (negExp) exp = -exp;
  }
  while (nd > 0 && s.d[nd - 1] == '0') --nd;  // only "0e+00" has a trailing zero
  s.nd = nd;
  // Scientific form has the point after the first digit, dp counts from before it: 1.25e+02 gives
  // digits 125 and dp 3, that is 0.125 × 10^3.
  s.dp = nd == 0 ? 0 : exp + 1;
  return s;
}

}  // namespace

ShortestDigits Shortest(double v, int bits) {
  if (bits == 32) return ShortestFloat32(static_cast<float>(v));
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

ShortestDigits ShortestFloat32(float v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

void AppendFloat(std::string& out, double v, char fmt, int bits) {
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  ShortestDigits s = Shortest(v, bits);
  if (s.neg) out += '-';
  if (fmt == 'e') {
    out += s.nd == 0 ? '0' : s.d[0];
    if (s.nd > 1) {
      out += '.';
      out.append(s.d + 1, s.nd - 1);
    }
    int exp = s.nd == 0 ? 0 : s.dp - 1;
    out += 'e';
    out += exp < 0 ? '-' : '+';
    if (exp < 0) exp = -exp;
    if (exp < 10) out += '0';
    out += std::to_string(exp);
    return;
  }
  // 'f': integer part, then exactly the digits after the point that are needed.
  if (s.dp > 0) {
    int m = s.dp < s.nd ? s.dp : s.nd;
    out.append(s.d, m);
    out.append(static_cast<size_t>(s.dp - m), '0');
  } else {
    out += '0';
  }
  int prec = s.nd - s.dp;
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is negative inside the leading zeros: 0.00125 has digits 125 and dp -2, so prec is 5 and
      // j runs from -2 to 2, printing 00 and then 125.
      int j = s.dp + i - 1;
      out += (j >= 0 && j < s.nd) ? s.d[j] : '0';
    }
  }
}

std::string FormatFloat(double v, char fmt, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, bits);
  return out;
}

}  // namespace morvanta::numeric
