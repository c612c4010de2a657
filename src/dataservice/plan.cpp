/*
 * Turns delivered settings, tags and commands into poll records, keeping no state between calls.
 * Settings are completed downwards, from the defaults to the instance, then the table, then the
 * device, so a parent must be complete before its children. The two predicates then decide whether
 * a table or device is polled, and the Prepare functions check the completed settings and return
 * either a poll ready to schedule or a Refusal saying why not. A poll holds copies, so it outlives
 * the settings it was built from.
 */
#include "dataservice/plan.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "json/json.h"
#include "json/record.h"

namespace morvanta::dataservice {

Settings DefaultSettings() {
  Settings s;
  s.Interval = kDefaultIntervalSeconds;
  return s;
}

Error CompleteSettings(Settings* x, const Settings& p) {
  if (x == nullptr) return Error::New("settings missing");
  if (x->Key.empty()) x->Key = p.Key;
  if (x->Data.empty()) x->Data = p.Data;
  if (!x->CloseReadDevice) x->CloseReadDevice = p.CloseReadDevice;
  // Instance 0 under the default 60 becomes 60; a table's own 30 stays 30, and a device without an
  // interval below it gets 30.
  if (!x->Interval.has_value()) {
    x->Interval = p.Interval;
  } else if (*x->Interval == 0 && p.Interval.has_value() && *p.Interval != 0) {
    x->Interval = p.Interval;
  }
  if (!x->Prop.has_value()) {
    x->Prop = p.Prop;
  } else if (p.Prop.has_value()) {
    if (x->Prop->Id.empty()) x->Prop->Id = p.Prop->Id;
    if (x->Prop->Data.empty()) x->Prop->Data = p.Prop->Data;
    if (x->Prop->Time.empty()) x->Prop->Time = p.Prop->Time;
  }
  return Error();
}

std::vector<Tag> MergeTags(const std::vector<Tag>& tableTags, const std::vector<Tag>& deviceTags) {
  std::vector<Tag> out;
  out.reserve(deviceTags.size() + tableTags.size());
  // Views into the ids of deviceTags, which outlives the set. Device tags b, c with table tags a,
  // b give b, c, a.
  std::unordered_set<std::string_view> own;
  own.reserve(deviceTags.size());
  for (const Tag& t : deviceTags) {
    out.push_back(t);
    own.insert(t.ID);
  }
  for (const Tag& t : tableTags) {
    if (own.count(t.ID) == 0) out.push_back(t);
  }
  return out;
}

std::vector<RunCMD> MergeCommands(const std::vector<RunCMD>& deviceCommands, const std::vector<RunCMD>& tableCommands) {
  std::vector<RunCMD> out;
  out.reserve(deviceCommands.size() + tableCommands.size());
  out.insert(out.end(), deviceCommands.begin(), deviceCommands.end());
  out.insert(out.end(), tableCommands.begin(), tableCommands.end());
  return out;
}

bool DevicePolled(const Settings& own, const Settings& table) {
  // With table key "k", a device without a key is polled only if the table is closed; one with its
  // own key is polled even beside an open table's poll.
  return !own.Key.empty() || (table.CloseReadDevice && !table.Key.empty());
}

bool TablePolled(const Settings& table) { return !table.Key.empty() && !table.CloseReadDevice; }

Duration PollPeriod(uint64_t intervalSeconds) {
  // The cap comes before the cast: the largest uint64_t would otherwise turn into -1 second.
  return std::chrono::seconds(static_cast<int64_t>(std::min(intervalSeconds, kMaxIntervalSeconds)));
}

namespace {

// The request text decoded as a JSON object. Null decodes to no object at all.
Error DecodeRequest(const std::string& text, std::optional<json::Map>* out) {
  *out = json::Map{};
  // Empty text stands for an empty object; it would not parse as JSON.
  if (text.empty()) return Error();
  return json::Unmarshal(text, out);
}

}  // namespace

std::variant<TablePoll, Refusal> PrepareTablePoll(const std::string& tableId, const Settings& settings) {
  if (!settings.Prop.has_value()) {
    return Refusal{log::Level::Error, Sprintf("读取表数据: 设备表=%s. 表匹配属性编号为空", tableId), Error(), ""};
  }
  if (!settings.Interval.has_value()) {
    return Refusal{log::Level::Error, Sprintf("读取表数据: 设备表=%s. 表采集周期为空", tableId), Error(), ""};
  }
  TablePoll poll;
  if (Error e = DecodeRequest(settings.Data, &poll.request)) {
    return Refusal{log::Level::Error, Sprintf("读取表数据: 设备表=%s. 解析失败,请求数据格式应为对象", tableId), e, ""};
  }
  poll.table = tableId;
  poll.key = settings.Key;
  poll.interval = *settings.Interval;
  poll.prop = *settings.Prop;
  return poll;
}

std::variant<DevicePoll, Refusal> PrepareDevicePoll(const std::string& tableId, const std::string& deviceId,
                                                    const Settings& settings) {
  if (settings.Key.empty()) {
    return Refusal{log::Level::Debug, Sprintf("读取设备数据: 设备表=%s,设备=%s. 读取key为空", tableId, deviceId),
                   Error(), "读取key为空"};
  }
  if (!settings.Interval.has_value()) {
    return Refusal{log::Level::Debug, Sprintf("读取设备数据: 设备表=%s,设备=%s. 采集周期为空", tableId, deviceId),
                   Error(), "采集周期为空"};
  }
  std::optional<json::Map> request;
  Error e = DecodeRequest(settings.Data, &request);
  if (e || !request.has_value()) {
    // The text null decodes without error but leaves nothing to add the device's ids to.
    return Refusal{log::Level::Error,
                   Sprintf("读取设备数据: 设备表=%s,设备=%s. 解析失败,请求数据格式应为对象", tableId, deviceId), e, ""};
  }
  DevicePoll poll;
  poll.table = tableId;
  poll.device = deviceId;
  poll.key = settings.Key;
  poll.interval = *settings.Interval;
  // Prop is optional here: with an empty path SampleTime falls back to the current time.
  if (settings.Prop.has_value()) poll.timePath = settings.Prop->Time;
  poll.request = std::move(*request);
  // Set after the configured members, so the ids replace any of the same name, and before
  // encoding, so the text carries them.
  poll.request["__tableId__"] = json::Value(tableId);
  poll.request["__deviceId__"] = json::Value(deviceId);
  if (auto text = json::Marshal(json::Value(poll.request)); text.ok()) poll.requestText = std::move(*text);
  return poll;
}

}  // namespace morvanta::dataservice
