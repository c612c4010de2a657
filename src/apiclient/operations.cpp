// The resource operations. The pattern (check, encode, attach the project, call, check
// the status, decode) is written once per request shape; every row of
// MORVANTA_RESOURCE_OPERATIONS becomes a member of Client that names its shape, its
// service and method, its result kind, its failure form and its variant. The operations
// that fit no shape follow the rows, built from the same steps.
#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <cctype>

#include "algorithm/algorithm.pb.h"
#include "api/api.pb.h"
#include "apiclient/client.h"
#include "apiclient/errs.h"
#include "apiclient/metadata.h"
#include "base/format.h"
#include "core/core.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "errors/response_error.h"
#include "log/log.h"
#include "warning/warning.pb.h"

namespace morvanta::apiclient {
namespace ops {
namespace {

// What sets an operation apart from the plain pattern.
struct Variant {
  const char* emptyTable = "表为空";
  const char* emptyId = "id为空";  // nullptr: any id is sent
  const char* createEncode = "marshal 插入数据为空";
  const char* updateEncode = "marshal 更新数据为空";
  bool updateEncodeCause = false;  // updateEncode is a format for the encoder's error
  // clientFail, statusFail and decodeFail are formats given one argument each: the text of the
  // stub error, the detail of the answer and the text of the decoder's error. A variant that
  // overrides one has to keep its single %s.
  const char* clientFail = "获取客户端错误,%s";
  const char* statusFail = "响应不成功, %s";
  const char* decodeFail = "解析请求结果错误, %s";
  bool decodeIfAny = false;    // decode only when the answer has result bytes
  bool noDecode = false;       // the answer's result is never decoded
  // Read by Query alone; the other shapes have a fixed order. It decides which error the caller
  // sees when both the stub and the query encoding fail.
  bool clientFirst = false;    // Query: the stub is fetched before the query is encoded
  bool logResult = false;      // the result text is logged before decoding
  bool wrapCallError = false;  // a failed call is returned as its own error, with the call stack
};

// Each variant names only the fields in which it differs; the others keep the defaults of Variant.
// Rows hold pointers to these constants, so changing a text here changes it for every row that
// uses the variant.
constexpr Variant kStd{};
constexpr Variant kDecodeIfAny{.decodeIfAny = true};
constexpr Variant kByTableId{.emptyTable = "记录id为空"};
constexpr Variant kFindTag{.emptyId = "设备id为空"};
// Both messages are the same because the table shapes test the table name and the id separately,
// while this text speaks of either.
constexpr Variant kFindCommand{.emptyTable = "表或记录id为空", .emptyId = "表或记录id为空"};
constexpr Variant kLogResult{.logResult = true};
constexpr Variant kNoDecode{.noDecode = true};
// A null emptyId switches off the id check in Id and Update, and so in Remove and Patch, which go
// through them. TId and TUpdate pass emptyId on as a message without testing it for null, so their
// rows need a variant that has one.
constexpr Variant kAnyId{.emptyId = nullptr};
// updateEncode holds a %s here, so updateEncodeCause has to be set with it; otherwise EncodeUpdate
// would hand out the text with the %s still in it.
constexpr Variant kDataPatch{.emptyId = nullptr, .updateEncode = "marshal 更新数据错误,%s", .updateEncodeCause = true};
constexpr Variant kSerialise{.createEncode = "序列化插入数据为空", .updateEncode = "序列化更新数据为空"};
constexpr Variant kSpmQuery{.createEncode = "序列化插入数据为空",
                            .updateEncode = "序列化更新数据为空",
                            .clientFail = "获取客户端错误, %s",
                            .clientFirst = true};
// The device queries of the table schema service.
constexpr Variant kDevicesNoBlank{
    .statusFail = "响应不成功,%s", .decodeFail = "解析请求结果错误,%s", .wrapCallError = true};
// Differs from kDevicesNoBlank only in statusFail, which keeps the default with a blank after the
// comma.
constexpr Variant kDevices{.decodeFail = "解析请求结果错误,%s", .wrapCallError = true};

using StubGetter = Result<std::shared_ptr<Stub>> (*)(Client&, const Context&);

// One row of the operation list: its method on the service whose stub `stub` gets, and how it differs.
struct Row {
  // The method is the bare name given to Stub::Call. Rows used only for their stub leave it empty,
  // and then must not be passed to Exchange.
  const char* method;
  Kind kind;
  Form form;
  // Points to a constant at namespace scope, as a constexpr Row needs an address that is fixed at
  // compile time.
  const Variant* v;
  bool project;  // sends "x-request-project" ("default" when the project is empty)
  // A plain function pointer, so the lambdas given here cannot capture; they get the client and
  // the context as arguments instead. This is what lets a Row be constexpr.
  StubGetter stub;
};

// What a call gave: the answer's count and result bytes, or the failure.
struct Outcome {
  int64_t count = 0;
  std::string bytes;
  Error err;
};

// The failure of a step before decoding: no count and no bytes. A decoding failure is built in
// Exchange instead, because there the count is kept.
Outcome Failed(Error err) { return Outcome{0, {}, std::move(err)}; }

// The choice made by a shape for its call, next to Variant::noDecode, which is the choice of a
// row. Either one is enough to skip decoding.
enum class Decode { Yes, No };

// Declares `var` in the surrounding scope and leaves the function on failure, so it works only
// where an Outcome is returned, and not as the unbraced body of an if. After it, *var is the
// value.
#define OPS_TRY(var, expr) \
  auto var = (expr);       \
  if (!var.ok()) return Failed(var.error())

// Gets the stub through the row's getter. Only the text of the getter's error survives, put into
// the variant's clientFail format, so callers cannot tell stub failures apart by anything but the
// message.
Result<std::shared_ptr<Stub>> FetchStub(Client& c, const Row& s, const Context& ctx) {
  auto stub = s.stub(c, ctx);
  if (!stub.ok()) return errs::Msg(Sprintf(s.v->clientFail, stub.error().Text()));
  return stub;
}

std::string ProjectOrDefault(const std::string& project) { return project.empty() ? "default" : project; }

// Adds the project only when the row asks for it and a pointer was given. The row macro sets both
// from the same P or N tag. An empty project name is sent as "default", whereas a null pointer
// sends no header at all.
Metadata ProjectMd(const Row& s, const std::string* project) {
  Metadata md;
  if (s.project && project) md["x-request-project"] = {ProjectOrDefault(*project)};
  return md;
}

// Does not test whether a query is present: what an absent one becomes is up to JsonIn::Encode.
// The shapes that require data test Present() themselves before they encode.
Result<std::string> EncodeQuery(const JsonIn& query) {
  auto text = query.Encode();
  if (!text.ok()) return errs::Msg(Sprintf("序列化查询参数为空, %s", text.error().Text()));
  return text;
}

// The encoder's own error is dropped: the caller gets the variant's fixed text. EncodeUpdate can
// include the cause, if the variant asks for it.
Result<std::string> EncodeCreate(const Row& s, const JsonIn& data) {
  auto text = data.Encode();
  if (!text.ok()) return errs::Msg(s.v->createEncode);
  return text;
}

Result<std::string> EncodeUpdate(const Row& s, const JsonIn& data) {
  auto text = data.Encode();
  if (!text.ok()) {
    // The plain message bypasses Sprintf, so it is not read as a format. It is made a std::string
    // to give both branches of the conditional one type.
    return errs::Msg(s.v->updateEncodeCause ? Sprintf(s.v->updateEncode, text.error().Text())
                                            : std::string(s.v->updateEncode));
  }
  return text;
}

// The error of an answer whose status is false.
Error Refused(Form form, const char* statusFail, const api::Response& resp) {
  // Form A attaches the answer's info to the error and form B its code; the message is built the
  // same way for both. With the standard variant a detail of "x" gives "响应不成功, x".
  std::string message = Sprintf(statusFail, resp.detail());
  return form == Form::A ? errs::WithInfo(resp.info(), message) : errs::WithCode(resp.code(), message);
}

// The call and what follows it: the status check and the decoding of the result.
Outcome Exchange(const Row& s, const Stub& stub, const Context& ctx, const Metadata& md,
                 const google::protobuf::Message& req, const JsonOut& result, Decode decode = Decode::Yes) {
  api::Response resp;
  // NewOutgoingContext replaces the outgoing metadata, so what the caller had put into `ctx` is
  // not sent; everything needed must be in `md`. For a row without a project that means empty
  // metadata.
  if (Error err = stub.Call(NewOutgoingContext(ctx, md), s.method, req, &resp)) {
    // The wrapped error goes out without the "请求错误" prefix that the plain pattern adds, and is
    // built from the error itself rather than from its text.
    if (s.v->wrapCallError) return Failed(errors::NewError(err));
    return Failed(errs::Msg(Sprintf("请求错误, %s", err.Text())));
  }
  // The status comes before everything else in the answer: a refused call yields neither count nor
  // result bytes, even if the answer holds some.
  if (!resp.status()) return Failed(Refused(s.form, s.v->statusFail, resp));
  Outcome o{resp.count(), resp.result(), {}};
  // From here on the call has succeeded and only decoding is in question. Each early return below
  // hands back the count and the raw bytes without touching `result`.
  if (decode == Decode::No || s.v->noDecode || s.kind == Kind::Text) return o;
  // A Get without a value to fill hands back the raw answer.
  if (s.kind == Kind::Bytes && !result.Present()) return o;
  // Without this flag empty result bytes still go to the decoder, and whether that is an error is
  // for JsonOut::Decode to say. With it, an empty answer is a success that leaves `result` as it
  // was.
  if (s.v->decodeIfAny && o.bytes.empty()) return o;
  if (s.v->logResult) log::Infof("res.GetResult():%+v", o.bytes);
  // When decoding fails, the bytes are cleared but the count stays. A Count operation can
  // therefore return a count together with an error, so its callers have to look at the error
  // first.
  if (Error err = result.Decode(o.bytes)) {
    o.err = errs::Msg(Sprintf(s.v->decodeFail, err.Text()));
    o.bytes.clear();
  }
  return o;
}

// Turns the common Outcome into the return type of the kind: Error keeps only the error, Count
// keeps count and error side by side, and the remaining kinds give either the error or the bytes.
// Bytes are returned even when they were also decoded into `result`.
template <Kind K>
Ret<K> To(Outcome&& o) {
  if constexpr (K == Kind::Error) {
    return std::move(o.err);
  } else if constexpr (K == Kind::Count) {
    return CountResult{o.count, std::move(o.err)};
  } else {
    if (o.err) return Ret<K>(std::move(o.err));
    return Ret<K>(std::move(o.bytes));
  }
}

// ---- The shapes.

Outcome Query(Client& c, const Row& s, const Context& ctx, const std::string* project, const JsonIn& query,
              const JsonOut& result, Decode decode = Decode::Yes) {
  // Empty until one of the two blocks below fills it. The first runs for clientFirst, the second
  // only if the first did not, so the stub is fetched once either way and the order of the two
  // possible errors follows the variant.
  std::shared_ptr<Stub> stub;
  if (s.v->clientFirst) {
    OPS_TRY(got, FetchStub(c, s, ctx));
    stub = *got;
  }
  OPS_TRY(q, EncodeQuery(query));
  if (!stub) {
    OPS_TRY(got, FetchStub(c, s, ctx));
    stub = *got;
  }
  api::QueryRequest req;
  req.set_query(std::move(*q));
  return Exchange(s, *stub, ctx, ProjectMd(s, project), req, result, decode);
}

// Hands the answer's result bytes back undecoded; the null result stands for "nothing to fill",
// and Decode::No keeps Exchange from using it.
Outcome QueryText(Client& c, const Row& s, const Context& ctx, const std::string* project, const JsonIn& query) {
  return Query(c, s, ctx, project, query, nullptr, Decode::No);
}

// The filter travels in the query field of a QueryRequest, so an encoding failure is reported with
// the query's message. The answer's result is not decoded.
Outcome RemoveMany(Client& c, const Row& s, const Context& ctx, const std::string* project, const JsonIn& filter) {
  return Query(c, s, ctx, project, filter, nullptr, Decode::No);
}

// Serves reads by id and, through Remove, deletions, since both send a GetOrDeleteRequest; the
// row's method decides which one happens. The id is checked before the stub is fetched, so a bad
// call fails without needing a connection.
Outcome Id(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& id,
           const JsonOut& result, Decode decode = Decode::Yes) {
  if (s.v->emptyId && id.empty()) return Failed(errs::Msg(s.v->emptyId));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  api::GetOrDeleteRequest req;
  req.set_id(id);
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result, decode);
}

Outcome Remove(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& id) {
  return Id(c, s, ctx, project, id, nullptr, Decode::No);
}

// The checks run in a fixed order: id, presence of data, stub, encoding. With several things
// wrong, the first of these decides the message. Under a variant with a null emptyId an empty id
// is sent as it is.
Outcome Update(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& id,
               const JsonIn& updateData, const JsonOut& result, Decode decode = Decode::Yes) {
  if (s.v->emptyId && id.empty()) return Failed(errs::Msg(s.v->emptyId));
  if (!updateData.Present()) return Failed(errs::Msg("更新数据为空"));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  OPS_TRY(data, EncodeUpdate(s, updateData));
  api::UpdateRequest req;
  req.set_id(id);
  req.set_data(std::move(*data));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result, decode);
}

// Despite the parameter name, the data goes out as an UpdateRequest and is checked and reported as
// update data. Only the method in the row separates a patch from an update, apart from the result,
// which is not decoded here.
Outcome Patch(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& id,
              const JsonIn& createData) {
  return Update(c, s, ctx, project, id, createData, nullptr, Decode::No);
}

// Absent data is refused before the stub is fetched, and data that cannot be encoded after it, so
// the two cases give different messages in the standard variant.
Outcome Create(Client& c, const Row& s, const Context& ctx, const std::string* project, const JsonIn& createData,
               const JsonOut& result) {
  if (!createData.Present()) return Failed(errs::Msg("插入数据为空"));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  OPS_TRY(data, EncodeCreate(s, createData));
  api::CreateRequest req;
  req.set_data(std::move(*data));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result);
}

