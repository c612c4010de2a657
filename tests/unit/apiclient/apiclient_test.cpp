// The API client's logic without a registry server: configuration record, configuration
// centre, completion of the record, discovery rules, node filter and weighted rotation,
// tokens and first connections (against in-test gRPC servers).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "apiclient/auth.h"
#include "apiclient/client.h"
#include "apiclient/config.h"
#include "apiclient/discovery.h"
#include "base/format.h"
#include "config/store.h"
#include "apiclient/single_flight.h"
#include "errors/response_error.h"
#include "mocks/apiclient/platform_server.h"
#include "json/json.h"
#include "support/wait_for.h"
#include "mocks/apiclient/fake_kv.h"

namespace morvanta::apiclient {
namespace {

using fakes::FakeKv;
using testsupport::WaitFor;

std::string Instance(const std::string& id, const std::string& name, const std::string& endpoints,
                     const std::string& metadata = "null") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","version":"v1","metadata":)" + metadata +
         R"(,"endpoints":)" + endpoints + "}";
}

TEST(ConfigTest, PrintsFieldsWithTheSecretMasked) {
  Config c;
  c.AK = "ak1";
  c.SK = "very-secret";
  c.Metadata = {{"zone", "a"}};
  c.Services["core"].Metadata = {{"zone", "b"}};
  c.Timeout = 120;
  // The whole text is compared, so a change to the fields printed or to their order shows up here.
  // The searches for the secret then cover the form with field names and the one without.
  std::string plus = Sprintf("%+v", c);
  EXPECT_EQ(plus,
            "{EtcdConfig: Metadata:map[zone:a] Services:map[core:{Metadata:map[zone:b]}] Type: ProjectId: AK:ak1 "
            "SK:****** Timeout:120 Limit:0 Debug:false}");
  EXPECT_EQ(plus.find("very-secret"), std::string::npos);
  EXPECT_EQ(Sprintf("%v", c).find("very-secret"), std::string::npos);
}

TEST(ConfigTest, FromMapMatchesKeysWithoutCaseAndLaterKeyWins) {
  // "projectid" is the later key both as written here and in byte order, where 'I' sorts before
  // 'i', so p2 must win.
  json::Map m{{"projectId", "p1"}, {"projectid", "p2"}, {"TIMEOUT", 30}, {"Debug", true}};
  auto c = ConfigFromMap(m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->ProjectId, "p2");
  EXPECT_EQ(c->Timeout, 30u);
  EXPECT_TRUE(c->Debug);

  // A number given as text is refused, not converted, even though "30" would parse.
  auto bad = ConfigFromMap(json::Map{{"timeout", "30"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal string into Go struct field Config.timeout of type uint64");
}

TEST(ConfigTest, TLSBlockIsDecodedKeptThroughTheCentreMergeAndShownOnlyWhenSet) {
  auto c = ConfigFromMap(json::Map{
      {"ak", "a"},
      {"tls", json::Map{{"CAFILE", "/ca.pem"}, {"serverName", "svc.internal"}, {"insecureSkipVerify", false}}}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->TLS.CAFile, "/ca.pem");
  EXPECT_EQ(c->TLS.ServerName, "svc.internal");
  // The block has no "enable" key: the other settings are enough to count as enabled.
  EXPECT_TRUE(c->TLS.Enabled());
  // The map form the configuration centre's section is merged into keeps the block.
  auto again = ConfigFromMap(ConfigToMap(*c));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, *c);
  EXPECT_NE(Sprintf("%+v", *c).find(" TLS:{Enable:false CAFile:/ca.pem"), std::string::npos) << Sprintf("%+v", *c);
  // Without the block, the map and the text are what they always were.
  Config plain;
  EXPECT_EQ(ConfigToMap(plain).count("tls"), 0u);
  EXPECT_EQ(Sprintf("%+v", plain).find("TLS"), std::string::npos);

  // A misspelled setting has to be an error that names its full path. Were it ignored, a client
  // could run without the CA file its configuration names.
  struct Bad {
    json::Value tls;
    const char* want;
  } bad[] = {
      {json::Map{{"caFil", "/ca.pem"}}, "'api.tls.caFil' is not a setting"},
      {json::Map{{"enable", "yes"}}, "'api.tls.enable'"},
      {json::Value("on"), "'api.tls' expected a map"},
  };
  for (const auto& b : bad) {
    auto r = ConfigFromMap(json::Map{{"tls", b.tls}});
    ASSERT_FALSE(r.ok()) << b.want;
    EXPECT_NE(r.error().Text().find(b.want), std::string::npos) << r.error().Text();
  }
}

TEST(ConfigTest, NumbersAtTheEdgesOfTheirTypes) {
  // The limits are tested on doubles, since that is how these numbers arrive. Near 2^64
  // neighbouring doubles are 2048 apart and near 2^63 they are 1024 apart, so the accepted values
  // are 2^64 - 2048 and 2^63 - 1024. The power of two itself is the first value refused, except
  // -2^63, which an int64 can hold.
  struct Case {
    const char* key;
    double value;
    std::string error;  // empty: decoded
  } cases[] = {
      {"timeout", 18446744073709549568.0, ""},  // the largest double below 2^64
      {"timeout", 18446744073709551616.0,
       "json: cannot unmarshal number 1.8446744073709552e+19 into Go struct field Config.timeout of type uint64"},
      {"timeout", -1, "json: cannot unmarshal number -1 into Go struct field Config.timeout of type uint64"},
      {"limit", 9223372036854774784.0, ""},  // the largest double below 2^63
      {"limit", -9223372036854775808.0, ""},
      {"limit", 9223372036854775808.0,
       "json: cannot unmarshal number 9.223372036854776e+18 into Go struct field Config.limit of type int64"},
      {"limit", 1e300, "json: cannot unmarshal number 1e+300 into Go struct field Config.limit of type int64"},
  };
  for (const auto& c : cases) {
    auto r = ConfigFromMap(json::Map{{c.key, c.value}});
    EXPECT_EQ(r.ok() ? std::string() : r.error().Text(), c.error) << c.key << " " << c.value;
  }
}

TEST(ConfigTest, CallTimeLimitAndMessageLimitStayWithinRange) {
  using std::chrono::seconds;
  // Zero means the default given as the second argument, here 60 seconds. Anything above
  // kMaxTimeoutSeconds is cut down to it, so that the conversion to nanoseconds stays in range.
  struct TimeoutCase {
    uint64_t timeout;
    std::chrono::nanoseconds want;
  } timeouts[] = {
      {0, seconds(60)},
      {30, seconds(30)},
      {kMaxTimeoutSeconds, seconds(kMaxTimeoutSeconds)},
      {kMaxTimeoutSeconds + 1, seconds(kMaxTimeoutSeconds)},
      {std::numeric_limits<uint64_t>::max(), seconds(kMaxTimeoutSeconds)},
  };
  for (const auto& c : timeouts) EXPECT_EQ(CallTimeout(c.timeout, 60), c.want) << c.timeout;
  // Limits are given in MiB, and zero means 100 of them. 2047 * 1048576 is 2146435072 and still
  // fits an int; 2048 * 1048576 is 2^31, one more than an int holds, so it becomes the largest
  // int. Every negative limit tried becomes -1.
  struct LimitCase {
    int64_t limit;
    int want;
  } limits[] = {
      {0, 100 * 1048576},
      {4, 4 * 1048576},
      {2047, 2047 * 1048576},
      {2048, std::numeric_limits<int>::max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int>::max()},
      {-1, -1},
      {std::numeric_limits<int64_t>::min(), -1},
  };
  for (const auto& c : limits) EXPECT_EQ(MessageLimitBytes(c.limit), c.want) << c.limit;
}

TEST(ConfigCentreTest, KeyWithUnknownExtensionFailsTheLoad) {
  FakeKv kv;
  kv.Put("/tavrin/config/pro.json", R"({"App":{"API":{"ak":"x"}}})");
  // This key is found because it begins with the requested path, and its last extension is "bak".
  // One such key fails the whole load, although the document beside it is good.
  kv.Put("/tavrin/config/pro.json.bak", "old");
  auto r = LoadConfigCentre(kv, "/tavrin/config/pro.json", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unsupported key: /tavrin/config/pro.json.bak format: bak");
}

TEST(ConfigCentreTest, DecodesByExtensionMergesEnvironmentAndResolvesPlaceholders) {
  FakeKv kv;
  // The placeholders cover a variable (HOME), a missing name with a default after the colon and a
  // space before it (d), a missing name without a default (e, which becomes empty), and a path
  // into the loaded document (n, the number 7 turned into text).
  kv.Put("/c/pro.json",
         R"({"App":{"API":{"ak":"x","path":"${HOME}/x","d":"${ NOPE:d}","e":"${NOPE}","n":"${App.num}"},"num":7}})");
  // `limit` and `q` differ only in the quotes: the first must arrive as a number, the second stay
  // a string.
  kv.Put("/c/pro.json.yaml", "App:\n  API:\n    sk: fromyaml\n    limit: 5\n    q: '5'\n");
  kv.Put("/c/pro.json/plain", "raw");
  // HOME only feeds the placeholder, while the name that starts with an underscore addresses a
  // path in the document. The entry "=x" has an empty name and must not upset the load.
  auto r = LoadConfigCentre(kv, "/c/pro.json", {"HOME=/h", "_App.API.ak=env", "=x"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  json::Value v(*r);
  const json::Value* api = v.find("App")->find("API");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->find("ak")->as_string(), "env");  // the environment overrides the document
  EXPECT_EQ(api->find("path")->as_string(), "/h/x");
  EXPECT_EQ(api->find("d")->as_string(), "d");
  EXPECT_EQ(api->find("e")->as_string(), "");
  EXPECT_EQ(api->find("n")->as_string(), "7");
  EXPECT_EQ(api->find("sk")->as_string(), "fromyaml");
  EXPECT_EQ(api->find("limit")->as_number(), 5);
  EXPECT_EQ(api->find("q")->as_string(), "5");
  // A key without extension is one value stored under its own name split at ".".
  EXPECT_EQ(v.find("/c/pro")->find("json/plain")->as_string(), "raw");
}

// NewClient against an in-memory registry (no instances: nothing connects for real).
struct Built {
  Result<std::pair<std::shared_ptr<Client>, CloseFn>> r;
  // Closes the client when the test's scope ends, also after an ASSERT has returned early. Closing
  // goes through the CloseFn that NewClient returned with the client; after a failed construction
  // there is nothing to close.
  ~Built() {
    if (r.ok()) r->second();
  }
};

// `kv` and `store` are borrowed and must outlive the Built returned. The tests declare them before
// it, so they are destroyed after it.
Built Build(FakeKv* kv, const Config& cfg, config::Store* store) {
  NewClientOptions opts;
  opts.store = store;
  // An empty environment is passed so that these cases depend on nothing but the registry's
  // document and the caller's record.
  opts.environ = std::vector<std::string>{};
  // The deleter does nothing because the FakeKv lives on the test's stack.
  std::shared_ptr<KvStore> shared(kv, [](KvStore*) {});
  // The object is built directly in the caller's variable. A copy would run the destructor, and
  // with it the close, once more.
  return Built{NewClient(shared, cfg, opts)};
}

TEST(NewClientTest, CompletesTheRecordFromTheSection) {
  // `section` is the inside of the App.API object as JSON text; an empty one means that no
  // document is stored at all.
  struct Case {
    const char* name;
    std::string section;
    Config caller;
    std::function<void(const Config&)> check;
  };
  Config withAk;
  withAk.AK = "y";
  Config t30;
  t30.Timeout = 30;
  Config p1;
  p1.ProjectId = "p1";
  Config zone;
  zone.Metadata = {{"zone", "a"}};
  // Two rules meet in this table. For ak, timeout and metadata the caller's value wins and the
  // section fills what is empty, metadata key by key: zone stays "a" while rack is added. For
  // projectId and etcdConfig the section wins as soon as it has the key, even with an empty
  // projectId. The last case shows that a value the caller has already set is not decoded from the
  // section: the text "30" would otherwise be an error.
  std::vector<Case> cases = {
      {"no section", "", Config{},
       [](const Config& c) {
         EXPECT_EQ(c.Timeout, 120u);
         EXPECT_EQ(c.Limit, 0);
       }},
      {"fills empty ak", R"("AK":"x")", Config{}, [](const Config& c) { EXPECT_EQ(c.AK, "x"); }},
      {"keeps caller's ak", R"("AK":"x")", withAk, [](const Config& c) { EXPECT_EQ(c.AK, "y"); }},
      {"caller's timeout stays", R"("timeout":60)", t30, [](const Config& c) { EXPECT_EQ(c.Timeout, 30u); }},
      {"section's timeout fills", R"("timeout":45)", Config{}, [](const Config& c) { EXPECT_EQ(c.Timeout, 45u); }},
      {"projectId replaces", R"("projectId":"p2")", p1, [](const Config& c) { EXPECT_EQ(c.ProjectId, "p2"); }},
      {"projectId empty replaces", R"("projectId":"")", p1, [](const Config& c) { EXPECT_EQ(c.ProjectId, ""); }},
      {"no projectId keeps", R"("ak":"q")", p1, [](const Config& c) { EXPECT_EQ(c.ProjectId, "p1"); }},
      {"etcdConfig replaces", R"("etcdConfig":"/other")", Config{},
       [](const Config& c) { EXPECT_EQ(c.EtcdConfig, "/other"); }},
      {"metadata entry by entry", R"("metadata":{"zone":"b","rack":"1"})", zone,
       [](const Config& c) {
         EXPECT_EQ(c.Metadata, (std::map<std::string, std::string>{{"zone", "a"}, {"rack", "1"}}));
       }},
      {"text timeout unused when set", R"("timeout":"30")", t30, [](const Config& c) { EXPECT_EQ(c.Timeout, 30u); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeKv kv;
    if (!tc.section.empty()) kv.Put("/tavrin/config/pro.json", R"({"App":{"API":{)" + tc.section + "}}}");
    // A fresh registry and store for each case, since building a client merges the document into
    // the store.
    config::Store store;
    auto b = Build(&kv, tc.caller, &store);
    ASSERT_TRUE(b.r.ok()) << b.r.error().Text();
    tc.check(b.r->first->config());
  }
}

// Each block fails at a different stage, and the prefix of the message tells which: decoding the
// section into the record, or loading the document. The last two share a prefix and differ in the
// cause, an unsupported key and a registry that cannot be read.
TEST(NewClientTest, ConstructionErrors) {
  {
    FakeKv kv;
    kv.Put("/tavrin/config/pro.json", R"({"App":{"API":{"timeout":"30"}}})");
    config::Store store;
    auto b = Build(&kv, Config{}, &store);
    ASSERT_FALSE(b.r.ok());
    EXPECT_EQ(b.r.error().Text(),
              "复制结构配置错误, json: cannot unmarshal string into Go struct field Config.timeout of type uint64");
  }
  {
    FakeKv kv;
    kv.Put("/tavrin/config/pro.json.bak", "{}");
    config::Store store;
    auto b = Build(&kv, Config{}, &store);
    ASSERT_FALSE(b.r.ok());
    EXPECT_EQ(b.r.error().Text(), "加载配置中心错误, unsupported key: /tavrin/config/pro.json.bak format: bak");
  }
  {
    FakeKv kv;
    kv.SetFail(true);
    config::Store store;
    auto b = Build(&kv, Config{}, &store);
    ASSERT_FALSE(b.r.ok());
    EXPECT_EQ(b.r.error().Text(), "加载配置中心错误, etcd unreachable");
  }
}

TEST(NewClientTest, MergesTheDocumentIntoTheStoreWithLowerCasedKeys) {
  FakeKv kv;
  kv.Put("/tavrin/config/pro.json", R"({"App":{"API":{"AK":"x"}},"Other":{"Key":1}})");
  config::Store store;
  // The file's "other" map and the document's "Other" map must end up as one: `keep` survives
  // beside the new key. The last lookup uses capitals to show that Get ignores case.
  store.SetFileSettings(config::Value::Map{{"other", config::Value::Map{{"keep", "k"}}}});
  auto b = Build(&kv, Config{}, &store);
  ASSERT_TRUE(b.r.ok()) << b.r.error().Text();
  EXPECT_EQ(store.Get("app.api.ak")->as_string(), "x");
  EXPECT_TRUE(store.Get("other.keep").has_value());
  EXPECT_TRUE(store.Get("OTHER.KEY").has_value());
}

TEST(NodeFilterTest, TableOfCases) {
  using M = std::map<std::string, std::string>;
  // The test runs from the node to the wish: with a wish set, the node needs metadata of its own
  // and each of its entries must be among those wanted. So a node with an extra rack fails, while
  // a wish for a rack that the node does not mention passes. An empty wish passes every node in
  // the table.
  struct Case {
    M node, wanted;
    bool pass;
  } cases[] = {
      {{{"zone", "a"}}, {{"zone", "a"}}, true},
      {{{"zone", "a"}, {"rack", "1"}}, {{"zone", "a"}}, false},
      {{}, {{"zone", "a"}}, false},
      {{{"zone", "b"}}, {{"zone", "a"}}, false},
      {{{"zone", "a"}}, {}, true},
      {{{"zone", "a"}, {"rack", "1"}}, {}, true},
      {{}, {}, true},
      {{{"zone", "a"}}, {{"zone", "a"}, {"rack", "1"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeMatches(c.node, c.wanted), c.pass) << Sprintf("%v %v", c.node, c.wanted);
  }
}

TEST(NodeFilterTest, ServiceMetadataReplacesTheGlobalMap) {
  Config c;
  c.Metadata = {{"zone", "a"}};
  c.Services["core"].Metadata = {{"zone", "b"}};
  c.Services["flow"];  // empty: the global map applies
  // The service's map is used instead of the global one, not merged with it. A service without an
  // entry, such as spm, gets the global map, as one with an empty entry does.
  EXPECT_EQ(WantedMetadata(c, "core"), (std::map<std::string, std::string>{{"zone", "b"}}));
  EXPECT_EQ(WantedMetadata(c, "flow"), c.Metadata);
  EXPECT_EQ(WantedMetadata(c, "spm"), c.Metadata);
}

TEST(WeightedRotationTest, PicksBABBAndRepeats) {
  Node a{"grpc", "a:1", {}, 100, ""};
  Node b{"grpc", "b:1", {{"weight", "300"}}, 300, ""};
  std::vector<const Node*> nodes{&a, &b};
  WeightedRotation r;
  std::string order;
  // Weights of 100 and 300 give A one pick in every four. The exact order matters as well: A comes
  // second in each round of BABB, so B's three picks are not all in one block.
  for (int i = 0; i < 8; ++i) order += nodes[r.Pick(nodes)] == &a ? "A" : "B";
  EXPECT_EQ(order, "BABBBABB");
}

TEST(WeightedRotationTest, WeightsAtTheEdgesNeitherOverflowNorStarve) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Weights outside the range are set directly on the nodes here, bypassing WeightOf, so the
  // rotation has to bring them into range itself. Two nodes at or above kMaxWeight therefore count
  // as equal and alternate.
  struct Case {
    const char* name;
    int64_t a, b;
    std::string want;
  } cases[] = {
      {"both beyond the largest weight", max, max, "ABABABAB"},
      {"one beyond, one at the largest", max, kMaxWeight, "ABABABAB"},
      {"largest against the default", kMaxWeight, kDefaultWeight, "AAAAAAAA"},
      {"negative counts as zero", -max, kDefaultWeight, "BBBBBBBB"},
  };
  for (const auto& c : cases) {
    Node a{"grpc", "a:1", {}, c.a, ""};
    Node b{"grpc", "b:1", {}, c.b, ""};
    std::vector<const Node*> nodes{&a, &b};
    WeightedRotation r;
    std::string order;
    for (int i = 0; i < 1000; ++i) {
      std::string pick = nodes[r.Pick(nodes)] == &a ? "A" : "B";
      // Only the first 8 picks are compared; the other 992 let the rotation's running state build
      // up under extreme weights.
      if (i < 8) order += pick;
    }
    EXPECT_EQ(order, c.want) << c.name;
  }
}

TEST(DiscoveryTest, WeightAndEndpointRules) {
  EXPECT_EQ(WeightOf({}), 100);
  EXPECT_EQ(WeightOf({{"weight", "300"}}), 300);
  // Text that is not a whole number gives the default of 100. Digits too long for an int64 are
  // still a whole number, so they go to the end of the range and not to the default.
  EXPECT_EQ(WeightOf({{"weight", "x"}}), 100);
  EXPECT_EQ(WeightOf({{"weight", "1.5"}}), 100);
  // Registry weights beyond the range the rotation takes are brought within it.
  EXPECT_EQ(WeightOf({{"weight", "9223372036854775807"}}), kMaxWeight);
  EXPECT_EQ(WeightOf({{"weight", "+99999999999999999999999"}}), kMaxWeight);
  EXPECT_EQ(WeightOf({{"weight", "-5"}}), 0);
  EXPECT_EQ(WeightOf({{"weight", "-99999999999999999999999"}}), 0);
  // The first endpoint of the wanted scheme is returned as host and port without the scheme.
  // Having none is not an error but an empty string; an endpoint that cannot be parsed is an
  // error.
  EXPECT_EQ(*EndpointFor({"http://h:1", "grpc://h:2"}, "grpc"), "h:2");
  EXPECT_EQ(*EndpointFor({"http://h:1"}, "grpc"), "");
  auto bad = EndpointFor({"grpc://h:x"}, "grpc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "parse \"grpc://h:x\": invalid port \":x\" after host");
  EXPECT_FALSE(EndpointFor({"://h:1"}, "grpc").ok());
}

TEST(DiscoveryTest, ResolverAppliesNameDuplicateZeroAndSubsetRules) {
  FakeKv kv;
  // The registry gets a shared_ptr that does not own the FakeKv, which stays on the test's stack
  // and is declared first so that it goes last.
  auto registry = std::make_shared<const Registry>(std::shared_ptr<KvStore>(&kv, [](KvStore*) {}));
  kv.Put("/microservices/core/1", Instance("1", "core", R"(["grpc://127.0.0.1:1001"])"));
  // The key of "core-x" begins like that of "core", so a match on the bare prefix would let in
  // port 1002.
  kv.Put("/microservices/core-x/1", Instance("x", "core-x", R"(["grpc://127.0.0.1:1002"])"));
  kv.Put("/microservices/core/2", Instance("2", "core", R"(["grpc://127.0.0.1:1001"])"));  // repeat
  kv.Put("/microservices/core/3", Instance("3", "core", R"(["http://127.0.0.1:1003"])"));  // no grpc
  Resolver grpcRes(registry, "core", ConnKind::Grpc, false);
  Resolver restRes(registry, "core", ConnKind::Rest, false);
  // Start returns an Error, which tests true when it holds one, so ASSERT_FALSE means that it
  // succeeded.
  ASSERT_FALSE(grpcRes.Start(std::chrono::seconds(10)));
  ASSERT_FALSE(restRes.Start(Duration::zero()));
  // Instances 1 and 2 share an address and count as one gRPC node; instance 3 offers only http and
  // goes to the REST resolver alone.
  ASSERT_TRUE(WaitFor([&] { return grpcRes.Nodes()->size() == 1 && restRes.Nodes()->size() == 1; }));
  EXPECT_EQ((*grpcRes.Nodes())[0].address, "127.0.0.1:1001");
  EXPECT_EQ((*restRes.Nodes())[0].address, "127.0.0.1:1003");

  // The last instance goes: the list is kept.
  kv.Delete("/microservices/core/1");
  kv.Delete("/microservices/core/2");
  // Instance 3 is still registered but has no gRPC endpoint, so after the two deletions the gRPC
  // list has no candidate until this one arrives.
  kv.Put("/microservices/core/9", Instance("9", "core", R"(["grpc://127.0.0.1:1009"])"));
  ASSERT_TRUE(WaitFor([&] { return (*grpcRes.Nodes())[0].address == "127.0.0.1:1009"; }));
  kv.Delete("/microservices/core/9");
  kv.Put("/microservices/other/1", "x");  // unrelated change
  // No wait is needed: the list holds one node both before and after the resolver has read these
  // changes.
  EXPECT_EQ(grpcRes.Nodes()->size(), 1u);

  // A broken record fails the read: the previous list stays.
  kv.Put("/microservices/core/bad", "{not json");
  kv.Put("/microservices/core/10", Instance("10", "core", R"(["grpc://127.0.0.1:1010"])"));
  EXPECT_EQ((*grpcRes.Nodes())[0].address, "127.0.0.1:1009");
  kv.Delete("/microservices/core/bad");
  ASSERT_TRUE(WaitFor([&] { return (*grpcRes.Nodes())[0].address == "127.0.0.1:1010"; }));

  // 30 instances: 25 kept, the same 25 while the list is stable. They arrive as one change:
  // reads fail while they are written, so that no read sees only some of them (which 25 are
  // kept depends on all that qualify).
  kv.SetFail(true);
  for (int i = 0; i < 30; ++i) {
    kv.Put("/microservices/core/s" + std::to_string(i),
           Instance("s" + std::to_string(i), "core", R"(["grpc://127.0.0.2:)" + std::to_string(2000 + i) + R"("])"),
           /*notify=*/false);
  }
  kv.SetFail(false);
  // Writes the last record again, unchanged but with a notification: this is the change that makes
  // the resolver read the complete set. Instance 10 is still registered too, so 31 addresses
  // compete for the 25 places.
  kv.Put("/microservices/core/s29", Instance("s29", "core", R"(["grpc://127.0.0.2:2029"])"));
  ASSERT_TRUE(WaitFor([&] { return grpcRes.Nodes()->size() == 25; }));
  auto first = *grpcRes.Nodes();
  kv.Put("/microservices/core/s0", Instance("s0", "core", R"(["grpc://127.0.0.2:2000"])"));  // same list again
  std::this_thread::yield();
  ASSERT_TRUE(WaitFor([&] { return *grpcRes.Nodes() == first; }));
}

TEST(TokenTest, DecodesTheAnswer) {
  auto t = DecodeToken(R"({"tokenType":"Bearer","ExpiresAt":5,"accessToken":"abc"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ExpiresAt, 5);
  EXPECT_EQ(t->AccessToken, "abc");
  // JSON null decodes to an empty token without an error, so a caller cannot take ok() alone as
  // proof that there is a token.
  auto n = DecodeToken("null");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->AccessToken, "");
  EXPECT_FALSE(DecodeToken(R"({"expiresAt":"5"})").ok());
  // 9223372036854775808 is 2^63, one more than an int64 holds. The other two are far outside on
  // either side.
  for (const char* big : {"1e30", "9223372036854775808", "-1e19"}) {
    auto far = DecodeToken(std::string(R"({"expiresAt":)") + big + "}");
    ASSERT_FALSE(far.ok()) << big;
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(far.error().Text().rfind("json: cannot unmarshal number ", 0), 0u) << far.error().Text();
    EXPECT_NE(far.error().Text().find(" into Go struct field Token.expiresAt of type int64"), std::string::npos);
  }
}

TEST(TokenTest, UnknownKeyTypeAndMissingCallInfo) {
  // The record has no Type, so this client cannot supply a token. The checks below rely on that:
  // when the credential succeeds, it did so without asking for one.
  AuthClient auth(Config{});
  auto t = auth.Token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "未知ak、sk类型");
  ASSERT_NE(errors::AsResponseError(t.error()), nullptr);

  CustomCredential cred([&] { return &auth; });
  auto md = cred.GetRequestMetadata(Background(), {});
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "客户端上下文错误");
  // GetToken is the call that fetches a token, so requiring one for it would go round in a circle.
  // The health watch goes without one too.
  for (const char* m : {"/spm.UserService/GetToken", "/core.AppService/GetToken", "/grpc.health.v1.Health/Watch"}) {
    auto ok = cred.GetRequestMetadata(NewClientCallContext(Background(), {m}), {});
    ASSERT_TRUE(ok.ok()) << m;
    EXPECT_TRUE(ok->empty());
  }
  // The caller has set its own Authorization, so the credential adds nothing to it.
  Context withAuth =
      NewOutgoingContext(NewClientCallContext(Background(), {"/x.Y/Z"}), Pairs({{"Authorization", "X"}}));
  auto own = cred.GetRequestMetadata(withAuth, {});
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->empty());
}

TEST(ProxyTest, ArgumentChecksComeFirst) {
  FakeKv kv;
  config::Store store;
  auto b = Build(&kv, Config{}, &store);
  ASSERT_TRUE(b.r.ok());
  auto& client = *b.r->first;
  // The checks are made before any node is looked for: with the registry empty, these calls would
  // otherwise fail with the selection error below. An empty map counts as data; only nullopt does
  // not.
  auto r = client.DataInterfaceProxy(Background(), "p", "", json::Map{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "key为空");
  r = client.DataInterfaceProxy(Background(), "p", "k", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "请求数据为空");
  // No instance registered: the call fails with the selection error.
  r = client.DataInterfaceProxy(Background(), "p", "k", json::Map{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "请求错误, rpc error: code = Unavailable desc = no_available_node");
}

// A door the test opens: threads wait at it until then.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until open or until `ctx` ends; true when open.
  bool Wait(const Context& ctx) {
    // The end of the context does not signal the condition variable, so the wait wakes every 10 ms
    // to look at it. When the gate is open and the context has ended as well, open wins.
    std::unique_lock lock(mu_);
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    return open_;
  }
  void Open() {
    // The flag changes under the mutex, so a waiter cannot miss the signal between its check and
    // its sleep. Nothing closes the gate again: later waiters pass straight through.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs `fn` on `n` threads and joins them when it goes out of scope.
struct Crowd {
  std::vector<std::thread> threads;
  Crowd(int n, const std::function<void(int)>& fn) {
    // Each thread gets its own copy of `fn`, but what a lambda captures by reference is shared and
    // must be declared before the Crowd.
    for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  }
  ~Crowd() {
    for (auto& t : threads) t.join();
  }
};

TEST(SingleFlightTest, OneRunServesEveryCallerAndAFailureIsKeptForItsHold) {
  struct Case {
    const char* name;
    Duration hold;
    int runsAfterTwoFailures;
  } cases[] = {
      {"kept: the second caller gets the first failure", std::chrono::hours(1), 1},
      {"not kept: the second caller runs again", Duration::zero(), 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SingleFlight<int> flight(tc.hold);
    std::atomic<int> runs{0};
    auto fail = [&](const Context&) -> Result<int> {
      ++runs;
      return Error::New("token service down");
    };
    // Says that no stored value is usable, so what limits the runs in this loop can only be the
    // failure being kept.
    auto never = [](const int&) { return false; };
    for (int i = 0; i < 2; ++i) {
      auto r = flight.Get(Background(), never, fail);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "token service down");
    }
    EXPECT_EQ(runs.load(), tc.runsAfterTwoFailures);
  }

  // Callers that come while a run is in flight share it; one whose context ends first
  // leaves with its context's error.
  SingleFlight<int> flight;
  Gate gate;
  std::atomic<int> runs{0};
  auto slow = [&](const Context&) -> Result<int> {
    ++runs;
    gate.Wait();
    return 7;
  };
  auto fresh = [](const int&) { return true; };
  std::atomic<int> got{0};
  {
    // The fifth caller is the test's own thread, which leaves after 50 ms. Whichever of the five
    // starts the run, the other four must still get 7 from it, so the run cannot depend on the
    // context of one caller.
    Crowd sharing(4, [&](int) {
      auto r = flight.Get(Background(), fresh, slow);
      if (r.ok() && *r == 7) ++got;
    });
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
    auto early = flight.Get(ctx, fresh, slow);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().Text(), "context deadline exceeded");
    cancel();
    // The gate has to open before the brace, where the Crowd joins threads that are waiting for
    // the run.
    gate.Open();
  }
  EXPECT_EQ(got.load(), 4);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(*flight.Get(Background(), fresh, slow), 7);  // kept while usable
  // The count is the real check here: with the gate open a second run would also have returned 7.
  EXPECT_EQ(runs.load(), 1);
}

using fakes::PlatformServer;

// The token service is looked up in the registry under the name "spm".
std::string TokenRecord(const PlatformServer& s) { return s.Record("spm"); }

TEST(TokenTest, SlowTokenServiceHoldsNoCallerPastItsContext) {
  Gate gate;  // outlives the servers, whose handlers wait at it
  FakeKv kv;
  PlatformServer ds("D"), token("T");
  {
    // The server's handlers run on other threads, so its answer is set under its mutex.
    std::lock_guard lock(token.mu);
    token.tokenAnswer = [&gate](api::Response* r) {
      gate.Wait();
      r->set_status(true);
      r->set_result(R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tok"})");
    };
  }
  // Declared after the servers and so destroyed before them: a handler still waiting at the gate
  // is let go before its server is torn down, also when an ASSERT returns early.
  struct OpenAtEnd {
    Gate& g;
    ~OpenAtEnd() { g.Open(); }
  } openAtEnd{gate};
  kv.Put("/microservices/data-service/D", ds.Record("data-service"));
  kv.Put("/microservices/spm/T", TokenRecord(token));
  config::Store store;
  Config cfg;
  cfg.Type = "tenant";
  auto b = Build(&kv, cfg, &store);
  ASSERT_TRUE(b.r.ok()) << b.r.error().Text();
  Client& client = *b.r->first;

  // Callers with short deadlines, on the token directly and through calls needing it, all
  // come back while the token service sits on the one fetch.
  std::atomic<int> back{0};
  std::vector<std::string> errors(4);
  {
    // Callers 0 and 1 ask for the token itself; 2 and 3 make a call whose credential needs it.
    // Each writes only its own element of `errors`, and the strings are read after the Crowd has
    // joined.
    Crowd callers(4, [&](int i) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
      if (i < 2) {
        auto t = client.AuthClient->Token(ctx);
        errors[i] = t.ok() ? "ok" : t.error().Text();
      } else {
        auto r = client.DataInterfaceProxy(ctx, "p", "k", json::Map{});
        errors[i] = r.ok() ? "ok" : r.error().Text();
      }
      cancel();
      ++back;
    });
    EXPECT_TRUE(WaitFor([&] { return back.load() == 4; })) << "callers held past their deadlines";
    // Without this, a caller that is stuck would make the Crowd's join hang and the failure would
    // not be reported.
    if (back.load() != 4) gate.Open();
  }
  EXPECT_EQ(errors[0], "context deadline exceeded");
  EXPECT_EQ(errors[1], "context deadline exceeded");
  EXPECT_EQ(errors[2], "请求错误, rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_EQ(errors[3], "请求错误, rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // Four callers, one fetch, and it goes on after all of them have left. No call reached the data
  // service, since none had a token to send.
  EXPECT_EQ(token.tokenCalls.load(), 1);
  EXPECT_EQ(ds.proxyCalls.load(), 0);

  // A caller cancelled while waiting leaves at once too.
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> done{false};
    std::string text;
    // A lambda cannot portably capture a structured binding by reference, hence the named copy of
    // ctx.
    std::thread t([&, ctx = ctx] {
      auto r = client.AuthClient->Token(ctx);
      text = r.ok() ? "ok" : r.error().Text();
      done = true;
    });
    // The cancel may come before or after the thread has begun to wait; the answer is the same in
    // both cases.
    cancel();
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    if (!done.load()) gate.Open();
    t.join();
    EXPECT_EQ(text, "context canceled");
  }

  // The fetch ends: its token serves everyone, with no second fetch.
  gate.Open();
  auto r = client.DataInterfaceProxy(Background(), "p", "k", json::Map{});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Body, "D");
  EXPECT_EQ(*client.AuthClient->Token(), "tok");
  // Still 1: the fetch that the departed callers began has supplied this token.
  EXPECT_EQ(token.tokenCalls.load(), 1);
}

TEST(TokenTest, AFailedFetchIsAnsweredFromMemoryForItsHold) {
  struct Case {
    const char* name;
    Duration hold;
    int fetches;
  } cases[] = {
      {"within the hold", std::chrono::hours(1), 1},
      {"after the hold", Duration::zero(), 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeKv kv;
    PlatformServer token("T");
    {
      std::lock_guard lock(token.mu);
      token.tokenAnswer = [](api::Response* r) {
        r->set_status(false);
        r->set_info("bad");
        r->set_detail("why");
      };
    }
    kv.Put("/microservices/spm/T", TokenRecord(token));
    config::Store store;
    Config cfg;
    cfg.Type = "tenant";
    auto b = Build(&kv, cfg, &store);
    ASSERT_TRUE(b.r.ok()) << b.r.error().Text();
    b.r->first->AuthClient->SetFailureHold(tc.hold);
    for (int i = 0; i < 3; ++i) {
      auto t = b.r->first->GetToken();
      ASSERT_FALSE(t.ok());
      // The text after the comma joins the info and detail that the service answered with.
      EXPECT_EQ(t.error().Text(), "响应token不成功, bad why");
      ASSERT_NE(errors::AsResponseError(t.error()), nullptr);
    }
    EXPECT_EQ(token.tokenCalls.load(), tc.fetches);
  }
}

TEST(TokenTest, ClosingTheClientEndsAFetchInFlight) {
  Gate gate;  // outlives the server, whose handler waits at it
  FakeKv kv;
  PlatformServer token("T");
  {
    std::lock_guard lock(token.mu);
    token.tokenAnswer = [&gate](api::Response* r) {
      gate.Wait();
      r->set_status(true);
    };
  }
  struct OpenAtEnd {
    Gate& g;
    ~OpenAtEnd() { g.Open(); }
  } openAtEnd{gate};
  kv.Put("/microservices/spm/T", TokenRecord(token));
  config::Store store;
  Config cfg;
  cfg.Type = "tenant";
  auto b = Build(&kv, cfg, &store);
  ASSERT_TRUE(b.r.ok()) << b.r.error().Text();
  std::atomic<bool> done{false};
  std::string text;
  std::thread waiter([&] {
    auto t = b.r->first->GetToken();
    text = t.ok() ? "ok" : t.error().Text();
    done = true;
  });
  // Waits until the request has reached the service, so that the close meets a fetch in flight and
  // not one still to begin.
  ASSERT_TRUE(WaitFor([&] { return token.tokenCalls.load() == 1; }));
  // The close runs on its own thread, so if it did wait for the token service the check below
  // would fail in time and the gate could still be opened. Built's destructor calls the same
  // function later, so it has to bear a second call.
  std::thread closer([&] { b.r->second(); });
  EXPECT_TRUE(WaitFor([&] { return done.load(); })) << "the close waited for the token service";
  gate.Open();
  closer.join();
  waiter.join();
  EXPECT_EQ(text, "请求token错误, rpc error: code = Canceled desc = context canceled");
}

// A registry whose watches wait at a gate before they are made, and that counts them.
class GatedKv : public KvStore {
 public:
  Result<std::vector<KeyValue>> GetPrefix(const Context& ctx, const std::string& prefix) override {
    return kv.GetPrefix(ctx, prefix);
  }
  Result<std::unique_ptr<WatchHandle>> WatchPrefix(const Context& ctx, const std::string& prefix,
                                                   std::function<void()> onChange) override {
    // Counted before the wait, so an attempt still held at the gate is already visible to the
    // test.
    ++watches;
    // Reading the registry is not held up, only watching is. A context that ends first gives its
    // own error and no watch is made.
    if (!gate.Wait(ctx)) return ctx.Err();
    return kv.WatchPrefix(ctx, prefix, std::move(onChange));
  }
  FakeKv kv;
  Gate gate;
  std::atomic<int> watches{0};
};

TEST(SubClientTest, FirstConnectionIsOneRunAndWaitersKeepTheirContexts) {
  auto kv = std::make_shared<GatedKv>();
  PlatformServer ds("D");
  kv->kv.Put("/microservices/data-service/D", ds.Record("data-service"));
  struct OpenAtEnd {
    Gate& g;
    ~OpenAtEnd() { g.Open(); }
  } openAtEnd{kv->gate};
  DataServiceClient sub(SubClientDeps{Config{}, std::make_shared<const Registry>(kv), {}, {}});

  std::atomic<int> back{0};
  std::vector<std::string> errors(3);
  {
    Crowd callers(3, [&](int i) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
      auto stub = sub.GetDataServiceClient(ctx);
      errors[i] = stub.ok() ? "ok" : stub.error().Text();
      cancel();
      ++back;
    });
    EXPECT_TRUE(WaitFor([&] { return back.load() == 3; })) << "callers held past their deadlines";
    if (back.load() != 3) kv->gate.Open();
  }
  // The callers stop at their own deadlines while the one connection attempt stays at the gate;
  // the single watch shows that they shared it.
  for (const auto& e : errors) EXPECT_EQ(e, "context deadline exceeded");
  EXPECT_EQ(kv->watches.load(), 1);

  kv->gate.Open();
  auto stub = sub.GetDataServiceClient(Background());
  ASSERT_TRUE(stub.ok()) << stub.error().Text();
  EXPECT_EQ((*stub)->service(), "dataService.DataService");
  auto other = sub.GetDataInterfaceServiceClient();
  ASSERT_TRUE(other.ok());
  // Stubs for two services of one sub-client use the same connection, so the second needs no
  // further watch.
  EXPECT_EQ((*stub)->conn(), (*other)->conn());
  EXPECT_EQ(kv->watches.load(), 1);
  sub.Close();
}

TEST(SubClientTest, CallsWorkWithTheLargestTimeoutAndLimit) {
  FakeKv kv;
  PlatformServer ds("D");
  kv.Put("/microservices/data-service/D", ds.Record("data-service"));
  Config cfg;
  // Taken literally, this many seconds would overflow as nanoseconds and this many MiB would
  // overflow an int. A wrapped value could end the call at once or refuse its answer, so a plain
  // call that succeeds shows that both were limited.
  cfg.Timeout = std::numeric_limits<uint64_t>::max();
  cfg.Limit = std::numeric_limits<int64_t>::max();
  DataServiceClient sub(
      SubClientDeps{cfg, std::make_shared<const Registry>(std::shared_ptr<KvStore>(&kv, [](KvStore*) {})), {}, {}});
  auto stub = sub.GetDataServiceClient();
  ASSERT_TRUE(stub.ok()) << stub.error().Text();
  // Waits until a channel can be picked, so that the call below does not race with the first
  // connection.
  ASSERT_TRUE(WaitFor([&] { return (*stub)->conn()->PickChannel(Background(), nullptr) != nullptr; }));
  dataService::Request req;
  req.set_key("k");
  dataService::ProxyResponse resp;
  Error err = (*stub)->Call(Background(), "Proxy", req, &resp);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.result(), "D");
  sub.Close();
}

}  // namespace
}  // namespace morvanta::apiclient
