// Helpers of the record decoder: error texts and case-insensitive key matching.
#include <string>

#include "json/detail.h"
#include "json/json.h"

namespace morvanta::json::detail {
namespace {

// Decodes one rune; invalid bytes decode as U+FFFD of length 1.
uint32_t DecodeRune(const uint8_t*& p, const uint8_t* end) {
  // The caller ensures p < end, so there is at least one byte to read.
  const int n = Utf8SequenceLength(p, end);
  uint32_t r;
  switch (n) {
    case 1:
      r = p[0];
      break;
    case 2:
      // The lead byte gives the high bits and each following byte six more: C3 A9 becomes 3 << 6 |
      // 0x29 = 0xE9.
      r = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
      break;
    case 3:
      r = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      break;
    case 4:
      r = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      break;
    default:
      r = 0xFFFD;
  }
  // An invalid byte still moves p by one, or the loop in EqualFold would never end.
  p += n == 0 ? 1 : n;
  return r;
}

// A representative of the rune's case-folding orbit.
uint32_t Fold(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // These don't follow the ranges below and must come first: 0x178 is even, so the Latin
  // Extended-A rule would pair it with 0x179.
  switch (r) {
    case 0x212A:
      return 'k';  // Kelvin sign
    case 0x017F:
      return 's';  // long s
    case 0x212B:
      return 0xE5;  // Angstrom sign
    case 0x00B5:
      return 0x3BC;  // micro sign
    case 0x03C2:
      return 0x3C3;  // final sigma
    case 0x0178:
      return 0xFF;  // Y with diaeresis
    case 0x03D0:
      return 0x3B2;
    case 0x03D1:
      return 0x3B8;
    case 0x03D5:
      return 0x3C6;
    case 0x03D6:
      return 0x3C0;
    case 0x03F0:
      return 0x3BA;
    case 0x03F1:
      return 0x3C1;
    case 0x03F5:
      return 0x3B5;
    case 0x1E9E:
      return 0xDF;  // capital sharp s
  }
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    // Latin Extended-A pairs: even upper/odd lower, except 0x139-0x148 and 0x179-0x17E.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
    // No simple pairs: without this line the dotted capital I (0x130) would fold to the dotless i
    // (0x131).
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;
    return (r & 1) ? r : r + 1;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek
  if (r == 0x386) return 0x3AC;
  // The accented Greek capitals lie at other distances from their small letters: 0x388 + 37 =
  // 0x3AD.
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x410 && r <= 0x42F) return r + 32;  // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  // Leaves out the sign and combining marks at 0x482-0x489. 0x4C0 and 0x4CF form a pair of their
  // own, handled below.
  if (r >= 0x460 && r <= 0x4FF && r != 0x482 && !(r >= 0x483 && r <= 0x489) && r != 0x4C0 && r != 0x4CF) {
    // In this stretch the capitals are odd: 0x4C1 folds to 0x4C2.
    if (r >= 0x4C1 && r <= 0x4CE) return (r & 1) ? r + 1 : r;
    return (r & 1) ? r : r + 1;
  }
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;  // fullwidth Latin
  return r;
}

}  // namespace

// Walks both strings with separate cursors. Byte lengths can't be compared up front, since the
// three-byte Kelvin sign equals the one-byte "k".
bool EqualFold(std::string_view a, std::string_view b) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(a.data());
  const uint8_t* pe = p + a.size();
  const uint8_t* q = reinterpret_cast<const uint8_t*>(b.data());
  const uint8_t* qe = q + b.size();
  while (p < pe && q < qe) {
    // The quick path needs ASCII on both sides; a mixed pair such as "s" and the long s goes
    // through Fold.
    if (*p < 0x80 && *q < 0x80) {
      uint8_t x = *p++, y = *q++;
      if (x == y) continue;
      if (x >= 'A' && x <= 'Z') x += 32;
      if (y >= 'A' && y <= 'Z') y += 32;
      if (x != y) return false;
      continue;
    }
    const uint32_t r = DecodeRune(p, pe);
    const uint32_t t = DecodeRune(q, qe);
    if (r != t && Fold(r) != Fold(t)) return false;
  }
  // Both must be used up, so a prefix such as "ab" doesn't match "abc".
  return p == pe && q == qe;
}

Error TypeError(std::string_view what, std::string_view type, const char* struct_name,
                const std::vector<std::string_view>& fields) {
  // The payload copies the texts, so it doesn't depend on the views passed in.
  UnmarshalTypeError payload{std::string(what), std::string(type), std::string(), std::string()};
  std::string s = "json: cannot unmarshal ";
  s += what;
  // Either a record name or a path is enough for the long form, such as "json: cannot unmarshal
  // string into Go struct field Tag.tags.fixed of type int32".
  if (struct_name != nullptr || !fields.empty()) {
    if (struct_name) payload.record = struct_name;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) payload.field += '.';
      payload.field += fields[i];
    }
    s += " into Go struct field ";
    s += payload.record;
    s += '.';
    s += payload.field;
  } else {
    s += " into Go value";
  }
  s += " of type ";
  s += type;
  return Error::WithPayload(std::move(s), std::move(payload));
}

}  // namespace morvanta::json::detail
