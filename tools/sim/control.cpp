/*
 * Runs an HTTP server through which a running simulator can be inspected and steered. The
 * constructor installs the routes; after that Bind must come before Start, and Stop or the
 * destructor ends the server thread. Handlers read the query and JSON body, call the driver
 * service, token store, data service or registrar, and answer in JSON, with failures as an object
 * holding "error". Routes that push a message to a driver stream share one helper, which waits for
 * the driver's reply and passes it on.
 */
#include "control.h"

#include <httplib.h>

#include "json/json.h"
#include "output.h"

namespace sim {

using morvanta::Error;
using morvanta::Result;
namespace json = morvanta::json;

namespace {

void Reply(httplib::Response& res, int status, const json::Value& v) {
  res.status = status;
  res.set_content(json::Encode(v) + "\n", "application/json");
}

// Returns void, like the handlers, so that they can write "return ReplyError(...)" to answer and
// leave in one step.
void ReplyError(httplib::Response& res, int status, const std::string& text) {
  json::Map m;
  m["error"] = json::Value(text);
  Reply(res, status, json::Value(std::move(m)));
}

std::pair<std::string, int> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  return {addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

// The timeout parameter takes the same forms as durations in the configuration, so "1.5s" and
// "1500ms" both give 1500 milliseconds. A malformed one is ignored in favour of the fallback.
std::chrono::milliseconds Wait(const httplib::Request& req, double fallback_seconds) {
  double s = fallback_seconds;
  if (req.has_param("timeout")) {
    auto parsed = ParseSeconds(req.get_param_value("timeout"));
    if (parsed.ok()) s = *parsed;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
}

}  // namespace

// Routes are installed before any socket exists, so no request can meet a half-filled table. The
// handlers capture this, so the object must stay in place while the server runs.
Control::Control(const Config& cfg, DriverService& driver, TokenStore& tokens, DataService& data)
    : cfg_(cfg), driver_(driver), tokens_(tokens), data_(data), server_(std::make_unique<httplib::Server>()) {
  Routes();
}

// Destroying a std::thread that is still joinable ends the process, so the thread has to be joined
// here.
Control::~Control() { Stop(); }

// Binding is separate from listening so that the real port is known before the thread starts. With
// port 0 the system picks one, and the returned address carries that number instead of the 0 from
// the configuration.
Result<std::string> Control::Bind() {
  auto [host, port] = SplitHostPort(cfg_.control);
  if (port == 0) {
    port = server_->bind_to_any_port(host);
    if (port <= 0) return Error::New("control: cannot bind " + cfg_.control);
  } else if (!server_->bind_to_port(host, port)) {
    return Error::New("control: cannot bind " + cfg_.control);
  }
  return host + ":" + std::to_string(port);
}

// listen_after_bind blocks for as long as the server runs, hence the thread of its own. It needs
// the socket opened by Bind.
void Control::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// The server is stopped first because the join would otherwise wait for a listen loop that nobody
// ends. A later call, such as the destructor's after an explicit Stop, finds no joinable thread
// and does nothing more.
void Control::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void Control::Routes() {
  auto& s = *server_;

  s.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    json::Map streams;
    // Walks the streams by casting 0 up to kStreamCount - 1, so a Stream value outside that range
    // would be left out of the status.
    for (int i = 0; i < kStreamCount; ++i) {
      Stream st = static_cast<Stream>(i);
      streams[StreamName(st)] = json::Value(driver_.OpenStreams(st));
    }
    json::Map m;
    m["streams"] = json::Value(std::move(streams));
    m["health"] = json::Value(driver_.Health());
    m["healthChecks"] = json::Value(driver_.HealthChecks());
    m["counts"] = json::Value(Output::Get().Counts());
    m["lastSeq"] = json::Value(Output::Get().LastSeq());
    m["proxyWaiting"] = json::Value(static_cast<int64_t>(data_.Waiting()));
    Reply(res, 200, json::Value(std::move(m)));
  });

  s.Get("/received", [](const httplib::Request& req, httplib::Response& res) {
    std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "";
    // atoll turns a value that is not a number into 0, the same as leaving since out.
    int64_t since = req.has_param("since") ? std::atoll(req.get_param_value("since").c_str()) : 0;
    Reply(res, 200, json::Value(Output::Get().Received(kind, since)));
  });

  s.Get("/devices",
        [this](const httplib::Request&, httplib::Response& res) { Reply(res, 200, driver_.Devices().All()); });

