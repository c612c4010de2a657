// Expected texts in these tables were produced by a reference implementation (Go's
// encoding/json with the same record shapes) and are pasted here.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace morvanta::json {
namespace {

// Checks that JSON text, natural values (Value) and C++ records convert into one another with the
// expected texts and errors. Each record publishes a kJsonFields tuple that ties JSON keys to
// members, or supplies its own ToJson and FromJson hooks; Unmarshal, FromValue, Marshal and
// CopyByJson are then run against these records. A large table drives one wide record through
// three decoding routes, and smaller tests cover merging into existing data, raw text, type names,
// error payloads, hooks, inheritance and key folding. Tests share no mutable state, so they can
// run in any order.
struct TagValue {
  // Optional, so an unset bound is written as null and stays distinct from a bound of 0.
  std::optional<double> minValue;
  std::optional<double> maxValue;
  // Error texts use this name in two forms. When the record itself is the wrong target it appears
  // whole, as in "of type main.Tag"; when it is the struct holding a bad field, the part before
  // the dot is dropped, as in "TagValue.tag.tagValue.minValue".
  static constexpr const char* kJsonName = "main.TagValue";
  // The order of entries here is the order of keys in the output, so moving one changes the
  // expected texts.
  static constexpr auto kJsonFields =
      std::make_tuple(Field("minValue", &TagValue::minValue), Field("maxValue", &TagValue::maxValue));
};

// Small record used in four roles: a plain member, a list element and an optional member of All,
// and the base of WarnTag. A change to its fields therefore shows up in nearly every expected text
// that encodes a whole record.
struct Tag {
  // Tests brace-initialise this record by position, as in Tag{"a", "n", {}, {}, {}}, so the
  // declaration order of the members matters as well as the order in kJsonFields.
  std::string id;
  std::string name;
  // An optional record inside a record. When it already holds a value, decoding an object fills
  // that value in place: with minValue at 1, the input {"maxValue":2} leaves both bounds set.
  std::optional<TagValue> tagValue;
  // Keeps 0 apart from unset: 0 is written as 0 and an empty optional as null.
  std::optional<int32_t> fixed;
  std::optional<double> mod;
  static constexpr const char* kJsonName = "main.Tag";
  // WarnTag splices this tuple in front of its own field, so an entry added here also becomes a
  // key of WarnTag.
  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &Tag::id), Field("name", &Tag::name), Field("tagValue", &Tag::tagValue),
                      Field("fixed", &Tag::fixed), Field("mod", &Tag::mod));
};

// Every member kind. Lists and maps are written as null when empty, as unset ones are.
struct All {
  bool b = false;
  // The narrow integer members exist for the range checks. -128 is accepted here, while -129 is
  // refused with an error that quotes the number and says int8 rather than some wider type.
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  // Needs exact 64-bit parsing when decoded straight from text: 1234567890123456789 survives.
  // Through a natural value the number passes through a double and comes back as
  // 1234567890123456800.
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  // A minus sign is refused even for zero, so -0 is an error here while the signed i64 takes it as
  // 0.
  uint64_t u64 = 0;
  // Written with the shortest digits that identify a float, so 1.1 comes back as 1.1 and not as
  // its longer double expansion. 1e39 is too large for a float and is an error; 3.4028235e38 still
  // fits.
  float f32 = 0;
  // Overflow and underflow differ: 1e400 is an error, while 1e-400 quietly becomes 0.
  double f64 = 0;
  std::string s;
  // Contrast with s above: unset, this one is written as null, while the plain string is written
  // as "". Type errors name it "string", with no hint that it is optional.
  std::optional<std::string> os;
  std::vector<std::string> l;
  std::vector<int32_t> li;
  // Keys are written in sorted order whatever the input order, so {"b":2,"a":1} is expected back
  // as {"a":1,"b":2}. A bad element is reported with the element type int64, a wrong container
  // with map[string]int64.
  std::map<std::string, int64_t> m;
  // Takes whatever JSON value arrives. Numbers in it are held as float64, which is why 1e400 fails
  // here although the member accepts every kind of value.
  Value any;
  // Travels as base64 text: bytes 1, 2, 3 are written as "AQID". An array of numbers is accepted
  // on input too, with each element range-checked as uint8, so [1,300] fails on 300; the output is
  // base64 either way.
  std::vector<uint8_t> bytes;
  RawMessage raw;
  Tag tag;
  std::vector<Tag> tags;
  // Error texts call its type main.Tag, just as for the plain member, so the optional wrapper
  // doesn't show in messages.
  std::optional<Tag> otag;
  // Accepts an object or null. An array is refused with the type name map[string]interface {},
  // which differs from the any member, where an array is fine.
  Map ma;
  // From here on, the members whose names start with omit carry kOmitEmpty: their key vanishes
  // from the output when they are empty, which is why the text expected for {} has none of them.
  std::string omit;
  int64_t omitI = 0;
  std::vector<std::string> omitL;
  // Presence decides whether this is written, not content. The input {} gives an engaged optional
  // holding a zero Tag, and the expected output then lists that Tag with all its keys.
  std::optional<Tag> omitP;
  // Counts as empty only when null. The values 0 and false are real values here and are written,
  // unlike omitI, which drops its 0.
  Value omitA;
  // This member and name2 use the keys "name" and "Name", which differ only in case. An exact
  // match wins; otherwise the first folded match in field order is taken, so "NAME" and "nAme"
  // both land here and never in name2.
  std::string name1;
  std::string name2;

