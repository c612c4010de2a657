/*
 * Fills ResponseError records and turns them into morvanta::Error values, either from arguments
 * given by the caller or from the JSON body of a failed REST answer. The builders set the fields
 * first and finish with ToError(), which attaches the record as payload. Body parsing checks the
 * whole text once, then walks the top-level object by index, cutting out each raw value and
 * handing it to a store helper chosen by the folded member name. The predefined errors at the end
 * go through the same builders on first use.
 */
#include "errors/response_error.h"

#include <charconv>

#include "json/json.h"

namespace morvanta::errors {

// Call this after the last field is set: the text is chosen here, from ERR and Message as they
// stand at this moment.
morvanta::Error ResponseError::ToError() const { return morvanta::Error::WithPayload(Text(), *this, ERR); }

namespace detail {

morvanta::Error Build(int64_t statusCode, std::string field, int64_t code, json::Value data, std::string msg) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = statusCode;
  r.Field = std::move(field);
  r.Data = std::move(data);
  // ERR must be built before the next line moves msg away; swapped, it would be made from a
  // moved-from string.
  r.ERR = morvanta::Error::New(msg);
  r.Message = std::move(msg);
  return r.ToError();
}

namespace {
// The cause itself stays in the chain, so Is(result, cause) still holds.
morvanta::Error WithCallStack(const morvanta::Error& cause) {
  // A null cause stays null instead of becoming an empty error, so the record's ERR tests false
  // and Text() falls back to Message.
  if (!cause) return morvanta::Error();
  return morvanta::Error::Wrap(cause.Text(), cause).WithStack();
}
}  // namespace

morvanta::Error BuildWrapped(const morvanta::Error& cause, int64_t statusCode, std::string field, int64_t code,
                             json::Value data, std::string msg) {
  ResponseError r;
  r.Code = code;
  r.Message = std::move(msg);
  r.StatusCode = statusCode;
  r.ERR = WithCallStack(cause);
  r.Field = std::move(field);
  r.Data = std::move(data);
  return r.ToError();
}

morvanta::Error BuildMsg(std::string msg) {
  ResponseError r;
  r.Message = std::move(msg);
  return r.ToError();
}

// Unlike BuildWrapped, this adds no call stack to the cause. With a null cause the text is msg.
morvanta::Error BuildErrorMsg(const morvanta::Error& cause, std::string msg) {
  ResponseError r;
  r.Message = std::move(msg);
  r.ERR = cause;
  return r.ToError();
}

}  // namespace detail

// Message, Code and StatusCode keep their defaults, so a null cause gives an error with empty
// text.
morvanta::Error NewError(const morvanta::Error& cause) {
  ResponseError r;
  r.ERR = detail::WithCallStack(cause);
  return r.ToError();
}

// ---------------------------------------------------------------------------
// ParseBody

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the JSON value starting at `i` in text already known to be valid.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        // Steps over the escaped character, so the inner quote in "a\"b" does not end the string.
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        // Strings are skipped whole so that brackets inside them do not change the depth; the -1
        // offsets the loop's ++i. In {"a":"}"} the value at 5 ends at 8, the loop resumes there on
        // the real brace, and the result is 9.
        i = SkipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// A member name folded for comparison: ASCII letters in lower case, and the two
