// The resource operations of Client: one unary call per platform operation, all made the
// same way (check the arguments, encode the inputs as JSON, attach the project, call,
// check the answer's status, decode its result). Each operation is declared in client.h
// and described by one row of the list below; operations.cpp makes its definition from the
// row and holds the pattern and the few operations that do not fit a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/json_args.h"
#include "base/error.h"
#include "base/result.h"

namespace morvanta::apiclient {

// A count returned together with an error: a query whose answer does not decode still
// reports how many records matched.
struct CountResult {
  // Starts at 0, so a result handed back before a count was stored still reads as a defined
  // number. That makes 0 ambiguous by itself: it can mean that nothing matched or that the call
  // failed early, and only `err` tells the two apart.
  int64_t count = 0;
  // Independent of `count`: setting one does not clear the other. Code that fills this struct has
  // to keep the count it already has when it stores a later error, or the caller loses the number
  // of matches.
  Error err;
  // Looks at `err` alone and ignores the count. With count 12 and a decoding error, ok() is false
  // while `count` still holds 12, so a caller may use the number but must not use the decoded
  // records. A count of 0 with no error is a success.
  bool ok() const { return !err; }
};

// The byte source of UploadBackup. Read fills at most `size` bytes and returns how many
// (more than 0), or an error; the end of the input is the error "EOF".
class ByteReader {
 public:
  // Virtual so that an implementation owned through a ByteReader pointer is destroyed completely,
  // including the file or buffer it may hold.
  virtual ~ByteReader() = default;
  // A short read is normal and does not mark the end, so a caller has to loop until the error
  // arrives. For a 10-byte input read with size 4, the calls give 4, 4, 2 and then the error
  // "EOF". An implementation must not return 0 for "nothing left", because a loop waiting for
  // progress or an error would get neither. A caller has to tell "EOF" apart from other errors,
  // since it alone means the input was read completely.
  virtual Result<size_t> Read(char *buf, size_t size) = 0;
};

// The byte sink of DownloadBackup. Write returns how many bytes it took, or an error.
class ByteWriter {
 public:
  // Virtual for the same reason as in ByteReader: deleting a sink through the base pointer must
  // run the destructor of the implementation, where buffered output may still have to be flushed.
  virtual ~ByteWriter() = default;
  // The view does not own its bytes, so an implementation that needs them after the call has to
  // copy them. The return value can be compared with data.size(): for 4096 bytes offered and 1000
  // returned, 3096 were not taken, although no error was reported.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

namespace ops {

// What an operation gives back besides its error.
enum class Kind { Error, Count, Bytes, Text };
// How a refused call (status false) is reported.
enum class Form { A, B };

// Maps a result kind to the C++ return type at compile time. The primary template is only
// declared, so a kind added to the enum without its own specialization stops the build with an
// incomplete type wherever it is used, instead of silently getting a default return type.
template <Kind K>
struct RetOf;
// For operations where success or failure is all that is returned. Where the shape has a `result`
// argument, as in QueryApp or CreateUser, the answer reaches the caller through that argument; the
// shapes Patch and Remove have none, so there the error is the whole outcome.
template <>
struct RetOf<Kind::Error> {
  using type = Error;
};
// A struct of its own rather than Result<int64_t>, because the count has to survive next to an
// error. It serves queries such as QueryLog, but also bulk calls such as CreateDataGroups and
// DeleteManyDataGroups, so the number is not tied to reading.
template <>
struct RetOf<Kind::Count> {
  using type = CountResult;
};
// Rows of this kind have the shape Id or TId, so their callers get data in two ways: a value
// decoded into `result` and a string as the return value. The string can hold arbitrary bytes,
// including zero bytes, so its size() has to be used and not a C string length.
template <>
struct RetOf<Kind::Bytes> {
  using type = Result<std::string>;
};
// The same C++ type as for Bytes, so code that must treat the two differently has to branch on the
// Kind and cannot do it by overloading on the type. The rows of this kind (ExportBackup,
// ImportBackup, RtspPull) have no `result` argument, which leaves the returned string as the only
// way the answer reaches the caller.
template <>
struct RetOf<Kind::Text> {
  using type = Result<std::string>;
};
// Shorthand for declarations and definitions, so that both take the type from the same kind
// column: Ret<Kind::Count> is CountResult. K cannot be deduced through this alias, because it sits
// in a nested type name, so a function template returning Ret<K> needs K written out at the call
// or taken from another parameter.
template <Kind K>
using Ret = typename RetOf<K>::type;

}  // namespace ops
}  // namespace morvanta::apiclient

// ---- The arguments of each shape (after the call context and the project).
//   Query       query, result                   api.QueryRequest
//   Id          id, result                      api.GetOrDeleteRequest (Get when the kind is Bytes)
//   Update      id, updateData, result          api.UpdateRequest
//   Create      createData, result              api.CreateRequest
//   Empty       result                          api.EmptyRequest
//   EmptyQuery  result                          api.QueryRequest without a query
//   QueryText   query                           api.QueryRequest, the answer returned as text
//   CreateText  createData                      api.CreateRequest, the answer returned as text
//   TQuery      tableName, query, result        core.QueryDataRequest
//   TId         tableName, id, result           core.GetOrDeleteDataRequest
//   TUpdate     tableName, id, updateData, result   core.UpdateDataRequest
//   TCreate     tableName, createData, result   core.CreateDataRequest
//   TUpdateMany tableName, query, updateData, result   core.MultiUpdateDataRequest
//   TUpdateList tableName, updateDataList, result      core.MultiUpdateDataRequest, no query
//   Patch       id, createData                  api.UpdateRequest, nothing decoded
//   Remove      id                              api.GetOrDeleteRequest, nothing decoded
//   RemoveMany  filter                          api.QueryRequest, nothing decoded
#define MORVANTA_OP_ARGS_Query , const JsonIn &query, const JsonOut &result
// The leading comma belongs to the expansion in all these lists, so that a list can directly
// follow the context and an optional project. For a P row such as GetUser the parameters become
// context, projectId, id, result; for an N row such as GetProject the project part expands to
// nothing and no stray comma is left. `id` follows `projectId` and has the same type, so swapping
// the two in a call still compiles.
#define MORVANTA_OP_ARGS_Id , const std::string &id, const JsonOut &result
// Shared by the Update and Replace rows, which differ in the gRPC method name and not in their
// arguments: UpdateUser and ReplaceUser have the same signature. Confusing the two in a row is
// therefore not caught by the compiler, only by the method string.
#define MORVANTA_OP_ARGS_Update , const std::string &id, const JsonIn &updateData, const JsonOut &result
// Also used for calls that send several records at once, such as BatchCreateWarn or
// CreateDataGroups; the list still has a single `createData`, so the whole batch has to be one
// JSON value. The kind may be Error or Count with the same arguments.
#define MORVANTA_OP_ARGS_Create , const JsonIn &createData, const JsonOut &result
// Has no input at all. Together with project N, as in QueryProjectAvailable, the operation takes
// just the call context and `result`.
#define MORVANTA_OP_ARGS_Empty , const JsonOut &result
// Expands to the same text as Empty, yet it has to stay a shape of its own: the shape also selects
// the request message, and equal parameters do not mean equal requests. QueryEmulator uses it with
// project P, so its parameters are context, projectId, result.
#define MORVANTA_OP_ARGS_EmptyQuery , const JsonOut &result
// Leaves out `result`, unlike Query, because the answer goes back as the returned string. It
// belongs with the kind Text; with the kind Error the caller would have no way to receive the
// answer.
#define MORVANTA_OP_ARGS_QueryText , const JsonIn &query
// The counterpart of QueryText for a call that sends data to create something, used by RtspPull.
// The parameter types equal those of QueryText, but the name differs, so a body written for one
// shape does not compile with the other's list if it uses the parameter by name.
#define MORVANTA_OP_ARGS_CreateText , const JsonIn &createData
// Puts `tableName` in front of the plain Query arguments. In a P row it comes right after
// `projectId`, again two strings in a row, so their order matters in each call. The same list
// serves reads and bulk deletes: QueryTableData and DeleteManyTableData take identical arguments,
// and just the name and the method column separate reading from deleting.
#define MORVANTA_OP_ARGS_TQuery , const std::string &tableName, const JsonIn &query, const JsonOut &result
// With project P this gives three strings in sequence: projectId, tableName, id. The compiler
// cannot notice a wrong order, so a caller has to keep exactly this one. The kind varies from row
// to row: GetTableData returns Bytes, while DeleteTableData and FindTableDataCommandById return
// just an error besides filling `result`.
#define MORVANTA_OP_ARGS_TId , const std::string &tableName, const std::string &id, const JsonOut &result
// The backslash joins the next line to this definition, so no text, not even a space on some
// compilers, may follow it. The parameters keep the order of TId, with `updateData` placed before
// `result`: inputs come first and the output last, as in the other lists that have a `result`.
#define MORVANTA_OP_ARGS_TUpdate \
  , const std::string &tableName, const std::string &id, const JsonIn &updateData, const JsonOut &result
// Used for one record and for many: CreateTableData and CreateManyTableData have the same
// parameters, and the compiler does not check whether `createData` is a single object or a list.
// The caller has to supply the JSON form that fits the chosen operation.
#define MORVANTA_OP_ARGS_TCreate , const std::string &tableName, const JsonIn &createData, const JsonOut &result
// Takes two JSON inputs of the same type side by side, first the query and then the new data.
// Swapping them compiles, and the call would then send the update as the query, so this order must
// be the same in the declaration, the definition and each caller.
#define MORVANTA_OP_ARGS_TUpdateMany \
  , const std::string &tableName, const JsonIn &query, const JsonIn &updateData, const JsonOut &result
// Has no separate query, so whatever tells the records apart has to be inside `updateDataList`.
// This is the difference between UpdateManyTableDataByDB and UpdateManyTableData: the first takes
// a table name and one JSON input, the second a table name and two, so one cannot replace the
// other without changing the caller.
#define MORVANTA_OP_ARGS_TUpdateList , const std::string &tableName, const JsonIn &updateDataList, const JsonOut &result
// The input is called `createData` although its rows replace or update an existing record; `id`
// names that record. Without a `result` argument a caller sees just the returned error and has to
// query again if it needs the stored state.
#define MORVANTA_OP_ARGS_Patch , const std::string &id, const JsonIn &createData
// Differs from Id by the absent `result`: DeleteDataGroup takes context, projectId, id, whereas
// DeleteUser also needs a place to decode into. Moving a row from one shape to the other changes
// the public signature and therefore its callers.
#define MORVANTA_OP_ARGS_Remove , const std::string &id
// The rows of this shape have the kind Count, so the number is returned even though no record is
// decoded. The parameter type is the same as in QueryText; what separates the two is the kind and
// the parameter name. A new shape needs its own macro with this prefix and the shape's exact name
// as the suffix, plus a line in the table above.
#define MORVANTA_OP_ARGS_RemoveMany , const JsonIn &filter

// P: the operation takes `projectId` and sends it as "x-request-project" ("default" when
// empty). N: neither (the tenant-level project service).
#define MORVANTA_OP_PROJ_P , const std::string &projectId
#define MORVANTA_OP_PROJ_N

// ---- Every operation that follows the pattern, one row each:
//   X(name, shape, result kind, project, sub-client, stub getter, gRPC method, form, variant)
// The variant (operations.cpp) names what sets a row apart: other check or error texts,
// when the answer is decoded, the order of the steps.
#define MORVANTA_RESOURCE_OPERATIONS(X)                                                                                \
  /* core: apps, users, logs */                                                                                        \
  X(QueryApp, Query, Error, P, CoreClient, GetAppServiceClient, "Query", A, Std)                                       \
  X(GetApp, Id, Bytes, P, CoreClient, GetAppServiceClient, "Get", A, Std)                                              \
  X(QueryUser, Query, Error, P, CoreClient, GetUserServiceClient, "Query", A, Std)                                     \
  X(GetUser, Id, Bytes, P, CoreClient, GetUserServiceClient, "Get", A, Std)                                            \
  X(DeleteUser, Id, Error, P, CoreClient, GetUserServiceClient, "Delete", A, Std)                                      \
  X(UpdateUser, Update, Error, P, CoreClient, GetUserServiceClient, "Update", A, Std)                                  \
  X(ReplaceUser, Update, Error, P, CoreClient, GetUserServiceClient, "Replace", A, Std)                                \
  X(CreateUser, Create, Error, P, CoreClient, GetUserServiceClient, "Create", A, Std)                                  \
  X(CreateLog, Create, Error, P, CoreClient, GetLogServiceClient, "Create", A, Std)                                    \
  X(GetLog, Id, Bytes, P, CoreClient, GetLogServiceClient, "Get", A, Std)                                              \
  X(QueryLog, Query, Count, P, CoreClient, GetLogServiceClient, "Query", A, Std)                                       \
  /* core: table schemas */                                                                                            \
  X(QueryTableSchema, Query, Error, P, CoreClient, GetTableSchemaServiceClient, "Query", A, Std)                       \
  X(StatsQuery, Query, Error, P, CoreClient, GetTableSchemaServiceClient, "StatsQuery", A, Std)                        \
  X(QueryEmulator, EmptyQuery, Error, P, CoreClient, GetTableSchemaServiceClient, "QueryEmulator", A, Std)             \
  X(GetTableSchema, Id, Bytes, P, CoreClient, GetTableSchemaServiceClient, "Get", A, Std)                              \
  X(DeleteTableSchema, Id, Error, P, CoreClient, GetTableSchemaServiceClient, "Delete", A, Std)                        \
  X(UpdateTableSchema, Update, Error, P, CoreClient, GetTableSchemaServiceClient, "Update", A, Std)                    \
  X(ReplaceTableSchema, Update, Error, P, CoreClient, GetTableSchemaServiceClient, "Replace", A, Std)                  \
  X(CreateTableSchema, Create, Error, P, CoreClient, GetTableSchemaServiceClient, "Create", A, Std)                    \
  X(FindTableCommandById, Id, Error, P, CoreClient, GetTableSchemaServiceClient, "FindCommandByID", A, Std)            \
  /* core: table records */                                                                                            \
  X(QueryTableRecord, Query, Count, P, CoreClient, GetTableRecordServiceClient, "Query", A, Std)                       \
  X(GetTableRecord, Id, Bytes, P, CoreClient, GetTableRecordServiceClient, "Get", A, Std)                              \
  X(DeleteTableRecord, Id, Error, P, CoreClient, GetTableRecordServiceClient, "Delete", A, Std)                        \
  X(UpdateTableRecord, Update, Error, P, CoreClient, GetTableRecordServiceClient, "Update", A, Std)                    \
  X(ReplaceTableRecord, Update, Error, P, CoreClient, GetTableRecordServiceClient, "Replace", A, Std)                  \
  X(CreateTableRecord, Create, Error, P, CoreClient, GetTableRecordServiceClient, "Create", A, Std)                    \
  /* core: messages, dashboards, data queries */                                                                       \
  X(CreateMessage, Create, Error, P, CoreClient, GetMessageServiceClient, "Create", A, Std)                            \
  X(QueryMessage, Query, Count, P, CoreClient, GetMessageServiceClient, "Query", A, Std)                               \
  X(CreateDashboard, Create, Error, P, CoreClient, GetDashboardServiceClient, "Create", A, Std)                        \
  X(QueryDashboard, Query, Count, P, CoreClient, GetDashboardServiceClient, "Query", A, Std)                           \
  X(PostLatest, Create, Error, P, CoreClient, GetDataQueryServiceClient, "PostLatest", A, Std)                         \
  X(GetQuery, Query, Error, P, CoreClient, GetDataQueryServiceClient, "GetQuery", A, Std)                              \
  X(PostQuery, Create, Error, P, CoreClient, GetDataQueryServiceClient, "PostQuery", A, Std)                           \
  /* core: roles, catalogs, departments, settings, system variables, task managers */                                  \
  X(QueryRole, Query, Error, P, CoreClient, GetRoleServiceClient, "Query", A, Std)                                     \
  X(GetRole, Id, Bytes, P, CoreClient, GetRoleServiceClient, "Get", A, Std)                                            \
  X(QueryCatalog, Query, Error, P, CoreClient, GetCatalogServiceClient, "Query", A, Std)                               \
  X(GetCatalog, Id, Bytes, P, CoreClient, GetCatalogServiceClient, "Get", A, Std)                                      \
  X(QueryDept, Query, Error, P, CoreClient, GetDeptServiceClient, "Query", A, Std)                                     \
  X(GetDept, Id, Bytes, P, CoreClient, GetDeptServiceClient, "Get", A, Std)                                            \
  X(QuerySetting, Query, Error, P, CoreClient, GetSettingServiceClient, "Query", A, Std)                               \
  X(QuerySystemVariable, Query, Error, P, CoreClient, GetSystemVariableServiceClient, "Query", A, Std)                 \
  X(GetSystemVariable, Id, Bytes, P, CoreClient, GetSystemVariableServiceClient, "Get", A, Std)                        \
  X(DeleteSystemVariable, Id, Error, P, CoreClient, GetSystemVariableServiceClient, "Delete", A, Std)                  \
  X(UpdateSystemVariable, Update, Error, P, CoreClient, GetSystemVariableServiceClient, "Update", A, Std)              \
  X(ReplaceSystemVariable, Update, Error, P, CoreClient, GetSystemVariableServiceClient, "Replace", A, Std)            \
  X(CreateSystemVariable, Create, Error, P, CoreClient, GetSystemVariableServiceClient, "Create", A, Std)              \
  X(QueryTaskManager, Query, Error, P, CoreClient, GetTaskManagerServiceClient, "Query", A, Std)                       \
  X(GetTaskManager, Id, Bytes, P, CoreClient, GetTaskManagerServiceClient, "Get", A, Std)                              \
  X(DeleteTaskManager, Id, Error, P, CoreClient, GetTaskManagerServiceClient, "Delete", A, Std)                        \
  X(UpdateTaskManager, Update, Error, P, CoreClient, GetTaskManagerServiceClient, "Update", A, Std)                    \
  X(ReplaceTaskManager, Update, Error, P, CoreClient, GetTaskManagerServiceClient, "Replace", A, Std)                  \
  X(CreateTaskManager, Create, Error, P, CoreClient, GetTaskManagerServiceClient, "Create", A, Std)                    \
  /* core: table data */                                                                                               \
  X(QueryTableData, TQuery, Count, P, CoreClient, GetTableDataServiceClient, "Query", A, DecodeIfAny)                  \
  X(QueryTableDataByTableId, TQuery, Error, P, CoreClient, GetTableDataServiceClient, "QueryByTableId", A, ByTableId)  \
  X(GetTableData, TId, Bytes, P, CoreClient, GetTableDataServiceClient, "Get", A, Std)                                 \
  X(DeleteTableData, TId, Error, P, CoreClient, GetTableDataServiceClient, "Delete", A, Std)                           \
  X(DeleteManyTableData, TQuery, Error, P, CoreClient, GetTableDataServiceClient, "DeleteMany", A, DecodeIfAny)        \
  X(UpdateTableData, TUpdate, Error, P, CoreClient, GetTableDataServiceClient, "Update", A, Std)                       \
  X(ReplaceTableData, TUpdate, Error, P, CoreClient, GetTableDataServiceClient, "Replace", A, Std)                     \
  X(CreateTableData, TCreate, Error, P, CoreClient, GetTableDataServiceClient, "Create", A, Std)                       \
  X(CreateManyTableData, TCreate, Error, P, CoreClient, GetTableDataServiceClient, "CreateMany", A, Std)               \
  X(UpdateManyTableData, TUpdateMany, Error, P, CoreClient, GetTableDataServiceClient, "UpdateMany", A, DecodeIfAny)   \
  X(FindTagByID, TId, Bytes, P, CoreClient, GetTableDataServiceClient, "FindTagByID", A, FindTag)                      \
  X(FindTableDataCommandById, TId, Error, P, CoreClient, GetTableDataServiceClient, "FindCommandByID", A, FindCommand) \
  X(QueryTableDataByDB, TQuery, Count, P, CoreClient, GetTableDataServiceClient, "QueryByDB", A, DecodeIfAny)          \
  X(GetTableDataByDB, TId, Bytes, P, CoreClient, GetTableDataServiceClient, "GetByDB", A, Std)                         \
  X(DeleteTableDataByDB, TId, Error, P, CoreClient, GetTableDataServiceClient, "DeleteByDB", A, Std)                   \
  X(DeleteManyTableDataByDB, TQuery, Error, P, CoreClient, GetTableDataServiceClient, "DeleteManyByDB", A,             \
    DecodeIfAny)                                                                                                       \
  X(UpdateTableDataByDB, TUpdate, Error, P, CoreClient, GetTableDataServiceClient, "UpdateByDB", A, Std)               \
  X(ReplaceTableDataByDB, TUpdate, Error, P, CoreClient, GetTableDataServiceClient, "ReplaceByDB", A, Std)             \
  X(CreateTableDataByDB, TCreate, Error, P, CoreClient, GetTableDataServiceClient, "CreateByDB", A, Std)               \
  X(CreateManyTableDataByDB, TCreate, Error, P, CoreClient, GetTableDataServiceClient, "CreateManyByDB", A, Std)       \
  X(UpdateManyTableDataByDB, TUpdateList, Error, P, CoreClient, GetTableDataServiceClient, "UpdateManyByDB", A,        \
    DecodeIfAny)                                                                                                       \
  /* core: backups (QueryBackup, UploadBackup and DownloadBackup are written out) */                                   \
  X(GetBackup, Id, Bytes, P, CoreClient, GetBackupServiceClient, "Get", A, LogResult)                                  \
  X(DeleteBackup, Id, Error, P, CoreClient, GetBackupServiceClient, "Delete", A, Std)                                  \
  X(UpdateBackup, Update, Error, P, CoreClient, GetBackupServiceClient, "Update", A, Std)                              \
  X(ExportBackup, QueryText, Text, P, CoreClient, GetBackupServiceClient, "Export", A, Std)                            \
  X(ImportBackup, QueryText, Text, P, CoreClient, GetBackupServiceClient, "Import", A, Std)                            \
  /* data-service: data groups and data-interface definitions */                                                       \
  X(QueryDataGroup, Query, Count, P, DataServiceClient, GetDataGroupServiceClient, "Query", B, Std)                    \
  X(CreateDataGroups, Create, Count, P, DataServiceClient, GetDataGroupServiceClient, "CreateMany", B, NoDecode)       \
  X(ReplaceDataGroup, Patch, Error, P, DataServiceClient, GetDataGroupServiceClient, "Replace", B, DataPatch)          \
  X(UpdateDataGroup, Patch, Error, P, DataServiceClient, GetDataGroupServiceClient, "Update", B, DataPatch)            \
  X(DeleteDataGroup, Remove, Error, P, DataServiceClient, GetDataGroupServiceClient, "Delete", B, AnyId)               \
  X(DeleteManyDataGroups, RemoveMany, Count, P, DataServiceClient, GetDataGroupServiceClient, "DeleteMany", B, Std)    \
  X(QueryDataInterface, Query, Count, P, DataServiceClient, GetDataInterfaceServiceClient, "Query", B, Std)            \
  X(CreateDataInterfaces, Create, Count, P, DataServiceClient, GetDataInterfaceServiceClient, "CreateMany", B,         \
    NoDecode)                                                                                                          \
  X(ReplaceDataInterface, Patch, Error, P, DataServiceClient, GetDataInterfaceServiceClient, "Replace", B, DataPatch)  \
  X(UpdateDataInterface, Patch, Error, P, DataServiceClient, GetDataInterfaceServiceClient, "Update", B, DataPatch)    \
  X(DeleteDataInterface, Remove, Error, P, DataServiceClient, GetDataInterfaceServiceClient, "Delete", B, AnyId)       \
  X(DeleteManyDataInterfaces, RemoveMany, Count, P, DataServiceClient, GetDataInterfaceServiceClient, "DeleteMany", B, \
    Std)                                                                                                               \
  /* driver (HttpProxy is written out) */                                                                              \
  X(BatchCommand, Create, Error, P, DriverClient, GetDriverServiceClient, "BatchCommand", B, Std)                      \
  X(ChangeCommand, Update, Error, P, DriverClient, GetDriverServiceClient, "ChangeCommand", B, AnyId)                  \
  X(QueryDriverInstance, Query, Error, P, DriverClient, GetDriverInstanceServiceClient, "Query", A, Std)               \
  X(GetDriverInstance, Id, Bytes, P, DriverClient, GetDriverInstanceServiceClient, "Get", A, Std)                      \
  X(DeleteDriverInstance, Id, Error, P, DriverClient, GetDriverInstanceServiceClient, "Delete", A, Std)                \
  X(UpdateDriverInstance, Update, Error, P, DriverClient, GetDriverInstanceServiceClient, "Update", A, Std)            \
  X(ReplaceDriverInstance, Update, Error, P, DriverClient, GetDriverInstanceServiceClient, "Replace", A, Std)          \
  X(CreateDriverInstance, Create, Error, P, DriverClient, GetDriverInstanceServiceClient, "Create", A, Std)            \
  /* flow (UpdateFlowTaskFilter is written out) */                                                                     \
  X(CreateFlowTask, Create, Error, P, FlowClient, GetFlowTaskServiceClient, "Create", B, Serialise)                    \
  X(GetFlowTask, Id, Bytes, P, FlowClient, GetFlowTaskServiceClient, "Get", B, Std)                                    \
  X(QueryFlowTask, Query, Count, P, FlowClient, GetFlowTaskServiceClient, "Query", B, Std)                             \
  X(BatchCreateFlowTask, Create, Error, P, FlowClient, GetFlowTaskServiceClient, "BatchCreate", B, Serialise)          \
  X(DeleteFlowTask, Id, Error, P, FlowClient, GetFlowTaskServiceClient, "Delete", A, Std)                              \
  X(UpdateFlowTask, Update, Error, P, FlowClient, GetFlowTaskServiceClient, "Update", A, Std)                          \
  X(ReplaceFlowTask, Update, Error, P, FlowClient, GetFlowTaskServiceClient, "Replace", A, Std)                        \
  X(QueryFlow, Query, Count, P, FlowClient, GetFlowServiceClient, "Query", B, Std)                                     \
  X(GetFlow, Id, Bytes, P, FlowClient, GetFlowServiceClient, "Get", B, Std)                                            \
  X(UpdateFlow, Update, Error, P, FlowClient, GetFlowServiceClient, "Update", B, Serialise)                            \
  X(BatchCreateFlow, Create, Error, P, FlowClient, GetFlowServiceClient, "BatchCreate", B, Serialise)                  \
  X(DeleteFlow, Id, Error, P, FlowClient, GetFlowServiceClient, "Delete", A, Std)                                      \
  X(ReplaceFlow, Update, Error, P, FlowClient, GetFlowServiceClient, "Replace", A, Std)                                \
  X(CreateFlowTriggerRecord, Create, Error, P, FlowClient, GetFlowTriggerRecordServiceClient, "Create", B, Serialise)  \
  /* live */                                                                                                           \
  X(RtspPull, CreateText, Text, P, LiveClient, GetLiveServiceClient, "Create", B, Serialise)                           \
  /* report */                                                                                                         \
  X(QueryReport, Query, Count, P, ReportClient, GetReportServiceClient, "Query", B, Std)                               \
  X(GetReport, Id, Bytes, P, ReportClient, GetReportServiceClient, "Get", B, Std)                                      \
  X(BatchCreateReport, Create, Error, P, ReportClient, GetReportServiceClient, "BatchCreate", B, Serialise)            \
  X(CreateReport, Create, Error, P, ReportClient, GetReportServiceClient, "Create", B, Serialise)                      \
  X(DeleteReport, Id, Error, P, ReportClient, GetReportServiceClient, "Delete", A, Std)                                \
  X(UpdateReport, Update, Error, P, ReportClient, GetReportServiceClient, "Update", A, Std)                            \
  X(ReplaceReport, Update, Error, P, ReportClient, GetReportServiceClient, "Replace", A, Std)                          \
  X(QueryReportCopy, Query, Count, P, ReportClient, GetReportCopyServiceClient, "Query", B, Std)                       \
  X(BatchCreateReportCopy, Create, Error, P, ReportClient, GetReportCopyServiceClient, "BatchCreate", B, Serialise)    \
  X(DeleteReportCopy, Id, Error, P, ReportClient, GetReportCopyServiceClient, "Delete", A, Std)                        \
  X(UpdateReportCopy, Update, Error, P, ReportClient, GetReportCopyServiceClient, "Update", A, Std)                    \
  X(ReplaceReportCopy, Update, Error, P, ReportClient, GetReportCopyServiceClient, "Replace", A, Std)                  \
  /* spm: projects and the tenant's settings, without a project */                                                     \
  X(QueryProject, Query, Error, N, SpmClient, GetProjectServiceClient, "Query", B, SpmQuery)                           \
  X(QueryProjectAvailable, Empty, Error, N, SpmClient, GetProjectServiceClient, "QueryAvailable", B, SpmQuery)         \
  X(GetProject, Id, Bytes, N, SpmClient, GetProjectServiceClient, "Get", B, Serialise)                                 \
  X(DeleteProject, Id, Error, N, SpmClient, GetProjectServiceClient, "Delete", B, Serialise)                           \
  X(UpdateProject, Update, Error, N, SpmClient, GetProjectServiceClient, "Update", B, Serialise)                       \
  X(ReplaceProject, Update, Error, N, SpmClient, GetProjectServiceClient, "Replace", B, Serialise)                     \
  X(CreateProject, Create, Error, N, SpmClient, GetProjectServiceClient, "Create", B, Serialise)                       \
  X(QueryPmSetting, Query, Error, N, SpmClient, GetSettingServiceClient, "Query", B, SpmQuery)                         \
  /* warning (QueryWarn and GetWarn are written out) */                                                                \
  X(CreateWarn, Create, Error, P, WarningClient, GetWarnServiceClient, "Create", B, Serialise)                         \
  X(BatchCreateWarn, Create, Error, P, WarningClient, GetWarnServiceClient, "BatchCreate", B, Serialise)               \
  X(QueryRule, Query, Count, P, WarningClient, GetRuleServiceClient, "Query", B, Std)                                  \
  X(BatchCreateRule, Create, Error, P, WarningClient, GetRuleServiceClient, "BatchCreate", B, Serialise)               \
  X(DeleteRule, Id, Error, P, WarningClient, GetRuleServiceClient, "Delete", A, Std)                                   \
  X(UpdateRule, Update, Error, P, WarningClient, GetRuleServiceClient, "Update", A, Std)                               \
  X(ReplaceRule, Update, Error, P, WarningClient, GetRuleServiceClient, "Replace", A, Std)
