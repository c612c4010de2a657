// Paths of member names are answered by a block search where the processor allows; every
// answer must be the one the member walk gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "jsonpath/jsonpath.h"
#include "jsonpath/path.h"
#include "jsonpath/quick_walk.h"
#include "jsonpath/scan.h"

namespace morvanta::jsonpath {
namespace {

// The text with control bytes written as \xNN, for messages.
std::string Shown(const std::string& doc) {
  std::string out;
  for (char c : doc) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

void ExpectSame(const Result& got, const Result& walked, const std::string& doc, const std::string& path) {
  ASSERT_EQ(got.Exists(), walked.Exists()) << "path " << path << " on " << Shown(doc);
  ASSERT_EQ(got.Raw().data(), walked.Raw().data()) << "path " << path << " on " << Shown(doc);
  ASSERT_EQ(got.Raw().size(), walked.Raw().size()) << "path " << path << " on " << Shown(doc);
}

// Get (which may search), the member walk and the search with each instruction set the
// processor has, against the walk alone. With `any_text`, the search and Get are held to it on
// valid text only: the search reads the text around a name, not all of it.
void ExpectSameAsWalk(const std::string& doc, const std::string& path, bool any_text = false) {
  // An exactly sized copy, so that reading past the text shows under the address sanitizer.
  const std::string exact(doc.data(), doc.size());
  const Result walked = detail::Eval(exact, path);
  const size_t member = detail::WalkMembers(exact, path);
  if (member == detail::kMissing) {
    EXPECT_FALSE(walked.Exists()) << "path " << path << " on " << doc;
  } else if (member != std::string_view::npos) {
    ExpectSame(detail::ValueAt(exact, member), walked, doc, path);
  }
  // The quick walk, with the byte scanners on short texts and the 16-byte ones on longer
  // texts, answers as the general walk on any text.
  for (int kind = 0; kind < 2; ++kind) {
    Result quick;
    const int q = kind == 0 ? (exact.size() < 64 ? detail::QuickWalk<detail::QuickShortScan>(quick, exact, path) : -1)
                            : detail::QuickWalk<detail::QuickScan>(quick, exact, path);
    if (q < 0) continue;
    EXPECT_EQ(q > 0, walked.Exists()) << "path " << path << " on " << Shown(doc);
    if (q > 0) ExpectSame(quick, walked, doc, path);
  }
  if (any_text && !Valid(exact)) return;
  ExpectSame(Get(exact, path), walked, doc, path);
  for (detail::BlockCode code : {detail::BlockCode::kAvx512, detail::BlockCode::kAvx2}) {
    const size_t at = detail::SearchMembers(exact, path, code);
    if (at == std::string_view::npos) continue;
    if (at == detail::kMissing) {
      EXPECT_FALSE(walked.Exists()) << "path " << path << " on " << Shown(doc);
      continue;
    }
    const Result found = detail::ValueAt(exact, at);
    if (found.Exists()) ExpectSame(found, walked, doc, path);
  }
}

TEST(MemberSearch, AgreesWithTheWalk) {
  const std::string pad(70, 'x');  // moves what follows into the next 64-byte block
  const struct {
    std::string doc;
    std::string path;
  } kCases[] = {
      {R"({"a":{"b":{"c":21.75}}})", "a.b.c"},
      {R"(  {"a" : 1 , "b" :	2 })", "b"},
      // A key with escapes equal to the name comes first: the walk decides.
      {R"({"a\u0062":1,"ab":2})", "ab"},
      {R"({"x":"\"ab\":","ab":2})", "ab"},
      {R"({"v":"a\\","ab":3})", "ab"},
      // Indexes, into arrays at the top too, and arrays the text cuts short.
      {R"([1,{"a":[2,3]}])", "1.a.1"},
      {R"( [ {"a":1} , 2 ])", "0.a"},
      {R"([[1,2],[3]])", "1.0"},
      {R"([[1,2],[3]])", "a"},
      {R"([1,2)", "5"},
      {R"(["x)", "0"},
      {R"([1,"a)", "0"},
      {R"([1,{"a":"x)", "0"},
      {R"({"l":[1,,2,"s\"",{"b":[]}],"m":[{"b":1}]})", "l.3"},
      {R"({"l":[1,,2,"s\"",{"b":[]}],"m":[{"b":1}]})", "l.4.b"},
      {R"({"p":")" + pad + R"(","l":[1,,2,"s\"",{"b":[]}],"m":[{"b":1}]})", "l.4.b"},
      {R"({"p":")" + pad + R"(","l":[1,{"b":"x)", "l.1.b"},
      {R"({"p":")" + pad + R"(","l":[1,{"b":"x)", "l.1"},
      // A member missing from the first object of a name; a later one written with escapes.
      {R"({"ab":{},"a\u0062":{"b":1}})", "ab.b"},
      {R"({"ab":{"c":1},"x":[],"ab":{"b":[2]}})", "ab.b"},
      {R"({"ab":{"c":1},"x":[],"ab":{"d":{"b":3}}})", "ab.b"},
      {R"({"ab":1,"ab":"s","ab":[4],"ab":{"b":4}})", "ab.b"},
      {R"({"ab":[{"b":5}],"ab":{"b":6}})", "ab.0.b"},
      // The first member of that name does not lead on; a later one does.
      {R"({"a":{"x":1},"a":{"b":2}})", "a.b"},
      {R"({"a":[1],"a":{"b":2}})", "a.b"},
      // Names inside strings, nested values and other levels are not members.
      {R"({"s":"{\"b\":1}","n":{"b":2},"l":[{"b":3}],"b":4})", "b"},
      {R"({"n":{"b":2}})", "b"},
      {R"({"a":{"b":1},"b":{"c":5}})", "b.c"},
      // Missing members, values that are not objects, arrays and scalars at the top.
      {R"({"a":1})", "a.b"},
      {R"({"a":1})", "c"},
      {R"([{"a":1}])", "a"},
      {R"(garbage {"a":1})", "a"},
      {R"(" \ {"a":"}","b":1})", "b"},
      {R"(7)", "a"},
      {"", "a"},
      // Keys and values across block boundaries, white space before values.
      {R"({"p":")" + pad + R"(","key":{"in":"v"}})", "key.in"},
      {R"({"p":")" + pad.substr(0, 50) + R"(","key":)" + std::string(40, ' ') + R"({"in":"v"}})", "key.in"},
      {R"({"p":")" + pad.substr(0, 53) + R"(","k":1})", "k"},
      {R"({"p":")" + pad.substr(0, 49) + R"(\\","k":1})", "k"},
      // Malformed text around a candidate: the walk decides.
      {R"({"a":1 "b":2})", "b"},
      {R"({"x":"b":5})", "b"},
      {R"({"a":1,"b","c":2})", "c"},
      {R"({"a","c":2})", "c"},
      {R"({"a":"x\"","c":2})", "c"},
      {R"({"a":"\\","c":2})", "c"},
      {R"({"a":{"b":1)", "a.b"},
      {R"({"a":"unterminated)", "a"},
      {R"({"a":bad})", "a"},
      // A bracket or quote inside a word where a value should be: the walk counts it.
      {R"({"p":")" + pad + R"(","a":{"b":{"v":x[1,"y":2},"b":[7]}})", "a.b.0"},
      {R"({"p":")" + pad + R"(","a":{"b":{"v":x"1,"y":2},"b":[7]}})", "a.b.0"},
      // Paths the search leaves alone.
      {R"({"a-b_1":{"C2":true}})", "a-b_1.C2"},
      {R"({"a":{"":1}})", "a."},
      {R"({"a.b":1})", "a\\.b"},
      {R"({"ab":1})", "a*"},
      // Patterns, and leading names searched before a pattern or an index.
      {R"({"p":")" + pad + R"(","ab":{"x":1},"ac":{"b":2}})", "a*.b"},
      {R"({"p":")" + pad + R"(","a":{"dev":{"s":1},"device":{"t":2}}})", "a.dev*.t"},
      {R"({"p":")" + pad + R"(","a":{"b":[1]},"a":{"b":[1,2]}})", "a.b.1"},
      {R"({"p":")" + pad + R"(","a":{"b":7},"a":{"b":{"c":[0,{"d":3}]}}})", "a.b.c.1.d"},
      {R"({"p":")" + pad + R"(","a":{"b":[{"x":1},{"y":2}]}})", "a.b.1.?"},
      {R"({"p":")" + pad + R"(","a":{"b":[{"x":1},{"y":2}]}})", "a.b.5"},
      {R"({"p":")" + pad + R"(","a":{"\u00e9":1,"é":2}})", "a.?"},
      {R"({"p":")" + pad + R"(","a":{"b\"c":1,"bd":2}})", "a.b*"},
      {R"({"x":{"y":1}})", "*.y"},
  };
  for (const auto& c : kCases) ExpectSameAsWalk(c.doc, c.path);
}

