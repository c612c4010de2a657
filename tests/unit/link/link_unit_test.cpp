// Pieces of the driver-service link that need no peer: the stream metadata, the
// device-table cache and the wording of call errors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/client.h"
#include "runtime/driver_connection.h"
#include "runtime/config.h"
#include "runtime/device_table_cache.h"
#include "runtime/grpc_context.h"

namespace morvanta::runtime {
namespace {

// HexEncode works on bytes, not characters: each byte becomes two lower-case digits, so 数 (three
// bytes in UTF-8) gives e695b0. The last case ends in 0xff, which is not valid UTF-8, and is still
// written as ff without being refused or replaced.
TEST(GrpcContext, ValuesAreLowerCaseHexOfTheUtf8Bytes) {
  struct Case {
    std::string in, out;
  } cases[] = {{"abc", "616263"}, {"", ""}, {"数据", "e695b0e68dae"}, {"A-Z\x7f\xff", "412d5a7fff"}};
  for (const auto& c : cases) EXPECT_EQ(HexEncode(c.in), c.out) << c.in;

  auto md = GetGrpcContext("s", "p", "d", "驱动");
  EXPECT_EQ(
      md, (GrpcMetadata{{"serviceid", "73"}, {"projectid", "70"}, {"driverid", "64"}, {"drivername", "e9a9b1e58aa8"}}));
  // An empty identity field keeps its key with an empty value, so the peer sees the same four keys
  // in the same order.
  EXPECT_EQ(GetGrpcContext(DriverIdentity{"svc", "", "id", "n"}),
            (GrpcMetadata{{"serviceid", "737663"}, {"projectid", ""}, {"driverid", "6964"}, {"drivername", "6e"}}));
}

Instance MakeInstance(std::vector<std::pair<std::string, std::vector<std::string>>> tables) {
  Instance inst;
  for (auto& [id, devices] : tables) {
    Instance::Table t;
    t.Id = id;
    for (auto& d : devices) t.Devices.push_back(Instance::Device{d});
    inst.Tables.push_back(t);
  }
  return inst;
}

// Device d1 sits in A and then B, so the lookup reports B with a count of 2. Device d3 is listed
// twice inside C, yet counts once, because the count is of tables and not of mentions.
TEST(DeviceTableCache, LastTableWinsAndSeveralTablesMakeADeviceAmbiguous) {
  DeviceTableCache cache;
  EXPECT_FALSE(cache.Lookup("d1").found);
  cache.Rebuild(MakeInstance({{"A", {"d1", "d2"}}, {"B", {"d1"}}, {"C", {"d3", "d3"}}}));
  struct Case {
    std::string device;
    bool found;
    std::string table;
    size_t count;
  } cases[] = {{"d1", true, "B", 2}, {"d2", true, "A", 1}, {"d3", true, "C", 1}, {"d4", false, "", 0}};
  for (const auto& c : cases) {
    auto e = cache.Lookup(c.device);
    EXPECT_EQ(e.found, c.found) << c.device;
    EXPECT_EQ(e.tableId, c.table) << c.device;
    EXPECT_EQ(e.tableCount, c.count) << c.device;
  }
  // Rebuild replaces the whole mapping and merges nothing: d1 is gone afterwards, and d2 alone
  // remains.
  cache.Rebuild(MakeInstance({{"A", {"d2"}}}));
  EXPECT_FALSE(cache.Lookup("d1").found);
  EXPECT_EQ(cache.Tables(), (std::map<std::string, std::string>{{"d2", "A"}}));
  cache.Clear();
  EXPECT_TRUE(cache.Tables().empty());
}

TEST(DeviceTableCache, ALookupSeesTheOldOrTheNewMappingNeverAMixture) {
  DeviceTableCache cache;
  Instance one = MakeInstance({{"A", {"d1"}}, {"B", {"d1"}}});
  Instance two = MakeInstance({{"C", {"d1"}}});
  cache.Rebuild(one);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The cache starts with the first instance and i = 0 installs the second, so every pass really
    // changes the mapping.
    for (int i = 0; i < 2000; ++i) cache.Rebuild(i % 2 ? one : two);
    stop = true;
  });
  int mixtures = 0;
  while (!stop) {
    // Table id and count come from one Lookup, so they must belong to the same Rebuild. B with 1
    // or C with 2 would be a mixture.
    auto e = cache.Lookup("d1");
    bool old = e.tableId == "B" && e.tableCount == 2;
    bool fresh = e.tableId == "C" && e.tableCount == 1;
    if (!old && !fresh) ++mixtures;
  }
  writer.join();
  EXPECT_EQ(mixtures, 0);
}

TEST(CallError, WordsFailuresAsTheRpcLayerDoes) {
  EXPECT_EQ(StatusError(grpc::StatusCode::UNAVAILABLE, "down").Text(), "rpc error: code = Unavailable desc = down");
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // Once the context is cancelled, its own wording replaces the status message: "Cancelled" goes
  // in and "context canceled" comes out.
  EXPECT_EQ(CallError(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), cancelled, nullptr).Text(),
            "rpc error: code = Canceled desc = context canceled");
  // A negative timeout makes the context expired from the start, so the test needs no waiting.
  auto [expired, release] = WithTimeout(Background(), Duration(-1));
  EXPECT_EQ(CallError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), expired, nullptr).Text(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  release();
  // The background context has not ended, so the status message "x" passes through unchanged.
  EXPECT_EQ(CallError(grpc::Status(grpc::StatusCode::INTERNAL, "x"), Background(), nullptr).Text(),
            "rpc error: code = Internal desc = x");
}

}  // namespace
}  // namespace morvanta::runtime
