// Platform callbacks of the App: events, command logs, device record updates and device
// lookups, unary calls on the driver-service link.
#include "runtime/callbacks.h"

#include "base/format.h"
#include "json/record.h"
#include "runtime/app.h"
#include "runtime/client.h"
#include "runtime/driver_connection.h"

namespace morvanta::runtime {

namespace {

// The App's client is null until StartClient sets it, and stays null when the App runs without a
// driver.
Error NotLinked() { return Error::New("驱动管理连接未建立"); }

// A transport error is returned unchanged; status false fails with the info text as it is.
Error Outcome(Error transport, const ::driver::Response& resp) {
  // Checked first: without an answer `resp` keeps its default status, false, and the next line
  // would hide the cause behind an empty text.
  if (transport) return transport;
  if (!resp.status()) return Error::New(resp.info());
  return Error();
}

// Sends a record as the data of a Request on one of the unary methods.
template <class Record>
Error SendRecord(Client* client, const Context& ctx,
                 grpc::Status (::driver::DriverService::Stub::*method)(grpc::ClientContext*, const ::driver::Request&,
                                                                       ::driver::Response*),
                 const Record& record, ::driver::Response* resp) {
  // Encoded before the client is looked at, so a record that cannot be written as JSON fails with
  // its own error even without a link.
  auto data = json::Marshal(record);
  if (!data) return data.error();
  if (!client) return NotLinked();
  ::driver::Request req;
  req.set_project(client->Settings().identity.project);
  req.set_data(std::move(*data));
  // `*resp` is bound by reference and read inside Outcome, after CallDriver has returned, so the
  // check sees the filled answer.
  return Outcome(CallDriver(*client, ctx, method, req, resp), *resp);
}

}  // namespace

// The three ids are checked before anything is sent. Success means that the service answered with
// status true; the result in the answer is not looked at.
Error WriteEvent(Client* client, const Context& ctx, const Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return Error::New("表、设备或事件ID为空");
  ::driver::Response resp;
  return SendRecord(client, ctx, &::driver::DriverService::Stub::Event, event, &resp);
}

Error RunLog(Client* client, const Context& ctx, const Log& log) {
  if (log.SerialNo.empty()) return Error::New("流水号为空");
  ::driver::Response resp;
  return SendRecord(client, ctx, &::driver::DriverService::Stub::CommandLog, log, &resp);
}

Error UpdateTableData(Client* client, const Context& ctx, const std::string& tableId, const std::string& deviceId,
                      const std::map<std::string, Any>& data) {
  TableData record{tableId, deviceId, data};
  if (tableId.empty() || deviceId.empty()) return Error::New("表或记录id为空");
  ::driver::Response resp;
  if (Error err = SendRecord(client, ctx, &::driver::DriverService::Stub::UpdateTableData, record, &resp)) return err;
  // The answer must be a JSON object (or null); it is checked and dropped.
  std::map<std::string, json::Value> result;
  // An error here comes after the service has answered with status true, so it does not show that
  // the update was refused.
  return json::Unmarshal(resp.result(), &result);
}

// Sends the ids as fields of a TableDataRequest instead of going through SendRecord, so it checks
// the client itself. Only the device id is required; an empty table id is passed on as it is.
Error FindDevice(Client* client, const Context& ctx, const std::string& tableId, const std::string& deviceId,
                 const DecodeInto& result) {
  if (deviceId.empty()) return Error::New("设备ID为空");
  if (!client) return NotLinked();
  ::driver::TableDataRequest req;
  const DriverIdentity& identity = client->Settings().identity;
  req.set_projectid(identity.project);
  req.set_service(identity.serviceId);
  req.set_driverid(identity.driverId);
  req.set_tableid(tableId);
  req.set_tabledataid(deviceId);
  ::driver::Response resp;
  if (Error err = Outcome(CallDriver(*client, ctx, &::driver::DriverService::Stub::FindTableData, req, &resp), resp)) {
    return err;
  }
  // Without a decoder the call only tells whether the lookup succeeded.
  if (!result) return Error();
  if (Error err = result(resp.result())) return Errorf("解析请求结果错误: %v", err);
  return Error();
}

// The `runtime::` is needed: inside the member the bare name would find the member itself. `cli_`
// is a shared_ptr<void> made from a Client pointer in StartClient, so the cast gives back the same
// object, or null before that.
Error RuntimeApp::WriteEvent(const Context& ctx, const Event& event) {
  return runtime::WriteEvent(static_cast<Client*>(cli_.get()), ctx, event);
}

Error RuntimeApp::RunLog(const Context& ctx, const Log& log) {
  return runtime::RunLog(static_cast<Client*>(cli_.get()), ctx, log);
}

Error RuntimeApp::UpdateTableData(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                  const std::map<std::string, Any>& data) {
  return runtime::UpdateTableData(static_cast<Client*>(cli_.get()), ctx, tableId, deviceId, data);
}

Error RuntimeApp::FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                             const DecodeInto& result) {
  return runtime::FindDevice(static_cast<Client*>(cli_.get()), ctx, tableId, deviceId, result);
}

}  // namespace morvanta::runtime
