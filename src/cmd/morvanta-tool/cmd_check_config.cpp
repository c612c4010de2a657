// morvanta-tool check-config: decodes an instance configuration as a start request would
// deliver it, completes it, and prints what the driver would run: for every table and
// device its completed settings, merged tags and commands, and whether a table poll or a
// device poll is scheduled (and why not).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/format.h"
#include "cmd/morvanta-tool/subcommand.h"
#include "dataservice/entity.h"
#include "dataservice/plan.h"
#include "json/json.h"

namespace morvanta::tool {
namespace {

using namespace dataservice;

std::string Quoted(const std::string& s) { return Sprintf("%q", s); }

std::string SettingsText(const Settings& s) {
  std::string out = "key=" + Quoted(s.Key) + " data=" + Quoted(s.Data) +
                    " closeReadDevice=" + (s.CloseReadDevice ? "true" : "false") + " interval=";
  // The interval is optional, so an unset one is told apart from zero: 30 prints as "30s", 0 as
  // "0s" and no value as "absent".
  out += s.Interval ? std::to_string(*s.Interval) + "s" : std::string("absent");
  out += " prop=";
  if (s.Prop) {
    out += "{id:" + Quoted(s.Prop->Id) + " data:" + Quoted(s.Prop->Data) + " time:" + Quoted(s.Prop->Time) + "}";
  } else {
    out += "absent";
  }
  return out;
}

std::string TagsText(const std::vector<Tag>& tags) {
  if (tags.empty()) return "none";
  std::string out;
  for (const Tag& t : tags) {
    if (!out.empty()) out += ", ";
    out += Quoted(t.ID) + "(path=" + Quoted(t.Path);
    if (!t.DataType.empty()) out += " dataType=" + Quoted(t.DataType);
    out += ")";
  }
  return out;
}

std::string CommandsText(const std::vector<RunCMD>& commands) {
  if (commands.empty()) return "none";
  std::string out;
  for (const RunCMD& c : commands) {
    if (!out.empty()) out += ", ";
    out += Quoted(c.Name) + "(ops:";
    if (c.Ops.empty()) out += " none";
    for (const Op& op : c.Ops) out += " " + Quoted(op.Key);
    out += ")";
  }
  return out;
}

std::string RefusalText(const Refusal& r) {
  std::string out = "not scheduled: " + r.message;
  if (r.cause) out += " (" + r.cause.Text() + ")";
  return out;
}

std::string RequestText(const std::optional<json::Map>& request) {
  // An absent request and an empty map differ: the first gives the fixed text saying that calls
  // fail, the second is encoded as JSON like any other map.
  return request ? json::Encode(json::Value(*request)) : std::string("none (every call fails: 请求数据为空)");
}

void Print(const std::string& line) { std::printf("%s\n", line.c_str()); }

int CheckConfig(const std::vector<std::string>& args) {
  // Status 2 means wrong usage, 1 a file that can't be opened or a configuration refused as a
  // whole. A refused poll is only printed and leaves the status at 0, so a script must read the
  // output to notice it.
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: morvanta-tool check-config FILE\n");
    return 2;
  }
  std::string text;
  if (args[0] == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", args[0].c_str());
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }

  Config cfg;
  if (Error e = DecodeConfig(text, &cfg)) {
    std::printf("解析配置: 配置不正确: %s\n", e.Text().c_str());
    return 1;
  }

  // Completion runs downwards: the defaults complete the instance, the instance completes a table,
  // and the table completes its devices. A level must be completed before the next one uses it.
  // Working on a copy leaves the decoded instance settings in cfg as they were.
  Settings instance = cfg.Device.Settings;
  if (Error e = CompleteSettings(&instance, DefaultSettings())) {
    Print(Sprintf("实例配置合并错误: %s", e.Text()));
    return 1;
  }
  Print("instance " + Quoted(cfg.Id) + " name=" + Quoted(cfg.Name));
  Print("  settings: " + SettingsText(instance));