  static constexpr const char* kJsonName = "main.All";
  // Flags settle how an empty member is written: kNullIfEmpty gives null, kOmitEmpty drops the
  // key. The optional members, any and raw need no flag to be written as null when unset. As
  // "name" is listed before "Name", it is the one that receives keys matching neither exactly;
  // swapping the two would break the folding rows of the table.
  static constexpr auto kJsonFields = std::make_tuple(
      Field("b", &All::b), Field("i8", &All::i8), Field("i16", &All::i16), Field("i32", &All::i32),
      Field("i64", &All::i64), Field("u8", &All::u8), Field("u16", &All::u16), Field("u32", &All::u32),
      Field("u64", &All::u64), Field("f32", &All::f32), Field("f64", &All::f64), Field("s", &All::s),
      Field("os", &All::os), Field("l", &All::l, kNullIfEmpty), Field("li", &All::li, kNullIfEmpty),
      Field("m", &All::m, kNullIfEmpty), Field("any", &All::any), Field("bytes", &All::bytes, kNullIfEmpty),
      Field("raw", &All::raw), Field("tag", &All::tag), Field("tags", &All::tags, kNullIfEmpty),
      Field("otag", &All::otag), Field("ma", &All::ma, kNullIfEmpty), Field("omit", &All::omit, kOmitEmpty),
      Field("omitI", &All::omitI, kOmitEmpty), Field("omitL", &All::omitL, kOmitEmpty),
      Field("omitP", &All::omitP, kOmitEmpty), Field("omitA", &All::omitA, kOmitEmpty), Field("name", &All::name1),
      Field("Name", &All::name2));
};

// Folds a decode result into one string, so that success and failure can share one expected
// column. A decode error takes precedence, which means that whatever was partly stored in the
// record isn't compared in that case; tests that care about partial results look at the members
// directly.
std::string Outcome(const All& a, const Error& err) {
  if (err) return "ERR " + err.Text();
  auto text = Marshal(a);
  // A separate prefix for encoding failures keeps them from matching a row that expects a decoding
  // error.
  return text.ok() ? *text : "MERR " + text.error().Text();
}

// One row of the table. The two expected columns differ where a natural value loses detail of the
// source text: {"i32":1e2} is an error when decoded directly, since 1e2 is not written as an
// integer, but gives 100 through a value, where the number is written out afresh.
struct RecordCase {
  // May be malformed JSON or contain bytes that are not UTF-8, such as \377; it is also printed
  // with a failed check to identify the row.
  std::string in;
  std::string direct;  // Unmarshal into a zero record, then Marshal (or the error)
  std::string via;     // the same through a natural value (SKIP when the text is invalid)
};

