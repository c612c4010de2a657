// Arbitrary values through the decimal arithmetic, number coercion and tag value
// conversion. Besides the sanitizers' findings, it checks properties that must hold for
// every input: round trips of shortest forms, exactness of add/subtract, the division and
// rounding error bounds, the symmetry of comparison.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "numeric/any.h"
#include "numeric/decimal.h"
#include "numeric/float_format.h"
#include "numeric/numberx.h"
#include "runtime/convert.h"
#include "runtime/tag.h"

namespace {

using morvanta::numeric::Any;
using morvanta::numeric::Decimal;
namespace numeric = morvanta::numeric;
namespace runtime = morvanta::runtime;

// Aborts rather than throwing, so libFuzzer stops on the input and saves it, and unlike assert it
// stays active when NDEBUG is defined. The do/while wrapper makes it one statement, which the
// unbraced `if (...) CHECK(...);` lines below rely on.
#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

// A NaN or infinity becomes 0.0, because the equality checks on the result would fail for NaN,
// which is not equal to itself.
double FiniteDouble(FuzzedDataProvider& p) {
  double d = p.ConsumeFloatingPoint<double>();
  return std::isfinite(d) ? d : 0.0;
}

// Exponents stay within what doubles produce (plus margin): beyond, exact alignment
// legitimately needs numbers of unbounded size.
Decimal MakeDecimal(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return Decimal::FromDouble(FiniteDouble(p));
    case 1: {
      float f = p.ConsumeFloatingPoint<float>();
      return Decimal::FromFloat(std::isfinite(f) ? f : 0.0f);
    }
    case 2:
      return Decimal::FromInt(p.ConsumeIntegral<int64_t>());
    case 3:
      return Decimal::FromUint(p.ConsumeIntegral<uint64_t>());
    case 4:
      return Decimal::New(p.ConsumeIntegral<int64_t>(), p.ConsumeIntegralInRange<int32_t>(-400, 400));
    default: {
      std::string text = p.ConsumeRandomLengthString(64);
      auto d = Decimal::Parse(text);
      // The exponent is looked at only once parsing has succeeded. A rejected text or an exponent
      // outside -400 to 400 is replaced by a small integer, so the caller still gets a usable
      // operand.
      if (!d.ok() || d->Exponent() > 400 || d->Exponent() < -400) return Decimal::FromInt(p.ConsumeIntegral<int8_t>());
      return *d;
    }
  }
}

void FuzzDecimal(FuzzedDataProvider& p) {
  // Shortest forms read back as the same value.
  double d = FiniteDouble(p);
  CHECK(Decimal::FromDouble(d).Float64() == d || (d == 0 && Decimal::FromDouble(d).Float64() == 0));
  float f = p.ConsumeFloatingPoint<float>();
  if (std::isfinite(f)) {
    std::string text = Decimal::FromFloat(f).String();
    // The text must be read with strtof, not strtod: "0.1" read as a double is not the value of
    // 0.1f, though it names that float exactly.
    CHECK(std::strtof(text.c_str(), nullptr) == f || (f == 0 && text == "0"));
  }

  Decimal a = MakeDecimal(p), b = MakeDecimal(p);
  CHECK(a.Cmp(b) == -b.Cmp(a));
  CHECK((a + b) - b == a);
  CHECK((a - b) + b == a);
  CHECK(a + b == b + a);
  CHECK(a * b == b * a);
  // Also demands that a product is zero only when a factor is zero, so tiny products may not
  // vanish.
  CHECK((a * b).Sign() == a.Sign() * b.Sign());
  CHECK(-(-a) == a);
  if (!b.IsZero()) {
    // |a − q·b| ≤ |b| / 2 × 10^-16
    Decimal q = a / b;
    // Both sides of the bound are doubled, so the check itself needs no division. For 1 / 3 with q
    // = 0.3333333333333333 the remainder is 10^-16, doubled 2 × 10^-16, within the allowed 3 ×
    // 10^-16.
    Decimal err = (a - q * b).Abs() * Decimal::FromInt(2);
    CHECK(err <= b.Abs() * Decimal::New(1, -16));
  }
  // Half of the draws take any int32 so that Round also meets extreme places; the properties below
  // are checked only for moderate ones, where -places cannot overflow and the bound stays cheap to
  // align.
  int32_t places = p.ConsumeBool() ? p.ConsumeIntegralInRange<int32_t>(-40, 40) : p.ConsumeIntegral<int32_t>();
  Decimal r = a.Round(places);
  if (places > -400 && places < 400) {
    // Off by at most half a unit of the kept place.
    Decimal err = (r - a).Abs() * Decimal::FromInt(2);
    // With places = 2, 1.255 may become 1.25 or 1.26: the error 0.005 doubles to 0.01, which is
    // exactly the bound.
    CHECK(err <= Decimal::New(1, -places));
    CHECK(r.Round(places) == r);
  }
  (void)a.Float64();
  if (a.Exponent() > -1000 && a.Exponent() < 1000) (void)a.String();
}