  size_t tablePolls = 0, devicePolls = 0, devices = 0;
  for (Table& table : cfg.Tables) {
    Print("table " + Quoted(table.ID) + " name=" + Quoted(table.Name));
    if (table.Devices.empty()) {
      Print(Sprintf("  no table poll, no devices: 解析配置: 设备表=%s. 表设备数为0", table.ID));
      continue;
    }
    // This is a reference, so completing it changes the table inside cfg, and the device loop
    // below then uses the result as its parent.
    Settings& ts = table.Device.Settings;
    CompleteSettings(&ts, instance);
    Print("  settings: " + SettingsText(ts));
    Print("  tags: " + TagsText(table.Device.Tags));
    Print("  commands: " + CommandsText(table.Device.Commands));
    if (TablePolled(ts)) {
      auto prepared = PrepareTablePoll(table.ID, ts);
      // Preparation yields either a poll or a refusal, and only a poll raises the counter. The
      // else branch relies on there being no third alternative, as std::get throws when the
      // variant holds something else.
      if (auto* poll = std::get_if<TablePoll>(&prepared)) {
        ++tablePolls;
        Print(Sprintf("  table poll: every %ds, data interface %q, request %s", poll->interval, poll->key,
                      RequestText(poll->request)));
      } else {
        Print("  table poll: " + RefusalText(std::get<Refusal>(prepared)));
      }
    } else if (ts.CloseReadDevice) {
      Print("  table poll: none (closeReadDevice: the settings serve the devices only)");
    } else {
      Print("  table poll: none (no key)");
    }

    for (TableData& device : table.Devices) {
      ++devices;
      // Completed in a copy because DevicePolled below is given the device's own settings: after
      // completion, a key taken from the table could no longer be told from one set on the device.
      Settings completed = device.Device.Settings;
      CompleteSettings(&completed, ts);
      Print("  device " + Quoted(device.ID) + " name=" + Quoted(device.Name));
      Print("    settings: " + SettingsText(completed));
      // The table's tags are the first argument here, while the device's commands come first in
      // the MergeCommands call below; the two orders must not be swapped.
      Print("    tags: " + TagsText(MergeTags(table.Device.Tags, device.Device.Tags)));
      Print("    commands: " + CommandsText(MergeCommands(device.Device.Commands, table.Device.Commands)));
      if (DevicePolled(device.Device.Settings, ts)) {
        auto prepared = PrepareDevicePoll(table.ID, device.ID, completed);
        if (auto* poll = std::get_if<DevicePoll>(&prepared)) {
          ++devicePolls;
          Print(Sprintf("    device poll: every %ds, data interface %q, request %s", poll->interval, poll->key,
                        json::Encode(json::Value(poll->request))));
        } else {
          Print("    device poll: " + RefusalText(std::get<Refusal>(prepared)));
        }
      } else if (TablePolled(ts)) {
        // The order of these tests picks the reason printed for an unpolled device: a polled table
        // comes first, then closeReadDevice, and what remains is an unpolled table without that
        // flag.
        Print("    device poll: none (no key of its own; points come from the table poll)");
      } else if (ts.CloseReadDevice) {
        Print("    device poll: none (no key here nor above)");
      } else {
        Print("    device poll: none (no key of its own, and the table is not polled)");
      }
    }
  }
  // Tables skipped for having no devices still count, refused polls don't. Two tables, one empty
  // and one with three devices whose only due poll is refused, give "2 tables, 3 devices: 0 table
  // polls, 0 device polls".
  Print(Sprintf("%d tables, %d devices: %d table polls, %d device polls", cfg.Tables.size(), devices, tablePolls,
                devicePolls));
  return 0;
}

}  // namespace

MORVANTA_TOOL_SUBCOMMAND("check-config",
                         "check-config FILE  decodes an instance configuration (- for standard input) and prints "
                         "the completed settings and the polls it schedules",
                         CheckConfig);

}  // namespace morvanta::tool
