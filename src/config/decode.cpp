/*
 * Converts configuration values to scalars, durations and lists, collecting faults instead of
 * stopping at the first. The converters share a Ctx: each obeys its weak option, writes the output
 * only on success, and otherwise appends a text to errs and returns false, so the caller can go on
 * with the next field. Once decoding is over, Finish joins the collected texts into one error. The
 * templates in decode.h choose the converter by field type and pass the dotted name used in the
 * texts.
 */
#include "config/decode.h"

#include <algorithm>
#include <cmath>

#include "base/duration.h"
#include "config/parse.h"

namespace morvanta::config::decode_detail {

namespace {

std::string Unconvertible(const std::string& name, const char* want, const Value& v) {
  return "'" + name + "' expected type '" + want + "', got unconvertible type '" + v.KindName() + "', value: '" +
         v.String() + "'";
}

}  // namespace

void Fail(Ctx& c, std::string text) { c.errs.push_back(std::move(text)); }

// An exact match wins over one that differs in case. If several keys differ from the wanted one
// only in case, the first in the map's iteration order is taken. The pointer refers into the map,
// so it must not outlive it; null means no match.
const Value* Lookup(const Value::Map& m, std::string_view key) {
  if (auto it = m.find(std::string(key)); it != m.end()) return &it->second;
  std::string want = Lower(key);
  for (const auto& [k, v] : m) {
    if (Lower(k) == want) return &v;
  }
  return nullptr;
}

Error Finish(Ctx& c) {
  if (c.errs.empty()) return Error();
  std::vector<std::string> points;
  for (const auto& e : c.errs) points.push_back("* " + e);
  // Sorting makes the text independent of the order in which fields were visited.
  std::sort(points.begin(), points.end());
  std::string text = std::to_string(points.size()) + " error(s) decoding:\n\n";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) text += "\n";
    text += points[i];
  }
  return Error::New(std::move(text));
}

// Loosely, true becomes "1" rather than "true", and the integer 10 becomes "10". A break, whether
// for strict mode or for a kind with no text form, leads to the shared fault at the end.
bool ToString(Ctx& c, const std::string& name, const Value& v, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::String:
      *out = v.as_string();
      return true;
    case Value::Kind::Bool:
      if (!c.opts.weak) break;
      *out = v.as_bool() ? "1" : "0";
      return true;
    case Value::Kind::Int:
      if (!c.opts.weak) break;
      *out = std::to_string(v.as_int());
      return true;
    case Value::Kind::Float:
      if (!c.opts.weak) break;
      *out = FormatFloatF(v.as_float());
      return true;
    default:
      break;
  }
  Fail(c, Unconvertible(name, "string", v));
  return false;
}

bool ToBool(Ctx& c, const std::string& name, const Value& v, bool* out) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      *out = v.as_bool();
      return true;
    case Value::Kind::Int:
      if (!c.opts.weak) break;
      *out = v.as_int() != 0;
      return true;
    case Value::Kind::Float:
      if (!c.opts.weak) break;
      *out = v.as_float() != 0;
      return true;
    case Value::Kind::String: {
      if (!c.opts.weak) break;
      // An empty text means false and never reaches ParseBool.
      if (v.as_string().empty()) {
        *out = false;
        return true;
      }
      auto b = ParseBool(v.as_string());
      if (!b) {
        Fail(c, "cannot parse '" + name + "' as bool: " + b.error().Text());
        return false;
      }
      *out = *b;
      return true;
    }
    default:
      break;
  }
  Fail(c, Unconvertible(name, "bool", v));
  return false;
}

bool ToInt(Ctx& c, const std::string& name, const Value& v, int bits, const char* type, int64_t* out) {
  // For 8 bits this gives 127 and, below, -128. The 64-bit case is separate because subtracting 1
  // after shifting into the sign bit would overflow.
  const int64_t max = bits >= 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  int64_t n = 0;
  switch (v.kind()) {
    case Value::Kind::Int:
      n = v.as_int();
      break;
    case Value::Kind::Float: {
      double d = v.as_float();
      // The bound is 2^63, the first double too large for int64, so equality is refused, while
      // -2^63 fits exactly and passes. NaN needs its own test because it compares false with both
      // bounds. Casting any of the refused values would be undefined.
      if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        Fail(c, "'" + name + "' value " + v.String() + " overflows " + type);
        return false;
      }
      // The cast drops the fraction, in strict mode too: 2.9 gives 2 and -2.9 gives -2.
      n = static_cast<int64_t>(d);
      break;
    }
    case Value::Kind::Bool:
      if (!c.opts.weak) {
        Fail(c, Unconvertible(name, type, v));
        return false;
      }
      n = v.as_bool() ? 1 : 0;
      break;
    case Value::Kind::String: {
      if (!c.opts.weak) {
        Fail(c, Unconvertible(name, type, v));
        return false;
      }
      const std::string& s = v.as_string();
      auto r = ParseInt(s.empty() ? "0" : s, bits);
      if (!r) {
        Fail(c, "cannot parse '" + name + "' as int: " + r.error().Text());
        return false;
      }
      n = *r;
      break;
    }
    default:
      Fail(c, Unconvertible(name, type, v));
      return false;
  }
  // Checks the narrower types after truncation: for int8, 127.9 has become 127 and passes, while
  // 300 fails.
  if (n > max || n < min) {
    Fail(c, "'" + name + "' value " + std::to_string(n) + " overflows " + type);
    return false;
  }
  *out = n;
  return true;
}

