/*
 * Adapts the platform API client to the DataInterfaceCaller interface. Each call goes straight on
 * to the shared client, and its result or callback comes from there.
 */
#include "dataservice/caller.h"

#include <utility>

#include "apiclient/client.h"

namespace morvanta::dataservice {

namespace {

class ApiCaller : public DataInterfaceCaller {
 public:
  explicit ApiCaller(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<apiclient::ProxyResult> DataInterfaceProxy(const Context& ctx, const std::string& projectId,
                                                    const std::string& key,
                                                    const std::optional<json::Map>& data) override {
    return client_->DataInterfaceProxy(ctx, projectId, key, data);
  }
  // Overrides the base version, which would run the waiting call on the caller's thread.
  void DataInterfaceProxyAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                               const std::optional<json::Map>& data, Done done) override {
    client_->DataInterfaceProxyAsync(ctx, projectId, key, data, std::move(done));
  }
  // The request map is ignored and `text` is sent in its place, so the two must describe the same
  // request.
  void DataInterfaceProxyTextAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                                   const json::Map&, const std::string& text, Done done) override {
    client_->DataInterfaceProxyTextAsync(ctx, projectId, key, text, std::move(done));
  }

 private:
  // Shared ownership keeps the client alive for as long as this caller exists.
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace

std::shared_ptr<DataInterfaceCaller> NewApiCaller(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<ApiCaller>(std::move(client));
}

}  // namespace morvanta::dataservice
