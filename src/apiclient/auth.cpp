/*
 * Obtains access tokens for a configured key pair and adds them to outgoing gRPC and REST calls.
 * CustomCredential asks AuthClient::Token, which answers from the cache in flight_ or runs Fetch;
 * Fetch calls GetToken on one of two services, chosen by key type, and decodes the answer with
 * DecodeToken. GetToken itself goes out through the same credential, so GetRequestMetadata lets it
 * pass without a token. SetClients has to run before the first token is asked for, or Fetch finds
 * a null client and fails.
 */
#include "apiclient/auth.h"

#include <chrono>
#include <cmath>

#include "api/api.pb.h"
#include "apiclient/errs.h"
#include "apiclient/metadata.h"
#include "apiclient/subclient.h"
#include "base/format.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace morvanta::apiclient {

namespace {

// Member names match whatever their letter case, so "AccessToken" and "accesstoken" both fill
// accessToken. The cast to unsigned char is needed because std::tolower is undefined for negative
// char values.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* JsonKind(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::List:
      return "array";
    case json::Value::Kind::Map:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

Result<Token> DecodeToken(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  Token t;
  if (parsed->is_null()) return t;
  if (!parsed->is_map()) {
    return Error::New(Sprintf("json: cannot unmarshal %s into Go value of type auth.Token", JsonKind(*parsed)));
  }
  // Unknown members are skipped. When two keys differ only in case, the later one in the map's
  // order overwrites the earlier.
  for (const auto& member : parsed->as_map()) {
    const std::string& k = member.first;
    const json::Value& v = member.second;
    // A null member leaves its field at the default, so {"expiresAt":null} keeps 0.
    if (v.is_null()) continue;
    auto typeErr = [&](const char* field, const char* type) {
      std::string what = JsonKind(v);
      if (v.is_number()) what += " " + json::FormatNumber(v.as_number());
      return Error::New(
          Sprintf("json: cannot unmarshal %s into Go struct field Token.%s of type %s", what, field, type));
    };
    if (SameKey(k, "tokenType")) {
      if (!v.is_string()) return typeErr("tokenType", "string");
      t.TokenType = v.as_string();
    } else if (SameKey(k, "expiresAt")) {
      if (!v.is_number()) return typeErr("expiresAt", "int64");
      // 1700000000 passes; 1700000000.5 changes under trunc and is refused, as is NaN, which is
      // unequal to itself.
      double d = v.as_number();
      // -2^63 <= d < 2^63 before the cast: a number beyond it does not fit.
      if (std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) return typeErr("expiresAt", "int64");
      t.ExpiresAt = static_cast<int64_t>(d);
    } else if (SameKey(k, "accessToken")) {
      if (!v.is_string()) return typeErr("accessToken", "string");
      t.AccessToken = v.as_string();
    }
  }
  return t;
}

AuthClient::AuthClient(Config cfg)
    : cfg_(std::move(cfg)), now_([] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      }) {}

AuthClient::~AuthClient() { Close(); }

Result<std::string> AuthClient::Token(const Context& ctx) {
  // The first callback decides whether a cached token still serves, the second fetches a new one.
  // The comparison is strict: with ExpiresAt 1000 the token serves at 999 and is fetched anew at
  // 1000. The fetch runs under `life`, not `ctx`, because its outcome is shared: one caller giving
  // up must not end it for the others.
  auto token = flight_.Get(
      ctx, [this](const apiclient::Token& t) { return now_() < t.ExpiresAt; },
      [this](const Context& life) {
        Result<apiclient::Token> fetched = Fetch(life);
        metrics::TokenFetches().With({fetched.ok() ? "ok" : "failed"}).Inc();
        return fetched;
      });
  if (!token.ok()) return token.error();
  return std::move(token->AccessToken);
}

