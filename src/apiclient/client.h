// The platform API client: one sub-client per platform service, token handling, and
// the operations over them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apiclient/auth.h"
#include "apiclient/config.h"
#include "apiclient/json_args.h"
#include "apiclient/kv.h"
#include "apiclient/operations.h"
#include "apiclient/proxy_result.h"
#include "apiclient/registry.h"
#include "apiclient/subclient.h"
#include "base/context.h"
#include "base/result.h"
#include "json/value.h"

namespace engine {
// Named here only as the template argument of Run's return type, for which a declaration is
// enough. Code that calls Run needs the full definition, because the returned Result must then be
// a complete type.
class RunResponse;
}
namespace morvanta::etcd {
// Appears here only behind std::shared_ptr in parameters, which works with an incomplete type, so
// this header need not include the etcd client's own.
class Client;
}
namespace morvanta::config {
class Store;
}

namespace morvanta::apiclient {

// An instance comes from NewClient alone, because the constructor is private and leaves every
// pointer null. The parts refer to each other by bare pointer: the credential reads AuthClient,
// and AuthClient calls SpmClient or CoreClient for a token. Those objects must therefore stay in
// place for the client's life, although the members are public and could be reset.
class Client {
 public:
  // A copied client could not own its parts, and the credential's bare pointer would still lead to
  // the first client's AuthClient. Deleting the copy also suppresses the implicit move, so a
  // client is passed on by shared_ptr.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Works whether or not the close function was called. It ends a token fetch first; the members
  // then go in reverse order of declaration, which leaves AuthClient as the last of the public
  // ones.
  ~Client();

  // The current access token.
  Result<std::string> GetToken() { return AuthClient->Token(); }

