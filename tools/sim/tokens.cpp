/*
 * Issues and checks signed access tokens for one key pair, and serves them through two gRPC
 * services that share a store. A token carries its times and a nonce in clear text, followed by a
 * signature over them, so checking one means signing the text again and comparing, with no table
 * of issued tokens. The only state that changes is the revocation cutoff, guarded by a mutex. Each
 * token request, granted or refused, is also reported to the simulator's output.
 */
#include "tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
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

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so byte 0x3f becomes "3f" and text order matches byte order.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Nonce() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  // Drawing a number changes the shared generator, and gRPC may run several calls at once.
  std::lock_guard lock(mu);
  unsigned char b[8];
  uint64_t r = rng();
  // Takes the number apart from its lowest byte up; eight bytes give 16 hex digits.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(r >> (8 * i));
  return Hex(b, 8);
}

// Tokens are secrets: output shows only their beginning.
std::string Masked(const std::string& token) { return token.size() <= 6 ? "***" : token.substr(0, 6) + "***"; }

}  // namespace

std::string MetadataValue(const ::grpc::ServerContextBase* ctx, const std::string& key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return "";
  // gRPC hands out metadata as a pointer and length without a terminating zero, so the length must
  // be passed on.
  return std::string(it->second.data(), it->second.size());
}

void TokenStore::Issue(const std::string& service, const std::string& project, const ::api::TokenRequest& req,
                       ::api::Response* resp) {
  Line line("token");
  line.Add("service", service);
  if (service == "core") line.Add("project", project);
  line.Add("ak", req.ak());
  // With no access key configured every request is refused, even one whose key is empty too. The
  // refusal travels in the response; the gRPC status remains OK.
  if (ak_.empty() || req.ak() != ak_ || req.sk() != sk_) {
    resp->set_status(false);
    resp->set_code(401);
    resp->set_info("ak或sk错误");
    line.Add("ok", false);
    Output::Get().Emit(std::move(line));
    return;
  }
  // <issued (ms)>.<expires (s)>.<nonce>.<signature>
  int64_t issued = NowMillis();
  // Issue time is in milliseconds, expiry in seconds: issued 1700000000123 with a lifetime of 3600
  // expires at 1700003600.
  int64_t expires = issued / 1000 + ttl_;
  std::string text = std::to_string(issued) + "." + std::to_string(expires) + "." + Nonce();
  std::string token = text + "." + Sign(text);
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

std::string TokenStore::Sign(const std::string& text) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Both halves of the pair enter the signing key, so changing either one invalidates earlier
  // tokens. The SHA-256 result is 32 bytes, or 64 hex digits.
  std::string key = ak_ + ":" + sk_;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return Hex(mac, len);
}

bool TokenStore::Valid(const std::string& raw) const {
  std::string token = raw;
  if (token.rfind("Bearer ", 0) == 0) token = token.substr(7);
  // The signature is hex and holds no dot, so the last dot marks the end of the signed text.
  size_t last = token.rfind('.');
  if (ak_.empty() || last == std::string::npos) return false;
  std::string text = token.substr(0, last);
  if (Sign(text) != token.substr(last + 1)) return false;
  long long issued = 0, expires = 0;
  // The times are read only after the signature has matched, so they are the ones that were
  // signed.
  if (std::sscanf(text.c_str(), "%lld.%lld.", &issued, &expires) != 2) return false;
  std::lock_guard lock(mu_);
  // Both limits are strict: a token expiring at 1700003600 works during second 1700003599 and no
  // longer at 1700003600, and one issued in the very millisecond of the revocation is refused.
  return issued > revoked_before_ && NowSeconds() < expires;
}

void TokenStore::Revoke() {
  std::lock_guard lock(mu_);
  revoked_before_ = NowMillis();
}

::grpc::Status SpmUserService::GetToken(::grpc::ServerContext*, const ::api::TokenRequest* req, ::api::Response* resp) {
  tokens_.Issue("spm", "", *req, resp);
  return ::grpc::Status::OK;
}

::grpc::Status CoreAppService::GetToken(::grpc::ServerContext* ctx, const ::api::TokenRequest* req,
                                        ::api::Response* resp) {
  tokens_.Issue("core", MetadataValue(ctx, "x-request-project"), *req, resp);
  return ::grpc::Status::OK;
}

}  // namespace sim