// Rows with two different columns deserve care when editing. Through a natural value, a number is
// a double rendered again in its shortest form before the integer is read: -9223372036854775808
// becomes -9223372036854776000, which no longer fits int64, and 9007199254740993 becomes
// 9007199254740992. The first type error is the one reported, in text order when direct but in
// sorted key order through a value, hence tag against i32 for the same input. A syntax error
// outranks an earlier type error, and unknown keys are ignored.
const RecordCase kRecordCases[] = {
    {"{}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"null",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"b\":true,\"i8\":-128,\"i16\":32767,\"i32\":-2147483648,\"i64\":-9223372036854775808,\"u8\":255,\"u16\":65535,"
     "\"u32\":4294967295,\"u64\":18446744073709551615,\"f32\":1.1,\"f64\":0.1,\"s\":\"x<y\",\"os\":\"o\",\"l\":[\"a\","
     "\"b\"],\"li\":[1,-2],\"m\":{\"b\":2,\"a\":1},\"any\":{\"z\":[1,\"2\",null]},\"bytes\":\"AQID\",\"raw\":  [ 1 ,  "
     "{\"a\" : \"<\"} ] "
     ",\"tag\":{\"id\":\"t\",\"fixed\":3},\"tags\":[{\"id\":\"a\"},null,{\"name\":\"n\"}],\"otag\":{\"mod\":1.5},"
     "\"ma\":{\"k\":true},\"omit\":\"o\",\"omitI\":1,\"omitL\":[\"x\"],\"omitP\":{},\"omitA\":0,\"name\":\"n1\","
     "\"Name\":\"n2\"}",
     "{\"b\":true,\"i8\":-128,\"i16\":32767,\"i32\":-2147483648,\"i64\":-9223372036854775808,\"u8\":255,\"u16\":65535,"
     "\"u32\":4294967295,\"u64\":18446744073709551615,\"f32\":1.1,\"f64\":0.1,\"s\":\"x\\u003cy\",\"os\":\"o\",\"l\":["
     "\"a\",\"b\"],\"li\":[1,-2],\"m\":{\"a\":1,\"b\":2},\"any\":{\"z\":[1,\"2\",null]},\"bytes\":\"AQID\",\"raw\":[1,{"
     "\"a\":\"\\u003c\"}],\"tag\":{\"id\":\"t\",\"name\":\"\",\"tagValue\":null,\"fixed\":3,\"mod\":null},\"tags\":[{"
     "\"id\":\"a\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},{\"id\":\"\",\"name\":\"\","
     "\"tagValue\":null,\"fixed\":null,\"mod\":null},{\"id\":\"\",\"name\":\"n\",\"tagValue\":null,\"fixed\":null,"
     "\"mod\":null}],\"otag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":1.5},\"ma\":{\"k\":"
     "true},\"omit\":\"o\",\"omitI\":1,\"omitL\":[\"x\"],\"omitP\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,"
     "\"fixed\":null,\"mod\":null},\"omitA\":0,\"name\":\"n1\",\"Name\":\"n2\"}",
     "ERR json: cannot unmarshal number -9223372036854776000 into Go struct field All.i64 of type int64"},
    {"{\"B\":true,\"I32\":5,\"S\":\"x\",\"TAG\":{\"ID\":\"i\",\"FiXeD\":1},\"unknown\":{\"deep\":[1,2,{\"x\":null}]},"
     "\"NAME\":\"upper\"}",
     "{\"b\":true,\"i8\":0,\"i16\":0,\"i32\":5,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"x\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"i\",\"name\":\"\",\"tagValue\":null,\"fixed\":1,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"upper\",\"Name\":\"\"}",
     "{\"b\":true,\"i8\":0,\"i16\":0,\"i32\":5,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"x\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"i\",\"name\":\"\",\"tagValue\":null,\"fixed\":1,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"upper\",\"Name\":\"\"}"},
    {"{\"Name\":\"exact\",\"name\":\"exact-lower\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"exact-lower\",\"Name\":\"exact\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"exact-lower\",\"Name\":\"exact\"}"},
    {"{\"NAME\":\"folded\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"folded\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"folded\",\"Name\":\"\"}"},
    {"{\"nAme\":\"folded\",\"Name\":\"exact\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"folded\",\"Name\":\"exact\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"folded\",\"Name\":\"exact\"}"},
    {"{\"b\":\"true\"}", "ERR json: cannot unmarshal string into Go struct field All.b of type bool",
     "ERR json: cannot unmarshal string into Go struct field All.b of type bool"},
    {"{\"i32\":\"5\"}", "ERR json: cannot unmarshal string into Go struct field All.i32 of type int32",
     "ERR json: cannot unmarshal string into Go struct field All.i32 of type int32"},
    {"{\"i32\":true}", "ERR json: cannot unmarshal bool into Go struct field All.i32 of type int32",
     "ERR json: cannot unmarshal bool into Go struct field All.i32 of type int32"},
    {"{\"i32\":[1]}", "ERR json: cannot unmarshal array into Go struct field All.i32 of type int32",
     "ERR json: cannot unmarshal array into Go struct field All.i32 of type int32"},
    {"{\"i32\":{}}", "ERR json: cannot unmarshal object into Go struct field All.i32 of type int32",
     "ERR json: cannot unmarshal object into Go struct field All.i32 of type int32"},
    {"{\"i32\":1.5}", "ERR json: cannot unmarshal number 1.5 into Go struct field All.i32 of type int32",
     "ERR json: cannot unmarshal number 1.5 into Go struct field All.i32 of type int32"},
    {"{\"i32\":1e2}", "ERR json: cannot unmarshal number 1e2 into Go struct field All.i32 of type int32",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":100,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"i32\":1.0}", "ERR json: cannot unmarshal number 1.0 into Go struct field All.i32 of type int32",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":1,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"i32\":2147483648}", "ERR json: cannot unmarshal number 2147483648 into Go struct field All.i32 of type int32",
     "ERR json: cannot unmarshal number 2147483648 into Go struct field All.i32 of type int32"},
    {"{\"i8\":-129}", "ERR json: cannot unmarshal number -129 into Go struct field All.i8 of type int8",
     "ERR json: cannot unmarshal number -129 into Go struct field All.i8 of type int8"},
    {"{\"i64\":9223372036854775808}",
     "ERR json: cannot unmarshal number 9223372036854775808 into Go struct field All.i64 of type int64",
     "ERR json: cannot unmarshal number 9223372036854776000 into Go struct field All.i64 of type int64"},
    {"{\"i64\":-0}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"u8\":256}", "ERR json: cannot unmarshal number 256 into Go struct field All.u8 of type uint8",
     "ERR json: cannot unmarshal number 256 into Go struct field All.u8 of type uint8"},
    {"{\"u8\":-1}", "ERR json: cannot unmarshal number -1 into Go struct field All.u8 of type uint8",
     "ERR json: cannot unmarshal number -1 into Go struct field All.u8 of type uint8"},
    {"{\"u32\":-1}", "ERR json: cannot unmarshal number -1 into Go struct field All.u32 of type uint32",
     "ERR json: cannot unmarshal number -1 into Go struct field All.u32 of type uint32"},
    {"{\"u32\":1.5}", "ERR json: cannot unmarshal number 1.5 into Go struct field All.u32 of type uint32",
     "ERR json: cannot unmarshal number 1.5 into Go struct field All.u32 of type uint32"},
    {"{\"u64\":-0}", "ERR json: cannot unmarshal number -0 into Go struct field All.u64 of type uint64",
     "ERR json: cannot unmarshal number -0 into Go struct field All.u64 of type uint64"},
    {"{\"u64\":18446744073709551616}",
     "ERR json: cannot unmarshal number 18446744073709551616 into Go struct field All.u64 of type uint64",
     "ERR json: cannot unmarshal number 18446744073709552000 into Go struct field All.u64 of type uint64"},
    {"{\"u16\":1e3}", "ERR json: cannot unmarshal number 1e3 into Go struct field All.u16 of type uint16",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":1000,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":"
     "0,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"f32\":1e39}", "ERR json: cannot unmarshal number 1e39 into Go struct field All.f32 of type float32",
     "ERR json: cannot unmarshal number 1e+39 into Go struct field All.f32 of type float32"},
    {"{\"f32\":3.4028235e38}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":3.4028235e+38,"
     "\"f64\":0,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,"
     "\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,"
     "\"ma\":null,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":3.4028235e+38,"
     "\"f64\":0,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,"
     "\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,"
     "\"ma\":null,\"name\":\"\",\"Name\":\"\"}"},
    {"{\"f64\":1e400}", "ERR json: cannot unmarshal number 1e400 into Go struct field All.f64 of type float64", "SKIP"},
    {"{\"f64\":1e-400}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"f64\":\"1\"}", "ERR json: cannot unmarshal string into Go struct field All.f64 of type float64",
     "ERR json: cannot unmarshal string into Go struct field All.f64 of type float64"},
    {"{\"s\":1}", "ERR json: cannot unmarshal number into Go struct field All.s of type string",
     "ERR json: cannot unmarshal number into Go struct field All.s of type string"},
    {"{\"s\":true}", "ERR json: cannot unmarshal bool into Go struct field All.s of type string",
     "ERR json: cannot unmarshal bool into Go struct field All.s of type string"},
    {"{\"s\":null,\"i32\":null,\"b\":null,\"f64\":null,\"tag\":null}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"os\":null}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"os\":1}", "ERR json: cannot unmarshal number into Go struct field All.os of type string",
     "ERR json: cannot unmarshal number into Go struct field All.os of type string"},
    {"{\"l\":\"x\"}", "ERR json: cannot unmarshal string into Go struct field All.l of type []string",
     "ERR json: cannot unmarshal string into Go struct field All.l of type []string"},
    {"{\"l\":[1,\"a\"]}", "ERR json: cannot unmarshal number into Go struct field All.l of type string",
     "ERR json: cannot unmarshal number into Go struct field All.l of type string"},
    {"{\"l\":{}}", "ERR json: cannot unmarshal object into Go struct field All.l of type []string",
     "ERR json: cannot unmarshal object into Go struct field All.l of type []string"},
    {"{\"li\":[\"a\"]}", "ERR json: cannot unmarshal string into Go struct field All.li of type int32",
     "ERR json: cannot unmarshal string into Go struct field All.li of type int32"},
    {"{\"m\":{\"a\":\"x\"}}", "ERR json: cannot unmarshal string into Go struct field All.m of type int64",
     "ERR json: cannot unmarshal string into Go struct field All.m of type int64"},
    {"{\"m\":[1]}", "ERR json: cannot unmarshal array into Go struct field All.m of type map[string]int64",
     "ERR json: cannot unmarshal array into Go struct field All.m of type map[string]int64"},
    {"{\"m\":{\"a\":1.5}}", "ERR json: cannot unmarshal number 1.5 into Go struct field All.m of type int64",
     "ERR json: cannot unmarshal number 1.5 into Go struct field All.m of type int64"},
    {"{\"any\":1e400}", "ERR json: cannot unmarshal number 1e400 into Go struct field All.any of type float64", "SKIP"},
    {"{\"ma\":{\"x\":[1e400]}}", "ERR json: cannot unmarshal number 1e400 into Go struct field All.ma of type float64",
     "SKIP"},
    {"{\"ma\":[]}", "ERR json: cannot unmarshal array into Go struct field All.ma of type map[string]interface {}",
     "ERR json: cannot unmarshal array into Go struct field All.ma of type map[string]interface {}"},
    {"{\"bytes\":\"abc\"}", "ERR illegal base64 data at input byte 0", "ERR illegal base64 data at input byte 0"},
    {"{\"bytes\":\"AQI=\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":\"AQI=\",\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":\"AQI=\",\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"bytes\":[1,2,3]}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":\"AQID\",\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":\"AQID\",\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"bytes\":[1,300]}", "ERR json: cannot unmarshal number 300 into Go struct field All.bytes of type uint8",
     "ERR json: cannot unmarshal number 300 into Go struct field All.bytes of type uint8"},
    {"{\"bytes\":5}", "ERR json: cannot unmarshal number into Go struct field All.bytes of type []uint8",
     "ERR json: cannot unmarshal number into Go struct field All.bytes of type []uint8"},
    {"{\"raw\":null}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"raw\":\"a\\u00e9\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":\"a\\u00e9\","
     "\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,"
     "\"ma\":null,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":\"a\303\251\","
     "\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,"
     "\"ma\":null,\"name\":\"\",\"Name\":\"\"}"},
    {"{\"raw\":1e400}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":1e400,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "SKIP"},
    {"{\"tag\":\"x\"}", "ERR json: cannot unmarshal string into Go struct field All.tag of type main.Tag",
     "ERR json: cannot unmarshal string into Go struct field All.tag of type main.Tag"},
    {"{\"tag\":{\"fixed\":\"x\"}}",
     "ERR json: cannot unmarshal string into Go struct field Tag.tag.fixed of type int32",
     "ERR json: cannot unmarshal string into Go struct field Tag.tag.fixed of type int32"},
    {"{\"tag\":{\"tagValue\":{\"minValue\":\"x\"}}}",
     "ERR json: cannot unmarshal string into Go struct field TagValue.tag.tagValue.minValue of type float64",
     "ERR json: cannot unmarshal string into Go struct field TagValue.tag.tagValue.minValue of type float64"},
    {"{\"tags\":[{\"tagValue\":{\"minValue\":\"x\"}}]}",
     "ERR json: cannot unmarshal string into Go struct field TagValue.tags.tagValue.minValue of type float64",
     "ERR json: cannot unmarshal string into Go struct field TagValue.tags.tagValue.minValue of type float64"},
    {"{\"tags\":{\"id\":\"x\"}}", "ERR json: cannot unmarshal object into Go struct field All.tags of type []main.Tag",
     "ERR json: cannot unmarshal object into Go struct field All.tags of type []main.Tag"},
    {"{\"otag\":5}", "ERR json: cannot unmarshal number into Go struct field All.otag of type main.Tag",
     "ERR json: cannot unmarshal number into Go struct field All.otag of type main.Tag"},
    {"{\"otag\":{\"fixed\":1.5}}",
     "ERR json: cannot unmarshal number 1.5 into Go struct field Tag.otag.fixed of type int32",
     "ERR json: cannot unmarshal number 1.5 into Go struct field Tag.otag.fixed of type int32"},
    {"{\"otag\":null}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"i32\":\"x\",\"u8\":-1,\"s\":\"still decoded\",\"tag\":{\"fixed\":\"y\"}}",
     "ERR json: cannot unmarshal string into Go struct field All.i32 of type int32",
     "ERR json: cannot unmarshal string into Go struct field All.i32 of type int32"},
    {"{\"tag\":{\"fixed\":\"y\"},\"i32\":\"x\"}",
     "ERR json: cannot unmarshal string into Go struct field Tag.tag.fixed of type int32",
     "ERR json: cannot unmarshal string into Go struct field All.i32 of type int32"},
    {"{\"i32\":\"x\",}", "ERR invalid character '}' looking for beginning of object key string", "SKIP"},
    {"{\"i32\":5", "ERR unexpected end of JSON input", "SKIP"},
    {"[]", "ERR json: cannot unmarshal array into Go value of type main.All",
     "ERR json: cannot unmarshal array into Go value of type main.All"},
    {"\"x\"", "ERR json: cannot unmarshal string into Go value of type main.All",
     "ERR json: cannot unmarshal string into Go value of type main.All"},
    {"5", "ERR json: cannot unmarshal number into Go value of type main.All",
     "ERR json: cannot unmarshal number into Go value of type main.All"},
    {"{\"s\":\"\\ud800x\\u00e9\\ud83d\\ude00\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\357\277\275x\303\251\360\237\230\200\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,"
     "\"bytes\":null,\"raw\":null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},"
     "\"tags\":null,\"otag\":null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\357\277\275x\303\251\360\237\230\200\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,"
     "\"bytes\":null,\"raw\":null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},"
     "\"tags\":null,\"otag\":null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}"},
    {"{\"s\":\"a\377b\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"a\357\277\275b\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,"
     "\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,"
     "\"ma\":null,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"a\357\277\275b\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,"
     "\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,"
     "\"ma\":null,\"name\":\"\",\"Name\":\"\"}"},
    {"{\"s\377\":1}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"omit\":\"\",\"omitI\":0,\"omitL\":null,\"omitP\":null,\"omitA\":null}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"name\":\"\",\"Name\":\"\"}"},
    {"{\"omitA\":false}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"omitA\":false,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":0,"
     "\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":null,\"tag\":{"
     "\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":null,\"ma\":null,"
     "\"omitA\":false,\"name\":\"\",\"Name\":\"\"}"},
    {"{\"i64\":1234567890123456789}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":1234567890123456789,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,"
     "\"f32\":0,\"f64\":0,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":"
     "null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":"
     "null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":1234567890123456800,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,"
     "\"f32\":0,\"f64\":0,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":"
     "null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":"
     "null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}"},
    {"{\"f64\":123456789012345678}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":"
     "123456789012345680,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":"
     "null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":"
     "null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,\"f64\":"
     "123456789012345680,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":"
     "null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":"
     "null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}"},
    {"{\"u64\":9007199254740993}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":9007199254740993,"
     "\"f32\":0,\"f64\":0,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":"
     "null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":"
     "null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}",
     "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":9007199254740992,"
     "\"f32\":0,\"f64\":0,\"s\":\"\",\"os\":null,\"l\":null,\"li\":null,\"m\":null,\"any\":null,\"bytes\":null,\"raw\":"
     "null,\"tag\":{\"id\":\"\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null},\"tags\":null,\"otag\":"
     "null,\"ma\":null,\"name\":\"\",\"Name\":\"\"}"},
};

