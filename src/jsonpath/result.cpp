// Results, their conversions, and the scanning helpers they share with the path engine.
//
// Conversions by kind of value:
//   null:    text "", integer 0, double 0, natural null
//   false:   text "false", 0, 0, false;  true: "true", 1, 1, true
//   number:  text = the source text when it is a plain integer literal ("-" and digits), else
//            the shortest decimal text of the double without exponent; integer = the double
//            truncated when its magnitude is at most 2^53-1, else the source text's value when
//            it is a plain integer literal, else the double converted (saturated to the int64
//            range, NaN gives 0); double and natural value = the double.
//   string:  text = the content; integer = the content's value when it is a plain integer
//            literal, else 0; double = the content parsed as a double, 0 when it is none.
//   object/array: text = the JSON text; 0; 0; natural value a map or a list.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>
#include <string>

#include "jsonpath/jsonpath.h"
#include "jsonpath/scan.h"

namespace morvanta::jsonpath {

// ---- Result representation ----

void Result::CopyFrom(const Result& o) {
  // Until the last statement, raw_ still points into o's buffer when o owns its text.
  raw_ = o.raw_;
  content_size_ = o.content_size_;
  exists_ = o.exists_;
  owned_ = o.owned_;
  escaped_ = o.escaped_;
  type_ = o.type_;
  if (o.heap_ != nullptr) {
    // Each result has a heap string of its own. The old heap_ is overwritten without being freed,
    // so a target that already holds one must release it before this call.
    heap_ = new std::string(*o.heap_);
  } else {
    heap_ = nullptr;
    if (Holds()) std::memcpy(small_, o.small_, kInline);
  }
  // An owned raw text lies at the front of the result's own buffer, so the view is rebuilt here.
  // Left as copied it would dangle once o is gone.
  if (owned_) raw_ = std::string_view(Buffer(), raw_.size());
}

// The content of a string's raw text (between the quotes; an unterminated one runs to the end).
static std::string_view RawContent(std::string_view raw) {
  // substr throws when the start is past the end, hence 0 for an empty text. Both "ab" with its
  // closing quote and "ab cut short give ab; a lone quote gives nothing.
  std::string_view content = raw.substr(raw.empty() ? 0 : 1);
  if (!content.empty() && content.back() == '"' && raw.size() >= 2) content.remove_suffix(1);
  return content;
}

// Places `text` (the raw text when owned, then the resolved content) in r's buffer.
void Access::Store(Result& r, std::string&& text) {
  // Frees the buffer r had, so the new text must be complete before the call and may not be a view
  // of that buffer. raw_ is not touched: a caller whose raw text is in `text` has to point raw_ at
  // the new buffer afterwards.
  delete r.heap_;
  r.heap_ = nullptr;
  if (text.size() <= Result::kInline) {
    std::memcpy(r.small_, text.data(), text.size());
  } else {
    r.heap_ = new std::string(std::move(text));
  }
}

// Fills the buffer with the resolved content alone and leaves raw_ as it is. r must not own its
// raw text, since that would sit in the same bytes and be overwritten.
void Access::Escaped(Result& r) {
  const std::string_view content = RawContent(r.raw_);
  r.escaped_ = true;
  if (content.size() <= Result::kInline) {
    // The resolved content is no longer than the content: written in place, without a string.
    delete r.heap_;
    r.heap_ = nullptr;
    r.content_size_ = detail::UnescapeTo(content, r.small_);
    return;
  }
  std::string resolved;
  detail::Unescape(content, &resolved);
  // The size is taken before the move, after which `resolved` no longer has a dependable length.
  r.content_size_ = resolved.size();
  Store(r, std::move(resolved));
}

// Makes a result that depends on no outside text. The buffer holds the raw text and, for an
// escaped string, the resolved content right behind it: the raw text "a\n" (5 bytes with its
// quotes) is followed by 2 content bytes, so raw_ covers the first 5 and content_size_ is 2.
Result Access::Own(Type type, std::string raw, bool escaped) {
  Result r;
  r.exists_ = true;
  r.type_ = type;
  r.owned_ = true;
  // Read before the content is appended, because raw_ must cover the raw part only.
  const size_t n = raw.size();
  if (type == Type::String && escaped) {
    r.escaped_ = true;
    std::string content;
    detail::Unescape(RawContent(raw), &content);
    r.content_size_ = content.size();
    raw.append(content);
  }
  Store(r, std::move(raw));
  // Set after Store, which moves the text to the inline bytes or to a heap string; a view taken
  // earlier would point at the old place.
  r.raw_ = std::string_view(r.Buffer(), n);
  return r;
}

// Gives r its own copy of a text it views inside base's buffer, so that r can outlive base.
// Nothing is needed when r is missing or owns its text, or when base does not own its own.
void Access::Detach(Result& r, const Result& base) {
  if (!r.exists_ || r.owned_ || !base.owned_) return;
  const char* b = base.Buffer();
  const char* e = b + base.raw_.size();
  // The end is included so that an empty view just behind the last byte counts as inside too.
  if (r.raw_.data() >= b && r.raw_.data() <= e) {
    // Both parts are gathered before Store runs, since Store frees the buffer Content() reads
    // from. The order, raw text then content, is the one Own uses, and content_size_ stays valid.
    std::string buf;
    buf.reserve(r.raw_.size() + (r.escaped_ ? r.content_size_ : 0));
    buf.append(r.raw_);
    if (r.escaped_) buf.append(r.Content());
    const size_t n = r.raw_.size();
    Store(r, std::move(buf));
    r.owned_ = true;
    r.raw_ = std::string_view(r.Buffer(), n);
  }
}

// Returns a view without copying: into the result's buffer for an escaped string, else into the
// raw text. It is valid only as long as those bytes are.
std::string_view Result::Str() const {
  if (!exists_ || type_ != Type::String) return {};
  if (escaped_) return Content();
  return RawContent(raw_);
}

std::string Result::String() const {
  if (!exists_) return {};
  switch (type_) {
    case Type::Null:
      return {};
    case Type::False:
      return "false";
    case Type::True:
      return "true";
    case Type::String:
      return std::string(Str());
    case Type::JSON:
      return std::string(raw_);
    case Type::Number: {
      int64_t ignored;
      // Keeping the source text preserves digits a double would lose: 12345678901234567890 stays
      // as written. Other forms are rewritten, so 1e3 gives 1000 and 1.50 gives 1.5.
      if (detail::ParsePlainInt(raw_, &ignored) || detail::IsShortestPlain(raw_)) return std::string(raw_);
      bool ok;
      // `ok` is not looked at, because ParseFloat returns 0 for text it rejects and the result is
      // then "0".
      return detail::FormatPlain(detail::ParseFloat(raw_, &ok));
    }
  }
  return {};
}

static int64_t SaturatingInt(double d) {
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these cases
  // are settled before the cast.
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, so this catches 2^63 itself. The next double below it,
  // 2^63-1024, still converts.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t Result::Int() const {
  if (!exists_) return 0;
  switch (type_) {
    case Type::True:
      return 1;
    case Type::String: {
      int64_t v;
      return detail::ParsePlainInt(Str(), &v) ? v : 0;
    }
    case Type::Number: {
      bool ok;
      double d = detail::ParseFloat(raw_, &ok);
      // In this range doubles hold each integer exactly, and the cast truncates toward zero: 1.9
      // gives 1 and -1.9 gives -1. Beyond it digits get lost, 9007199254740993 becoming ...992, so
      // a plain integer is read from its text instead.
      if (d >= -9007199254740991.0 && d <= 9007199254740991.0) return static_cast<int64_t>(d);
      int64_t v;
      if (detail::ParsePlainInt(raw_, &v)) return v;
      return SaturatingInt(d);
    }
    default:
      return 0;
  }
}

// A plain integer literal's digits (leading zeros aside) denote a value within int64.
static bool PlainIntFits(std::string_view s) {
  // Works on the text because ParsePlainInt saturates and still returns true, which hides an
  // overflow. Callers have already checked that s is a plain integer literal.
  const bool neg = !s.empty() && s[0] == '-';
  std::string_view digits = s.substr(neg ? 1 : 0);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // The limits of int64 have 19 digits, so any other length decides at once.
  if (digits.size() != 19) return digits.size() < 19;
  // With equal lengths, comparing the texts orders them as numbers. 9223372036854775808 fits only
  // with a minus sign.
  return digits <= (neg ? std::string_view("9223372036854775808") : std::string_view("9223372036854775807"));
}

// Follows the rules of Int but returns false where Int would saturate, and *out is then 0. A
// missing result, or a string that is no plain integer such as "abc", counts as 0 in range.
bool Result::IntInRange(int64_t* out) const {
  *out = 0;
  if (!exists_) return true;
  int64_t v;
  switch (type_) {
    case Type::String:
      if (!detail::ParsePlainInt(Str(), &v)) return true;
      if (!PlainIntFits(Str())) return false;
      *out = v;
      return true;
    case Type::Number: {
      bool ok;
      const double d = detail::ParseFloat(raw_, &ok);
      if (d >= -9007199254740991.0 && d <= 9007199254740991.0) {
        *out = static_cast<int64_t>(d);
        return true;
      }
      if (detail::ParsePlainInt(raw_, &v)) {
        if (!PlainIntFits(raw_)) return false;
        *out = v;
        return true;
      }
      // 2^63 itself is past the range; NaN is nowhere in it.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      *out = Int();
      return true;
  }
}

double Result::Float() const {
  if (!exists_) return 0;
  bool ok;
  switch (type_) {
    case Type::True:
      return 1;
    case Type::String:
      // The whole content must be a number: "12px" gives 0, not 12.
      return detail::ParseFloat(Str(), &ok);
    case Type::Number:
      return detail::ParseFloat(raw_, &ok);
    default:
      return 0;
  }
}

bool Result::Bool() const {
  if (!exists_) return false;
  switch (type_) {
    case Type::True:
      return true;
    case Type::String: {
      std::string_view s = Str();
      // Only these exact spellings count as true. "yes", "2" and "tRUE" are false.
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    case Type::Number:
      return Float() != 0;
    default:
      return false;
  }
}

// Deeper structures than this become null in natural values: the value type is recursive
// and a hostile document must not exhaust the stack when it is destroyed.
static constexpr size_t kMaxValueDepth = 1000;

static json::Value ScalarValue(const Result& r) {
  switch (r.type()) {
    case Type::False:
      return false;
    case Type::True:
      return true;
    case Type::Number:
      return r.Float();
    case Type::String:
      return std::string(r.Str());
    // Null lands here, and so do a missing result and an object or array; each gives the default
    // value.
    default:
      return {};
  }
}

// Builds the natural value of an object or array in one pass over its text, with an explicit
// stack. Malformed text ends the building where it goes wrong.
static json::Value CompositeValue(std::string_view s) {
  using detail::ScanString;
  using detail::SkipSpace;
  using detail::Unescape;
  // s must not be empty and must start with its opening bracket; Value() checks for the empty
  // case.
  json::Value root = s[0] == '{' ? json::Value(json::Map{}) : json::Value(json::List{});
  // The container pointers stay valid while they are on the stack. Only the top frame's container
  // receives values, so a parent list cannot grow and move an open child.
  struct Frame {
    json::Value* container;
    bool object;
  };
  std::vector<Frame> stack{{&root, s[0] == '{'}};
  // A repeated key's object or array still needs a place to be filled while its text is read. The
  // unique_ptr keeps that address fixed when the vector grows.
  std::vector<std::unique_ptr<json::Value>> discarded;  // values of repeated keys
  std::string key;
  std::string cut_text;
  size_t i = 1;
  while (!stack.empty()) {
    i = SkipSpace(s, i);
    if (i >= s.size()) break;
    char c = s[i];
    // Commas are skipped wherever they stand, so [1,,2] gives two elements.
    if (c == ',') {
      ++i;
      continue;
    }
    // Either closing bracket ends the top container; its kind is not compared.
    if (c == '}' || c == ']') {
      stack.pop_back();
      ++i;
      continue;
    }
    Frame top = stack.back();
    if (top.object) {
      if (c != '"') break;
      bool esc = false;
      size_t ke = ScanString(s, i, &esc);
      // A key that is only its opening quote would pass the second test, with that quote taken as
      // the closing one, hence the length test.
      if (ke - i < 2 || s[ke - 1] != '"') break;
      std::string_view content = s.substr(i + 1, ke - i - 2);
      if (esc) {
        Unescape(content, &key);
      } else {
        key.assign(content);
      }
      i = SkipSpace(s, ke);
      // The colon is optional: {"a" 1} reads like {"a":1}.
      if (i < s.size() && s[i] == ':') i = SkipSpace(s, i + 1);
      if (i >= s.size()) break;
      c = s[i];
      // A key without a value ends the building, and {"a":} gives an empty map.
      if (c == '}' || c == ']' || c == ',') break;
    }
    bool open = c == '{' || c == '[';
    json::Value v;
    size_t next;
    // An object or array below the depth limit starts empty and is filled by later turns of this
    // loop. At the limit it takes the last branch instead, which steps over its whole text and
    // leaves v null.
    if (open && stack.size() < kMaxValueDepth) {
      v = c == '{' ? json::Value(json::Map{}) : json::Value(json::List{});
      next = i + 1;
    } else if (c == '"' && s[ScanString(s, i, nullptr) - 1] != '"') {
      // A string the text ends in: its content up to the end, and the building ends there.
      Unescape(s.substr(i + 1), &cut_text);
      v = cut_text;
      next = s.size();
    } else {
      Result r = detail::ValueAt(s, i);
      // A byte that starts no value ends the building; what was collected so far is returned.
      if (!r.Exists()) break;
      if (!open) v = ScalarValue(r);
      next = i + r.Raw().size();
    }
    json::Value* slot;
    if (top.object) {
      auto [it, inserted] = top.container->as_map().emplace(key, std::move(v));  // first wins
      if (inserted) {
        slot = &it->second;
      } else {
        discarded.push_back(std::make_unique<json::Value>(std::move(v)));
        slot = discarded.back().get();
      }
    } else {
      top.container->as_list().push_back(std::move(v));
      slot = &top.container->as_list().back();
    }
    // An object or array that was stepped over for its depth has `next` behind its closing
    // bracket, so it is not pushed and its content is not read.
    if (open && next == i + 1) stack.push_back({slot, c == '{'});
    i = next;
  }
  return root;
}

json::Value Result::Value() const {
  if (!exists_) return {};
  // An object or array with an empty raw text must not reach CompositeValue, which reads its first
  // byte.
  if (type_ != Type::JSON || raw_.empty()) return ScalarValue(*this);
  return CompositeValue(raw_);
}

Result Parse(std::string_view json) { return detail::ParseText(json); }

Result detail::ParseText(std::string_view text) {
  using detail::SkipSpace;
  using detail::ValueAt;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size()) return {};
  // The end of the object or array is not searched for, so the raw text runs to the end of the
  // input and includes whatever follows the closing bracket.
  if (text[i] == '{' || text[i] == '[') return Access::View(Type::JSON, text.substr(i), false);
  return ValueAt(text, i);
}

namespace detail {

namespace {

// Quotes, backslashes, opening and closing brackets of 64 bytes.
struct Brackets {
  // In each mask bit k stands for byte k of the block.
  uint64_t quote, slash, open, close;
};

#if defined(__SSE2__)
namespace sse2 {
#define MORVANTA_TARGET
inline Brackets Classify(const char* p) {
  Brackets m{0, 0, 0, 0};
  // Setting bit 0x20 turns 0x5B into 0x7B and 0x5D into 0x7D, and no other bytes land there, so
  // one compare finds both kinds of bracket. Quotes are compared unfolded, because the control
  // byte 0x02 would fold into 0x22, a quote.
  const __m128i lower = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(v, lower);  // '[' -> '{', ']' -> '}'
    const int shift = 16 * k;
    m.quote |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')))))
               << shift;
    m.slash |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))))
               << shift;
    m.open |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')))))
        << shift;
    m.close |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')))))
        << shift;
  }
  return m;
}
inline uint64_t Parity(uint64_t x) { return PrefixXor(x); }
#include "jsonpath/composite_scan.inc"
#undef MORVANTA_TARGET
}  // namespace sse2
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace avx2 {
// The attribute lets these functions use AVX2 while the rest of the file is built for the base
// instruction set. They may run only after the processor check in ScanComposite.
#define MORVANTA_TARGET __attribute__((target("avx2")))
MORVANTA_TARGET inline uint64_t Equal(__m256i lo, __m256i hi, char c) {
  const __m256i k = _mm256_set1_epi8(c);
  // movemask returns an int whose sign bit stands for byte 31. Going through uint32_t keeps it
  // from spreading into the upper half of the 64-bit mask.
  const uint64_t l = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, k)));
  const uint64_t h = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, k)));
  return l | (h << 32);
}
MORVANTA_TARGET inline Brackets Classify(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i lower = _mm256_set1_epi8(0x20);  // '[' -> '{', ']' -> '}'
  const __m256i flo = _mm256_or_si256(lo, lower);
  const __m256i fhi = _mm256_or_si256(hi, lower);
  return {Equal(lo, hi, '"'), Equal(lo, hi, '\\'), Equal(flo, fhi, '{'), Equal(flo, fhi, '}')};
}
MORVANTA_TARGET inline uint64_t Parity(uint64_t x) { return PrefixXor(x); }
#include "jsonpath/composite_scan.inc"
#undef MORVANTA_TARGET
}  // namespace avx2

