/*
 * Converts bytes to padded Base64 and back. Encoding sizes the output once and fills it through a
 * raw pointer. Decoding sizes a buffer for the largest possible result, then calls DecodeQuantum
 * until the input is used up; each call moves the shared offset si forward and returns how many
 * bytes it wrote, and the first error ends the loop.
 */
#include "json/base64.h"

#include <array>

namespace morvanta::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF marks bytes outside the alphabet; it can't clash with a real value, as those end at 63.
constexpr auto kDecodeMap = [] {
  std::array<uint8_t, 256> m{};
  for (auto& x : m) x = 0xFF;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}();

Error Corrupt(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

// Decodes one quantum of up to four characters starting at si, mirroring the standard
// decoder step by step so that the reported offsets agree. Returns the bytes written.
size_t DecodeQuantum(std::string_view src, size_t& si, uint8_t* dst, Error* err) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Nothing but line breaks, if that, was left: a normal end with no bytes and no error.
      if (j == 0) return 0;
      *err = Corrupt(si - j);  // input ends inside a quantum without padding
      return 0;
    }
    const uint8_t in = static_cast<uint8_t>(src[si]);
    ++si;
    const uint8_t out = kDecodeMap[in];
    if (out != 0xFF) {
      dbuf[j] = out;
      continue;
    }
    if (in == '\n' || in == '\r') {
      // A line break takes no slot. At j 0 the unsigned decrement wraps, and the loop's ++j brings
      // it back to 0.
      --j;
      continue;
    }
    if (in != '=') {
      *err = Corrupt(si - 1);
      return 0;
    }
    // Padding.
    switch (j) {
      // One character carries 6 bits, less than a byte, so padding can't start before the third
      // slot.
      case 0:
      case 1:
        *err = Corrupt(si - 1);
        return 0;
      case 2:
        // "==" is expected; the first "=" is consumed.
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) {
          *err = Corrupt(src.size());
          return 0;
        }
        if (src[si] != '=') {
          *err = Corrupt(si - 1);
          return 0;
        }
        ++si;
        break;
    }
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
    if (si < src.size()) *err = Corrupt(si);  // trailing garbage
    // Counts the characters before the padding: "TQ==" stops at j 2, 19 << 18 | 16 << 12 puts 0x4D
    // in the top byte, and one byte is returned.
    dlen = j;
    break;
  }
  const uint32_t val = static_cast<uint32_t>(dbuf[0]) << 18 | static_cast<uint32_t>(dbuf[1]) << 12 |
                       static_cast<uint32_t>(dbuf[2]) << 6 | static_cast<uint32_t>(dbuf[3]);
  const uint8_t b0 = static_cast<uint8_t>(val >> 16);
  const uint8_t b1 = static_cast<uint8_t>(val >> 8);
  const uint8_t b2 = static_cast<uint8_t>(val);
  switch (dlen) {
    case 4:
      dst[2] = b2;
      [[fallthrough]];
    case 3:
      dst[1] = b1;
      [[fallthrough]];
    case 2:
      dst[0] = b0;
  }
  return dlen - 1;
}

}  // namespace

// The data must not point into *out, because the resize may move that buffer.
void AppendBase64(std::string* out, const uint8_t* data, size_t size) {
  const size_t start = out->size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out->resize(start + (size + 2) / 3 * 4);
  char* d = out->data() + start;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
    *d++ = kAlphabet[v >> 18 & 0x3F];
    *d++ = kAlphabet[v >> 12 & 0x3F];
    *d++ = kAlphabet[v >> 6 & 0x3F];
    *d++ = kAlphabet[v & 0x3F];
  }
  const size_t rem = size - i;
  // One byte left gives two characters and "=="; two bytes left give three characters and "=".
  if (rem > 0) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (rem == 2) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    *d++ = kAlphabet[v >> 18 & 0x3F];
    *d++ = kAlphabet[v >> 12 & 0x3F];
    *d++ = rem == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    *d++ = '=';
  }
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  AppendBase64(&out, data, size);
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // A quantum that writes has taken at least four characters and yields at most three bytes, so
  // this is enough room; DecodeQuantum doesn't check the bounds of dst.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  size_t si = 0;
  while (si < text.size()) {
    Error err;
    n += DecodeQuantum(text, si, out.data() + n, &err);
    if (err) return err;
  }
  out.resize(n);
  return out;
}

}  // namespace morvanta::json
