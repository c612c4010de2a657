/*
 * Turns a link's TLS settings into gRPC credentials for either end and explains failed calls on
 * TLS links. Both credential functions go the same way: insecure credentials when TLS is off,
 * otherwise the PEM texts are read, put into gRPC options and the result checked for null, so a
 * failure comes back as an error value. No state is kept between calls.
 */
#include "rpc/tls.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <string>
#include <vector>

namespace morvanta::rpc {

Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const TLSConfig& tls, std::string_view link,
                                                                     grpc::ChannelArguments* args) {
  if (!tls.Enabled()) return grpc::InsecureChannelCredentials();
  auto pem = ReadTLSPem(tls, link);
  if (!pem.ok()) return pem.error();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls.InsecureSkipVerify) {
    // Still encrypted, but any certificate and name are taken.
    grpc::experimental::TlsChannelCredentialsOptions opts;
    std::vector<grpc::experimental::IdentityKeyCertPair> identity;
    if (!pem->cert.empty()) identity.push_back({pem->key, pem->cert});
    // The provider is set only when there is something to provide, and each watch only for the
    // part given: with a CA but no client certificate, the roots are watched and the identity is
    // not.
    if (!identity.empty() || !pem->ca.empty()) {
      opts.set_certificate_provider(
          std::make_shared<grpc::experimental::StaticDataCertificateProvider>(pem->ca, identity));
      if (!pem->ca.empty()) opts.watch_root_certs();
      if (!identity.empty()) opts.watch_identity_key_cert_pairs();
    }
    // Three separate checks are lifted: the certificate chain, the host name of each call and the
    // final verifier. One left on could still refuse a server.
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    creds = grpc::experimental::TlsCredentials(opts);
  } else {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = pem->ca;
    opts.pem_cert_chain = pem->cert;
    opts.pem_private_key = pem->key;
    creds = grpc::SslCredentials(opts);
    // The name travels in the channel arguments, not in the credentials, so the channel has to be
    // created with the same `args`.
    if (!tls.ServerName.empty() && args) args->SetSslTargetNameOverride(tls.ServerName);
  }
  if (!creds) return Error::New(std::string(link) + ": the TLS credentials could not be made");
  return creds;
}

Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const TLSConfig& tls, std::string_view link) {
  if (!tls.Enabled()) return grpc::InsecureServerCredentials();
  if (tls.CertFile.empty()) return Error::New(std::string(link) + ": a server needs certFile and keyFile");
  auto pem = ReadTLSPem(tls, link);
  if (!pem.ok()) return pem.error();
  // Without a CA no client certificate is asked for; with one the handshake fails for a client
  // that shows none or one the CA does not vouch for.
  grpc::SslServerCredentialsOptions opts(pem->ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                         : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = pem->ca;
  opts.pem_key_cert_pairs.push_back({pem->key, pem->cert});
  auto creds = grpc::SslServerCredentials(opts);
  if (!creds) return Error::New(std::string(link) + ": the TLS credentials could not be made");
  return creds;
}

std::string TLSCallMessage(std::string_view link, const std::string& message) {
  // Handshake signs are looked for first, so "Ssl handshake failed ... Socket closed" gets only
  // the link's name, without the hint on client certificates.
  for (const char* sign : {"Ssl handshake failed", "Handshake failed", "Peer name", "TSI_"}) {
    if (message.find(sign) != std::string::npos) return std::string(link) + ": " + message;
  }
  // With TLS 1.3 the server judges the client's certificate after the client has finished
  // its handshake: a refusal reaches the client only as a connection closed at once.
  for (const char* sign : {"Socket closed", "Endpoint read failed", "Connection reset by peer"}) {
    if (message.find(sign) != std::string::npos) {
      return std::string(link) +
             ": the server closed the connection after the TLS handshake; it may require a client certificate "
             "(certFile, keyFile) or refuse the one given: " +
             message;
    }
  }
  return message;
}

}  // namespace morvanta::rpc