// Keys written with escapes, at every place around a block boundary, before a member of the
// name or instead of one: those that resolve to the name (an escape first, in the middle, last,
// or a bad escape that ends the key) are the walk's to decide, the others are passed over.
TEST(MemberSearch, KeysWithEscapesAcrossBlocks) {
  const char* const kKeys[] = {R"("\u0073tatus")", R"("stat\u0075s")", R"("statu\u0073")", R"("status\q")",
                               R"("st\"atus")",    R"("\u0053tatus")", R"("s\\tatus")",    R"("statusx\u0031")",
                               R"("\\")",          R"("x\u0073tatus")"};
  for (size_t pad = 40; pad < 80; ++pad) {
    for (const char* key : kKeys) {
      const std::string head = R"({"p":")" + std::string(pad, 'x') + R"(",)" + key;
      ExpectSameAsWalk(head + R"(:1,"status":2})", "status");
      ExpectSameAsWalk(head + R"(:1})", "status");
      ExpectSameAsWalk(head + R"(:{"a":1},"status":{"a":2}})", "status.a");
      ExpectSameAsWalk(R"({"o":)" + head + R"(:1,"status":2}})", "o.status");
    }
  }
}

// Random valid documents: a few names (also written with escapes), nested objects and arrays,
// strings holding quotes, brackets and backslashes, white space anywhere between tokens.
class DocMaker {
 public:
  explicit DocMaker(uint32_t seed) : rng_(seed) {}

