// The direct element encodings agree with decoding to natural values and encoding them,
// through either decoder (the JSON decoder, and the path query's natural value).
#include "dataservice/element_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "jsonpath/jsonpath.h"

namespace morvanta::dataservice {
namespace {

// The general road: each element's natural value, encoded.
std::vector<std::string> ViaParse(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::Parse(text);
  // The marker keeps a failed parse distinct from an empty list, which returns no texts.
  if (!v.ok() || !v->is_list()) return {"<no list>"};
  for (const auto& e : v->as_list()) out.push_back(*json::Marshal(e));
  return out;
}

// Like ViaParse, but through the path query, where the first of equal names counts. An element
// that cannot be encoded becomes its error text in angle brackets, so it shows up as a mismatch.
std::vector<std::string> ViaPath(std::string_view text) {
  std::vector<std::string> out;
  json::Value v = jsonpath::Parse(text).Value();
  if (!v.is_list()) return {"<no list>"};
  for (const auto& e : v.as_list()) {
    auto m = json::Marshal(e);
    out.push_back(m.ok() ? *m : "<" + m.error().Text() + ">");
  }
  return out;
}

// The encoder's answer as a list of texts; `buffer` may be reused between calls.
bool EncodeAll(ElementEncoder& enc, std::string_view text, ElementEncoder::Duplicates duplicates,
               std::vector<std::string>* out, EncodedElements* buffer = nullptr) {
  EncodedElements own;
  EncodedElements& elements = buffer ? *buffer : own;
  // A declined text leaves *out as it was, so callers must check the result before reading it.
  if (!enc.Encode(text, duplicates, &elements)) return false;
  out->clear();
  // Each element is copied into its own string, so the texts outlive the next Encode into the same
  // buffer.
  for (size_t i = 0; i < elements.size(); ++i) out->emplace_back(elements[i]);
  return true;
}

TEST(ElementEncoder, Cases) {
  const std::vector<std::string> plain = {
      "[]",
      " [ 1 , \"x\" , null , true , false , [ ] , { } ] ",
      R"([{"b":1,"a":2,"b":3},{"z":{"y":[1,{"d":1,"c":2}],"x":"<&>"}}])",
      R"([1.10, 1e3, 1E-7, -0, 0.1000000000000000055511151231257827, 123456789012345678, 9007199254740993, 1e21, -1.5e-300])",
      "[{\"设备\":\"电表\",\"v\":\"中\xe2\x80\xa8文\"}]",
      "[\"\xe2\x80\xa8 \xe2\x80\xa9\"]",
      R"([{"":1,"a":{"":2}},[[[]]]])",
      R"([{"sn":"d1","values":{"v0":0.5,"v1":1.25},"extra":"<x>"}])",
  };
  for (const auto& text : plain) {
    // A new encoder for each text keeps these cases independent; reuse is tested by
    // RandomDocumentsAgree.
    ElementEncoder enc;
    std::vector<std::string> got;
    // Each duplicate rule is paired with the decoder that follows it. For {"b":1,"a":2,"b":3},
    // kKeepLast must match ViaParse with b as 3, and kKeepFirst must match ViaPath with b as 1.
    ASSERT_TRUE(EncodeAll(enc, text, ElementEncoder::Duplicates::kKeepLast, &got)) << text;
    EXPECT_EQ(got, ViaParse(text)) << text;
    ASSERT_TRUE(EncodeAll(enc, text, ElementEncoder::Duplicates::kKeepFirst, &got)) << text;
    EXPECT_EQ(got, ViaPath(text)) << text;
  }
  // Declined: the general road decides.
  const std::vector<std::string> declined = {
      "{}",
      "1",
      "\"[1]\"",
      "",
      "[1",
      "[1]x",
      R"(["a\"b"])",
      R"(["\u0041"])",
      "[1e400]",
      "[-1e400]",
      "[\"\xff\"]",
      R"([{"a\/":1}])",
      "[" + std::string(300, '[') + std::string(300, ']') + "]",
  };
  // These cover texts that are not a list, are cut short or have trailing characters, strings or
  // names with escapes, numbers beyond the double range, invalid UTF-8, and 301 nested lists.
  for (const auto& text : declined) {
    ElementEncoder enc;
    std::vector<std::string> got;
    EXPECT_FALSE(EncodeAll(enc, text, ElementEncoder::Duplicates::kKeepLast, &got)) << text;
  }
}

// Random plain documents: keys from a small set (so that names repeat), numbers of every
// form, texts with HTML characters and non-ASCII letters.
class Gen {
 public:
  // mt19937 repeats its sequence for a given seed, so a failing document comes back on the next
  // run of the same build.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Past depth 3 only cases 0 to 3 can be picked, and these are scalars, which ends the recursion.
  // Starting at depth 0, a value therefore nests at most four containers.
  std::string Value(int depth) {
    switch (Pick(depth > 3 ? 4 : 6)) {
      case 0:
        return Number();
      case 1:
        return Text();
      case 2:
        return Pick(3) == 0 ? "null" : Pick(2) ? "true" : "false";
      case 3:
        return Number();
      case 4: {
        std::string s = "[";
        // n is drawn once, in the loop's initializer, giving 0 to 3 elements.
        for (int i = 0, n = Pick(4); i < n; ++i) s += (i ? "," : "") + Value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        // The spaces around colons and after commas make the raw text differ from a compact
        // encoding, so copying the input through would not pass. Names come from Text and may
        // repeat within an object.
        for (int i = 0, n = Pick(5); i < n; ++i) s += std::string(i ? ", " : "") + Text() + " : " + Value(depth + 1);
        return s + "}";
      }
    }
  }

