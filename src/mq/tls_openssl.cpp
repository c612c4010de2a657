/*
 * Sets up certificate checks on OpenSSL contexts and puts their failures into words. Connectors
 * attach a server name and a reason recorder to a context they hold, and the recorder is filled
 * during the handshake. DiagnoseTLS instead builds its own context and socket, makes one trial
 * connection and throws both away. OpenSSL's per-thread error queue is the shared state: text has
 * to be taken right after the failing call, and old entries drained first.
 */
#include "mq/tls_openssl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace morvanta::mq {

namespace {

bool IsIPAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Verifies the chain as OpenSSL would and keeps the reason of a failure.
int VerifyAndRecord(X509_STORE_CTX* store, void* arg) {
  // Installing this callback replaces OpenSSL's own chain check, so it has to run that check
  // itself and return its result unchanged.
  int ok = X509_verify_cert(store);
  if (ok <= 0) {
    int code = X509_STORE_CTX_get_error(store);
    static_cast<VerifyReason*>(arg)->Set(std::string("certificate verify failed: ") +
                                         X509_verify_cert_error_string(code));
  }
  return ok;
}

}  // namespace

Error ExpectServerName(SSL_CTX* ctx, const std::string& name) {
  // The parameters still belong to the context, so they are not freed here.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  int ok = IsIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) return Error::New("invalid server name \"" + name + "\": " + TakeSSLErrors());
  return Error();
}

void RecordVerifyReason(SSL_CTX* ctx, VerifyReason* reason) {
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyAndRecord, reason);
}

Error UseSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Error::New("loading the system's roots: " + TakeSSLErrors());
  return Error();
}

std::string TakeSSLErrors() {
  std::string out;
  // Each call removes the oldest entry, so causes come out in the order they arose, joined by ";
  // ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::string DiagnoseTLS(const std::string& host, int port, const TLSConfig& t, const std::string& name) {
  // Drops errors left by earlier calls on this thread, which would otherwise show up in this
  // attempt's reason.
  TakeSSLErrors();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return TakeSSLErrors();
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!t.CAFile.empty() ? SSL_CTX_load_verify_locations(ctx.get(), t.CAFile.c_str(), nullptr) != 1
                        : SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return "caFile " + t.CAFile + ": " + TakeSSLErrors();
  }
  if (!t.CertFile.empty() && (SSL_CTX_use_certificate_chain_file(ctx.get(), t.CertFile.c_str()) != 1 ||
                              SSL_CTX_use_PrivateKey_file(ctx.get(), t.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return "certFile " + t.CertFile + ", keyFile " + t.KeyFile + ": " + TakeSSLErrors();
  }
  if (!t.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (Error e = ExpectServerName(ctx.get(), name)) return e.Text();
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup, like a failed connect below, returns "" because it says nothing about TLS.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return "";
  int fd = -1;
  // A failed address puts fd back to -1, which keeps the loop going; the first connected socket
  // ends it.
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connect, so that an unresponsive host holds up each blocking step for about two
    // seconds, not indefinitely.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return "";
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  std::string reason;
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
    // The server name extension carries DNS names only, so an IP literal is not sent.
    if (!IsIPAddress(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    if (SSL_connect(ssl.get()) != 1) {
      long v = SSL_get_verify_result(ssl.get());
      reason = v != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(v)
                              : TakeSSLErrors();
      if (reason.empty()) reason = "the server ended the TLS handshake";
    } else {
      // A timeout or an orderly close leaves the reason empty; only a TLS protocol error, such as
      // a rejection alert, counts.
      char b;
      if (SSL_read(ssl.get(), &b, 1) <= 0 && SSL_get_error(ssl.get(), 0) == SSL_ERROR_SSL) reason = TakeSSLErrors();
    }
  }
  TakeSSLErrors();
  // SSL_set_fd does not hand over the descriptor, so SSL_free would leave it open.
  close(fd);
  return reason;
}

bool CertificateNames(const unsigned char* der, size_t size, const std::string& name) {
  const unsigned char* p = der;
  // Bytes that do not parse as a certificate give false, the same answer as a name that does not
  // match.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(size)), &X509_free);
  if (!cert) return false;
  if (IsIPAddress(name)) return X509_check_ip_asc(cert.get(), name.c_str(), 0) == 1;
  return X509_check_host(cert.get(), name.c_str(), name.size(), 0, nullptr) == 1;
}

}  // namespace morvanta::mq