  std::string Doc() {
    out_.clear();
    Object(0);
    return out_;
  }
  std::string Path() {
    std::string p;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) p += '.';
      p += kNames[Pick(kNameCount)];
    }
    return p;
  }
  // Names and array indexes.
  std::string PathWithIndexes() {
    std::string p;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) p += '.';
      p += Pick(3) == 0 ? std::to_string(Pick(3)) : std::string(kNames[Pick(kNameCount)]);
    }
    return p;
  }
  // Names, patterns and indexes.
  std::string PathWithPatterns() {
    static const char* const kPatterns[] = {"*", "a*", "?b", "st*s", "*-1", "k?2", "b*"};
    std::string p;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) p += '.';
      const int k = Pick(4);
      p += k == 0   ? std::to_string(Pick(3))
           : k == 1 ? std::string(kPatterns[Pick(7)])
                    : std::string(kNames[Pick(kNameCount)]);
    }
    return p;
  }
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

 private:
  static constexpr const char* kNames[] = {"a", "b", "ab", "status", "temp-1", "k_2"};
  static constexpr int kNameCount = 6;
  void Space() {
    static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t"};
    const int k = Pick(8);
    if (k < 6) out_ += kSpaces[k];
    if (k == 7) out_ += std::string(static_cast<size_t>(20 + Pick(60)), ' ');
  }
  void Key() {
    const int k = Pick(10);
    if (k == 0) {
      out_ += "\"a\\u0062\"";  // "ab" with an escape
    } else if (k == 1) {
      out_ += "\"st\\\"atus\"";
    } else {
      out_ += '"';
      out_ += kNames[Pick(kNameCount)];
      out_ += '"';
    }
  }
  void String() {
    static const char* const kParts[] = {"x", "{", "}", "[", "]", "\\\"", "\\\\", ":", ",", "\\n", "ab", "\\u00e9"};
    out_ += '"';
    const int n = Pick(3) == 0 ? 40 + Pick(60) : Pick(6);
    for (int i = 0; i < n; ++i) out_ += kParts[Pick(12)];
    out_ += '"';
  }
  void Value(int depth) {
    const int k = Pick(depth >= 4 ? 4 : 7);
    switch (k) {
      case 0:
        out_ += std::to_string(Pick(100000) - 500);
        break;
      case 1:
        String();
        break;
      case 2:
        out_ += Pick(2) ? "true" : "null";
        break;
      case 3:
        out_ += "-1.5e3";
        break;
      case 4:
      case 5:
        Object(depth + 1);
        break;
      default:
        Array(depth + 1);
        break;
    }
  }
  void Object(int depth) {
    out_ += '{';
    const int n = Pick(7);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      Space();
      Key();
      Space();
      out_ += ':';
      Space();
      Value(depth);
      Space();
    }
    out_ += '}';
  }
  void Array(int depth) {
    out_ += '[';
    const int n = Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      Space();
      Value(depth);
      Space();
    }
    out_ += ']';
  }

  std::mt19937 rng_;
  std::string out_;
};

