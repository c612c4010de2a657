// Byte-at-a-time JSON syntax scanner. It is the reference for syntax error texts and
// drives Compact and Indent; the fast parser only asks it for the text of an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvanta::json::detail {

class Scanner {
 public:
  // What a byte meant (Go's scanner opcodes, in the same order).
  enum Op {
    kContinue,      // uninteresting byte
    kBeginLiteral,  // end implied by next result != kContinue
    kBeginObject,
    kObjectKey,    // just finished object key (string)
    kObjectValue,  // just finished non-last object value
    kEndObject,
    kBeginArray,
    kArrayValue,  // just finished array value
    kEndArray,
    kSkipSpace,
    kEnd,  // top-level value ended *before* this byte
    kError,
  };

  Scanner() { Reset(); }
  void Reset();
  // Feeds the next byte.
  int Step(uint8_t c) {
    ++bytes_;
    return (this->*step_)(c);
  }
  // Signals the end of input; returns kEnd or kError.
  int Eof();
  const std::string& Err() const { return err_; }
  // Bytes read when the error was found (the end of input for a premature end).
  int64_t ErrOffset() const { return err_offset_; }
  bool Failed() const { return failed_; }
  int64_t Offset() const { return bytes_; }

 private:
  using StepFn = int (Scanner::*)(uint8_t);
  enum Parse : uint8_t { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  int Error(uint8_t c, std::string_view context);
  int PushParseState(uint8_t c, Parse p, int success);
  void PopParseState();

  int BeginValueOrEmpty(uint8_t c);
  int BeginValue(uint8_t c);
  int BeginStringOrEmpty(uint8_t c);
  int BeginString(uint8_t c);
  int EndValue(uint8_t c);
  int EndTop(uint8_t c);
  int InString(uint8_t c);
  int InStringEsc(uint8_t c);
  int InStringEscU(uint8_t c);
  int InStringEscU1(uint8_t c);
  int InStringEscU12(uint8_t c);
  int InStringEscU123(uint8_t c);
  int Neg(uint8_t c);
  int One(uint8_t c);
  int Zero(uint8_t c);
  int Dot(uint8_t c);
  int Dot0(uint8_t c);
  int E(uint8_t c);
  int ESign(uint8_t c);
  int E0(uint8_t c);
  int T(uint8_t c);
  int Tr(uint8_t c);
  int Tru(uint8_t c);
  int F(uint8_t c);
  int Fa(uint8_t c);
  int Fal(uint8_t c);
  int Fals(uint8_t c);
  int N(uint8_t c);
  int Nu(uint8_t c);
  int Nul(uint8_t c);
  int StateError(uint8_t c);

  StepFn step_;
  bool end_top_ = false;
  bool failed_ = false;
  std::vector<Parse> parse_state_;
  std::string err_;
  int64_t bytes_ = 0;
  int64_t err_offset_ = 0;
};

// The syntax error of `text` as the scanner reports it (a null error when the text is
// valid); the error carries a json::SyntaxError payload with the offset.
Error SyntaxErrorOf(std::string_view text);

// Go's quoting of a single byte in syntax errors: 'x', '\'', '\\', '\x01', '\u0080', 'ÿ'.
std::string QuoteChar(uint8_t c);

// Compacts `src` onto *dst (escape: HTML-escape as well); on error *dst is restored and the
// error text returned.
std::string CompactInto(std::string* dst, std::string_view src, bool escape);

}  // namespace morvanta::json::detail
