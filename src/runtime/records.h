// Records that cross the contract between the runtime and a driver, with their JSON keys.
// The tag definition records (Tag, TagValue, Range, RangeCondition) live in runtime/tag.h;
// the warning records live with warning writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

#if __has_include("runtime/tag.h")
#include "runtime/tag.h"
#define MORVANTA_RUNTIME_HAVE_TAG 1
#endif

namespace morvanta::runtime {

// A value of any kind a driver hands over (field values, event data, operation results).
// TODO(config): switch to the numeric module's value type once it is in.
using Any = json::Value;

// Bytes exactly as received (command bodies, debug data, proxied bodies). JSON writes them
// as Base64 text.
using Bytes = std::string;

#ifdef MORVANTA_RUNTIME_HAVE_TAG
// One sampled value of one tag.
struct Field {
  Tag tag;    // "tag"
  Any value;  // "value"
};

// One sampling of one device, handed to WritePoints.
struct Point {
  std::string table;                              // "table": may be empty (resolved by device)
  std::string id;                                 // "id": device id
  std::string cid;                                // "cid"
  std::vector<Field> fields;                      // "fields"
  int64_t unixTime = 0;                           // "time": Unix milliseconds
  std::map<std::string, std::string> fieldTypes;  // "fieldTypes"
};
#endif

// A command for one device.
struct Command {
  std::string table;     // "table"
  std::string id;        // "id"
  std::string serialNo;  // "serialNo"
  Bytes command;         // "command": the body exactly as the platform sent it
};

// A command for several devices of one table.
struct BatchCommand {
  std::string table;             // "table"
  std::vector<std::string> ids;  // "ids"
  std::string serialNo;          // "serialNo"
  Bytes command;                 // "command"
};

// An event raised by a device.
struct Event {
  std::string table;    // "table"
  std::string id;       // "id": device id
  std::string eventId;  // "eventId"
  int64_t unixTime = 0; // "time"
  Any data;             // "data"
};

// A command execution log entry.
struct Log {
  std::string serialNo;  // "serialNo"
  std::string status;    // "status"
  int64_t unixTime = 0;  // "time"
  std::string desc;      // "desc"
};

// A device record update.
struct TableData {
  std::string tableId;              // "table"
  std::string id;                   // "id"
  std::map<std::string, Any> data;  // "data"
};

// The reply envelope of every request taken from a stream. All three keys are always written.
struct GrpcResult {
  static constexpr int kOK = 200;
  static constexpr int kFailed = 400;

  int code = 0;       // "code"
  std::string error;  // "error": empty on success
  Any result;         // "result": null when there is none

  static GrpcResult Success(Any result = Any()) { return GrpcResult{kOK, "", std::move(result)}; }
  static GrpcResult Failure(std::string text) { return GrpcResult{kFailed, std::move(text), Any()}; }
};

// The runtime's partial view of an instance configuration; every other key is ignored.
struct Instance {
  struct Device {
    std::string id;  // "id"
  };
  struct Table {
    std::string id;                // "id"
    std::vector<Device> devices;   // "devices"
  };

  std::string id;                   // "id"
  std::optional<bool> debug;        // "debug": absent leaves the log level alone
  std::string groupId;              // "groupId"
  std::vector<Table> tables;        // "tables"
};

}  // namespace morvanta::runtime
