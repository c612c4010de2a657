/*
 * Checks JSON syntax one byte at a time with a state machine and, on top of it, builds syntax
 * errors and compacts text. step_ holds the member function that judges the next byte; a state
 * returns an opcode and may switch step_, while parse_state_ stacks the open objects and arrays so
 * that EndValue knows what may follow a value. Numbers have no closing byte, so their states hand
 * the byte that ends them to EndValue. Input goes through Step and then Eof, because some failures
 * surface only there; SyntaxErrorOf and CompactInto both follow that order.
 */
#include "json/scanner.h"

#include "json/json.h"

namespace morvanta::json::detail {

namespace {

bool IsSpace(uint8_t c) { return c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n'); }
bool IsHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Has no four-byte form, so r must stay below 0x10000; QuoteChar passes single bytes. For example,
// 0xFF becomes C3 BF.
void AppendUtf8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

std::string QuoteChar(uint8_t c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  static const char kHex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      // The control bytes with short escapes were taken by the cases above, so only the others get
      // hex digits: 0x1F gives \x1f.
      if (c < ' ' || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        // Not printable: C1 controls, no-break space, soft hyphen.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // The byte is shown as the character U+00XX.
        AppendUtf8(&s, c);
      }
  }
  s += "'";
  return s;
}

// The constructor relies on this to set step_, which has no initializer of its own.
void Scanner::Reset() {
  step_ = &Scanner::BeginValue;
  parse_state_.clear();
  err_.clear();
  failed_ = false;
  end_top_ = false;
  bytes_ = 0;
}

int Scanner::Eof() {
  // Tested before end_top_ because EndTop can leave both flags set: after "{}x" the value is
  // complete, yet the input is bad.
  if (failed_) return kError;
  if (end_top_) return kEnd;
  (this->*step_)(' ');
  // The space fed above ends a pending top-level number: "12" reaches EndValue with an empty
  // stack, which sets end_top_. It bypasses Step, so bytes_ is not advanced.
  if (end_top_) return kEnd;
  // Empty input or an open string accepts the space without failing and gets the general text. If
  // the space itself was refused, that text stays: "tr" reports ' ' where 'u' was expected.
  if (!failed_) {
    failed_ = true;
    err_ = "unexpected end of JSON input";
    err_offset_ = bytes_;
  }
  return kError;
}

// Step has already counted c, so the offset includes the offending byte: "[x" gives 2. Moving to
// StateError makes every later byte return kError until Reset.
int Scanner::Error(uint8_t c, std::string_view context) {
  step_ = &Scanner::StateError;
  failed_ = true;
  err_offset_ = bytes_;
  err_ = "invalid character ";
  err_ += QuoteChar(c);
  err_ += ' ';
  err_ += context;
  return kError;
}

// Callers set step_ before calling this, so that Error can replace it when the new level is one
// too many. Exactly kMaxDepth open levels are still accepted.
int Scanner::PushParseState(uint8_t c, Parse p, int success) {
  parse_state_.push_back(p);
  if (parse_state_.size() <= static_cast<size_t>(kMaxDepth)) return success;
  return Error(c, "exceeded max depth");
}

// Closing the outermost container completes the value at once, whereas a top-level number or
// string is known to be complete only at the next byte or in Eof.
void Scanner::PopParseState() {
  parse_state_.pop_back();
  if (parse_state_.empty()) {
    step_ = &Scanner::EndTop;
    end_top_ = true;
  } else {
    step_ = &Scanner::EndValue;
  }
}

// Entered only right after '['. A comma leads to BeginValue instead, so "[]" passes and "[1,]"
// fails.
int Scanner::BeginValueOrEmpty(uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == ']') return EndValue(c);
  return BeginValue(c);
}

int Scanner::BeginValue(uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  switch (c) {
    case '{':
      step_ = &Scanner::BeginStringOrEmpty;
      return PushParseState(c, kParseObjectKey, kBeginObject);
    case '[':
      step_ = &Scanner::BeginValueOrEmpty;
      return PushParseState(c, kParseArrayValue, kBeginArray);
    case '"':
      step_ = &Scanner::InString;
      return kBeginLiteral;
    case '-':
      step_ = &Scanner::Neg;
      return kBeginLiteral;
    case '0':
      step_ = &Scanner::Zero;
      return kBeginLiteral;
    case 't':
      step_ = &Scanner::T;
      return kBeginLiteral;
    case 'f':
      step_ = &Scanner::F;
      return kBeginLiteral;
    case 'n':
      step_ = &Scanner::N;
      return kBeginLiteral;
  }
  if (c >= '1' && c <= '9') {
    step_ = &Scanner::One;
    return kBeginLiteral;
  }
  return Error(c, "looking for beginning of value");
}

int Scanner::BeginStringOrEmpty(uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == '}') {
    // EndValue accepts '}' only in the value state, so an empty object is presented as if a member
    // had just ended.
    parse_state_.back() = kParseObjectValue;
    return EndValue(c);
  }
  return BeginString(c);
}