Outcome CreateText(Client& c, const Row& s, const Context& ctx, const std::string* project, const JsonIn& createData) {
  // Passes no Decode::No, as Create has no such parameter. The row's kind has to keep the null
  // result from the decoder: Text does so, and so does Bytes when there is nothing to fill.
  return Create(c, s, ctx, project, createData, nullptr);
}

Outcome Empty(Client& c, const Row& s, const Context& ctx, const std::string* project, const JsonOut& result) {
  OPS_TRY(stub, FetchStub(c, s, ctx));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), api::EmptyRequest(), result);
}

// Same steps as Empty, but the message sent is a QueryRequest with no query set. The two are
// separate because the request type has to match what the service method takes.
Outcome EmptyQuery(Client& c, const Row& s, const Context& ctx, const std::string* project, const JsonOut& result) {
  OPS_TRY(stub, FetchStub(c, s, ctx));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), api::QueryRequest(), result);
}

// The table shapes check the table name first, with the variant's emptyTable, and send messages of
// the core package that carry the table as a field of its own. The query is encoded only once the
// stub is there, whatever clientFirst says.
Outcome TQuery(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& tableName,
               const JsonIn& query, const JsonOut& result) {
  if (tableName.empty()) return Failed(errs::Msg(s.v->emptyTable));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  OPS_TRY(q, EncodeQuery(query));
  core::QueryDataRequest req;
  req.set_table(tableName);
  req.set_query(std::move(*q));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result);
}