// Runs every row through up to three routes: text to record, text to natural value to record, and
// natural value to record by CopyByJson. Each route gets its own fresh record, since decoding
// merges into what is already there and leftovers would spoil the comparison.
TEST(RecordTest, DecodeEncodeTable) {
  for (const auto& c : kRecordCases) {
    All a;
    // The error isn't asserted, because for many rows it is the expected result; Outcome turns it
    // into text for the comparison.
    Error err = Unmarshal(c.in, &a);
    EXPECT_EQ(Outcome(a, err), c.direct) << c.in;
    // Skips both remaining routes. These rows can't become a natural value at all: the text is
    // malformed, or it holds a number such as 1e400 that overflows a double. {"raw":1e400} is one
    // of them although its direct route succeeds.
    if (c.via == "SKIP") continue;
    auto v = Parse(c.in);
    // A fatal check, because the lines below dereference v. It ends the whole table at the first
    // such row, whereas the EXPECT checks let the later rows run.
    ASSERT_TRUE(v.ok()) << c.in;
    All b;
    Error verr = FromValue(*v, &b);
    EXPECT_EQ(Outcome(b, verr), c.via) << "from value: " << c.in;
    All d;
    // Takes the natural value as the source, so it is encoded to text and decoded again. That text
    // carries the numbers as the double renders them, so the outcome has to agree with the via
    // column and not with the direct one.
    Error cerr = CopyByJson(&d, &v.value());
    // Reuses the via column instead of having a fourth one. The rfind call at position 0 is a
    // starts-with test; for an expected error, substr(4) cuts off "ERR " and the wrapper's own
    // prefix goes in between, so "ERR json: cannot ..." is compared as "ERR unable to unmarshal
    // into dst: json: cannot ...". Successful rows are compared unchanged.
    EXPECT_EQ(cerr ? "ERR " + cerr.Text() : Outcome(d, cerr),
              c.via.rfind("ERR ", 0) == 0 ? "ERR unable to unmarshal into dst: " + c.via.substr(4) : c.via)
        << "copy: " << c.in;
  }
}