namespace avx512 {
// As with AVX2, these functions may run only where ScanComposite found the instructions available.
#define MORVANTA_TARGET __attribute__((target("avx512f,avx512bw,pclmul")))
MORVANTA_TARGET inline uint64_t Equal(__m512i v, char c) { return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)); }
MORVANTA_TARGET inline Brackets Classify(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
  return {Equal(v, '"'), Equal(v, '\\'), Equal(folded, '{'), Equal(folded, '}')};
}
// By a carry-less multiply with all ones.
MORVANTA_TARGET inline uint64_t Parity(uint64_t x) {
  // Bit k of the low half of the product is the XOR of bits 0 to k of x. Quotes at bits 2 and 5
  // (0x24) give 0x1C, bits 2 to 4: the opening quote counts as inside the string and the closing
  // one as outside.
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}
#include "jsonpath/composite_scan.inc"
#undef MORVANTA_TARGET
}  // namespace avx512
#endif

}  // namespace

size_t ScanComposite(std::string_view s, size_t i, bool* cut) {
  if (s.size() < 64) return ScanCompositeBytes(s, i, cut);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The processor is asked once, on the first call that gets here; later calls only read the
  // static.
  static const bool kAvx512 = AvailableBlockCode() == BlockCode::kAvx512;
  if (kAvx512) return avx512::CompositeEnd(s.data(), s.size(), i, cut);
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (kAvx2) return avx2::CompositeEnd(s.data(), s.size(), i, cut);
#endif
#if defined(__SSE2__)
  return sse2::CompositeEnd(s.data(), s.size(), i, cut);
#else
  return Windows(s).CompositeEnd(i, cut);
#endif
}