  // Blocks the request until the driver answers or the wait runs out, with replyTimeout as the
  // default wait. This helper and body_of are locals of Routes, so handlers must capture them by
  // value: the server keeps the handlers after Routes has returned.
  auto send = [this](Stream stream, const json::Value& body, const httplib::Request& req, httplib::Response& res) {
    auto reply = driver_.Send(stream, body, Wait(req, cfg_.reply_timeout_seconds));
    if (!reply.ok()) {
      const std::string& text = reply.error().Text();
      // The status is chosen by the wording of the error: a text that begins with "no open" gives
      // 503, anything else 504. Changing that wording in DriverService::Send changes the status
      // seen by clients.
      ReplyError(res, text.rfind("no open", 0) == 0 ? 503 : 504, text);
      return;
    }
    res.status = 200;
    res.set_header("X-Request-Id", reply->request);
    // The driver's message is passed on as received, without being parsed or encoded again.
    res.set_content(reply->message + "\n", "application/json");
  };

  // An empty body counts as an empty object, so a POST without one is accepted. On a parse error
  // the output value is left untouched.
  auto body_of = [](const httplib::Request& req, json::Value* out) -> Error {
    if (req.body.empty()) {
      *out = json::Value(json::Map{});
      return Error();
    }
    auto v = json::Parse(req.body);
    if (!v.ok()) return v.error();
    *out = *v;
    return Error();
  };

  s.Post("/command", [this, send, body_of](const httplib::Request& req, httplib::Response& res) {
    json::Value body;
    // A preset takes precedence and the request body is then not read at all. Without one, the
    // condition of the else branch itself parses the body into the variable sent below.
    if (req.has_param("preset")) {
      auto it = cfg_.commands.find(req.get_param_value("preset"));
      if (it == cfg_.commands.end()) return ReplyError(res, 404, "no command preset " + req.get_param_value("preset"));
      json::Map m;
      m["table"] = json::Value(it->second.table);
      m["id"] = json::Value(it->second.id);
      if (!it->second.serial_no.empty()) m["serialNo"] = json::Value(it->second.serial_no);
      m["command"] = it->second.command;
      body = json::Value(std::move(m));
    } else if (Error err = body_of(req, &body)) {
      return ReplyError(res, 400, "body is not JSON: " + err.Text());
    }
    // Commands go to the run stream unless the caller names writeTag. Other streams are refused
    // even when their name is valid; /request takes those.
    Stream stream = Stream::kRun;
    if (req.has_param("stream")) {
      auto st = StreamByName(req.get_param_value("stream"));
      if (!st || (*st != Stream::kRun && *st != Stream::kWriteTag))
        return ReplyError(res, 400, "stream must be run or writeTag");
      stream = *st;
    }
    send(stream, body, req, res);
  });

  s.Post("/request", [send, body_of](const httplib::Request& req, httplib::Response& res) {
    auto st = StreamByName(req.has_param("stream") ? req.get_param_value("stream") : "");
    if (!st)
      return ReplyError(res, 400, "stream must be one of schema, start, run, writeTag, batchRun, debug, httpProxy");
    json::Value body;
    if (Error err = body_of(req, &body)) return ReplyError(res, 400, "body is not JSON: " + err.Text());
    send(*st, body, req, res);
  });

  // The body is stored as raw bytes and not checked as JSON; an empty one leaves the current
  // instance alone and only sends on the start stream. The instance is set before sending, so it
  // stays changed even when the answer is 503 or 504.
  s.Post("/config", [this, send](const httplib::Request& req, httplib::Response& res) {
    if (!req.body.empty()) driver_.SetInstance(req.body);
    send(Stream::kStart, json::Value(nullptr), req, res);
  });

  s.Post("/health", [this, body_of](const httplib::Request& req, httplib::Response& res) {
    std::string status = req.has_param("status") ? req.get_param_value("status") : "SERVING";
    std::vector<std::pair<std::string, std::string>> errors;
    json::Value body;
    if (Error err = body_of(req, &body)) return ReplyError(res, 400, "body is not JSON: " + err.Text());
    // Only a list supplies errors. An empty body or any other JSON value means none, and elements
    // that are not maps are skipped.
    if (body.is_list()) {
      for (const auto& e : body.as_list()) {
        if (!e.is_map()) continue;
        const json::Value* code = e.find("code");
        const json::Value* msg = e.find("message");
        errors.emplace_back(code && code->is_string() ? code->as_string() : "",
                            msg && msg->is_string() ? msg->as_string() : "");
      }
    }
    // A status that SetHealth refuses ends here with 400, so the output line below is written only
    // for accepted changes.
    if (Error err = driver_.SetHealth(status, std::move(errors))) return ReplyError(res, 400, err.Text());
    Output::Get().Emit(std::move(Line("control").Add("health", status)));
    json::Map m;
    m["health"] = json::Value(status);
    Reply(res, 200, json::Value(std::move(m)));
  });