// Shows that decoding updates a filled target rather than starting from zero, with a different
// rule for each kind: records and optionals merge field by field, maps gain keys, lists take the
// new length but reuse their elements, and natural values are replaced.
TEST(RecordTest, DecodesIntoExistingValues) {
  All a;
  a.s = "keep";
  // Shrinks from three elements to the one in the input; "y" and "z" must not linger behind "q".
  a.l = {"x", "y", "z"};
  // The key "old" survives next to the decoded "new", as an object adds to a map instead of
  // replacing it.
  a.m = {{"old", 1}};
  // The first element is reused: the input sets its id to "c" but doesn't mention a name, so "n"
  // remains. The second element is dropped because the input list has one.
  a.tags = {Tag{"a", "n", {}, {}, {}}, Tag{"b", "", {}, {}, {}}};
  a.tag.id = "t";
  // Reset by the explicit null in the input, while id, which the input leaves out, keeps "t".
  a.tag.fixed = 7;
  // Tests merging two levels down: the input gives maxValue alone, so the result has minValue 1
  // from here and maxValue 2 from the text.
  a.tag.tagValue = TagValue{1.0, {}};
  // The object already held is decoded into and not replaced by a new one, so the name "pointed"
  // stays while id becomes "i".
  a.otag = Tag{"", "pointed", {}, {}, {}};
  // Unlike the typed map m, an object held in a natural value is not merged: the result has "new"
  // and no "old".
  a.any = Map{{"old", 1}};
  Error err = Unmarshal(
      R"({"l":["q"],"m":{"new":2},"tags":[{"id":"c"}],"tag":{"fixed":null,"tagValue":{"maxValue":2}},"otag":{"id":"i"},"any":{"new":2}})",
      &a);
  // Comparing by Outcome checks the error as well, since a failure would yield text starting with
  // "ERR". Members that the input doesn't mention, such as s with "keep", must come out as they
  // were set.
  EXPECT_EQ(Outcome(a, err),
            "{\"b\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":0,\"u8\":0,\"u16\":0,\"u32\":0,\"u64\":0,\"f32\":0,"
            "\"f64\":0,\"s\":\"keep\",\"os\":null,\"l\":[\"q\"],\"li\":null,\"m\":{\"new\":2,\"old\":1},\"any\":{"
            "\"new\":2},\"bytes\":null,\"raw\":null,\"tag\":{\"id\":\"t\",\"name\":\"\",\"tagValue\":{\"minValue\":1,"
            "\"maxValue\":2},\"fixed\":null,\"mod\":null},\"tags\":[{\"id\":\"c\",\"name\":\"n\",\"tagValue\":null,"
            "\"fixed\":null,\"mod\":null}],\"otag\":{\"id\":\"i\",\"name\":\"pointed\",\"tagValue\":null,\"fixed\":"
            "null,\"mod\":null},\"ma\":null,\"name\":\"\",\"Name\":\"\"}");

  // null clears lists and maps; an empty list empties.
  All b;
  b.l = {"x"};
  b.m = {{"old", 1}};
  // One zero Tag is enough here, as the check is about the list's length after the empty array is
  // decoded.
  b.tags = {Tag{}};
  ASSERT_TRUE(Unmarshal(R"({"l":null,"m":null,"tags":[]})", &b).ok());
  EXPECT_TRUE(b.l.empty());
  EXPECT_TRUE(b.m.empty());
  EXPECT_TRUE(b.tags.empty());
}

