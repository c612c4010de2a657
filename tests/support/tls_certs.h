// Certificates for TLS tests, made with the openssl program at run time in a temp directory:
// a CA, a server certificate for "localhost" and 127.0.0.1, a client certificate, and the
// faulty ones the tests need (an expired server and client certificate, a server
// certificate for another name, a second CA that signed nothing the servers use).
//
//   auto certs = TestCerts::Make();
//   ASSERT_TRUE(certs.ok()) << certs.error().Text();
//   mosquitto: cafile (*certs)->ca, certfile (*certs)->server.cert, keyfile (*certs)->server.key
//   client:    tls.caFile = (*certs)->ca, tls.certFile = (*certs)->client.cert, ...
//
// Keys are unencrypted P-256 keys (quick to make). Every file is readable by any user, so
// that servers running under their own account (RabbitMQ) can read them.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/tls.h"
#include "support/temp_dir.h"

namespace morvanta::testsupport {

struct CertPair {
  std::string cert;  // PEM certificate path
  std::string key;   // PEM private key path
};

class TestCerts {
 public:
  static Result<std::unique_ptr<TestCerts>> Make();

  std::string ca;              // the CA's certificate: the roots for every good certificate below
  std::string other_ca;        // a CA that signed none of them (a wrong CA)
  CertPair server;             // CN and names: localhost, 127.0.0.1
  CertPair server_expired;     // same names, expired
  CertPair server_wrong_name;  // names: wrong.example only
  CertPair client;             // client certificate, CN morvanta-client
  CertPair client_expired;
  CertPair client_other_ca;  // client certificate signed by other_ca

  const std::string& dir() const { return dir_.path(); }

 private:
  TestCerts() : dir_("certs") {}
  TempDir dir_;
};

// The certificates of the whole test program, made once (the program aborts when they
// cannot be made).
const TestCerts& SharedCerts();

// A client's TLS block: roots `ca`, and the client certificate when given.
TLSConfig ClientTLS(const std::string& ca, const CertPair* client = nullptr);

}  // namespace morvanta::testsupport
