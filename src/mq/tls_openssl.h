// OpenSSL helpers shared by the connectors whose client library hands out its SSL_CTX or
// the broker's certificate: the name checked in the certificate, and the reasons a
// handshake failed, in the TLS library's words.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/tls.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace morvanta::mq {

// The reason the last verification of a server's certificate failed, written by the
// verification callback of the contexts it was attached to.
class VerifyReason {
 public:
  void Set(std::string r) {
    std::lock_guard<std::mutex> lock(mu_);
    reason_ = std::move(r);
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(reason_, std::string());
  }

 private:
  std::mutex mu_;
  std::string reason_;
};

// Has OpenSSL check `name` in the server's certificate during the handshake (a DNS name,
// or an IP address literal against the certificate's IP addresses), and records why a
// verification failed in `reason` (which must outlive the context).
Error ExpectServerName(SSL_CTX* ctx, const std::string& name);
void RecordVerifyReason(SSL_CTX* ctx, VerifyReason* reason);
// Loads the system's roots into the context.
Error UseSystemRoots(SSL_CTX* ctx);

// The TLS library's pending errors of this thread as text ("" when none), clearing them.
std::string TakeSSLErrors();

// Why a TLS connection to host:port with these settings fails, found by making one (the
// handshake, then a first read that shows a refusal of the client certificate under TLS
// 1.3) for clients whose library gives no reason; "" when it does not fail that way.
// `name` is the name checked in the server's certificate.
std::string DiagnoseTLS(const std::string& host, int port, const TLSConfig& t, const std::string& name);

// Whether the certificate (DER) names `name` (a DNS name or an IP address literal).
bool CertificateNames(const unsigned char* der, size_t size, const std::string& name);

}  // namespace morvanta::mq