TEST(MemberSearch, RandomPatternPathsAgreeWithTheWalk) {
  DocMaker maker(20261218);
  for (int d = 0; d < 3000; ++d) {
    const std::string doc = maker.Doc();
    const std::string cut = doc.substr(0, static_cast<size_t>(maker.Pick(static_cast<int>(doc.size()) + 1)));
    for (int p = 0; p < 8; ++p) {
      const std::string path = maker.PathWithPatterns();
      ExpectSameAsWalk(doc, path);
      ExpectSameAsWalk(cut, path, true);
    }
  }
}

TEST(MemberSearch, RandomDocumentsAgreeWithTheWalk) {
  DocMaker maker(20261215);
  for (int d = 0; d < 4000; ++d) {
    const std::string doc = maker.Doc();
    ASSERT_TRUE(Valid(doc)) << doc;
    for (int p = 0; p < 12; ++p) ExpectSameAsWalk(doc, maker.Path());
  }
}

// A string the text ends in, at an escape or inside one, runs to the end of the text, however
// long the string is before it.
TEST(BlockScan, StringsCutInAnEscape) {
  for (size_t len = 0; len < 40; ++len) {
    for (const char* tail : {"\\", "\\\\\\", "\\u00", "\\\""}) {
      const std::string text = "\"" + std::string(len, 'x') + tail;
      const std::string exact(text.data(), text.size());
      bool escaped = false;
      EXPECT_EQ(detail::ScanString(exact, 0, &escaped), exact.size()) << exact;
      EXPECT_TRUE(escaped) << exact;
      detail::Windows win(exact);
      EXPECT_EQ(win.StringEnd(0, nullptr), exact.size()) << exact;
    }
  }
}

// The block scanners give the byte-by-byte scanners' answers from every place a value may
// start, on valid, cut and damaged text.
TEST(BlockScan, AgreesWithTheByteScan) {
  DocMaker maker(20261217);
  static const char kBytes[] = "\"\\{}[],: x0";
  for (int d = 0; d < 1500; ++d) {
    std::string doc = maker.Doc();
    if (d % 3 == 1) doc.resize(static_cast<size_t>(maker.Pick(static_cast<int>(doc.size()) + 1)));
    if (d % 3 == 2)
      doc[static_cast<size_t>(maker.Pick(static_cast<int>(doc.size())))] = kBytes[maker.Pick(sizeof kBytes - 1)];
    const std::string exact(doc.data(), doc.size());
    detail::Windows win(exact);
    for (size_t i = 0; i < exact.size(); ++i) {
      const char c = exact[i];
      if (c == '{' || c == '[') {
        bool cut_bytes = false, cut_blocks = false, cut_windows = false;
        const size_t e = detail::ScanCompositeBytes(exact, i, &cut_bytes);
        ASSERT_EQ(detail::ScanComposite(exact, i, &cut_blocks), e) << i << " in " << Shown(exact);
        ASSERT_EQ(cut_blocks, cut_bytes) << i << " in " << Shown(exact);
        detail::Windows fresh(exact);
        ASSERT_EQ(fresh.CompositeEnd(i, &cut_windows), e) << i << " in " << Shown(exact);
        ASSERT_EQ(cut_windows, cut_bytes) << i << " in " << Shown(exact);
      } else if (c == '"') {
        bool esc_bytes = false, esc_windows = false;
        const size_t e = detail::ScanString(exact, i, &esc_bytes);
        ASSERT_EQ(win.StringEnd(i, &esc_windows), e) << i << " in " << Shown(exact);
        ASSERT_EQ(esc_windows, esc_bytes) << i << " in " << Shown(exact);
      } else {
        ASSERT_EQ(win.ScalarEnd(i), detail::ScanScalar(exact, i)) << i << " in " << Shown(exact);
      }
    }
  }
}

