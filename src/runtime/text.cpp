/*
 * Trims white space from both ends of a UTF-8 view by decoding one sequence at a time, first
 * forward from the start and then backward from the end. A byte that begins no complete sequence
 * decodes to U+FFFD, which the white space test rejects, so trimming stops there. The result is a
 * view into the caller's bytes and is valid no longer than they are.
 */
#include "runtime/text.h"

namespace morvanta::runtime {

namespace {

// Decodes one UTF-8 sequence at s[i]; its length in *len (1 for invalid bytes).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of the byte k places on, or -1 when the text ends first or that byte is
  // not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) {
      *len = 2;
      return (static_cast<char32_t>(b & 0x1F) << 6) | static_cast<char32_t>(c1);
    }
  } else if ((b & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      *len = 3;
      // The bytes E3 80 80 give 3 << 12 with both other parts 0, which is 0x3000.
      return (static_cast<char32_t>(b & 0x0F) << 12) | (static_cast<char32_t>(c1) << 6) | static_cast<char32_t>(c2);
    }
  } else if ((b & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      *len = 4;
      return (static_cast<char32_t>(b & 0x07) << 18) | (static_cast<char32_t>(c1) << 12) |
             (static_cast<char32_t>(c2) << 6) | static_cast<char32_t>(c3);
    }
  }
  *len = 1;
  return 0xFFFD;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    if (!IsUnicodeSpace(DecodeRune(s, start, &len))) break;
    start += len;
  }
  size_t end = s.size();
  // With "a" followed by E3 80 80, b steps back from 3 to 1, the three bytes decode to 0x3000, and
  // end drops from 4 to 1.
  while (end > start) {
    // Step back to the first byte of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len = 1;
    char32_t r = DecodeRune(s, b, &len);
    if (b + len != end) {
      // Not one whole sequence: the last byte stands alone.
      b = end - 1;
      r = DecodeRune(s, b, &len);
      if (b + len != end) r = 0xFFFD;
    }
    if (!IsUnicodeSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace morvanta::runtime