 private:
  // Returns 0 to n - 1; n must be positive, since 0 would divide by zero.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string Number() {
    // Each form stays within the double range, including 1e308 and the subnormal -2.5e-320. Adding
    // one like 1e400 would make the encoder decline the document and break the ASSERT_TRUE in
    // RandomDocumentsAgree.
    static const char* const forms[] = {"0",
                                        "-0",
                                        "7",
                                        "-12",
                                        "1.5",
                                        "1.10",
                                        "2e3",
                                        "2E+3",
                                        "1e-7",
                                        "1e21",
                                        "0.000001",
                                        "0.0000001",
                                        "12.75",
                                        "-3.5",
                                        "0.30000000000000004",
                                        "123456789012.345",
                                        "123456789012345678901",
                                        "0.1",
                                        "3.0000000000000004",
                                        "1e308",
                                        "-2.5e-320",
                                        "9007199254740993",
                                        "100000000000000000000"};
    return forms[Pick(sizeof forms / sizeof forms[0])];
  }
  std::string Text() {
    // No part holds a quote, a backslash or a control character, because Text adds no escapes and
    // the encoder declines strings that have them.
    static const char* const parts[] = {
        "a", "b", "id", "<", "&", ">", "设备", "", " ", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "Z"};
    std::string s = "\"";
    for (int i = 0, n = Pick(3); i < n; ++i) s += parts[Pick(sizeof parts / sizeof parts[0])];
    return s + "\"";
  }
  std::mt19937 rng_;
};

TEST(ElementEncoder, RandomDocumentsAgree) {
  Gen gen(20240601);
  ElementEncoder enc;      // reused: frames carry over between calls
  EncodedElements buffer;  // and so does the answer's buffer
  for (int i = 0; i < 2000; ++i) {
    std::string text = "[";
    // Lists run from 0 to 4 elements as i cycles, so the empty list is covered too.
    for (int j = 0, n = i % 5; j < n; ++j) text += (j ? "," : "") + gen.Value(0);
    text += "]";
    std::vector<std::string> got;
    ASSERT_TRUE(EncodeAll(enc, text, ElementEncoder::Duplicates::kKeepLast, &got, &buffer)) << text;
    ASSERT_EQ(got, ViaParse(text)) << text;
    // Encodes the same text into the same buffer under the other rule, so anything left over from
    // the keep-last pass would show up here.
    ASSERT_TRUE(EncodeAll(enc, text, ElementEncoder::Duplicates::kKeepFirst, &got, &buffer)) << text;
    ASSERT_EQ(got, ViaPath(text)) << text;
  }
}

