// The token services: "/spm.UserService/GetToken" (tenant key pairs) and
// "/core.AppService/GetToken" (project key pairs) exchange the configured access key pair
// for a token with an expiry; the data service accepts only tokens issued for that pair.
//
// Tokens carry their own issue and expiry times and are signed with the secret key
// (HMAC-SHA256), so that a restarted simulator, or a second one with the same key pair,
// accepts the tokens a driver already holds, as a platform's services would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "core/core.grpc.pb.h"
#include "spm/spm.grpc.pb.h"

namespace sim {

class TokenStore {
 public:
  TokenStore(std::string ak, std::string sk, int64_t ttl_seconds)
      : ak_(std::move(ak)), sk_(std::move(sk)), ttl_(ttl_seconds) {}

  // The answer of a token call: status true with {"tokenType","expiresAt","accessToken"}
  // for the right key pair, status false otherwise.
  void Issue(const std::string& service, const std::string& project, const ::api::TokenRequest& req,
             ::api::Response* resp);

  // Whether `token` (bare, or "Bearer <token>") was signed for this key pair, has not
  // expired and was not revoked.
  bool Valid(const std::string& token) const;

  // Refuses every token issued so far (a platform that dropped its sessions).
  void Revoke();

 private:
  std::string Sign(const std::string& text) const;

  const std::string ak_;
  const std::string sk_;
  const int64_t ttl_;
  mutable std::mutex mu_;
  int64_t revoked_before_ = 0;  // tokens issued up to this millisecond are refused
};

class SpmUserService final : public ::spm::UserService::Service {
 public:
  explicit SpmUserService(TokenStore& tokens) : tokens_(tokens) {}
  ::grpc::Status GetToken(::grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* resp) override;

 private:
  TokenStore& tokens_;
};

class CoreAppService final : public ::core::AppService::Service {
 public:
  explicit CoreAppService(TokenStore& tokens) : tokens_(tokens) {}
  ::grpc::Status GetToken(::grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* resp) override;

 private:
  TokenStore& tokens_;
};

// The first value of a client metadata entry, or "".
std::string MetadataValue(const ::grpc::ServerContextBase* ctx, const std::string& key);

}  // namespace sim