// The table name is tested before the id, so with both empty the emptyTable text is returned.
// Variants such as kByTableId and kFindTag change these texts, not the checks.
Outcome TId(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& tableName,
            const std::string& id, const JsonOut& result) {
  if (tableName.empty()) return Failed(errs::Msg(s.v->emptyTable));
  if (id.empty()) return Failed(errs::Msg(s.v->emptyId));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  core::GetOrDeleteDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result);
}

// Combines the checks of TId with those of Update: table, id, presence of data, then stub and
// encoding. Nothing is sent unless all of them pass.
Outcome TUpdate(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& tableName,
                const std::string& id, const JsonIn& updateData, const JsonOut& result) {
  if (tableName.empty()) return Failed(errs::Msg(s.v->emptyTable));
  if (id.empty()) return Failed(errs::Msg(s.v->emptyId));
  if (!updateData.Present()) return Failed(errs::Msg("更新数据为空"));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  OPS_TRY(data, EncodeUpdate(s, updateData));
  core::UpdateDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  req.set_data(std::move(*data));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result);
}

// Reports absent data with the fixed text "插入数据为空", but data that fails to encode with the
// variant's createEncode, for example "序列化插入数据为空" under kSerialise.
Outcome TCreate(Client& c, const Row& s, const Context& ctx, const std::string* project, const std::string& tableName,
                const JsonIn& createData, const JsonOut& result) {
  if (tableName.empty()) return Failed(errs::Msg(s.v->emptyTable));
  if (!createData.Present()) return Failed(errs::Msg("插入数据为空"));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  OPS_TRY(data, EncodeCreate(s, createData));
  core::CreateDataRequest req;
  req.set_table(tableName);
  req.set_data(std::move(*data));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result);
}

