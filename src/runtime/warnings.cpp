// Alarms and their recovery, published on the queue under "warningStorage" and
// "warningUpdate", project, table id, device id.
#include <ctime>

#include "base/format.h"
#include "json/writer.h"
#include "metrics/metrics.h"
#include "runtime/app.h"
#include "runtime/publish.h"

namespace morvanta::runtime {

ZonedTime ZonedTime::Now() {
  ZonedTime t;
  t.at = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(t.at);
  std::tm local{};
  localtime_r(&secs, &local);
  // The offset belongs to the instant just read, so daylight saving time counts if it is in force
  // then.
  t.offsetSeconds = static_cast<int>(local.tm_gmtoff);
  return t;
}

std::string ZonedTime::RFC3339() const {
  // Seconds of the wall clock in the zone: floor division so that times before 1970 work.
  auto since = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // duration_cast truncates toward zero: 1.5 seconds before 1970 gives -1, which is later than the
  // instant itself, so one more is taken off to reach -2.
  if (at.time_since_epoch() <
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(since))) {
    --since;
  }
  // The offset is added first because gmtime_r applies no zone of its own: 00:09:10 UTC with an
  // offset of 28800 comes out as 08:09:10.
  std::time_t wall = static_cast<std::time_t>(since + offsetSeconds);
  std::tm tm{};
  gmtime_r(&wall, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
  if (offsetSeconds == 0) return out + "Z";
  // The sign is taken before the minutes are made positive, so that / and % work on a plain
  // magnitude: -12600 seconds is -210 minutes and is written "-03:30".
  int off = offsetSeconds / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, off / 60, off % 60);
}

namespace {

// An absent list is written as null, while a present one goes through json::Write even when it is
// empty.
void WriteTags(json::Writer& w, const std::optional<std::vector<WarnTag>>& tags) {
  if (!tags) {
    w.Null();
    return;
  }
  json::Write(w, *tags);
}

}  // namespace

// Refused input and writer errors return before the publish and are not counted in the metric;
// from there on the outcome of PublishAndWait is both counted and returned.
Error RuntimeApp::WriteWarning(const Context&, const Warn& warn) {
  std::string tableId = warn.TableId;
  if (tableId.empty()) {
    // Without a table id the device id must lead to a single table. A device found in two or more
    // tables is refused, since nothing here tells which one the alarm belongs to.
    DeviceTableCache::Entry e = deviceTables_->Lookup(warn.TableDataId);
    if (!e.found) return Error::New("传入表id为空且未在配置中找到");
    if (e.tableCount >= 2) return Error::New("传入表id为空且在配置中找到多个表id");
    tableId = e.tableId;
  }
  // This check follows the lookup, so when both ids are empty a failed lookup is reported first.
  if (warn.TableDataId.empty()) return Error::New("设备id为空");
  if (tableId.empty()) return Error::New("表id为空");
  std::string when = (warn.Time ? *warn.Time : ZonedTime::Now()).RFC3339();

  std::string payload;
  json::Writer w(&payload);
  w.BeginObject();
  w.Key("id");
  w.String(warn.ID);
  w.Key("table");
  w.BeginObject();
  w.Key("id");
  w.String(tableId);
  w.EndObject();
  w.Key("tableData");
  w.BeginObject();
  // The table id already stands in the "table" object above, so this member stays empty and "data"
  // is null.
  w.Key("table");
  w.String("");
  w.Key("id");
  w.String(warn.TableDataId);
  w.Key("data");
  w.Null();
  w.EndObject();
  w.Key("level");
  w.String(warn.Level);
  w.Key("ruleid");
  w.String(warn.Ruleid);
  w.Key("fields");
  WriteTags(w, warn.Fields);
  w.Key("type");
  if (warn.WarningType) {
    json::Write(w, *warn.WarningType);
  } else {
    w.Null();
  }
  w.Key("processed");
  w.String(warn.Processed);
  w.Key("time");
  w.String(when);
  w.Key("alert");
  w.Bool(warn.Alert);
  w.Key("status");
  w.String(warn.Status);
  w.Key("handle");
  w.Bool(warn.Handle);
  w.Key("desc");
  w.String(warn.Desc);
  w.EndObject();
  // Checked before publishing, so that a payload the writer reported an error for is not sent.
  if (Error err = w.error()) return err;
  // The routing parts use the resolved tableId, because warn.TableId may be empty.
  Error err = PublishAndWait(mq_.get(), settings_.publishTimeout,
                             {"warningStorage", settings_.project, tableId, warn.TableDataId}, payload);
  metrics::AlarmsWritten().With({"warning", err ? "failed" : "ok"}).Inc();
  return err;
}

// Unlike WriteWarning, this does not look up a missing table id but refuses it. One message
// carries all the alarm ids, with one recovery time and one list of fields for them together.
Error RuntimeApp::WriteWarningRecovery(const Context&, const std::string& tableId, const std::string& deviceId,
                                       const WarnRecovery& recovery) {
  if (tableId.empty()) return Error::New("表id为空");
  if (deviceId.empty()) return Error::New("设备id为空");
  if (recovery.ID.empty()) return Error::New("报警id为空");
  std::string when = (recovery.Data.Time ? *recovery.Data.Time : ZonedTime::Now()).RFC3339();

  std::string payload;
  json::Writer w(&payload);
  w.BeginObject();
  w.Key("id");
  json::Write(w, recovery.ID);
  w.Key("data");
  w.BeginObject();
  w.Key("recoveryTime");
  w.String(when);
  w.Key("recoveryFields");
  WriteTags(w, recovery.Data.Fields);
  w.EndObject();
  w.EndObject();
  if (Error err = w.error()) return err;
  Error err = PublishAndWait(mq_.get(), settings_.publishTimeout,
                             {"warningUpdate", settings_.project, tableId, deviceId}, payload);
  metrics::AlarmsWritten().With({"recovery", err ? "failed" : "ok"}).Inc();
  return err;
}

}  // namespace morvanta::runtime
