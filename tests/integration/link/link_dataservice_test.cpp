// The data-interface driver behind the link: requests from the in-test driver service reach
// it through the streams and its answers come back in the reply envelope.
#include <gtest/gtest.h>

#include <mutex>

#include "dataservice/service.h"
#include "mocks/link/fake_driver_service.h"
#include "integration/link/link_harness.h"
#include "runtime/client.h"

namespace morvanta::linktest {
namespace {

// Canned data-interface answers by key.
class CannedCaller : public dataservice::DataInterfaceCaller {
 public:
  // Hands back the same 200 body whatever the key, and records the call as one string: project,
  // slash, key, a space and the encoded data, or "null" when no data came. The test can then
  // compare a whole call at once.
  Result<apiclient::ProxyResult> DataInterfaceProxy(const Context&, const std::string& projectId,
                                                    const std::string& key,
                                                    const std::optional<json::Map>& data) override {
    // The test body reads calls under this same mutex, because the call is made while a request is
    // being handled and not by the test itself.
    std::lock_guard lock(mu);
    calls.push_back(projectId + "/" + key + " " + (data ? json::Encode(json::Value(*data)) : "null"));
    apiclient::ProxyResult r;
    r.Code = 200;
    // The members stand here as ok, n, but the reply to r1 shows n, ok: the body is decoded and
    // encoded again on its way into the envelope.
    r.Body = R"({"ok":true,"n":2})";
    return r;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(LinkWithDataInterfaceDriver, SchemaStartAndCommandsTravelThroughTheStreams) {
  LogCapture logs;
  FakeDriverService fake;
  int port = fake.Start();
  auto caller = std::make_shared<CannedCaller>();
  dataservice::DriverDataService::Options opts;
  opts.api = caller;
  auto driver = std::make_shared<dataservice::DriverDataService>(opts);
  InertApp app;
  auto tables = std::make_shared<runtime::DeviceTableCache>();
  auto client = runtime::Client::New(ConfigureLink(port), app, driver, tables);
  client->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return client->StreamCount() == 7 && fake.OpenCount() == 7; }));

  ::driver::SchemaRequest schema;
  schema.set_request("s");
  ASSERT_TRUE(fake.SendSchema(schema));
  auto s = fake.WaitReply(kSchemaStream, "s");
  ASSERT_TRUE(s);
  Envelope se = ParseEnvelope(s->message);
  EXPECT_EQ(se.code, 200);
  ASSERT_TRUE(se.result.is_string());
  // The expected text is asked from the driver directly, so the check holds whatever the schema
  // contains. It must arrive as a JSON string and not as a nested object.
  EXPECT_EQ(se.result.as_string(), *driver->Schema(Background(), app));

  ::driver::StartRequest start;
  start.set_request("st");
  start.set_config(R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1"}]}]})");
  ASSERT_TRUE(fake.SendStart(start));
  auto st = fake.WaitReply(kStartStream, "st");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message, R"({"code":200,"error":"","result":null})");
  // The cache was filled from the start configuration above, where d1 is listed under t1.
  EXPECT_EQ(tables->Lookup("d1").tableId, "t1");

  struct Case {
    std::string stream, id, command, reply;
  } cases[] = {
      {kRunStream, "r1", R"({"name":"open","ops":[{"key":"k1"}],"params":{"open":{"a":1}}})",
       R"({"code":200,"error":"","result":{"n":2,"ok":true}})"},
      {kRunStream, "r2", "not json",
       R"x({"code":400,"error":"指令解析错误, invalid character 'o' in literal null (expecting 'u')","result":null})x"},
      {kRunStream, "r3", R"({"name":"open","ops":[]})", R"({"code":400,"error":"指令配置为空","result":null})"},
      {kWriteTagStream, "w1", "{}", R"({"code":400,"error":"未实现","result":null})"},
  };
  for (const auto& c : cases) {
    ::driver::RunRequest req;
    req.set_request(c.id);
    req.set_tableid("t1");
    req.set_id("d1");
    req.set_serialno("sn");
    req.set_command(c.command);
    // A run and a tag write share one request type, so the stream name alone decides which way the
    // request is sent.
    ASSERT_TRUE(c.stream == kRunStream ? fake.SendRun(req) : fake.SendWriteTag(req));
    auto r = fake.WaitReply(c.stream, c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->message, c.reply) << c.id;
  }
  {
    std::lock_guard lock(caller->mu);
    // Of the four cases just r1 gets as far as the interface: r2 fails to parse, r3 has no ops,
    // and the tag write is refused outright.
    ASSERT_EQ(caller->calls.size(), 1u);
    EXPECT_EQ(
        caller->calls[0],
        R"(p1/k1 {"__commandName__":"open","__commandOps__":[{"key":"k1"}],"__deviceId__":"d1","__tableId__":"t1","a":1})");
  }

  // An Error converts to true when it holds a failure, so false here means that the driver stopped
  // cleanly.
  EXPECT_FALSE(driver->Stop(Background(), app));
  client->Stop();
  // The app is a local object handed to the client, so no handler may still be running when the
  // test body ends.
  ASSERT_TRUE(testsupport::WaitFor([&] { return client->HandlersRunning() == 0; }));
  fake.Shutdown();
}

}  // namespace
}  // namespace morvanta::linktest
