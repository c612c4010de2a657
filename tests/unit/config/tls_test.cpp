// The `tls` block shared by every link: decoding, the checks every link runs at start, and
// reading the PEM files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/tls.h"
#include "config/tls.h"

namespace morvanta::config {
namespace {

// A small section with a TLS block, as a link would have. kOmitUnset leaves the block out of Dump
// while nothing in it is set.
struct Link {
  std::string Host;
  TLSConfig TLS;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("Host", "host", &Link::Host), Field("TLS", "tls", &Link::TLS, kOmitUnset));
  }
};

TEST(TLSBlock, DecodesEveryKeyAndTellsWhenTLSIsOn) {
  struct Case {
    const char* what;
    Value::Map block;
    // Kept apart from want because the two can differ: with only caFile given, Enable stays false
    // while Enabled() is true.
    bool enabled;
    TLSConfig want;
  };
  // The expected configs name only the fields that differ from the defaults. A server name by
  // itself leaves the link in plaintext, whereas a CA file or a client pair turns TLS on.
  const Case cases[] = {
      {"absent block: plaintext", {}, false, {}},
      {"enable alone: system roots", {{"enable", true}}, true, {.Enable = true}},
      {"a CA file implies enable", {{"caFile", "/ca.pem"}}, true, {.CAFile = "/ca.pem"}},
      {"a client pair implies enable",
       {{"certFile", "/c.pem"}, {"keyFile", "/c.key"}},
       true,
       {.CertFile = "/c.pem", .KeyFile = "/c.key"}},
      {"every key, any letter case",
       {{"ENABLE", "true"},
        {"cafile", "/ca.pem"},
        {"CertFile", "/c.pem"},
        {"keyfile", "/c.key"},
        {"servername", "broker.local"},
        {"insecureSkipVerify", 1}},
       true,
       {true, "/ca.pem", "/c.pem", "/c.key", "broker.local", true}},
      {"server name alone does not turn TLS on", {{"serverName", "x"}}, false, {.ServerName = "x"}},
  };
  for (const Case& c : cases) {
    Link l;
    Value::Map in{{"host", "h"}};
    // An empty block leaves the key out altogether, so the first row tests a missing block and not
    // an empty map.
    if (!c.block.empty()) in["tls"] = Value(c.block);
    Error err = Decode(in, &l);
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    EXPECT_EQ(l.TLS, c.want) << c.what;
    EXPECT_EQ(l.TLS.Enabled(), c.enabled) << c.what;
  }
}

TEST(TLSBlock, UnknownOrInvalidValuesNameTheSetting) {
  // Here want is a part of the message, not the whole, so the rows pin the full path of the
  // setting and little of the wording.
  struct Case {
    const char* what;
    Value block;
    DecodeOptions opts;
    const char* want;
  };
  // DecodeTLS treats an unknown key as an error, so a misspelt caFile is reported instead of being
  // dropped. The strict row sets weak to false, where text is not accepted for a bool.
  const Case cases[] = {
      {"mistyped key", Value(Value::Map{{"caFil", "/ca.pem"}}), {}, "'mq.mqtt.tls.caFil' is not a setting"},
      {"bool that is no bool", Value(Value::Map{{"enable", "maybe"}}), {}, "'mq.mqtt.tls.enable'"},
      {"strict section: text for a bool",
       Value(Value::Map{{"insecureSkipVerify", "yes"}}),
       {.weak = false},
       "'mq.mqtt.tls.insecureSkipVerify'"},
      {"a list for a path",
       Value(Value::Map{{"keyFile", Value(Value::List{Value("a")})}}),
       {},
       "'mq.mqtt.tls.keyFile'"},
      {"no map at all", Value("on"), {}, "'mq.mqtt.tls' expected a map"},
  };
  for (const Case& c : cases) {
    TLSConfig t;
    // The second argument is put before the key in messages: caFil is reported as
    // 'mq.mqtt.tls.caFil'.
    Error err = DecodeTLS(c.block, "mq.mqtt.tls", &t, c.opts);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.what << ": " << err.Text();
  }
}