// Text cut short or damaged anywhere: every answer still is the walk's (a missing member
// included), for paths with indexes too.
TEST(MemberWalk, DamagedDocumentsAgreeWithTheWalk) {
  DocMaker maker(20261216);
  static const char kBytes[] = "\"\\{}[],: x0\x01";
  for (int d = 0; d < 3000; ++d) {
    const std::string doc = maker.Doc();
    const std::string cut = doc.substr(0, static_cast<size_t>(maker.Pick(static_cast<int>(doc.size()) + 1)));
    std::string damaged = doc;
    damaged[static_cast<size_t>(maker.Pick(static_cast<int>(doc.size())))] = kBytes[maker.Pick(sizeof kBytes - 1)];
    for (int p = 0; p < 6; ++p) {
      const std::string path = p % 2 ? maker.Path() : maker.PathWithIndexes();
      ExpectSameAsWalk(doc, path);
      ExpectSameAsWalk(cut, path, true);
      ExpectSameAsWalk(damaged, path, true);
    }
  }
}

// The elements of the array at doc[open], read one by one with the byte scanners: their
// starts, or false when the text ends inside a string.
bool ElementsByBytes(std::string_view doc, size_t open, std::vector<size_t>* starts) {
  size_t i = open + 1;
  for (;;) {
    while (i < doc.size() && (doc[i] == ',' || detail::IsSpace(doc[i]))) ++i;
    if (i >= doc.size() || doc[i] == ']' || doc[i] == '}' || doc[i] == ':') return true;
    bool cut = false;
    size_t e;
    if (doc[i] == '{' || doc[i] == '[') {
      e = detail::ScanCompositeBytes(doc, i, &cut);
    } else {
      e = detail::ScanValue(doc, i, &cut);
    }
    if (cut) return false;
    starts->push_back(i);
    i = e;
  }
}

// Long arrays of objects and arrays (with scalars, strings, white space and damage among them):
// counts, indexes and mappings read them as the byte scanners do.
TEST(ArrayElements, LongArraysAgreeWithTheByteScan) {
  DocMaker maker(20261219);
  static const char kBytes[] = "\"\\{}[],: x0";
  for (int d = 0; d < 400; ++d) {
    std::string doc = R"({"p":1,"l":[)";
    const int n = 2 + maker.Pick(30);
    for (int k = 0; k < n; ++k) {
      if (k > 0) doc += maker.Pick(5) == 0 ? " ,\n " : ",";
      const int kind = maker.Pick(10);
      if (kind == 0) {
        doc += std::to_string(k);
      } else if (kind == 1) {
        doc += R"("s\"]")";
      } else {
        doc += maker.Doc();
      }
    }
    doc += "]}";
    if (d % 3 == 1) doc.resize(static_cast<size_t>(12 + maker.Pick(static_cast<int>(doc.size()) - 11)));
    if (d % 3 == 2)
      doc[static_cast<size_t>(12 + maker.Pick(static_cast<int>(doc.size()) - 12))] =
          kBytes[maker.Pick(sizeof kBytes - 1)];
    const std::string exact(doc.data(), doc.size());
    std::vector<size_t> starts;
    const bool whole = ElementsByBytes(exact, 11, &starts);
    const Result count = Get(exact, "l.#");
    ASSERT_EQ(count.Exists(), whole) << Shown(exact);
    if (whole) {
      ASSERT_EQ(count.Raw(), std::to_string(starts.size())) << Shown(exact);
    }
    for (size_t k : {size_t{0}, starts.size() / 2, starts.size() - 1, starts.size()}) {
      const std::string path = "l." + std::to_string(k);
      const Result r = Get(exact, path);
      const Result walked = detail::Eval(exact, path);
      ASSERT_EQ(r.Exists(), walked.Exists()) << path << " on " << Shown(exact);
      ASSERT_EQ(r.Raw().data(), walked.Raw().data()) << path << " on " << Shown(exact);
      if (k < starts.size() && walked.Exists()) {
        ASSERT_EQ(walked.Raw().data(), exact.data() + starts[k]) << path << " on " << Shown(exact);
      }
    }
  }
}

// A path led by the document's first key is first walked in the document's first block: a
// value running past that block (a number, a string with or without escapes, an object, an
// array), met at every offset, is read as on the whole text.
TEST(MemberWalk, FirstKeyValuesAcrossTheFirstBlock) {
  const char* const kValues[] = {"1234567890123456789", "\"abcdefghijklmnopqrstuvwxyz\"", "\"ab\\\"cd\\\\ef\\u00e9gh\"",
                                 R"({"c":{"d":[1,2,{"e":"x}"}]},"f":true})", R"([10,[20,30],{"c":40},"s]"])"};
  const char* const kPaths[] = {"a", "a.c", "a.c.d.2.e", "a.f", "a.1.1", "a.2.c", "a.3", "b", "a.x"};
  for (const char* value : kValues) {
    for (size_t pad = 0; pad < 70; ++pad) {
      // {"a":<value>,"p":"...","b":1} with the value starting `pad` bytes later each time.
      const std::string doc =
          std::string(R"({"a":)") + std::string(pad, ' ') + value + R"(,"p":")" + std::string(40, 'x') + R"(","b":1})";
      for (const char* path : kPaths) ExpectSameAsWalk(doc, path);
    }
  }
}

