#include "data_service.h"

#include <curl/curl.h>

#include <chrono>
#include <thread>

#include "json/json.h"
#include "output.h"

namespace sim {

using morvanta::Error;
namespace json = morvanta::json;

namespace {

std::string HeadersJson(const std::map<std::string, std::vector<std::string>>& headers) {
  json::Map m;
  for (const auto& [k, vs] : headers) {
    json::List l;
    for (const auto& v : vs) l.emplace_back(v);
    m[k] = json::Value(std::move(l));
  }
  return json::Encode(json::Value(std::move(m)));
}

struct CurlReply {
  long code = 0;
  std::string body;
  std::map<std::string, std::vector<std::string>> headers;
};

size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<CurlReply*>(user)->body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto trim = [](std::string& s) {
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
      while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    };
    trim(name);
    trim(value);
    if (!name.empty()) static_cast<CurlReply*>(user)->headers[name].push_back(value);
  }
  return size * n;
}

morvanta::Result<CurlReply> Call(const Forward& fw, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error::New("curl_easy_init failed");
  CurlReply reply;
  struct curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  for (const auto& [k, v] : fw.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, fw.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, fw.method.c_str());
  if (fw.method != "GET" && fw.method != "HEAD") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(fw.timeout_seconds * 1000));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Error::New(std::string(curl_easy_strerror(rc)));
  return reply;
}

}  // namespace

DataService::DataService(const Config& cfg, TokenStore& tokens) : cfg_(cfg), tokens_(tokens) {}

Error DataService::Init() {
  for (const auto& [key, def] : cfg_.interfaces) {
    auto e = std::make_unique<Entry>();
    e->def = def;
    if (def.generate) {
      auto gen = Generator::Compile(*def.generate);
      if (!gen.ok()) return Error::New("interface " + key + ": " + gen.error().Text());
      e->gen = std::move(*gen);
    }
    entries_[key] = std::move(e);
  }
  return Error();
}

::grpc::Status DataService::Proxy(::grpc::ServerContext* ctx, const ::dataService::Request* req,
                                  ::dataService::ProxyResponse* resp) {
  Line line("proxy");
  line.Add("key", req->key());
  line.Add("project", MetadataValue(ctx, "x-request-project"));
  line.AddDocument("request", req->data());
  if (cfg_.check_token && !tokens_.Valid(MetadataValue(ctx, "authorization"))) {
    line.Add("error", "token无效或已过期");
    Output::Get().Emit(std::move(line));
    return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "token无效或已过期");
  }
  auto it = entries_.find(req->key());
  if (it == entries_.end()) {
    resp->set_status(false);
    resp->set_code(404);
    resp->set_info("数据接口不存在");
    resp->set_detail(req->key());
    line.Add("status", false).Add("info", resp->info());
    Output::Get().Emit(std::move(line));
    return ::grpc::Status::OK;
  }
  auto parsed = json::Parse(req->data());
  json::Value request = parsed.ok() ? *parsed : json::Value(nullptr);
  Answer(*it->second, request, req->data(), resp);
  line.Add("status", resp->status());
  if (resp->status()) {
    line.Add("httpCode", static_cast<int64_t>(resp->http_code()));
    line.AddDocument("body", resp->result());
  } else {
    line.Add("info", resp->info()).Add("detail", resp->detail());
  }
  Output::Get().Emit(std::move(line));
  return ::grpc::Status::OK;
}

void DataService::Answer(Entry& e, const json::Value& request, const std::string& raw,
                         ::dataService::ProxyResponse* resp) {
  const Interface& def = e.def;
  if (def.delay_seconds > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(def.delay_seconds * 1000)));
  if (def.fail) {
    resp->set_status(false);
    resp->set_code(def.fail->code);
    resp->set_info(def.fail->info);
    resp->set_detail(def.fail->detail);
    return;
  }
  resp->set_status(true);
  resp->set_code(200);
  resp->set_info("成功");
  resp->set_http_code(def.http_code);
  auto headers = def.headers;
  if (def.forward) {
    auto reply = Call(*def.forward, raw);
    if (!reply.ok()) {
      resp->set_status(false);
      resp->set_code(502);
      resp->set_info("数据接口请求失败");
      resp->set_detail(reply.error().Text());
      return;
    }
    resp->set_http_code(static_cast<int32_t>(reply->code));
    for (auto& [k, v] : reply->headers) headers[k] = v;
    resp->set_result(reply->body);
  } else if (def.text) {
    resp->set_result(*def.text);
  } else if (def.body) {
    resp->set_result(json::Encode(*def.body));
  } else if (def.echo) {
    resp->set_result(raw);
  } else if (e.gen) {
    std::lock_guard lock(e.mu);
    resp->set_result(e.gen->NextJson(def.key, request));
  }
  if (headers.empty()) headers["Content-Type"] = {"application/json"};
  resp->set_headers(HeadersJson(headers));
}

}  // namespace sim
