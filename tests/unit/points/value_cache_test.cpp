// The previous-value cache against a plain map of whole keys.
#include "runtime/value_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace morvanta::runtime {
namespace {

// Names that make the same key from different parts ("a__b" + "c" and "a" + "b__c"), and
// underscores next to the separators.
const char* const kNames[] = {"t",   "d",   "a", "x__y",          "x",    "y",      "_", "__", "_a", "a_",
                              "a__", "__a", "",  "device_100001", "温度", "b__c__d"};

std::string Pick(std::mt19937_64& rng) { return kNames[rng() % std::size(kNames)]; }

std::string WholeKey(const std::string& table, const std::string& device, const std::string& tag) {
  return table + "__" + device + "__" + tag;
}

bool SameSlot(const ValueCache::Slot& a, const ValueCache::Slot& b) { return a.hash == b.hash && a.shard == b.shard; }

TEST(ValueCacheTest, DeviceKeysMakeTheWholeKeyAndItsSlot) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 5000; ++i) {
    const std::string table = Pick(rng), device = Pick(rng);
    ValueCache::DeviceKeys keys(table, device);
    for (int j = 0; j < 4; ++j) {
      const std::string tag = Pick(rng);
      ValueCache::Slot slot;
      const std::string key(keys.Key(tag, &slot));
      ASSERT_EQ(key, WholeKey(table, device, tag));
      EXPECT_TRUE(SameSlot(slot, ValueCache::SlotOf(key))) << key;
    }
  }
}

// Random loads and stores through every entry point, checked against a map of whole keys.
TEST(ValueCacheTest, AgreesWithAMapOfWholeKeys) {
  std::mt19937_64 rng(2);
  ValueCache cache;
  std::unordered_map<std::string, double> want;
  for (int i = 0; i < 200000; ++i) {
    const std::string table = Pick(rng), device = i % 3 ? "dev" + std::to_string(rng() % 3000) : Pick(rng);
    const std::string tag = Pick(rng);
    const std::string key = WholeKey(table, device, tag);
    const double value = static_cast<double>(rng() % 100000) / 100.0;
    auto it = want.find(key);
    const std::optional<double> expected = it == want.end() ? std::nullopt : std::optional<double>(it->second);
    switch (rng() % 3) {
      case 0: {  // a point's path: slot from the device's keys, load, then store through the slot
        ValueCache::DeviceKeys keys(table, device);
        ValueCache::Slot slot;
        const std::string_view k = keys.Key(tag, &slot);
        ASSERT_EQ(cache.Load(slot, k), expected) << key;
        if (rng() % 2) {
          cache.Store(slot, k, value);
          want[key] = value;
        }
        break;
      }
      case 1:
        ASSERT_EQ(cache.Load(key), expected) << key;
        break;
      default:
        cache.Store(key, value);
        want[key] = value;
    }
  }
  for (const auto& [key, value] : want) ASSERT_EQ(cache.Load(key), value) << key;
}

// A device with many tags: the keys past its group's part of the index go to places of their
// own, and every one is found again as the shard grows.
TEST(ValueCacheTest, ManyTagsOfOneDevice) {
  ValueCache cache;
  std::unordered_map<std::string, double> want;
  for (int i = 0; i < 5000; ++i) {
    ValueCache::DeviceKeys keys("t", i % 2 ? "big" : "dev" + std::to_string(i));
    ValueCache::Slot slot;
    const std::string tag = "tag" + std::to_string(i);
    const std::string_view key = keys.Key(tag, &slot);
    ASSERT_FALSE(cache.Load(slot, key)) << key;
    cache.Store(slot, key, i);
    want[std::string(key)] = i;
  }
  for (const auto& [key, value] : want) ASSERT_EQ(cache.Load(key), value) << key;
  EXPECT_FALSE(cache.Load("t__big__tag0"));
  EXPECT_FALSE(cache.Load("t__big__tag5000"));
}

// Values come back bit for bit, including the ones a comparison would confuse.
TEST(ValueCacheTest, KeepsValuesExactly) {
  ValueCache cache;
  const double values[] = {0.0, -0.0, 5e-324, -1.7976931348623157e308, 0.1 + 0.2, 1e21};
  for (size_t i = 0; i < std::size(values); ++i) cache.Store("t__d__" + std::to_string(i), values[i]);
  for (size_t i = 0; i < std::size(values); ++i) {
    std::optional<double> got = cache.Load("t__d__" + std::to_string(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::memcmp(&*got, &values[i], sizeof(double)), 0) << i;
  }
  EXPECT_FALSE(cache.Load("t__d__9"));
}

// Threads storing and loading the same and their own keys while the shards grow: every load
// sees a value some thread stored for that key.
TEST(ValueCacheTest, ConcurrentLoadsAndStores) {
  ValueCache cache;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kRounds; ++i) {
        ValueCache::DeviceKeys keys("t", "dev" + std::to_string(i % 500));
        ValueCache::Slot slot;
        const std::string_view shared = keys.Key("shared", &slot);
        std::optional<double> v = cache.Load(slot, shared);
        if (v && (*v < 0 || *v >= kThreads)) ADD_FAILURE() << "foreign value " << *v;
        cache.Store(slot, shared, t);
        const std::string own = "t__own" + std::to_string(t) + "__" + std::to_string(i);
        cache.Store(own, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(cache.Load("t__own" + std::to_string(t) + "__" + std::to_string(i)), i);
    }
  }
  for (int d = 0; d < 500; ++d) {
    std::optional<double> v = cache.Load("t__dev" + std::to_string(d) + "__shared");
    ASSERT_TRUE(v);
    EXPECT_GE(*v, 0);
    EXPECT_LT(*v, kThreads);
  }
}

}  // namespace
}  // namespace morvanta::runtime
