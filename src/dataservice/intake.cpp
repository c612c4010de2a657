// Start: decoding the instance configuration, completing settings level by level, filling
// the device cache and scheduling the polls.
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "base/format.h"
#include "base/mutex.h"
#include "dataservice/element_encoder.h"
#include "dataservice/service.h"
#include "log/log.h"

namespace morvanta::dataservice {

namespace {

// The cause travels in the log context, so it becomes the entry's detail. The message is already
// formatted and goes in as an argument to "%s": a percent sign in a configured id must not be read
// as a format.
void LogRefusal(const Context& ctx, const Refusal& r) {
  log::Logger logger = log::WithContext(log::NewErrorContext(ctx, r.cause));
  switch (r.level) {
    case log::Level::Debug:
      logger.Debugf("%s", r.message);
      break;
    case log::Level::Info:
      logger.Infof("%s", r.message);
      break;
    case log::Level::Warn:
      logger.Warnf("%s", r.message);
      break;
    case log::Level::Error:
      logger.Errorf("%s", r.message);
      break;
  }
}

}  // namespace

Error DriverDataService::Start(const Context& ctx, runtime::App& app, const runtime::Bytes& config) {
  // Two start requests never interleave their clearing and scheduling.
  MutexLock lock(startMu_);
  log::Logger logger = log::WithContext(ctx);
  if (log::IsLevelEnabled(log::DebugLevel)) logger.Debugf("解析配置: 配置=%s", config);

  Config cfg;
  // Decoding into a local comes before any clearing: a configuration that does not decode returns
  // with the cache and the scheduled polls untouched.
  if (Error e = DecodeConfig(config, &cfg)) {
    log::WithContext(log::NewErrorContext(ctx, e)).Errorf("解析配置: 配置不正确");
    return e;
  }
  if (stopped_) return Error::New("驱动已停止");

  // Stored before handle runs, because a refused device poll is reported through app_ while
  // scheduling, and a device poll that ticks without it returns at once.
  app_.store(&app);
  device_.clear();
  c_->Clear();

  if (Error e = handle(ctx, cfg)) {
    logger.Errorf("%s", e.Text());
    return e;
  }
  return Error();
}

Error DriverDataService::handle(const Context& ctx, Config& cfg) {
  // Polls outlive the start request: they keep its log fields, not its deadline.
  const Context base = WithoutCancel(ctx);

  // With the default of 60 as parent, the completed instance has a non-zero interval, and so does
  // every table and device completed from it.
  Settings instance = cfg.Device.Settings;
  if (Error e = CompleteSettings(&instance, DefaultSettings())) return Errorf("实例配置合并错误: %w", e);

  for (Table& table : cfg.Tables) {
    const Context tableCtx = log::NewTableContext(base, table.ID);
    // A table without devices is skipped whole, its own table poll included; the tables after it
    // still go on.
    if (table.Devices.empty()) {
      log::WithContext(tableCtx).Errorf("解析配置: 设备表=%s. 表设备数为0", table.ID);
      continue;
    }
    Settings& tableSettings = table.Device.Settings;
    if (Error e = CompleteSettings(&tableSettings, instance)) {
      return Errorf("表合并实例配置: 设备表=%s. %w", table.ID, e);
    }
    // The configuration is this call's own: its lists move into the cache, shared by
    // every device that adds nothing of its own.
    auto tableTags = std::make_shared<const std::vector<Tag>>(std::move(table.Device.Tags));
    auto tableCommands = std::make_shared<const std::vector<RunCMD>>(std::move(table.Device.Commands));
    table.Device.Tags.clear();
    table.Device.Commands.clear();
    // True for an empty list. The table's result is worked out once and reused only by devices
    // that share the table's list; a merged list is checked again.
    auto plainPaths = [](const std::vector<Tag>& tags) {
      return std::all_of(tags.begin(), tags.end(), [](const Tag& t) { return ElementEncoder::PlainPath(t.Path); });
    };
    const bool tableTagsPlain = plainPaths(*tableTags);

    for (TableData& device : table.Devices) {
      // Completed in a copy, because DevicePolled needs the device's own key. With table key "k"
      // on an open table, a device without a key gets no poll; judged by its completed settings it
      // would seem to have one.
      Settings completed = device.Device.Settings;
      if (Error e = CompleteSettings(&completed, tableSettings)) {
        return Errorf("设备合并表配置: 设备表=%s,设备=%s. %w", table.ID, device.ID, e);
      }

      auto entry = std::make_shared<DeviceEntry>();
      entry->ID = device.ID;
      entry->Name = device.Name;
      // The cache keeps the settings as delivered, not the completed ones. The id is copied rather
      // than moved since it is still needed below.
      entry->Settings = device.Device.Settings;
      if (device.Device.Tags.empty()) {
        entry->Tags = tableTags;
        entry->PlainTagPaths = tableTagsPlain;
      } else {
        entry->Tags = std::make_shared<const std::vector<Tag>>(MergeTags(*tableTags, device.Device.Tags));
        entry->PlainTagPaths = plainPaths(*entry->Tags);
      }
      // Without own commands the table's list is shared, without table commands the device's list
      // is moved, and only when both exist are they copied together.
      if (device.Device.Commands.empty()) {
        entry->Commands = tableCommands;
      } else if (tableCommands->empty()) {
        entry->Commands = std::make_shared<const std::vector<RunCMD>>(std::move(device.Device.Commands));
      } else {
        entry->Commands =
            std::make_shared<const std::vector<RunCMD>>(MergeCommands(device.Device.Commands, *tableCommands));
      }
      entry->Custom = std::move(device.Custom);
      device.Device.Tags.clear();
      device.Device.Commands.clear();
      // Cached before its poll is scheduled, so no tick of that poll can come ahead of the entry.
      device_.set(table.ID, device.ID, std::move(entry));

      if (DevicePolled(device.Device.Settings, tableSettings)) {
        // readTableDataCron builds the poll from the device record, so the completed settings have
        // to be in place first.
        device.Device.Settings = std::move(completed);
        readTableDataCron(log::NewTableDataContext(tableCtx, device.ID), table.ID, device);
      }
    }

    // Comes after the device loop, so all the table's devices are cached before its poll can tick.
    if (TablePolled(tableSettings)) readTableCron(tableCtx, table);
  }
  return Error();
}

void DriverDataService::readTableCron(const Context& ctx, const Table& table) {
  auto prepared = PrepareTablePoll(table.ID, table.Device.Settings);
  // A refusal is only logged: the other tables are still scheduled and Start does not fail for it.
  if (const Refusal* r = std::get_if<Refusal>(&prepared)) {
    LogRefusal(ctx, *r);
    return;
  }
  // The callback shares ownership of the poll, as the configuration it was built from is gone once
  // Start returns.
  auto poll = std::make_shared<const TablePoll>(std::move(std::get<TablePoll>(prepared)));
  c_->AddAsyncFunc(PollPeriod(poll->interval),
                   [this, ctx, poll](timer::Timer::RunDone done) { RunTablePoll(ctx, poll, std::move(done)); });
}

void DriverDataService::readTableDataCron(const Context& ctx, const std::string& tableId, const TableData& device) {
  auto prepared = PrepareDevicePoll(tableId, device.ID, device.Device.Settings);
  if (const Refusal* r = std::get_if<Refusal>(&prepared)) {
    LogRefusal(ctx, *r);
    // An empty key or a missing interval carries a device log; a request text that is no object
    // goes to the driver's log alone.
    if (!r->deviceLog.empty()) {
      if (runtime::App* app = app_.load()) app->LogDebug(tableId, device.ID, runtime::Any(r->deviceLog));
    }
    return;
  }
  auto poll = std::make_shared<const DevicePoll>(std::move(std::get<DevicePoll>(prepared)));
  c_->AddAsyncFunc(PollPeriod(poll->interval),
                   [this, ctx, poll](timer::Timer::RunDone done) { RunDevicePoll(ctx, poll, std::move(done)); });
}

}  // namespace morvanta::dataservice
