#include "tokens.h"

#include <chrono>
#include <random>

#include "json/json.h"
#include "output.h"

namespace sim {

namespace json = morvanta::json;

namespace {

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string RandomToken() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out += hex[rng() % 16];
  return out;
}

// Tokens are secrets: output shows only their beginning.
std::string Masked(const std::string& token) { return token.size() <= 6 ? "***" : token.substr(0, 6) + "***"; }

}  // namespace

std::string MetadataValue(const ::grpc::ServerContext* ctx, const std::string& key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

void TokenStore::Issue(const std::string& service, const std::string& project, const ::api::TokenRequest& req,
                       ::api::Response* resp) {
  Line line("token");
  line.Add("service", service);
  if (service == "core") line.Add("project", project);
  line.Add("ak", req.ak());
  if (ak_.empty() || req.ak() != ak_ || req.sk() != sk_) {
    resp->set_status(false);
    resp->set_code(401);
    resp->set_info("ak或sk错误");
    line.Add("ok", false);
    Output::Get().Emit(std::move(line));
    return;
  }
  std::string token = RandomToken();
  int64_t expires;
  {
    std::lock_guard lock(mu_);
    expires = NowSeconds() + ttl_;
    issued_[token] = expires;
  }
  // Members in the record's own order.
  std::string body = "{\"tokenType\":\"Bearer\",\"expiresAt\":" + std::to_string(expires) +
                     ",\"accessToken\":" + json::Quote(token) + "}";
  resp->set_status(true);
  resp->set_code(200);
  resp->set_info("成功");
  resp->set_result(body);
  line.Add("ok", true).Add("expiresAt", expires).Add("token", Masked(token));
  Output::Get().Emit(std::move(line));
}

bool TokenStore::Valid(const std::string& raw) const {
  std::string token = raw;
  if (token.rfind("Bearer ", 0) == 0) token = token.substr(7);
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = issued_.find(token);
  return it != issued_.end() && NowSeconds() < it->second;
}

void TokenStore::Revoke() {
  std::lock_guard lock(mu_);
  issued_.clear();
}

void TokenStore::SetTtl(int64_t ttl_seconds) {
  std::lock_guard lock(mu_);
  ttl_ = ttl_seconds;
}

::grpc::Status SpmUserService::GetToken(::grpc::ServerContext*, const ::api::TokenRequest* req,
                                        ::api::Response* resp) {
  tokens_.Issue("spm", "", *req, resp);
  return ::grpc::Status::OK;
}

::grpc::Status CoreAppService::GetToken(::grpc::ServerContext* ctx, const ::api::TokenRequest* req,
                                        ::api::Response* resp) {
  tokens_.Issue("core", MetadataValue(ctx, "x-request-project"), *req, resp);
  return ::grpc::Status::OK;
}

}  // namespace sim