  // Runs the data interface `key` with the request object `data` (absent: nullopt) in
  // project `projectId` ("default" when empty).
  Result<ProxyResult> DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                         const std::optional<json::Map>& data);
  // The same without waiting: `done` gets the outcome once, on a thread that reads answers (or on this
  // thread when the call does not start). Same errors and texts as the waiting call.
  using ProxyDone = std::function<void(Result<ProxyResult>)>;
  // An absent object and an empty one differ: nullopt ends in an error, while {} is encoded and
  // sent. A failure before the call starts runs `done` before this method returns, so the caller
  // must not hold a lock that `done` takes.
  void DataInterfaceProxyAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                               const std::optional<json::Map>& data, ProxyDone done);
  // The same with the request object already encoded (its JSON text, as json::Marshal
  // writes it): a caller that sends one request every period encodes it once.
  void DataInterfaceProxyTextAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                                   const std::string& body, ProxyDone done);

  // The completed configuration.
  const Config& config() const { return config_; }

  // ---- Resource operations: one unary call each, made from their rows in operations.h
  // (a row that does not match its declaration here does not compile).

  // core: apps, users, logs
  Error QueryApp(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  // Returns a text on success besides taking `result`, where QueryApp returns just an Error. Check
  // ok() before reading the text; on failure the Result holds the error instead.
  Result<std::string> GetApp(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonOut& result);
  Error QueryUser(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  Result<std::string> GetUser(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonOut& result);
  Error DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id, const JsonOut& result);
  // Has the same parameter list as ReplaceUser, so the compiler does not notice when one is called
  // in place of the other. The same holds for the other Update and Replace pairs that take a
  // result.
  Error UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                   const JsonOut& result);
  Error ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                    const JsonOut& result);
  // Takes no id: whatever identifies the new user can come only from createData or from the
  // service's answer.
  Error CreateUser(const Context& ctx, const std::string& projectId, const JsonIn& createData, const JsonOut& result);
  Error CreateLog(const Context& ctx, const std::string& projectId, const JsonIn& createData, const JsonOut& result);
  Result<std::string> GetLog(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonOut& result);
  // Returns a CountResult where QueryApp and QueryUser return an Error, so error handling written
  // for those two does not carry over unchanged. Look at the return type of each query before
  // copying a call.
  CountResult QueryLog(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);

  // core: table schemas
  Error QueryTableSchema(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  // Shares its parameter list and return type with QueryTableSchema; the method name alone decides
  // which operation runs.
  Error StatsQuery(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  // Has no query parameter, so a caller cannot narrow the answer through this method.
  Error QueryEmulator(const Context& ctx, const std::string& projectId, const JsonOut& result);
  Result<std::string> GetTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                                     const JsonOut& result);
  // Takes a `result` although it deletes, unlike the data-service deletes further down, which
  // report nothing but an Error or a CountResult.
  Error DeleteTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonOut& result);
  Error UpdateTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonIn& updateData, const JsonOut& result);
  Error ReplaceTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonIn& updateData, const JsonOut& result);
  Error CreateTableSchema(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                          const JsonOut& result);
  // Takes the same arguments as GetTableSchema but returns an Error, so there is no text to read
  // from the return value; what the service answers is available through `result` alone.
  Error FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonOut& result);

  // core: table records
  CountResult QueryTableRecord(const Context& ctx, const std::string& projectId, const JsonIn& query,
                               const JsonOut& result);
  // A table record is addressed by project and id alone. The table data operations further down
  // take a tableName between the two, so the calls are not interchangeable.
  Result<std::string> GetTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                                     const JsonOut& result);
  Error DeleteTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonOut& result);
  Error UpdateTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonIn& updateData, const JsonOut& result);
  Error ReplaceTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonIn& updateData, const JsonOut& result);
  Error CreateTableRecord(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                          const JsonOut& result);

  // core: messages, dashboards, data queries
  Error CreateMessage(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                      const JsonOut& result);
  // Returns a CountResult, as QueryDashboard does, while the creates beside them return an Error.
  CountResult QueryMessage(const Context& ctx, const std::string& projectId, const JsonIn& query,
                           const JsonOut& result);
  Error CreateDashboard(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                        const JsonOut& result);
  CountResult QueryDashboard(const Context& ctx, const std::string& projectId, const JsonIn& query,
                             const JsonOut& result);
  // Differs from GetQuery and PostQuery in nothing the compiler checks: all three take a project,
  // one JsonIn and one JsonOut. A wrong name here compiles and reaches another operation.
  Error PostLatest(const Context& ctx, const std::string& projectId, const JsonIn& createData, const JsonOut& result);
  Error GetQuery(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  Error PostQuery(const Context& ctx, const std::string& projectId, const JsonIn& createData, const JsonOut& result);

  // core: roles, catalogs, departments, settings, system variables, task managers
  Error QueryRole(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  // Follows the get pattern of GetApp, with a text in the Result; QueryRole above returns no such
  // text and no count.
  Result<std::string> GetRole(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonOut& result);
  Error QueryCatalog(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  Result<std::string> GetCatalog(const Context& ctx, const std::string& projectId, const std::string& id,
                                 const JsonOut& result);
  Error QueryDept(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  Result<std::string> GetDept(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonOut& result);
  // Settings can only be queried through this class: no operation here gets one by id or changes
  // one. QueryPmSetting is the counterpart that takes no project.
  Error QuerySetting(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  Error QuerySystemVariable(const Context& ctx, const std::string& projectId, const JsonIn& query,
                            const JsonOut& result);
  // System variables are addressed by id here. A caller that knows some other property of the
  // variable has to go through QuerySystemVariable first.
  Result<std::string> GetSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                        const JsonOut& result);
  Error DeleteSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonOut& result);
  Error UpdateSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonIn& updateData, const JsonOut& result);
  // `id` and `projectId` are both plain strings, so swapping them compiles. The project comes
  // first in every operation that takes one.
  Error ReplaceSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonIn& updateData, const JsonOut& result);
  Error CreateSystemVariable(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                             const JsonOut& result);
  Error QueryTaskManager(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  Result<std::string> GetTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                                     const JsonOut& result);
  // Takes a single id; there is no form here that deletes several task managers by a query, as
  // DeleteManyTableData does for table data.
  Error DeleteTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonOut& result);
  Error UpdateTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonIn& updateData, const JsonOut& result);
  Error ReplaceTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonIn& updateData, const JsonOut& result);
  Error CreateTaskManager(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                          const JsonOut& result);

  // core: table data
  CountResult QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             const JsonIn& query, const JsonOut& result);
  // Has the same parameters as QueryTableData but returns an Error, so a caller that needs the
  // CountResult has to use the other one.
  Error QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                const JsonIn& query, const JsonOut& result);
  // Project, table name and id are three strings in a row, in this order in every table data
  // operation that takes an id. The compiler cannot tell them apart.
  Result<std::string> GetTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                   const std::string& id, const JsonOut& result);
  Error DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                        const std::string& id, const JsonOut& result);
  // Selects by `query`, not by id. The JsonIn in this place is the new content in CreateTableData,
  // so the two calls look alike while doing opposite things.
  Error DeleteManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const JsonIn& query, const JsonOut& result);
  Error UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                        const std::string& id, const JsonIn& updateData, const JsonOut& result);
  Error ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                         const std::string& id, const JsonIn& updateData, const JsonOut& result);
  Error CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                        const JsonIn& createData, const JsonOut& result);
  // Same signature as CreateTableData: the difference between one row and many lies in the method
  // name and in what createData holds, and the types do not check it.
  Error CreateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const JsonIn& createData, const JsonOut& result);
  // Two JsonIn follow each other, first the selection and then the change. Both have the same
  // type, so swapped arguments compile.
  Error UpdateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const JsonIn& query, const JsonIn& updateData, const JsonOut& result);
  // Returns a text like GetTableData, while FindTableDataCommandById, with the same parameters,
  // returns just an Error.
  Result<std::string> FindTagByID(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                  const std::string& id, const JsonOut& result);
  Error FindTableDataCommandById(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const std::string& id, const JsonOut& result);
  // The ByDB operations repeat the signatures of their counterparts without the suffix, apart from
  // UpdateManyTableDataByDB. Dropping or adding the suffix by mistake therefore compiles for all
  // the others.
  CountResult QueryTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const JsonIn& query, const JsonOut& result);
  Result<std::string> GetTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                       const std::string& id, const JsonOut& result);
  Error DeleteTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const std::string& id, const JsonOut& result);
  // Like DeleteManyTableData it takes a query in place of an id; there is no separate argument
  // that limits how many rows it may reach.
  Error DeleteManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                const JsonIn& query, const JsonOut& result);
  Error UpdateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const std::string& id, const JsonIn& updateData, const JsonOut& result);
  Error ReplaceTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             const std::string& id, const JsonIn& updateData, const JsonOut& result);
  Error CreateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const JsonIn& createData, const JsonOut& result);
  Error CreateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                const JsonIn& createData, const JsonOut& result);
  // Takes one JsonIn where UpdateManyTableData takes a query and the change. A call cannot be
  // moved between the two by changing the name: the selection has no argument of its own here.
  Error UpdateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                const JsonIn& updateDataList, const JsonOut& result);

  // core: backups (QueryBackup, UploadBackup and DownloadBackup are written out)
  Result<std::string> GetBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                                const JsonOut& result);
  // Deletes one backup by id and takes no password, unlike UploadBackup and DownloadBackup.
  Error DeleteBackup(const Context& ctx, const std::string& projectId, const std::string& id, const JsonOut& result);
  Error UpdateBackup(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                     const JsonOut& result);
  // Has no `result`: the returned text is all the caller gets, here and in ImportBackup. Both take
  // the same arguments, so mixing them up compiles although the names point in opposite
  // directions.
  Result<std::string> ExportBackup(const Context& ctx, const std::string& projectId, const JsonIn& query);
  Result<std::string> ImportBackup(const Context& ctx, const std::string& projectId, const JsonIn& query);

  // data-service: data groups and data-interface definitions
  CountResult QueryDataGroup(const Context& ctx, const std::string& projectId, const JsonIn& query,
                             const JsonOut& result);
  // Returns a CountResult, as CreateDataInterfaces does; the other create operations of this class
  // return an Error.
  CountResult CreateDataGroups(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                               const JsonOut& result);
  // Without a `result` the caller learns success or failure and nothing of the stored group. To
  // see the group afterwards it has to query again.
  Error ReplaceDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonIn& createData);
  Error UpdateDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonIn& createData);
  Error DeleteDataGroup(const Context& ctx, const std::string& projectId, const std::string& id);
  // Takes the filter and returns a CountResult but has no `result`, so the groups themselves are
  // not handed back.
  CountResult DeleteManyDataGroups(const Context& ctx, const std::string& projectId, const JsonIn& filter);
  CountResult QueryDataInterface(const Context& ctx, const std::string& projectId, const JsonIn& query,
                                 const JsonOut& result);
  CountResult CreateDataInterfaces(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                                   const JsonOut& result);
  // The JsonIn is called createData here and in UpdateDataInterface as well, though both act on an
  // existing `id`; the parameter name does not mean that something is created.
  Error ReplaceDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonIn& createData);
  Error UpdateDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonIn& createData);
  Error DeleteDataInterface(const Context& ctx, const std::string& projectId, const std::string& id);
  CountResult DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId, const JsonIn& filter);

  // driver (HttpProxy is written out)
  Error BatchCommand(const Context& ctx, const std::string& projectId, const JsonIn& createData, const JsonOut& result);
  // Addresses one object by `id`, whereas BatchCommand above takes none and has to find its
  // targets in createData.
  Error ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                      const JsonOut& result);
  Error QueryDriverInstance(const Context& ctx, const std::string& projectId, const JsonIn& query,
                            const JsonOut& result);
  // `id` is that of the driver instance. The device operations further down take a driverId and a
  // groupId instead, so the ids are not to be mixed.
  Result<std::string> GetDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id,
                                        const JsonOut& result);
  Error DeleteDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonOut& result);
  Error UpdateDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonIn& updateData, const JsonOut& result);
  Error ReplaceDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonIn& updateData, const JsonOut& result);
  Error CreateDriverInstance(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                             const JsonOut& result);

  // flow (UpdateFlowTaskFilter is written out)
  Error CreateFlowTask(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                       const JsonOut& result);
  // Returns a text like the other gets by id, whereas QueryFlowTask returns a CountResult and
  // CreateFlowTask an Error.
  Result<std::string> GetFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                                  const JsonOut& result);
  CountResult QueryFlowTask(const Context& ctx, const std::string& projectId, const JsonIn& query,
                            const JsonOut& result);
  // Takes the same types as CreateFlowTask, so nothing at compile time tells whether createData
  // suits one task or a batch.
  Error BatchCreateFlowTask(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                            const JsonOut& result);
  Error DeleteFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, const JsonOut& result);
  Error UpdateFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                       const JsonIn& updateData, const JsonOut& result);
  Error ReplaceFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonIn& updateData, const JsonOut& result);
  CountResult QueryFlow(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  Result<std::string> GetFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonOut& result);
  Error UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                   const JsonOut& result);
  // The creation of flows is offered in batch form only; flow tasks have a single form as well.
  Error BatchCreateFlow(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                        const JsonOut& result);
  Error DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id, const JsonOut& result);
  Error ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                    const JsonOut& result);
  // Only the creation of trigger records is offered here; reading them back needs another way.
  Error CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                                const JsonOut& result);

  // live
  Result<std::string> RtspPull(const Context& ctx, const std::string& projectId, const JsonIn& createData);

  // report
  CountResult QueryReport(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  // Gives the text of the Result for one report, by id. QueryReportCopy has no such companion:
  // copies are read here by query alone.
  Result<std::string> GetReport(const Context& ctx, const std::string& projectId, const std::string& id,
                                const JsonOut& result);
  Error BatchCreateReport(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                          const JsonOut& result);
  Error CreateReport(const Context& ctx, const std::string& projectId, const JsonIn& createData, const JsonOut& result);
  Error DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id, const JsonOut& result);
  Error UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                     const JsonOut& result);
  Error ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                      const JsonOut& result);
  // Report copies have operations of their own with the same signatures as those for reports. An
  // id is a plain string in both, so passing a copy's id to a report operation compiles.
  CountResult QueryReportCopy(const Context& ctx, const std::string& projectId, const JsonIn& query,
                              const JsonOut& result);
  // The copies have no single create, in contrast to reports, which offer CreateReport beside the
  // batch form.
  Error BatchCreateReportCopy(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                              const JsonOut& result);
  Error DeleteReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonOut& result);
  Error UpdateReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonIn& updateData, const JsonOut& result);
  Error ReplaceReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonIn& updateData, const JsonOut& result);

  // spm: projects and the tenant's settings, without a project
  Error QueryProject(const Context& ctx, const JsonIn& query, const JsonOut& result);
  // Takes neither a project nor a query, so there is nothing in the call by which a caller could
  // filter.
  Error QueryProjectAvailable(const Context& ctx, const JsonOut& result);
  // Without a projectId the string after the context is the id itself. Passing a project and an
  // id, as for the other gets, does not compile.
  Result<std::string> GetProject(const Context& ctx, const std::string& id, const JsonOut& result);
  Error DeleteProject(const Context& ctx, const std::string& id, const JsonOut& result);
  Error UpdateProject(const Context& ctx, const std::string& id, const JsonIn& updateData, const JsonOut& result);
  Error ReplaceProject(const Context& ctx, const std::string& id, const JsonIn& updateData, const JsonOut& result);
  Error CreateProject(const Context& ctx, const JsonIn& createData, const JsonOut& result);
  // Shares its signature with QueryProject, so only the name separates settings from projects.
  Error QueryPmSetting(const Context& ctx, const JsonIn& query, const JsonOut& result);

  // warning (QueryWarn and GetWarn are written out)
  Error CreateWarn(const Context& ctx, const std::string& projectId, const JsonIn& createData, const JsonOut& result);
  // Same parameter types as CreateWarn; whether createData holds one warning or several is not
  // checked at compile time.
  Error BatchCreateWarn(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                        const JsonOut& result);
  CountResult QueryRule(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result);
  // Rules are created in batch form only, while update, replace and delete act on a single id.
  Error BatchCreateRule(const Context& ctx, const std::string& projectId, const JsonIn& createData,
                        const JsonOut& result);
  Error DeleteRule(const Context& ctx, const std::string& projectId, const std::string& id, const JsonOut& result);
  Error UpdateRule(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                   const JsonOut& result);
  Error ReplaceRule(const Context& ctx, const std::string& projectId, const std::string& id, const JsonIn& updateData,
                    const JsonOut& result);

  // The operations that carry the caller's token as "Authorization".
  Error GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token,
                           const JsonOut& result);
  // The token comes after the project and is a plain string like it, so swapped arguments compile
  // and would send the project as the token.
  Error AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                       const JsonOut& result);
  Error GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                            const JsonOut& result);
  // Devices of a driver instance group.
  Error QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                               const std::string& driverId, const std::string& groupId,
                                               const JsonOut& result);
  // Has the same parameters as QueryTableSchemaDeviceByDriverAndGroup, with driver before group;
  // the names differ by one word, so check which of the two a call means.
  Error QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                   const std::string& driverId, const std::string& groupId,
                                                   const JsonOut& result);
  // Five strings follow the context, from the widest to the narrowest: project, driver, group,
  // table, device. The compiler accepts them in any order, so check it at each call.
  Error FindDevice(const Context& ctx, const std::string& projectId, const std::string& driverId,
                   const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                   const JsonOut& result);
  // The ids travel together in one JsonIn, not as a string each, so one call can cover several
  // departments.
  Error FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, const JsonIn& ids,
                                   const JsonOut& result);
  // Backups: the query writes the total into *count.
  Error QueryBackup(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result,
                    int64_t* count);
  // Sends `size` bytes of `reader` in pieces of at most 1024 bytes.
  Error UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password, int64_t size,
                     ByteReader& reader);
  // Writes the backup `id` to `writer` piece by piece.
  Error DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                       const std::string& password, ByteWriter& writer);
  // An HTTP request made by the driver service for a driver instance group.
  Error HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                  const std::string& groupId, const JsonIn& headers, const JsonIn& data, const JsonOut& result);
  // Selection first, then change, both of type JsonIn, so a swap compiles. There is no `result`:
  // the caller learns success or failure only.
  Error UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, const JsonIn& query,
                             const JsonIn& updateData);
  // The flow engine: `projectId` is sent as it is, also when empty.
  Result<engine::RunResponse> Run(const Context& ctx, const std::string& projectId, const std::string& flowConfig,
                                  const std::string& elementB, const JsonIn& variables);
  // Takes the job before the element, both as strings. It returns an Error alone, so unlike Run
  // there is no response object to read.
  Error Resume(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
               const JsonIn& variables);
  // The same first arguments as Resume, but the last one is the error text, not a set of
  // variables.
  Error Fail(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
             const std::string& errMessage);
  // Warnings: `token` is always sent as "Authorization", also when empty.
  CountResult QueryWarn(const Context& ctx, const std::string& projectId, const std::string& token,
                        const std::string& archive, const JsonIn& query, const JsonOut& result);
  // `archive` stands before `id`, and both are strings. Unlike QueryWarn it takes no token
  // argument, so the caller's token cannot be passed here as a parameter.
  Result<std::string> GetWarn(const Context& ctx, const std::string& projectId, const std::string& archive,
                              const std::string& id, const JsonOut& result);
  // Runs algorithm `id` on `data`; the answer's result bytes.
  Result<std::string> AlgorithmRunById(const Context& ctx, const std::string& projectId, const std::string& id,
                                       const JsonIn& data);
  // REST queries: GET "/core/t/schema" and "/spm/project".
  Error RestQueryTableSchema(const Context& ctx, const std::string& projectId, const JsonIn& query,
                             const JsonOut& result);
  // Shares its signature with QueryProject but goes by REST, where HttpToken attaches the token
  // with the "Bearer " prefix; the gRPC credential sends it bare.
  Error RestQueryProject(const Context& ctx, const JsonIn& query, const JsonOut& result);

  // Declared before the sub-clients so that it is destroyed after them: the credential they share
  // keeps a bare pointer to this object. The member has the name of its type and hides it inside
  // the class, hence the apiclient:: in front of the types here.
  std::unique_ptr<apiclient::AuthClient> AuthClient;
  // AuthClient keeps a bare pointer to this object and fetches the token through it when the key
  // type is tenant. Replacing it after NewClient would leave that pointer dangling.
  std::unique_ptr<apiclient::SpmClient> SpmClient;
  // Used in the same way for keys of the project type, so it too must not be replaced while
  // AuthClient can still fetch.
  std::unique_ptr<apiclient::CoreClient> CoreClient;
  // NewClient gives no other member a pointer to this sub-client or to the ones below, so none of
  // them is needed to obtain a token.
  std::unique_ptr<apiclient::FlowClient> FlowClient;
  std::unique_ptr<apiclient::WarningClient> WarningClient;
  std::unique_ptr<apiclient::DriverClient> DriverClient;
  // The data-interface calls ask it for a stub on every call and dereference it unchecked, so it
  // must not be reset.
  std::unique_ptr<apiclient::DataServiceClient> DataServiceClient;
  std::unique_ptr<apiclient::FlowEngineClient> FlowEngineClient;
  std::unique_ptr<apiclient::ReportClient> ReportClient;
  std::unique_ptr<apiclient::LiveClient> LiveClient;
  // The one sub-client whose REST client and gRPC stub NewClient requests at once; if either
  // fails, no client is returned.
  std::unique_ptr<apiclient::AlgorithmClient> AlgorithmClient;

 private:
  // Gives ClientBuilder the private constructor, so that creation stays in one place.
  friend struct ClientBuilder;
  // Spelled with std::function<void()> because the alias CloseFn comes after the class; it is the
  // same type. This overload needs access to fill the private members and to call close(); the
  // etcd overload only forwards to it and needs none.
  friend Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(std::shared_ptr<KvStore>,
                                                                                     const Config&,
                                                                                     const struct NewClientOptions&);
  // Leaves every pointer null until NewClient fills it, which is why close() and the destructor
  // test before they use one.
  Client() = default;
  // Reached from outside through the CloseFn that NewClient returns. It shuts the parts down
  // without freeing them; NewClient also calls it when the algorithm sub-client cannot be
  // connected.
  void close();
  // The proxy call proper, once the request is checked and encoded.
  void ProxyAsync(const Context& ctx, const Stub& stub, const std::string& projectId, const std::string& key,
                  std::string body, ProxyDone done);

  // The caller's settings after the centre and the default timeout have filled the gaps. Set once
  // during construction; config() returns a reference to it, valid only while the client lives.
  Config config_;
  // One registry shared by all sub-clients and const, so none of them can change it through this
  // pointer.
  std::shared_ptr<const Registry> registry_;
  // Shared with the sub-clients. The REST middleware made from it keeps a bare pointer to it, so
  // this reference also keeps that pointer valid while the sub-clients are destroyed: as a later
  // member it goes first here, and their own shared copies must last.
  std::shared_ptr<CustomCredential> credential_;
};

