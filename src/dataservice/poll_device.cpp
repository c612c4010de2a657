// Device polls: one data-interface call per tick for one device; the whole answer, queried
// as received, becomes that device's point.
#include "base/format.h"
#include "dataservice/service.h"
#include "jsonpath/jsonpath.h"
#include "log/log.h"

namespace morvanta::dataservice {

void DriverDataService::runDevicePoll(const Context& ctx, const DevicePoll& poll) {
  runtime::App* app = app_.load();
  if (app == nullptr) return;
  if (log::IsLevelEnabled(log::DebugLevel)) {
    log::WithContext(ctx).Debugf("读取设备数据: 设备表=%s,设备:%s,周期=%ds", poll.table, poll.device, poll.interval);
  }
  app->LogDebug(poll.table, poll.device, runtime::Any("开始读取数据"));

  auto [callCtx, cancel] = WithTimeout(life_, PollPeriod(poll.interval) + kCallGrace);
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } release{cancel};

  const std::string project = app->GetProjectId();
  auto r = api_->DataInterfaceProxy(callCtx, project, poll.key, poll.request);
  if (!r.ok()) {
    log::WithContext(log::NewErrorContext(ctx, r.error()))
        .Errorf("读取设备数据: 设备表=%s,设备=%s. 调用数据接口失败", poll.table, poll.device);
    app->LogError(poll.table, poll.device, runtime::Any(Sprintf("请求错误,%v", r.error())));
    return;
  }
  if (Error e = tableData(ctx, poll.table, poll.device, poll.timePath, r->Body)) {
    log::WithContext(log::NewErrorContext(ctx, e))
        .Errorf("读取设备数据: 设备表=%s,设备=%s. 返回值解析处理错误", poll.table, poll.device);
    app->LogError(poll.table, poll.device, runtime::Any(Sprintf("解析返回值错误:%v", e)));
  }
}

Error DriverDataService::tableData(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                   std::string_view timePath, std::string_view body) {
  timePath = TrimSpace(timePath);
  int64_t unixTime = now_();
  if (!timePath.empty()) {
    jsonpath::Result t = jsonpath::Get(body, timePath);
    if (t.Exists()) {
      // A time past the int64 range is as unusable as one that is no number.
      int64_t v;
      if (t.IntInRange(&v) && v > 0) unixTime = v;
    }
  }
  return data(ctx, tableId, deviceId, unixTime, body);
}

}  // namespace morvanta::dataservice