Result<Token> AuthClient::Fetch(const Context& ctx) {
  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::Response resp;
  Error callErr;
  if (cfg_.Type == kKeyTypeTenant) {
    auto stub = spm_ ? spm_->GetUserServiceClient(ctx) : Result<std::shared_ptr<Stub>>(errs::Msg("客户端是空"));
    if (!stub.ok()) return errs::Msg(Sprintf("获取token客户端错误,%s", stub.error().Text()));
    callErr = (*stub)->Call(ctx, "GetToken", req, &resp);
  } else if (cfg_.Type == kKeyTypeProject) {
    auto stub = core_ ? core_->GetAppServiceClient(ctx) : Result<std::shared_ptr<Stub>>(errs::Msg("客户端是空"));
    if (!stub.ok()) return errs::Msg(Sprintf("获取token客户端错误,%s", stub.error().Text()));
    // A project key names its project in the metadata; the tenant branch sends none.
    Context callCtx = NewOutgoingContext(ctx, Pairs({{"x-request-project", cfg_.ProjectId}}));
    callErr = (*stub)->Call(callCtx, "GetToken", req, &resp);
  } else {
    return errs::Msg("未知ak、sk类型");
  }
  if (callErr) return errs::Msg(Sprintf("请求token错误, %s", callErr.Text()));
  // A call that went through can still be refused by the service; the status flag tells that, not
  // callErr.
  if (resp.status()) {
    auto t = DecodeToken(resp.result());
    if (!t.ok()) return errs::Msg(Sprintf("解析 token 请求结果错误, %s", t.error().Text()));
    return *t;
  }
  return errs::Msg(Sprintf("响应token不成功, %s %s", resp.info(), resp.detail()));
}

Result<std::map<std::string, std::string>> CustomCredential::GetRequestMetadata(const Context& ctx,
                                                                                const std::vector<std::string>&) {
  const ClientCallInfo* info = FromClientCallContext(ctx);
  if (!info) return errs::Msg("客户端上下文错误");
  // The token calls themselves carry no token (they are what the others wait for).
  if (info->method == "/spm.UserService/GetToken" || info->method == "/core.AppService/GetToken" ||
      info->method == "/grpc.health.v1.Health/Watch") {
    return std::map<std::string, std::string>{};
  }
  // An authorization set by the caller wins, and the empty map adds nothing to it. An empty first
  // value does not count as set, so [""] still gets a token.
  if (const Metadata* md = FromOutgoingContext(ctx)) {
    if (auto it = md->find("authorization"); it != md->end() && !it->second.empty() && !it->second[0].empty()) {
      return std::map<std::string, std::string>{};
    }
  }
  AuthClient* auth = get_ ? get_() : nullptr;
  if (!auth) return errs::Msg("客户端上下文错误");
  auto token = auth->Token(ctx);
  if (!token.ok()) return token.error();
  std::map<std::string, std::string> md;
  md.emplace("Authorization", std::move(*token));
  return md;
}

RestMiddleware CustomCredential::HttpToken() {
  // The middleware keeps a bare `this`, so the credential must outlive the handlers made from it.
  return [this](RestHandler next) -> RestHandler {
    return [this, next](const Context& ctx, RestRequest& req, RestResponse* resp) -> Error {
      if (!FromRestCallContext(ctx)) return errs::Msg("客户端上下文错误");
      // Transport headers are copied before the Authorization check, so an Authorization among
      // them is passed on and no token is fetched.
      if (const Transport* tr = FromTransportContext(ctx)) {
        for (const auto& [k, v] : tr->ReqHeader) req.SetHeader(k, v);
      }
      req.SetHeader("Request-Type", "service");
      if (req.Header("Authorization").empty()) {
        AuthClient* auth = get_ ? get_() : nullptr;
        if (!auth) return errs::Msg("客户端上下文错误");
        auto token = auth->Token(ctx);
        if (!token.ok()) return token.error();
        req.SetHeader("Authorization", Sprintf("Bearer %s", *token));
      }
      return next(ctx, req, resp);
    };
  };
}

}  // namespace morvanta::apiclient
