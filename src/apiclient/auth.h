// Access tokens: obtained for the configured key pair, cached until their expiry second,
// and attached to gRPC calls (bare token) and REST requests ("Bearer" token).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "apiclient/config.h"
#include "apiclient/grpc_conn.h"
#include "apiclient/rest.h"
#include "apiclient/single_flight.h"
#include "base/context.h"
#include "base/result.h"

namespace morvanta::apiclient {

class SpmClient;
class CoreClient;

struct Token {
  std::string TokenType;    // "tokenType"
  int64_t ExpiresAt = 0;    // "expiresAt": seconds since 1970-01-01 UTC
  std::string AccessToken;  // "accessToken"
};

// Decodes a token answer's result (JSON; null gives an empty token).
Result<Token> DecodeToken(const std::string& text);

class AuthClient {
 public:
  explicit AuthClient(Config cfg);
  ~AuthClient();

  // Called once by NewClient, before any call.
  void SetClients(SpmClient* spm, CoreClient* core) {
    spm_ = spm;
    core_ = core;
  }
  // Replaces the clock (seconds since 1970; tests).
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

  // Keeps a failed fetch this long (tests; default kFailureHold).
  void SetFailureHold(Duration d) { flight_.SetFailureHold(d); }

  // The access token, fetched when none is cached or the cached one has expired. One
  // fetch runs at a time, shared by every caller that needs it; a caller waits for it at
  // most until `ctx` ends (its error is returned then). A failed fetch is answered from
  // memory for a few seconds.
  Result<std::string> Token(const Context& ctx = Background());

  // Cancels a fetch in flight and waits for it (before the sub-clients close).
  void Close() { flight_.Close(); }

 private:
  Result<apiclient::Token> Fetch(const Context& ctx);

  const Config cfg_;
  SpmClient* spm_ = nullptr;
  CoreClient* core_ = nullptr;
  std::function<int64_t()> now_;
  SingleFlight<apiclient::Token> flight_;  // declared last: it is closed first
};

// Attaches the token: per-call credential for gRPC, HttpToken middleware for REST.
class CustomCredential : public PerRPCCredentials {
 public:
  using GetAuthClient = std::function<AuthClient*()>;
  explicit CustomCredential(GetAuthClient get) : get_(std::move(get)) {}

  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx,
                                                                const std::vector<std::string>& uri) override;
  bool RequireTransportSecurity() const override { return false; }

  RestMiddleware HttpToken();

 private:
  GetAuthClient get_;
};

}  // namespace morvanta::apiclient