// The block code that reads runs of elements, with each instruction set the processor has,
// reports the elements and stops where the portable loop does: on long runs of small and
// larger elements (more than one batch), with damage, and with the caller stopping early.
// A number's text is taken as its own plain form only where writing its double gives it back.
TEST(PlainNumbers, ShortestFormsAreTheirOwnText) {
  for (std::string_view s : {"0.5", "-0.5", "12.25", "0.001", "123456789.012345", "0.000000000000000000001"}) {
    EXPECT_TRUE(detail::IsShortestPlain(s)) << s;
  }
  for (std::string_view s : {"", "-", "0.", ".5", "1.50", "01.5", "1.2e3", "-0.0", "1.2.3", "1234567890.1234567",
                             "0.0000000000000000000000001", "12", "+1.5"}) {
    EXPECT_FALSE(detail::IsShortestPlain(s)) << s;
  }
  // Decimals of 1 to 17 significant digits at every position of the point.
  std::mt19937_64 rng(11);
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s = rng() % 2 ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 17), zeros = static_cast<int>(rng() % 8);
    std::string d;
    for (int k = 0; k < digits; ++k) d.push_back(static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10)));
    const int point = static_cast<int>(rng() % (digits + 1));
    if (point == 0) {
      s += "0." + std::string(static_cast<size_t>(zeros), '0') + d;
    } else {
      s += d.substr(0, static_cast<size_t>(point)) + "." + d.substr(static_cast<size_t>(point));
    }
    if (!detail::IsShortestPlain(s)) continue;
    ++taken;
    bool ok;
    ASSERT_EQ(detail::FormatPlain(detail::ParseFloat(s, &ok)), s);
  }
  EXPECT_GT(taken, 50000);
}

TEST(ArrayElements, BlockCodesAgreeWithThePortableLoop) {
  DocMaker maker(20261220);
  static const char kBytes[] = "\"\\{}[],: x0";
  for (int d = 0; d < 300; ++d) {
    std::string doc = "[";
    const int n = d % 4 == 0 ? 64 * (1 + maker.Pick(3)) : 1 + maker.Pick(200);  // whole batches too
    for (int k = 0; k < n; ++k) {
      if (k > 0) doc += maker.Pick(7) == 0 ? " ,\n " : ",";
      const int kind = maker.Pick(6);
      if (kind == 0) {
        doc += maker.Doc();
      } else if (kind == 1) {
        doc += R"({"s":"a\"}\\","t":[1,{"u":"]"}]})";
      } else {
        doc += kind == 2 ? "[]" : "{\"k\":" + std::to_string(k) + "}";
      }
    }
    doc += "]";
    if (d % 3 == 1) doc.resize(static_cast<size_t>(1 + maker.Pick(static_cast<int>(doc.size()))));
    if (d % 3 == 2)
      doc[static_cast<size_t>(1 + maker.Pick(static_cast<int>(doc.size()) - 1))] =
          kBytes[maker.Pick(sizeof kBytes - 1)];
    const std::string exact(doc.data(), doc.size());
    if (exact.size() < 2 || (exact[1] != '{' && exact[1] != '[')) continue;
    // The elements seen and where each reading stopped, the caller stopping after `limit`.
    struct Seen {
      std::vector<std::pair<size_t, size_t>> elements;
      size_t at = 0;
      bool stopped = false;
    };
    auto seen_by = [&](size_t limit, auto&& read) {
      Seen s;
      s.at = read(&s.stopped, [&](size_t a, size_t e) {
        s.elements.emplace_back(a, e);
        return s.elements.size() < limit;
      });
      return s;
    };
    for (size_t limit : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
      const Seen want = seen_by(
          limit, [&](bool* stopped, auto&& fn) { return detail::CompositeElementsPortable(exact, 1, stopped, fn); });
      for (detail::BlockCode code : {detail::BlockCode::kAvx512, detail::BlockCode::kAvx2}) {
        if (detail::ElementScanner(code) == nullptr) continue;
        const Seen got = seen_by(
            limit, [&](bool* stopped, auto&& fn) { return detail::CompositeElements(exact, 1, stopped, fn, code); });
        ASSERT_EQ(got.elements, want.elements) << "limit " << limit << " on " << Shown(exact);
        ASSERT_EQ(got.at, want.at) << "limit " << limit << " on " << Shown(exact);
        ASSERT_EQ(got.stopped, want.stopped) << "limit " << limit << " on " << Shown(exact);
      }
    }
  }
}

}  // namespace
}  // namespace morvanta::jsonpath

