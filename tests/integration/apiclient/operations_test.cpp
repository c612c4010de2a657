// The resource operations against a recording gRPC server registered in a real etcd (every
// platform service resolves to it) and an in-test HTTP server for the REST queries.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "algorithm/algorithm.pb.h"
#include "api/api.pb.h"
#include "apiclient/client.h"
#include "apiclient/metadata.h"
#include "config/store.h"
#include "core/core.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "errors/response_error.h"
#include "flow/flow.pb.h"
#include "mocks/apiclient/recording_server.h"
#include "integration/apiclient/registry_test.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "warning/warning.pb.h"

namespace morvanta::apiclient {
namespace {

using fakes::RecordedCall;
using fakes::RecordingServer;
using fakes::Reply;
using testsupport::WaitFor;

// The gRPC method and the failure form of every operation written as a row, as the
// platform's services define them.
struct Expected {
  // The full gRPC path, package and service and method, as the recording server reports it.
  const char* method;
  // How a refused answer is turned into an error. 'A' keeps the answer's info as Message, puts the
  // detail into a nested error and sets no codes. 'B' puts the detail into Message and sets Code
  // from the answer and StatusCode to 400.
  char form;
};
// Looked up by operation name. The row test stops at a row without an entry here, so an operation
// added to the list needs one. An entry without a row goes unnoticed, because the test walks the
// rows and not this map.
const std::map<std::string, Expected>& ExpectedRows() {
  static const std::map<std::string, Expected> m = {
      {"QueryApp", {"/core.AppService/Query", 'A'}},
      {"GetApp", {"/core.AppService/Get", 'A'}},
      {"QueryUser", {"/core.UserService/Query", 'A'}},
      {"GetUser", {"/core.UserService/Get", 'A'}},
      {"DeleteUser", {"/core.UserService/Delete", 'A'}},
      {"UpdateUser", {"/core.UserService/Update", 'A'}},
      {"ReplaceUser", {"/core.UserService/Replace", 'A'}},
      {"CreateUser", {"/core.UserService/Create", 'A'}},
      {"GetCurrentUserInfo", {"/core.UserService/GetCurrentUserInfo", 'A'}},
      {"CreateLog", {"/core.LogService/Create", 'A'}},
      {"GetLog", {"/core.LogService/Get", 'A'}},
      {"QueryLog", {"/core.LogService/Query", 'A'}},
      {"QueryTableSchema", {"/core.TableSchemaService/Query", 'A'}},
      {"StatsQuery", {"/core.TableSchemaService/StatsQuery", 'A'}},
      {"QueryTableSchemaDeviceByDriverAndGroup", {"/core.TableSchemaService/QueryDeviceByDriverAndGroup", 'A'}},
      {"QueryOnlyTableSchemaDeviceByDriverAndGroup",
       {"/core.TableSchemaService/QueryTableDeviceByDriverAndGroup", 'A'}},
      {"FindDevice", {"/core.TableSchemaService/FindDevice", 'A'}},
      {"QueryEmulator", {"/core.TableSchemaService/QueryEmulator", 'A'}},
      {"GetTableSchema", {"/core.TableSchemaService/Get", 'A'}},
      {"DeleteTableSchema", {"/core.TableSchemaService/Delete", 'A'}},
      {"UpdateTableSchema", {"/core.TableSchemaService/Update", 'A'}},
      {"ReplaceTableSchema", {"/core.TableSchemaService/Replace", 'A'}},
      {"CreateTableSchema", {"/core.TableSchemaService/Create", 'A'}},
      {"FindTableCommandById", {"/core.TableSchemaService/FindCommandByID", 'A'}},
      {"QueryTableRecord", {"/core.TableRecordService/Query", 'A'}},
      {"GetTableRecord", {"/core.TableRecordService/Get", 'A'}},
      {"DeleteTableRecord", {"/core.TableRecordService/Delete", 'A'}},
      {"UpdateTableRecord", {"/core.TableRecordService/Update", 'A'}},
      {"ReplaceTableRecord", {"/core.TableRecordService/Replace", 'A'}},
      {"CreateTableRecord", {"/core.TableRecordService/Create", 'A'}},
      {"CreateMessage", {"/core.MessageService/Create", 'A'}},
      {"QueryMessage", {"/core.MessageService/Query", 'A'}},
      {"CreateDashboard", {"/core.DashboardService/Create", 'A'}},
      {"QueryDashboard", {"/core.DashboardService/Query", 'A'}},
      {"PostLatest", {"/core.DataQueryService/PostLatest", 'A'}},
      {"GetQuery", {"/core.DataQueryService/GetQuery", 'A'}},
      {"PostQuery", {"/core.DataQueryService/PostQuery", 'A'}},
      {"QueryRole", {"/core.RoleService/Query", 'A'}},
      {"GetRole", {"/core.RoleService/Get", 'A'}},
      {"AdminRoleCheck", {"/core.RoleService/AdminRoleCheck", 'A'}},
      {"QueryCatalog", {"/core.CatalogService/Query", 'A'}},
      {"GetCatalog", {"/core.CatalogService/Get", 'A'}},
      {"QueryDept", {"/core.DeptService/Query", 'A'}},
      {"GetDept", {"/core.DeptService/Get", 'A'}},
      {"QuerySetting", {"/core.SettingService/Query", 'A'}},
      {"QuerySystemVariable", {"/core.SystemVariableService/Query", 'A'}},
      {"GetSystemVariable", {"/core.SystemVariableService/Get", 'A'}},
      {"DeleteSystemVariable", {"/core.SystemVariableService/Delete", 'A'}},
      {"UpdateSystemVariable", {"/core.SystemVariableService/Update", 'A'}},
      {"ReplaceSystemVariable", {"/core.SystemVariableService/Replace", 'A'}},
      {"CreateSystemVariable", {"/core.SystemVariableService/Create", 'A'}},
      {"QueryTaskManager", {"/core.TaskManagerService/Query", 'A'}},
      {"GetTaskManager", {"/core.TaskManagerService/Get", 'A'}},
      {"DeleteTaskManager", {"/core.TaskManagerService/Delete", 'A'}},
      {"UpdateTaskManager", {"/core.TaskManagerService/Update", 'A'}},
      {"ReplaceTaskManager", {"/core.TaskManagerService/Replace", 'A'}},
      {"CreateTaskManager", {"/core.TaskManagerService/Create", 'A'}},
      {"QueryTableData", {"/core.TableDataService/Query", 'A'}},
      {"QueryTableDataByTableId", {"/core.TableDataService/QueryByTableId", 'A'}},
      {"GetTableData", {"/core.TableDataService/Get", 'A'}},
      {"DeleteTableData", {"/core.TableDataService/Delete", 'A'}},
      {"DeleteManyTableData", {"/core.TableDataService/DeleteMany", 'A'}},
      {"UpdateTableData", {"/core.TableDataService/Update", 'A'}},
      {"ReplaceTableData", {"/core.TableDataService/Replace", 'A'}},
      {"CreateTableData", {"/core.TableDataService/Create", 'A'}},
      {"CreateManyTableData", {"/core.TableDataService/CreateMany", 'A'}},
      {"UpdateManyTableData", {"/core.TableDataService/UpdateMany", 'A'}},
      {"FindTableDataDeptByDeptIDs", {"/core.TableDataService/FindTableDataDeptByDeptIDs", 'A'}},
      {"GetWarningFilterIDs", {"/core.TableDataService/GetWarningFilterIDs", 'A'}},
      {"FindTagByID", {"/core.TableDataService/FindTagByID", 'A'}},
      {"FindTableDataCommandById", {"/core.TableDataService/FindCommandByID", 'A'}},
      {"QueryTableDataByDB", {"/core.TableDataService/QueryByDB", 'A'}},
      {"GetTableDataByDB", {"/core.TableDataService/GetByDB", 'A'}},
      {"DeleteTableDataByDB", {"/core.TableDataService/DeleteByDB", 'A'}},
      {"DeleteManyTableDataByDB", {"/core.TableDataService/DeleteManyByDB", 'A'}},
      {"UpdateTableDataByDB", {"/core.TableDataService/UpdateByDB", 'A'}},
      {"ReplaceTableDataByDB", {"/core.TableDataService/ReplaceByDB", 'A'}},
      {"CreateTableDataByDB", {"/core.TableDataService/CreateByDB", 'A'}},
      {"CreateManyTableDataByDB", {"/core.TableDataService/CreateManyByDB", 'A'}},
      {"UpdateManyTableDataByDB", {"/core.TableDataService/UpdateManyByDB", 'A'}},
      {"CreateFlowTask", {"/flow.FlowTaskService/Create", 'B'}},
      {"GetFlowTask", {"/flow.FlowTaskService/Get", 'B'}},
      {"QueryFlowTask", {"/flow.FlowTaskService/Query", 'B'}},
      {"BatchCreateFlowTask", {"/flow.FlowTaskService/BatchCreate", 'B'}},
      {"DeleteFlowTask", {"/flow.FlowTaskService/Delete", 'A'}},
      {"UpdateFlowTask", {"/flow.FlowTaskService/Update", 'A'}},
      {"ReplaceFlowTask", {"/flow.FlowTaskService/Replace", 'A'}},
      {"QueryFlow", {"/flow.FlowService/Query", 'B'}},
      {"GetFlow", {"/flow.FlowService/Get", 'B'}},
      {"UpdateFlow", {"/flow.FlowService/Update", 'B'}},
      {"BatchCreateFlow", {"/flow.FlowService/BatchCreate", 'B'}},
      {"DeleteFlow", {"/flow.FlowService/Delete", 'A'}},
      {"ReplaceFlow", {"/flow.FlowService/Replace", 'A'}},
      {"CreateFlowTriggerRecord", {"/flow.FlowTriggerRecordService/Create", 'B'}},
      {"QueryReport", {"/report.ReportService/Query", 'B'}},
      {"GetReport", {"/report.ReportService/Get", 'B'}},
      {"BatchCreateReport", {"/report.ReportService/BatchCreate", 'B'}},
      {"CreateReport", {"/report.ReportService/Create", 'B'}},
      {"DeleteReport", {"/report.ReportService/Delete", 'A'}},
      {"UpdateReport", {"/report.ReportService/Update", 'A'}},
      {"ReplaceReport", {"/report.ReportService/Replace", 'A'}},
      {"QueryReportCopy", {"/report.ReportCopyService/Query", 'B'}},
      {"BatchCreateReportCopy", {"/report.ReportCopyService/BatchCreate", 'B'}},
      {"DeleteReportCopy", {"/report.ReportCopyService/Delete", 'A'}},
      {"UpdateReportCopy", {"/report.ReportCopyService/Update", 'A'}},
      {"ReplaceReportCopy", {"/report.ReportCopyService/Replace", 'A'}},
      {"QueryRule", {"/warning.RuleService/Query", 'B'}},
      {"BatchCreateRule", {"/warning.RuleService/BatchCreate", 'B'}},
      {"GetBackup", {"/core.BackupService/Get", 'A'}},
      {"DeleteBackup", {"/core.BackupService/Delete", 'A'}},
      {"UpdateBackup", {"/core.BackupService/Update", 'A'}},
      {"ExportBackup", {"/core.BackupService/Export", 'A'}},
      {"ImportBackup", {"/core.BackupService/Import", 'A'}},
      {"QueryDataGroup", {"/dataService.DataGroupService/Query", 'B'}},
      {"QueryDataInterface", {"/dataService.DataInterfaceService/Query", 'B'}},
      {"CreateDataGroups", {"/dataService.DataGroupService/CreateMany", 'B'}},
      {"CreateDataInterfaces", {"/dataService.DataInterfaceService/CreateMany", 'B'}},
      {"ReplaceDataGroup", {"/dataService.DataGroupService/Replace", 'B'}},
      {"UpdateDataGroup", {"/dataService.DataGroupService/Update", 'B'}},
      {"ReplaceDataInterface", {"/dataService.DataInterfaceService/Replace", 'B'}},
      {"UpdateDataInterface", {"/dataService.DataInterfaceService/Update", 'B'}},
      {"DeleteDataGroup", {"/dataService.DataGroupService/Delete", 'B'}},
      {"DeleteDataInterface", {"/dataService.DataInterfaceService/Delete", 'B'}},
      {"DeleteManyDataGroups", {"/dataService.DataGroupService/DeleteMany", 'B'}},
      {"DeleteManyDataInterfaces", {"/dataService.DataInterfaceService/DeleteMany", 'B'}},
      {"BatchCommand", {"/driver.DriverService/BatchCommand", 'B'}},
      {"ChangeCommand", {"/driver.DriverService/ChangeCommand", 'B'}},
      {"QueryDriverInstance", {"/driver.DriverInstanceService/Query", 'A'}},
      {"GetDriverInstance", {"/driver.DriverInstanceService/Get", 'A'}},
      {"DeleteDriverInstance", {"/driver.DriverInstanceService/Delete", 'A'}},
      {"UpdateDriverInstance", {"/driver.DriverInstanceService/Update", 'A'}},
      {"ReplaceDriverInstance", {"/driver.DriverInstanceService/Replace", 'A'}},
      {"CreateDriverInstance", {"/driver.DriverInstanceService/Create", 'A'}},
      {"RtspPull", {"/live.LiveService/Create", 'B'}},
      {"QueryProject", {"/spm.ProjectService/Query", 'B'}},
      {"QueryProjectAvailable", {"/spm.ProjectService/QueryAvailable", 'B'}},
      {"GetProject", {"/spm.ProjectService/Get", 'B'}},
      {"DeleteProject", {"/spm.ProjectService/Delete", 'B'}},
      {"UpdateProject", {"/spm.ProjectService/Update", 'B'}},
      {"ReplaceProject", {"/spm.ProjectService/Replace", 'B'}},
      {"CreateProject", {"/spm.ProjectService/Create", 'B'}},
      {"QueryPmSetting", {"/spm.SettingService/Query", 'B'}},
      {"CreateWarn", {"/warning.WarnService/Create", 'B'}},
      {"BatchCreateWarn", {"/warning.WarnService/BatchCreate", 'B'}},
      {"DeleteRule", {"/warning.RuleService/Delete", 'A'}},
      {"UpdateRule", {"/warning.RuleService/Update", 'A'}},
      {"ReplaceRule", {"/warning.RuleService/Replace", 'A'}},
  };
  return m;
}

// Query, update and create data use different keys, q, u and c, so the recorded request shows
// which argument ended up in which field.
const json::Value kQuery = json::Map{{"q", 1}};
const json::Value kUpdate = json::Map{{"u", 1}};
const json::Value kCreate = json::Map{{"c", 1}};
// A list, for the operations that update many records from one array; it is sent as [{"u":1}].
const json::Value kList = json::List{json::Map{{"u", 1}}};
// JSON has no way to write NaN, so encoding this value fails. It is used to reach the error paths
// that lie before the call.
const json::Value kNaN = json::Map{{"n", std::nan("")}};
// Put into the result beforehand. If it is still there after the call, nothing was decoded.
const json::Value kUntouched = "untouched";

// What an operation returned, whatever its kind.
struct Got {
  Error err;
  // Set for operations that return a count, also when they fail, because a CountResult carries
  // both. It stays empty for the other kinds, so a test can tell "no count" from zero.
  std::optional<int64_t> count;
  std::optional<std::string> bytes;

