/*
 * Builds a small set of test certificates by running the openssl program in a temp directory.
 * TestCerts::Make creates two CAs first, then each leaf with the key file of the CA that signs it,
 * and stops at the first command that fails. The directory belongs to the TestCerts object, so the
 * paths handed out hold only while that object lives. SharedCerts keeps one such object for the
 * whole program, and ClientTLS turns the paths into a client's settings.
 */
#include "support/tls_certs.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "base/format.h"
#include "support/process.h"

namespace morvanta::testsupport {

namespace {

// Turns both a command that could not be run and a nonzero exit into an Error; the second kind
// carries the command line, joined with spaces, and the program's output. A default Error means
// success and tests false.
Error Run(const std::vector<std::string>& args) {
  auto r = RunCommand(args);
  if (!r.ok()) return r.error();
  if (r->exit_code != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    return Error::New(Sprintf("%s: exit %d: %s", cmd, r->exit_code, r->output));
  }
  return Error();
}

// A self-signed CA certificate and its key under `dir`/`name`.
Error MakeCA(const std::string& dir, const std::string& name, const std::string& cn) {
  return Run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              dir + "/" + name + ".key",
              "-out",
              dir + "/" + name + ".pem",
              "-days",
              "3650",
              "-subj",
              "/CN=" + cn,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

// A certificate for `cn` with the extensions in `ext`, signed by the CA `ca`, valid for
// `days` (negative: it ended before it began, an expired certificate).
Error MakeLeaf(const std::string& dir, const std::string& ca, const std::string& name, const std::string& cn,
               const std::string& ext, int days, CertPair* out) {
  out->cert = dir + "/" + name + ".pem";
  out->key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string extFile = dir + "/" + name + ".ext";
  {
    std::ofstream f(extFile);
    f << ext << "\n";
  }
  if (Error e = Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     out->key, "-out", csr, "-subj", "/CN=" + cn})) {
    return e;
  }
  // The serial comes from the leaf's name, so leaves of one CA normally differ without a serial
  // file; the mask keeps it within 31 bits and not negative.
  return Run({"openssl", "x509", "-req", "-in", csr, "-CA", dir + "/" + ca + ".pem", "-CAkey", dir + "/" + ca + ".key",
              "-set_serial", std::to_string(std::hash<std::string>{}(name)&0x7fffffff), "-out", out->cert, "-days",
              std::to_string(days), "-extfile", extFile});
}

}  // namespace

Result<std::unique_ptr<TestCerts>> TestCerts::Make() {
  std::unique_ptr<TestCerts> c(new TestCerts());
  const std::string& d = c->dir_.path();
  // mkdtemp creates the directory with mode 0700, which would keep other accounts out whatever the
  // modes of the files inside.
  chmod(d.c_str(), 0755);
  const std::string serverExt =
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=DNS:localhost,IP:127.0.0.1";
  const std::string wrongExt =
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=DNS:wrong.example";
  const std::string clientExt =
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth";
  if (Error e = MakeCA(d, "ca", "morvanta test CA")) return e;
  if (Error e = MakeCA(d, "other-ca", "morvanta other CA")) return e;
  c->ca = d + "/ca.pem";
  c->other_ca = d + "/other-ca.pem";
  struct Leaf {
    const char* ca;
    const char* name;
    const char* cn;
    const std::string* ext;
    int days;
    CertPair* out;
  };
  // The name column decides the file names, so a leaf added here needs its .pem and .key in the
  // chmod list below as well. The two expired leaves differ from the good ones only in their days,
  // -1 instead of 3650.
  const Leaf leaves[] = {
      {"ca", "server", "localhost", &serverExt, 3650, &c->server},
      {"ca", "server-expired", "localhost", &serverExt, -1, &c->server_expired},
      {"ca", "server-wrong-name", "wrong.example", &wrongExt, 3650, &c->server_wrong_name},
      {"ca", "client", "morvanta-client", &clientExt, 3650, &c->client},
      {"ca", "client-expired", "morvanta-client", &clientExt, -1, &c->client_expired},
      {"other-ca", "client-other-ca", "morvanta-client", &clientExt, 3650, &c->client_other_ca},
  };
  for (const Leaf& l : leaves) {
    if (Error e = MakeLeaf(d, l.ca, l.name, l.cn, *l.ext, l.days, l.out)) return e;
  }
  // Servers running under their own account read the keys too.
  for (const char* f :
       {"ca.pem", "other-ca.pem", "server.pem", "server.key", "server-expired.pem", "server-expired.key",
        "server-wrong-name.pem", "server-wrong-name.key", "client.pem", "client.key", "client-expired.pem",
        "client-expired.key", "client-other-ca.pem", "client-other-ca.key"}) {
    chmod((d + "/" + f).c_str(), 0644);
  }
  return c;
}

const TestCerts& SharedCerts() {
  // A function-local static is initialised once even when several threads arrive together, and its
  // destructor removes the directory at normal program exit.
  static std::unique_ptr<TestCerts> certs = [] {
    auto c = TestCerts::Make();
    if (!c.ok()) {
      std::fprintf(stderr, "test certificates: %s\n", c.error().Text().c_str());
      std::abort();
    }
    return std::move(*c);
  }();
  return *certs;
}

TLSConfig ClientTLS(const std::string& ca, const CertPair* client) {
  TLSConfig t;
  t.CAFile = ca;
  if (client) {
    t.CertFile = client->cert;
    t.KeyFile = client->key;
  }
  return t;
}

}  // namespace morvanta::testsupport
