// The dashboard under etc/grafana queries only metrics that morvanta exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "json/json.h"
#include "metrics/metrics.h"
#include "support/files.h"

namespace morvanta::metrics {
namespace {

// Walks the whole tree, since panels can be nested at different depths. Only text under the key
// "expr" is collected; an "expr" of another type is still searched for nested ones.
void CollectExprs(const json::Value& v, std::vector<std::string>* out) {
  if (v.is_map()) {
    for (const auto& [key, child] : v.as_map()) {
      if (key == "expr" && child.is_string()) out->push_back(child.as_string());
      CollectExprs(child, out);
    }
  } else if (v.is_list()) {
    for (const auto& child : v.as_list()) CollectExprs(child, out);
  }
}

TEST(Dashboard, QueriesOnlyExportedMetrics) {
  // Without the variable the path is relative, so the test must then be started in the source
  // root.
  const char* src = std::getenv("MORVANTA_SOURCE_DIR");
  const std::string path = std::string(src ? src : ".") + "/etc/grafana/morvanta.json";
  auto doc = json::Parse(testsupport::ReadFile(path));
  ASSERT_TRUE(doc.ok()) << path << ": " << doc.error().Text();
  std::vector<std::string> exprs;
  CollectExprs(*doc, &exprs);
  // With no expressions the loop below would check nothing.
  ASSERT_FALSE(exprs.empty()) << path;

  std::set<std::string> exported;
  for (const std::string& name : Default().Names()) exported.insert(name);
  // A histogram's series are its name with _bucket, _sum and _count.
  const std::regex series(R"((morvanta|process)_[a-z_]+)");
  std::set<std::string> used;
  for (const std::string& e : exprs) {
    for (auto it = std::sregex_iterator(e.begin(), e.end(), series); it != std::sregex_iterator(); ++it) {
      std::string name = it->str();
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        // A suffix is cut only while the name is not exported as it stands, so a metric whose own
        // name ends in _count keeps it. For example, morvanta_data_interface_call_seconds_bucket
        // is reduced to morvanta_data_interface_call_seconds, the name the registry knows.
        if (!exported.count(name) && name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
          name.resize(name.size() - s.size());
      }
      used.insert(name);
      EXPECT_TRUE(exported.count(name)) << name << " in: " << e;
    }
  }
  // The main figures are all on it.
  for (const char* want :
       {"morvanta_points_written_total", "morvanta_points_failed_total", "morvanta_data_interface_call_seconds",
        "morvanta_offline_buffer_messages", "morvanta_driver_link_up", "morvanta_bus_connected"}) {
    EXPECT_TRUE(used.count(want)) << want << " is not on the dashboard";
  }
}

}  // namespace
}  // namespace morvanta::metrics
