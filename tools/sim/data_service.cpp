/*
 * Answers Proxy calls through gRPC's callback reactors. An accepted call becomes a heap-allocated
 * Call that moves from Proxy, through the held_ heap and the delay thread if it must wait, to
 * Dispatch and then to Complete, on the same thread or on a forwarding thread. Whoever holds the
 * Call pointer owns it, and it ends once, in Complete or in Stop. mu_ guards the heap, the stop
 * flag and the delay settings, fw_mu_ the forwarding queue. Init has to run before calls arrive,
 * because entries_ is read without a lock from then on.
 */
#include "data_service.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "json/json.h"
#include "output.h"

namespace sim {

using morvanta::Error;
namespace json = morvanta::json;

namespace {

// Forwarded calls wait for their HTTP answer on these threads, at most this many at once.
constexpr int kForwardThreads = 4;

// Every name maps to a list, even with a single value: {"Content-Type": ["application/json"]}.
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

// libcurl may deliver the body in several pieces, hence the append. Returning anything but the
// byte count would make it abort the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<CurlReply*>(user)->body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  // The split is at the first colon, so "Host: a:80" gives "Host" and "a:80". A status line such
  // as "HTTP/1.1 200 OK" has no colon and is skipped; a repeated name collects its values in
  // order.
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

// Blocks until the transfer ends or times out. An error means that the transfer itself failed; an
// HTTP 500 from the target is a normal reply with code 500.
morvanta::Result<CurlReply> Fetch(const Forward& fw, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error::New("curl_easy_init failed");
  CurlReply reply;
  struct curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  for (const auto& [k, v] : fw.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, fw.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, fw.method.c_str());
  if (fw.method != "GET" && fw.method != "HEAD") {
    // libcurl keeps this pointer without copying, so body must outlive the transfer. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(fw.timeout_seconds * 1000));
  // Several forwarding threads may be in here at once, and libcurl's signal-based timeouts do not
  // work with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  // The list has to live until the transfer is over. Both outcomes pass through this cleanup,
  // which is why rc is tested after it.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Error::New(std::string(curl_easy_strerror(rc)));
  return reply;
}

}  // namespace

DataService::DataService(const Config& cfg, TokenStore& tokens) : cfg_(cfg), tokens_(tokens) {}

DataService::~DataService() {
  // The delay thread feeds the forwarding queue, so it has to be joined before the pool is told to
  // end.
  Stop();
  {
    std::lock_guard lock(fw_mu_);
    fw_end_ = true;
  }
  fw_cv_.notify_all();
  for (auto& t : fw_threads_) t.join();
}

// Compiles all templates before starting the first thread, so a failed Init leaves no thread
// behind.
Error DataService::Init() {
  bool forwards = false;
  for (const auto& [key, def] : cfg_.interfaces) {
    auto e = std::make_unique<Entry>();
    e->def = def;
    e->delay_seconds = def.delay_seconds;
    if (def.generate) {
      auto gen = Generator::Compile(*def.generate);
      if (!gen.ok()) return Error::New("interface " + key + ": " + gen.error().Text());
      e->gen = std::move(*gen);
    }
    if (def.forward) forwards = true;
    entries_[key] = std::move(e);
  }
  delay_thread_ = std::thread([this] { DelayLoop(); });
  if (forwards)
    for (int i = 0; i < kForwardThreads; ++i) fw_threads_.emplace_back([this] { ForwardLoop(); });
  return Error();
}

// Sets the flag and takes the held calls under one lock, so Proxy cannot add a call that nobody
// would answer. A second run, as from the destructor, finds no held calls and no thread to join.
void DataService::Stop() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    held.swap(held_);
  }
  cv_.notify_all();
  if (delay_thread_.joinable()) delay_thread_.join();
  for (Held& h : held) {
    std::unique_ptr<Call> c(h.call);
    c->line.Add("error", "simulator stopping");
    Output::Get().Emit(std::move(c->line));
    c->reactor->Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "simulator stopping"));
  }
}

::grpc::ServerUnaryReactor* DataService::Proxy(::grpc::CallbackServerContext* ctx, const ::dataService::Request* req,
                                               ::dataService::ProxyResponse* resp) {
  ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  Line line("proxy");
  line.Add("key", req->key());
  line.Add("project", MetadataValue(ctx, "x-request-project"));
  line.AddDocument("request", req->data());
  // A refused token ends the RPC itself with UNAUTHENTICATED, whereas an unknown key below is an
  // RPC that succeeds and carries status false with code 404.
  if (cfg_.check_token && !tokens_.Valid(MetadataValue(ctx, "authorization"))) {
    line.Add("error", "token无效或已过期");
    Output::Get().Emit(std::move(line));
    reactor->Finish(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "token无效或已过期"));
    return reactor;
  }
  auto it = entries_.find(req->key());
  if (it == entries_.end()) {
    resp->set_status(false);
    resp->set_code(404);
    resp->set_info("数据接口不存在");
    resp->set_detail(req->key());
    line.Add("status", false).Add("info", resp->info());
    Output::Get().Emit(std::move(line));
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }
  auto* call = new Call{ctx, req, resp, reactor, it->second.get(), std::move(line)};
  {
    std::lock_guard lock(mu_);
    // Once stopping_ is set no thread empties the heap, so the call skips its delay and is
    // dispatched here.
    if (!stopping_) {
      const Entry& e = *call->entry;
      const auto now = Clock::now();
      const auto ready =
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(e.delay_seconds));
      // With a delay of 2 s and a stall ending in 5 s, the call is due in 5 s. With neither, ready
      // equals now and stall_until is the clock's epoch, so the call is not held.
      const auto due = std::max(ready, e.stall_until);
      if (due > now) {
        held_.push_back(Held{due, ready, seq_++, call});
        std::push_heap(held_.begin(), held_.end());
        // The loop sleeps until the earliest; wake it only when this one is earlier.
        if (held_.front().call == call) cv_.notify_one();
        return reactor;
      }
    }
  }
  Dispatch(call);
  return reactor;
}

