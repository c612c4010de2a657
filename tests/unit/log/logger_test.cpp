/*
 * Tests the logger from the public calls down to the exact bytes written, with a fixed clock and
 * sinks held in memory. Before InitLogger runs, entries go out as plain dated lines; afterwards
 * they become JSON or text entries. The fixture therefore keeps one sink for each stage. A context
 * carries field values that are read back in a fixed order when an entry is written. The default
 * logger and its threshold are process-wide state, so the fixture resets them around each of its
 * tests. The last tests use real descriptors and child processes.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "log/log.h"

namespace morvanta::log {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// timegm reads the fields as UTC, so kNow is the same instant whatever zone the machine is set to.
TimePoint At(int y, int mo, int d, int h, int mi, int s, int64_t ns) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::nanoseconds(ns);
}

// The nine different fraction digits show which layout was used: JSON entries end in .123456789,
// text entries in .123, and plain lines have no fraction.
const TimePoint kNow = At(2024, 3, 5, 6, 7, 8, 123456789);

// getline removes the line break and yields nothing after the last one, so "a\nb\n" gives two
// lines. The size of the result is thus the number of entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// plain_ receives what is logged before Init and sink_ what is logged after it. A test can check
// that the other one stayed empty to prove which path an entry took.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = std::make_shared<StringSink>();
    // The plain output gets the same fixed clock but offset zero, so its lines show 06:07:08 where
    // entries in sink_ show 14:07:08.
    test_hooks::Reset(
        plain_, [] { return kNow; }, std::chrono::seconds(0));
  }
  // The default logger outlives the fixture, so without this reset the next test would inherit its
  // sink, level and Syslog names.
  void TearDown() override { test_hooks::Reset(); }

  // Installs a default logger writing to sink_, in the zone UTC+8.
  void Init(LogLevel level, const std::string& format, Syslog syslog = {"proj-svc-drv", "proj"}) {
    Config c;
    c.Level = level;
    c.Format = format;
    c.Syslog = std::move(syslog);
    Options o;
    // The writer stands in for the output named in the config, which is why c.Output can stay
    // unset here.
    o.writer = sink_;
    o.now = [] { return kNow; };
    // Eight hours on from 06:07:08 UTC gives the 14:07:08+08:00 seen in the expected entries.
    o.utcOffset = std::chrono::hours(8);
    InitLogger(c, o);
  }

  std::shared_ptr<StringSink> plain_;
  std::shared_ptr<StringSink> sink_ = std::make_shared<StringSink>();
};

// Panic and Fatal have no written level of their own and share Error. Numbers without a named
// level, such as 6 or the largest unsigned value, fall back to Info instead of opening or closing
// everything.
TEST_F(LoggerTest, LevelNumbersMapToWrittenLevels) {
  EXPECT_EQ(getLevel(PanicLevel), Level::Error);
  EXPECT_EQ(getLevel(FatalLevel), Level::Error);
  EXPECT_EQ(getLevel(ErrorLevel), Level::Error);
  EXPECT_EQ(getLevel(WarnLevel), Level::Warn);
  EXPECT_EQ(getLevel(InfoLevel), Level::Info);
  EXPECT_EQ(getLevel(DebugLevel), Level::Debug);
  EXPECT_EQ(getLevel(static_cast<LogLevel>(6)), Level::Info);
  EXPECT_EQ(getLevel(static_cast<LogLevel>(0xFFFFFFFFu)), Level::Info);
}

// The fallback must hold for the threshold as well as for getLevel: a configured 6 hides debug
// entries although it is numerically above InfoLevel.
TEST_F(LoggerTest, LevelSixBehavesAsInfo) {
  Init(static_cast<LogLevel>(6), "json");
  log::Debugf("d");
  log::Infof("i");
  EXPECT_FALSE(log::IsLevelEnabled(DebugLevel));
  EXPECT_TRUE(log::IsLevelEnabled(InfoLevel));
  auto lines = Lines(sink_->Take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"i\""));
}

TEST_F(LoggerTest, PanicFatalAndErrorLevelsWriteErrorOnly) {
  for (LogLevel level : {PanicLevel, FatalLevel, ErrorLevel}) {
    Init(level, "text");
    log::Debugf("d");
    log::Infof("i");
    log::Warnf("w");
    log::Errorf("e");
    // Take empties the sink, so each pass counts only its own entries; the next Init reuses the
    // same sink_.
    auto lines = Lines(sink_->Take());
    ASSERT_EQ(lines.size(), 1u) << level;
    EXPECT_THAT(lines[0], HasSubstr("level=ERROR msg=e"));
    EXPECT_FALSE(log::IsLevelEnabled(WarnLevel));
    EXPECT_TRUE(log::IsLevelEnabled(ErrorLevel));
    // The question is answered on the mapped level. PanicLevel maps to Error, so it is enabled
    // even though the threshold may have been set to ErrorLevel.
    EXPECT_TRUE(log::IsLevelEnabled(PanicLevel));
  }
}

TEST_F(LoggerTest, JsonEntryHasFixedMemberOrder) {
  Init(DebugLevel, "json");
  // The group is put in before the table, yet the entry has table before group: the order written
  // does not depend on the order of the calls. Service and project are not in the context and come
  // from the Syslog names given to Init.
  Context ctx = NewGroupContext(Background(), "g1");
  ctx = NewTDMContext(ctx, "tbl", "dev", "mod");
  ctx = NewDetailContext(ctx, "d<&>\"");
  log::WithContext(ctx).Infof("读取表数据: 设备表=%s. 调用数据接口失败", "tbl");
  EXPECT_EQ(sink_->Take(),
            "{\"time\":\"2024-03-05T14:07:08.123456789+08:00\",\"level\":\"INFO\","
            "\"msg\":\"读取表数据: 设备表=tbl. 调用数据接口失败\",\"logType\":\"__syslog__\","
            "\"service\":\"proj-svc-drv\",\"module\":\"mod\",\"projectId\":\"proj\",\"table\":\"tbl\","
            "\"group\":\"g1\",\"tableData\":\"dev\",\"detail\":\"d<&>\\\"\"}\n");
}

TEST_F(LoggerTest, TextEntryHasFixedOrderAndQuoting) {
  Init(DebugLevel, "text");
  Context ctx = NewTDMContext(Background(), "tbl", "dev 1", "mod");
  // An empty detail counts as absent, so the expected line ends with tableData and has no
  // detail="" after it.
  ctx = NewDetailContext(ctx, "");
  log::WithContext(ctx).Warnf("读取表数据: 设备表=%s. 调用数据接口失败", "tbl");
  EXPECT_EQ(sink_->Take(),
            "time=2024-03-05T14:07:08.123+08:00 level=WARN msg=\"读取表数据: 设备表=tbl. 调用数据接口失败\" "
            "logType=__syslog__ service=proj-svc-drv module=mod projectId=proj table=tbl tableData=\"dev 1\"\n");
}

TEST_F(LoggerTest, EveryContextFieldInItsPlace) {
  // The Syslog names are empty, so the service and project seen below can only come from the
  // context.
  Init(DebugLevel, "json", {"", ""});
  // The hook supplies the span ids when fields are collected. Bytes not set stay zero, so ab at
  // index 0 and 01 at index 15 give 32 hex digits starting with ab and ending in 01.
  SetTraceHook([](const Context&) {
    SpanIds ids;
    ids.traceId[0] = 0xab;
    ids.traceId[15] = 0x01;
    ids.spanId[7] = 0x0f;
    return ids;
  });
  Context ctx = Background();
  // Values go in nearly back to front compared with the expected keys, so a writer that followed
  // insertion order would fail.
  ctx = WithValue(ctx, &keys::kFlow, std::string("flow1"));
  ctx = NewDetailContext(ctx, "det");
  ctx = NewFocusContext(ctx, FocusNotice);
  ctx = NewSuggestContext(ctx, "sug");
  ctx = NewGroupContext(ctx, "grp");
  ctx = NewTableDataContext(ctx, "dev");
  ctx = NewTableContext(ctx, "tbl");
  ctx = WithValue(ctx, &keys::kProject, std::string("p1"));
  ctx = NewModuleContext(ctx, "mod");
  ctx = WithValue(ctx, &keys::kService, std::string("svc"));
  ctx = WithValue(ctx, &keys::kStack, Error::New("boom"));
  ctx = WithValue(ctx, &keys::kTag, std::string("tag1"));
  ctx = WithValue(ctx, &keys::kUserID, std::string("u1"));
  ctx = WithValue(ctx, &keys::kTraceID, std::string("t1"));
  std::vector<std::string> keys;
  for (const Field& f : getFields(ctx)) keys.push_back(f.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("trace_id", "user_id", "tag", "stack", "traceId", "spanId", "logType",
                                           "service", "module", "projectId", "table", "group", "suggest", "focus",
                                           "tableData", "flow", "detail"));
  log::WithContext(ctx).Infof("m");
  EXPECT_THAT(sink_->Take(), HasSubstr("\"stack\":\"boom\",\"traceId\":\"ab000000000000000000000000000001\","
                                       "\"spanId\":\"000000000000000f\",\"logType\":\"__syslog__\",\"service\":\"svc\","
                                       "\"module\":\"mod\",\"projectId\":\"p1\",\"table\":\"tbl\",\"group\":\"grp\","
                                       "\"suggest\":\"sug\",\"focus\":1,\"tableData\":\"dev\",\"flow\":\"flow1\","
                                       "\"detail\":\"det\"}\n"));
  // The ids are not stored in the context: with the hook gone the same ctx yields 17 - 2 = 15
  // fields. The hook is global, so it must not be left in place for later tests.
  SetTraceHook(nullptr);
  EXPECT_EQ(getFields(ctx).size(), 15u);
}

TEST_F(LoggerTest, StackFieldCarriesTheCallStack) {
  Init(DebugLevel, "json", {"", ""});
  // WithStack makes the field text longer than the message: "boom", a line break, then the call
  // stack. Without it, as in the test above, the field is just "boom".
  Context ctx = WithValue(Background(), &keys::kStack, Error::New("boom").WithStack());
  auto fields = getFields(ctx);
  ASSERT_EQ(fields.size(), 1u);
  const auto& text = std::get<std::string>(fields[0].value.rep());
  EXPECT_THAT(text, StartsWith("boom\n"));
  // "boom\n" is 5 characters, so a length above 6 shows that something really follows the line
  // break. The exact frames depend on the build and are not compared.
  EXPECT_GT(text.size(), 6u);
}

TEST_F(LoggerTest, TableOnlyContextGetsServiceAndProjectFallbacks) {
  Init(InfoLevel, "json", {"S", "P"});
  auto fields = getFields(NewTableContext(Background(), "t1"));
  // A context that holds only a table still gets logType, service and projectId, because the
  // Syslog names fill the gaps.
  EXPECT_EQ(fields,
            (std::vector<Field>{{"logType", "__syslog__"}, {"service", "S"}, {"projectId", "P"}, {"table", "t1"}}));
  EXPECT_EQ(FromServiceContext(Background()), "S");
  EXPECT_EQ(FromProjectContext(Background()), "P");
}

// No Init has run, so there are no Syslog names to fall back on and nothing is added. A
// default-constructed Context must be accepted just like the background one.
TEST_F(LoggerTest, EmptyContextBeforeInitHasNoFields) {
  EXPECT_TRUE(getFields(Background()).empty());
  EXPECT_TRUE(getFields(Context()).empty());
}

TEST_F(LoggerTest, GettersFallBackOnMissingOrOtherTypedValues) {
  Init(InfoLevel, "json", {"S", "P"});
  // A value of the wrong type is treated as missing, not as an error: the int 5 under the service
  // key leads to the fallback "S". For keys without a fallback the getters return an empty error,
  // 0 or an empty string.
  Context ctx = WithValue(Background(), &keys::kService, 5);
  ctx = WithValue(ctx, &keys::kProject, 7);
  ctx = WithValue(ctx, &keys::kStack, std::string("not an error"));
  EXPECT_EQ(FromServiceContext(ctx), "S");
  EXPECT_EQ(FromProjectContext(ctx), "P");
  EXPECT_FALSE(FromStackContext(ctx));
  EXPECT_EQ(FromFocusContext(ctx), 0);
  EXPECT_EQ(FromTableContext(ctx), "");
  ctx = NewTDMContext(ctx, "t", "d", "m");
  EXPECT_EQ(FromTableContext(ctx), "t");
  EXPECT_EQ(FromTableDataContext(ctx), "d");
  EXPECT_EQ(FromModuleContext(ctx), "m");
  // The nearest value wins.
  EXPECT_EQ(FromTableContext(NewTableContext(ctx, "t2")), "t2");
}

TEST_F(LoggerTest, ErrorContext) {
  Init(InfoLevel, "json", {"", ""});
  Context base = NewTableContext(Background(), "t");
  // An empty Error adds no fields, so callers can pass a result on without testing it first.
  EXPECT_EQ(getFields(NewErrorContext(base, Error())), (std::vector<Field>{{"table", "t"}}));

  // An ordinary error supplies only its text, which becomes the detail; the suggestion stays
  // empty.
  Context plain = NewErrorContext(base, Error::New("io: closed"));
  EXPECT_EQ(FromDetailContext(plain), "io: closed");
  EXPECT_EQ(FromSuggestContext(plain), "");

  LogError le;
  le.Suggest = "检查网络";
  le.Focus = FocusNotice;
  le.ERR = Error::New("dial failed");
  // ToError wraps the advice in a general Error, and NewErrorContext finds it again inside. The
  // detail is then the text of the inner ERR, with the suggestion and focus as separate fields.
  Context advised = NewErrorContext(base, le.ToError());
  EXPECT_EQ(
      getFields(advised),
      (std::vector<Field>{{"table", "t"}, {"suggest", "检查网络"}, {"focus", int64_t{1}}, {"detail", "dial failed"}}));
}

// Zero is also what FromFocusContext returns when nothing was set, so zero and negative values
// count as "no focus" and are left out.
TEST_F(LoggerTest, FocusOfZeroOrBelowIsNotWritten) {
  Init(InfoLevel, "json", {"", ""});
  EXPECT_TRUE(getFields(NewFocusContext(Background(), static_cast<Focus>(0))).empty());
  EXPECT_TRUE(getFields(NewFocusContext(Background(), static_cast<Focus>(-3))).empty());
  EXPECT_EQ(getFields(NewFocusContext(Background(), static_cast<Focus>(2))),
            (std::vector<Field>{{"focus", int64_t{2}}}));
}

// The Ln methods put one space between all arguments, strings included, and add no line break to
// msg. A call without arguments still writes an entry, with an empty message.
TEST_F(LoggerTest, LnMethodsJoinWithSpacesWithoutLineBreak) {
  Init(DebugLevel, "json", {"", ""});
  log::Errorln("a", 5);
  Default().Infoln("x", "y", 1.5, true);
  Default().Println();
  auto lines = Lines(sink_->Take());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"ERROR\",\"msg\":\"a 5\"}"));
  EXPECT_THAT(lines[1], HasSubstr("\"level\":\"INFO\",\"msg\":\"x y 1.5 true\"}"));
  EXPECT_THAT(lines[2], HasSubstr("\"msg\":\"\"}"));
}

TEST_F(LoggerTest, FieldValuesKeepTheirTypes) {
  Init(DebugLevel, "json", {"", ""});
  // NaN has no JSON form, so the entry carries a string starting with !ERROR in its place and the
  // line stays valid JSON. Text output can simply write NaN.
  const double nan = std::nan("");
  // The largest uint64 must appear with all its digits; a detour through double or a signed
  // integer would change it.
  Logger l = Default().WithField("n", 5, "f", 1.5, "b", true, "s", "x y", "big", std::numeric_limits<uint64_t>::max(),
                                 "neg", int64_t{-7});
  // WithField returns a new logger, so the result has to be assigned. A Duration of 1500 ms
  // appears as 1500000000 nanoseconds in JSON and as 1.5s in text.
  l = l.WithField("j", json::Value(json::Map{{"a", json::List{1, "x<"}}}), "e", Error::New("boom"), "nan", nan, "js",
                  json::Value("t"), "jn", json::Value(2.0), "null", json::Value(), "d",
                  Duration(std::chrono::milliseconds(1500)));
  l.Infof("m");
  EXPECT_EQ(sink_->Take(),
            "{\"time\":\"2024-03-05T14:07:08.123456789+08:00\",\"level\":\"INFO\",\"msg\":\"m\",\"n\":5,"
            "\"f\":1.5,\"b\":true,\"s\":\"x y\",\"big\":18446744073709551615,\"neg\":-7,\"j\":{\"a\":[1,\"x<\"]},"
            "\"e\":\"boom\",\"nan\":\"!ERROR:json: unsupported value: NaN\",\"js\":\"t\",\"jn\":2,"
            "\"null\":null,\"d\":1500000000}\n");

  // The second Init swaps the default logger over to text on the same sink, so Default() must be
  // fetched again. In this form keys are quoted by the same need as values, as "k y" shows.
  Init(DebugLevel, "text", {"", ""});
  Logger t = Default().WithField("n", 5, "f", 1e6, "b", false, "s", "x y", "j",
                                 json::Value(json::Map{{"a", json::List{1, "x<"}}}), "e", Error::New("boom"));
  t = t.WithField("nan", nan, "null", json::Value(), "k y", "v", "d", Duration(std::chrono::milliseconds(1500)));
  t.Infof("m");
  EXPECT_EQ(sink_->Take(),
            "time=2024-03-05T14:07:08.123+08:00 level=INFO msg=m n=5 f=1e+06 b=false s=\"x y\" "
            "j=\"map[a:[1 x<]]\" e=boom nan=NaN null=<nil> \"k y\"=v d=1.5s\n");
}

TEST_F(LoggerTest, DerivedLoggersAddFieldsInOrder) {
  Init(DebugLevel, "json", {"S", ""});
  Logger base = Default().WithField("a", 1);
  // Each step adds its fields behind the earlier ones: a, data, the fields of this context, then
  // those of the context passed to InfoContext. Repeated keys are not merged, so logType and
  // service appear twice. The base logger keeps only a.
  Logger derived = base.NewData(json::Value(json::List{"x"})).WithContext(NewTableContext(Background(), "t"));
  derived.InfoContext(NewModuleContext(Background(), "m"), "hello %s", "w");
  base.Infof("base");
  auto lines = Lines(sink_->Take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"hello w\",\"a\":1,\"data\":[\"x\"],\"logType\":\"__syslog__\","
                                  "\"service\":\"S\",\"table\":\"t\",\"logType\":\"__syslog__\",\"service\":\"S\","
                                  "\"module\":\"m\"}"));
  EXPECT_THAT(lines[1], HasSubstr("\"msg\":\"base\",\"a\":1}"));
}

// Warn lets two of the four calls through, and the context fields still follow the message for
// those that are written.
TEST_F(LoggerTest, ContextMethodsRespectTheThreshold) {
  Init(WarnLevel, "json", {"", ""});
  Context ctx = NewTableContext(Background(), "t");
  Default().DebugContext(ctx, "d");
  Default().InfoContext(ctx, "i");
  Default().WarnContext(ctx, "w");
  Default().ErrorContext(ctx, "e");
  auto lines = Lines(sink_->Take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"WARN\",\"msg\":\"w\",\"table\":\"t\"}"));
  EXPECT_THAT(lines[1], HasSubstr("\"level\":\"ERROR\",\"msg\":\"e\",\"table\":\"t\"}"));
}

// The threshold is shared, not copied, when a logger is derived. Lowering it through the package
// function opens a logger made earlier, and raising it through that logger closes the package
// functions.
TEST_F(LoggerTest, SetLevelIsSharedByDerivedLoggers) {
  Init(InfoLevel, "json", {"", ""});
  Logger derived = log::WithContext(NewTableContext(Background(), "t")).WithField("k", "v");
  derived.Debugf("hidden");
  EXPECT_EQ(sink_->Contents(), "");
  log::SetLevel(DebugLevel);
  EXPECT_TRUE(derived.IsLevelEnabled(DebugLevel));
  derived.Debugf("shown");
  EXPECT_THAT(sink_->Take(), HasSubstr("\"level\":\"DEBUG\",\"msg\":\"shown\""));
  derived.SetLevel(ErrorLevel);
  log::Warnf("hidden");
  EXPECT_FALSE(log::IsLevelEnabled(WarnLevel));
  EXPECT_EQ(sink_->Contents(), "");
}

TEST_F(LoggerTest, DisabledLevelDoesNotFormat) {
  Init(InfoLevel, "json", {"", ""});
  struct Counted {
    // The count is kept through a pointer so that it survives even if the argument is copied on
    // its way to the formatter.
    int* calls;
    std::string GoString(bool) const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  // The level is tested before the message is built, so a disabled call costs no formatting and
  // calls stays at 0.
  log::Debugf("%v", Counted{&calls});
  EXPECT_EQ(calls, 0);
  log::Infof("%v", Counted{&calls});
  EXPECT_EQ(calls, 1);
}

// Until Init runs, entries are plain dated lines with the level as a word and the context fields
// at the end. The threshold of this output is fixed at Info. Plain() writes without a level word.
TEST_F(LoggerTest, InitialDefaultWritesPlainLinesAtInfoAndAbove) {
  log::WithContext(NewTableContext(Background(), "t 1")).Infof("hello %d", 5);
  log::Debugf("hidden");
  log::SetLevel(DebugLevel);  // no effect on the initial output
  log::Debugf("still hidden");
  EXPECT_FALSE(log::IsLevelEnabled(DebugLevel));
  log::Warnf("warn");
  log::Errorln("a", 5);
  Plain().Printf("plain %s", "line");
  Plain().Println("x", 2);
  // The format brings its own line break and the expected output shows just one, so a break is
  // added only where it is missing.
  Plain().Printf("with break\n");
  EXPECT_EQ(plain_->Take(),
            "2024/03/05 06:07:08 INFO hello 5 table=\"t 1\"\n"
            "2024/03/05 06:07:08 WARN warn\n"
            "2024/03/05 06:07:08 ERROR a 5\n"
            "2024/03/05 06:07:08 plain line\n"
            "2024/03/05 06:07:08 x 2\n"
            "2024/03/05 06:07:08 with break\n");
  EXPECT_EQ(sink_->Contents(), "");
}

TEST_F(LoggerTest, PlainLinesBecomeInfoEntriesAfterInit) {
  // After Init the lines from Plain() arrive as INFO entries with the trailing break removed. They
  // carry no logType, service or projectId, even though Syslog names are configured.
  Init(InfoLevel, "json", {"S", "P"});
  Plain().Printf("plain %s\n", "line");
  Plain().Println("a", "b");
  EXPECT_EQ(sink_->Take(),
            "{\"time\":\"2024-03-05T14:07:08.123456789+08:00\",\"level\":\"INFO\",\"msg\":\"plain line\"}\n"
            "{\"time\":\"2024-03-05T14:07:08.123456789+08:00\",\"level\":\"INFO\",\"msg\":\"a b\"}\n");
  // As INFO entries they now obey the threshold, so Error suppresses them, and they do not fall
  // back to the plain output either.
  log::SetLevel(ErrorLevel);
  Plain().Printf("dropped");
  EXPECT_EQ(sink_->Contents(), "");
  EXPECT_EQ(plain_->Contents(), "");
}

TEST_F(LoggerTest, NewLoggerDoesNotReplaceTheDefault) {
  Config c;
  c.Level = InfoLevel;
  c.Format = "json";
  Options o;
  auto own = std::make_shared<StringSink>();
  o.writer = own;
  o.now = [] { return kNow; };
  o.utcOffset = std::chrono::seconds(0);
  // NewLogger only returns a logger; installing it as the default is the work of InitLogger. The
  // package call below therefore still ends up in plain_.
  Logger l = NewLogger(c, o);
  l.Infof("own");
  log::Infof("default");
  EXPECT_EQ(own->Take(), "{\"time\":\"2024-03-05T06:07:08.123456789Z\",\"level\":\"INFO\",\"msg\":\"own\"}\n");
  EXPECT_EQ(plain_->Take(), "2024/03/05 06:07:08 INFO default\n");
}

// Runs `fn` with file descriptor `fd` redirected to a temporary file; returns what was written.
template <class F>
std::string Capture(int fd, F fn) {
  // mkstemp replaces the X characters in place, so the path must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/log_capture_XXXXXX";
  int tmp = mkstemp(path);
  // The duplicate keeps the original target open while fd points at the temporary file. Without it
  // the second dup2 could not restore the stream, and later test output would be lost.
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  dup2(saved, fd);
  close(saved);
  close(tmp);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The file is read back through its path, so it can be removed only after it has been opened and
  // read.
  unlink(path);
  return ss.str();
}

TEST_F(LoggerTest, OutputSelection) {
  struct Case {
    std::string output, file;
    int fd;
  };
  // Anything that does not lead to a usable file ends at stdout: "file" without a path, an empty
  // output, or an unknown word even when a path is given. Only "stderr" picks the other
  // descriptor.
  const Case cases[] = {
      {"file", "", STDOUT_FILENO},   {"stdout", "", STDOUT_FILENO},
      {"", "", STDOUT_FILENO},       {"other", "/nonexistent/x.log", STDOUT_FILENO},
      {"stderr", "", STDERR_FILENO},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Level = InfoLevel;
    cfg.Format = "json";
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    // The logger is created inside the callback, after the redirection, so both opening and
    // writing happen while fd points at the temporary file.
    std::string got = Capture(c.fd, [&] { NewLogger(cfg).Infof("to %s", c.output); });
    EXPECT_THAT(got, HasSubstr("\"msg\":\"to " + c.output + "\"}\n")) << c.output;
  }
}

TEST_F(LoggerTest, ConfigPrintsWithFieldNames) {
  Config c;
  c.Level = InfoLevel;
  c.Format = "json";
  c.Output = "stdout";
  c.Syslog = {"p-s-d", "p"};
  EXPECT_EQ(Sprintf("%+v", c),
            "{Level:4 Format:json Output:stdout OutputFile: MaxAge:0 RotationTime:0 RotationSize:0 "
            "RotationCount:0 Syslog:{ServiceName:p-s-d ProjectId:p}}");
  // Without the plus sign the field names disappear, and the empty OutputFile shows only as two
  // spaces in a row after stdout.
  EXPECT_EQ(Sprintf("%v", c), "{4 json stdout  0 0 0 0 {p-s-d p}}");
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  Init(InfoLevel, "json", {"S", "P"});
  // Eight threads with 500 entries each must give 4000 separate, complete lines.
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Logger l = log::WithContext(NewTableContext(Background(), "table-" + std::to_string(t)));
      for (int i = 0; i < kEach; ++i) {
        // The tail of x characters varies from 0 to 49, so lines differ in length and a cut or
        // mixed line does not match by chance.
        l.Infof("thread %d entry %d %s", t, i, std::string(static_cast<size_t>(i % 50), 'x'));
        // Setting the same level again changes no outcome, but makes writes to the shared
        // threshold run alongside the reads in other threads.
        if (i % 100 == 0) log::SetLevel(InfoLevel);
      }
    });
  }
  // All writers must have finished before the sink is read, otherwise entries could still be
  // missing from the count.
  for (auto& th : threads) th.join();
  std::set<std::pair<int, int>> seen;
  for (const auto& line : Lines(sink_->Take())) {
    int t = -1, i = -1;
    // sscanf returns 2 only if the fixed start matches up to both numbers. These numbers then
    // determine the exact ending the line must have: entry 107 of thread 3 needs seven x
    // characters and table-3.
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "{\"time\":\"2024-03-05T14:07:08.123456789+08:00\",\"level\":\"INFO\",\"msg\":\"thread %d "
                          "entry %d",
                          &t, &i),
              2)
        << line;
    const std::string tail = "\",\"logType\":\"__syslog__\",\"service\":\"S\",\"projectId\":\"P\",\"table\":\"table-" +
                             std::to_string(t) + "\"}";
    ASSERT_THAT(line, ::testing::EndsWith(std::string(static_cast<size_t>(i % 50), 'x') + tail));
    // The insert fails if a pair was seen before, so together with the final size this rules out
    // both repeated and lost entries.
    EXPECT_TRUE(seen.insert({t, i}).second);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// Fatal calls end the process, so each one runs in a child whose exit code and stderr are checked.
// The threadsafe style starts the test program afresh for the child instead of relying on a bare
// fork. Output is set to stderr because that is the stream the pattern is matched against.
TEST(LoggerDeathTest, FatalfWritesAnErrorEntryAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Config c;
        c.Level = InfoLevel;
        c.Format = "json";
        c.Output = "stderr";
        InitLogger(c);
        log::Fatalf("fatal: %s", "x");
      },
      ::testing::ExitedWithCode(1), "\"level\":\"ERROR\",\"msg\":\"fatal: x\"");
  // Even the strictest level writes the entry, since Panic maps to Error. Format is left unset
  // here and the entry comes out as text.
  EXPECT_EXIT(
      {
        Config c;
        c.Level = PanicLevel;
        c.Output = "stderr";
        InitLogger(c);
        Default().WithField("k", "v").Fatalln("a", 5);
      },
      ::testing::ExitedWithCode(1), "level=ERROR msg=\"a 5\" k=v");
  // Reset without arguments brings back the initial plain output with the real clock, so the
  // pattern checks only the shape of the date and time.
  EXPECT_EXIT(
      {
        test_hooks::Reset();
        Plain().Fatalf("读取配置错误, %s", "no file");
      },
      ::testing::ExitedWithCode(1), "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
}

}  // namespace
}  // namespace morvanta::log