// 64 bytes at a time: the quotes give the inside of strings by a prefix parity, brackets
// outside strings are counted, and only a block where the depth may reach zero is walked
// bracket by bracket. Blocks with backslashes are walked byte by byte.
size_t ScanCompositeBytes(std::string_view s, size_t i, bool* cut) {
  // The depth starts at 0 and the bracket at s[i] raises it to 1, so i must be on the opening
  // bracket.
  int64_t depth = 0;
  const size_t n = s.size();
  const char* b = s.data();
  bool in_string = false;
  bool escaped = false;  // the byte at i is escaped (the block before ended in a backslash)
#if defined(__SSE2__)
  // Small values (most of them) end within their first 16 bytes: one register's worth first.
  if (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const unsigned slash = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    // A backslash could escape a quote and upset the parity, so such a start is left to the loop
    // below with nothing consumed.
    if (slash == 0) {
      const uint32_t quote = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      const uint32_t open = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))));
      const uint32_t close = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
      const uint64_t inside = PrefixXor(quote);
      size_t at;
      if (WalkBrackets<uint64_t>(open & ~inside, close & ~inside, &depth, &at)) return i + at + 1;
      // Bit 15 is the state after the last of the 16 bytes. With a single quote at bit 3, bits 3
      // to 15 are set and the loop goes on inside a string. The depth carries over in the same
      // way.
      in_string = (inside >> 15) & 1;
      i += 16;
    }
  }