int Scanner::BeginString(uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == '"') {
    step_ = &Scanner::InString;
    return kBeginLiteral;
  }
  return Error(c, "looking for beginning of object key string");
}

// Runs on the first byte after a value, and on later ones while spaces follow. The top of the
// stack decides which separators or closers are legal.
int Scanner::EndValue(uint8_t c) {
  if (parse_state_.empty()) {
    // The top-level value ended before this byte.
    step_ = &Scanner::EndTop;
    end_top_ = true;
    return EndTop(c);
  }
  if (IsSpace(c)) {
    // Needed when a number state delegated the space: without it, the 2 in "[1 2]" would continue
    // the number instead of failing after the array element.
    step_ = &Scanner::EndValue;
    return kSkipSpace;
  }
  switch (parse_state_.back()) {
    case kParseObjectKey:
      if (c == ':') {
        // A key is scanned as an ordinary string; the colon is what turns the pair's state from
        // key to value.
        parse_state_.back() = kParseObjectValue;
        step_ = &Scanner::BeginValue;
        return kObjectKey;
      }
      return Error(c, "after object key");
    case kParseObjectValue:
      if (c == ',') {
        parse_state_.back() = kParseObjectKey;
        step_ = &Scanner::BeginString;
        return kObjectValue;
      }
      if (c == '}') {
        PopParseState();
        return kEndObject;
      }
      return Error(c, "after object key:value pair");
    case kParseArrayValue:
      if (c == ',') {
        step_ = &Scanner::BeginValue;
        return kArrayValue;
      }
      if (c == ']') {
        PopParseState();
        return kEndArray;
      }
      return Error(c, "after array element");
  }
  return Error(c, "");
}

// Returns kEnd even for a bad byte, since the value did end before it. The failure is already
// recorded, with this byte's offset.
int Scanner::EndTop(uint8_t c) {
  if (!IsSpace(c)) {
    // Reported on the next byte or at the end.
    Error(c, "after top-level value");
  }
  return kEnd;
}

int Scanner::InString(uint8_t c) {
  if (c == '"') {
    step_ = &Scanner::EndValue;
    return kContinue;
  }
  if (c == '\\') {
    step_ = &Scanner::InStringEsc;
    return kContinue;
  }
  // Raw control bytes must be escaped; everything else, including bytes from 0x80 up, passes
  // without a UTF-8 check.
  if (c < 0x20) return Error(c, "in string literal");
  return kContinue;
}

int Scanner::InStringEsc(uint8_t c) {
  switch (c) {
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case '\\':
    case '/':
    case '"':
      step_ = &Scanner::InString;
      return kContinue;
    case 'u':
      step_ = &Scanner::InStringEscU;
      return kContinue;
  }
  return Error(c, "in string escape code");
}

// This state and the next three take one hex digit each, so exactly four are required. The digits
// are not combined, and surrogates are not paired.
int Scanner::InStringEscU(uint8_t c) {
  if (IsHex(c)) {
    step_ = &Scanner::InStringEscU1;
    return kContinue;
  }
  return Error(c, "in \\u hexadecimal character escape");
}

int Scanner::InStringEscU1(uint8_t c) {
  if (IsHex(c)) {
    step_ = &Scanner::InStringEscU12;
    return kContinue;
  }
  return Error(c, "in \\u hexadecimal character escape");
}

int Scanner::InStringEscU12(uint8_t c) {
  if (IsHex(c)) {
    step_ = &Scanner::InStringEscU123;
    return kContinue;
  }
  return Error(c, "in \\u hexadecimal character escape");
}

int Scanner::InStringEscU123(uint8_t c) {
  if (IsHex(c)) {
    step_ = &Scanner::InString;
    return kContinue;
  }
  return Error(c, "in \\u hexadecimal character escape");
}

int Scanner::Neg(uint8_t c) {
  if (c == '0') {
    step_ = &Scanner::Zero;
    return kContinue;
  }
  if (c >= '1' && c <= '9') {
    step_ = &Scanner::One;
    return kContinue;
  }
  return Error(c, "in numeric literal");
}

// Entered after a leading 1 to 9, where more digits may follow; a fraction, exponent or end is
// handled as after a zero.
int Scanner::One(uint8_t c) {
  if (c >= '0' && c <= '9') {
    step_ = &Scanner::One;
    return kContinue;
  }
  return Zero(c);
}

// No digit is accepted here, so in "01" the 1 goes to EndValue and is refused as a byte after the
// value.
int Scanner::Zero(uint8_t c) {
  if (c == '.') {
    step_ = &Scanner::Dot;
    return kContinue;
  }
  if (c == 'e' || c == 'E') {
    step_ = &Scanner::E;
    return kContinue;
  }
  return EndValue(c);
}

// At least one digit must follow the point, so "1." never reaches Dot0, the state that may end the
// number.
int Scanner::Dot(uint8_t c) {
  if (c >= '0' && c <= '9') {
    step_ = &Scanner::Dot0;
    return kContinue;
  }
  return Error(c, "after decimal point in numeric literal");
}