// Separates three inputs that are easy to confuse: a key that is absent, a key set to null, and a
// key set to 0.
TEST(RecordTest, AbsentAndNullOptional) {
  Tag t;
  t.fixed = 3;
  t.mod = 1.5;
  t.name = "n";
  ASSERT_TRUE(Unmarshal(R"({"fixed":null,"name":null})", &t).ok());
  EXPECT_FALSE(t.fixed.has_value());  // null resets an optional member
  EXPECT_EQ(t.name, "n");             // and leaves a plain one alone
  EXPECT_EQ(t.mod, 1.5);              // absent: unchanged
  // Zero must engage the optional that the null just emptied; treating 0 as unset would fail the
  // next check.
  ASSERT_TRUE(Unmarshal(R"({"fixed":0})", &t).ok());
  ASSERT_TRUE(t.fixed.has_value());
  EXPECT_EQ(*t.fixed, 0);
  // Covers both decodes at once: name and mod still hold what was set by hand, and fixed is
  // written as 0 and not as null.
  EXPECT_EQ(*Marshal(t), R"({"id":"","name":"n","tagValue":null,"fixed":0,"mod":1.5})");
}

// Puts a raw member beside an optional raw member because null means something different for each:
// the plain one stores the text "null", the optional one becomes empty.
struct Holder {
  RawMessage raw;
  std::optional<RawMessage> opt;
  static constexpr const char* kJsonName = "main.Holder";
  static constexpr auto kJsonFields = std::make_tuple(Field("raw", &Holder::raw), Field("opt", &Holder::opt));
};

TEST(RecordTest, RawMessageKeepsBytes) {
  Holder h;
  // Has white space both around and inside the array, and a line break within it, to show where
  // the kept text starts and ends.
  ASSERT_TRUE(Unmarshal("{\"raw\" :  [ 1 ,\n {\"a\" : \"\\u00e9<\"} ]  , \"opt\": null}", &h).ok());
  EXPECT_EQ(h.raw.text, "[ 1 ,\n {\"a\" : \"\\u00e9<\"} ]");
  EXPECT_FALSE(h.opt.has_value());
  EXPECT_EQ(*Marshal(h), R"({"raw":[1,{"a":"\u00e9\u003c"}],"opt":null})");
  // Swaps the roles: null now goes to the plain member, and the optional one gets a number too
  // large for a double, which is kept because raw text isn't converted.
  ASSERT_TRUE(Unmarshal(R"({"raw":null,"opt":1e400})", &h).ok());
  EXPECT_EQ(h.raw.text, "null");
  EXPECT_EQ(h.opt->text, "1e400");
  // Text assigned by hand has not been through the decoder, so Marshal has to check it. Invalid
  // text must yield an error rather than end up in the output.
  h.raw.text = "{bad";
  EXPECT_EQ(Marshal(h).error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' looking for beginning of "
            "object key string");
}

// Record whose fields override the type name shown in error texts. The C++ members are int64_t,
// and without GoType the messages would say int64.
struct ResultRecord {
  int64_t code = 0;
  std::vector<int64_t> codes;
  // Error texts follow this name and not the C++ one, so a bad code field is reported as
  // GrpcResult.code.
  static constexpr const char* kJsonName = "entity.GrpcResult";
  // The override is a full type name for the field as a whole, so the list has to spell out
  // "[]int". It doesn't reach the elements, which are still reported as int64.
  static constexpr auto kJsonFields = std::make_tuple(Field("code", &ResultRecord::code).GoType("int"),
                                                      Field("codes", &ResultRecord::codes).GoType("[]int"));
};

TEST(RecordTest, TypeNameOverride) {
  ResultRecord r;
  // A quoted number isn't converted: "200" is a string, and an integer member refuses it.
  EXPECT_EQ(Unmarshal(R"({"code":"200"})", &r).Text(),
            "json: cannot unmarshal string into Go struct field GrpcResult.code of type int");
  EXPECT_EQ(Unmarshal(R"({"codes":{}})", &r).Text(),
            "json: cannot unmarshal object into Go struct field GrpcResult.codes of type []int");
  // Elements are named by their own type.
  EXPECT_EQ(Unmarshal(R"({"codes":["x"]})", &r).Text(),
            "json: cannot unmarshal string into Go struct field GrpcResult.codes of type int64");
}