#endif
  while (i < n) {
    const size_t avail = n - i;
    const size_t len = avail < 64 ? avail : 64;
    const uint64_t valid = ~uint64_t{0};
    // The last bytes of the text (fewer than a block) are read one by one.
    BlockMasks m;
    // Classify reads 64 bytes, so it runs only when that many are left. The next test checks avail
    // first and so never reads m unset.
    if (avail >= 64) m = Classify(b + i);
    if (avail < 64 || (m.slash & valid) != 0 || escaped) {
      const size_t end = i + len;
      size_t k = i;
      if (escaped) {
        ++k;
        escaped = false;
      }
      while (k < end) {
        const char c = b[k];
        if (in_string) {
          if (c == '\\') {
            // The escaped byte belongs to the next block. The flag carries that over, since k is
            // lost when i moves on.
            if (k + 1 == end) {
              escaped = true;
              break;
            }
            k += 2;
            continue;
          }
          if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return k + 1;
        }
        ++k;
      }
    } else {
      uint64_t inside = PrefixXor(m.quote);
      // The prefix parity assumes the block starts outside a string; when it starts inside one,
      // each bit means the opposite.
      if (in_string) inside = ~inside;
      in_string = (inside >> 63) != 0;
      const uint64_t opens = m.open & ~inside & valid;
      const uint64_t closes = m.close & ~inside & valid;
      const int64_t nclose = PopCount(closes);
      // With fewer closing brackets than the depth, zero cannot be reached even if they all come
      // first, so counting is enough. At depth 3 a block with 2 closing and 5 opening brackets
      // leaves 6.
      if (nclose >= depth) {
        size_t at;
        if (WalkBrackets(opens, closes, &depth, &at)) return i + at + 1;
      } else {
        depth += PopCount(opens) - nclose;
      }
    }
    i += len;
  }
  // *cut is set only when the text ends inside a string and is otherwise left alone, so the caller
  // must start it at false. Brackets still open at the end do not set it; the return value is then
  // the text's size too.
  if (cut && (in_string || escaped)) *cut = true;
  return n;
}