bool DataService::SetDelay(const std::string& key, double seconds) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  std::lock_guard lock(mu_);
  // A negative delay counts as 0. Calls already held keep the due time they were given.
  it->second->delay_seconds = std::max(0.0, seconds);
  return true;
}

bool DataService::Stall(const std::string& key, double seconds) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  Entry* e = it->second.get();
  {
    std::lock_guard lock(mu_);
    e->stall_until =
        seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                    : Clock::time_point{};
    // Recomputes from ready, not from the old due, so a stall can be shortened too: a call ready
    // at 10 s and stalled to 30 s is due at 10 s again after Stall(key, 0). Changing many due
    // times breaks the heap order, hence the full rebuild.
    for (Held& h : held_)
      if (h.call->entry == e) h.due = std::max(h.ready, e->stall_until);
    std::make_heap(held_.begin(), held_.end());
  }
  cv_.notify_one();
  return true;
}

// Counts the heap alone; calls queued or running on the forwarding pool are not included.
size_t DataService::Waiting() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void DataService::DelayLoop() {
  std::unique_lock lock(mu_);
  std::vector<Call*> batch;
  while (!stopping_) {
    if (held_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (held_.front().due > now) {
      // A copy: the wait reads its deadline again after waking, and a call taken meanwhile
      // may have moved the heap's storage.
      const auto due = held_.front().due;
      cv_.wait_until(lock, due);
      continue;
    }
    while (!held_.empty() && held_.front().due <= now) {
      std::pop_heap(held_.begin(), held_.end());
      batch.push_back(held_.back().call);
      held_.pop_back();
    }
    // Dispatch may build a whole answer on this thread. Holding mu_ meanwhile would block arriving
    // calls and run-time changes.
    lock.unlock();
    for (Call* c : batch) Dispatch(c);
    batch.clear();
    lock.lock();
  }
}

// The call may already be deleted when this returns, so callers must not touch it afterwards.
void DataService::Dispatch(Call* call) {
  if (call->entry->def.forward && !fw_threads_.empty()) {
    {
      std::lock_guard lock(fw_mu_);
      fw_queue_.push_back(call);
    }
    fw_cv_.notify_one();
    return;
  }
  Complete(call);
}

void DataService::ForwardLoop() {
  std::unique_lock lock(fw_mu_);
  while (true) {
    fw_cv_.wait(lock, [this] { return fw_end_ || !fw_queue_.empty(); });
    // Reached with an empty queue only when fw_end_ is set, so calls still queued at shutdown are
    // answered first.
    if (fw_queue_.empty()) return;
    Call* call = fw_queue_.front();
    fw_queue_.pop_front();
    lock.unlock();
    Complete(call);
    lock.lock();
  }
}

void DataService::Complete(Call* call) {
  std::unique_ptr<Call> c(call);
  Line& line = c->line;
  // The caller is gone (cancelled, or past its deadline): nothing to answer.
  if (c->ctx->IsCancelled()) {
    line.Add("cancelled", true);
    Output::Get().Emit(std::move(line));
    c->reactor->Finish(::grpc::Status::CANCELLED);
    return;
  }
  ::dataService::ProxyResponse* resp = c->resp;
  const std::string& raw = c->req->data();
  auto parsed = json::Parse(raw);
  // A request that is no valid JSON is not refused: generators see null, while echo and forward
  // use the raw bytes.
  json::Value request = parsed.ok() ? *parsed : json::Value(nullptr);
  Answer(*c->entry, request, raw, resp);
  line.Add("status", resp->status());
  if (resp->status()) {
    line.Add("httpCode", static_cast<int64_t>(resp->http_code()));
    line.AddDocument("body", resp->result());
  } else {
    line.Add("info", resp->info()).Add("detail", resp->detail());
  }
  Output::Get().Emit(std::move(line));
  // Finish comes last, since gRPC may release the context, request and response once the call is
  // finished.
  c->reactor->Finish(::grpc::Status::OK);
}

// The first kind configured wins, in the order fail, forward, text, body, echo, generator. With
// none of them the result stays empty but successful.
void DataService::Answer(Entry& e, const json::Value& request, const std::string& raw,
                         ::dataService::ProxyResponse* resp) {
  const Interface& def = e.def;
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
    auto reply = Fetch(*def.forward, raw);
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
    // Calls to one interface can be answered on several threads at once, and each generated body
    // advances the generator's state.
    std::lock_guard lock(e.mu);
    resp->set_result(e.gen->NextJson(def.key, request));
  }
  if (headers.empty()) headers["Content-Type"] = {"application/json"};
  resp->set_headers(HeadersJson(headers));
}

}  // namespace sim