bool ToUint(Ctx& c, const std::string& name, const Value& v, int bits, const char* type, uint64_t* out) {
  // For 8 bits this gives 255. The 64-bit case is separate because shifting by the full width is
  // undefined.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  switch (v.kind()) {
    case Value::Kind::Int:
      // Tested before the cast, which would turn -1 into the largest uint64.
      if (v.as_int() < 0) {
        Fail(c, "cannot parse '" + name + "', " + std::to_string(v.as_int()) + " overflows uint");
        return false;
      }
      n = static_cast<uint64_t>(v.as_int());
      break;
    case Value::Kind::Float: {
      double d = v.as_float();
      // The upper bound is 2^64. The sign is tested before truncation, so -0.5 is refused here
      // although ToInt would turn it into 0.
      if (std::isnan(d) || d < 0 || d >= 18446744073709551616.0) {
        Fail(c, "cannot parse '" + name + "', " + v.String() + " overflows uint");
        return false;
      }
      n = static_cast<uint64_t>(d);
      break;
    }
    case Value::Kind::Bool:
      if (!c.opts.weak) {
        Fail(c, Unconvertible(name, type, v));
        return false;
      }
      n = v.as_bool() ? 1 : 0;
      break;
    case Value::Kind::String: {
      if (!c.opts.weak) {
        Fail(c, Unconvertible(name, type, v));
        return false;
      }
      const std::string& s = v.as_string();
      auto r = ParseUint(s.empty() ? "0" : s, bits);
      if (!r) {
        Fail(c, "cannot parse '" + name + "' as uint: " + r.error().Text());
        return false;
      }
      n = *r;
      break;
    }
    default:
      Fail(c, Unconvertible(name, type, v));
      return false;
  }
  if (n > max) {
    Fail(c, "'" + name + "' value " + std::to_string(n) + " overflows " + type);
    return false;
  }
  *out = n;
  return true;
}

bool ToFloat(Ctx& c, const std::string& name, const Value& v, double* out) {
  switch (v.kind()) {
    case Value::Kind::Int:
      *out = static_cast<double>(v.as_int());
      return true;
    case Value::Kind::Float:
      *out = v.as_float();
      return true;
    case Value::Kind::Bool:
      if (!c.opts.weak) break;
      *out = v.as_bool() ? 1 : 0;
      return true;
    case Value::Kind::String: {
      if (!c.opts.weak) break;
      const std::string& s = v.as_string();
      // As in the integer converters, an empty text counts as zero.
      auto r = ParseFloat(s.empty() ? "0" : s);
      if (!r) {
        Fail(c, "cannot parse '" + name + "' as float: " + r.error().Text());
        return false;
      }
      *out = *r;
      return true;
    }
    default:
      break;
  }
  Fail(c, Unconvertible(name, "float64", v));
  return false;
}

bool ToDuration(Ctx& c, const std::string& name, const Value& v, Duration* out) {
  // Unlike the number converters, this gives an empty text to the parser as it is, not as zero.
  if (v.is_string() && c.opts.weak) {
    auto d = ParseDuration(v.as_string());
    if (!d) {
      Fail(c, "error decoding '" + name + "': " + d.error().Text());
      return false;
    }
    *out = *d;
    return true;
  }
  // Other values count nanoseconds by ToInt's rules, so 1.5 becomes 1ns. A text in strict mode
  // also comes here, and ToInt refuses it.
  int64_t n = 0;
  if (!ToInt(c, name, v, 64, "time.Duration", &n)) return false;
  *out = Duration(n);
  return true;
}

bool ToList(Ctx& c, const std::string& name, const Value& v, Value::List* out) {
  if (v.is_list()) {
    *out = v.as_list();
    return true;
  }
  if (!c.opts.weak) {
    Fail(c, "'" + name + "': source data must be an array or slice, got " + v.KindName());
    return false;
  }
  if (v.is_string()) {
    out->clear();
    const std::string& s = v.as_string();
    if (s.empty()) return true;
    // Pieces are kept exactly as they stand between commas: "a, b" gives "a" and " b", and "a,"
    // gives "a" and an empty text.
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      out->push_back(Value(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return true;
  }
  // Maps are settled here so that none reaches the last step, which wraps a single value as a list
  // of one. An empty map stands for an empty list; a filled one is a fault.
  if (v.is_map()) {
    if (v.as_map().empty()) {
      out->clear();
      return true;
    }
    Fail(c, "'" + name + "': source data must be an array or slice, got " + v.KindName());
    return false;
  }
  *out = Value::List{v};
  return true;
}

std::string DurationText(Duration d) { return FormatDuration(d); }

}  // namespace morvanta::config::decode_detail
