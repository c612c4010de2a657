// How the driver reaches the platform's data interfaces: one call, the data-interface
// proxy of the API client. Tests give canned answers through their own implementation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/proxy_result.h"
#include "base/context.h"
#include "base/result.h"
#include "json/value.h"

namespace morvanta::apiclient {
class Client;
}

namespace morvanta::dataservice {

class DataInterfaceCaller {
 public:
  virtual ~DataInterfaceCaller() = default;

  // Runs data interface `key` in project `projectId` with the request object `data`
  // (absent: nullopt, which the platform client refuses).
  virtual Result<apiclient::ProxyResult> DataInterfaceProxy(const Context& ctx, const std::string& projectId,
                                                            const std::string& key,
                                                            const std::optional<json::Map>& data) = 0;

  // The same without waiting: `done` gets the outcome once, possibly on another thread.
  // By default the waiting call runs and answers at once.
  using Done = std::function<void(Result<apiclient::ProxyResult>)>;
  virtual void DataInterfaceProxyAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                                       const std::optional<json::Map>& data, Done done) {
    done(DataInterfaceProxy(ctx, projectId, key, data));
  }

  // The same with the request also given encoded (`text`, the JSON text of `data`), for a
  // request sent every period: by default `data` is sent as above.
  virtual void DataInterfaceProxyTextAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                                           const json::Map& data, const std::string& /*text*/, Done done) {
    DataInterfaceProxyAsync(ctx, projectId, key, data, std::move(done));
  }
};

// The caller over the platform API client.
std::shared_ptr<DataInterfaceCaller> NewApiCaller(std::shared_ptr<apiclient::Client> client);

}  // namespace morvanta::dataservice
