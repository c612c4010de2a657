// Device polls: one data-interface call per tick for one device; the whole answer, queried
// as received, becomes that device's point.
#include <chrono>

#include "base/format.h"
#include "dataservice/service.h"
#include "jsonpath/jsonpath.h"
#include "log/log.h"

namespace morvanta::dataservice {

void DriverDataService::runDevicePoll(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll,
                                      timer::Timer::RunDone done) {
  runtime::App* app = app_.load();
  if (app == nullptr) return;
  if (log::IsLevelEnabled(log::DebugLevel)) {
    log::WithContext(ctx).Debugf("读取设备数据: 设备表=%s,设备:%s,周期=%ds", poll->table, poll->device, poll->interval);
  }
  app->LogDebug(poll->table, poll->device, runtime::Any("开始读取数据"));

  // A call slot, or the poll is skipped: waiting calls must not pile up without bound.
  if (deviceCalls_.fetch_add(1, std::memory_order_acq_rel) >= maxCalls_) {
    deviceCalls_.fetch_sub(1, std::memory_order_acq_rel);
    skipPoll(ctx, *poll);
    return;
  }
  auto [callCtx, cancel] = WithTimeout(life_, PollPeriod(poll->interval) + kCallGrace);
  // The run ends when the last holder lets go: after the answer is mapped.
  auto run = std::make_shared<timer::Timer::RunDone>(std::move(done));
  const std::string project = app->GetProjectId();
  api_->DataInterfaceProxyAsync(
      callCtx, project, poll->key, poll->request,
      [this, ctx, poll, run, cancel = std::move(cancel)](Result<apiclient::ProxyResult> answer) mutable {
        cancel();
        // Mapping happens on the workers, never on the thread that delivers answers.
        workers_->Submit([this, ctx, poll, run, answer = std::move(answer)]() mutable {
          finishDevicePoll(ctx, poll, answer, run);
          deviceCalls_.fetch_sub(1, std::memory_order_acq_rel);
        });
      });
}

void DriverDataService::finishDevicePoll(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll,
                                         Result<apiclient::ProxyResult>& answer,
                                         const std::shared_ptr<timer::Timer::RunDone>& run) {
  runtime::App* app = app_.load();
  if (!answer.ok()) {
    log::WithContext(log::NewErrorContext(ctx, answer.error()))
        .Errorf("读取设备数据: 设备表=%s,设备=%s. 调用数据接口失败", poll->table, poll->device);
    if (app) app->LogError(poll->table, poll->device, runtime::Any(Sprintf("请求错误,%v", answer.error())));
    return;
  }
  // The point is handed over without waiting; its failure is reported when it comes, and
  // the run lasts until then.
  auto report = [this, ctx, poll, run](const Error& e) {
    if (!e) return;
    log::WithContext(log::NewErrorContext(ctx, e))
        .Errorf("读取设备数据: 设备表=%s,设备=%s. 返回值解析处理错误", poll->table, poll->device);
    if (runtime::App* a = app_.load()) {
      a->LogError(poll->table, poll->device, runtime::Any(Sprintf("解析返回值错误:%v", e)));
    }
  };
  const std::string& body = answer->Body;
  const int64_t unixTime = sampleTime(poll->timePath, body);
  if (Error e = writeDocument(ctx, poll->table, poll->device, unixTime, body, nullptr, report)) report(e);
}

void DriverDataService::skipPoll(const Context& ctx, const DevicePoll& poll) {
  const uint64_t total = skipped_.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = skipLoggedAt_.load(std::memory_order_relaxed);
  constexpr int64_t kEvery = 1'000'000'000;
  if (last != 0 && now - last < kEvery) return;
  if (!skipLoggedAt_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const uint64_t before = skippedLogged_.exchange(total, std::memory_order_relaxed);
  log::WithContext(ctx).Warnf("读取设备数据: 设备表=%s,设备=%s. 进行中的调用已达上限=%d,跳过采集=%d次,累计=%d次",
                              poll.table, poll.device, maxCalls_, total - before, total);
}

Error DriverDataService::tableData(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                   std::string_view timePath, std::string_view body) {
  return data(ctx, tableId, deviceId, sampleTime(timePath, body), body);
}

int64_t DriverDataService::sampleTime(std::string_view timePath, std::string_view body) const {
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
  return unixTime;
}

}  // namespace morvanta::dataservice
