// The path query benchmark matrix: documents from 20 bytes to 100 KiB, built deterministically
// with varied key names and value kinds, and the paths timed on each. bench_values times every
// case as BM_Path/<name>; `bench_values --path-cases` prints them as JSON lines
// ({"name","path","json"}) so that other implementations are timed on identical input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct PathCase {
  std::string name;
  std::string path;
  const std::string* doc;
};

namespace detail {

// A small deterministic generator (splitmix64).
class Gen {
 public:
  explicit Gen(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

  // A key such as "inletTemp", "fw_rev" or "p3": one to three syllables, mixed separators.
  std::string Key() {
    static const char* const kParts[] = {"temp",  "hum",   "volt", "amp",  "flow",  "level",  "rpm",
                                         "state", "mode",  "fw",   "rev",  "inlet", "outlet", "set",
                                         "point", "alarm", "err",  "code", "sig",   "batt",   "load",
                                         "pres",  "dev",   "sn",   "zone", "rate",  "max",    "min"};
    std::string k = kParts[Below(sizeof kParts / sizeof *kParts)];
    const size_t more = Below(3);
    for (size_t i = 0; i < more; ++i) {
      std::string p = kParts[Below(sizeof kParts / sizeof *kParts)];
      switch (Below(3)) {
        case 0:
          p[0] = static_cast<char>(p[0] - 'a' + 'A');
          break;
        case 1:
          p = "_" + p;
          break;
        default:
          p = std::to_string(Below(10));
          break;
      }
      k += p;
    }
    return k;
  }

  // A scalar or a small array of some kind.
  std::string Scalar() {
    switch (Below(9)) {
      case 0:
        return std::to_string(Below(100000));
      case 1:
        return "-" + std::to_string(Below(1000)) + "." + std::to_string(Below(100));
      case 2:
        return std::to_string(Below(100)) + "." + std::to_string(Below(1000000));
      case 3:
        return Below(2) ? "true" : "false";
      case 4:
        return "null";
      case 5:
        return "\"" + Key() + "-" + std::to_string(Below(10000)) + "\"";
      case 6:
        return "\"say \\\"" + Key() + "\\\" \\u00b0C\"";
      case 7:
        return "1.7e" + std::to_string(Below(20));
      default:
        return "[" + std::to_string(Below(50)) + "," + std::to_string(Below(50)) + "]";
    }
  }

  // An object of `members` members, nesting objects up to `depth` levels further.
  std::string Object(size_t members, int depth) {
    std::string o = "{";
    for (size_t i = 0; i < members; ++i) {
      if (i > 0) o += ',';
      o += "\"" + Key() + std::to_string(i) + "\":";
      o += depth > 0 && Below(4) == 0 ? Object(2 + Below(4), depth - 1) : Scalar();
    }
    return o + "}";
  }

 private:
  uint64_t s_;
};

inline std::string Pad(Gen& g, size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s += ',';
    s += "\"x" + g.Key() + std::to_string(s.size()) + "\":" + g.Scalar();
  }
  return s;
}

// A device's answer: {"code":0,"msg":"ok","data":{"sn":..,"ts":..,"values":{...}}} of about
// `bytes` bytes, with the readings "temp" (number), "state" (string) and "alarm" (bool) spread
// among generated ones.
inline std::string DeviceAnswer(uint64_t seed, size_t bytes) {
  Gen g(seed);
  std::string values;
  const std::string fixed[] = {"\"temp\":21.75", "\"state\":\"running\"", "\"alarm\":false"};
  size_t next = 0;
  const size_t target = bytes > 90 ? bytes - 90 : 10;
  while (values.size() < target || next < 3) {
    if (!values.empty()) values += ',';
    if (next < 3 && (g.Below(3) == 0 || values.size() + 40 > target)) {
      values += fixed[next++];
    } else {
      values += "\"" + g.Key() + std::to_string(values.size()) + "\":" + g.Scalar();
    }
  }
  return R"({"code":0,"msg":"ok","data":{"sn":"SN-)" + std::to_string(g.Below(1000000)) +
         R"(","ts":1700000000123,"values":{)" + values + "}}}";
}

// About 1 KiB: the member "target" first, in the middle or last among generated members.
inline std::string PlacedObject(uint64_t seed, int where) {
  Gen g(seed);
  const std::string before = where == 0 ? "" : Pad(g, where == 1 ? 480 : 960) + ",";
  const std::string after = where == 2 ? "" : "," + Pad(g, where == 1 ? 480 : 960);
  return "{" + before + R"("target":{"value":42.5,"unit":"kPa"})" + after + "}";
}

// About 0.8 KiB: a large sibling object (700 bytes, nested) before the wanted member.
inline std::string AfterBigSibling(uint64_t seed) {
  Gen g(seed);
  std::string big = g.Object(14, 2);
  while (big.size() < 700) big = big.substr(0, big.size() - 1) + "," + Pad(g, 60) + "}";
  return R"({"id":"dev-17","config":)" + big + R"(,"reading":{"value":17.25,"ok":true}})";
}

// `bytes` bytes of generated members, then the wanted one: {"...","tail":{"values":{"temp":..}}}.
inline std::string LargeObject(uint64_t seed, size_t bytes) {
  Gen g(seed);
  std::string d = "{";
  while (d.size() < bytes) {
    if (d.size() > 1) d += ',';
    d += "\"" + g.Key() + std::to_string(d.size()) + "\":" + g.Object(3 + g.Below(6), 1);
  }
  return d + R"(,"tail":{"values":{"temp":-3.5,"state":"idle"}}})";
}

