// Point writing: a driver's sample of one device becomes a WritePoint record on the queue
// under "data", project, table id, device id.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <variant>

#include "base/format.h"
#include "json/writer.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "numeric/numberx.h"
#include "runtime/app.h"
#include "runtime/publish.h"
#include "runtime/convert.h"
#include "runtime/text.h"

namespace morvanta::runtime {

namespace {

// A published field value: a number, or a text (strings and byte lists).
using FieldValue = std::variant<double, std::string>;

std::string HexBytes(const numeric::Bytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "hex__";
  out.reserve(5 + 2 * b.size());
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The reading as an exact decimal for the numeric kinds (floats at their own precision,
// unsigned integers as unsigned); nullopt for every other kind.
std::optional<numeric::Decimal> NumericReading(const Any& v) {
  using numeric::Decimal;
  return std::visit(
      [](const auto& x) -> std::optional<Decimal> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float>) {
          return Decimal::FromFloat(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return Decimal::FromDouble(x);
        } else if constexpr (std::is_same_v<T, numeric::Int>) {
          return Decimal::FromInt(x.value);
        } else if constexpr (std::is_same_v<T, numeric::Uint>) {
          return Decimal::FromUint(x.value);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_signed_v<T>) {
            return Decimal::FromInt(static_cast<int64_t>(x));
          } else {
            return Decimal::FromUint(static_cast<uint64_t>(x));
          }
        } else {
          return std::nullopt;
        }
      },
      v.variant());
}

// Not-a-number or infinite float readings, with the value as a double for the message.
bool NonFinite(const Any& v, double* out) {
  if (const float* f = v.get_if<float>()) {
    *out = *f;
    return !std::isfinite(*f);
  }
  if (const double* d = v.get_if<double>()) {
    *out = *d;
    return !std::isfinite(*d);
  }
  return false;
}

const numeric::FieldType kNoType{""};

// GetValueByType with no type name: text unchanged, numbers and booleans as doubles.
std::optional<FieldValue> Converted(const Result<Any>& r) {
  if (!r.ok()) return std::nullopt;
  if (const std::string* s = r->get_if<std::string>()) return FieldValue(*s);
  if (const double* d = r->get_if<double>()) return FieldValue(*d);
  return std::nullopt;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Error RuntimeApp::ResolvePoint(const Point& point, std::string* tableId) {
  *tableId = point.Table;
  if (tableId->empty()) {
    DeviceTableCache::Entry e = deviceTables_->Lookup(point.ID);
    if (!e.found) return Error::New("传入表id为空且未在配置中找到");
    if (e.tableCount >= 2) return Error::New("传入表id为空且在配置中找到多个表id");
    *tableId = e.tableId;
  }
  if (point.ID.empty()) return Error::New("设备id为空");
  if (point.Fields.empty()) return Error::New("采集数据有空值");
  return Error();
}

Error RuntimeApp::WritePoints(const Context& ctx, const Point& point) {
  std::string tableId;
  if (Error err = ResolvePoint(point, &tableId)) {
    points_->Invalid();
    return err;
  }
  return writePoints(ctx, tableId, point);
}

void RuntimeApp::WritePointsAsync(const Context& ctx, const Point& point, std::function<void(const Error&)> done) {
  std::string tableId;
  if (Error err = ResolvePoint(point, &tableId)) {
    points_->Invalid();
    return done(err);
  }
  std::string payload;
  if (Error err = EncodePoint(ctx, tableId, point, &payload)) {
    points_->Invalid();
    return done(err);
  }
  if (!mq_) return done(Error::New("消息队列未初始化"));
  mq_->PublishAsync(Background(), {"data", settings_.project, tableId, point.ID}, std::move(payload),
                    PublishDeadline(settings_.publishTimeout),
                    [counters = points_, done = std::move(done)](const Error& err) {
                      counters->Count(!err, err ? err.Text() : std::string_view());
                      done(err);
                    });
}

Error RuntimeApp::writePoints(const Context& ctx, const std::string& tableId, const Point& point) {
  std::string payload;
  if (Error err = EncodePoint(ctx, tableId, point, &payload)) {
    points_->Invalid();
    return err;
  }
  Error err = PublishAndWait(mq_.get(), settings_.publishTimeout, {"data", settings_.project, tableId, point.ID},
                             std::move(payload));
  points_->Count(!err, err ? err.Text() : std::string_view());
  return err;
}

Error RuntimeApp::EncodePoint(const Context& ctx, const std::string& tableId, const Point& point, std::string* out) {
  // The fields in the order they come, a later value of a name replacing an earlier one;
  // written sorted by name (bytes). One list sorted at the end costs less than a tree.
  struct Entry {
    std::string_view tagId;  // the name, unless `suffixed` is set
    std::string suffixed;    // tag id + "__invalid" or "__invalid__type"
    FieldValue value;
    size_t order;
    std::string_view Name() const { return suffixed.empty() ? tagId : std::string_view(suffixed); }
  };
  // Kept by the thread between points: no allocation once it has grown.
  thread_local std::vector<Entry> fields;
  fields.clear();
  fields.reserve(point.Fields.size() + 2);
  auto set = [](std::string_view tagId, std::string suffixed, FieldValue value) {
    fields.push_back(Entry{tagId, std::move(suffixed), std::move(value), fields.size()});
  };
  // The lines' context (the table, and the group when there is one) and the logger with
  // its fields are made for the first line written.
  std::optional<Context> tableCtx;
  auto logContext = [&]() -> const Context& {
    if (!tableCtx) {
      tableCtx.emplace(log::NewTableContext(ctx, tableId));
      if (std::string group = GroupID(); !group.empty()) tableCtx.emplace(log::NewGroupContext(*tableCtx, group));
    }
    return *tableCtx;
  };
  std::optional<log::Logger> contextLogger;
  auto logger = [&]() -> const log::Logger& {
    if (!contextLogger) contextLogger.emplace(log::WithContext(logContext()));
    return *contextLogger;
  };
  const std::string& deviceId = point.ID;
  std::optional<ValueCache::DeviceKeys> cacheKeys;  // made at the first range rule

  for (const Field& field : point.Fields) {
    const std::string& tagId = field.Tag.ID;
    if (field.Value.is_null()) {
      logger().Warnf("存数据点: 设备表=%s,设备=%s. 设备数据点值为空", tableId, deviceId);
      continue;
    }
    // A name starting with a printable ASCII character other than space is not blank.
    const bool plainStart = !tagId.empty() && tagId[0] > ' ' && tagId[0] < 0x7f;
    if (!plainStart && IsBlank(tagId)) {
      logger().Errorf("存数据点: 设备表=%s,设备=%s. 设备数据点标识为空", tableId, deviceId);
      continue;
    }
    if (const numeric::Bytes* b = field.Value.get_if<numeric::Bytes>()) {
      set(tagId, {}, HexBytes(*b));
      continue;
    }
    double bad = 0;
    if (NonFinite(field.Value, &bad)) {
      logger().Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", tableId, deviceId, tagId, bad);
      continue;
    }
    std::optional<numeric::Decimal> reading = NumericReading(field.Value);
    if (!reading) {
      Result<Any> r = numeric::GetValueByType(kNoType, field.Value);
      std::optional<FieldValue> v = Converted(r);
      if (!v) {
        Error err = r.ok() ? Error::New("unsupported value") : r.error();
        log::WithContext(log::NewErrorContext(logContext(), err))
            .Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", tableId, deviceId, tagId);
        continue;
      }
      set(tagId, {}, std::move(*v));
      continue;
    }

    // A value the conversion took beyond what a double holds (a huge reading times a
    // factor) cannot be written: that field is skipped as a non-finite reading is.
    auto writable = [&](double v) {
      if (std::isfinite(v)) return true;
      logger().Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", tableId, deviceId, tagId, v);
      return false;
    };
    const numeric::Decimal val = convert::Value(field.Tag, *reading);
    if (!field.Tag.Range) {
      // No rule: the value itself, and nothing kept for the next reading.
      const double v = convert::Range(nullptr, nullptr, &val).newValue.value();
      if (writable(v)) set(tagId, {}, v);
      continue;
    }
    if (!cacheKeys) cacheKeys.emplace(tableId, deviceId);
    ValueCache::Slot slot;
    const std::string_view key = cacheKeys->Key(tagId, &slot);
    std::optional<numeric::Decimal> preVal;
    if (std::optional<double> cached = cacheValue_.Load(slot, key)) preVal = numeric::Decimal::FromDouble(*cached);
    convert::RangeResult rr = convert::Range(&*field.Tag.Range, preVal ? &*preVal : nullptr, &val);
    if (rr.newValue && writable(*rr.newValue)) {
      set(tagId, {}, *rr.newValue);
      if (rr.isSave) cacheValue_.Store(slot, key, *rr.newValue);
    }
    if (rr.rawValue && writable(*rr.rawValue)) set(tagId, tagId + "__invalid", *rr.rawValue);
    if (!rr.invalidType.empty()) set(tagId, tagId + "__invalid__type", std::move(rr.invalidType));
  }

  if (fields.empty()) return Error::New("数据点为空值");
  std::sort(fields.begin(), fields.end(), [](const Entry& a, const Entry& b) {
    const int c = a.Name().compare(b.Name());
    return c != 0 ? c < 0 : a.order < b.order;
  });

  int64_t unixTime = point.UnixTime != 0 ? point.UnixTime : NowMillis();

  std::string& payload = *out;
  payload.clear();
  payload.reserve(64 + fields.size() * 32);
  json::Writer w(&payload);
  w.BeginObject();
  w.Key("id");
  w.String(point.ID);
  w.Key("cid");
  w.String(point.CID);
  w.Key("source");
  w.String("device");
  w.Key("fields");
  w.BeginObject();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Entry& e = fields[i];
    if (i + 1 < fields.size() && fields[i + 1].Name() == e.Name()) continue;  // replaced later
    w.Key(e.Name());
    if (const double* d = std::get_if<double>(&e.value)) {
      w.Double(*d);
    } else {
      w.String(std::get<std::string>(e.value));
    }
  }
  w.EndObject();
  w.Key("time");
  w.Int(unixTime);
  w.Key("fieldTypes");
  if (point.FieldTypes) {
    w.BeginObject();
    for (const auto& [k, v] : *point.FieldTypes) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  if (Error err = w.error()) return err;

  if (log::IsLevelEnabled(log::DebugLevel)) {
    logger().Debugf("存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功", tableId, deviceId, payload);
  }
  return Error();
}

}  // namespace morvanta::runtime