Any MakeAny(FuzzedDataProvider& p, int depth = 0) {
  // Lists and maps must remain the last two cases: lowering the upper limit to 17 at depth 3 is
  // what ends the recursion. With at most three elements per container, no more than 27 values sit
  // at the deepest level.
  switch (p.ConsumeIntegralInRange<int>(0, depth > 2 ? 17 : 19)) {
    case 0:
      return Any();
    case 1:
      return Any(p.ConsumeBool());
    case 2:
      return Any(p.ConsumeIntegral<int8_t>());
    case 3:
      return Any(p.ConsumeIntegral<int16_t>());
    case 4:
      return Any(p.ConsumeIntegral<int32_t>());
    case 5:
      return Any(p.ConsumeIntegral<int64_t>());
    case 6:
      return Any(numeric::Int{p.ConsumeIntegral<int64_t>()});
    case 7:
      return Any(p.ConsumeIntegral<uint8_t>());
    case 8:
      return Any(p.ConsumeIntegral<uint16_t>());
    case 9:
      return Any(p.ConsumeIntegral<uint32_t>());
    case 10:
      return Any(p.ConsumeIntegral<uint64_t>());
    case 11:
      return Any(numeric::Uint{p.ConsumeIntegral<uint64_t>()});
    case 12:
      return Any(p.ConsumeFloatingPoint<float>());
    case 13:
      return Any(p.ConsumeFloatingPoint<double>());
    case 14:
      return Any(p.ConsumeRandomLengthString(40));
    case 15: {
      std::string s = p.ConsumeRandomLengthString(16);
      return Any(numeric::Bytes(s.begin(), s.end()));
    }
    case 16:
      return Any(numeric::Pointer{});
    case 17:
      return Any::PointerTo(Any(p.ConsumeFloatingPoint<double>()));
    case 18: {
      numeric::List l;
      int n = p.ConsumeIntegralInRange<int>(0, 3);
      for (int i = 0; i < n; ++i) l.push_back(MakeAny(p, depth + 1));
      return Any(std::move(l));
    }
    default: {
      numeric::Map m;
      int n = p.ConsumeIntegralInRange<int>(0, 3);
      // The right side of the assignment is evaluated first, so the value is drawn from the input
      // before its key.
      for (int i = 0; i < n; ++i) m[p.ConsumeRandomLengthString(8)] = MakeAny(p, depth + 1);
      return Any(std::move(m));
    }
  }
}

void FuzzCoercion(FuzzedDataProvider& p) {
  Any v = MakeAny(p);
  auto s = numeric::GetString(v);
  auto f = numeric::GetFloat(v);
  auto i = numeric::GetInt(v);
  auto b = numeric::GetBool(v);
  if (b.ok()) CHECK(*b == 0 || *b == 1);
  // Doubles that do not fit a float are left out: 1e300 narrows to infinity, so the comparison
  // below would not apply.
  if (const double* d = v.get_if<double>(); d != nullptr && std::isfinite(static_cast<float>(*d))) {
    // The text reads back as the value narrowed to single precision.
    CHECK(s.ok() && std::strtof(s->c_str(), nullptr) == static_cast<float>(*d));
  }
  if (v.is<std::string>()) {
    // Texts the parser accepts have a value; the others say why.
    CHECK(f.ok() || !f.error().Text().empty());
    CHECK(i.ok() || !i.error().Text().empty());
  }
  static const char* kTypes[] = {"", "string", "boolean", "integer", "float", "other"};
  // The range 0 to 5 covers the six entries of kTypes and must change with that array, or the
  // index runs past its end or misses entries.
  auto r = numeric::GetValueByType(kTypes[p.ConsumeIntegralInRange<int>(0, 5)], v);
  if (r.ok()) (void)numeric::Encode(*r);
  (void)numeric::Encode(v);
}