namespace morvanta::jsonpath {
namespace {

// Several paths on one document answer as each path alone does: on valid, cut and damaged
// documents, with plain paths (one pass), paths with indexes and patterns (each alone) mixed.
TEST(GetMany, AnswersAsGetDoesForEachPath) {
  DocMaker maker(20261220);
  static const char kBytes[] = "\"\\{}[],: x0\x01";
  auto expect_same = [](const std::string& doc, const std::vector<std::string>& paths) {
    std::vector<std::string_view> views(paths.begin(), paths.end());
    // A valid document is also read as one the caller vouches for.
    for (const bool vouched : {false, true}) {
      if (vouched && !Valid(doc)) break;
      std::vector<Result> many(paths.size());
      GetMany(doc, views.data(), views.size(), many.data(), vouched);
      for (size_t k = 0; k < paths.size(); ++k) {
        const Result one = Get(doc, paths[k]);
        ASSERT_EQ(many[k].Exists(), one.Exists()) << paths[k] << " on " << doc;
        ASSERT_EQ(many[k].Raw(), one.Raw()) << paths[k] << " on " << doc;
        ASSERT_EQ(many[k].type(), one.type()) << paths[k] << " on " << doc;
        ASSERT_EQ(many[k].String(), one.String()) << paths[k] << " on " << doc;
      }
    }
  };
  for (int d = 0; d < 4000; ++d) {
    const std::string doc = maker.Doc();
    const std::string cut = doc.substr(0, static_cast<size_t>(maker.Pick(static_cast<int>(doc.size()) + 1)));
    std::string damaged = doc;
    damaged[static_cast<size_t>(maker.Pick(static_cast<int>(doc.size())))] = kBytes[maker.Pick(sizeof kBytes - 1)];
    std::vector<std::string> paths;
    const int n = 1 + maker.Pick(12);
    for (int p = 0; p < n; ++p) {
      const int k = maker.Pick(6);
      paths.push_back(k == 0 ? maker.PathWithIndexes() : k == 1 ? maker.PathWithPatterns() : maker.Path());
    }
    expect_same(doc, paths);
    expect_same(cut, paths);
    expect_same(damaged, paths);
    expect_same(" " + doc + " \n", paths);
    expect_same(doc + "x", paths);
  }
  // Fixed cases: a later member of the name leads on, duplicates keep the first, keys with
  // escapes, members after a large sibling, paths the pass does not read.
  const std::string big(300, 'x');
  const std::vector<std::pair<std::string, std::vector<std::string>>> kCases = {
      {R"({"a":{"x":1},"a":{"b":2},"b":3})", {"a.b", "a.x", "b", "a", "c", "a.b.c"}},
      {R"({"a":1,"a":2,"t":"s\"q","u":"\u00e9"})", {"a", "t", "u", "a.0"}},
      {R"({"a\u0062":1,"ab":2})", {"ab", "a"}},
      {R"({"p":")" + big + R"(","v":{"t1":1.5,"t2":[0,{"z":true}]},"t3":null})",
       {"v.t1", "v.t2.1.z", "t3", "p", "v.t2.5"}},
      {R"({"a":[{"b":1},{"b":2}],"c":{"d":{"e":{"f":"g"}}}})", {"a.#.b", "a.1.b", "c.d.e.f", "@this", "c.d|e", "..a"}},
      {R"([{"a":1}])", {"0.a", "a", "#"}},
      {R"({})", {"a", "b.c"}},
      {"", {"a"}},
      {R"({"a":1} {"a":2})", {"a"}},
  };
  for (const auto& [doc, paths] : kCases) expect_same(doc, paths);
}

}  // namespace
}  // namespace morvanta::jsonpath
