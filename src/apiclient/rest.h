// REST (HTTP/JSON) clients of a platform service found through the registry, with the
// same node filter and weighted rotation as the gRPC connections.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/config.h"
#include "apiclient/discovery.h"
#include "apiclient/metadata.h"
#include "apiclient/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace morvanta::apiclient {

struct RestRequest {
  std::string method;
  std::string url;   // filled once a node is picked
  std::string path;  // path with query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compared without case), empty when absent.
  std::string Header(std::string_view name) const;
  // Replaces every value of the header.
  void SetHeader(const std::string& name, const std::string& value);
};

struct RestResponse {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Sends a request; middleware wrap it.
using RestHandler = std::function<Error(const Context& ctx, RestRequest& req, RestResponse* resp)>;
using RestMiddleware = std::function<RestHandler(RestHandler next)>;

class RestClient {
 public:
  RestClient(std::string service, std::shared_ptr<const Registry> registry, std::vector<RestMiddleware> middleware,
             Config cfg);
  ~RestClient();

  // Sends `body` (JSON text) with "Content-Type: application/json" to a node of the
  // service. A 2xx answer's body goes to `reply` (untouched when empty); any other status
  // is an error built by ParseBody from the body.
  Error Invoke(const Context& ctx, const std::string& method, const std::string& pathWithQuery, const std::string& body,
               std::string* reply);

  // Ends the registry watch.
  Error Stop();

 private:
  friend Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string&, std::shared_ptr<const Registry>,
                                                            const std::vector<RestMiddleware>&, const Config&);
  Error Start();
  Error Send(const Context& ctx, RestRequest& req, RestResponse* resp);

  const std::string service_;
  const std::shared_ptr<const Registry> registry_;
  const std::vector<RestMiddleware> middleware_;
  const Config cfg_;
  const std::map<std::string, std::string> wanted_;
  const Duration timeout_;
  std::unique_ptr<Resolver> resolver_;
  WeightedRotation rotation_;
};

Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service, std::shared_ptr<const Registry> registry,
                                                   const std::vector<RestMiddleware>& middleware, const Config& cfg);

// One plain HTTP exchange over libcurl (no discovery), limited by `ctx` and `timeout`.
Error HttpDo(const Context& ctx, const RestRequest& req, Duration timeout, RestResponse* resp);

}  // namespace morvanta::apiclient