// On false r is left as it was, so a caller can pass a missing result and keep it missing.
bool FillValue(Result& r, std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  char c = s[i];
  bool known =
      c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
  if (!known) return false;
  bool esc = false;
  size_t end;
  if (c == '"') {
    end = ScanString(s, i, &esc);
    if (end - i < 2 || s[end - 1] != '"') return false;  // the text ends inside the string
  } else {
    end = ScanValue(s, i);
  }
  Access::Fill(r, TypeOf(c), s.substr(i, end - i), esc);
  return true;
}

// Writes cp in UTF-8 at out; returns the number of bytes (1 to 4).
static size_t PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    // The lead byte takes the top bits and each following byte six more: U+00E9 gives C3 A9.
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Value of the four hex digits at s[i] (i + 4 <= s.size()); 0 when one is not a hex digit.
static uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      // The caller treats this 0 like any other code point and writes a zero byte for it.
      return 0;
    }
  }
  return v;
}

size_t UnescapeTo(std::string_view s, char* out) {
  const size_t n = s.size();
  size_t o = 0;
  size_t i = 0;
  while (i < n) {
    // The bytes up to the next backslash as they are.
    while (i < n && s[i] != '\\') out[o++] = s[i++];
    // A backslash that is the last byte is dropped.
    if (i + 1 >= n) break;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out[o++] = e;
        break;
      case 'b':
        out[o++] = '\b';
        break;
      case 'f':
        out[o++] = '\f';
        break;
      case 'n':
        out[o++] = '\n';
        break;
      case 'r':
        out[o++] = '\r';
        break;
      case 't':
        out[o++] = '\t';
        break;
      case 'u': {
        // An escape with fewer than four bytes left ends the text, keeping what was written before
        // it.
        if (i + 4 > n) return o;
        uint32_t cp = Hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A surrogate takes the next \uXXXX with it, paired or not.
          if (i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
            uint32_t lo = Hex4(s, i + 2);
            i += 6;
            if (cp < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        }
        o += PutUtf8(out + o, cp);
        break;
      }
      default:
        // Not an escape: the text ends here.
        return o;
    }
  }
  return o;
}

