/*
 * Plays the server side of the driver protocol: the driver opens seven kinds of two-way streams,
 * down which requests are written and from which results are read. Each stream method runs Serve,
 * which registers the stream in its hub, reads until it ends and passes each result to Deliver.
 * Send writes a request under a new id and blocks until Deliver fills the slot with that id in
 * waiting_, the time runs out or Abort is called. The unary calls report health, record documents
 * and work on the DeviceStore. mu_ guards health and instance, wait_mu_ the waiting requests, and
 * the two are not nested.
 */
#include "driver_service.h"

#include <thread>

#include "json/json.h"
#include "output.h"
#include "tokens.h"

namespace sim {

using morvanta::Error;
using morvanta::Result;
namespace json = morvanta::json;

namespace {

// Indexed by the integer value of Stream, and StreamByName casts the index back, so the order here
// must be that of the enum.
const char* const kNames[kStreamCount] = {"schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy"};

// Stream metadata travels as the hexadecimal form of the text's bytes.
std::optional<std::string> FromHex(const std::string& hex) {
  // "6f6b" gives "ok" and an empty text gives an empty text. An odd length, an upper-case digit or
  // any other character gives nullopt.
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// These overloads let the Serve template read any result type as request id and payload. Debug and
// HttpProxyResult carry the payload in data, the others in message.
std::pair<std::string, std::string> Parts(const ::driver::SchemaResult& r) { return {r.request(), r.message()}; }
std::pair<std::string, std::string> Parts(const ::driver::StartResult& r) { return {r.request(), r.message()}; }
std::pair<std::string, std::string> Parts(const ::driver::RunResult& r) { return {r.request(), r.message()}; }
std::pair<std::string, std::string> Parts(const ::driver::BatchRunResult& r) { return {r.request(), r.message()}; }
std::pair<std::string, std::string> Parts(const ::driver::Debug& r) { return {r.request(), r.data()}; }
std::pair<std::string, std::string> Parts(const ::driver::HttpProxyResult& r) { return {r.request(), r.data()}; }

// A body that is no map, a missing member and null all give an empty text. Other values are
// encoded, so an id may be given as 12 or as "12".
std::string Member(const json::Value& body, const std::string& key) {
  if (!body.is_map()) return "";
  const json::Value* v = body.find(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->as_string();
  return json::Encode(*v);
}

// A member that carries a JSON document as bytes: a text is taken as the bytes themselves,
// anything else is encoded.
std::string Document(const json::Value& body, const std::string& key, const std::string& fallback = "") {
  // Unlike in Member, a null is a document of its own and is encoded; the fallback stands in only
  // for an absent member or a body that is no map. {"command": {"a":1}} yields the bytes {"a":1},
  // and a text yields its characters without quotes.
  if (!body.is_map()) return fallback;
  const json::Value* v = body.find(key);
  if (!v) return fallback;
  if (v->is_string()) return v->as_string();
  return json::Encode(*v);
}

// Follows the rules of Member for a bare map. Record keys are made with it, so the ids 7 and "7"
// name the same record.
std::string TextOf(const json::Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return "";
  if (it->second.is_string()) return it->second.as_string();
  return json::Encode(it->second);
}

// Failures of the unary calls travel inside the Response; the RPC itself still ends with status
// OK.
void Fail(::driver::Response* resp, int code, const std::string& info, const std::string& detail = "") {
  resp->set_status(false);
  resp->set_code(code);
  resp->set_info(info);
  resp->set_detail(detail);
}

void Succeed(::driver::Response* resp, const std::string& result) {
  resp->set_status(true);
  resp->set_code(200);
  resp->set_info("成功");
  resp->set_result(result);
}

}  // namespace

const char* StreamName(Stream s) { return kNames[static_cast<int>(s)]; }

// The match is exact, including case: "writeTag" is found, "writetag" gives nullopt.
std::optional<Stream> StreamByName(const std::string& name) {
  for (int i = 0; i < kStreamCount; ++i)
    if (name == kNames[i]) return static_cast<Stream>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// DeviceStore

void DeviceStore::Load(const std::string& instance, const std::vector<json::Map>& extra) {
  // Built aside without the lock and moved in at the end, so readers see the old set or the new
  // one, not a mixture. Changes made through Update are lost with the old set. An instance that
  // does not parse to a map adds nothing, which leaves just the extra records.
  std::map<std::pair<std::string, std::string>, json::Map> records;
  if (auto doc = json::Parse(instance); doc.ok() && doc->is_map()) {
    if (const json::Value* tables = doc->find("tables"); tables && tables->is_list()) {
      for (const auto& t : tables->as_list()) {
        if (!t.is_map()) continue;
        std::string table = TextOf(t.as_map(), "id");
        const json::Value* devices = t.find("devices");
        if (!devices || !devices->is_list()) continue;
        for (const auto& d : devices->as_list()) {
          if (!d.is_map()) continue;
          json::Map rec;
          if (const json::Value* custom = d.find("custom"); custom && custom->is_map()) rec = custom->as_map();
          // Set after the custom members are copied, so a custom "id" or "name" cannot displace
          // the device's own. If a table and id occur twice, the later device replaces the earlier
          // one.
          rec["id"] = json::Value(TextOf(d.as_map(), "id"));
          rec["name"] = json::Value(TextOf(d.as_map(), "name"));
          records[{table, TextOf(d.as_map(), "id")}] = std::move(rec);
        }
      }
    }
  }
  for (const auto& e : extra) {
    std::string table = TextOf(e, "table"), id = TextOf(e, "id");
    // Creates the record if the instance has none and otherwise lays the extra members over it: a
    // device named "A" with an extra {"name":"B","x":1} ends up named "B" with x added. The table
    // is left out because it is part of the key; All puts it back.
    json::Map& rec = records[{table, id}];
    for (const auto& [k, v] : e)
      if (k != "table") rec[k] = v;
  }
  std::lock_guard lock(mu_);
  records_ = std::move(records);
}

std::optional<json::Map> DeviceStore::Find(const std::string& table, const std::string& id) const {
  std::lock_guard lock(mu_);
  if (!table.empty()) {
    auto it = records_.find({table, id});
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  // Without a table every record is scanned in key order, so if several tables hold the id, the
  // one whose name sorts first wins.
  for (const auto& [k, rec] : records_)
    if (k.second == id) return rec;
  return std::nullopt;
}

// Needs the exact table: an empty one is not a wildcard here as it is in Find. The data is merged
// member by member, and the whole merged record is returned as a copy.
std::optional<json::Map> DeviceStore::Update(const std::string& table, const std::string& id, const json::Map& data) {
  std::lock_guard lock(mu_);
  auto it = records_.find({table, id});
  if (it == records_.end()) return std::nullopt;
  for (const auto& [k, v] : data)
    if (k != "id") it->second[k] = v;
  return it->second;
}

json::Value DeviceStore::All() const {
  std::lock_guard lock(mu_);
  json::List l;
  for (const auto& [k, rec] : records_) {
    json::Map m = rec;
    m["table"] = json::Value(k.first);
    l.emplace_back(std::move(m));
  }
  return json::Value(std::move(l));
}

// ---------------------------------------------------------------------------------------
// DriverService

DriverService::DriverService(const Config& cfg) : cfg_(cfg) {
  // These are copies that can change at run time. cfg_ stays a reference and is read again later,
  // so the Config must outlive this object.
  health_ = cfg.health;
  health_errors_ = cfg.health_errors;
  instance_ = cfg.instance;
  devices_.Load(instance_, cfg.devices);
}

Error DriverService::SetHealth(const std::string& status, std::vector<std::pair<std::string, std::string>> errors) {
  ::driver::HealthCheckResponse::ServingStatus s;
  // All names are checked before anything is stored, so an unknown status or code leaves the
  // previous health untouched.
  if (!::driver::HealthCheckResponse::ServingStatus_Parse(status, &s))
    return Error::New("unknown status " + status + " (UNKNOWN, SERVING, NOT_SERVING, SERVICE_UNKNOWN)");
  for (const auto& [code, _] : errors) {
    ::driver::Error::ErrorCode c;
    if (!::driver::Error::ErrorCode_Parse(code, &c))
      return Error::New("unknown error code " + code + " (Schema, Start, Run, Write, BatchRun, Debug, Health)");
  }
  std::lock_guard lock(mu_);
  health_ = status;
  health_errors_ = std::move(errors);
  return Error();
}

std::string DriverService::Health() const {
  std::lock_guard lock(mu_);
  return health_;
}

// Stores and loads only; nothing is sent to the driver. Connected drivers learn of the change from
// a start request made with Send, later ones from OnOpen. mu_ is released before Load, so readers
// of the health or instance do not wait for the parsing.
void DriverService::SetInstance(const std::string& bytes) {
  {
    std::lock_guard lock(mu_);
    instance_ = bytes;
  }
  devices_.Load(bytes, cfg_.devices);
}

std::string DriverService::Instance() const {
  std::lock_guard lock(mu_);
  return instance_;
}

std::string DriverService::NextId(Stream stream) {
  // One counter serves all streams, so run-7 may be followed by debug-8, and no two requests share
  // a number.
  return std::string(StreamName(stream)) + "-" + std::to_string(++next_id_);
}

void DriverService::Deliver(Stream stream, const std::string& request, const std::string& message) {
  Line line("result");
  line.Add("stream", StreamName(stream)).Add("request", request).AddDocument("message", message);
  Output::Get().Emit(std::move(line));
  // Results without a waiting slot are still written to the output: answers to the requests of
  // OnOpen, and those arriving after Send has given up. If a request is answered twice, the first
  // message is kept.
  std::lock_guard lock(wait_mu_);
  auto it = waiting_.find(request);
  if (it != waiting_.end() && !it->second) {
    it->second = message;
    // All senders share this condition variable and each tests its own id, so waking just one
    // could wake the wrong one.
    wait_cv_.notify_all();
  }
}

Result<DriverService::Reply> DriverService::Send(Stream stream, const json::Value& body,
                                                 std::chrono::milliseconds wait) {
  std::string id = NextId(stream);
  {
    std::lock_guard lock(wait_mu_);
    // The slot must exist before the request is written: the answer arrives on the stream's own
    // thread, possibly before this one starts to wait, and Deliver drops what has no slot. nullopt
    // means not answered, so an empty message still counts as an answer.
    waiting_[id] = std::nullopt;
  }
  Line line("request");
  line.Add("stream", StreamName(stream)).Add("request", id);
  bool sent = false;
  switch (stream) {
    case Stream::kSchema: {
      ::driver::SchemaRequest r;
      r.set_request(id);
      sent = schema_.Send(r);
      break;
    }
    case Stream::kStart: {
      ::driver::StartRequest r;
      r.set_request(id);
      // A config in the body goes out with this request alone and is not stored; without one the
      // current instance is sent again.
      r.set_config(Document(body, "config", Instance()));
      sent = start_.Send(r);
      break;
    }
    case Stream::kRun:
    case Stream::kWriteTag: {
      ::driver::RunRequest r;
      r.set_request(id);
      r.set_tableid(Member(body, "table"));
      r.set_id(Member(body, "id"));
      std::string serial = Member(body, "serialNo");
      // Without a serial number one is derived from the request id, for example "sn-run-7".
      r.set_serialno(serial.empty() ? "sn-" + id : serial);
      r.set_command(Document(body, "command"));
      line.Add("table", r.tableid())
          .Add("id", r.id())
          .Add("serialNo", r.serialno())
          .AddDocument("command", r.command());
      // Both streams use the same request type, but each has its own hub, so the choice decides
      // which stream carries it.
      sent = stream == Stream::kRun ? run_.Send(r) : write_tag_.Send(r);
      break;
    }
    case Stream::kBatchRun: {
      ::driver::BatchRunRequest r;
      r.set_request(id);
      r.set_tableid(Member(body, "table"));
      // Elements that are no texts are left out: ["a", 3] sends just "a". A missing list sends no
      // ids.
      if (const json::Value* ids = body.is_map() ? body.find("ids") : nullptr; ids && ids->is_list())
        for (const auto& e : ids->as_list())
          if (e.is_string()) r.add_id(e.as_string());
      std::string serial = Member(body, "serialNo");
      r.set_serialno(serial.empty() ? "sn-" + id : serial);
      r.set_command(Document(body, "command"));
      line.Add("table", r.tableid()).AddDocument("command", r.command());
      sent = batch_run_.Send(r);
      break;
    }
    case Stream::kDebug: {
      ::driver::Debug r;
      r.set_request(id);
      r.set_data(Document(body, "data"));
      sent = debug_.Send(r);
      break;
    }
    case Stream::kHttpProxy: {
      ::driver::HttpProxyRequest r;
      r.set_request(id);
      r.set_type(Member(body, "type"));
      r.set_headers(Document(body, "headers"));
      r.set_data(Document(body, "data"));
      sent = http_proxy_.Send(r);
      break;
    }
  }
  // No answer can come for a request that was not written, so the slot is removed instead of
  // waiting out the time.
  if (!sent) {
    std::lock_guard lock(wait_mu_);
    waiting_.erase(id);
    return Error::New(std::string("no open ") + StreamName(stream) + " stream: the driver is not connected");
  }
  Output::Get().Emit(std::move(line));
  std::unique_lock lock(wait_mu_);
  // Waiting releases wait_mu_, which Deliver needs to fill the slot. The result is true for an
  // answer or an abort and false when the time is up, so got without a message below means an
  // abort. An answer that came before the abort is still returned.
  bool got = wait_cv_.wait_for(lock, wait, [&] { return aborted_ || waiting_[id].has_value(); });
  std::optional<std::string> message = waiting_[id];
  // Erased under the same lock as the read, so a late answer finds no slot and cannot pile up in
  // the map.
  waiting_.erase(id);
  if (!message) {
    if (got) return Error::New("no result for " + id + ": the simulator is stopping");
    return Error::New("no result for " + id + " within " + std::to_string(wait.count()) + "ms");
  }
  return Reply{id, *message};
}

// Wakes every waiting Send. The flag stays set, so later requests do not wait for an answer
// either.
void DriverService::Abort() {
  std::lock_guard lock(wait_mu_);
  aborted_ = true;
  wait_cv_.notify_all();
}

// The hubs are distinct template types and cannot share an array, hence the switch. A new stream
// needs a case here, in CloseStreams and in Send.
int DriverService::OpenStreams(Stream stream) const {
  switch (stream) {
    case Stream::kSchema:
      return schema_.Count();
    case Stream::kStart:
      return start_.Count();
    case Stream::kRun:
      return run_.Count();
    case Stream::kWriteTag:
      return write_tag_.Count();
    case Stream::kBatchRun:
      return batch_run_.Count();
    case Stream::kDebug:
      return debug_.Count();
    case Stream::kHttpProxy:
      return http_proxy_.Count();
  }
  return 0;
}

int DriverService::CloseStreams(Stream stream) {
  switch (stream) {
    case Stream::kSchema:
      return schema_.CloseAll();
    case Stream::kStart:
      return start_.CloseAll();
    case Stream::kRun:
      return run_.CloseAll();
    case Stream::kWriteTag:
      return write_tag_.CloseAll();
    case Stream::kBatchRun:
      return batch_run_.CloseAll();
    case Stream::kDebug:
      return debug_.CloseAll();
    case Stream::kHttpProxy:
      return http_proxy_.CloseAll();
  }
  return 0;
}

// Sends the first request on a new stream, for schema and start alone. The branches must be if
// constexpr, because writing a SchemaRequest to a hub of another type would not compile. No Send
// waits for these ids, so the answers just reach the output.
template <class Req, class Res>
void DriverService::OnOpen(Stream stream, StreamHub<Req, Res>&, typename StreamHub<Req, Res>::Open& open) {
  if constexpr (std::is_same_v<Req, ::driver::SchemaRequest>) {
    if (!cfg_.schema_on_connect) return;
    ::driver::SchemaRequest r;
    r.set_request(NextId(stream));
    Output::Get().Emit(std::move(Line("request").Add("stream", StreamName(stream)).Add("request", r.request())));
    StreamHub<Req, Res>::Write(open, r);
  } else if constexpr (std::is_same_v<Req, ::driver::StartRequest>) {
    // Read at connection time, so a driver that reconnects gets the instance stored last. An empty
    // instance sends no start request.
    std::string instance = Instance();
    if (!cfg_.start_on_connect || instance.empty()) return;
    ::driver::StartRequest r;
    r.set_request(NextId(stream));
    r.set_config(instance);
    Output::Get().Emit(std::move(Line("request").Add("stream", StreamName(stream)).Add("request", r.request())));
    StreamHub<Req, Res>::Write(open, r);
  } else {
    (void)stream;
    (void)open;
  }
}

template <class Req, class Res>
::grpc::Status DriverService::Serve(Stream stream, StreamHub<Req, Res>& hub, ::grpc::ServerContext* ctx,
                                    ::grpc::ServerReaderWriter<Req, Res>* rw) {
  // Runs on a gRPC thread for as long as the stream is open. From here on Send can reach the
  // stream through the hub.
  auto open = hub.Add(ctx, rw);
  Line line("stream");
  line.Add("stream", StreamName(stream)).Add("event", "open").Add("peer", ctx->peer());
  for (const char* key : {"serviceId", "projectId", "driverId", "driverName"}) {
    std::string lower = key;
    // gRPC metadata keys are lower case, so "serviceId" is looked up as "serviceid" while the
    // output keeps the original spelling. A value that does not decode is shown raw and the stream
    // is still served.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string raw = MetadataValue(ctx, lower);
    auto decoded = FromHex(raw);
    line.Add(key, decoded ? *decoded : "(not hexadecimal) " + raw);
  }
  Output::Get().Emit(std::move(line));
  OnOpen(stream, hub, *open);
  Res res;
  // Read returns false when the driver has finished writing, the call is cancelled or the
  // connection is lost.
  while (rw->Read(&res)) {
    auto [request, message] = Parts(res);
    Deliver(stream, request, message);
  }
  // Must come before the return: rw is valid only while this handler runs, and the hub must not
  // write to it afterwards.
  hub.Remove(open);
  Output::Get().Emit(std::move(Line("stream").Add("stream", StreamName(stream)).Add("event", "closed")));
  return ::grpc::Status::OK;
}

::grpc::Status DriverService::SchemaStream(
    ::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* rw) {
  return Serve(Stream::kSchema, schema_, ctx, rw);
}
::grpc::Status DriverService::StartStream(
    ::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>* rw) {
  return Serve(Stream::kStart, start_, ctx, rw);
}
::grpc::Status DriverService::RunStream(::grpc::ServerContext* ctx,
                                        ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) {
  return Serve(Stream::kRun, run_, ctx, rw);
}
::grpc::Status DriverService::WriteTagStream(
    ::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) {
  return Serve(Stream::kWriteTag, write_tag_, ctx, rw);
}
::grpc::Status DriverService::BatchRunStream(
    ::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>* rw) {
  return Serve(Stream::kBatchRun, batch_run_, ctx, rw);
}
::grpc::Status DriverService::DebugStream(::grpc::ServerContext* ctx,
                                          ::grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>* rw) {
  return Serve(Stream::kDebug, debug_, ctx, rw);
}
::grpc::Status DriverService::HttpProxyStream(
    ::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>* rw) {
  return Serve(Stream::kHttpProxy, http_proxy_, ctx, rw);
}

::grpc::Status DriverService::HealthCheck(::grpc::ServerContext*, const ::driver::HealthCheckRequest* req,
                                          ::driver::HealthCheckResponse* resp) {
  ++health_checks_;
  std::string status;
  std::vector<std::pair<std::string, std::string>> errors;
  {
    // Copied so that building the response and writing the output happen without mu_.
    std::lock_guard lock(mu_);
    status = health_;
    errors = health_errors_;
  }
  ::driver::HealthCheckResponse::ServingStatus s = ::driver::HealthCheckResponse::SERVING;
  ::driver::HealthCheckResponse::ServingStatus_Parse(status, &s);
  // SERVING is the starting value and remains if the name does not parse. SetHealth checks names,
  // but the constructor takes those of the configuration as they are. The error codes below fall
  // back to Schema in the same way.
  resp->set_status(s);
  for (const auto& [code, message] : errors) {
    ::driver::Error::ErrorCode c = ::driver::Error::Schema;
    ::driver::Error::ErrorCode_Parse(code, &c);
    auto* e = resp->add_errors();
    e->set_code(c);
    e->set_message(message);
  }
  Output::Get().Emit(std::move(Line("health")
                                   .Add("service", req->service())
                                   .Add("projectId", req->projectid())
                                   .Add("driverId", req->driverid())
                                   .Add("status", status)));
  return ::grpc::Status::OK;
}

// Event and CommandLog: a JSON document to record and acknowledge.
static ::grpc::Status RecordDocument(const char* kind, const ::driver::Request* req, ::driver::Response* resp) {
  Line line(kind);
  line.Add("project", req->project()).AddDocument("data", req->data());
  // An Error tests true when it holds a failure. The document is written to the output whether or
  // not it is valid JSON.
  if (Error err = json::CheckValid(req->data())) {
    Fail(resp, 400, "数据格式错误", err.Text());
  } else {
    Succeed(resp, "");
  }
  line.Add("ok", resp->status());
  Output::Get().Emit(std::move(line));
  return ::grpc::Status::OK;
}

::grpc::Status DriverService::Event(::grpc::ServerContext*, const ::driver::Request* req, ::driver::Response* resp) {
  return RecordDocument("event", req, resp);
}

::grpc::Status DriverService::CommandLog(::grpc::ServerContext*, const ::driver::Request* req,
                                         ::driver::Response* resp) {
  return RecordDocument("commandLog", req, resp);
}

::grpc::Status DriverService::UpdateTableData(::grpc::ServerContext*, const ::driver::Request* req,
                                              ::driver::Response* resp) {
  Line line("updateTableData");
  line.Add("project", req->project()).AddDocument("data", req->data());
  auto doc = json::Parse(req->data());
  if (!doc.ok() || !doc->is_map()) {
    Fail(resp, 400, "数据格式错误", doc.ok() ? "not an object" : doc.error().Text());
  } else {
    const json::Map& m = doc->as_map();
    json::Map data;
    // If "data" is missing or no map, the update is empty: an existing record is returned
    // unchanged with success, and an unknown one still gives 404.
    if (auto it = m.find("data"); it != m.end() && it->second.is_map()) data = it->second.as_map();
    auto rec = devices_.Update(TextOf(m, "table"), TextOf(m, "id"), data);
    if (!rec) {
      Fail(resp, 404, "记录不存在");
    } else {
      Succeed(resp, json::Encode(json::Value(*rec)));
    }
  }
  line.Add("ok", resp->status());
  Output::Get().Emit(std::move(line));
  return ::grpc::Status::OK;
}

::grpc::Status DriverService::FindTableData(::grpc::ServerContext*, const ::driver::TableDataRequest* req,
                                            ::driver::Response* resp) {
  Line line("findTableData");
  line.Add("projectId", req->projectid())
      .Add("service", req->service())
      .Add("driverId", req->driverid())
      .Add("tableId", req->tableid())
      .Add("tableDataId", req->tabledataid());
  // An empty table id searches all tables, as DeviceStore::Find allows.
  auto rec = devices_.Find(req->tableid(), req->tabledataid());
  if (!rec) {
    Fail(resp, 404, "记录不存在");
  } else {
    Succeed(resp, json::Encode(json::Value(*rec)));
  }
  line.Add("ok", resp->status());
  Output::Get().Emit(std::move(line));
  return ::grpc::Status::OK;
}

}  // namespace sim
