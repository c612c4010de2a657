// morvanta-tool call: runs one data interface through the platform API client, built from
// the configuration file exactly as the driver builds it.
#include <cstdio>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/format.h"
#include "cmd/morvanta-tool/subcommand.h"
#include "config/file.h"
#include "config/store.h"
#include "config/tls.h"
#include "config/value.h"
#include "etcd/client.h"
#include "json/json.h"

namespace morvanta::tool {
namespace {

// Returns the exit status as well as printing, so a caller reports and stops with one `return
// Fail(...)`.
int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The `etcd` section: endpoints, dialTimeout (seconds), username, password, tls; names matched
// without regard to case, values not converted.
Result<etcd::Config> EtcdSettings(const config::Value& section) {
  etcd::Config c;
  // A missing or non-map section yields default settings, not an error; Call checks for endpoints
  // itself.
  if (!section.is_map()) return c;
  for (const auto& [key, v] : section.as_map()) {
    // Both `dialTimeout` and `DIALTIMEOUT` reach the "dialtimeout" branch; a key that matches no
    // branch is ignored.
    std::string k = config::Lower(key);
    // A null entry counts as absent and leaves the default in place, whatever its key.
    if (v.is_null()) continue;
    if (k == "endpoints") {
      if (!v.is_list())
        return Error::New(Sprintf("'endpoints': source data must be an array or slice, got %s", v.KindName()));
      for (const auto& e : v.as_list()) {
        if (!e.is_string()) return Error::New(Sprintf("'endpoints[0]' expected type 'string', got %s", e.KindName()));
        c.endpoints.push_back(e.as_string());
      }
    } else if (k == "dialtimeout") {
      // A quoted number such as "5" is refused here, not converted.
      if (v.kind() != config::Value::Kind::Int) {
        return Error::New(Sprintf("'dialTimeout' expected type 'int64', got %s", v.KindName()));
      }
      c.dial_timeout_seconds = v.as_int();
    } else if (k == "tls") {
      if (Error e = config::DecodeTLS(v, "etcd.tls", &c.tls, config::DecodeOptions{.weak = false})) return e;
    } else if (k == "username" || k == "password") {
      if (!v.is_string()) return Error::New(Sprintf("'%s' expected type 'string', got %s", key, v.KindName()));
      (k == "username" ? c.username : c.password) = v.as_string();
    }
  }
  return c;
}

// Loads the configuration, connects to etcd, builds the API client on that connection and makes
// one call. Gives 0 on success, 1 on a failure and 2 on wrong usage. Once the etcd client exists,
// every way out has to close it.
int Call(const std::vector<std::string>& args) {
  std::string dir = "./etc/";
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--config" || args[i] == "-config") && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i].rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=", so `--config=/tmp/x` gives `/tmp/x`.
      dir = args[i].substr(9);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty() || rest.size() > 2) {
    std::fprintf(stderr, "usage: morvanta-tool call [--config DIR] KEY [DATA]\n");
    return 2;
  }
  const std::string key = rest[0];
  const std::string dataText = rest.size() > 1 ? rest[1] : "{}";

  config::Store& store = config::Default();
  store.AutomaticEnv();
  auto file = config::ReadConfigFile(dir, "config");
  if (!file.ok()) return Fail(file.error().Text());
  store.SetFileSettings(*file);

  auto etcdCfg = EtcdSettings(store.Get("etcd").value_or(config::Value()));
  if (!etcdCfg.ok()) return Fail(Sprintf("etcd配置错误,%v", etcdCfg.error()));
  if (etcdCfg->endpoints.empty()) return Fail("创建etcd客户端错误,etcdclient: no available endpoints");
  auto etcdClient = etcd::NewClient(*etcdCfg);
  if (!etcdClient.ok()) return Fail(Sprintf("创建etcd客户端错误,%v", etcdClient.error()));

  json::Map apiMap;
  // An `api` setting that is missing or not a map leaves apiMap empty, and ConfigFromMap decides
  // whether that will do.
  if (auto api = store.Get("api"); api && api->is_map()) apiMap = config::ToJson(*api).as_map();
  auto apiCfg = apiclient::ConfigFromMap(apiMap);
  if (!apiCfg.ok()) {
    (*etcdClient)->Close();
    return Fail(Sprintf("api配置错误,%v", apiCfg.error()));
  }
  auto client = apiclient::NewClient(*etcdClient, *apiCfg);
  if (!client.ok()) {
    (*etcdClient)->Close();
    return Fail(Sprintf("创建api客户端错误,%v", client.error()));
  }

  // From here on a failure sets status instead of returning, so the closing steps at the end run
  // on every path.
  int status = 0;
  auto data = json::Parse(dataText);
  // Two cases fail here: text that does not parse reports the parser's error, while valid JSON
  // such as `[1]` reports "not an object".
  if (!data.ok() || !data->is_map()) {
    status =
        Fail(Sprintf("DATA must be a JSON object: %s", data.ok() ? std::string("not an object") : data.error().Text()));
  } else {
    std::string project;
    // A project that is missing or not a string is passed on as an empty string.
    if (auto p = store.Get("project"); p && p->is_string()) project = p->as_string();
    auto r = client->first->DataInterfaceProxy(Background(), project, key, data->as_map());
    if (!r.ok()) {
      status = Fail(r.error().Text());
    } else {
      std::printf("%s\n", apiclient::ProxyResultJson(*r).c_str());
    }
  }
  // Released in reverse order of creation: the callable returned with the API client runs first,
  // then the etcd client beneath it is closed.
  client->second();
  (*etcdClient)->Close();
  return status;
}

}  // namespace

MORVANTA_TOOL_SUBCOMMAND("call",
                         "call [--config DIR] KEY [DATA]  runs a data interface through the platform API client", Call);

}  // namespace morvanta::tool