// Targets that aren't records, such as lists, maps and natural values, can be decoded and encoded
// directly. With no field to name, their errors say "Go value" in place of "Go struct field".
TEST(RecordTest, TopLevelValues) {
  std::vector<int32_t> v;
  EXPECT_EQ(Unmarshal("[1,\"x\",3]", &v).Text(), "json: cannot unmarshal string into Go value of type int32");
  // A type error doesn't stop decoding: the bad element is left at zero, and the 3 after it is
  // still stored although the call returns an error.
  EXPECT_EQ(v, (std::vector<int32_t>{1, 0, 3}));
  std::map<std::string, Tag> m;
  // The field path starts at the record, so the map key "a" is not part of it and the text says
  // Tag.fixed.
  EXPECT_EQ(Unmarshal(R"({"a":{"fixed":true}})", &m).Text(),
            "json: cannot unmarshal bool into Go struct field Tag.fixed of type int32");
  Value any;
  ASSERT_TRUE(Unmarshal(R"({"a":[1,2]})", &any).ok());
  EXPECT_EQ(Encode(any), R"({"a":[1,2]})");
  EXPECT_EQ(Unmarshal("[1e999]", &any).Text(), "json: cannot unmarshal number 1e999 into Go value of type float64");
  EXPECT_EQ(*Marshal(std::vector<std::optional<double>>{1.5, std::nullopt}), "[1.5,null]");
  // Keys come out sorted, "a" before "b". Without the kNullIfEmpty flag an empty byte list is
  // written as "", while the single byte 0xff gives the base64 text "/w==".
  EXPECT_EQ(*Marshal(std::map<std::string, std::vector<uint8_t>>{{"b", {0xff}}, {"a", {}}}), R"({"a":"","b":"/w=="})");
  // The cast gives the null pointer a type from which the target can be deduced. A null target is
  // reported as an error and not dereferenced.
  EXPECT_EQ(Unmarshal("[1]", static_cast<std::vector<int>*>(nullptr)).Text(), "json: Unmarshal(nil)");
}

// Looks at the typed data inside an Error instead of its text, for callers that react to the kind
// of failure.
TEST(RecordTest, ErrorPayloads) {
  All a;
  Error err = Unmarshal(R"({"tags":[{"fixed":"x"}]})", &a);
  // As yields a null pointer when the error holds another type, so the result is checked before
  // its members are read.
  const auto* te = As<UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->value, "string");
  EXPECT_EQ(te->type, "int32");
  // The innermost record is named, in its short form without "main.", although decoding began at
  // All.
  EXPECT_EQ(te->record, "Tag");
  // The path runs from the outermost record and leaves out the list index: an error in
  // tags[0].fixed reads "tags.fixed".
  EXPECT_EQ(te->field, "tags.fixed");
  err = Unmarshal(R"({"tags":[}})", &a);
  const auto* se = As<SyntaxError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(err.Text(), "invalid character '}' looking for beginning of value");
  // Counts bytes up to and including the offending one: the text {"tags":[ is 9 bytes long, and
  // the "}" after it is the tenth.
  EXPECT_EQ(se->offset, 10);
  // A number out of range is well-formed JSON, so Parse reports it as a type error and not as a
  // SyntaxError.
  err = Parse("[1e999]").error();
  ASSERT_NE(As<UnmarshalTypeError>(err), nullptr);
  // Empty, as no record is involved when parsing into a natural value.
  EXPECT_EQ(As<UnmarshalTypeError>(err)->field, "");
}

// JSON has no notation for NaN, so encoding returns an error instead of writing something a parser
// would reject.
TEST(RecordTest, NonFiniteMemberFails) {
  Tag t;
  t.mod = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Marshal(t).error().Text(), "json: unsupported value: NaN");
}

// Hand-written encoding and decoding.
struct Point {
  double x = 0;
  double y = 0;
  // This type has no kJsonFields; the two hooks below define its JSON form, an array of two
  // numbers instead of an object with keys.
  static constexpr const char* kJsonName = "geo.Point";
  // Writes [x,y]. The commas come from the writer, so the hook just states the values, and each
  // BeginArray needs its matching EndArray.
  void ToJson(Writer& w) const {
    w.BeginArray();
    w.Double(x);
    w.Double(y);
    w.EndArray();
  }
  // Works on a parsed natural value rather than on text, so the numbers are already doubles. Both
  // elements are checked before either is stored, so a refused input leaves x and y as they were.
  Error FromJson(const Value& v) {
    // The order of these tests matters: the value must be known to be a list before as_list is
    // used, and to have two elements before they are indexed. {"x":1} fails on the first test.
    if (!v.is_list() || v.as_list().size() != 2 || !v.as_list()[0].is_number() || !v.as_list()[1].is_number()) {
      return Error::New("point: want [x, y]");
    }
    x = v.as_list()[0].as_number();
    y = v.as_list()[1].as_number();
    // A default-constructed Error means success, which is why callers can test it as a condition.
    return Error();
  }
};

// Field-table record holding a list of hook-based elements, to show that the two styles combine:
// the generic code handles the list and calls the hooks for each Point.
struct Shape {
  std::string name;
  std::vector<Point> points;
  static constexpr const char* kJsonName = "geo.Shape";
  static constexpr auto kJsonFields = std::make_tuple(Field("name", &Shape::name), Field("points", &Shape::points));
};

TEST(RecordTest, HandWrittenHooks) {
  Shape s;
  ASSERT_TRUE(Unmarshal(R"({"name":"tri","points":[[0,0],[1,0.5],[0,1]]})", &s).ok());
  // Fatal, because the next line indexes into the list.
  ASSERT_EQ(s.points.size(), 3u);
  EXPECT_EQ(s.points[1].y, 0.5);
  EXPECT_EQ(*Marshal(s), R"({"name":"tri","points":[[0,0],[1,0.5],[0,1]]})");
  // A hook's error stops decoding and is returned as it is, ahead of type errors.
  Shape t;
  // Both kinds of failure occur here. The 5 for name is a type error, which is remembered while
  // decoding goes on; then {"x":1} makes the hook fail, and that error is returned without the
  // usual "json:" text or field path.
  EXPECT_EQ(Unmarshal(R"({"name":5,"points":[[0,0],{"x":1}],"later":1})", &t).Text(), "point: want [x, y]");
  // Builds {"points":[[2,3]]} by hand: the inner Value is the single point, and List wraps it as
  // the list of points. FromValue must reach the hook too, with no text involved.
  Value v = Map{{"points", List{Value(List{2, 3})}}};
  Shape u;
  ASSERT_TRUE(FromValue(v, &u).ok());
  EXPECT_EQ(u.points[0].x, 2);
}