// Once the input is used up ConsumeBool gives false, so the remaining optional fields come out
// unset.
std::optional<double> MaybeDouble(FuzzedDataProvider& p) {
  if (!p.ConsumeBool()) return std::nullopt;
  // Mostly small integers and simple fractions (meaningful spans), sometimes anything.
  if (p.ConsumeBool()) return p.ConsumeIntegralInRange<int>(-200, 200) / (p.ConsumeBool() ? 1.0 : 4.0);
  return FiniteDouble(p);
}

std::string Pick(FuzzedDataProvider& p, std::initializer_list<const char*> words) {
  size_t n = words.size();
  // The index n, one past the last word, stands for a random string, so the code under test also
  // meets words it does not know.
  size_t k = p.ConsumeIntegralInRange<size_t>(0, n);
  if (k == n) return p.ConsumeRandomLengthString(8);
  return *(words.begin() + k);
}

void FuzzConvert(FuzzedDataProvider& p) {
  runtime::Tag tag;
  // Braced initializers are evaluated left to right, so the four draws have a fixed order and a
  // saved input replays the same way.
  if (p.ConsumeBool()) tag.TagValue = runtime::TagValue{MaybeDouble(p), MaybeDouble(p), MaybeDouble(p), MaybeDouble(p)};
  if (p.ConsumeBool())
    tag.Fixed = p.ConsumeBool() ? p.ConsumeIntegralInRange<int32_t>(-5, 20) : p.ConsumeIntegral<int32_t>();
  tag.Mod = MaybeDouble(p);
  if (p.ConsumeBool()) {
    runtime::Range r;
    r.Method = Pick(p, {"valid", "invalid"});
    // The limits are drawn independently: either may be absent, and the minimum may exceed the
    // maximum. The same holds for each condition below.
    r.MinValue = MaybeDouble(p);
    r.MaxValue = MaybeDouble(p);
    int n = p.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < n; ++i) {
      runtime::RangeCondition c;
      c.Mode = Pick(p, {"number", "delta", "rate"});
      c.Condition = Pick(p, {"less", "greater", "range"});
      c.MinValue = MaybeDouble(p);
      c.MaxValue = MaybeDouble(p);
      c.Value = MaybeDouble(p);
      c.DefaultCondition = p.ConsumeBool();
      c.InvalidType = p.ConsumeRandomLengthString(8);
      r.Conditions.push_back(c);
    }
    r.Active = Pick(p, {"fixed", "latest", "discard", "boundary"});
    r.FixedValue = MaybeDouble(p);
    r.InvalidAction = Pick(p, {"save"});
    tag.Range = r;
  }
  std::optional<Decimal> prev, raw;
  if (p.ConsumeBool()) prev = Decimal::FromDouble(FiniteDouble(p));
  if (p.ConsumeBool()) raw = MakeDecimal(p);
  std::optional<Decimal> value;
  // Follows the order of the conversion: the raw number goes through the tag first, and Range then
  // judges the converted value against prev. Without a raw number, value stays empty and Range is
  // still called.
  if (raw) value = runtime::convert::Value(tag, *raw);
  runtime::convert::RangeResult result = runtime::convert::Range(tag.Range, prev, value);
  // No value in means nothing out: no new or raw value, no invalid type and no request to save.
  if (!value) CHECK(!result.newValue && !result.rawValue && result.invalidType.empty() && !result.isSave);
  if (!tag.Range && value) CHECK(result.newValue && !result.isSave);
  // A raw value may be reported only under the "save" action; testing tag.Range first keeps the
  // dereference valid.
  if (result.rawValue) CHECK(tag.Range && tag.Range->InvalidAction == "save");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  // FuzzedDataProvider takes integers from the end of the data, so the last byte modulo 3 picks
  // the target: 4 gives 1, FuzzCoercion. Adding a target changes the modulus and so what saved
  // inputs exercise.
  switch (p.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      FuzzDecimal(p);
      break;
    case 1:
      FuzzCoercion(p);
      break;
    default:
      FuzzConvert(p);
      break;
  }
  return 0;
}
