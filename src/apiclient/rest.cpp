/*
 * Sends JSON requests to a service whose address is looked up at call time, and holds the libcurl
 * exchange beneath that. Invoke builds the request and passes it through the middleware chain to
 * Send, which picks a matching node, completes the URL and calls HttpDo. The status then decides
 * between a reply and an error. The resolver made by Start supplies the nodes, so Start must come
 * before the first call; CreateRestConn sees to that.
 */
#include "apiclient/rest.h"

#include <curl/curl.h>

#include <cctype>

#include "apiclient/errs.h"
#include "base/format.h"
#include "log/log.h"

namespace morvanta::apiclient {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative char values, which bytes above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Held as a function-local static in HttpDo, so libcurl's global setup runs once, before the first
// handle, even when several threads make their first call together.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl may deliver the body in many pieces, hence the append. Returning any count other than
// the one received would make it abort the transfer.
size_t WriteBody(char* ptr, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * n);
  return size * n;
}

struct HeaderSink {
  std::string contentType;
};

// Called once per header line, which is not null-terminated, so the length must come from size *
// n. "Content-Type: application/json\r\n" is stored as "application/json"; if the header comes
// again, the last one wins.
size_t ReadHeader(char* ptr, size_t size, size_t n, void* userdata) {
  std::string_view line(ptr, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && SameName(line.substr(0, colon), "content-type")) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    static_cast<HeaderSink*>(userdata)->contentType = std::string(v);
  }
  return size * n;
}

// A non-zero result makes libcurl abort the transfer, which is how cancelling the context ends a
// request already under way.
int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(clientp)->Done() ? 1 : 0;
}

}  // namespace

std::string RestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

// Old values are erased whatever their case, so setting "Content-Type" also removes "content-type"
// and a single line is sent.
void RestRequest::SetHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(name, value);
}

// Blocks until the exchange ends. `resp` is written only on success, and any HTTP status counts as
// success here: judging it is left to the caller.
Error HttpDo(const Context& ctx, const RestRequest& req, Duration timeout, RestResponse* resp) {
  static CurlGlobal global;
  CURL* curl = curl_easy_init();
  if (!curl) return Error::New("curl: cannot create a handle");
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // A header with no value tells libcurl to leave it out, so larger bodies go at once instead of
  // waiting for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  HeaderSink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto limit = timeout;
  // The nearer limit wins: with a 60 s timeout and a deadline 1.5 s away, ms becomes 1500.
  if (auto d = ctx.Deadline()) limit = std::min(limit, std::chrono::duration_cast<Duration>(*d - Clock::now()));
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  // Zero would mean no timeout at all to libcurl, so a deadline that has just passed or is under a
  // millisecond away becomes 1 ms.
  if (ms < 1) ms = 1;
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this buffer, so req.body must stay unchanged until the transfer ends.
  // The explicit size lets it hold null bytes. This option implies POST; CURLOPT_CUSTOMREQUEST
  // above supplies the actual method.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a multithreaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Progress is called only while this option is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // A cancelled context reports its own error. A libcurl timeout is wrapped around
    // DeadlineExceeded instead, whichever of the two limits set it.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Error::Wrap(Sprintf("%s %q: %s", req.method, req.url, why), DeadlineExceeded());
    return Error::New(Sprintf("%s %q: %s", req.method, req.url, why));
  }
  resp->status = static_cast<int>(status);
  resp->contentType = std::move(sink.contentType);
  resp->body = std::move(body);
  return {};
}

// wanted_ and timeout_ are computed from cfg_, so cfg_ must stay declared before them in the
// class.
RestClient::RestClient(std::string service, std::shared_ptr<const Registry> registry,
                       std::vector<RestMiddleware> middleware, Config cfg)
    : service_(std::move(service)),
      registry_(std::move(registry)),
      middleware_(std::move(middleware)),
      cfg_(std::move(cfg)),
      wanted_(WantedMetadata(cfg_, service_)),
      timeout_(CallTimeout(cfg_.Timeout, 60)) {}

RestClient::~RestClient() { Stop(); }

Error RestClient::Start() {
  resolver_ = std::make_unique<Resolver>(registry_, service_, ConnKind::Rest, cfg_.Debug);
  // REST clients do not wait for the watch: until the first list arrives no node is found.
  return resolver_->Start(Duration::zero());
}

// Also run by the destructor, so it may run twice on one resolver, or with none if Start was never
// called.
Error RestClient::Stop() {
  if (resolver_) resolver_->Stop();
  return {};
}

Error RestClient::Send(const Context& ctx, RestRequest& req, RestResponse* resp) {
  auto nodes = resolver_->Nodes();
  if (log::IsLevelEnabled(log::DebugLevel)) {
    log::Debugf("client context: %+v metadata %+v", std::string("context.Background"), Sprintf("%v", wanted_));
    for (const auto& n : *nodes) {
      log::Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", n.scheme, Sprintf("%v", n.metadata),
                  n.address);
    }
  }
  // These pointers refer into *nodes, so `nodes` must stay in scope until the URL is built.
  std::vector<const Node*> passing;
  for (const auto& n : *nodes) {
    if (NodeMatches(n.metadata, wanted_)) passing.push_back(&n);
  }
  if (passing.empty()) return NoAvailableNode();
  const Node* node = passing[rotation_.Pick(passing)];
  // The URL is set only here, so middleware sees the path but no URL before calling on. Each pass
  // through Send picks a node afresh.
  req.url = node->scheme + "://" + node->address + req.path;
  return HttpDo(ctx, req, timeout_, resp);
}

Error RestClient::Invoke(const Context& ctx, const std::string& method, const std::string& pathWithQuery,
                         const std::string& body, std::string* reply) {
  Context callCtx = NewRestCallContext(ctx, RestCallInfo{method, pathWithQuery});
  RestRequest req;
  req.method = method;
  req.path = pathWithQuery;
  req.body = body;
  req.SetHeader("Content-Type", "application/json");
  RestHandler handler = [this](const Context& c, RestRequest& r, RestResponse* resp) { return Send(c, r, resp); };
  // Wrapping from the last to the first makes the first middleware the outermost: with {A, B} a
  // call runs A, then B, then Send.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) handler = (*it)(handler);
  RestResponse resp;
  if (Error err = handler(callCtx, req, &resp)) return err;
  // libcurl does not follow redirects unless told to, so a 302 also ends in ParseBody.
  if (resp.status >= 200 && resp.status <= 299) {
    if (!resp.body.empty() && reply) *reply = std::move(resp.body);
    return {};
  }
  return errs::ParseBody(resp.status, resp.body);
}

Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service, std::shared_ptr<const Registry> registry,
                                                   const std::vector<RestMiddleware>& middleware, const Config& cfg) {
  // Works on a copy, so the caller's config keeps its 0 while the log and the client get 60.
  Config c = cfg;
  if (c.Timeout == 0) c.Timeout = 60;
  log::Infof("http create conn,serviceName: %s config: %+v", service, c);
  auto client = std::make_shared<RestClient>(service, std::move(registry), middleware, c);
  // On failure the last reference is dropped here, and the destructor stops the resolver.
  if (Error err = client->Start()) {
    return Error::New(Sprintf("[http client] new resolver failed!err: %v", "discovery:///" + service));
  }
  return client;
}

}  // namespace morvanta::apiclient