  // The overloads let one macro wrap operations with different return types: the compiler picks
  // the one that fits what the operation returns.
  static Got Of(Error e) { return Got{std::move(e), {}, {}}; }
  static Got Of(CountResult r) { return Got{std::move(r.err), r.count, {}}; }
  // The bytes are kept only on success. A failed Result gives its error and leaves bytes empty.
  static Got Of(const Result<std::string>& r) { return r.ok() ? Got{{}, {}, *r} : Got{r.error(), {}, {}}; }
};

// One row of the operation list, called with the arguments of its shape.
struct Row {
  std::string name;
  // Picks both the arguments passed to the operation, through ROW_ARGS_, and the protobuf message
  // its request is parsed as.
  std::string shape;
  ops::Kind kind;
  // Whether the operation takes a project id. If so, the test expects an x-request-project entry,
  // otherwise none.
  bool project;
  // Takes the same parameters for every row, so the test can loop over them. Rows without a
  // project ignore projectId, and shapes without a result ignore the pointer.
  std::function<Got(Client&, const Context&, const std::string& projectId, const JsonOut& result)> call;
};

// The P or N in the operation list is pasted onto these names: once to give a bool for the row,
// once to give the extra argument.
#define ROW_PROJ_P true
#define ROW_PROJ_N false
// The comma belongs to the macro's text. The N form can thus expand to nothing without leaving a
// stray comma in the call.
#define ROW_PARG_P , projectId
#define ROW_PARG_N
// One list per shape, each starting with its own comma for the same reason. The values must match
// the texts in WantRequest, which spell out the requests made from them.
#define ROW_ARGS_Query , kQuery, result
#define ROW_ARGS_Id , std::string("id1"), result
#define ROW_ARGS_Update , std::string("id1"), kUpdate, result
#define ROW_ARGS_Create , kCreate, result
#define ROW_ARGS_Empty , result
#define ROW_ARGS_EmptyQuery , result
// The shapes from here without result are those whose operations have no place to decode into;
// Decodes lists the same ones.
#define ROW_ARGS_QueryText , kQuery
#define ROW_ARGS_CreateText , kCreate
#define ROW_ARGS_TQuery , std::string("t1"), kQuery, result
#define ROW_ARGS_TId , std::string("t1"), std::string("id1"), result
#define ROW_ARGS_TUpdate , std::string("t1"), std::string("id1"), kUpdate, result
#define ROW_ARGS_TCreate , std::string("t1"), kCreate, result
#define ROW_ARGS_TUpdateMany , std::string("t1"), kQuery, kUpdate, result
#define ROW_ARGS_TUpdateList , std::string("t1"), kList, result
#define ROW_ARGS_Patch , std::string("id1"), kUpdate
#define ROW_ARGS_Remove , std::string("id1")
#define ROW_ARGS_RemoveMany , kQuery
// Turns one entry of the operation list into a Row. An entry with name X, shape Id and project P
// becomes a call c.X(ctx, projectId, "id1", result); with N the project is left out. Further
// columns are swallowed by the dots, and the closing comma lets the entries stand side by side in
// the initializer list.
#define ROW(Name, Shape, K, Proj, ...)                                                                  \
  Row{#Name, #Shape, ops::Kind::K, ROW_PROJ_##Proj,                                                     \
      []([[maybe_unused]] Client& c, const Context& ctx, [[maybe_unused]] const std::string& projectId, \
         [[maybe_unused]] const JsonOut& result) { return Got::Of(c.Name(ctx ROW_PARG_##Proj ROW_ARGS_##Shape)); }},

// The operation list is expanded with ROW, so an operation added to it becomes a row here without
// another edit. The table is built once, on first use.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {MORVANTA_RESOURCE_OPERATIONS(ROW)};
  return rows;
}

// The request a shape sends with the arguments above, in protobuf text form.
std::string RequestText(const std::string& shape, const RecordedCall& call) {
  // One arm is a fresh string, so the conditional yields a temporary. Binding it to a const
  // reference keeps it alive to the end of the function.
  const std::string& body = call.messages.empty() ? std::string() : call.messages[0];
  // The argument only names the message type; it is an empty message, taken by value and then
  // filled from the body.
  auto text = [&](auto msg) {
    if (!msg.ParseFromString(body)) return std::string("<unparsable>");
    return msg.ShortDebugString();
  };
  if (shape == "Query" || shape == "QueryText" || shape == "RemoveMany" || shape == "EmptyQuery")
    return text(api::QueryRequest());
  if (shape == "Id" || shape == "Remove") return text(api::GetOrDeleteRequest());
  if (shape == "Update" || shape == "Patch") return text(api::UpdateRequest());
  if (shape == "Create" || shape == "CreateText") return text(api::CreateRequest());
  if (shape == "Empty") return text(api::EmptyRequest());
  if (shape == "TQuery") return text(core::QueryDataRequest());
  if (shape == "TId") return text(core::GetOrDeleteDataRequest());
  if (shape == "TUpdate") return text(core::UpdateDataRequest());
  if (shape == "TCreate") return text(core::CreateDataRequest());
  if (shape == "TUpdateMany" || shape == "TUpdateList") return text(core::MultiUpdateDataRequest());
  // Reached when the list gains a shape without a branch above. Such a shape also needs an
  // argument macro and an entry in WantRequest, whose at() throws for a missing key.
  return "<unknown shape " + shape + ">";
}

// The data fields carry JSON as text, so its quotes appear escaped in the protobuf text form. An
// entry spells out the whole request, so a field set by mistake fails the comparison too.
const std::map<std::string, std::string>& WantRequest() {
  static const std::map<std::string, std::string> m = {
      {"Query", R"(query: "{\"q\":1}")"},
      {"QueryText", R"(query: "{\"q\":1}")"},
      {"RemoveMany", R"(query: "{\"q\":1}")"},
      {"EmptyQuery", ""},
      {"Empty", ""},
      {"Id", R"(id: "id1")"},
      {"Remove", R"(id: "id1")"},
      {"Update", R"(id: "id1" data: "{\"u\":1}")"},
      {"Patch", R"(id: "id1" data: "{\"u\":1}")"},
      {"Create", R"(data: "{\"c\":1}")"},
      {"CreateText", R"(data: "{\"c\":1}")"},
      {"TQuery", R"(table: "t1" query: "{\"q\":1}")"},
      {"TId", R"(table: "t1" id: "id1")"},
      {"TUpdate", R"(table: "t1" id: "id1" data: "{\"u\":1}")"},
      {"TCreate", R"(table: "t1" data: "{\"c\":1}")"},
      {"TUpdateMany", R"(table: "t1" query: "{\"q\":1}" data: "{\"u\":1}")"},
      {"TUpdateList", R"(table: "t1" data: "[{\"u\":1}]")"},
  };
  return m;
}

// Shapes whose operations decode the answer into the caller's value.
bool Decodes(const Row& r) {
  // These shapes get no result pointer from their argument macros.
  static const std::set<std::string> none = {"QueryText", "CreateText", "Patch", "Remove", "RemoveMany"};
  // The platform's count of created data groups and interfaces is all they give back.
  static const std::set<std::string> untouched = {"CreateDataGroups", "CreateDataInterfaces"};
  return !none.count(r.shape) && !untouched.count(r.name);
}

// Finds the ResponseError in an error. If there is none, the test is marked failed and an empty
// record is returned, so the caller's checks on its fields do not go through a null pointer.
const errors::ResponseError& Record(const Error& err) {
  static const errors::ResponseError none;
  const auto* re = errors::AsResponseError(err);
  EXPECT_NE(re, nullptr) << err.Text();
  return re ? *re : none;
}

// A ResponseError with only its message set.
void ExpectMsgOnly(const Error& err, const std::string& text) {
  // Leaves this helper at once if there is no error, before the checks below look into one.
  ASSERT_TRUE(err) << "want " << text;
  EXPECT_EQ(err.Text(), text);
  const auto& re = Record(err);
  EXPECT_EQ(re.Message, text);
  EXPECT_FALSE(re.ERR);
  EXPECT_EQ(re.Code, 0);
  EXPECT_EQ(re.StatusCode, 0);
}

// One gRPC server and one HTTP server stand in for ten platform services. A test sets the reply,
// calls an operation, then takes the recorded call and checks it; that also empties the record for
// the next step.
class OperationsTest : public fixtures::RegistryTest {
 protected:
  // The order matters: the base brings up etcd, both servers get their ports, the records naming
  // those ports are written, and the client is built last, when there is something to find. A
  // fatal failure here skips the test body but still runs TearDown.
  void SetUp() override {
    RegistryTest::SetUp();
    grpc_ = std::make_unique<RecordingServer>();
    // One pattern serves both REST paths. The handler runs on the HTTP server's threads, so the
    // list of seen requests is changed under httpMu_.
    http_.Get(R"(/(core/t/schema|spm/project))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(httpMu_);
      httpSeen_.push_back(req);
      // The query parameter is JSON, so a query that is the plain string missing arrives with its
      // quotes.
      if (req.has_param("query") && req.get_param_value("query") == R"("missing")") {
        res.status = 404;
        res.set_content(R"({"code": 7, "message": "m"})", "application/json");
        return;
      }
      res.set_content(R"({"rest":true})", "application/json");
    });
    // Binding is split from listening because the port has to be known for the records below,
    // while listening blocks and needs its own thread.
    int port = http_.bind_to_any_port("127.0.0.1");
    serve_ = std::thread([this] { http_.listen_after_bind(); });
    // Each service gets a single node with a gRPC and an HTTP endpoint, so both kinds of client
    // resolve it from the same record. With one node per service there is no choice of node that
    // could vary between runs.
    for (const char* svc :
         {"spm", "core", "flow", "warning", "driver", "data-service", "flow-engine", "report", "live", "algorithm"}) {
      std::string rec = std::string(R"({"id":"rec","name":")") + svc +
                        R"(","version":"v1","metadata":null,"endpoints":["grpc://)" + grpc_->Address() +
                        R"(","http://127.0.0.1:)" + std::to_string(port) + R"("]})";
      ASSERT_TRUE(etcd_->Put(Background(), std::string("/microservices/") + svc + "/rec", rec).ok());
    }
    Config cfg;
    cfg.Type = "tenant";
    // The store is the fixture's own and the environment an empty list, so a test does not depend
    // on what an earlier one loaded.
    NewClientOptions opts;
    opts.store = &store_;
    opts.environ = std::vector<std::string>{};
    auto r = NewClient(etcd_, cfg, opts);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    client_ = r->first;
    close_ = r->second;
  }
  // The client goes first, while the servers it talks to still exist. Stopping the HTTP server
  // lets its thread return, and the join must come before the members are destroyed. The checks
  // cover a SetUp that broke off early.
  void TearDown() override {
    if (close_) close_();
    client_.reset();
    http_.stop();
    if (serve_.joinable()) serve_.join();
    grpc_.reset();
    RegistryTest::TearDown();
  }

  // The one call the server saw.
  RecordedCall Only() {
    auto calls = grpc_->Take();
    EXPECT_EQ(calls.size(), 1u);
    // An empty call stands in when there was none, so front() is not used on an empty list; the
    // size check above has already marked the failure.
    return calls.empty() ? RecordedCall{} : calls.front();
  }
  // Shows that a bad argument was caught on the client's side, before a request was sent.
  void ExpectNoCall() { EXPECT_TRUE(grpc_->Take().empty()); }
  std::vector<httplib::Request> HttpSeen() {
    // Hands over the requests seen so far and leaves an empty list, in one step under the lock, so
    // a request arriving meanwhile is counted for the next look.
    std::lock_guard lock(httpMu_);
    return std::exchange(httpSeen_, {});
  }

  // Declared before client_, which reaches it through a plain pointer in its options, so it is
  // destroyed later.
  config::Store store_;
  std::unique_ptr<RecordingServer> grpc_;
  httplib::Server http_;
  std::thread serve_;
  // Guards httpSeen_ between the HTTP server's threads and the test.
  std::mutex httpMu_;
  std::vector<httplib::Request> httpSeen_;
  std::shared_ptr<Client> client_;
  CloseFn close_;
};

// Every row: its method, request, metadata and result; then the same call refused, failed
// at the transport and answered with a result that does not decode.
TEST_F(OperationsTest, EveryRowCallsItsMethodWithItsRequestAndMetadata) {
  // Without a lower bound an empty or shortened operation list would let the loop below pass
  // without testing anything.
  ASSERT_GE(Rows().size(), 140u);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    auto want = ExpectedRows().find(row.name);
    ASSERT_NE(want, ExpectedRows().end()) << "no expectation for " << row.name;
    // The id is passed on as it is, and an empty one must arrive as "default".
    for (const std::string project : {"p1", ""}) {
      SCOPED_TRACE("project '" + project + "'");
      // Without a reply function the server gives its standard answer: accepted, with the result
      // {"ok":1} and the count 3. This also undoes the failing replies set for the row before.
      grpc_->SetReply(nullptr);
      // The value is marked anew for each call, so a result left from the previous project cannot
      // satisfy the check.
      json::Value out = kUntouched;
      Got got = row.call(*client_, Background(), project, &out);
      ASSERT_FALSE(got.err) << got.err.Text();
      RecordedCall call = Only();
      EXPECT_EQ(call.method, want->second.method);
      EXPECT_EQ(RequestText(row.shape, call), WantRequest().at(row.shape));
      if (row.project) {
        // The whole list of values is compared, so a second entry with the same key would fail as
        // well.
        EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{project.empty() ? "default" : project});
      } else {
        EXPECT_TRUE(call.Values("x-request-project").empty());
      }
      EXPECT_EQ(call.Values("authorization"), std::vector<std::string>{"tok"});
      // A kind says what the operation returns beside its error: a count, the raw bytes of the
      // result, or nothing more.
      switch (row.kind) {
        case ops::Kind::Count:
          EXPECT_EQ(got.count, 3);
          break;
        case ops::Kind::Bytes:
        case ops::Kind::Text:
          EXPECT_EQ(got.bytes, std::string(R"({"ok":1})"));
          break;
        case ops::Kind::Error:
          break;
      }
      if (Decodes(row)) {
        EXPECT_EQ(out, json::Value(json::Map{{"ok", 1}}));
      } else {
        EXPECT_EQ(out, kUntouched);
      }
    }

    // Refused: form A keeps the info as Message and shows the detail; form B carries the code.
    grpc_->SetReply([](const RecordedCall&) { return Reply::Response(false, 40001, "", 9, "bad%d", "why"); });
    // From here on the contents of out are not looked at, only the errors and the count.
    json::Value out;
    Got got = row.call(*client_, Background(), "p1", &out);
    Only();
    ASSERT_TRUE(got.err);
    // Both forms show the detail. The info, "bad%d", must not appear in the text.
    EXPECT_EQ(got.err.Text(), "响应不成功, why");
    if (got.count) {
      // The refused answer carries the count 9, which must not reach the caller.
      EXPECT_EQ(*got.count, 0);
    }
    const auto& re = Record(got.err);
    if (want->second.form == 'A') {
      // The info comes back letter for letter; the %d in it is not treated as a format.
      EXPECT_EQ(re.Message, "bad%d");
      ASSERT_TRUE(re.ERR);
      EXPECT_EQ(re.ERR.Text(), "响应不成功, why");
      // The nested error is a ResponseError too, so the detail can be found by unwrapping as well
      // as in the text.
      EXPECT_EQ(Record(re.ERR).Message, "响应不成功, why");
      EXPECT_EQ(re.Code, 0);
      EXPECT_EQ(re.StatusCode, 0);
    } else {
      EXPECT_EQ(re.Message, "响应不成功, why");
      EXPECT_FALSE(re.ERR);
      EXPECT_EQ(re.Code, 40001);
      EXPECT_EQ(re.StatusCode, 400);
    }

    // The transport fails.
    grpc_->SetReply([](const RecordedCall&) { return Reply{{}, grpc::Status(grpc::StatusCode::INTERNAL, "boom")}; });
    // A failed transport gives the same message-only error for form A and form B, since there is
    // no answer to take codes from.
    got = row.call(*client_, Background(), "p1", &out);
    Only();
    ExpectMsgOnly(got.err, "请求错误, rpc error: code = Internal desc = boom");

    // The answer's result does not decode.
    grpc_->SetReply([](const RecordedCall&) { return Reply::Response(true, 200, "{oops", 5); });
    got = row.call(*client_, Background(), "p1", &out);
    Only();
    // Operations that do not decode hand on or ignore the malformed result and succeed, so the
    // answer alone does not make a call fail.
    if (Decodes(row)) {
      ASSERT_TRUE(got.err);
      ExpectMsgOnly(got.err, "解析请求结果错误, invalid character 'o' looking for beginning of object key string");
      if (row.kind == ops::Kind::Count) {
        EXPECT_EQ(got.count, 5);  // the count comes back with the error
      }
    } else {
      EXPECT_FALSE(got.err);
    }
  }
}

// Bad input: each check gives its text as a message-only ResponseError, and no call is made
// (or, for the operations that check nothing there, the call is made).
TEST_F(OperationsTest, ArgumentChecksAndEncodingFailures) {
  struct Case {
    const char* name;
    std::function<Error(Client&)> call;
    std::string want;  // empty: the call goes out
  };
  const Context ctx = Background();
  // Shared by the cases that need somewhere to decode into. Its contents are not checked.
  json::Value out;
  // A case reduces its operation to the error, whatever else it returns. The arguments not under
  // test are short valid values, so the one named in the title is what decides the outcome.
  const std::vector<Case> cases = {
      {"QueryTableData without table", [&](Client& c) { return c.QueryTableData(ctx, "p", "", kQuery, &out).err; },
       "表为空"},
      {"QueryTableDataByTableId without table",
       [&](Client& c) { return c.QueryTableDataByTableId(ctx, "p", "", kQuery, &out); }, "记录id为空"},
      {"GetTableData without id", [&](Client& c) { return c.GetTableData(ctx, "p", "t", "", &out).error(); }, "id为空"},
      {"FindTagByID without id", [&](Client& c) { return c.FindTagByID(ctx, "p", "t", "", &out).error(); },
       "设备id为空"},
      {"FindTableDataCommandById without table",
       [&](Client& c) { return c.FindTableDataCommandById(ctx, "p", "", "i", &out); }, "表或记录id为空"},
      {"FindTableDataCommandById without id",
       [&](Client& c) { return c.FindTableDataCommandById(ctx, "p", "t", "", &out); }, "表或记录id为空"},
      {"GetUser without id", [&](Client& c) { return c.GetUser(ctx, "p", "", &out).error(); }, "id为空"},
      {"DeleteUser without id", [&](Client& c) { return c.DeleteUser(ctx, "p", "", &out); }, "id为空"},
      {"UpdateUser without id", [&](Client& c) { return c.UpdateUser(ctx, "p", "", kUpdate, &out); }, "id为空"},
      {"UpdateUser without data", [&](Client& c) { return c.UpdateUser(ctx, "p", "i", nullptr, &out); },
       "更新数据为空"},
      {"UpdateUser with NaN", [&](Client& c) { return c.UpdateUser(ctx, "p", "i", kNaN, &out); },
       "marshal 更新数据为空"},
      {"CreateUser without data", [&](Client& c) { return c.CreateUser(ctx, "p", nullptr, &out); }, "插入数据为空"},
      {"CreateUser with NaN", [&](Client& c) { return c.CreateUser(ctx, "p", kNaN, &out); }, "marshal 插入数据为空"},
      {"QueryApp with NaN", [&](Client& c) { return c.QueryApp(ctx, "p", kNaN, &out); },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"UpdateTableData without table", [&](Client& c) { return c.UpdateTableData(ctx, "p", "", "i", kUpdate, &out); },
       "表为空"},
      {"UpdateTableData without data", [&](Client& c) { return c.UpdateTableData(ctx, "p", "t", "i", nullptr, &out); },
       "更新数据为空"},
      {"CreateTableData with NaN", [&](Client& c) { return c.CreateTableData(ctx, "p", "t", kNaN, &out); },
       "marshal 插入数据为空"},
      {"UpdateManyTableData with NaN query",
       [&](Client& c) { return c.UpdateManyTableData(ctx, "p", "t", kNaN, kUpdate, &out); },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"UpdateManyTableData with NaN data",
       [&](Client& c) { return c.UpdateManyTableData(ctx, "p", "t", kQuery, kNaN, &out); }, "marshal 更新数据为空"},
      {"UpdateManyTableData without data sends null",
       [&](Client& c) { return c.UpdateManyTableData(ctx, "p", "t", kQuery, nullptr, &out); }, ""},
      {"UpdateManyTableDataByDB with NaN",
       [&](Client& c) { return c.UpdateManyTableDataByDB(ctx, "p", "t", kNaN, &out); }, "marshal 更新数据为空"},
      {"FindTableDataDeptByDeptIDs with NaN",
       [&](Client& c) { return c.FindTableDataDeptByDeptIDs(ctx, "p", kNaN, &out); },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"GetCurrentUserInfo without token", [&](Client& c) { return c.GetCurrentUserInfo(ctx, "p", "", &out); },
       "token is empty"},
      {"AdminRoleCheck without token", [&](Client& c) { return c.AdminRoleCheck(ctx, "p", "", &out); },
       "无Token认证信息"},
      {"GetWarningFilterIDs without token", [&](Client& c) { return c.GetWarningFilterIDs(ctx, "p", "", &out); },
       "无Token认证信息"},
      {"QueryTableSchemaDeviceByDriverAndGroup without group",
       [&](Client& c) { return c.QueryTableSchemaDeviceByDriverAndGroup(ctx, "p", "d", "", &out); }, "实例组ID为空"},
      {"QueryOnlyTableSchemaDeviceByDriverAndGroup without group",
       [&](Client& c) { return c.QueryOnlyTableSchemaDeviceByDriverAndGroup(ctx, "p", "d", "", &out); },
       "实例组ID为空"},
      {"FindDevice without group", [&](Client& c) { return c.FindDevice(ctx, "p", "d", "", "t", "x", &out); },
       "实例组ID为空"},
      {"FindDevice without device", [&](Client& c) { return c.FindDevice(ctx, "p", "d", "g", "t", "", &out); },
       "设备ID为空"},
      {"UpdateDataGroup without data", [&](Client& c) { return c.UpdateDataGroup(ctx, "p", "i", nullptr); },
       "更新数据为空"},
      {"UpdateDataGroup with NaN", [&](Client& c) { return c.UpdateDataGroup(ctx, "p", "i", kNaN); },
       "marshal 更新数据错误,json: unsupported value: NaN"},
      {"UpdateDataGroup without id", [&](Client& c) { return c.UpdateDataGroup(ctx, "p", "", kUpdate); }, ""},
      {"DeleteDataInterface without id", [&](Client& c) { return c.DeleteDataInterface(ctx, "p", ""); }, ""},
      {"DeleteManyDataGroups with NaN", [&](Client& c) { return c.DeleteManyDataGroups(ctx, "p", kNaN).err; },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"ChangeCommand without id", [&](Client& c) { return c.ChangeCommand(ctx, "p", "", kUpdate, &out); }, ""},
      {"ChangeCommand without data", [&](Client& c) { return c.ChangeCommand(ctx, "p", "i", nullptr, &out); },
       "更新数据为空"},
      {"BatchCommand with NaN", [&](Client& c) { return c.BatchCommand(ctx, "p", kNaN, &out); },
       "marshal 插入数据为空"},
      {"HttpProxy without data", [&](Client& c) { return c.HttpProxy(ctx, "p", "t", "g", kQuery, nullptr, &out); },
       "数据为空"},
      {"HttpProxy with NaN headers", [&](Client& c) { return c.HttpProxy(ctx, "p", "t", "g", kNaN, kQuery, &out); },
       "headers序列化失败"},
      {"HttpProxy with NaN data", [&](Client& c) { return c.HttpProxy(ctx, "p", "t", "g", kQuery, kNaN, &out); },
       "数据为空"},
      {"CreateFlowTask with NaN", [&](Client& c) { return c.CreateFlowTask(ctx, "p", kNaN, &out); },
       "序列化插入数据为空"},
      {"UpdateFlow with NaN", [&](Client& c) { return c.UpdateFlow(ctx, "p", "i", kNaN, &out); }, "序列化更新数据为空"},
      {"UpdateFlowTask with NaN", [&](Client& c) { return c.UpdateFlowTask(ctx, "p", "i", kNaN, &out); },
       "marshal 更新数据为空"},
      {"ReplaceFlow with NaN", [&](Client& c) { return c.ReplaceFlow(ctx, "p", "i", kNaN, &out); },
       "marshal 更新数据为空"},
      {"UpdateFlowTaskFilter with NaN query",
       [&](Client& c) { return c.UpdateFlowTaskFilter(ctx, "p", kNaN, kUpdate); },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"UpdateFlowTaskFilter without data",
       [&](Client& c) { return c.UpdateFlowTaskFilter(ctx, "p", kQuery, nullptr); }, "更新数据为空"},
      {"UpdateFlowTaskFilter with NaN data", [&](Client& c) { return c.UpdateFlowTaskFilter(ctx, "p", kQuery, kNaN); },
       "marshal 更新数据为空"},
      {"Run with NaN variables", [&](Client& c) { return c.Run(ctx, "p", "cfg", "el", kNaN).error(); },
       "序列化变量错误,json: unsupported value: NaN"},
      {"Resume with NaN variables", [&](Client& c) { return c.Resume(ctx, "p", "j", "e", kNaN); },
       "序列化变量错误,json: unsupported value: NaN"},
      {"RtspPull without data", [&](Client& c) { return c.RtspPull(ctx, "p", nullptr).error(); }, "插入数据为空"},
      {"RtspPull with NaN", [&](Client& c) { return c.RtspPull(ctx, "p", kNaN).error(); }, "序列化插入数据为空"},
      {"CreateReport with NaN", [&](Client& c) { return c.CreateReport(ctx, "p", kNaN, &out); }, "序列化插入数据为空"},
      {"UpdateReport with NaN", [&](Client& c) { return c.UpdateReport(ctx, "p", "i", kNaN, &out); },
       "marshal 更新数据为空"},
      {"CreateProject with NaN", [&](Client& c) { return c.CreateProject(ctx, kNaN, &out); }, "序列化插入数据为空"},
      {"UpdateProject with NaN", [&](Client& c) { return c.UpdateProject(ctx, "i", kNaN, &out); },
       "序列化更新数据为空"},
      {"QueryProject with NaN", [&](Client& c) { return c.QueryProject(ctx, kNaN, &out); },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"CreateWarn with NaN", [&](Client& c) { return c.CreateWarn(ctx, "p", kNaN, &out); }, "序列化插入数据为空"},
      {"UpdateRule with NaN", [&](Client& c) { return c.UpdateRule(ctx, "p", "i", kNaN, &out); },
       "marshal 更新数据为空"},
      {"QueryWarn with NaN", [&](Client& c) { return c.QueryWarn(ctx, "p", "t", "a", kNaN, &out).err; },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"GetWarn without id", [&](Client& c) { return c.GetWarn(ctx, "p", "a", "", &out).error(); }, "id为空"},
      {"AlgorithmRunById without data", [&](Client& c) { return c.AlgorithmRunById(ctx, "p", "a", nullptr).error(); },
       "数据为空"},
      {"AlgorithmRunById with NaN", [&](Client& c) { return c.AlgorithmRunById(ctx, "p", "a", kNaN).error(); },
       "数据为空"},
      {"RestQueryTableSchema with NaN", [&](Client& c) { return c.RestQueryTableSchema(ctx, "p", kNaN, &out); },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"RestQueryProject with NaN", [&](Client& c) { return c.RestQueryProject(ctx, kNaN, &out); },
       "序列化查询参数为空, json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call(*client_);
    // For a case without a text the server must have seen exactly one call, which shows that the
    // argument was sent and not quietly dropped.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      Only();
    } else {
      ExpectMsgOnly(err, c.want);
      // Each failing case also shows that nothing was sent.
      ExpectNoCall();
    }
  }
}

// The typical member decodes only a result that has bytes; a Query-shape member always decodes.
TEST_F(OperationsTest, QueryTableDataDecodesOnlyAResultWithBytes) {
  // The answer is accepted and has a count, but its result is empty. The two operations below
  // treat that same answer differently.
  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(true, 200, "", 7); });
  json::Value out = kUntouched;
  CountResult r = client_->QueryTableData(Background(), "p", "t", kQuery, &out);
  EXPECT_FALSE(r.err);
  // The count is returned although there was nothing to decode.
  EXPECT_EQ(r.count, 7);
  EXPECT_EQ(out, kUntouched);
  // Decoding the empty result is an error here, and it leaves the value as it was.
  Error err = client_->QueryUser(Background(), "p", kQuery, &out);
  ExpectMsgOnly(err, "解析请求结果错误, unexpected end of JSON input");
  EXPECT_EQ(out, kUntouched);
  // An absent query is sent as null.
  grpc_->Take();
  EXPECT_FALSE(client_->QueryTableData(Background(), "p", "t", nullptr, &out).err);
  // A null query goes out as the JSON text null and not as an empty field.
  EXPECT_EQ(Only().Request<core::QueryDataRequest>().query(), "null");
}

// A result type of the caller's own, next to json::Value in the other tests.
struct User {
  std::string name;
  // Tells the JSON code which member belongs to which key; with this table &user can be passed as
  // the place to decode into.
  static constexpr auto kJsonFields = std::make_tuple(json::Field("name", &User::name));
};

TEST_F(OperationsTest, GetReturnsTheRawAnswerAndDecodesOnlyWhenGivenAValue) {
  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(true, 200, R"({"name":"u"})"); });
  // A null pointer is allowed for this operation: the answer comes back as text and decoding is
  // skipped.
  auto raw = client_->GetUser(Background(), "p", "u1", nullptr);
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  EXPECT_EQ(*raw, R"({"name":"u"})");
  User user;
  auto got = client_->GetUser(Background(), "p", "u1", &user);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The raw text is returned as well when a value is filled, so the caller can have both.
  EXPECT_EQ(*got, R"({"name":"u"})");
  EXPECT_EQ(user.name, "u");
  // Without a value to fill, a Delete still decodes and so fails as decoding into nothing.
  Error err = client_->DeleteUser(Background(), "p", "u1", nullptr);
  ExpectMsgOnly(err, "解析请求结果错误, json: Unmarshal(nil)");
}

TEST_F(OperationsTest, CallersMetadataIsReplacedByTheOperations) {
  // One entry has a key of its own and the other competes with the project the operation sets.
  // Neither may get through.
  Context ctx = NewOutgoingContext(Background(), Pairs({{"x-other", "1"}, {"x-request-project", "caller"}}));
  json::Value out;
  ASSERT_FALSE(client_->QueryApp(ctx, "p", kQuery, &out));
  RecordedCall call = Only();
  EXPECT_EQ(call.Value("x-other"), "<none>");
  // A single value shows that the operation's project replaced the caller's instead of being added
  // to it.
  EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{"p"});
  ASSERT_FALSE(client_->QueryProject(ctx, kQuery, &out));
  call = Only();
  EXPECT_EQ(call.Value("x-other"), "<none>");
  // QueryProject takes no project, so it sends no such entry, and the caller's must not slip in
  // through the gap.
  EXPECT_EQ(call.Value("x-request-project"), "<none>");
}

// The caller's token travels as "Authorization", so no service token is added.
TEST_F(OperationsTest, TokenOperationsSendTheCallersToken) {
  json::Value out;
  // The path the call must arrive at, and the call itself with the project and result already
  // bound.
  struct Case {
    const char* method;
    std::function<Error()> call;
  };
  const std::vector<Case> cases = {
      {"/core.UserService/GetCurrentUserInfo",
       [&] { return client_->GetCurrentUserInfo(Background(), "", "user-token", &out); }},
      {"/core.RoleService/AdminRoleCheck",
       [&] { return client_->AdminRoleCheck(Background(), "", "user-token", &out); }},
      {"/core.TableDataService/GetWarningFilterIDs",
       [&] { return client_->GetWarningFilterIDs(Background(), "", "user-token", &out); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Cleared for each case, so the result decoded by the previous one cannot pass for this one's.
    out = nullptr;
    ASSERT_FALSE(c.call());
    RecordedCall call = Only();
    EXPECT_EQ(call.method, c.method);
    // Exactly one value: the caller's token, without the service token "tok" beside it.
    EXPECT_EQ(call.Values("authorization"), std::vector<std::string>{"user-token"});
    EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{"default"});
    EXPECT_EQ(call.messages.size(), 1u);
    EXPECT_EQ(call.messages[0], "");  // LoginUserRequest with an empty token, or EmptyRequest
    EXPECT_EQ(out, json::Value(json::Map{{"ok", 1}}));
  }
}

TEST_F(OperationsTest, QueryWarnAlwaysSendsTheTokenEntry) {
  json::Value out;
  // The arguments after the project are the caller's token, here empty, the archive and the query.
  CountResult r = client_->QueryWarn(Background(), "p", "", "arch", kQuery, &out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 3);
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/warning.WarnService/Query");
  // The empty entry does not count as a token, so the service token is added as well.
  EXPECT_EQ(call.Values("authorization"), (std::vector<std::string>{"", "tok"}));
  auto req = call.Request<warning::QueryWarningRequest>();
  EXPECT_EQ(req.query(), R"({"q":1})");
  EXPECT_EQ(req.archive(), "arch");
  ASSERT_FALSE(client_->QueryWarn(Background(), "p", "w", "arch", kQuery, &out).err);
  // With a caller's token there is one entry and no service token.
  EXPECT_EQ(Only().Values("authorization"), std::vector<std::string>{"w"});

  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(false, 40001, "", 0, "i", "why"); });
  r = client_->QueryWarn(Background(), "p", "w", "arch", kQuery, &out);
  ASSERT_TRUE(r.err);
  // A refusal follows form B here: the platform's code in Code and 400 as the status.
  EXPECT_EQ(Record(r.err).StatusCode, 400);
  EXPECT_EQ(Record(r.err).Code, 40001);
  Only();

  // Back to the standard answer, since the refusal set above would also meet the next call.
  grpc_->SetReply(nullptr);
  auto got = client_->GetWarn(Background(), "", "arch", "w1", &out);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"({"ok":1})");
  call = Only();
  EXPECT_EQ(call.method, "/warning.WarnService/Get");
  // The archive travels in the request together with the id; the project goes in the metadata,
  // with "default" for an empty one.
  EXPECT_EQ(call.Request<warning::GetOrDeleteWarningRequest>().ShortDebugString(), R"(id: "w1" archive: "arch")");
  EXPECT_EQ(call.Value("x-request-project"), "default");
}

// These three differ from the row operations in the wording of their errors and in how a failed
// call is wrapped, so they are checked one by one.
TEST_F(OperationsTest, DeviceQueriesHaveTheirOwnTexts) {
  json::Value out;
  struct Case {
    const char* method;
    std::function<Error()> call;
    const char* request;
    // The refusal texts are not uniform: the first has no blank after the comma, the other two
    // have one. Callers see these texts, so each is fixed here as it is.
    const char* refused;
  };
  const std::vector<Case> cases = {
      {"/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       [&] { return client_->QueryTableSchemaDeviceByDriverAndGroup(Background(), "p", "d", "g", &out); },
       R"(driver: "d" group: "g")", "响应不成功,why"},
      {"/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
       [&] { return client_->QueryOnlyTableSchemaDeviceByDriverAndGroup(Background(), "p", "d", "g", &out); },
       R"(driver: "d" group: "g")", "响应不成功, why"},
      {"/core.TableSchemaService/FindDevice",
       [&] { return client_->FindDevice(Background(), "p", "d", "g", "t", "x", &out); },
       R"(driver: "d" group: "g" table: "t" id: "x")", "响应不成功, why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    grpc_->SetReply(nullptr);
    out = nullptr;
    ASSERT_FALSE(c.call());
    RecordedCall call = Only();
    EXPECT_EQ(call.method, c.method);
    // FindDevice also names a table and a device and has a request type of its own; the other two
    // share one with just the driver and the group.
    std::string req = std::string(c.method).find("FindDevice") != std::string::npos
                          ? call.Request<core::GetDataDeviceRequest>().ShortDebugString()
                          : call.Request<core::GetDeviceRequest>().ShortDebugString();
    EXPECT_EQ(req, c.request);
    EXPECT_EQ(out, json::Value(json::Map{{"ok", 1}}));

    grpc_->SetReply([](const RecordedCall&) { return Reply::Response(false, 1, "", 0, "info", "why"); });
    Error err = c.call();
    Only();
    EXPECT_EQ(err.Text(), c.refused);
    // The info is kept as Message while the text shows the detail, as in form A.
    EXPECT_EQ(Record(err).Message, "info");

    // A failed call is its own error, wrapped with the call stack.
    grpc_->SetReply([](const RecordedCall&) { return Reply{{}, grpc::Status(grpc::StatusCode::INTERNAL, "boom")}; });
    err = c.call();
    Only();
    // There is no leading "请求错误, " as there is for the row operations; the gRPC error is shown as
    // it stands.
    EXPECT_EQ(err.Text(), "rpc error: code = Internal desc = boom");
    ASSERT_TRUE(Record(err).ERR);
    // The nested error has to carry the call stack recorded when it was wrapped.
    EXPECT_FALSE(Record(err).ERR.Stack().empty());

    grpc_->SetReply([](const RecordedCall&) { return Reply::Response(true, 200, "{oops"); });
    err = c.call();
    Only();
    ExpectMsgOnly(err, "解析请求结果错误,invalid character 'o' looking for beginning of object key string");
  }
}

// The ids travel in the data field of a create request, although encoding them is reported as a
// query error, as the case with NaN in the argument test shows.
TEST_F(OperationsTest, FindTableDataDeptByDeptIDsSendsTheIdsAsData) {
  json::Value ids = json::Map{{"ids", json::List{"a", "b"}}};
  json::Value out;
  ASSERT_FALSE(client_->FindTableDataDeptByDeptIDs(Background(), "p", ids, &out));
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/core.TableDataService/FindTableDataDeptByDeptIDs");
  EXPECT_EQ(call.Request<api::CreateRequest>().data(), R"({"ids":["a","b"]})");
}

TEST_F(OperationsTest, QueryBackupWritesTheCount) {
  json::Value out;
  // Starts at a value the server does not send, so a count that was not written can be recognised.
  int64_t count = -1;
  ASSERT_FALSE(client_->QueryBackup(Background(), "p", kQuery, &out, &count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Only().method, "/core.BackupService/Query");
  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(false, 1, "", 4, "i", "d"); });
  count = -1;
  EXPECT_TRUE(client_->QueryBackup(Background(), "p", kQuery, &out, &count));
  // The refused answer carries the count 4, but the caller's variable is written only on success.
  EXPECT_EQ(count, -1);
  Only();
}

TEST_F(OperationsTest, GetBackupLogsTheResult) {
  // Capturing starts before the call, because the log line is written while the call runs.
  testsupport::JsonLogCapture logs(log::InfoLevel);
  json::Value out;
  ASSERT_TRUE(client_->GetBackup(Background(), "p", "b1", &out).ok());
  Only();
  bool found = false;
  // Other lines may be logged as well, so the entries are searched for one whose message matches
  // in full.
  for (const auto& e : logs.Entries()) {
    const json::Value* msg = e.find("msg");
    if (msg && msg->is_string() && msg->as_string() == R"(res.GetResult():{"ok":1})") found = true;
  }
  EXPECT_TRUE(found) << logs.Text();
}

// The arguments are type, group, headers and data. The project is a field of the request here, and
// an empty one becomes "default" there as well.
TEST_F(OperationsTest, HttpProxyCarriesTheProjectInItsRequest) {
  json::Value out;
  ASSERT_FALSE(client_->HttpProxy(Background(), "", "ty", "g", nullptr, kQuery, &out));
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/driver.DriverService/HttpProxy");
  // Null headers leave the field unset, so it is missing from the printed request. Null data is
  // different: the argument test shows that it is refused before the call.
  EXPECT_EQ(call.Request<driver::ClientHttpProxyRequest>().ShortDebugString(),
            R"(projectId: "default" type: "ty" groupId: "g" data: "{\"q\":1}")");
  EXPECT_EQ(out, json::Value(json::Map{{"ok", 1}}));
  ASSERT_FALSE(client_->HttpProxy(Background(), "p", "ty", "g", kUpdate, kQuery, &out));
  EXPECT_EQ(Only().Request<driver::ClientHttpProxyRequest>().ShortDebugString(),
            R"(projectId: "p" type: "ty" groupId: "g" headers: "{\"u\":1}" data: "{\"q\":1}")");
  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(false, 40001, "", 0, "i", "why"); });
  Error err = client_->HttpProxy(Background(), "p", "ty", "g", nullptr, kQuery, &out);
  Only();
  // Refusals follow form B, with the platform's code and the status 400.
  EXPECT_EQ(Record(err).StatusCode, 400);
  EXPECT_EQ(Record(err).Code, 40001);
  EXPECT_EQ(err.Text(), "响应不成功, why");
}

TEST_F(OperationsTest, UpdateFlowTaskFilterDecodesNothing) {
  // The operation takes no result pointer and returns just an error; both the query and the new
  // data have to reach the request.
  ASSERT_FALSE(client_->UpdateFlowTaskFilter(Background(), "p", kQuery, kUpdate));
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/flow.FlowTaskService/UpdateFilter");
  EXPECT_EQ(call.Request<api::UpdateFilter>().ShortDebugString(), R"(query: "{\"q\":1}" data: "{\"u\":1}")");
  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(false, 1, "", 0, "info", "why"); });
  Error err = client_->UpdateFlowTaskFilter(Background(), "p", kQuery, kUpdate);
  Only();
  EXPECT_EQ(err.Text(), "响应不成功, why");
  // Refusals follow form A: the info is kept in Message, and the text comes from the detail.
  EXPECT_EQ(Record(err).Message, "info");
}

// Run, Resume and Fail pass an empty project on as an empty entry, where other operations put
// "default".
TEST_F(OperationsTest, FlowEngineSendsTheProjectAsItIs) {
  engine::RunResponse job;
  job.set_job("job-1");
  // The reply function refers to job, which therefore has to outlive the calls made while it is
  // set.
  grpc_->SetReply([&](const RecordedCall&) { return Reply::Of(job); });
  json::Value vars = json::Map{{"v", 1}};
  auto run = client_->Run(Background(), "", "cfg", "elem", vars);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(run->job(), "job-1");
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/engine.EngineService/Run");
  // The entry is present with an empty value; it is neither left out nor replaced.
  EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{""});
  EXPECT_EQ(call.Values("authorization"), std::vector<std::string>{"tok"});
  EXPECT_EQ(call.Request<engine::RunRequest>().ShortDebugString(),
            R"(config: "cfg" element: "elem" variables: "{\"v\":1}")");

  // Resume and Fail get an empty message as their answer, so success is told by the gRPC status
  // alone.
  grpc_->SetReply([](const RecordedCall&) { return Reply::Of(google::protobuf::Empty()); });
  ASSERT_FALSE(client_->Resume(Background(), "p", "j", "e", vars));
  call = Only();
  EXPECT_EQ(call.method, "/engine.EngineService/Resume");
  // Resume names the project twice, in the metadata and in the request below.
  EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{"p"});
  EXPECT_EQ(call.Request<engine::ResumeRequest>().ShortDebugString(),
            R"(projectId: "p" jobId: "j" elementId: "e" variables: "{\"v\":1}")");
  ASSERT_FALSE(client_->Fail(Background(), "", "j", "e", "went wrong"));
  call = Only();
  EXPECT_EQ(call.method, "/engine.EngineService/Fail");
  EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{""});
  EXPECT_EQ(call.Request<engine::FailRequest>().ShortDebugString(),
            R"(jobId: "j" elementId: "e" errorMessage: "went wrong")");

  grpc_->SetReply([](const RecordedCall&) { return Reply{{}, grpc::Status(grpc::StatusCode::INTERNAL, "boom")}; });
  // Null variables are accepted, unlike null data elsewhere: the call goes out and fails only at
  // the transport. All three operations report that under the same prefix and without codes.
  ExpectMsgOnly(client_->Run(Background(), "p", "c", "e", nullptr).error(),
                "流程执行错误,rpc error: code = Internal desc = boom");
  Only();
  ExpectMsgOnly(client_->Resume(Background(), "p", "j", "e", nullptr),
                "流程执行错误,rpc error: code = Internal desc = boom");
  Only();
  ExpectMsgOnly(client_->Fail(Background(), "p", "j", "e", "m"), "流程执行错误,rpc error: code = Internal desc = boom");
  Only();
}

// The code of the answer decides, not its status flag: the refused answer below has the status
// true but the code 0.
TEST_F(OperationsTest, AlgorithmSucceedsOnCode200Only) {
  json::Value data = json::Map{{"x", 1}};
  auto got = client_->AlgorithmRunById(Background(), "p", "alg", data);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"({"ok":1})");
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/algorithm.AlgorithmService/Run");
  EXPECT_EQ(call.Request<algorithm::ClientRunByIdRequest>().ShortDebugString(), R"(id: "alg" data: "{\"x\":1}")");
  EXPECT_EQ(call.Value("x-request-project"), "p");

  // Capturing starts after the successful call, so the entries come from the failing one.
  testsupport::JsonLogCapture logs(log::InfoLevel);
  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(true, 0, "r", 0, "i", "why"); });
  got = client_->AlgorithmRunById(Background(), "p", "alg", data);
  Only();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "算法服务调用失败, why");
  EXPECT_EQ(Record(got.error()).StatusCode, 400);
  // The answer's code is kept as it is, even when it is 0; the 400 is set beside it.
  EXPECT_EQ(Record(got.error()).Code, 0);
  auto entries = logs.Entries();
  bool logged = false;
  for (const auto& e : entries) {
    const json::Value* msg = e.find("msg");
    const json::Value* level = e.find("level");
    // The message is compared by its beginning, as the rest depends on how the answer is printed,
    // and the level is accepted in either spelling.
    if (msg && msg->is_string() && msg->as_string().rfind("算法服务grpc响应错误: ", 0) == 0 && level &&
        level->is_string() && (level->as_string() == "ERROR" || level->as_string() == "error")) {
      logged = true;
      // The logged answer must contain the detail, so that the cause can be found from the log
      // alone.
      EXPECT_NE(msg->as_string().find("why"), std::string::npos);
    }
  }
  EXPECT_TRUE(logged) << logs.Text();
}

// Serves a string as the input of an upload and remembers how far it has been read, so each upload
// needs a reader of its own.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    // The end of the input is an error with the text EOF, not a read of zero bytes. The text
    // reappears in the error of an upload that was cut short.
    if (pos_ >= s_.size()) return Error::New("EOF");
    // Never more than the buffer holds or than is left, so pos_ cannot run past the end of the
    // string.
    size_t n = std::min(size, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects a download in memory and can act as a full disk.
class StringWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view data) override {
    // A write that would cross the limit is refused as a whole and leaves out unchanged. The sum
    // is compared as an int so that the negative default can mean "no limit".
    if (failAfter >= 0 && static_cast<int>(out.size() + data.size()) > failAfter) return Error::New("disk full");
    out.append(data);
    return data.size();
  }
  std::string out;
  int failAfter = -1;
};

