// Records that cross the contract between the runtime and a driver, with their JSON keys.
// The tag definition records (Tag, TagValue, Range, RangeCondition) live in runtime/tag.h;
// the warning records live with warning writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "numeric/any.h"
#include "runtime/tag.h"

namespace morvanta::runtime {

// A value of any kind a driver hands over (field values, event data, operation results).
using Any = numeric::Any;

// Bytes exactly as received, handed to a driver (configuration, debug data, proxied bodies).
using Bytes = std::string;
// A byte list inside a record; JSON writes it as Base64 text.
using ByteList = std::vector<uint8_t>;

// One sampled value of one tag.
struct Field {
  runtime::Tag Tag;  // "tag"
  Any Value;         // "value"

  static constexpr const char* kJsonName = "entity.Field";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("tag", &Field::Tag), json::Field("value", &Field::Value));
};

// One sampling of one device, handed to WritePoints.
struct Point {
  std::string Table;                                             // "table": may be empty (resolved by device)
  std::string ID;                                                // "id": device id
  std::string CID;                                               // "cid"
  std::vector<Field> Fields;                                     // "fields"
  int64_t UnixTime = 0;                                          // "time": Unix milliseconds
  std::optional<std::map<std::string, std::string>> FieldTypes;  // "fieldTypes": absent is null

  static constexpr const char* kJsonName = "entity.Point";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("table", &Point::Table), json::Field("id", &Point::ID),
                      json::Field("cid", &Point::CID), json::Field("fields", &Point::Fields),
                      json::Field("time", &Point::UnixTime), json::Field("fieldTypes", &Point::FieldTypes));
};

// A command for one device.
// (A member cannot share the record's name, so the body is `Body`, JSON key "command".)
struct Command {
  std::string Table;     // "table"
  std::string Id;        // "id"
  std::string SerialNo;  // "serialNo"
  ByteList Body;         // "command": the body exactly as the platform sent it

  // The body as text (it is a JSON document).
  std::string_view BodyText() const { return {reinterpret_cast<const char*>(Body.data()), Body.size()}; }

  static constexpr const char* kJsonName = "entity.Command";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("table", &Command::Table), json::Field("id", &Command::Id),
                      json::Field("serialNo", &Command::SerialNo), json::Field("command", &Command::Body));
};

// A command for several devices of one table.
struct BatchCommand {
  std::string Table;             // "table"
  std::vector<std::string> Ids;  // "ids"
  std::string SerialNo;          // "serialNo"
  ByteList Command;              // "command"

  static constexpr const char* kJsonName = "entity.BatchCommand";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("table", &BatchCommand::Table), json::Field("ids", &BatchCommand::Ids),
                      json::Field("serialNo", &BatchCommand::SerialNo), json::Field("command", &BatchCommand::Command));
};

// An event raised by a device.
struct Event {
  std::string Table;     // "table"
  std::string ID;        // "id": device id
  std::string EventID;   // "eventId"
  int64_t UnixTime = 0;  // "time"
  Any Data;              // "data"

  static constexpr const char* kJsonName = "entity.Event";
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("table", &Event::Table), json::Field("id", &Event::ID), json::Field("eventId", &Event::EventID),
      json::Field("time", &Event::UnixTime), json::Field("data", &Event::Data));
};

// A command execution log entry.
struct Log {
  std::string SerialNo;  // "serialNo"
  std::string Status;    // "status"
  int64_t UnixTime = 0;  // "time"
  std::string Desc;      // "desc"

  static constexpr const char* kJsonName = "entity.Log";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("serialNo", &Log::SerialNo), json::Field("status", &Log::Status),
                      json::Field("time", &Log::UnixTime), json::Field("desc", &Log::Desc));
};

// A device record update.
struct TableData {
  std::string TableID;              // "table"
  std::string ID;                   // "id"
  std::map<std::string, Any> Data;  // "data"

  static constexpr const char* kJsonName = "entity.TableData";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("table", &TableData::TableID), json::Field("id", &TableData::ID),
                      json::Field("data", &TableData::Data));
};

// The reply envelope of every request taken from a stream. All three keys are always written.
struct GrpcResult {
  static constexpr int kOK = 200;
  static constexpr int kFailed = 400;

  int Code = 0;       // "code"
  std::string Error;  // "error": empty on success
  Any Result;         // "result": null when there is none

  static constexpr const char* kJsonName = "entity.GrpcResult";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &GrpcResult::Code).GoType("int"), json::Field("error", &GrpcResult::Error),
                      json::Field("result", &GrpcResult::Result));

  static GrpcResult Success(Any result = Any()) { return GrpcResult{kOK, "", std::move(result)}; }
  static GrpcResult Failure(std::string text) { return GrpcResult{kFailed, std::move(text), Any()}; }
};

// The runtime's partial view of an instance configuration; every other key is ignored.
struct Instance {
  struct Device {
    std::string Id;  // "id"

    static constexpr const char* kJsonName = "entity.Device";
    static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &Device::Id));
  };
  struct Table {
    std::string Id;               // "id"
    std::vector<Device> Devices;  // "devices"

    static constexpr const char* kJsonName = "entity.Table";
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("id", &Table::Id), json::Field("devices", &Table::Devices));
  };

  std::string ID;             // "id"
  std::optional<bool> Debug;  // "debug": absent leaves the log level alone
  std::string GroupId;        // "groupId"
  std::vector<Table> Tables;  // "tables"

  static constexpr const char* kJsonName = "entity.Instance";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Instance::ID), json::Field("debug", &Instance::Debug),
                      json::Field("groupId", &Instance::GroupId), json::Field("tables", &Instance::Tables));
};

}  // namespace morvanta::runtime
