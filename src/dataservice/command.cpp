// Commands: a run request calls the first data interface of the delivered command with its
// parameters, and the decoded answer is the command's result.
#include "base/format.h"
#include "dataservice/service.h"
#include "json/json.h"

namespace morvanta::dataservice {

Result<runtime::Any> DriverDataService::Run(const Context&, runtime::App& app, const runtime::Command& command) {
  // The device must belong to this instance; its configured commands are not consulted.
  if (!device_.get(command.Table, command.Id)) {
    return Error::New(Sprintf("表 %s 设备 %s 未在配置中找到", command.Table, command.Id));
  }
  RunCMD cmd;
  if (Error e = DecodeRunCMD(command.BodyText(), &cmd)) return Error::New(Sprintf("指令解析错误, %s", e.Text()));
  if (cmd.Ops.empty()) return Error::New("指令配置为空");

  json::Map request;
  if (auto it = cmd.Params.find(cmd.Name); it != cmd.Params.end()) {
    if (!it->second.is_map()) return Error::New("请求数据非对象");
    request = it->second.as_map();
  }
  json::List ops;
  ops.reserve(cmd.Ops.size());
  for (const Op& op : cmd.Ops) ops.emplace_back(json::Map{{"key", json::Value(op.Key)}});
  request["__tableId__"] = json::Value(command.Table);
  request["__deviceId__"] = json::Value(command.Id);
  request["__commandName__"] = json::Value(cmd.Name);
  request["__commandOps__"] = json::Value(std::move(ops));

  const std::string project = app.GetProjectId();
  Result<apiclient::ProxyResult> r = [&]() -> Result<apiclient::ProxyResult> {
    // No deadline: a command takes as long as its data interface does. Stop cancels it and
    // waits for it; once stopped, the client may be released already.
    if (!calls_.Enter()) return life_.Err();
    Result<apiclient::ProxyResult> answer = api_->DataInterfaceProxy(life_, project, cmd.Ops.front().Key, request);
    calls_.Leave();
    return answer;
  }();
  if (!r.ok()) return Errorf("请求数据错误,%w", r.error());
  if (r->Body.empty()) return runtime::Any();

  auto value = json::Parse(r->Body);
  if (!value.ok()) return Errorf("解析请求结果错误,%w", value.error());
  return runtime::Any::FromValue(*value);
}

}  // namespace morvanta::dataservice