void Unescape(std::string_view s, std::string* out) {
  // Sized for the longest possible output first, then cut to the bytes written. s must not be a
  // view of *out, which this resize may move.
  out->resize(s.size());
  out->resize(UnescapeTo(s, out->data()));
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
static size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII bytes. Lead bytes
  // above F4 would go past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses code points written longer than needed, those past U+10FFFF and surrogates: ED A0 80
  // decodes to 0xD800 and is invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp < 0xE000)) {
    return 0;
  }
  return n;
}

void AppendQuoted(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Masking the lowest bit matches both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

static bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only `a` is folded, so `b` must be given in lower case.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Value of a decimal or hexadecimal float that from_chars found out of range.
static double OutOfRange(std::string_view text, bool negative) {
  // strtod needs a terminated string, which a view does not promise. Too large a value becomes
  // infinity (1e999), too small a one 0 or a subnormal.
  std::string copy(text);
  double d = std::strtod(copy.c_str(), nullptr);
  return negative ? -d : d;
}

// Plain decimal text ("-12.5e3") whose digits fit in 19 and whose value is exactly a double
// times or divided by an exact power of ten: the one correctly rounded operation gives the
// same double as a full conversion. False for anything else.
static bool FastDecimal(std::string_view s, double* out) {
  // The table stops at 1e22, the largest power of ten a double holds exactly.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.data();
  const char* end = p + s.size();
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
  }
  uint64_t mant = 0;
  int digits = 0;
  const char* int_start = p;
  while (p < end && static_cast<unsigned char>(*p - '0') < 10) {
    // This may wrap around for long inputs, but more than 19 digits are refused below and 19
    // digits always fit in 64 bits.
    mant = mant * 10 + static_cast<unsigned>(*p - '0');
    ++digits;
    ++p;
  }
  if (p == int_start) return false;
  int exp10 = 0;
  if (p < end && *p == '.') {
    ++p;
    const char* frac_start = p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) {
      mant = mant * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
      ++p;
    }
    if (p == frac_start) return false;
    exp10 = -static_cast<int>(p - frac_start);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < end && (*p == '-' || *p == '+')) {
      eneg = *p == '-';
      ++p;
    }
    const char* exp_start = p;
    int e = 0;
    // At most four exponent digits are read, which keeps e small. A fifth leaves p short of the
    // end, and the text goes to the full conversion.
    while (p < end && static_cast<unsigned char>(*p - '0') < 10 && p - exp_start < 4) {
      e = e * 10 + (*p - '0');
      ++p;
    }
    if (p == exp_start) return false;
    exp10 += eneg ? -e : e;
  }
  if (p != end || digits > 19 || mant > (uint64_t{1} << 53)) return false;
  // For -12.5e3 the mantissa is 125 and the exponent -1 + 3 = 2, so 125 * 100 gives 12500 and the
  // sign is put on last.
  double d = static_cast<double>(mant);
  if (exp10 < 0) {
    if (exp10 < -22) return false;
    d /= kPow10[-exp10];
  } else if (exp10 > 0) {
    if (exp10 > 22) return false;
    d *= kPow10[exp10];
  }
  *out = neg ? -d : d;
  return true;
}

