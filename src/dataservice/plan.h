// The decisions taken when a configuration is taken in, as plain functions: completing
// settings from the level above, merging tags and commands, whether a table or a device
// gets a poll, and what a poll sends. The driver schedules with them; morvanta-tool
// check-config prints them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataservice/entity.h"
#include "json/value.h"
#include "log/log.h"
#include "runtime/text.h"

namespace morvanta::dataservice {

// Period of a poll whose interval is set nowhere.
inline constexpr uint64_t kDefaultIntervalSeconds = 60;
// Extra time a poll's call may take beyond its period.
inline constexpr std::chrono::seconds kCallGrace{60};
// Periods are capped here (about a century): longer ones could not be added to a clock.
inline constexpr uint64_t kMaxIntervalSeconds = 100ull * 366 * 24 * 3600;

// The parent of the instance's settings: only an interval of 60 seconds.
Settings DefaultSettings();

// Completes `x` from its already completed parent `p`, field by field:
// Key and Data take p's when empty; CloseReadDevice takes p's when false (true is
// inherited and cannot be turned off below); an absent Interval takes p's, a zero one
// takes p's when that is not zero; an absent Prop takes p's record, a present one fills
// each of its empty paths from p's.
Error CompleteSettings(Settings* x, const Settings& p);

// The device's tags in their order, then each table tag whose id is not the id of one of
// the device's own tags (table tags sharing an id are all kept).
std::vector<Tag> MergeTags(const std::vector<Tag>& tableTags, const std::vector<Tag>& deviceTags);

// The device's commands followed by all of the table's (duplicates kept).
std::vector<RunCMD> MergeCommands(const std::vector<RunCMD>& deviceCommands, const std::vector<RunCMD>& tableCommands);

// A device gets a poll of its own when it has a key of its own, or when its table is
// closed to table polls and has a key (`table` completed, `own` as delivered).
bool DevicePolled(const Settings& own, const Settings& table);
// A table with devices is polled when its completed key is set and it is not closed.
bool TablePolled(const Settings& table);

// The timer period for an interval in seconds (capped at kMaxIntervalSeconds).
Duration PollPeriod(uint64_t intervalSeconds);

// Why a poll is not scheduled: the log entry (level, message, cause attached as its
// detail) and, for device polls, the device log sent to the platform (empty for none).
struct Refusal {
  log::Level level = log::Level::Error;
  std::string message;
  Error cause;
  std::string deviceLog;
};

// What a table poll calls on every tick.
struct TablePoll {
  std::string table;
  std::string key;
  uint64_t interval = 0;
  SettingsProp prop;
  // The request object; none when the configured text is the JSON null (every call
  // then fails).
  std::optional<json::Map> request;
};

// What a device poll calls on every tick.
struct DevicePoll {
  std::string table;
  std::string device;
  std::string key;
  uint64_t interval = 0;
  std::string timePath;  // Time of the device's Prop, empty without one
  json::Map request;     // Data plus "__tableId__" and "__deviceId__"
  // The request's JSON text, encoded once; none when it cannot be encoded (each call then
  // encodes `request` and reports why it cannot).
  std::optional<std::string> requestText;
};

// Checks a table's completed settings and builds its poll.
std::variant<TablePoll, Refusal> PrepareTablePoll(const std::string& tableId, const Settings& settings);
// Checks a device's completed settings and builds its poll.
std::variant<DevicePoll, Refusal> PrepareDevicePoll(const std::string& tableId, const std::string& deviceId,
                                                    const Settings& settings);

using runtime::TrimSpace;

}  // namespace morvanta::dataservice
