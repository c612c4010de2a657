// Documents of the path query benchmarks, built deterministically so that other
// implementations can be measured on identical input.

#include <string>

namespace bench {

// About 1 KiB: a response envelope with the wanted member three levels down, after siblings.
inline const std::string& MemberDoc() {
  static const std::string doc = [] {
    std::string d = R"({"code":0,"message":"ok","traceId":"7f3e2a1b9c8d4e5f","page":{"index":1,)"
                    R"("size":50,"total":1234},"response":{"server":"edge-03","region":"eu-west",)"
                    R"("tags":["alpha","beta","gamma","delta"],"meta":{"a":1,"b":2,"c":[1,2,3]},)"
                    R"("device":{"id":"dev-000123","name":"boiler \"north\"","model":"BX-900",)"
                    R"("firmware":"4.2.1","location":{"site":"plant-7","floor":3,"room":"B12"},)"
                    R"("limits":{"min":-20.5,"max":120.25,"unit":"C"},"history":[18.5,19.0,19.5,)"
                    R"(20.0,20.5,21.0],"status":{"online":true,"since":1700000000000,"errors":[],)"
                    R"("temperature":21.75,"pressure":1.013,"humidity":45}}},"extra":{)";
    int k = 0;
    while (d.size() < 1000) {
      d += "\"pad" + std::to_string(k++) + "\":\"xxxxxxxxxxxxxxxx\",";
    }
    d += "\"end\":true}}";
    return d;
  }();
  return doc;
}

// {"list":[{"id":"d0","v":0,"name":"device 0","on":true},...]} with 1,000 elements.
inline const std::string& ListDoc() {
  static const std::string doc = [] {
    std::string d = "{\"list\":[";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) d += ',';
      d += "{\"id\":\"d" + std::to_string(i) + "\",\"v\":" + std::to_string(i) +
           ",\"name\":\"device " + std::to_string(i) + "\",\"on\":" + (i % 2 ? "true" : "false") +
           "}";
    }
    d += "]}";
    return d;
  }();
  return doc;
}

}  // namespace bench
