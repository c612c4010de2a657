// Table polls: one data-interface call per tick for all devices of a table; the answer's
// list of elements becomes one point per element. Also the mapping of a document to one
// device's point, shared with device polls.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "dataservice/element_encoder.h"
#include "dataservice/service.h"
#include "json/json.h"
#include "jsonpath/jsonpath.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "runtime/records.h"

namespace morvanta::dataservice {

namespace {

// The value found for a tag, converted by its data type.
runtime::Any Convert(const jsonpath::Result& r, const DataType& type) {
  if (type == kDataTypeInt) return runtime::Any(static_cast<int64_t>(r.Int()));
  if (type == kDataTypeNumber) return runtime::Any(r.Float());
  if (type == kDataTypeString) return runtime::Any(r.String());
  return runtime::Any::FromValue(r.Value());
}

}  // namespace

// The outcomes of one table poll's point writes: every point is handed to the queue
// without waiting, and once the last outcome is in (or the driver stops, the queue then
// reporting what it drops) the failures are logged and the poll's run ends. No thread
// waits meanwhile.
struct DriverDataService::WriteBatch : std::enable_shared_from_this<WriteBatch> {
  WriteBatch(Context c, std::string t, std::shared_ptr<timer::Timer::RunDone> r, cacheDevice::TableView d)
      : ctx(std::move(c)), table(std::move(t)), devices(std::move(d)), run(std::move(r)) {}

  const Context ctx;
  const std::string table;
  const cacheDevice::TableView devices;  // the table's devices, for every element's lookup
  std::atomic<size_t> outstanding{1};    // one more until sealed
  std::atomic<bool> finished{false};
  Mutex mu;
  std::vector<Error> failed GUARDED_BY(mu);
  std::shared_ptr<timer::Timer::RunDone> run GUARDED_BY(mu);
  Context life;
  uint64_t lifeHook GUARDED_BY(mu) = 0;

  // The completion of one more point; it keeps the batch alive.
  std::function<void(const Error&)> Completion() {
    outstanding.fetch_add(1, std::memory_order_relaxed);
    return [self = shared_from_this()](const Error& err) {
      if (err) {
        MutexLock lock(self->mu);
        self->failed.push_back(err);
      }
      if (self->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) self->Finish(false);
    };
  }

  // Every point is handed over: the batch ends with its last outcome, or when `l` ends.
  void Seal(const Context& l) {
    life = l;
    // Registered without the lock: an ended context runs the callback at once.
    const uint64_t hook = life.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Finish(true);
    });
    {
      MutexLock lock(mu);
      lifeHook = hook;
    }
    if (outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish(false);
  }

