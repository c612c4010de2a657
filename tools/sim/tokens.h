// The token services: "/spm.UserService/GetToken" (tenant key pairs) and
// "/core.AppService/GetToken" (project key pairs) exchange the configured access key pair
// for a token with an expiry; the data service accepts only tokens issued here.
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
  TokenStore(std::string ak, std::string sk, int64_t ttl_seconds) : ak_(std::move(ak)), sk_(std::move(sk)), ttl_(ttl_seconds) {}

  // The answer of a token call: status true with {"tokenType","expiresAt","accessToken"}
  // for the right key pair, status false otherwise.
  void Issue(const std::string& service, const std::string& project, const ::api::TokenRequest& req,
             ::api::Response* resp);

  // Whether `token` (bare, or "Bearer <token>") was issued here and has not expired.
  bool Valid(const std::string& token) const;

  // Forgets every token issued so far (a platform that lost its sessions).
  void Revoke();
  void SetTtl(int64_t ttl_seconds);

 private:
  const std::string ak_;
  const std::string sk_;
  mutable std::mutex mu_;
  int64_t ttl_;
  std::map<std::string, int64_t> issued_;  // token -> expiresAt (seconds since 1970)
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
std::string MetadataValue(const ::grpc::ServerContext* ctx, const std::string& key);

}  // namespace sim