// The query is encoded before the new values; absent new values are sent as null.
Outcome TUpdateMany(Client& c, const Row& s, const Context& ctx, const std::string* project,
                    const std::string& tableName, const JsonIn& query, const JsonIn& updateData,
                    const JsonOut& result) {
  if (tableName.empty()) return Failed(errs::Msg(s.v->emptyTable));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  OPS_TRY(q, EncodeQuery(query));
  OPS_TRY(data, EncodeUpdate(s, updateData));
  core::MultiUpdateDataRequest req;
  req.set_table(tableName);
  req.set_query(std::move(*q));
  req.set_data(std::move(*data));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result);
}

// Sends the same message type as TUpdateMany but leaves its query unset, and does not test whether
// the list is present. The row's method tells the service how to read the message.
Outcome TUpdateList(Client& c, const Row& s, const Context& ctx, const std::string* project,
                    const std::string& tableName, const JsonIn& updateDataList, const JsonOut& result) {
  if (tableName.empty()) return Failed(errs::Msg(s.v->emptyTable));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  OPS_TRY(data, EncodeUpdate(s, updateDataList));
  core::MultiUpdateDataRequest req;
  req.set_table(tableName);
  req.set_data(std::move(*data));
  return Exchange(s, **stub, ctx, ProjectMd(s, project), req, result);
}

// The token travels as "Authorization" next to the project, so no service token is added.
Outcome WithToken(Client& c, const Row& s, const Context& ctx, const std::string& project, const std::string& token,
                  const char* emptyToken, const google::protobuf::Message& req, const JsonOut& result) {
  // An empty token is refused here, with the caller's text, before a stub is fetched. This keeps
  // an "authorization" entry without a value from being sent.
  if (token.empty()) return Failed(errs::Msg(emptyToken));
  OPS_TRY(stub, FetchStub(c, s, ctx));
  // The project entry comes from the row as usual and the token is added to the same metadata.
  // Both have to be in one map, because Exchange replaces the outgoing metadata as a whole.
  Metadata md = ProjectMd(s, &project);
  md["authorization"] = {token};
  return Exchange(s, **stub, ctx, md, req, result);
}

}  // namespace
}  // namespace ops

// ---- The rows.

#define MORVANTA_OP_PROJARG_P &projectId
#define MORVANTA_OP_PROJARG_N nullptr
#define MORVANTA_OP_HASPROJ_P true
#define MORVANTA_OP_HASPROJ_N false
// Each list starts with a comma because it is placed straight after the project argument, with no
// separator between them. The names are those of the member's parameters, in the order in which
// the function of that shape in ops takes them.
#define MORVANTA_OP_PASS_Query , query, result
#define MORVANTA_OP_PASS_Id , id, result
#define MORVANTA_OP_PASS_Update , id, updateData, result
#define MORVANTA_OP_PASS_Create , createData, result
#define MORVANTA_OP_PASS_Empty , result
#define MORVANTA_OP_PASS_EmptyQuery , result
#define MORVANTA_OP_PASS_QueryText , query
#define MORVANTA_OP_PASS_CreateText , createData
#define MORVANTA_OP_PASS_TQuery , tableName, query, result
#define MORVANTA_OP_PASS_TId , tableName, id, result
#define MORVANTA_OP_PASS_TUpdate , tableName, id, updateData, result
#define MORVANTA_OP_PASS_TCreate , tableName, createData, result
#define MORVANTA_OP_PASS_TUpdateMany , tableName, query, updateData, result
#define MORVANTA_OP_PASS_TUpdateList , tableName, updateDataList, result
#define MORVANTA_OP_PASS_Patch , id, createData
#define MORVANTA_OP_PASS_Remove , id
#define MORVANTA_OP_PASS_RemoveMany , filter