// Repeats the alphabet. A full piece of 1024 bytes is not a multiple of 26, so the second starts
// at 'k' and the third at 'u'; pieces that were swapped or sent twice would not give the same
// text.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(OperationsTest, UploadBackupSendsTheSizeInPiecesOfAtMost1024Bytes) {
  std::string content = Pattern(2500);
  // The reader holds more than the stated size. The size decides where the upload ends, so the
  // tail must not be sent.
  StringReader reader(content + "tail beyond the size");
  ASSERT_FALSE(client_->UploadBackup(Background(), "", "secret", 2500, reader));
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/core.BackupService/Upload");
  EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{"default"});
  // The password travels as call metadata, beside the project, and not in the messages.
  EXPECT_EQ(call.Values("password"), std::vector<std::string>{"secret"});
  // The count is asserted before the pieces are parsed one by one below.
  ASSERT_EQ(call.messages.size(), 3u);
  std::string joined;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < call.messages.size(); ++i) {
    auto piece = call.Request<core::UploadFileRequest>(i);
    sizes.push_back(piece.data().size());
    joined += piece.data();
  }
  // 2500 bytes make two full pieces of 1024 and a rest of 452.
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
  EXPECT_EQ(joined, content);
}

TEST_F(OperationsTest, UploadBackupFailures) {
  // The input ends before the size: a plain error with the end-of-input text.
  StringReader shortReader(Pattern(1500));
  Error err = client_->UploadBackup(Background(), "p", "pw", 3000, shortReader);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "读取备份文件错误:EOF");
  // A local read failure is no answer from the platform, so it must not look like one.
  EXPECT_EQ(errors::AsResponseError(err), nullptr);
  // The platform sees the cut-off upload cancelled, not finished.
  std::vector<RecordedCall> seen;
  // The server notices the cancellation some time after the client has returned, so the record is
  // polled. Taking the calls empties the record, which is why they are gathered in seen.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& c : grpc_->Take()) seen.push_back(std::move(c));
    return !seen.empty();
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].cancelled);
  // The full 3000 bytes would have taken three messages.
  EXPECT_LT(seen[0].messages.size(), 3u);

  // The platform refuses the upload: the answer is read, and the refusal reported.
  grpc_->SetReply([](const RecordedCall&) { return Reply::Response(false, 1, "", 0, "info", "no space"); });
  // The content fits into one piece, so what is tested is the handling of the answer and not the
  // cutting.
  StringReader reader(Pattern(10));
  err = client_->UploadBackup(Background(), "p", "pw", 10, reader);
  Only();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "响应不成功, no space");
  // Form A again: info in Message, detail in the text.
  EXPECT_EQ(Record(err).Message, "info");

  // The stream breaks: the call's status.
  grpc_->SetReply([](const RecordedCall&) { return Reply{{}, grpc::Status(grpc::StatusCode::INTERNAL, "boom")}; });
  // A new reader, since the one before has been read to its end.
  StringReader again(Pattern(10));
  err = client_->UploadBackup(Background(), "p", "pw", 10, again);
  Only();
  ASSERT_TRUE(err);
  // The gRPC status is reported, not a failure to write to the broken stream.
  EXPECT_EQ(err.Text(), "请求错误, rpc error: code = Internal desc = boom");
}