// non-ASCII letters that fold to ASCII ones (U+017F long s, U+212A Kelvin sign).
std::string Fold(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Stores an integer member; false when the value cannot be held by one.
bool StoreInt(std::string_view raw, int64_t* out) {
  // A null leaves the field as it was and counts as success.
  if (raw == "null") return true;
  int64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The number must use up the whole text: 400 is stored, while 1.0 and 4e2 stop early and
  // 9223372036854775808 is out of range. On failure *out is untouched.
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  *out = v;
  return true;
}

bool StoreString(std::string_view raw, std::string* out) {
  if (raw == "null") return true;
  if (raw.empty() || raw[0] != '"') return false;
  Result<json::Value> v = json::Parse(raw);
  if (!v.ok() || !v->is_string()) return false;
  *out = v->as_string();
  return true;
}

bool StoreAny(std::string_view raw, json::Value* out) {
  // There is no null shortcut here, so a null member replaces a value stored by an earlier
  // duplicate.
  Result<json::Value> v = json::Parse(raw);
  if (!v.ok()) return false;
  *out = std::move(v).value();
  return true;
}

// Decodes the body into `r`; false when any part of it could not be stored.
bool Decode(std::string_view body, ResponseError& r) {
  // The rest of the function relies on this check: SkipValue and the unchecked body[i] reads
  // assume well-formed JSON.
  if (json::CheckValid(body)) return false;
  size_t i = SkipSpace(body, 0);
  if (body.compare(i, 4, "null") == 0) return true;  // null leaves the record as it is
  if (body[i] != '{') return false;
  bool ok = true;
  i = SkipSpace(body, i + 1);
  while (i < body.size() && body[i] != '}') {
    const size_t keyEnd = SkipValue(body, i);
    Result<json::Value> key = json::Parse(body.substr(i, keyEnd - i));
    i = SkipSpace(body, keyEnd);
    i = SkipSpace(body, i + 1);  // ':'
    const size_t valueEnd = SkipValue(body, i);
    const std::string_view raw = body.substr(i, valueEnd - i);
    i = SkipSpace(body, valueEnd);
    if (i < body.size() && body[i] == ',') i = SkipSpace(body, i + 1);
    // The index has already moved past the value and its comma, so continuing here cannot stall
    // the loop.
    if (!key.ok() || !key->is_string()) continue;
    const std::string name = Fold(key->as_string());
    if (name == "code") {
      // The store call stands left of && so that it still runs after an earlier member failed.
      // Names that fold alike write the same field, so {"code":1,"Code":2} leaves 2.
      ok = StoreInt(raw, &r.Code) && ok;
    } else if (name == "message") {
      ok = StoreString(raw, &r.Message) && ok;
    } else if (name == "statuscode") {
      ok = StoreInt(raw, &r.StatusCode) && ok;
    } else if (name == "field") {
      ok = StoreString(raw, &r.Field) && ok;
    } else if (name == "data") {
      ok = StoreAny(raw, &r.Data) && ok;
    } else if (name == "err") {
      ok = raw == "null" && ok;  // no JSON value makes an error
    }
  }
  return ok;
}

}  // namespace

ResponseError ParseBodyRecord(int64_t status, std::string_view body) {
  ResponseError r;
  // Members stored before or after a failure are kept: {"code":7,"message":5} gives Code 7 with
  // the raw body as Message.
  if (!Decode(body, r)) r.Message = std::string(body);
  // Set after decoding, so the status passed in wins over a statusCode member in the body.
  r.StatusCode = status;
  return r;
}

morvanta::Error ParseBody(int64_t status, std::string_view body) { return ParseBodyRecord(status, body).ToError(); }

// ---------------------------------------------------------------------------
// Predefined errors

#define MORVANTA_PREDEFINED(name, expr)       \
  const morvanta::Error& name() {             \
    static const morvanta::Error kErr = expr; \
    return kErr;                              \
  }

// Each function builds its error on the first call and returns the same object afterwards, which
// avoids depending on initialization order between source files. The texts pass through Sprintf as
// formats, so a literal percent sign in a new one must be escaped.
MORVANTA_PREDEFINED(ErrBadRequest, New400Response(400, "请求发生错误"))
MORVANTA_PREDEFINED(ErrInvalidParent, New400Response(400, "无效的父级节点"))
MORVANTA_PREDEFINED(ErrNotAllowDeleteWithChild, New400Response(400, "含有子级，不能删除"))
MORVANTA_PREDEFINED(ErrNotAllowDelete, New400Response(400, "资源不允许删除"))
MORVANTA_PREDEFINED(ErrInvalidUserName, New400Response(400, "无效的用户名"))
MORVANTA_PREDEFINED(ErrInvalidPassword, New400Response(400, "无效的密码"))
MORVANTA_PREDEFINED(ErrInvalidUser, New400Response(400, "无效的用户"))
MORVANTA_PREDEFINED(ErrUserDisable, New400Response(400, "用户被禁用，请联系管理员"))
MORVANTA_PREDEFINED(ErrNoPerm, NewResponse(401, 401, json::Value(), "无访问权限"))
MORVANTA_PREDEFINED(ErrInvalidToken, NewResponse(401, 401, json::Value(), "令牌失效"))
MORVANTA_PREDEFINED(ErrNotToken, NewResponse(401, 401, json::Value(), "未找到令牌"))
MORVANTA_PREDEFINED(ErrNotFound, WrapResponseWithField(morvanta::Error::New("资源不存在"), 400, std::string(),
                                                       100030002, json::Value(), "资源不存在"))
MORVANTA_PREDEFINED(ErrMethodNotAllow, NewResponse(405, 405, json::Value(), "方法不被允许"))
MORVANTA_PREDEFINED(ErrTooManyRequests, NewResponse(429, 429, json::Value(), "请求过于频繁"))
MORVANTA_PREDEFINED(ErrInternalServer, NewResponse(500, 500, json::Value(), "服务器发生错误"))

#undef MORVANTA_PREDEFINED

}  // namespace morvanta::errors