TEST(TLSBlock, DumpShowsTheFileNamesOnlyOnceSet) {
  Link l;
  l.Host = "h";
  // A plaintext link prints as it did before the block existed.
  EXPECT_EQ(Dump(l), "{Host:h}");
  // One set field brings back the whole block, empty fields included. The key file's path is
  // printed unmasked.
  l.TLS.KeyFile = "/etc/keys/client.key";
  EXPECT_EQ(Dump(l),
            "{Host:h TLS:{Enable:false CAFile: CertFile: KeyFile:/etc/keys/client.key ServerName: "
            "InsecureSkipVerify:false}}");
}

class TLSFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/morvanta-tlsunit-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running without its directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pem_ = dir_ + "/ca.pem";
    // The body is no real certificate; the tests that use it need only the PEM markers around some
    // text.
    std::ofstream(pem_) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    junk_ = dir_ + "/junk.pem";
    std::ofstream(junk_) << "not a certificate\n";
  }
  void TearDown() override {
    std::remove(pem_.c_str());
    std::remove(junk_.c_str());
    // The directory goes last because it can only be removed once it is empty.
    std::remove(dir_.c_str());
  }
  std::string dir_, pem_, junk_;
};

TEST_F(TLSFiles, ChecksNameTheLinkTheSettingAndTheFile) {
  // This file is never created.
  const std::string missing = dir_ + "/missing.pem";
  struct Case {
    const char* what;
    TLSConfig cfg;
    const char* want;  // nullptr: no error
  };
  // The rows for a lone certificate and a lone key use a readable file, so only the missing
  // partner can cause the error. The plaintext row has a server name but nothing that enables TLS,
  // and passes.
  const Case cases[] = {
      {"plaintext checks nothing", {.ServerName = "x"}, nullptr},
      {"readable CA", {.CAFile = pem_}, nullptr},
      {"missing CA", {.CAFile = missing}, "etcd.tls: caFile "},
      {"missing key", {.CertFile = pem_, .KeyFile = missing}, "etcd.tls: keyFile "},
      {"certificate without key", {.CertFile = pem_}, "etcd.tls: certFile and keyFile go together"},
      {"key without certificate", {.KeyFile = pem_}, "etcd.tls: certFile and keyFile go together"},
  };
  for (const Case& c : cases) {
    Error err = c.cfg.Check("etcd.tls");
    if (!c.want) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      // Without an error there is no text to search, so the row ends here.
      continue;
    }
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.what << ": " << err.Text();
    // The row's label switches on these extra checks: the path and the system's reason must both
    // appear. A new row for an absent file needs "missing" in its label to get them.
    if (std::string(c.what).find("missing") != std::string::npos) {
      EXPECT_NE(err.Text().find(missing), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find("No such file"), std::string::npos) << err.Text();
    }
  }
}

TEST_F(TLSFiles, ReadsPemFilesAndRefusesOthers) {
  // One file serves all three settings, so the three results must be equal. It also shows that a
  // CERTIFICATE block is accepted for keyFile: the kind of block is not compared with the setting.
  auto pem = ReadTLSPem(TLSConfig{.CAFile = pem_, .CertFile = pem_, .KeyFile = pem_}, "api.tls");
  ASSERT_TRUE(pem.ok()) << pem.error().Text();
  EXPECT_NE(pem->ca.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(pem->cert, pem->ca);
  EXPECT_EQ(pem->key, pem->ca);

  auto junk = ReadTLSPem(TLSConfig{.CAFile = junk_}, "api.tls");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().Text(), "api.tls: caFile " + junk_ + " holds no PEM block");
  // The contents of a file that is no PEM never appear in the error.
  EXPECT_EQ(junk.error().Text().find("not a certificate"), std::string::npos);
}

TEST(TLSWarning, OnlyForAnEnabledLinkThatSkipsVerification) {
  TLSConfig off;
  // Skipping verification matters only on a link that uses TLS, so this one gives an empty
  // warning.
  off.InsecureSkipVerify = true;
  EXPECT_EQ(off.InsecureWarning("mq.rabbit.tls"), "");
  TLSConfig checked;
  checked.Enable = true;
  EXPECT_EQ(checked.InsecureWarning("mq.rabbit.tls"), "");
  TLSConfig skipped = checked;
  skipped.InsecureSkipVerify = true;
  // The prefix passed in becomes part of the warning, so the reader can tell which link is meant.
  EXPECT_NE(skipped.InsecureWarning("mq.rabbit.tls").find("mq.rabbit.tls.insecureSkipVerify"), std::string::npos);
}

}  // namespace
}  // namespace morvanta::config
