// Device polls: one data-interface call per tick for one device; the whole answer, queried
// as received, becomes that device's point.
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "dataservice/service.h"
#include "jsonpath/jsonpath.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace morvanta::dataservice {

namespace {

// Set while this thread makes a data-interface call.
thread_local bool startingCall = false;

}  // namespace

void DriverDataService::RunDevicePoll(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll,
                                      timer::Timer::RunDone done) {
  if (app_.load() == nullptr) return;
  // The run ends when the last holder lets go: after the point's outcome.
  auto run = std::make_shared<timer::Timer::RunDone>(std::move(done));
  // A call slot now, or a place in line: polls falling due together are called as fast as
  // slots free up, in the order they fell due, and one that waits a whole period is skipped.
  std::vector<WaitingPoll> stale;
  bool start = false;
  {
    MutexLock lock(waitMu_);
    if (halted_) return;
    if (deviceCalls_ < maxCalls_ && waiting_.empty()) {
      ++deviceCalls_;
      start = true;
    } else {
      const auto now = std::chrono::steady_clock::now();
      TakeStale(now, &stale);
      waiting_.push_back(WaitingPoll{ctx, poll, std::move(run), now});
    }
  }
  SkipPolls(stale);
  if (start) StartDeviceCall(ctx, poll, std::move(run));
}

void DriverDataService::StartDeviceCall(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll,
                                        std::shared_ptr<timer::Timer::RunDone> run) {
  // The run proper starts here, once it has a slot: a poll skipped while waiting for one
  // sends no device log.
  runtime::App* app = app_.load();
  if (log::IsLevelEnabled(log::DebugLevel)) {
    log::WithContext(ctx).Debugf("读取设备数据: 设备表=%s,设备:%s,周期=%ds", poll->table, poll->device, poll->interval);
  }
  if (app) app->LogDebug(poll->table, poll->device, runtime::Any("开始读取数据"));
  auto [callCtx, cancel] = WithTimeout(life_, PollPeriod(poll->interval) + kCallGrace);
  const std::string project = app ? app->GetProjectId() : std::string();
  const auto start = std::chrono::steady_clock::now();
  DataInterfaceCaller::Done answered = [this, ctx, poll, run = std::move(run), cancel = std::move(cancel),
                                        start](Result<apiclient::ProxyResult> answer) mutable {
    cancel();
    metrics::ObserveCall(start, answer.ok());
    metrics::PollCounters& counted = metrics::PollCountersFor(poll->table);
    (answer.ok() ? counted.ok : counted.failed)->Inc();
    auto finish = [this, ctx, poll, run = std::move(run), answer = std::move(answer)]() mutable {
      FinishDevicePoll(ctx, poll, answer, run);
      run.reset();
      ReleaseSlot();
    };
    // An answer is mapped on the thread that read it, while its text is still in that
    // core's cache: those threads are the client's few answer readers. An answer given
    // while the call was being made (it could not start) goes to the workers instead, so
    // that a run of such failures never nests one call inside the other.
    if (startingCall) {
      workers_->Submit(std::move(finish));
    } else {
      finish();
    }
  };
  const bool outer = std::exchange(startingCall, true);
  if (poll->requestText) {
    api_->DataInterfaceProxyTextAsync(callCtx, project, poll->key, poll->request, *poll->requestText,
                                      std::move(answered));
  } else {
    api_->DataInterfaceProxyAsync(callCtx, project, poll->key, poll->request, std::move(answered));
  }
  startingCall = outer;
}

void DriverDataService::ReleaseSlot() {
  std::vector<WaitingPoll> stale;
  std::optional<WaitingPoll> next;
  {
    MutexLock lock(waitMu_);
    TakeStale(std::chrono::steady_clock::now(), &stale);
    if (!waiting_.empty() && !halted_) {
      next = std::move(waiting_.front());  // the slot passes on
      waiting_.pop_front();
    } else {
      --deviceCalls_;
    }
  }
  SkipPolls(stale);
  if (next) StartDeviceCall(next->ctx, next->poll, std::move(next->run));
}

void DriverDataService::Sweep() {
  UniqueLock lock(waitMu_);
  while (!halted_) {
    waitCv_.wait_for(lock.Native(), std::chrono::seconds(1));
    std::vector<WaitingPoll> stale;
    TakeStale(std::chrono::steady_clock::now(), &stale);
    if (stale.empty()) continue;
    lock.unlock();
    SkipPolls(stale);
    lock.lock();
  }
}

void DriverDataService::TakeStale(std::chrono::steady_clock::time_point now, std::vector<WaitingPoll>* stale) {
  while (!waiting_.empty() && now - waiting_.front().since >= PollPeriod(waiting_.front().poll->interval)) {
    stale->push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

void DriverDataService::FinishDevicePoll(const Context& ctx, const std::shared_ptr<const DevicePoll>& poll,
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
  const int64_t unixTime = SampleTime(poll->timePath, body);
  if (Error e = WriteDocument(ctx, poll->table, poll->device, unixTime, body, false, nullptr, report)) report(e);
}

void DriverDataService::SkipPolls(std::vector<WaitingPoll>& skipped) {
  if (skipped.empty()) return;
  for (const WaitingPoll& w : skipped) metrics::PollCountersFor(w.poll->table).skipped->Inc();
  const uint64_t total = skipped_.fetch_add(skipped.size(), std::memory_order_relaxed) + skipped.size();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = skipLoggedAt_.load(std::memory_order_relaxed);
  constexpr int64_t kEvery = 1'000'000'000;
  if ((last == 0 || now - last >= kEvery) && skipLoggedAt_.compare_exchange_strong(last, now)) {
    const uint64_t before = skippedLogged_.exchange(total, std::memory_order_relaxed);
    const WaitingPoll& w = skipped.front();
    log::WithContext(w.ctx).Warnf("读取设备数据: 设备表=%s,设备=%s. 进行中的调用已达上限=%d,跳过采集=%d次,累计=%d次",
                                  w.poll->table, w.poll->device, maxCalls_, total - before, total);
  }
  skipped.clear();  // their runs end here
}

Error DriverDataService::tableData(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                   std::string_view timePath, std::string_view body) {
  return data(ctx, tableId, deviceId, SampleTime(timePath, body), body);
}

int64_t DriverDataService::SampleTime(std::string_view timePath, std::string_view body) const {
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