  void Finish(bool fromLife) {
    if (finished.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<Error> errors;
    std::shared_ptr<timer::Timer::RunDone> ending;
    uint64_t hook = 0;
    {
      MutexLock lock(mu);
      errors.swap(failed);
      ending.swap(run);
      hook = std::exchange(lifeHook, 0);
    }
    if (!fromLife && hook != 0) life.RemoveOnDone(hook);
    for (const Error& e : errors) {
      log::WithContext(log::NewErrorContext(ctx, e)).Errorf("读取表数据: 设备表=%s. 返回值解析处理错误", table);
    }
    // `ending` lets go here: the poll's run is over.
  }
};

void DriverDataService::RunTablePoll(const Context& ctx, const std::shared_ptr<const TablePoll>& poll,
                                     timer::Timer::RunDone done) {
  if (log::IsLevelEnabled(log::DebugLevel)) {
    log::WithContext(ctx).Debugf("读取表数据: 设备表=%s,周期=%ds", poll->table, poll->interval);
  }
  runtime::App* app = app_.load();
  if (app == nullptr) return;
  auto [callCtx, cancel] = WithTimeout(life_, PollPeriod(poll->interval) + kCallGrace);
  // The run ends when the last holder lets go: after every point's outcome.
  auto run = std::make_shared<timer::Timer::RunDone>(std::move(done));
  const std::string project = app->GetProjectId();
  const auto start = std::chrono::steady_clock::now();
  api_->DataInterfaceProxyAsync(
      callCtx, project, poll->key, poll->request,
      [this, ctx, poll, run, cancel = std::move(cancel), start](Result<apiclient::ProxyResult> answer) mutable {
        cancel();
        metrics::ObserveCall(start, answer.ok());
        metrics::PollCounters& counted = metrics::PollCountersFor(poll->table);
        (answer.ok() ? counted.ok : counted.failed)->Inc();
        // A large answer is mapped on the timer's pool, never on the thread that delivers it.
        tableWork_.Submit([this, ctx, poll, run, answer = std::move(answer)]() mutable {
          if (!answer.ok()) {
            log::WithContext(log::NewErrorContext(ctx, answer.error()))
                .Errorf("读取表数据: 设备表=%s. 调用数据接口失败", poll->table);
            return;
          }
          auto batch = std::make_shared<WriteBatch>(ctx, poll->table, std::move(run), device_.View(poll->table));
          MapAnswer(ctx, *poll, answer->Body, batch);
          batch->Seal(life_);
        });
      });
}

void DriverDataService::MapAnswer(const Context& ctx, const TablePoll& poll, const std::string& body,
                                  const std::shared_ptr<WriteBatch>& batch) {
  // The elements of plain answers are read in place or encoded directly; anything else
  // goes through the natural value, as the general rule states.
  json::Value data;
  if (!poll.prop.Data.empty()) {
    jsonpath::Result found = jsonpath::Get(body, poll.prop.Data);
    if (!found.Exists()) {
      log::WithContext(ctx).Errorf("读取表数据: 设备表=%s,匹配属性=%s. 通过属性解析返回值失败,数据不存在", poll.table,
                                   poll.prop.Data);
      return;
    }
    // The path query's natural value keeps the first of equal names.
    if (ElementEncoder::Plain(found.Raw())) {
      MapPlain(ctx, poll, found, ElementEncoder::Duplicates::kKeepFirst, batch);
      return;
    }
    data = found.Value();
  } else {
    // The JSON decoder keeps the last of equal names.
    if (ElementEncoder::Plain(body)) {
      MapPlain(ctx, poll, jsonpath::Parse(body), ElementEncoder::Duplicates::kKeepLast, batch);
      return;
    }
    auto parsed = json::Parse(body);
    if (!parsed.ok()) {
      log::WithContext(log::NewErrorContext(ctx, parsed.error()))
          .Errorf("读取表数据: 设备表=%s. 解析返回值发生错误", poll.table);
      return;
    }
    data = std::move(*parsed);
  }

  if (!data.is_list()) {
    log::WithContext(ctx).Errorf("读取表数据: 设备表=%s. 数据接口返回值非数组", poll.table);
    return;
  }
  for (const json::Value& element : data.as_list()) {
    if (Error e = TableElement(ctx, poll.table, poll.prop.Id, poll.prop.Time, element, batch.get())) {
      log::WithContext(log::NewErrorContext(ctx, e)).Errorf("读取表数据: 设备表=%s. 返回值解析处理错误", poll.table);
    }
  }
}

void DriverDataService::MapPlain(const Context& ctx, const TablePoll& poll, const jsonpath::Result& array,
                                 ElementEncoder::Duplicates duplicates, const std::shared_ptr<WriteBatch>& batch) {
  // A path finds the first of equal names in the text: where the last counts, an element
  // is read in place only when its names are distinct.
  const std::string_view timePath = TrimSpace(poll.prop.Time);
  const bool plainPaths =
      ElementEncoder::PlainPath(TrimSpace(poll.prop.Id)) && (timePath.empty() || ElementEncoder::PlainPath(timePath));
  ElementEncoder encoder;
  std::string encoded;
  array.ForEach([&](const jsonpath::Result&, const jsonpath::Result& value) {
    const std::string_view element = value.Raw();
    bool declined =
        !plainPaths || (duplicates == ElementEncoder::Duplicates::kKeepLast && !encoder.DistinctNames(element));
    Error e;
    if (!declined) e = TableEncoded(ctx, poll.table, poll.prop.Id, poll.prop.Time, element, batch.get(), &declined);
    if (declined) {
      encoder.EncodeOne(element, duplicates, &encoded);
      e = TableEncoded(ctx, poll.table, poll.prop.Id, poll.prop.Time, encoded, batch.get());
    }
    if (e) {
      log::WithContext(log::NewErrorContext(ctx, e)).Errorf("读取表数据: 设备表=%s. 返回值解析处理错误", poll.table);
    }
    return true;
  });
}

Error DriverDataService::table(const Context& ctx, const std::string& tableId, std::string_view idPath,
                               std::string_view timePath, const json::Value& element) {
  return TableElement(ctx, tableId, idPath, timePath, element, nullptr);
}

Error DriverDataService::TableElement(const Context& ctx, const std::string& tableId, std::string_view idPath,
                                      std::string_view timePath, const json::Value& element, WriteBatch* batch) {
  if (TrimSpace(idPath).empty()) return Error::New("设备编号标识路径为空");
  // Encoded once; the id, the time and every tag are queried on this text.
  auto text = json::Marshal(element);
  if (!text.ok()) return Errorf("序列化数据错误: %w", text.error());
  return TableEncoded(ctx, tableId, idPath, timePath, *text, batch);
}

Error DriverDataService::TableEncoded(const Context& ctx, const std::string& tableId, std::string_view idPath,
                                      std::string_view timePath, std::string_view text, WriteBatch* batch,
                                      bool* declined) {
  idPath = TrimSpace(idPath);
  timePath = TrimSpace(timePath);
  if (idPath.empty()) return Error::New("设备编号标识路径为空");

  jsonpath::Result id = jsonpath::Get(text, idPath);
  if (declined && !ElementEncoder::SameInEncoding(id)) {
    *declined = true;
    return Error();
  }
  if (!id.Exists()) return Error::New(Sprintf("根据 %s 解析id标识不存在", idPath));

  int64_t unixTime = now_();
  if (!timePath.empty()) {
    jsonpath::Result t = jsonpath::Get(text, timePath);
    if (declined && !ElementEncoder::SameInEncoding(t)) {
      *declined = true;
      return Error();
    }
    if (t.Exists()) {
      // A time past the int64 range is as unusable as one that is no number.
      int64_t v;
      if (t.IntInRange(&v) && v > 0) unixTime = v;
    }
  }
  return WriteDocument(ctx, tableId, id.String(), unixTime, text, true, batch, {}, declined);
}

Error DriverDataService::data(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                              int64_t unixTime, std::string_view document) {
  return WriteDocument(ctx, tableId, deviceId, unixTime, document, false, nullptr);
}

Error DriverDataService::WriteDocument(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                       int64_t unixTime, std::string_view document, bool encoded, WriteBatch* batch,
                                       std::function<void(const Error&)> done, bool* declined) {
  std::shared_ptr<const DeviceEntry> held;
  const DeviceEntry* entry;
  if (batch != nullptr && batch->table == tableId) {
    entry = batch->devices.Find(deviceId, &held);
  } else {
    held = device_.get(tableId, deviceId);
    entry = held.get();
  }
  if (entry == nullptr) return Error::New("设备未在配置中找到");

  runtime::Point point;
  point.Table = tableId;
  point.ID = deviceId;
  point.UnixTime = unixTime;
  if (entry->Tags) {
    const std::vector<Tag>& tags = *entry->Tags;
    point.Fields.reserve(tags.size());
    // Every tag's path on the document at once (one pass for plain member paths).
    thread_local std::vector<std::string_view> paths;
    thread_local std::vector<jsonpath::Result> found;
    if (declined && !entry->PlainTagPaths) {
      *declined = true;
      return Error();
    }
    paths.clear();
    for (const Tag& tag : tags) paths.push_back(tag.Path);
    if (found.size() < tags.size()) found.resize(tags.size());
    jsonpath::GetMany(document, paths.data(), paths.size(), found.data(), encoded);
    if (declined) {
      for (size_t k = 0; k < tags.size(); ++k) {
        if (!ElementEncoder::SameInEncoding(found[k])) {
          *declined = true;
          return Error();
        }
      }
    }
    for (size_t k = 0; k < tags.size(); ++k) {
      const Tag& tag = tags[k];
      const jsonpath::Result& r = found[k];
      if (!r.Exists()) {
        if (log::IsLevelEnabled(log::DebugLevel)) {
          log::WithContext(ctx).Debugf("解析设备数据: 设备表=%s,设备=%s,数据点=%s. 数据点值不存在", tableId, deviceId,
                                       tag.ID);
        }
        continue;
      }
      runtime::Field& field = point.Fields.emplace_back();
      field.Tag = tag.Base();
      field.Value = Convert(r, tag.DataType);
    }
  }
  if (point.Fields.empty()) return Error();

  runtime::App* app = app_.load();
  if (app == nullptr) return Error::New("设备未在配置中找到");
  if (batch != nullptr) {
    app->WritePointsAsync(ctx, point, batch->Completion());
  } else if (done) {
    app->WritePointsAsync(ctx, point, std::move(done));
  } else {
    return app->WritePoints(ctx, point);
  }
  return Error();
}

}  // namespace morvanta::dataservice