TEST_F(OperationsTest, DownloadBackupWritesEveryPieceAndLogsItsLength) {
  testsupport::JsonLogCapture logs(log::InfoLevel);
  // The file arrives as three messages of different lengths, 6, 7 and 5 bytes, so the log lines
  // below can be told apart.
  grpc_->SetReply([](const RecordedCall&) {
    Reply r;
    for (const char* part : {"first-", "second-", "third"}) {
      core::DownloadFileResponse piece;
      piece.set_data(part);
      r.messages.push_back(piece.SerializeAsString());
    }
    return r;
  });
  StringWriter writer;
  ASSERT_FALSE(client_->DownloadBackup(Background(), "p", "b1", "pw", writer));
  EXPECT_EQ(writer.out, "first-second-third");
  RecordedCall call = Only();
  EXPECT_EQ(call.method, "/core.BackupService/Download");
  EXPECT_EQ(call.Request<api::GetOrDeleteRequest>().id(), "b1");
  EXPECT_EQ(call.Values("x-request-project"), std::vector<std::string>{"p"});
  EXPECT_EQ(call.Values("password"), std::vector<std::string>{"pw"});
  // The backup's id is sent twice, in the request and as a metadata entry.
  EXPECT_EQ(call.Values("id"), std::vector<std::string>{"b1"});
  std::vector<std::string> lines;
  for (const auto& e : logs.Entries()) {
    const json::Value* msg = e.find("msg");
    // The longer text for written bytes contains the shorter one for received bytes, so this
    // single search finds both kinds of line.
    if (msg && msg->is_string() && msg->as_string().find("数据长度") != std::string::npos) {
      lines.push_back(msg->as_string());
    }
  }
  // Two lines for each piece, received and then written, in the order of arrival: a piece is
  // written before the next one is logged.
  EXPECT_EQ(lines, (std::vector<std::string>{"数据长度:6", "写入数据长度:6", "数据长度:7", "写入数据长度:7",
                                             "数据长度:5", "写入数据长度:5"}));
}