// A record extending another lists the base's members first.
struct WarnTag : Tag {
  // Natural value, so the JSON type may vary: the test below encodes the number 1.5 and decodes
  // the list [1].
  Value value;
  // Hides the name inherited from Tag, so an error in an inherited field is reported as
  // WarnTag.fixed and not as Tag.fixed.
  static constexpr const char* kJsonName = "entity.WarnTag";
  // The inherited entries hold pointers to members of Tag, which also work on a WarnTag because it
  // derives from Tag. Putting the base tuple first is what makes "value" the last key in the
  // output.
  static constexpr auto kJsonFields =
      std::tuple_cat(Tag::kJsonFields, std::make_tuple(Field("value", &WarnTag::value)));
};

TEST(RecordTest, DerivedRecord) {
  WarnTag w;
  w.id = "t1";
  w.fixed = 2;
  w.value = 1.5;
  EXPECT_EQ(*Marshal(w), R"({"id":"t1","name":"","tagValue":null,"fixed":2,"mod":null,"value":1.5})");
  // Combines three things in one input: the key "ID" must fold to the inherited id, fixed must
  // fail with its type error, and the other two members must be filled in despite that.
  WarnTag back;
  ASSERT_TRUE(Unmarshal(R"({"ID":"x","value":[1],"fixed":"y"})", &back).Text() ==
              "json: cannot unmarshal string into Go struct field WarnTag.fixed of type int32");
  EXPECT_EQ(back.id, "x");
  // The list is stored although the call as a whole returned an error.
  EXPECT_EQ(Encode(back.value), "[1]");
}

// Serves purely as a source for copying. It has no kJsonName, which matters in the texts of
// decoding errors, and this record is encoded but not decoded.
struct Src {
  std::string id;
  double value = 0;
  static constexpr auto kJsonFields = std::make_tuple(Field("id", &Src::id), Field("value", &Src::value));
};

// Differs from Src on purpose: the key is "ID" where Src writes "id", so the copy depends on case
// folding, and value is an integer where Src has a double.
struct Dst {
  std::string id;
  int32_t value = 0;
  static constexpr const char* kJsonName = "main.Dst";
  static constexpr auto kJsonFields = std::make_tuple(Field("ID", &Dst::id), Field("value", &Dst::value));
};

// Copies between unrelated record types by encoding one and decoding the text into the other.
// Failures carry a prefix that tells which half went wrong.
TEST(RecordTest, CopyByJson) {
  // The double 2 is written as 2, without a fraction, so it can be read as an int32.
  Src src{"x", 2};
  Dst dst;
  ASSERT_TRUE(CopyByJson(&dst, &src).ok());
  EXPECT_EQ(dst.id, "x");
  EXPECT_EQ(dst.value, 2);
  // Now the text is 1.5, which the source can encode but an int32 can't take, so the error comes
  // from the decoding half.
  src.value = 1.5;
  EXPECT_EQ(
      CopyByJson(&dst, &src).Text(),
      "unable to unmarshal into dst: json: cannot unmarshal number 1.5 into Go struct field Dst.value of type int32");
  // Infinity has no JSON form, so this time the encoding half fails and dst isn't reached.
  src.value = std::numeric_limits<double>::infinity();
  EXPECT_EQ(CopyByJson(&dst, &src).Text(), "unable to marshal src: json: unsupported value: +Inf");
  // Null pointers on either side are reported as errors. The casts are needed so that the record
  // types can still be deduced.
  EXPECT_EQ(CopyByJson(static_cast<Dst*>(nullptr), &src).Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, static_cast<const Src*>(nullptr)).Text(), "src cannot be nil");
  // Between natural values and records.
  Value v;
  // Uses dst after the failed copies above; the value 2 in the result shows that none of them
  // disturbed what the first copy stored.
  ASSERT_TRUE(CopyByJson(&v, &dst).ok());
  EXPECT_EQ(Encode(v), R"({"ID":"x","value":2})");
}

// Tests the key comparison directly. Matching goes beyond ASCII: letters outside it fold as well,
// and some fold to an ASCII letter of a different byte length, so neither a byte-by-byte
// comparison nor a length check up front would do.
TEST(RecordTest, CaseFolding) {
  EXPECT_TRUE(detail::EqualFold("tagValue", "TAGVALUE"));
  // The sign is three bytes in UTF-8 against one for "k", yet the words are equal. A \x escape
  // takes in every hex digit that follows, so the letter after it must not be one of a to f; "i"
  // here and "t" in the next line are fine.
  EXPECT_TRUE(detail::EqualFold("kind", "\xe2\x84\xaaind"));  // Kelvin sign
  EXPECT_TRUE(detail::EqualFold("status", "\xc5\xbftatus"));  // long s
  // Two-byte letters in both strings, with the ASCII "t" between them folding in the same pass.
  EXPECT_TRUE(detail::EqualFold("\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"));
  // Cyrillic letters, where the lead byte can change with case too: the last letter is d1 8f in
  // lower case and d0 af in upper case.
  EXPECT_TRUE(detail::EqualFold("\xd0\xb8\xd0\xbc\xd1\x8f", "\xd0\x98\xd0\x9c\xd0\xaf"));
  // A matching prefix isn't enough; both strings must end together.
  EXPECT_FALSE(detail::EqualFold("id", "i"));
  // Punctuation has no case, so different marks stay different.
  EXPECT_FALSE(detail::EqualFold("a_b", "a-b"));
  // This is U+212B, the code point right after the Kelvin sign. It folds to a letter other than
  // "k", so a range that is one too wide would be caught here.
  EXPECT_FALSE(detail::EqualFold("k", "\xe2\x84\xab"));
}

}  // namespace
}  // namespace morvanta::json
