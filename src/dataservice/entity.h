// The instance configuration of the data-interface driver: what the platform delivers with
// every start request, and the command records of run requests.
//
// Decoding is the standard one (json::Unmarshal): members matched exactly, then without
// regard to case; unknown members ignored; null the same as absent; a value of the wrong
// kind anywhere fails the whole document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "runtime/tag.h"

namespace morvanta::dataservice {

// How a value found at a tag's path is converted before it is written.
using DataType = std::string;
inline constexpr std::string_view kDataTypeString = "string";  // its text form
inline constexpr std::string_view kDataTypeNumber = "number";  // a double
inline constexpr std::string_view kDataTypeInt = "int";        // a signed 64-bit integer
// Anything else, the empty text included: the value in its natural JSON form.

// Where data, device id and time are found in a response ("匹配属性").
struct SettingsProp {
  std::string Id;    // "id": path of the device id inside each data element
  std::string Data;  // "data": path of the list of elements inside the body
  std::string Time;  // "time": path of the sample time (Unix milliseconds)

  friend bool operator==(const SettingsProp&, const SettingsProp&) = default;

  static constexpr const char* kJsonName = "entity.SettingsProp";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &SettingsProp::Id), json::Field("data", &SettingsProp::Data),
                      json::Field("time", &SettingsProp::Time));
};

// Polling settings, the same record at instance, table and device level. `Interval` and
// `Prop` tell absent from present-with-zero: completion treats the two differently.
struct Settings {
  std::string Key;                   // "key": data interface to call
  std::string Data;                  // "data": request body, the text of a JSON object
  bool CloseReadDevice = false;      // "closeReadDevice": the table itself is not polled
  std::optional<uint64_t> Interval;  // "interval": period in whole seconds
  std::optional<SettingsProp> Prop;  // "prop"

  friend bool operator==(const Settings&, const Settings&) = default;

  static constexpr const char* kJsonName = "entity.Settings";
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("key", &Settings::Key), json::Field("data", &Settings::Data),
      json::Field("closeReadDevice", &Settings::CloseReadDevice),
      json::Field("interval", &Settings::Interval).GoType("uint"), json::Field("prop", &Settings::Prop));
};

// One data point: the runtime's tag definition (its members at the tag's own top level)
// and where its value is found.
struct Tag : runtime::Tag {
  std::string Path;                // "path"
  dataservice::DataType DataType;  // "dataType"

  // The runtime's part, as it goes into a point's field.
  const runtime::Tag& Base() const { return *this; }

  friend bool operator==(const Tag&, const Tag&) = default;

  static constexpr const char* kJsonName = "entity.Tag";
  static constexpr auto kJsonFields =
      std::tuple_cat(runtime::Tag::kJsonFields,
                     std::make_tuple(json::Field("path", &Tag::Path), json::Field("dataType", &Tag::DataType)));
};

// One operation of a command.
struct Op {
  std::string Key;  // "key": data interface

  friend bool operator==(const Op&, const Op&) = default;

  static constexpr const char* kJsonName = "entity.Op";
  static constexpr auto kJsonFields = std::make_tuple(json::Field("key", &Op::Key));
};

// One command, as configured and as a run request delivers it.
struct RunCMD {
  std::string Name;                           // "name"
  std::vector<Op> Ops;                        // "ops": only the first is called
  std::map<std::string, json::Value> Params;  // "params": the entry under Name is the request

  friend bool operator==(const RunCMD&, const RunCMD&) = default;

  static constexpr const char* kJsonName = "entity.RunCMD";
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &RunCMD::Name), json::Field("ops", &RunCMD::Ops), json::Field("params", &RunCMD::Params));
};

// Settings, tags and commands: the block every level has.
struct Device {
  std::string Driver;              // "driver"
  dataservice::Settings Settings;  // "settings"
  std::vector<Tag> Tags;           // "tags"
  std::vector<RunCMD> Commands;    // "commands"

  static constexpr const char* kJsonName = "entity.Device";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("driver", &Device::Driver), json::Field("settings", &Device::Settings),
                      json::Field("tags", &Device::Tags), json::Field("commands", &Device::Commands));
};

// One device (a record of its table).
struct TableData {
  std::string ID;                             // "id"
  std::string Name;                           // "name"
  dataservice::Device Device;                 // "device"
  std::map<std::string, json::Value> Custom;  // "custom": carried, not used

  static constexpr const char* kJsonName = "entity.TableData";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &TableData::ID), json::Field("name", &TableData::Name),
                      json::Field("device", &TableData::Device), json::Field("custom", &TableData::Custom));
};

// One table (device model).
struct Table {
  std::string ID;                  // "id"
  std::string Name;                // "name"
  dataservice::Device Device;      // "device"
  std::vector<TableData> Devices;  // "devices"

  static constexpr const char* kJsonName = "entity.Table";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Table::ID), json::Field("name", &Table::Name),
                      json::Field("device", &Table::Device), json::Field("devices", &Table::Devices));
};

// The whole instance configuration.
struct Config {
  std::string Id;              // "id"
  std::string Name;            // "name"
  std::string DriverType;      // "driverType"
  dataservice::Device Device;  // "device": only its settings are used
  std::vector<Table> Tables;   // "tables"

  static constexpr const char* kJsonName = "entity.Config";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Config::Id), json::Field("name", &Config::Name),
                      json::Field("driverType", &Config::DriverType), json::Field("device", &Config::Device),
                      json::Field("tables", &Config::Tables));
};

// Decodes an instance configuration; the decoder's error when any part does not fit.
Error DecodeConfig(std::string_view text, Config* out);
// Decodes a command body.
Error DecodeRunCMD(std::string_view text, RunCMD* out);

// The configuration schema returned to the platform: a pretty-printed JSON object wrapped
// in "(" and ")", without a trailing line break.
extern const std::string_view kSchema;

}  // namespace morvanta::dataservice