double ParseFloat(std::string_view s, bool* ok) {
  *ok = false;
  // *ok is already false, so each bare "return 0" from here on reports a failure.
  if (s.empty()) return 0;
  double fast;
  if (FastDecimal(s, &fast)) {
    *ok = true;
    return fast;
  }
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    *ok = true;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan")) {
    // A NaN with a sign is refused, unlike an infinity with one.
    if (i != 0) return 0;
    *ok = true;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (body.empty()) return 0;
  // from_chars accepts no sign and no "0x"; both are handled here.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    std::string_view hex = body.substr(2);
    size_t p = hex.find_first_of("pP");
    // A hexadecimal number needs a binary exponent with something before it: 0x1p4 is 16, while
    // 0x10 is refused.
    if (p == std::string_view::npos || p == 0) return 0;
    // from_chars takes a minus sign itself, so 0x-1p4 would get through without this test.
    if (hex[0] == '-' || hex[0] == '+') return 0;
    double d = 0;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), d, std::chars_format::hex);
    if (ptr != hex.data() + hex.size()) return 0;
    if (ec == std::errc::result_out_of_range) {
      // from_chars was given the digits without "0x"; strtod needs the prefix back to read them as
      // hexadecimal.
      d = OutOfRange("0x" + std::string(hex), false);
    } else if (ec != std::errc()) {
      return 0;
    }
    *ok = true;
    return neg ? -d : d;
  }
  char c0 = body[0];
  // from_chars would also take a second minus sign, as in "--1", and its own spellings of infinity
  // and NaN, so the first byte must be a digit or a point.
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return 0;
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  // Anything left over, as in "1.5x", makes the whole text no number.
  if (ptr != body.data() + body.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    d = OutOfRange(body, false);
  } else if (ec != std::errc()) {
    return 0;
  }
  *ok = true;
  return neg ? -d : d;
}

