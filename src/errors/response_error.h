// The error record of the platform's services and of the platform API client: a status,
// a platform error code, a message, an optional wrapped cause, an optional field name and
// optional data.
//
// Every constructor returns a morvanta::Error that carries the record as its payload:
//
//   Error err = errors::New400Response(400, "无效的参数: %s", name);
//   if (const errors::ResponseError* re = As<errors::ResponseError>(err)) use(re->Code);
//
// The Error's text is the record's text: ERR's text when ERR is set, otherwise Message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "json/value.h"

namespace morvanta::errors {

struct ResponseError {
  int64_t Code = 0;        // platform error code; 0 when unset
  std::string Message;     // message for people
  int64_t StatusCode = 0;  // HTTP status that fits the error; 0 when unset
  morvanta::Error ERR;     // wrapped cause (null when none)
  std::string Field;       // input field the error is about
  json::Value Data;        // extra data for the caller (null when none)

  // What logs and callers see: ERR's text when set, otherwise Message.
  const std::string& Text() const { return ERR ? ERR.Text() : Message; }
  // An Error carrying this record (its text is Text(), its cause ERR).
  morvanta::Error ToError() const;
  // Printed by "%v" and "%+v" as its text, like any error.
  std::string GoString(bool) const { return Text(); }
};

// The record carried by `err` (or by an error it wraps), or nullptr.
inline const ResponseError* AsResponseError(const morvanta::Error& err) { return morvanta::As<ResponseError>(err); }

namespace detail {
// Message = msg, ERR = a new error with the same text.
morvanta::Error Build(int64_t statusCode, std::string field, int64_t code, json::Value data, std::string msg);
// Message = msg, ERR = cause with the current call stack (none without a cause).
morvanta::Error BuildWrapped(const morvanta::Error& cause, int64_t statusCode, std::string field, int64_t code,
                             json::Value data, std::string msg);
morvanta::Error BuildMsg(std::string msg);
morvanta::Error BuildErrorMsg(const morvanta::Error& cause, std::string msg);
}  // namespace detail

// ---- General constructors: the message is the format filled with the arguments.

template <class... A>
morvanta::Error NewResponse(int64_t statusCode, int64_t code, json::Value data, std::string_view format,
                            const A&... args) {
  return detail::Build(statusCode, std::string(), code, std::move(data), morvanta::Sprintf(format, args...));
}

template <class... A>
morvanta::Error NewResponseWithField(int64_t statusCode, std::string field, int64_t code, json::Value data,
                                     std::string_view format, const A&... args) {
  return detail::Build(statusCode, std::move(field), code, std::move(data), morvanta::Sprintf(format, args...));
}

template <class... A>
morvanta::Error New400ErrResponseWithField(std::string field, int64_t code, json::Value data, std::string_view format,
                                           const A&... args) {
  return detail::Build(400, std::move(field), code, std::move(data), morvanta::Sprintf(format, args...));
}

template <class... A>
morvanta::Error New400ErrResponse(int64_t code, json::Value data, std::string_view format, const A&... args) {
  return detail::Build(400, std::string(), code, std::move(data), morvanta::Sprintf(format, args...));
}

// Data is an empty map.
template <class... A>
morvanta::Error New400Response(int64_t code, std::string_view format, const A&... args) {
  return detail::Build(400, std::string(), code, json::Value(json::Map{}), morvanta::Sprintf(format, args...));
}

// ERR is `cause` with the call stack of this point (none when `cause` is null); the
// text is therefore the cause's text whatever the message says.
template <class... A>
morvanta::Error WrapResponseWithField(const morvanta::Error& cause, int64_t statusCode, std::string field, int64_t code,
                                      json::Value data, std::string_view format, const A&... args) {
  return detail::BuildWrapped(cause, statusCode, std::move(field), code, std::move(data),
                              morvanta::Sprintf(format, args...));
}

template <class... A>
morvanta::Error Wrap400ResponseWithField(const morvanta::Error& cause, std::string field, int64_t code,
                                         json::Value data, std::string_view format, const A&... args) {
  return detail::BuildWrapped(cause, 400, std::move(field), code, std::move(data), morvanta::Sprintf(format, args...));
}

template <class... A>
morvanta::Error Wrap400Response(const morvanta::Error& cause, int64_t code, std::string_view format, const A&... args) {
  return detail::BuildWrapped(cause, 400, std::string(), code, json::Value(), morvanta::Sprintf(format, args...));
}

// ---- Client short forms (fields not named stay unset).

// Message only.
template <class... A>
morvanta::Error NewMsg(std::string_view format, const A&... args) {
  return detail::BuildMsg(morvanta::Sprintf(format, args...));
}

// ERR = cause with the call stack of this point; the text is the cause's text.
morvanta::Error NewError(const morvanta::Error& cause);

// Message = the filled format, ERR = cause unchanged; the text is the cause's text.
template <class... A>
morvanta::Error NewErrorMsg(const morvanta::Error& cause, std::string_view format, const A&... args) {
  return detail::BuildErrorMsg(cause, morvanta::Sprintf(format, args...));
}

// The error of a REST answer whose status is outside 200-299: the body decoded as a JSON
// object (member names matched without regard to case), Message = the whole body when it
// cannot be decoded, StatusCode = status.
morvanta::Error ParseBody(int64_t status, std::string_view body);
// The record ParseBody carries.
ResponseError ParseBodyRecord(int64_t status, std::string_view body);

// ---- Predefined errors, created once and never changed.

const morvanta::Error& ErrBadRequest();               // 400 400 "请求发生错误"
const morvanta::Error& ErrInvalidParent();            // 400 400 "无效的父级节点"
const morvanta::Error& ErrNotAllowDeleteWithChild();  // 400 400 "含有子级，不能删除"
const morvanta::Error& ErrNotAllowDelete();           // 400 400 "资源不允许删除"
const morvanta::Error& ErrInvalidUserName();          // 400 400 "无效的用户名"
const morvanta::Error& ErrInvalidPassword();          // 400 400 "无效的密码"
const morvanta::Error& ErrInvalidUser();              // 400 400 "无效的用户"
const morvanta::Error& ErrUserDisable();              // 400 400 "用户被禁用，请联系管理员"
const morvanta::Error& ErrNoPerm();                   // 401 401 "无访问权限"
const morvanta::Error& ErrInvalidToken();             // 401 401 "令牌失效"
const morvanta::Error& ErrNotToken();                 // 401 401 "未找到令牌"
const morvanta::Error& ErrNotFound();                 // 400 100030002 "资源不存在"
const morvanta::Error& ErrMethodNotAllow();           // 405 405 "方法不被允许"
const morvanta::Error& ErrTooManyRequests();          // 429 429 "请求过于频繁"
const morvanta::Error& ErrInternalServer();           // 500 500 "服务器发生错误"

}  // namespace morvanta::errors