// Defines one member of Client from a row. A row with shape Id, tag P and variant Std, for
// instance, ends in ops::Id(*this, kSpec, ctx, &projectId, id, result), with kSpec pointing to
// ops::kStd. Names are pasted together, so an unknown shape or variant fails at compile time.
// kSpec is static constexpr: it is built once, at compile time, and not on each call.
#define MORVANTA_OP_DEFINE(Name, Shape, K, Proj, Sub, Getter, Method, F, V)                                            \
  ops::Ret<ops::Kind::K> Client::Name(const Context& ctx MORVANTA_OP_PROJ_##Proj MORVANTA_OP_ARGS_##Shape) {           \
    static constexpr ops::Row kSpec{                                                                                   \
        Method, ops::Kind::K, ops::Form::F, &ops::k##V, MORVANTA_OP_HASPROJ_##Proj, [](Client& c, const Context& cx) { \
          return c.Sub->Getter(cx);                                                                                    \
        }};                                                                                                            \
    return ops::To<ops::Kind::K>(ops::Shape(*this, kSpec, ctx, MORVANTA_OP_PROJARG_##Proj MORVANTA_OP_PASS_##Shape));  \
  }

// An operation of an existing shape needs only a row in the list. A new shape needs a function in
// ops, its PASS list above and its parameter list under the same name.
MORVANTA_RESOURCE_OPERATIONS(MORVANTA_OP_DEFINE)

// ---- The operations that fit no row.

namespace {
using ops::Decode;
using ops::Form;
using ops::Kind;
using ops::Row;

// These rows let the hand-written members share FetchStub, ProjectMd and Exchange. The kind
// matters to Exchange alone: with Kind::Error and the standard variant the result always goes to
// the decoder unless the call passes Decode::No. The return type is chosen by the member itself.
constexpr Row kGetCurrentUserInfo{
    "GetCurrentUserInfo", Kind::Error, Form::A, &ops::kStd, true, [](Client& c, const Context& ctx) {
      return c.CoreClient->GetUserServiceClient(ctx);
    }};
constexpr Row kAdminRoleCheck{"AdminRoleCheck",
                              Kind::Error,
                              Form::A,
                              &ops::kStd,
                              true,
                              [](Client& c, const Context& ctx) { return c.CoreClient->GetRoleServiceClient(ctx); }};
constexpr Row kGetWarningFilterIDs{
    "GetWarningFilterIDs", Kind::Error, Form::A, &ops::kStd, true, [](Client& c, const Context& ctx) {
      return c.CoreClient->GetTableDataServiceClient(ctx);
    }};
// Has the same name as the variant ops::kDevices but points to kDevicesNoBlank; the two rows after
// it use ops::kDevices. Keep the ops:: prefix when referring to the variant.
constexpr Row kDevices{"QueryDeviceByDriverAndGroup",
                       Kind::Error,
                       Form::A,
                       &ops::kDevicesNoBlank,
                       true,
                       [](Client& c, const Context& ctx) { return c.CoreClient->GetTableSchemaServiceClient(ctx); }};
constexpr Row kTableDevices{
    "QueryTableDeviceByDriverAndGroup", Kind::Error, Form::A, &ops::kDevices, true, [](Client& c, const Context& ctx) {
      return c.CoreClient->GetTableSchemaServiceClient(ctx);
    }};
constexpr Row kFindDevice{
    "FindDevice", Kind::Error,
    Form::A,      &ops::kDevices,
    true,         [](Client& c, const Context& ctx) { return c.CoreClient->GetTableSchemaServiceClient(ctx); }};
constexpr Row kDeptByIds{
    "FindTableDataDeptByDeptIDs", Kind::Error, Form::A, &ops::kStd, true, [](Client& c, const Context& ctx) {
      return c.CoreClient->GetTableDataServiceClient(ctx);
    }};
constexpr Row kQueryBackup{
    "Query",    Kind::Error, Form::A,
    &ops::kStd, true,        [](Client& c, const Context& ctx) { return c.CoreClient->GetBackupServiceClient(ctx); }};
// Gives only the stub and the project metadata. The method is empty because the backup streams
// name "Upload" or "Download" when they are opened.
constexpr Row kBackupStream{
    "",         Kind::Error, Form::A,
    &ops::kStd, true,        [](Client& c, const Context& ctx) { return c.CoreClient->GetBackupServiceClient(ctx); }};
constexpr Row kHttpProxy{
    "HttpProxy", Kind::Error,
    Form::B,     &ops::kStd,
    true,        [](Client& c, const Context& ctx) { return c.DriverClient->GetDriverServiceClient(ctx); }};
constexpr Row kUpdateFilter{
    "UpdateFilter", Kind::Error,
    Form::A,        &ops::kStd,
    true,           [](Client& c, const Context& ctx) { return c.FlowClient->GetFlowTaskServiceClient(ctx); }};
// The method is empty because EngineCall gets it as an argument, and the project flag is false
// because EngineCall writes that entry itself, without the "default" replacement.
constexpr Row kEngine{
    "",      Kind::Error,
    Form::A, &ops::kStd,
    false,   [](Client& c, const Context& ctx) { return c.FlowEngineClient->GetDataServiceClient(ctx); }};
constexpr Row kQueryWarn{
    "Query",    Kind::Count, Form::B,
    &ops::kStd, true,        [](Client& c, const Context& ctx) { return c.WarningClient->GetWarnServiceClient(ctx); }};
constexpr Row kGetWarn{
    "Get",      Kind::Bytes, Form::B,
    &ops::kStd, true,        [](Client& c, const Context& ctx) { return c.WarningClient->GetWarnServiceClient(ctx); }};
// AlgorithmRunById makes the call itself, so the kind and the form of this row are not consulted;
// the method, the project flag, the stub getter and the variant's clientFail are.
constexpr Row kAlgorithm{
    "Run",   Kind::Bytes,
    Form::B, &ops::kStd,
    true,    [](Client& c, const Context& ctx) { return c.AlgorithmClient->GetAlgorithmServiceClient(ctx); }};

// Go-style query escaping of a URL query value (blank as "+").
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the longest result, in which each input byte becomes three characters, so the string
  // does not grow while it is being built.
  out.reserve(s.size() * 3);
  // The bytes are taken as unsigned: isalnum requires it, and a negative value would index outside
  // kHex. Byte 0xE8 gives 14 and 8, hence "%E8"; the text {"a":1} becomes %7B%22a%22%3A1%7D.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// Takes the path by value because the query is appended to it. The path must not have a query
// string of its own, as "?query=" is added as it stands. `rest` may be a temporary made in the
// caller's expression, since it lives until this function returns.
Error RestQuery(const Result<std::shared_ptr<RestClient>>& rest, const Context& ctx, std::string path,
                const JsonIn& query, const JsonOut& result) {
  if (!rest.ok()) return rest.error();
  if (query.Present()) {
    auto q = query.Encode();
    if (!q.ok()) return errs::Msg(Sprintf("序列化查询参数为空, %v", q.error().Text()));
    path += "?query=" + QueryEscape(*q);
  }
  std::string reply;
  if (Error err = (*rest)->Invoke(ctx, "GET", path, "{}", &reply)) return err;
  // An empty reply counts as success and leaves `result` untouched, so the caller keeps whatever
  // was in it before.
  if (reply.empty()) return {};
  return result.Decode(reply);
}

}  // namespace

Error Client::GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token,
                                 const JsonOut& result) {
  // The request's own token field stays empty: the token goes in the metadata.
  return ops::WithToken(*this, kGetCurrentUserInfo, ctx, projectId, token, "token is empty", core::LoginUserRequest(),
                        result)
      .err;
}