bool ParsePlainInt(std::string_view s, int64_t* out) {
  *out = 0;
  // The return value speaks of the form only: an optional minus sign and then digits. A literal
  // too large for int64 still returns true, with *out at the nearest limit. A plus sign is
  // refused, leading zeros are allowed.
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  bool overflow = false;
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // After an overflow the loop goes on only to check that the remaining bytes are digits.
    if (!overflow) {
      // Tests v * 10 + d > limit without computing it. For the positive limit and v =
      // 922337203685477580, d = 7 gives 580 at the end of the right side and passes, while d = 8
      // gives 579 and overflows.
      if (v > (limit - d) / 10) {
        overflow = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  // The magnitude 2^63 has no positive int64, so below it is mapped to the minimum directly
  // instead of being negated.
  if (overflow) {
    *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else if (neg) {
    *out = v == 9223372036854775808ULL ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  } else {
    *out = static_cast<int64_t>(v);
  }
  return true;
}

// One "character" for matching: a valid UTF-8 sequence or a single byte.
static size_t RuneLen(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  size_t n = Utf8Len(s, i);
  return n == 0 ? 1 : n;
}

bool Match(std::string_view str, std::string_view pat) {
  size_t s = 0, p = 0;
  // Only the latest star is remembered: starP is the pattern position behind it and starS the end
  // of the text it has taken. An earlier star never needs to be tried again once a later one is
  // reached.
  size_t starP = std::string_view::npos, starS = 0;
  while (s < str.size()) {
    if (p < pat.size()) {
      char pc = pat[p];
      if (pc == '*') {
        starP = ++p;
        starS = s;
        continue;
      }
      if (pc == '?') {
        s += RuneLen(str, s);
        ++p;
        continue;
      }
      size_t lit = p;
      // A backslash makes the next character literal, so \* matches a star. As the pattern's last
      // byte it stands for itself.
      if (pc == '\\' && p + 1 < pat.size()) lit = p + 1;
      size_t n = RuneLen(pat, lit);
      if (n == 1 ? str[s] == pat[lit] : str.substr(s, n) == pat.substr(lit, n)) {
        s += n;
        p = lit + n;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    // On a mismatch the star takes one more character and the rest of the pattern is tried again.
    // With a*bd on abcbd the first b matches but c is not d; the star then grows over b and c, and
    // bd matches at the end.
    starS += RuneLen(str, starS);
    s = starS;
    p = starP;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The text is used up, so apart from trailing stars nothing of the pattern may be left.
  return p == pat.size();
}

bool IsShortestPlain(std::string_view s) {
  // At most 24 bytes: the value is at least 1e-22 in size, far from the subnormals.
  if (s.empty() || s.size() > 24) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  int significant = 0;
  if (s[i] == '0') {
    // After a leading 0 only the point may follow, so 01.5 is refused below.
    ++i;
  } else {
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++significant;
    if (significant == 0) return false;
  }
  // Wants a point with at least one byte behind it and no closing zero: 1, 1. and 1.50 all fail.
  if (i + 1 >= s.size() || s[i] != '.' || s.back() == '0') return false;
  for (++i; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Zeros before the first other digit do not count, so 0.0012 has two significant digits.
    if (significant > 0 || s[i] != '0') ++significant;
  }
  // Decimals of up to 15 significant digits survive the trip through a double, so no shorter text
  // could stand for the same value.
  return significant <= 15;
}

std::string FormatPlain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back as d, written out without an exponent.
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buf, static_cast<size_t>(ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // 1234.5 arrives as 1.2345e+03: digits 12345, point 4. For 0.00125 the exponent -3 gives point
  // -2, so two zeros go between "0." and 125. For 1e21 the point is 22 and 21 zeros follow the 1.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// ---- Iteration ----

Iter Begin(std::string_view raw) {
  Iter it;
  it.text = raw;
  size_t i = SkipSpace(raw, 0);
  if (i < raw.size() && (raw[i] == '{' || raw[i] == '[')) {
    it.object = raw[i] == '{';
    it.pos = i + 1;
  } else {
    // Text that is no object or array is handed out once as a single value.
    it.scalar = true;
    it.pos = i;
  }
  return it;
}

// Each call gives one member or element and keeps its place in it.pos. The key is a missing result
// for array elements and single values; for members its raw text includes the quotes.
bool Next(Iter& it, Result& key, Result& value) {
  if (it.done) return false;
  std::string_view s = it.text;
  if (it.scalar) {
    // Set before the value is read, so the next call ends the iteration whatever was found.
    it.done = true;
    key = Result();
    value = ValueAt(s, it.pos);
    return value.Exists();
  }
  size_t i = it.pos;
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size()) break;
    char c = s[i];
    if (c == ',') {
      ++i;
      continue;
    }
    if (c == '}' || c == ']') break;
    if (it.object) {
      if (c != '"') break;
      bool esc = false;
      size_t ke = ScanString(s, i, &esc);
      key = Access::View(Type::String, s.substr(i, ke - i), esc);
      i = SkipSpace(s, ke);
      if (i < s.size() && s[i] == ':') i = SkipSpace(s, i + 1);
      // `key` has already been replaced here although the call returns false, so it means
      // something only after true.
      if (i >= s.size() || s[i] == '}' || s[i] == ']' || s[i] == ',') break;
    } else {
      key = Result();
    }
    size_t ve = ScanValue(s, i);
    value = ValueAt(s, i);
    // The next call goes on right behind this value, where the loop skips the comma.
    it.pos = ve;
    return value.Exists();
  }
  it.done = true;
  return false;
}

}  // namespace detail
}  // namespace morvanta::jsonpath