TEST_F(OperationsTest, DownloadBackupFailures) {
  // The stream breaks halfway: what came before is written, then the receive error.
  grpc_->SetReply([](const RecordedCall&) {
    core::DownloadFileResponse piece;
    piece.set_data("part");
    // One good message followed by a failing status, so the error arrives after data has already
    // been written.
    return Reply{{piece.SerializeAsString()}, grpc::Status(grpc::StatusCode::INTERNAL, "broken")};
  });
  StringWriter writer;
  Error err = client_->DownloadBackup(Background(), "p", "b1", "pw", writer);
  Only();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "stream.Recv错误, rpc error: code = Internal desc = broken");
  EXPECT_EQ(errors::AsResponseError(err), nullptr);
  // What was written before the failure stays with the writer; the caller has to deal with the
  // incomplete file.
  EXPECT_EQ(writer.out, "part");

  // The writer fails.
  grpc_->SetReply([](const RecordedCall&) {
    Reply r;
    for (int i = 0; i < 3; ++i) {
      core::DownloadFileResponse piece;
      piece.set_data("0123456789");
      r.messages.push_back(piece.SerializeAsString());
    }
    return r;
  });
  StringWriter full;
  // With pieces of 10 bytes the first fits. The second would make 20, which is over 15, and is
  // refused.
  full.failAfter = 15;
  err = client_->DownloadBackup(Background(), "p", "b1", "pw", full);
  Only();
  ASSERT_TRUE(err);
  // The text starts with a blank, and the comparison includes it.
  EXPECT_EQ(err.Text(), " w.Write错误, disk full");
  EXPECT_EQ(errors::AsResponseError(err), nullptr);
}