// Takes the same path as GetCurrentUserInfo, but the request has no fields: the token reaches the
// service through the metadata alone. Only the error of the Outcome is returned; the answer itself
// is seen through `result`.
Error Client::AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                             const JsonOut& result) {
  return ops::WithToken(*this, kAdminRoleCheck, ctx, projectId, token, "无Token认证信息", api::EmptyRequest(), result)
      .err;
}

Error Client::GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                                  const JsonOut& result) {
  return ops::WithToken(*this, kGetWarningFilterIDs, ctx, projectId, token, "无Token认证信息", api::EmptyRequest(),
                        result)
      .err;
}

namespace {
// Last steps shared by the three device queries. Their variants all set wrapCallError, so a failed
// call comes back through errors::NewError, while a failed stub fetch still gives the clientFail
// message.
Error DeviceQuery(Client& c, const Row& s, const Context& ctx, const std::string& projectId,
                  const google::protobuf::Message& req, const JsonOut& result) {
  auto stub = ops::FetchStub(c, s, ctx);
  if (!stub.ok()) return stub.error();
  return ops::Exchange(s, **stub, ctx, ops::ProjectMd(s, &projectId), req, result).err;
}

// The devices of a driver's instance group.
Error GroupDevices(Client& c, const Row& s, const Context& ctx, const std::string& projectId,
                   const std::string& driverId, const std::string& groupId, const JsonOut& result) {
  // Only the group is checked; an empty driver id is sent on for the service to judge.
  if (groupId.empty()) return errs::Msg("实例组ID为空");
  core::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  return DeviceQuery(c, s, ctx, projectId, req, result);
}
}  // namespace

Error Client::QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                     const std::string& driverId, const std::string& groupId,
                                                     const JsonOut& result) {
  return GroupDevices(*this, kDevices, ctx, projectId, driverId, groupId, result);
}

Error Client::QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                         const std::string& driverId, const std::string& groupId,
                                                         const JsonOut& result) {
  return GroupDevices(*this, kTableDevices, ctx, projectId, driverId, groupId, result);
}

Error Client::FindDevice(const Context& ctx, const std::string& projectId, const std::string& driverId,
                         const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                         const JsonOut& result) {
  // The group and the device must be given, and the group is tested first. The driver and table
  // ids are sent as they are, even when empty.
  if (groupId.empty()) return errs::Msg("实例组ID为空");
  if (deviceId.empty()) return errs::Msg("设备ID为空");
  core::GetDataDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  req.set_table(tableId);
  req.set_id(deviceId);
  return DeviceQuery(*this, kFindDevice, ctx, projectId, req, result);
}

Error Client::FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, const JsonIn& ids,
                                         const JsonOut& result) {
  auto stub = ops::FetchStub(*this, kDeptByIds, ctx);
  if (!stub.ok()) return stub.error();
  // The ids are encoded as a query although they go into the data field of a CreateRequest, so a
  // failure to encode them carries the query's message.
  auto data = ops::EncodeQuery(ids);
  if (!data.ok()) return data.error();
  api::CreateRequest req;
  req.set_data(std::move(*data));
  return ops::Exchange(kDeptByIds, **stub, ctx, ops::ProjectMd(kDeptByIds, &projectId), req, result).err;
}

Error Client::QueryBackup(const Context& ctx, const std::string& projectId, const JsonIn& query, const JsonOut& result,
                          int64_t* count) {
  auto o = ops::Query(*this, kQueryBackup, ctx, &projectId, query, result);
  // `count` may be null. It is written only on success, so after a failure the caller's variable
  // is unchanged, even when the answer did hold a count but its result could not be decoded.
  if (!o.err && count) *count = o.count;
  return o.err;
}

// Sends exactly `size` bytes from the reader, in pieces of at most 1024, then closes the sending
// side and waits for the verdict. A size of 2500 from a reader that fills each request gives
// pieces of 1024, 1024 and 452. With a size of zero no piece is sent, yet the stream is still
// closed and the answer awaited.
Error Client::UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password, int64_t size,
                           ByteReader& reader) {
  auto stub = ops::FetchStub(*this, kBackupStream, ctx);
  if (!stub.ok()) return stub.error();
  Metadata md = ops::ProjectMd(kBackupStream, &projectId);
  md["password"] = {password};
  // The stream is given the address of this object, so it has to outlive the stream: declared
  // first, it is destroyed last. Its fields are looked at only after Finish has succeeded.
  api::Response resp;
  auto stream = (*stub)->OpenClientStream(NewOutgoingContext(ctx, md), "Upload", &resp);
  if (!stream.ok()) return errs::Msg(Sprintf("请求错误, %s", stream.error().Text()));
  char buf[1024];
  int64_t sent = 0;
  while (sent < size) {
    // The minimum is taken in 64 bits, so a large remainder is not cut off before the comparison.
    // The result lies between 1 and 1024, which makes the conversion to size_t exact.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, size - sent));
    auto n = reader.Read(buf, want);
    if (n.ok() && *n == 0) n = Error::New("EOF");  // a reader that gives nothing has ended
    // Leaving with the stream open cancels the call: the platform keeps no partial backup.
    if (!n.ok()) return Error::New(Sprintf("读取备份文件错误:%s", n.error().Text()));
    core::UploadFileRequest piece;
    // Bounds the piece by what was asked for, so a reader that reports more than `want` cannot
    // make the copy run past the buffer or the total exceed `size`. A short read is fine: the loop
    // asks for the rest.
    piece.set_data(buf, std::min(*n, want));
    if (Error err = (*stream)->Send(piece)) return Error::New(Sprintf("grpc发送备份文件错误:%s", err.Text()));
    sent += static_cast<int64_t>(piece.data().size());
  }
  if (Error err = (*stream)->CloseSend()) return Error::New(Sprintf("CloseSend错误:%s", err.Text()));
  // Wait for the platform's answer: returning at once would cancel the call, and a refused
  // upload would look like a stored one.
  if (Error err = (*stream)->Finish()) return errs::Msg(Sprintf("请求错误, %s", err.Text()));
  // The stream does not pass through Exchange, so the status check is repeated here with the
  // standard text and form A.
  if (!resp.status()) return ops::Refused(Form::A, ops::kStd.statusFail, resp);
  return {};
}