  s.Post("/streams/close", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.has_param("stream") ? req.get_param_value("stream") : "";
    int closed = 0;
    // "all" is handled before the name lookup, and its result is the sum of the counts closed on
    // each stream.
    if (name == "all") {
      for (int i = 0; i < kStreamCount; ++i) closed += driver_.CloseStreams(static_cast<Stream>(i));
    } else if (auto st = StreamByName(name)) {
      closed = driver_.CloseStreams(*st);
    } else {
      return ReplyError(res, 400,
                        "stream must be one of schema, start, run, writeTag, batchRun, debug, httpProxy, all");
    }
    json::Map m;
    m["closed"] = json::Value(closed);
    Reply(res, 200, json::Value(std::move(m)));
  });

  s.Post("/tokens/revoke", [this](const httplib::Request&, httplib::Response& res) {
    tokens_.Revoke();
    Reply(res, 200, json::Value(json::Map{}));
  });

  s.Post("/interfaces/delay", [this, body_of](const httplib::Request& req, httplib::Response& res) {
    json::Value body;
    if (Error err = body_of(req, &body)) return ReplyError(res, 400, "body is not JSON: " + err.Text());
    const json::Value* key = body.is_map() ? body.find("key") : nullptr;
    if (!key || !key->is_string()) return ReplyError(res, 400, "body needs a \"key\"");
    const json::Value* seconds = body.find("seconds");
    const json::Value* stall = body.find("stallSeconds");
    // Both numbers are checked before either is applied, so a bad stallSeconds cannot leave a new
    // delay behind. Zero is allowed, and unlike the configuration, texts such as "2s" are not.
    if ((!seconds && !stall) || (seconds && (!seconds->is_number() || seconds->as_number() < 0)) ||
        (stall && (!stall->is_number() || stall->as_number() < 0)))
      return ReplyError(res, 400, "body needs \"seconds\" or \"stallSeconds\", numbers not below 0");
    // This refers into body, which lives until the handler returns.
    const std::string& k = key->as_string();
    if (seconds && !data_.SetDelay(k, seconds->as_number())) return ReplyError(res, 404, "no interface " + k);
    if (stall && !data_.Stall(k, stall->as_number())) return ReplyError(res, 404, "no interface " + k);
    Line line("control");
    line.Add("interface", k);
    json::Map m;
    m["key"] = json::Value(k);
    if (seconds) {
      line.Add("delay", *seconds);
      m["seconds"] = *seconds;
    }
    if (stall) {
      line.Add("stall", *stall);
      m["stallSeconds"] = *stall;
    }
    Output::Get().Emit(std::move(line));
    // Read after the changes above, so the count reflects the state that follows them.
    m["waiting"] = json::Value(static_cast<int64_t>(data_.Waiting()));
    Reply(res, 200, json::Value(std::move(m)));
  });

  // Builds one handler for both directions; add is captured by value because the outer call has
  // ended by the time a request arrives.
  auto registry = [this](bool add) {
    return [this, add](const httplib::Request& req, httplib::Response& res) {
      // Loaded anew for each request, since the registrar may be set after the routes exist. Until
      // then the answer is 503, while a failed registry operation gives 502.
      Registrar* r = registrar_.load();
      if (!r) return ReplyError(res, 503, "no registry entries yet");
      std::string name = req.has_param("name") ? req.get_param_value("name") : "";
      auto n = add ? r->Register(name) : r->Deregister(name);
      if (!n.ok()) return ReplyError(res, 502, n.error().Text());
      json::Map m;
      m[add ? "registered" : "deregistered"] = json::Value(*n);
      Reply(res, 200, json::Value(std::move(m)));
    };
  };
  s.Post("/registry/register", registry(true));
  s.Post("/registry/deregister", registry(false));

  // Sends the request back as JSON, which makes it usable as a target for forwarded interfaces. A
  // query or header name that occurs several times keeps only its last value, because each goes
  // into a map.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    json::Map m;
    m["method"] = json::Value(req.method);
    m["path"] = json::Value(req.path);
    json::Map query;
    for (const auto& [k, v] : req.params) query[k] = json::Value(v);
    m["query"] = json::Value(std::move(query));
    json::Map headers;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these entries to the headers itself; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      headers[k] = json::Value(v);
    }
    m["headers"] = json::Value(std::move(headers));
    auto body = json::Parse(req.body);
    // A body that does not parse as JSON is returned as a text instead of causing an error.
    m["body"] = body.ok() ? *body : json::Value(req.body);
    m["time"] = json::Value(NowMillis());
    Reply(res, 200, json::Value(std::move(m)));
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
}

}  // namespace sim