// {"list":[{"id":"d0","v":0,"name":"device 0","on":false,...},...]} with `n` elements, each
// with a few generated members after the fixed ones.
inline std::string List(uint64_t seed, int n) {
  Gen g(seed);
  std::string d = "{\"list\":[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) d += ',';
    d += "{\"id\":\"d" + std::to_string(i) + "\",\"v\":" + std::to_string(i) + ",\"name\":\"device " +
         std::to_string(i) + "\",\"on\":" + (i % 2 ? "true" : "false");
    const size_t extra = g.Below(3);
    for (size_t k = 0; k < extra; ++k) d += ",\"" + g.Key() + "\":" + g.Scalar();
    d += "}";
  }
  return d + "]}";
}

// About 1 KiB: a response envelope with the wanted member three levels down, after siblings.
inline std::string Envelope() {
  std::string d = R"({"code":0,"message":"ok","traceId":"7f3e2a1b9c8d4e5f","page":{"index":1,)"
                  R"("size":50,"total":1234},"response":{"server":"edge-03","region":"eu-west",)"
                  R"("tags":["alpha","beta","gamma","delta"],"meta":{"a":1,"b":2,"c":[1,2,3]},)"
                  R"("device":{"id":"dev-000123","name":"boiler \"north\"","model":"BX-900",)"
                  R"("firmware":"4.2.1","location":{"site":"plant-7","floor":3,"room":"B12"},)"
                  R"("limits":{"min":-20.5,"max":120.25,"unit":"C"},"history":[18.5,19.0,19.5,)"
                  R"(20.0,20.5,21.0],"status":{"online":true,"since":1700000000000,"errors":[],)"
                  R"("temperature":21.75,"pressure":1.013,"humidity":45}}},"extra":{)";
  int k = 0;
  while (d.size() < 1000) d += "\"pad" + std::to_string(k++) + "\":\"xxxxxxxxxxxxxxxx\",";
  return d + "\"end\":true}}";
}

}  // namespace detail

inline const std::vector<PathCase>& PathCases() {
  static const std::vector<std::string> docs = {
      R"({"a":1,"b":{"c":2}})",                     // 0: 20 bytes
      R"({"on":true,"sn":"x-9","t":{"k":[1,2]}})",  // 1: tiny, other kinds
      detail::DeviceAnswer(11, 120),                // 2
      detail::DeviceAnswer(12, 250),                // 3
      detail::DeviceAnswer(13, 500),                // 4
      detail::PlacedObject(21, 0),                  // 5: member first
      detail::PlacedObject(22, 1),                  // 6: in the middle
      detail::PlacedObject(23, 2),                  // 7: last
      detail::AfterBigSibling(24),                  // 8
      detail::Envelope(),                           // 9
      detail::LargeObject(31, 4 << 10),             // 10
      detail::LargeObject(32, 16 << 10),            // 11
      detail::LargeObject(33, 100 << 10),           // 12
      detail::List(41, 1000),                       // 13
  };
  static const std::vector<PathCase> cases = {
      {"tiny_a", "a", &docs[0]},
      {"tiny_b.c", "b.c", &docs[0]},
      {"tiny_missing", "x", &docs[0]},
      {"tiny_bool", "on", &docs[1]},
      {"tiny_str", "sn", &docs[1]},
      {"tiny_t.k.1", "t.k.1", &docs[1]},
      {"dev120_num", "data.values.temp", &docs[2]},
      {"dev120_str", "data.values.state", &docs[2]},
      {"dev250_num", "data.values.temp", &docs[3]},
      {"dev250_bool", "data.values.alarm", &docs[3]},
      {"dev250_ts", "data.ts", &docs[3]},
      {"dev500_num", "data.values.temp", &docs[4]},
      {"dev500_str", "data.values.state", &docs[4]},
      {"dev500_missing", "data.values.nope", &docs[4]},
      {"obj1k_first", "target.value", &docs[5]},
      {"obj1k_middle", "target.value", &docs[6]},
      {"obj1k_last", "target.value", &docs[7]},
      {"obj1k_after_big", "reading.value", &docs[8]},
      {"obj1k_big_object", "config", &docs[8]},
      {"obj1k_deep", "response.device.status.temperature", &docs[9]},
      {"obj1k_wild", "response.dev*.status.temp?rature", &docs[9]},
      {"obj1k_index", "response.device.history.4", &docs[9]},
      {"obj4k_last", "tail.values.temp", &docs[10]},
      {"obj16k_last", "tail.values.state", &docs[11]},
      {"obj100k_last", "tail.values.temp", &docs[12]},
      {"obj100k_whole_tail", "tail", &docs[12]},
      {"list_count", "list.#", &docs[13]},
      {"list_map", "list.#.v", &docs[13]},
      {"list_query", "list.#(id==\"d900\").v", &docs[13]},
      {"list_query_num", "list.#(v>=990).name", &docs[13]},
      {"list_query_all", "list.#(v>990)#.id", &docs[13]},
      {"list_query_like", "list.#(name%\"device 99?\")#.v", &docs[13]},
      {"list_index", "list.999.name", &docs[13]},
      {"list_reverse", "list.#.v|@reverse|0", &docs[13]},
      {"list_keys", "list.500|@keys", &docs[13]},
      {"list_multipath", "{first:list.0.id,last:list.999.id,n:list.#}", &docs[13]},
  };
  return cases;
}

}  // namespace bench