// Writes the pieces in the order in which they arrive. What was already written stays with the
// writer when a later step fails, so the caller must discard a partial file on error.
Error Client::DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                             const std::string& password, ByteWriter& writer) {
  auto stub = ops::FetchStub(*this, kBackupStream, ctx);
  if (!stub.ok()) return stub.error();
  Metadata md = ops::ProjectMd(kBackupStream, &projectId);
  md["password"] = {password};
  md["id"] = {id};
  api::GetOrDeleteRequest req;
  req.set_id(id);
  auto stream = (*stub)->OpenServerStream(NewOutgoingContext(ctx, md), "Download", req);
  if (!stream.ok()) return errs::Msg(Sprintf("请求错误, %s", stream.error().Text()));
  for (;;) {
    // A fresh message for every round, so nothing of the previous piece can carry over into the
    // next.
    core::DownloadFileResponse piece;
    auto more = (*stream)->Recv(&piece);
    if (!more.ok()) return Error::New(Sprintf("stream.Recv错误, %s", more.error().Text()));
    // Recv reports the regular end of the stream as a false value and a broken stream as an error;
    // only the former makes the download a success.
    if (!*more) return {};
    log::Infof("数据长度:%+v", piece.data().size());
    auto n = writer.Write(piece.data());
    if (n.ok() && *n < piece.data().size()) n = Error::New("short write");  // a piece only partly kept is lost data
    if (!n.ok()) return Error::New(Sprintf(" w.Write错误, %s", n.error().Text()));
    log::Infof("写入数据长度:%+v", *n);
  }
}

// Checks and encodes in this order: presence of data, stub, headers, data. Data that cannot be
// encoded gives the same message as absent data. The project goes into both the request and the
// metadata, with "default" for an empty one in each.
Error Client::HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                        const std::string& groupId, const JsonIn& headers, const JsonIn& data, const JsonOut& result) {
  if (!data.Present()) return errs::Msg("数据为空");
  auto stub = ops::FetchStub(*this, kHttpProxy, ctx);
  if (!stub.ok()) return stub.error();
  // Stays empty when no headers are given, and the request then carries an empty headers text
  // rather than an encoded null.
  std::string headerText;
  if (headers.Present()) {
    auto h = headers.Encode();
    if (!h.ok()) return errs::Msg("headers序列化失败");
    headerText = std::move(*h);
  }
  auto body = data.Encode();
  if (!body.ok()) return errs::Msg("数据为空");
  driver::ClientHttpProxyRequest req;
  req.set_projectid(ops::ProjectOrDefault(projectId));
  req.set_type(typeId);
  req.set_groupid(groupId);
  req.set_headers(std::move(headerText));
  req.set_data(std::move(*body));
  return ops::Exchange(kHttpProxy, **stub, ctx, ops::ProjectMd(kHttpProxy, &projectId), req, result).err;
}

Error Client::UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, const JsonIn& query,
                                   const JsonIn& updateData) {
  // The query is encoded before the new values are looked at, so an unusable query is reported
  // even when the update data is absent as well.
  auto q = ops::EncodeQuery(query);
  if (!q.ok()) return q.error();
  if (!updateData.Present()) return errs::Msg("更新数据为空");
  auto stub = ops::FetchStub(*this, kUpdateFilter, ctx);
  if (!stub.ok()) return stub.error();
  auto data = ops::EncodeUpdate(kUpdateFilter, updateData);
  if (!data.ok()) return data.error();
  api::UpdateFilter req;
  req.set_query(std::move(*q));
  req.set_data(std::move(*data));
  return ops::Exchange(kUpdateFilter, **stub, ctx, ops::ProjectMd(kUpdateFilter, &projectId), req, nullptr, Decode::No)
      .err;
}

namespace {
// The flow engine answers with its own messages: no status to check, the project as given.
Error EngineCall(Client& c, const Context& ctx, const std::string& projectId, const char* method,
                 const google::protobuf::Message& req, google::protobuf::Message* resp) {
  auto stub = ops::FetchStub(c, kEngine, ctx);
  if (!stub.ok()) return stub.error();
  // An empty project is sent as an empty value here, where ProjectMd would send "default". `resp`
  // is the message type that the method answers with; the caller has to pass the matching one.
  Context call = NewOutgoingContext(ctx, Pairs({{"x-request-project", projectId}}));
  if (Error err = (*stub)->Call(call, method, req, resp)) return errs::Msg(Sprintf("流程执行错误,%s", err.Text()));
  return {};
}

// Does not require variables to be present; an absent value is left to JsonIn::Encode. Run and
// Resume call this first, so a bad value is reported before a stub is fetched.
Result<std::string> EncodeVariables(const JsonIn& variables) {
  auto text = variables.Encode();
  if (!text.ok()) return errs::Msg(Sprintf("序列化变量错误,%s", text.error().Text()));
  return text;
}
}  // namespace

