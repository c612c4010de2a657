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
  runtime::Tag Tag;  // "tag"
  Any Value;         // "value"
};

// One sampling of one device, handed to WritePoints.
struct Point {
  std::string Table;                              // "table": may be empty (resolved by device)
  std::string ID;                                 // "id": device id
  std::string CID;                                // "cid"
  std::vector<Field> Fields;                      // "fields"
  int64_t UnixTime = 0;                           // "time": Unix milliseconds
  std::map<std::string, std::string> FieldTypes;  // "fieldTypes"
};
#endif

// A command for one device.
// (A member cannot share the record's name, so the body is `Body`, JSON key "command".)
struct Command {
  std::string Table;     // "table"
  std::string Id;        // "id"
  std::string SerialNo;  // "serialNo"
  Bytes Body;            // "command": the body exactly as the platform sent it
};

// A command for several devices of one table.
struct BatchCommand {
  std::string Table;             // "table"
  std::vector<std::string> Ids;  // "ids"
  std::string SerialNo;          // "serialNo"
  Bytes Command;                 // "command"
};

// An event raised by a device.
struct Event {
  std::string Table;     // "table"
  std::string ID;        // "id": device id
  std::string EventID;   // "eventId"
  int64_t UnixTime = 0;  // "time"
  Any Data;              // "data"
};

// A command execution log entry.
struct Log {
  std::string SerialNo;  // "serialNo"
  std::string Status;    // "status"
  int64_t UnixTime = 0;  // "time"
  std::string Desc;      // "desc"
};

// A device record update.
struct TableData {
  std::string TableID;              // "table"
  std::string ID;                   // "id"
  std::map<std::string, Any> Data;  // "data"
};

// The reply envelope of every request taken from a stream. All three keys are always written.
struct GrpcResult {
  static constexpr int kOK = 200;
  static constexpr int kFailed = 400;

  int Code = 0;       // "code"
  std::string Error;  // "error": empty on success
  Any Result;         // "result": null when there is none

  static GrpcResult Success(Any result = Any()) { return GrpcResult{kOK, "", std::move(result)}; }
  static GrpcResult Failure(std::string text) { return GrpcResult{kFailed, std::move(text), Any()}; }
};

// The runtime's partial view of an instance configuration; every other key is ignored.
struct Instance {
  struct Device {
    std::string Id;  // "id"
  };
  struct Table {
    std::string Id;               // "id"
    std::vector<Device> Devices;  // "devices"
  };

  std::string ID;             // "id"
  std::optional<bool> Debug;  // "debug": absent leaves the log level alone
  std::string GroupId;        // "groupId"
  std::vector<Table> Tables;  // "tables"
};

}  // namespace morvanta::runtime
