/*
 * Runs loosely typed maps through Decode into plain structs and compares the filled fields, the
 * exact error texts and what Dump prints. Rec and Inner describe themselves through ConfigFields,
 * and both directions work from that description, so a field must be listed there to be read or
 * printed. Decode returns an Error that is true on failure, hence the ASSERT_FALSE around calls
 * that should succeed. The tables of cases start each row with a fresh Rec so that no value leaks
 * from one row to the next.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/decode.h"

namespace morvanta::config {
namespace {

using namespace std::chrono_literals;

struct Inner {
  Duration RequestTime{0};
  int64_t Retry = 0;
  // The first name is what Dump prints; the second is the input key, which error texts also use,
  // joined to the outer key as in 'health.retry'.
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("RequestTime", "requestTime", &Inner::RequestTime),
                           Field("Retry", "retry", &Inner::Retry));
  }
};

struct Rec {
  std::string Name;
  int64_t Port = 0;
  // Small and Narrow are narrower than the 64-bit input numbers, so they can show range errors: -1
  // does not fit Small and 2^40 does not fit Narrow.
  uint32_t Small = 0;
  int32_t Narrow = 0;
  bool On = false;
  double Ratio = 0;
  Duration Wait{0};
  std::vector<std::string> Brokers;
  // An optional tells "not given" from zero: an unset AutoCommit is dumped as <nil>, while an
  // input of 0 decodes to false.
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  std::string Password;
  // No test passes this key, so the initial text shows that Decode leaves fields without input as
  // they were.
  std::string Untouched = "keep";
  Inner Health;
  static constexpr auto ConfigFields() {
    return std::make_tuple(
        Field("Name", "name", &Rec::Name), Field("Port", "port", &Rec::Port), Field("Small", "small", &Rec::Small),
        Field("Narrow", "narrow", &Rec::Narrow), Field("On", "on", &Rec::On), Field("Ratio", "ratio", &Rec::Ratio),
        Field("Wait", "wait", &Rec::Wait), Field("Brokers", "brokers", &Rec::Brokers),
        Field("Partition", "partition", &Rec::Partition), Field("AutoCommit", "autoCommit", &Rec::AutoCommit),
        Field("Password", "password", &Rec::Password, kSecret), Field("Untouched", "untouched", &Rec::Untouched),
        Field("Health", "health", &Rec::Health));
  }
};

TEST(Decode, LooseTypingFillsFieldsFromOtherKinds) {
  Rec r;
  // Nearly every value has another kind than its field. "0x10" is read with its base prefix as 16,
  // the comma splits "a:1,b:2" into two list entries, and AUTOCOMMIT finds autoCommit despite its
  // letter case.
  Value::Map in{{"name", 123},          {"port", "10"},
                {"small", "0x10"},      {"on", "true"},
                {"ratio", "1.5"},       {"wait", "2"},
                {"brokers", "a:1,b:2"}, {"partition", "3"},
                {"AUTOCOMMIT", 0},      {"health", Value::Map{{"requestTime", "10s"}, {"retry", 2.9}}}};
  ASSERT_FALSE(Decode(in, &r));
  EXPECT_EQ(r.Name, "123");
  EXPECT_EQ(r.Port, 10);
  EXPECT_EQ(r.Small, 16u);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Ratio, 1.5);
  EXPECT_EQ(r.Wait, 2ns);  // a bare number counts nanoseconds
  EXPECT_EQ(r.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(r.Partition, 3);
  EXPECT_EQ(r.AutoCommit, false);
  EXPECT_EQ(r.Untouched, "keep");
  EXPECT_EQ(r.Health.RequestTime, 10s);
  // 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(r.Health.Retry, 2);
}

TEST(Decode, ScalarTextForms) {
  // Booleans become "1" and "0", not "true" and "false", and 1e21 is written out in full without
  // an exponent.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {{Value(true), "1"},
               {Value(false), "0"},
               {Value(int64_t{-7}), "-7"},
               {Value(1.5), "1.5"},
               {Value(1e21), "1000000000000000000000"},
               {Value("x"), "x"}};
  for (const auto& c : cases) {
    Rec r;
    ASSERT_FALSE(Decode(Value::Map{{"name", c.in}}, &r));
    EXPECT_EQ(r.Name, c.want);
  }
}

TEST(Decode, DurationFromIntegerAndText) {
  // Units in a text add up: "1h15m" is 60 + 15 = 75 minutes.
  struct Case {
    Value in;
    Duration want;
  } cases[] = {{Value(2), 2ns}, {Value("600s"), 600s}, {Value("5m"), 5min}, {Value("1h15m"), 75min}};
  for (const auto& c : cases) {
    Rec r;
    ASSERT_FALSE(Decode(Value::Map{{"wait", c.in}}, &r)) << c.in.String();
    EXPECT_EQ(r.Wait, c.want);
  }
}

TEST(Decode, EmptyTextsAndLists) {
  Rec r;
  // Filled beforehand so that the empty text is seen to clear the list and not merely to leave it
  // alone.
  r.Brokers = {"old"};
  // Empty text counts as the zero value of the field; for a number or a bool it is no parse error.
  ASSERT_FALSE(Decode(Value::Map{{"port", ""}, {"on", ""}, {"brokers", ""}}, &r));
  EXPECT_EQ(r.Port, 0);
  EXPECT_FALSE(r.On);
  EXPECT_TRUE(r.Brokers.empty());
  ASSERT_FALSE(Decode(Value::Map{{"brokers", "single"}}, &r));
  EXPECT_EQ(r.Brokers, std::vector<std::string>{"single"});
  // List entries are converted one by one, so the number 9092 arrives as text.
  ASSERT_FALSE(Decode(Value::Map{{"brokers", Value::List{Value("x"), Value(9092)}}}, &r));
  EXPECT_EQ(r.Brokers, (std::vector<std::string>{"x", "9092"}));
}

TEST(Decode, FaultsAreReportedWithTheKey) {
  // Whole texts are compared, including the count in the first line. Decoding goes on after a
  // fault: the row with two bad keys reports both, health before port although Rec declares Port
  // first.
  struct Case {
    Value::Map in;
    std::string text;
  } cases[] = {
      {{{"port", "abc"}},
       "1 error(s) decoding:\n\n* cannot parse 'port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{{"on", "yes"}},
       "1 error(s) decoding:\n\n* cannot parse 'on' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{{"wait", "10x"}},
       "1 error(s) decoding:\n\n* error decoding 'wait': time: unknown unit \"x\" in duration \"10x\""},
      {{{"small", -1}}, "1 error(s) decoding:\n\n* cannot parse 'small', -1 overflows uint"},
      {{{"narrow", int64_t{1} << 40}}, "1 error(s) decoding:\n\n* 'narrow' value 1099511627776 overflows int32"},
      {{{"name", Value::Map{}}},
       "1 error(s) decoding:\n\n* 'name' expected type 'string', got unconvertible type "
       "'map[string]interface {}', value: 'map[]'"},
      {{{"health", "x"}, {"port", "p"}},
       "2 error(s) decoding:\n\n* 'health' expected a map, got 'string'\n"
       "* cannot parse 'port' as int: strconv.ParseInt: parsing \"p\": invalid syntax"},
      {{{"health", Value::Map{{"retry", "r"}}}},
       "1 error(s) decoding:\n\n* cannot parse 'health.retry' as int: strconv.ParseInt: parsing \"r\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = Decode(c.in, &r);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(Decode, StrictModeConvertsOnlyBetweenNumbers) {
  Rec r;
  // With false, numbers still convert among themselves (3.0 to 3, 2 to 2.0), but the text "30"
  // below is refused for an integer field.
  ASSERT_FALSE(Decode(Value::Map{{"port", 3.0}, {"ratio", 2}}, &r, DecodeOptions{false}));
  EXPECT_EQ(r.Port, 3);
  EXPECT_EQ(r.Ratio, 2);
  Error err = Decode(Value::Map{{"port", "30"}}, &r, DecodeOptions{false});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "1 error(s) decoding:\n\n* 'port' expected type 'int64', got unconvertible type 'string', value: '30'");
}

TEST(Dump, PrintsFieldNamesAndMasksSecrets) {
  Rec r;
  r.Name = "n";
  r.Password = "kormel";
  r.Wait = 600s;
  r.Brokers = {"a", "b"};
  r.Partition = 2;
  r.Health.RequestTime = 10s;
  std::string d = Dump(r);
  EXPECT_EQ(d,
            "{Name:n Port:0 Small:0 Narrow:0 On:false Ratio:0 Wait:10m0s Brokers:[a b] Partition:2 "
            "AutoCommit:<nil> Password:****** Untouched:keep Health:{RequestTime:10s Retry:0}}");
  EXPECT_EQ(d.find("kormel"), std::string::npos);
  // An empty secret prints as blank, not as asterisks, so a dump still shows that none is set.
  r.Password.clear();
  EXPECT_NE(Dump(r).find("Password: "), std::string::npos);
}

}  // namespace
}  // namespace morvanta::config