// The project is sent twice, in the request and in the metadata that EngineCall adds, and both
// come from the same argument. The engine's answer is returned whole, without a look at its
// contents.
Result<engine::RunResponse> Client::Run(const Context& ctx, const std::string& projectId, const std::string& flowConfig,
                                        const std::string& elementB, const JsonIn& variables) {
  auto vars = EncodeVariables(variables);
  if (!vars.ok()) return vars.error();
  engine::RunRequest req;
  req.set_projectid(projectId);
  req.set_config(flowConfig);
  req.set_element(elementB);
  req.set_variables(std::move(*vars));
  engine::RunResponse resp;
  if (Error err = EngineCall(*this, ctx, projectId, "Run", req, &resp)) return err;
  return resp;
}

Error Client::Resume(const Context& ctx, const std::string& projectId, const std::string& jobId,
                     const std::string& elementId, const JsonIn& variables) {
  auto vars = EncodeVariables(variables);
  if (!vars.ok()) return vars.error();
  engine::ResumeRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_variables(std::move(*vars));
  // The answer has no fields, so success means no more than that the call itself did not fail.
  google::protobuf::Empty resp;
  return EngineCall(*this, ctx, projectId, "Resume", req, &resp);
}

// Has no variables to encode and checks none of its arguments, so the only errors it returns are
// those of EngineCall: the stub or the call.
Error Client::Fail(const Context& ctx, const std::string& projectId, const std::string& jobId,
                   const std::string& elementId, const std::string& errMessage) {
  engine::FailRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_errormessage(errMessage);
  google::protobuf::Empty resp;
  return EngineCall(*this, ctx, projectId, "Fail", req, &resp);
}

// Failures before the call return a count of 0. After it, To keeps the count next to the error, so
// a result that cannot be decoded still comes with the count of the answer.
CountResult Client::QueryWarn(const Context& ctx, const std::string& projectId, const std::string& token,
                              const std::string& archive, const JsonIn& query, const JsonOut& result) {
  auto q = ops::EncodeQuery(query);
  if (!q.ok()) return CountResult{0, q.error()};
  auto stub = ops::FetchStub(*this, kQueryWarn, ctx);
  if (!stub.ok()) return CountResult{0, stub.error()};
  Metadata md = ops::ProjectMd(kQueryWarn, &projectId);
  md["authorization"] = {token};  // also when empty: the service token is then added as well
  warning::QueryWarningRequest req;
  req.set_query(std::move(*q));
  req.set_archive(archive);
  return ops::To<Kind::Count>(ops::Exchange(kQueryWarn, **stub, ctx, md, req, result));
}

// Returns the raw bytes of the answer in either case. With a `result` they are decoded into it as
// well, and a decoding failure turns the return value into an error; without one they are handed
// back unread.
Result<std::string> Client::GetWarn(const Context& ctx, const std::string& projectId, const std::string& archive,
                                    const std::string& id, const JsonOut& result) {
  if (id.empty()) return errs::Msg("id为空");
  auto stub = ops::FetchStub(*this, kGetWarn, ctx);
  if (!stub.ok()) return stub.error();
  warning::GetOrDeleteWarningRequest req;
  req.set_id(id);
  req.set_archive(archive);
  return ops::To<Kind::Bytes>(ops::Exchange(kGetWarn, **stub, ctx, ops::ProjectMd(kGetWarn, &projectId), req, result));
}

Result<std::string> Client::AlgorithmRunById(const Context& ctx, const std::string& projectId, const std::string& id,
                                             const JsonIn& data) {
  // The stub is fetched before the data is checked, so a client failure is reported ahead of
  // absent data. The id is sent unchecked.
  auto stub = ops::FetchStub(*this, kAlgorithm, ctx);
  if (!stub.ok()) return stub.error();
  if (!data.Present()) return errs::Msg("数据为空");
  auto body = data.Encode();
  if (!body.ok()) return errs::Msg("数据为空");
  algorithm::ClientRunByIdRequest req;
  req.set_id(id);
  req.set_data(std::move(*body));
  api::Response resp;
  // Builds the metadata and makes the call without Exchange, whose status check would not fit this
  // service. The result bytes are therefore returned without decoding.
  Context call = NewOutgoingContext(ctx, ops::ProjectMd(kAlgorithm, &projectId));
  if (Error err = (*stub)->Call(call, kAlgorithm.method, req, &resp)) {
    return errs::Msg(Sprintf("请求错误, %s", err.Text()));
  }
  // This service reports success by its code, not its status.
  if (resp.code() != 200) {
    log::Errorf("算法服务grpc响应错误: %+v", resp.ShortDebugString());
    return errs::WithCode(resp.code(), Sprintf("算法服务调用失败, %s", resp.detail()));
  }
  return resp.result();
}

Error Client::RestQueryTableSchema(const Context& ctx, const std::string& projectId, const JsonIn& query,
                                   const JsonOut& result) {
  Transport t;
  // Over REST the project travels as a request header, through the Transport value of the context,
  // and not as gRPC metadata. NewTransportContext shadows a Transport the caller had set, so its
  // other headers are not seen by this request.
  t.ReqHeader["x-request-project"] = ops::ProjectOrDefault(projectId);
  return RestQuery(CoreClient->GetRestClient(), NewTransportContext(ctx, std::move(t)), "/core/t/schema", query,
                   result);
}

// Sets no project header and passes the context on as it is, so a Transport the caller put there
// remains visible to the request.
Error Client::RestQueryProject(const Context& ctx, const JsonIn& query, const JsonOut& result) {
  return RestQuery(SpmClient->GetRestClient(), ctx, "/spm/project", query, result);
}

}  // namespace morvanta::apiclient