using CloseFn = std::function<void()>;

// For `environ`, absent and empty differ: nullopt reads the process environment, while an empty
// list means no variables at all, which makes a test independent of the machine. `store` is not
// owned and has to live through the NewClient call.
struct NewClientOptions {
  // The configuration store the centre's document is merged into (default: the
  // process-wide one).
  config::Store* store = nullptr;
  // The environment as NAME=value texts (default: the process environment).
  std::optional<std::vector<std::string>> environ;
};

// Builds the client: completes `cfg` from the configuration centre, prepares discovery
// and tokens, and connects the algorithm sub-client. The KvStore stays the caller's.
Result<std::pair<std::shared_ptr<Client>, CloseFn>> NewClient(std::shared_ptr<KvStore> kv, const Config& cfg,
                                                              const NewClientOptions& opts = {});
// The same over an etcd client.
Result<std::pair<std::shared_ptr<Client>, CloseFn>> NewClient(std::shared_ptr<etcd::Client> etcd, const Config& cfg,
                                                              const NewClientOptions& opts = {});

// A KvStore over an etcd client.
std::shared_ptr<KvStore> EtcdKv(std::shared_ptr<etcd::Client> etcd);

// The configuration-centre steps of NewClient, exposed for tests.
// Reads every key under `prefix` and the environment, merged, placeholders resolved.
Result<json::Map> LoadConfigCentre(KvStore& kv, const std::string& prefix, const std::vector<std::string>& environ);
// Resolves ${name} and ${name:default} in every text of `data`.
void ResolvePlaceholders(json::Map& data);
// Merges `section` into `dst` without overriding non-empty values.
void MergeFillOnly(json::Map& dst, const json::Map& section);

}  // namespace morvanta::apiclient