// An element of a plain answer read in place, for plain paths, wherever SameInEncoding
// says so: every reading of the value agrees with the one on the element's encoding (the
// first of equal names counting, or the last where the element's names are distinct).
TEST(ElementEncoder, PlainPathsReadInPlaceAsInTheEncoding) {
  // The names are built from Gen's parts so that they often hit: "ab" and "aZ" need two parts
  // joined, the dotted ones need nesting, and the numeric ones can index a list or name a member.
  const char* const paths[] = {"a", "b", "id", "Z", "ab", "aZ", "a.b", "b.a", "id.id", "a.0", "0", "b.1.a", "a.b.a"};
  Gen gen(20261218);
  ElementEncoder enc;
  EncodedElements all;
  std::string one, last;
  int same = 0, differ = 0, distinct = 0, repeated = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = "[";
    for (int j = 0, n = 1 + i % 4; j < n; ++j) text += (j ? "," : "") + gen.Value(0);
    text += "]";
    if (!ElementEncoder::Plain(text)) continue;
    // Plain is the promise that Encode will accept the text, so a refusal after it is a failure.
    ASSERT_TRUE(enc.Encode(text, ElementEncoder::Duplicates::kKeepFirst, &all)) << text;
    // Counts the elements ForEach visits, pairing each with the text at the same position in all.
    size_t k = 0;
    jsonpath::Parse(text).ForEach([&](const jsonpath::Result&, const jsonpath::Result& element) {
      enc.EncodeOne(element.Raw(), ElementEncoder::Duplicates::kKeepFirst, &one);
      // Encoding an element alone must give the same text as encoding it within its list.
      EXPECT_EQ(one, all[k++]) << text;
      enc.EncodeOne(element.Raw(), ElementEncoder::Duplicates::kKeepLast, &last);
      // With distinct names the two duplicate rules have nothing to choose between, so their texts
      // must match. The reverse is not asserted: {"a":1,"a":1} repeats a name yet encodes alike
      // under both.
      if (enc.DistinctNames(element.Raw())) {
        ++distinct;
        EXPECT_EQ(one, last) << text;
      } else {
        ++repeated;
      }
      for (const char* path : paths) {
        // One reading is taken from the element's raw text, the other from its keep-first
        // encoding, since the path query also takes the first of equal names.
        const jsonpath::Result here = jsonpath::Get(element.Raw(), path), there = jsonpath::Get(one, path);
        if (!ElementEncoder::SameInEncoding(here)) {
          ++differ;
          continue;
        }
        ++same;
        const std::string where = std::string(path) + " in " + std::string(element.Raw());
        EXPECT_EQ(here.Exists(), there.Exists()) << where;
        EXPECT_EQ(here.type(), there.type()) << where;
        EXPECT_EQ(here.String(), there.String()) << where;
        EXPECT_EQ(here.Int(), there.Int()) << where;
        EXPECT_EQ(json::Encode(here.Value()), json::Encode(there.Value())) << where;
        const double a = here.Float(), b = there.Float();
        // NaN is unequal to itself, so the second half accepts NaN on both sides.
        EXPECT_TRUE(a == b || (a != a && b != b)) << where;
        // Both start at 0, so the values can be compared even when neither call stores one.
        int64_t ia = 0, ib = 0;
        EXPECT_EQ(here.IntInRange(&ia), there.IntInRange(&ib)) << where;
        EXPECT_EQ(ia, ib) << where;
      }
      return true;
    });
    EXPECT_EQ(k, all.size()) << text;
  }
  // These floors stop the test from passing without comparing anything, for instance if
  // SameInEncoding refused each reading. The loop builds 7500 elements, 750 rounds of 1 + 2 + 3 +
  // 4, which gives at most 97500 readings over the 13 paths.
  EXPECT_GT(same, 10000);
  EXPECT_GT(differ, 300);
  EXPECT_GT(distinct, 1000);
  EXPECT_GT(repeated, 100);
}

TEST(ElementEncoder, DistinctNames) {
  ElementEncoder enc;
  // Names are compared within one object only, so "a" may recur in a nested object or a sibling
  // element. A shared beginning, as in "ab" and "a", is not a repeat.
  for (std::string_view e : {R"({"a":1,"b":{"a":2,"c":[{"a":3},{"a":4}]}})", "[1,{},[]]", "7", R"({"设备":1,"设":2})",
                             R"({ "ab" : 1 , "a" : 2 })"}) {
    EXPECT_TRUE(enc.DistinctNames(e)) << e;
  }
  // One repeat at any depth is enough, even with other names between the two.
  for (std::string_view e : {R"({"a":1,"a":2})", R"({"x":{"b":1,"c":2,"b":3}})", R"([{"a":1},{"a":1,"a":1}])",
                             R"({"设备":1,"b":0,"设备":2})", R"({"x":[1,{"y":{"z":0,"z":1}}]})"}) {
    EXPECT_FALSE(enc.DistinctNames(e)) << e;
  }
}

TEST(ElementEncoder, PlainKinds) {
  // A plain path is made of dot-separated parts holding ASCII letters, digits, underscores or
  // hyphens.
  for (std::string_view p : {"a", "values.v1", "a-b_c.D9", "0", "a.0.b"})
    EXPECT_TRUE(ElementEncoder::PlainPath(p)) << p;
  // Refused are empty parts, query characters, escapes, spaces and non-ASCII names.
  for (std::string_view p : {"", ".a", "a.", "a..b", "a.#", "a*", "a?", "@this", "a|b", "a\\.b", "设备", "a b"}) {
    EXPECT_FALSE(ElementEncoder::PlainPath(p)) << p;
  }
  // Answers the encoder declines: escapes, invalid UTF-8, numbers past the double range,
  // values nested deeper than 256 containers.
  EXPECT_TRUE(ElementEncoder::Plain(" [1, {\"a\": [2.5e10, \"<x>\"]}, 1e-400]"));
  // 1e400 is refused here while 1e-400 is accepted above: a number too small for a double does not
  // count as out of range.
  for (std::string_view t : {"{}", "[\"a\\n\"]", "[\"\xff\"]", "[1e400]", "[-1e309]", "[1,]"}) {
    EXPECT_FALSE(ElementEncoder::Plain(t)) << t;
  }
  // Exactly 256 lists around a number is the deepest accepted text; one more pair of brackets
  // makes 257 and is declined.
  const std::string deep = std::string(256, '[') + "1" + std::string(256, ']');
  EXPECT_TRUE(ElementEncoder::Plain(deep));
  EXPECT_FALSE(ElementEncoder::Plain("[" + deep + "]"));
  // 1 + 255 opening brackets again make 256 levels, this time with an empty list innermost, which
  // counts as a level like the others.
  EXPECT_TRUE(ElementEncoder::Plain("[" + std::string(255, '[') + std::string(256, ']')));
}

}  // namespace
}  // namespace morvanta::dataservice