TEST_F(OperationsTest, RestQueriesSendTheQueryAsAParameter) {
  json::Value out;
  // The REST client learns its nodes from the registry after it is made.
  ASSERT_TRUE(WaitFor([&] { return !client_->RestQueryTableSchema(Background(), "", kQuery, &out); }));
  EXPECT_EQ(out, json::Value(json::Map{{"rest", true}}));
  auto seen = HttpSeen();
  // The polling above may have sent more than one request, so the last one is looked at and the
  // number is left open.
  ASSERT_FALSE(seen.empty());
  const auto& req = seen.back();
  EXPECT_EQ(req.path, "/core/t/schema");
  // The server has already undone the URL encoding, so this is the JSON as the client encoded it.
  EXPECT_EQ(req.get_param_value("query"), R"({"q":1})");
  EXPECT_EQ(req.get_header_value("x-request-project"), "default");
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok");
  EXPECT_EQ(req.get_header_value("Request-Type"), "service");
  EXPECT_EQ(req.get_header_value("Content-Length"), "2");  // the empty JSON object

  // Without a query there is no parameter; a non-2xx answer is returned as decoded.
  out = nullptr;
  ASSERT_FALSE(client_->RestQueryTableSchema(Background(), "p", nullptr, &out));
  seen = HttpSeen();
  // The node is known by now and the call is made just once, so the exact number can be checked.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_param("query"));
  EXPECT_EQ(seen[0].get_header_value("x-request-project"), "p");
  // Encoded as JSON this string gets quotes around it, which is the value the handler in SetUp
  // answers with a 404.
  Error err = client_->RestQueryTableSchema(Background(), "p", json::Value("missing"), &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "m");
  EXPECT_EQ(Record(err).StatusCode, 404);
  // The code comes from the JSON body, while the 404 above it is the HTTP status.
  EXPECT_EQ(Record(err).Code, 7);
  HttpSeen();

  // Polled again because this query goes to spm, another service than before. The text has
  // characters that would break a URL if they were not encoded.
  ASSERT_TRUE(WaitFor([&] { return !client_->RestQueryProject(Background(), json::Value("a b&c"), &out); }));
  seen = HttpSeen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/spm/project");
  EXPECT_EQ(seen.back().get_param_value("query"), R"("a b\u0026c")");
  // Projects are queried without a project id, so no such header is sent.
  EXPECT_FALSE(seen.back().has_header("x-request-project"));
  EXPECT_EQ(out, json::Value(json::Map{{"rest", true}}));
}

}  // namespace
}  // namespace morvanta::apiclient
