/*
 * Compares Sprintf and Errorf output with the text Go's fmt gives for the same format and
 * arguments. Two tables cover verbs, flags, widths, precisions and the %!verb(...) texts that
 * report misuse inside the result instead of failing. Later tests look at what a plain text
 * comparison cannot show: whether %w links the cause, how %+v adds a recorded stack, and how user
 * types, enums, C strings and chrono durations are turned into arguments.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"

namespace morvanta {
namespace {

// One table row. got is computed while the table is being built, so a crash in any row happens
// before the first comparison. format only labels a failure and has to be kept in step with the
// call by hand.
struct Case {
  std::string got;
  const char* want;
  const char* format;
};

// Expected texts are Go's fmt output for the same format and arguments.
TEST(Sprintf, MatchesGo) {
  // Some rows turn on fine points. 2.675 prints as 2.67 because the nearest double lies just below
  // it, and 2.5 with %.0f gives 2 because exact ties go to even. For %s, width and precision count
  // characters, so %.2s keeps two whole Chinese characters; for %x, precision counts input bytes,
  // so %.1x of "abc" is 61. Padding applies to the value inside an error text, as in %!d(string=
  // x). A bad * width is reported as %!(BADWIDTH) and the verb then takes the next argument.
  // Unused arguments are listed after %!(EXTRA.
  const Case cases[] = {
      {Sprintf("plain text"), "plain text", "plain text"},
      {Sprintf("100%%"), "100%", "100%%"},
      {Sprintf("%d", 42), "42", "%d"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042", "%5d|%-5d|%05d"},
      {Sprintf("%+d % d", 5, 5), "+5  5", "%+d % d"},
      {Sprintf("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101", "%x %X %#x %o %#o %b"},
      {Sprintf("%x", -255), "-ff", "%x"},
      {Sprintf("%.3d|%6.3d|%-06d", 7, -7, 3), "007|  -007|3     ", "%.3d|%6.3d|%-06d"},
      {Sprintf("%.0d|%3.0d|", 0, 0), "|   |", "%.0d|%3.0d|"},
      {Sprintf("%08d|%+08d", -42, 42), "-0000042|+0000042", "%08d|%+08d"},
      {Sprintf("%d %v", INT64_MIN, 4294967295u), "-9223372036854775808 4294967295", "%d %v"},
      {Sprintf("%v %d", uint8_t(200), uint8_t(7)), "200 7", "%v %d"},
      {Sprintf("%c%c %q %U %#U", 65, char32_t(20013), char32_t(120), 128512, char32_t(20013)),
       "A中 'x' U+1F600 U+4E2D '中'", "%c%c %q %U %#U"},
      {Sprintf("%q", 10), "'\\n'", "%q"},
      {Sprintf("%s|%10s|%-10s|%.2s|%q", std::string("hi"), std::string("hi"), std::string("hi"), std::string("中文字"),
               std::string("a\"b\n\x01"
                           "中")),
       "hi|        hi|hi        |中文|\"a\\\"b\\n\\x01中\"", "%s|%10s|%-10s|%.2s|%q"},
      {Sprintf("%x % x %#x %X", std::string("hi"), std::string("hi"), std::string("hi"), std::string("hi")),
       "6869 68 69 0x6869 6869", "%x % x %#x %X"},
      {Sprintf("%+q %#q %#q", std::string("中"), std::string("abc"), std::string("a`b")), "\"\\u4e2d\" `abc` \"a`b\"",
       "%+q %#q %#q"},
      {Sprintf("%05s|%-05s|%5.1q", std::string("ab"), std::string("ab"), std::string("xyz")), "000ab|ab   |  \"x\"",
       "%05s|%-05s|%5.1q"},
      {Sprintf("%t %v %5t", true, false, true), "true false  true", "%t %v %5t"},
      {Sprintf("%v %v %v %v %v %v", double(1.5), double(100), double(1e6), double(123456), double(1234567),
               double(0.0001)),
       "1.5 100 1e+06 123456 1.234567e+06 0.0001", "%v %v %v %v %v %v"},
      {Sprintf("%v %v %v %v", double(0.00001), double(1e21), double(1e20), double(3.14159265358979)),
       "1e-05 1e+21 1e+20 3.14159265358979", "%v %v %v %v"},
      {Sprintf("%v %v %v", double(0), -0.0, float(0.1)), "0 -0 0.1", "%v %v %v"},
      {Sprintf("%f %.2f %.0f %8.3f %-8.2f| %+.1f %08.2f", double(3.14159), double(2.675), double(2.5), double(3.14159),
               double(1.005), double(1.25), double(-3.5)),
       "3.141590 2.67 2    3.142 1.00    | +1.2 -0003.50", "%f %.2f %.0f %8.3f %-8.2f| %+.1f %08.2f"},
      {Sprintf("%e %E %.2e %g %G %.3g %.10g", double(123456.789), double(0.000123), double(1e100), double(1e-7),
               double(2.5e30), double(123456), double(1.0 / 3)),
       "1.234568e+05 1.230000E-04 1.00e+100 1e-07 2.5E+30 1.23e+05 0.3333333333", "%e %E %.2e %g %G %.3g %.10g"},
      {Sprintf("%g %g %.2g %#g %#.3g %#v", double(100000), double(1000000), double(0.000012345), double(1.0),
               double(2.0), double(1.0)),
       "100000 1e+06 1.2e-05 1.00000 2.00 1", "%g %g %.2g %#g %#.3g %#v"},
      {Sprintf("%v %v %f %5.1f %+v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), double(1.5)),
       "+Inf -Inf NaN   NaN 1.5", "%v %v %f %5.1f %+v"},
      {Sprintf("%d"), "%!d(MISSING)", "%d"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)", "%d %s"},
      {Sprintf("%d", std::string("x")), "%!d(string=x)", "%d"},
      {Sprintf("%s", 5), "%!s(int=5)", "%s"},
      {Sprintf("%5d", std::string("x")), "%!d(string=    x)", "%5d"},
      {Sprintf("%d", double(1.5)), "%!d(float64=1.5)", "%d"},
      {Sprintf("%s", true), "%!s(bool=true)", "%s"},
      {Sprintf("a", 1, std::string("x")), "a%!(EXTRA int=1, string=x)", "a"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)", "%d"},
      {Sprintf("%v|%s|%d", Error(), Error(), Error()), "<nil>|%!s(<nil>)|%!d(<nil>)", "%v|%s|%d"},
      {Sprintf("%v|%s|%q|%10v|%x", Error::New("boom"), Error::New("boom"), Error::New("boom"), Error::New("boom"),
               Error::New("ab")),
       "boom|boom|\"boom\"|      boom|6162", "%v|%s|%q|%10v|%x"},
      {Sprintf("%d", Error::New("boom")), "&{%!d(string=boom)}", "%d"},
      {Sprintf("%w", Error::New("boom")), "%!w(*errors.errorString=&{boom})", "%w"},
      {Sprintf("%v %v", std::vector<std::string>{"a", "b", "c"}, std::vector<int>{1, 2, 3}), "[a b c] [1 2 3]",
       "%v %v"},
      {Sprintf("%q %3d %v", std::vector<std::string>{"a", "b"}, std::vector<int>{1, 2}, std::vector<std::string>{}),
       "[\"a\" \"b\"] [  1   2] []", "%q %3d %v"},
      {Sprintf("%v %d", std::map<std::string, int>{{"b", 2}, {"a", 1}}, std::map<int, std::string>{{2, "x"}, {1, "y"}}),
       "map[a:1 b:2] map[1:%!d(string=y) 2:%!d(string=x)]", "%v %d"},
      {Sprintf("%v %s %x %d", std::vector<uint8_t>{104, 105}, std::vector<uint8_t>{104, 105},
               std::vector<uint8_t>{104, 105}, std::vector<uint8_t>{104, 105}),
       "[104 105] hi 6869 [104 105]", "%v %s %x %d"},
      {Sprintf("%v %v %v %v %v %v", Duration(90000000000), Duration(1500000000), Duration(0), Duration(2000),
               Duration(5), Duration(-5400000000000)),
       "1m30s 1.5s 0s 2µs 5ns -1h30m0s", "%v %v %v %v %v %v"},
      {Sprintf("%d %s %q %t", Duration(1000000000), Duration(1000000000), Duration(1000000000), Duration(1000000000)),
       "1000000000 1s \"1s\" %!t(time.Duration=1000000000)", "%d %s %q %t"},
      {Sprintf("%!"), "%!!(MISSING)", "%!"},
      {Sprintf("%"), "%!(NOVERB)", "%"},
      {Sprintf("%z", 1), "%!z(int=1)", "%z"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1", "%[2]d %[1]d"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)", "%[3]d"},
      {Sprintf("%*d|%-*d|%.*f", 5, 1, 5, 1, 2, double(3.14159)), "    1|1    |3.14", "%*d|%-*d|%.*f"},
      {Sprintf("%*d", std::string("x"), 1), "%!(BADWIDTH)1", "%*d"},
      {Sprintf("%v", std::vector<Error>{Error(), Error::New("e")}), "[<nil> e]", "%v"},
      {Sprintf("%T %T %T", 1, std::string("x"), double(1)), "int string float64", "%T %T %T"},
      {Sprintf("%6.2f%%", double(99.5)), " 99.50%", "%6.2f%%"},
      {Sprintf("%s", std::string("读取表数据: 设备表=t1. 调用数据接口失败")), "读取表数据: 设备表=t1. 调用数据接口失败",
       "%s"},
      {Sprintf("%-8v|%8v|%08v", std::string("中文"), -3, double(-1.5)), "中文      |      -3|-00001.5",
       "%-8v|%8v|%08v"},
      {Sprintf("%x %X %x", uint8_t(255), int64_t(-1LL), 3u), "ff -1 3", "%x %X %x"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]", "%v"},
      {Sprintf("%s", std::vector<std::string>{"a"}), "[a]", "%s"},
      {Sprintf("%d %s", std::vector<std::string>{"a"}, std::vector<int>{1}), "[%!d(string=a)] [%!s(int=1)]", "%d %s"},
      {Sprintf("%v %v", float(1e6), float(3.4e38)), "1e+06 3.4e+38", "%v %v"},
      {Sprintf("%.1f %.1f %.1f %.1f", double(0.05), double(0.15), double(0.25), double(0.35)), "0.1 0.1 0.2 0.3",
       "%.1f %.1f %.1f %.1f"},
      {Sprintf("%v %v", double(1e-5), double(123456789)), "1e-05 1.23456789e+08", "%v %v"},
      {Sprintf("%q", std::string("\x80\xff")), "\"\\x80\\xff\"", "%q"},
      {Sprintf("%+v", std::vector<int>{1, -2}), "[1 -2]", "%+v"},
      {Sprintf("%+d %+v", 3, 3), "+3 3", "%+d %+v"},
      {Sprintf("%#v %#v %#v", std::string("a"), 5, 5u), "\"a\" 5 0x5", "%#v %#v %#v"},
      {Sprintf("%5.2v|%.3v", std::string("abc"), double(3.14159)), "   ab|3.14", "%5.2v|%.3v"},
      {Sprintf("%10.4v|", double(3.14159)), "     3.142|", "%10.4v|"},
      {Sprintf("% x|% X|%# x", std::string("abc"), std::vector<uint8_t>{1, 171}, std::string("ab")),
       "61 62 63|01 AB|0x61 0x62", "% x|% X|%# x"},
      {Sprintf("%6x|%-6x|%06x", std::string("ab"), std::string("ab"), std::string("ab")), "  6162|6162  |006162",
       "%6x|%-6x|%06x"},
      {Sprintf("", std::vector<std::string>{"a"}, Error::New("boom"), Error(), Duration(1000000000)),
       "%!(EXTRA []string=[a], *errors.errorString=boom, <nil>, time.Duration=1s)", ""},
      {Sprintf("%v", std::map<std::string, std::vector<int>>{{"k", {1, 2}}}), "map[k:[1 2]]", "%v"},
      {Sprintf("%s %v", 1, std::vector<int>{1}, std::map<std::string, bool>{{"a", true}}),
       "%!s(int=1) [1]%!(EXTRA map[string]bool=map[a:true])", "%s %v"},
      {Sprintf("%.1x|%.1s", std::string("abc"), std::vector<uint8_t>{97, 98, 99}), "61|a", "%.1x|%.1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "format " << c.format;
}

// %w is valid only in Errorf and only with a non-null error; the Sprintf table expects %!w(...)
// even for a real error.
TEST(Errorf, TextMatchesGo) {
  // Width also applies to %w: %10w pads "e" with nine spaces, while %-6w on a string pads inside
  // the error text, "f" plus five spaces.
  const Case cases[] = {
      {Errorf("wrap: %w", Error::New("inner")).Text(), "wrap: inner", "wrap: %w"},
      {Errorf("%w", std::string("x")).Text(), "%!w(string=x)", "%w"},
      {Errorf("%w", Error()).Text(), "%!w(<nil>)", "%w"},
      {Errorf("a %v b %w", 1, Error::New("c")).Text(), "a 1 b c", "a %v b %w"},
      {Errorf("%d %w", std::string("x"), Error::New("y")).Text(), "%!d(string=x) y", "%d %w"},
      {Errorf("no verbs").Text(), "no verbs", "no verbs"},
      {Errorf("%10w|%-6w|", Error::New("e"), std::string("f")).Text(), "         e|%!w(string=f     )|", "%10w|%-6w|"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "format " << c.format;
}

// A type known only to this test, attached to an error so that As can look it up by type.
struct Payload {
  int code;
};

TEST(Errorf, WrappedErrorIsTheCause) {
  Error inner = Error::WithPayload("not found", Payload{404});
  Error outer = Errorf("lookup %s: %w", "k", inner);
  EXPECT_EQ(outer.Text(), "lookup k: not found");
  EXPECT_TRUE(Is(outer, inner));
  // outer was given no payload of its own, so the lookup has to follow the cause to inner. The
  // check is fatal because the next line dereferences the pointer.
  ASSERT_NE(As<Payload>(outer), nullptr);
  EXPECT_EQ(As<Payload>(outer)->code, 404);

  Error twice = Errorf("again: %w", outer);
  // Two links have to be followed here, from twice to outer to inner.
  EXPECT_TRUE(Is(twice, inner));
  EXPECT_EQ(twice.Text(), "again: lookup k: not found");
}

// Formatting an error with %v copies its text and nothing else, so the result cannot be matched to
// the original with Is.
TEST(Errorf, NoWrapWithoutPercentW) {
  Error inner = Error::New("x");
  Error outer = Errorf("a: %v", inner);
  EXPECT_EQ(outer.Text(), "a: x");
  EXPECT_FALSE(Is(outer, inner));
  EXPECT_FALSE(outer.Cause());
  // %w alone is not enough to set a cause: a null error or a plain string leaves it empty, even
  // though the message still gets its %!w(...) text.
  EXPECT_FALSE(Errorf("%w", Error()).Cause());
  EXPECT_FALSE(Errorf("%w", "text").Cause());
}

TEST(Sprintf, PlusVOfErrorPrintsItsStack) {
  Error plain = Error::New("boom");
  // Without a recorded stack, %+v falls back to the bare message, with no trailing newline.
  EXPECT_EQ(Sprintf("%+v", plain), "boom");
  Error with_stack = plain.WithStack();
  ASSERT_FALSE(with_stack.Stack().empty());
  std::string text = Sprintf("%+v", with_stack);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The frames
  // vary with build and platform, so just the first line is pinned.
  EXPECT_EQ(text.rfind("boom\n", 0), 0u) << text;
  // "boom\n" is five characters long, so a greater size proves that something follows the message.
  EXPECT_GT(text.size(), 5u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Sprintf("%v", with_stack), "boom");
  EXPECT_EQ(Sprintf("%s", with_stack), "boom");
  // A wrapping error shows the stack recorded further down.
  std::string wrapped = Sprintf("%+v", Errorf("outer: %w", with_stack));
  // The outer error never called WithStack, so the newline after its message can come only from
  // the stack held by its cause.
  EXPECT_EQ(wrapped.rfind("outer: boom\n", 0), 0u) << wrapped;
}

// Sample user type that formats itself. The default members give every instance the same known
// text, {1 p}.
struct Point {
  int x = 1;
  std::string name = "p";
  // Sprintf calls this for a type that supplies it. plus is true for %+v and selects the form with
  // field names.
  std::string GoString(bool plus) const {
    return plus ? Sprintf("{X:%d Name:%s}", x, name) : Sprintf("{%d %s}", x, name);
  }
};

TEST(Sprintf, TypesWithGoString) {
  Point p;
  EXPECT_EQ(Sprintf("%v", p), "{1 p}");
  EXPECT_EQ(Sprintf("%+v", p), "{X:1 Name:p}");
  EXPECT_EQ(Sprintf("%s", p), "{1 p}");
  // Width is applied to the finished text: {1 p} has five characters, so three spaces go in front.
  EXPECT_EQ(Sprintf("%8v|", p), "   {1 p}|");
  EXPECT_EQ(Sprintf("%v", std::vector<Point>{p, p}), "[{1 p} {1 p}]");
  // The plus flag has to reach the elements, not just the enclosing vector.
  EXPECT_EQ(Sprintf("%+v", std::vector<Point>{p}), "[{X:1 Name:p}]");
  std::string bad = Sprintf("%d", p);
  // A verb that does not fit yields the usual error text. What stands between the parenthesis and
  // the equals sign is the type's name, which is left unchecked; only the start and the value at
  // the end are compared.
  EXPECT_EQ(bad.rfind("%!d(", 0), 0u) << bad;
  EXPECT_NE(bad.find("={1 p})"), std::string::npos) << bad;
}

// The value 2 differs from the enumerator's default of 0, so the test can tell that the real
// number is printed.
enum class Color { kRed = 2 };

TEST(Sprintf, OtherArgumentKinds) {
  // A pointer, a writable array, a string_view and a literal are four different C++ types that
  // must all be treated as strings.
  const char* cstr = "c";
  char arr[] = "arr";
  std::string_view sv = "view";
  EXPECT_EQ(Sprintf("%s %s %s %s", cstr, arr, sv, "lit"), "c arr view lit");
  EXPECT_EQ(Sprintf("%v %d", Color::kRed, Color::kRed), "2 2");
  // A null pointer prints the same text as an empty Error.
  EXPECT_EQ(Sprintf("%v", nullptr), "<nil>");
  EXPECT_EQ(Sprintf("%v %v", int64_t{-5}, uint64_t{5}), "-5 5");
  EXPECT_EQ(Sprintf("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(Sprintf("%v", 'a'), "97");  // a char is a rune, as in Go
  EXPECT_EQ(Sprintf("%v", size_t{7}), "7");
  EXPECT_EQ(Sprintf("%v", std::vector<double>{0.5, 1e21}), "[0.5 1e+21]");
  // vector<bool> hands out proxy objects instead of real bools, so its elements need to be
  // converted before they are formatted.
  EXPECT_EQ(Sprintf("%v", std::vector<bool>{true, false}), "[true false]");
  // Durations of any tick size are brought to nanoseconds first, so two microseconds print as 2000
  // with %d, and 90 seconds print as 1m30s.
  EXPECT_EQ(
      Sprintf("%v %v %d", std::chrono::seconds(90), std::chrono::milliseconds(1500), std::chrono::microseconds(2)),
      "1m30s 1.5s 2000");
}

TEST(Sprintf, NoVerbsFastPath) {
  // With no percent sign and no arguments, the text must come back unchanged. A thousand
  // characters is far beyond what a std::string stores inline, and the format is passed here as a
  // runtime string, not a literal.
  std::string long_text(1000, 'x');
  EXPECT_EQ(Sprintf(long_text), long_text);
  EXPECT_EQ(Sprintf(""), "");
}

}  // namespace
}  // namespace morvanta
