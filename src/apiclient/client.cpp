/*
 * Builds the API client and runs data-interface calls through it. NewClient completes the
 * configuration from the configuration centre, makes the token client, the credential that draws
 * on it and the sub-clients that share that credential, and then connects the algorithm
 * sub-client. The proxy calls check their input, obtain a stub from DataServiceClient and turn the
 * answer into a ProxyResult through ProxyOutcome. On the way down the token client is closed
 * before the sub-clients, since a fetch in flight uses their connections.
 */
#include "apiclient/client.h"

#include <unistd.h>

#include "apiclient/errs.h"
#include "apiclient/metadata.h"
#include "base/format.h"
#include "config/store.h"
#include "config/value.h"
#include "dataService/ds.pb.h"
#include "etcd/client.h"
#include "json/base64.h"
#include "json/json.h"
#include "log/log.h"
#include "rpc/tls.h"

extern char** environ;

namespace morvanta::apiclient {

namespace {

// Lowers the keys at every depth, inside lists too, and leaves the values as they are:
// {"App":{"Name":"X"}} becomes {"app":{"name":"X"}}. Keys that differ only in case fall together,
// and the last in the map's order stays.
json::Value LowerKeys(const json::Value& v) {
  if (v.is_map()) {
    json::Map out;
    for (const auto& [k, e] : v.as_map()) out[config::Lower(k)] = LowerKeys(e);
    return out;
  }
  if (v.is_list()) {
    json::List out;
    for (const auto& e : v.as_list()) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

class EtcdKvStore : public KvStore {
 public:
  explicit EtcdKvStore(std::shared_ptr<etcd::Client> c) : c_(std::move(c)) {}

  Result<std::vector<KeyValue>> GetPrefix(const Context& ctx, const std::string& prefix) override {
    auto r = c_->Get(ctx, prefix, true);
    if (!r.ok()) return r.error();
    std::vector<KeyValue> out;
    out.reserve(r->kvs.size());
    for (auto& kv : r->kvs) out.push_back(KeyValue{std::move(kv.key), std::move(kv.value)});
    return out;
  }

  Result<std::unique_ptr<WatchHandle>> WatchPrefix(const Context& ctx, const std::string& prefix,
                                                   std::function<void()> onChange) override {
    // The event itself is dropped: onChange learns only that something happened under the prefix
    // and has to read again to see what.
    auto task = c_->Watch(ctx, prefix, 0, [onChange](const etcd::WatchResponse&) { onChange(); });
    if (!task.ok()) return task.error();
    // Ties the watch to the handle's lifetime: destroying the handle stops the task.
    struct Handle : WatchHandle {
      std::unique_ptr<etcd::Task> task;
      ~Handle() override {
        if (task) task->Stop();
      }
    };
    auto h = std::make_unique<Handle>();
    h->task = std::move(*task);
    return std::unique_ptr<WatchHandle>(std::move(h));
  }

 private:
  std::shared_ptr<etcd::Client> c_;
};

}  // namespace

std::shared_ptr<KvStore> EtcdKv(std::shared_ptr<etcd::Client> etcd) {
  return std::make_shared<EtcdKvStore>(std::move(etcd));
}

std::string ProxyResultJson(const ProxyResult& r) {
  // Empty headers or an empty body become null, not "". Other bytes go as Base64 text, so the body
  // "ok" is written as "b2s=".
  json::Map m;
  m["code"] = static_cast<double>(r.Code);
  m["headers"] = r.Headers.empty() ? json::Value(nullptr) : json::Value(json::Base64Encode(r.Headers));
  m["body"] = r.Body.empty() ? json::Value(nullptr) : json::Value(json::Base64Encode(r.Body));
  // Members in declaration order: code, headers, body.
  return "{\"code\":" + json::Encode(m["code"]) + ",\"headers\":" + json::Encode(m["headers"]) +
         ",\"body\":" + json::Encode(m["body"]) + "}";
}

struct ClientBuilder {
  // std::make_shared cannot reach the private constructor, so this friend creates the object with
  // new.
  static std::shared_ptr<Client> Make() { return std::shared_ptr<Client>(new Client()); }
};

Client::~Client() {
  // A token fetch in flight uses the sub-clients, which go before the token client.
  if (AuthClient) AuthClient->Close();
}

void Client::close() {
  // The token fetch first: it may wait for a sub-client's connection.
  if (AuthClient) AuthClient->Close();
  SubClient* order[] = {SpmClient.get(),    CoreClient.get(),        FlowClient.get(),       WarningClient.get(),
                        DriverClient.get(), DataServiceClient.get(), FlowEngineClient.get(), ReportClient.get(),
                        LiveClient.get(),   AlgorithmClient.get()};
  // Closing leaves the objects in place, so the pointers held between them stay valid until the
  // client is destroyed. The null check allows closing a client that is not fully built.
  for (SubClient* s : order) {
    if (s) s->Close();
  }
}

Result<std::pair<std::shared_ptr<Client>, CloseFn>> NewClient(std::shared_ptr<etcd::Client> etcd, const Config& cfg,
                                                              const NewClientOptions& opts) {
  return NewClient(EtcdKv(std::move(etcd)), cfg, opts);
}

Result<std::pair<std::shared_ptr<Client>, CloseFn>> NewClient(std::shared_ptr<KvStore> kv, const Config& cfg,
                                                              const NewClientOptions& opts) {
  Config c = cfg;
  if (c.EtcdConfig.empty()) c.EtcdConfig = kDefaultEtcdConfig;

  // The configuration reader lives only for the steps below; nothing watches the centre.
  {
    auto data = LoadConfigCentre(*kv, c.EtcdConfig, opts.environ ? *opts.environ : ProcessEnviron());
    if (!data.ok()) return Errorf("加载配置中心错误, %w", data.error());
    json::Value lowered = LowerKeys(json::Value(std::move(*data)));
    config::Store& store = opts.store ? *opts.store : config::Default();
    // With no store given this changes the process-wide one, and the merged settings stay there
    // even if a later step fails.
    store.MergeFileSettings(config::FromJson(lowered).as_map());

    auto section = store.Get("App.API");
    if (section && section->is_map() && !section->as_map().empty()) {
      json::Value sec = config::ToJson(*section);
      // The caller's configuration becomes a map so that the section can fill its empty entries;
      // values the caller set win.
      json::Map m = ConfigToMap(c);
      MergeFillOnly(m, sec.as_map());
      auto merged = ConfigFromMap(m);
      if (!merged.ok()) return Errorf("复制结构配置错误, %w", merged.error());
      c = std::move(*merged);
    }
  }
  // Defaulted after the merge: set earlier, 120 would look like the caller's own value and hide
  // the centre's.
  if (c.Timeout == 0) c.Timeout = 120;
  if (c.TLS.Enabled()) {
    // Faulty TLS settings end the construction here rather than fail every call later.
    grpc::ChannelArguments args;
    // The credentials are built only to see whether they can be, and are dropped with the end of
    // this statement.
    if (auto creds = rpc::ChannelCredentials(c.TLS, "api.tls", &args); !creds.ok()) return creds.error();
    if (std::string w = c.TLS.InsecureWarning("api.tls"); !w.empty()) log::Warnf("%s", w);
  }

  auto client = ClientBuilder::Make();
  client->config_ = c;
  client->registry_ = std::make_shared<const Registry>(kv, kRegistryNamespace);
  client->AuthClient = std::make_unique<apiclient::AuthClient>(c);
  // The credential captures this bare pointer, not the client. The client owns the credential, so
  // a shared_ptr to the client inside it would form a cycle and neither would be freed.
  apiclient::AuthClient* auth = client->AuthClient.get();
  client->credential_ = std::make_shared<CustomCredential>([auth] { return auth; });
  // Makes a fresh set for each sub-client, with the same registry and credential in it, so one
  // cached token serves them all.
  auto deps = [&] {
    return SubClientDeps{c, client->registry_, DialOptions{client->credential_}, {client->credential_->HttpToken()}};
  };
  client->SpmClient = std::make_unique<apiclient::SpmClient>(deps());
  client->CoreClient = std::make_unique<apiclient::CoreClient>(deps());
  client->FlowClient = std::make_unique<apiclient::FlowClient>(deps());
  client->WarningClient = std::make_unique<apiclient::WarningClient>(deps());
  client->DriverClient = std::make_unique<apiclient::DriverClient>(deps());
  client->DataServiceClient = std::make_unique<apiclient::DataServiceClient>(deps());
  client->FlowEngineClient = std::make_unique<apiclient::FlowEngineClient>(deps());
  client->ReportClient = std::make_unique<apiclient::ReportClient>(deps());
  client->LiveClient = std::make_unique<apiclient::LiveClient>(deps());
  // Needs both sub-clients to exist, and has to come before the algorithm sub-client is connected
  // below: a call that wants a token makes AuthClient use these two pointers.
  client->AuthClient->SetClients(client->SpmClient.get(), client->CoreClient.get());
  client->AlgorithmClient = std::make_unique<apiclient::AlgorithmClient>(deps());
  if (auto rest = client->AlgorithmClient->GetRestClient(); !rest.ok()) {
    client->close();
    return rest.error();
  }
  if (auto stub = client->AlgorithmClient->GetAlgorithmServiceClient(); !stub.ok()) {
    client->close();
    return stub.error();
  }
  std::shared_ptr<Client> keep = client;
  // Holds the client too, so it lives until the returned pointer and every copy of closeFn are
  // gone.
  CloseFn closeFn = [keep] { keep->close(); };
  return std::make_pair(client, closeFn);
}

namespace {

// The answer of the proxy call, or its failure, as the callers see it.
Result<ProxyResult> ProxyOutcome(const Error& callErr, dataService::ProxyResponse& resp) {
  if (callErr) return errs::Msg(Sprintf("请求错误, %s", callErr.Text()));
  if (resp.status()) {
    ProxyResult r;
    r.Code = resp.http_code();
    // Headers and body are moved out, so the caller's resp is spent after this.
    r.Headers = std::move(*resp.mutable_headers());
    r.Body = std::move(*resp.mutable_result());
    return r;
  }
  // The call went through but the service refused it; its own code travels in the error beside the
  // text.
  return errs::Status400(resp.code(), Sprintf("响应不成功, %s, %s", resp.info(), resp.detail()));
}

}  // namespace

void Client::DataInterfaceProxyAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                                     const std::optional<json::Map>& data, ProxyDone done) {
  if (key.empty()) return done(errs::Msg("key为空"));
  if (!data) return done(errs::Msg("请求数据为空"));
  // Obtaining the stub and encoding the data run on the caller's thread; the call itself is what
  // does not wait.
  auto stub = DataServiceClient->GetDataServiceClient(ctx);
  if (!stub.ok()) return done(errs::Msg(Sprintf("获取客户端错误,%s", stub.error().Text())));
  auto body = json::Marshal(json::Value(*data));
  if (!body.ok()) return done(errs::Msg(Sprintf("序列化请求数据错误,%s", body.error().Text())));
  ProxyAsync(ctx, **stub, projectId, key, std::move(*body), std::move(done));
}

void Client::DataInterfaceProxyTextAsync(const Context& ctx, const std::string& projectId, const std::string& key,
                                         const std::string& body, ProxyDone done) {
  // The body is passed on unparsed, so a text that is not JSON goes unnoticed here.
  if (key.empty()) return done(errs::Msg("key为空"));
  auto stub = DataServiceClient->GetDataServiceClient(ctx);
  if (!stub.ok()) return done(errs::Msg(Sprintf("获取客户端错误,%s", stub.error().Text())));
  ProxyAsync(ctx, **stub, projectId, key, body, std::move(done));
}

void Client::ProxyAsync(const Context& ctx, const Stub& stub, const std::string& projectId, const std::string& key,
                        std::string body, ProxyDone done) {
  Context callCtx =
      NewOutgoingContext(ctx, Pairs({{"x-request-project", projectId.empty() ? std::string("default") : projectId}}));
  struct Call {
    dataService::Request req;
    dataService::ProxyResponse resp;
    ProxyDone done;
  };
  // Request, response and callback have to outlive this method, which does not wait for the
  // answer. The lambda below holds the shared Call and so keeps them alive; the client itself is
  // not captured.
  auto call = std::make_shared<Call>();
  call->req.set_key(key);
  call->req.set_data(std::move(body));
  call->done = std::move(done);
  stub.conn()->InvokeAsync(callCtx, stub.FullName("Proxy"), call->req, &call->resp, [call](Error err) {
    // Moved out first, so that whatever the callback captured is released when this lambda ends
    // and not with the last reference to the Call.
    ProxyDone fn = std::move(call->done);
    fn(ProxyOutcome(err, call->resp));
  });
}

Result<ProxyResult> Client::DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                               const std::optional<json::Map>& data) {
  // The checks come in the same order as in the asynchronous form, so both report the same error
  // when several things are wrong: an empty key with absent data gives "key为空".
  if (key.empty()) return errs::Msg("key为空");
  if (!data) return errs::Msg("请求数据为空");
  auto stub = DataServiceClient->GetDataServiceClient(ctx);
  if (!stub.ok()) return errs::Msg(Sprintf("获取客户端错误,%s", stub.error().Text()));
  auto body = json::Marshal(json::Value(*data));
  if (!body.ok()) return errs::Msg(Sprintf("序列化请求数据错误,%s", body.error().Text()));
  Context callCtx =
      NewOutgoingContext(ctx, Pairs({{"x-request-project", projectId.empty() ? std::string("default") : projectId}}));
  dataService::Request req;
  req.set_key(key);
  req.set_data(std::move(*body));
  dataService::ProxyResponse resp;
  Error err = (*stub)->Call(callCtx, "Proxy", req, &resp);
  return ProxyOutcome(err, resp);
}

}  // namespace morvanta::apiclient