int Scanner::Dot0(uint8_t c) {
  if (c >= '0' && c <= '9') return kContinue;
  if (c == 'e' || c == 'E') {
    step_ = &Scanner::E;
    return kContinue;
  }
  return EndValue(c);
}

// The sign is optional, but ESign still demands a digit after it.
int Scanner::E(uint8_t c) {
  if (c == '+' || c == '-') {
    step_ = &Scanner::ESign;
    return kContinue;
  }
  return ESign(c);
}

int Scanner::ESign(uint8_t c) {
  if (c >= '0' && c <= '9') {
    step_ = &Scanner::E0;
    return kContinue;
  }
  return Error(c, "in exponent of numeric literal");
}

int Scanner::E0(uint8_t c) {
  if (c >= '0' && c <= '9') return kContinue;
  return EndValue(c);
}

// Defines one state per expected letter, because the input may stop or go wrong after any of them.
#define MORVANTA_LITERAL_STEP(NAME, WANT, NEXT, CONTEXT) \
  int Scanner::NAME(uint8_t c) {                         \
    if (c == WANT) {                                     \
      step_ = &Scanner::NEXT;                            \
      return kContinue;                                  \
    }                                                    \
    return Error(c, CONTEXT);                            \
  }

// The last letter of each word leads to EndValue, so "truex" fails as a byte after a value, not
// inside the literal.
MORVANTA_LITERAL_STEP(T, 'r', Tr, "in literal true (expecting 'r')")
MORVANTA_LITERAL_STEP(Tr, 'u', Tru, "in literal true (expecting 'u')")
MORVANTA_LITERAL_STEP(Tru, 'e', EndValue, "in literal true (expecting 'e')")
MORVANTA_LITERAL_STEP(F, 'a', Fa, "in literal false (expecting 'a')")
MORVANTA_LITERAL_STEP(Fa, 'l', Fal, "in literal false (expecting 'l')")
MORVANTA_LITERAL_STEP(Fal, 's', Fals, "in literal false (expecting 's')")
MORVANTA_LITERAL_STEP(Fals, 'e', EndValue, "in literal false (expecting 'e')")
MORVANTA_LITERAL_STEP(N, 'u', Nu, "in literal null (expecting 'u')")
MORVANTA_LITERAL_STEP(Nu, 'l', Nul, "in literal null (expecting 'l')")
MORVANTA_LITERAL_STEP(Nul, 'l', EndValue, "in literal null (expecting 'l')")

#undef MORVANTA_LITERAL_STEP

int Scanner::StateError(uint8_t) { return kError; }

Error SyntaxErrorOf(std::string_view text) {
  Scanner s;
  bool failed = false;
  for (char ch : text) {
    if (s.Step(static_cast<uint8_t>(ch)) == Scanner::kError) {
      failed = true;
      break;
    }
  }
  // Eof also catches a bad last byte that EndTop answered with kEnd, as in "{}x", where the loop
  // sees no kError.
  if (!failed && s.Eof() != Scanner::kError) return Error();
  return Error::WithPayload(s.Err(), SyntaxError{s.ErrOffset()});
}

// Copies src in runs: start is the first index not yet written, and a run is flushed only when a
// byte is dropped or replaced. For "[1, 2]", the space flushes "[1," and the rest follows at the
// end. src must not view *dst, since appending may reallocate it.
std::string CompactInto(std::string* dst, std::string_view src, bool escape) {
  static const char kHex[] = "0123456789abcdef";
  const size_t orig = dst->size();
  Scanner s;
  size_t start = 0;
  const size_t n = src.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(src[i]);
    // No test for being inside a string is needed: elsewhere these bytes are syntax errors, and
    // the output is rolled back.
    if (escape && (c == '<' || c == '>' || c == '&')) {
      if (start < i) dst->append(src.substr(start, i - start));
      dst->append("\\u00");
      dst->push_back(kHex[c >> 4]);
      dst->push_back(kHex[c & 0xF]);
      start = i + 1;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (escape && c == 0xE2 && i + 2 < n && static_cast<uint8_t>(src[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(src[i + 2]) & ~1u) == 0xA8) {
      if (start < i) dst->append(src.substr(start, i - start));
      dst->append("\\u202");
      dst->push_back(kHex[static_cast<uint8_t>(src[i + 2]) & 0xF]);
      // The two remaining bytes still pass through the scanner, which continues the string; start
      // lies beyond them, so they are not copied.
      start = i + 3;
    }
    const int v = s.Step(c);
    // Depends on the order of Op: kSkipSpace, kEnd and kError come last. kEnd covers spaces after
    // the top-level value, which are dropped too.
    if (v >= Scanner::kSkipSpace) {
      if (v == Scanner::kError) break;
      if (start < i) dst->append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  // After a break on kError this returns kError again, so both kinds of failure share one
  // rollback.
  if (s.Eof() == Scanner::kError) {
    dst->resize(orig);
    return s.Err();
  }
  if (start < n) dst->append(src.substr(start));
  return std::string();
}

}  // namespace morvanta::json::detail
