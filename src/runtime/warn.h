// Alarms about a device and their recovery, as a driver hands them to the App, and the
// records published on the queue.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "runtime/records.h"
#include "runtime/tag.h"

namespace morvanta::runtime {

// A point in time with the zone offset it is to be written in.
struct ZonedTime {
  std::chrono::system_clock::time_point at;
  int offsetSeconds = 0;  // east of UTC; 0 is written "Z"

  // The current time in the process's local zone.
  static ZonedTime Now();
  // RFC 3339 with seconds and the zone offset, e.g. 2024-03-05T08:09:10+08:00.
  std::string RFC3339() const;
};

// A tag with the value that raised or cleared the alarm; the tag's members are written
// directly into the object, followed by "value".
struct WarnTag : Tag {
  Any Value;  // "value"

  static constexpr const char* kJsonName = "entity.WarnTag";
  static constexpr auto kJsonFields =
      std::tuple_cat(Tag::kJsonFields, std::make_tuple(json::Field("value", &WarnTag::Value)));
};

struct Warn {
  std::string ID;                                       // "id": alarm id
  std::string TableId;                                  // "tableId"
  std::string TableDataId;                              // "tableDataId": device id
  std::string Level;                                    // "level"
  std::string Ruleid;                                   // "ruleid"
  std::optional<std::vector<WarnTag>> Fields;           // "fields"
  std::optional<std::vector<std::string>> WarningType;  // "type"
  std::string Processed;                                // "processed"
  std::optional<ZonedTime> Time;                        // "time": absent is now
  bool Alert = false;                                   // "alert"
  std::string Status;                                   // "status"
  bool Handle = false;                                  // "handle"
  std::string Desc;                                     // "desc"
};

struct WarnRecoveryData {
  std::optional<ZonedTime> Time;               // "recoveryTime": absent is now
  std::optional<std::vector<WarnTag>> Fields;  // "recoveryFields"
};

struct WarnRecovery {
  std::vector<std::string> ID;  // "id": alarm ids
  WarnRecoveryData Data;        // "data"
};

}  // namespace morvanta::runtime
