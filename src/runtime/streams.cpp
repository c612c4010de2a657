// The seven reverse-call streams: the platform sends requests down each stream and the
// driver sends one result back up the same stream for each, under the request's id. A
// supervisor per stream keeps it open for the whole connection cycle; every request is
// handled in a task of its own, so a slow driver call holds up neither its stream nor the
// others. Start requests alone are applied one after another, in the order received.
#include <exception>
#include <mutex>
#include <string>

#include "base/executor.h"
#include "base/format.h"
#include "base/mutex.h"
#include "json/record.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "runtime/client.h"
#include "runtime/driver_connection.h"
#include "runtime/grpc_context.h"

namespace morvanta::runtime {

namespace {

// A stream's log context: the parent's fields, then "group" when set, then "module".
Context WithGroupAndModule(const Context& parent, const char* module) {
  Context ctx = parent;
  std::string group = GroupID();
  if (!group.empty()) ctx = log::NewGroupContext(ctx, group);
  return log::NewModuleContext(ctx, module);
}

// The request context's log fields: "module" then "group" when set.
Context RequestBase(Context ctx, const char* module) {
  ctx = log::NewModuleContext(ctx, module);
  std::string group = GroupID();
  if (!group.empty()) ctx = log::NewGroupContext(ctx, group);
  return ctx;
}

// The reply message of each stream: the request id and the result envelope's JSON.
template <class Res>
void SetReply(Res* reply, const std::string& id, std::string json) {
  reply->set_request(id);
  reply->set_message(std::move(json));
}
void SetReply(::driver::Debug* reply, const std::string& id, std::string json) {
  reply->set_request(id);
  reply->set_data(std::move(json));
}
void SetReply(::driver::HttpProxyResult* reply, const std::string& id, std::string json) {
  reply->set_request(id);
  reply->set_data(std::move(json));
}

// The envelope as JSON. A driver result that JSON cannot hold (a NaN, say) is answered with
// a failure saying so, rather than with an empty message.
std::string EncodeResult(const GrpcResult& result) {
  auto text = json::Marshal(result);
  if (text) return *text;
  auto failure = json::Marshal(GrpcResult::Failure(Sprintf("编码结果错误: %s", text.error().Text())));
  return failure ? *failure : std::string(R"({"code":400,"error":"编码结果错误","result":null})");
}

GrpcResult FromError(const Error& err) { return err ? GrpcResult::Failure(err.Text()) : GrpcResult::Success(); }

GrpcResult FromResult(const Result<Any>& r) {
  return r ? GrpcResult::Success(*r) : GrpcResult::Failure(r.error().Text());
}

// The fault guard: a driver operation that throws instead of returning is answered with
// code 400 and the fault's text; the fault is logged with the call stack.
template <class Fn>
GrpcResult Guarded(Fn&& fn) {
  std::string text;
  try {
    return fn();
  } catch (const Error& err) {
    text = err.Text();
    log::Errorf("%s\n%s", text, err.Stack().empty() ? CurrentStack() : err.Stack());
  } catch (const std::exception& e) {
    text = e.what();
    log::Errorf("%s\n%s", text, CurrentStack());
  } catch (const char* s) {
    text = s ? s : "<nil>";
    log::Errorf("%v", text);
  } catch (const std::string& s) {
    text = s;
    log::Errorf("%v", text);
  } catch (...) {
    text = "unknown exception";
    log::Errorf("%v", text);
  }
  return GrpcResult::Failure(text);
}

}  // namespace

// One open stream: the call, its metadata, and the send lock that lets one reply out at a
// time while receiving goes on.
template <class Res, class Req>
struct OpenStream {
  grpc::ClientContext cc;
  std::unique_ptr<grpc::ClientReaderWriter<Res, Req>> rw;
  Mutex sendMu;
  bool finished GUARDED_BY(sendMu) = false;  // the call is over, nothing more goes out

  Error Send(const Res& reply) {
    MutexLock lock(sendMu);
    if (finished || !rw->Write(reply)) return Error::New("EOF");
    return Error();
  }
};

// What sets a stream apart: its log prefix and module, its reply-send failure message,
// whether faults of the driver are guarded, how it is opened and how a request is handled.
template <class Res, class Req>
struct StreamKind {
  const char* prefix;
  const char* module;
  const char* sendFailure;
  bool guard;
  std::unique_ptr<grpc::ClientReaderWriter<Res, Req>> (::driver::DriverService::Stub::*open)(grpc::ClientContext*);
  void (*onRequest)(Client&, const StreamKind&, const std::shared_ptr<OpenStream<Res, Req>>&, Req&&);
  const char* metric;  // its name in the metrics' labels
  bool command;        // its requests run commands (counted as such too)
};

struct StreamOps {
  template <class Res, class Req>
  using Stream = std::shared_ptr<OpenStream<Res, Req>>;

  // Runs `op` in a task of its own with the deadline T and sends its envelope back; with
  // `inOrder`, after the earlier such tasks have finished.
  template <class Res, class Req, class Op>
  static void Handle(Client& c, const StreamKind<Res, Req>& kind, const Stream<Res, Req>& stream, Context base,
                     std::string id, Op op, bool inOrder = false) {
    auto self = c.shared_from_this();
    auto task = [self, &kind, stream, base = std::move(base), id = std::move(id), op = std::move(op)]() mutable {
      auto [deadlined, cancel] = WithTimeout(base, self->settings_.grpc.Timeout);
      const Context ctx = deadlined;  // a plain variable: lambdas below may capture it
      GrpcResult result = kind.guard ? Guarded([&] { return op(ctx); }) : op(ctx);
      const char* outcome = result.Code == GrpcResult::kOK ? "ok" : "failed";
      metrics::StreamRequests().With({kind.metric, outcome}).Inc();
      if (kind.command) metrics::Commands().With({outcome}).Inc();
      Res reply;
      SetReply(&reply, id, EncodeResult(result));
      if (Error err = stream->Send(reply)) {
        log::WithContext(log::NewErrorContext(ctx, err)).Errorf("%s", kind.sendFailure);
      }
      cancel();
    };
    if (inOrder) {
      c.SubmitStart(std::move(task));
    } else {
      c.SubmitHandler(std::move(task));
    }
  }

  static void Schema(Client& c, const StreamKind<::driver::SchemaResult, ::driver::SchemaRequest>& kind,
                     const Stream<::driver::SchemaResult, ::driver::SchemaRequest>& stream,
                     ::driver::SchemaRequest&& req) {
    Context base = RequestBase(c.life_, kind.module);
    auto driver = c.driver_;
    App* app = &c.app_;
    Handle(c, kind, stream, base, req.request(), [driver, app](const Context& ctx) {
      auto schema = driver->Schema(ctx, *app);
      return schema ? GrpcResult::Success(Any(*schema)) : GrpcResult::Failure(schema.error().Text());
    });
  }

  static void Start(Client& c, const StreamKind<::driver::StartResult, ::driver::StartRequest>& kind,
                    const Stream<::driver::StartResult, ::driver::StartRequest>& stream, ::driver::StartRequest&& req) {
    // The pre-step runs here in the receive loop and the Start calls one after another,
    // so that start requests are applied in the order they arrive: a later configuration
    // is never overtaken by an earlier one.
    Context base = log::NewModuleContext(c.life_, kind.module);
    Instance instance;
    if (Error err = json::Unmarshal(req.config(), &instance)) {
      ::driver::StartResult reply;
      SetReply(&reply, req.request(), EncodeResult(GrpcResult::Failure(err.Text())));
      if (Error sendErr = stream->Send(reply)) {
        log::WithContext(log::NewErrorContext(base, sendErr)).Errorf("start: 解析配置的错误返回到驱动管理错误");
      }
      return;
    }
    if (instance.Debug) log::SetLevel(*instance.Debug ? log::DebugLevel : log::InfoLevel);
    if (!instance.GroupId.empty()) SetGroupID(instance.GroupId);
    std::string group = GroupID();
    if (!group.empty()) base = log::NewGroupContext(base, group);
    c.tables_->Rebuild(instance);

    auto driver = c.driver_;
    App* app = &c.app_;
    Handle(
        c, kind, stream, base, req.request(),
        [driver, app, config = std::move(*req.mutable_config())](const Context& ctx) {
          return FromError(driver->Start(ctx, *app, config));
        },
        /*inOrder=*/true);
  }

  // Run and WriteTag: one device's command.
  template <Result<Any> (Driver::*Method)(const Context&, App&, const Command&)>
  static void Command(Client& c, const StreamKind<::driver::RunResult, ::driver::RunRequest>& kind,
                      const Stream<::driver::RunResult, ::driver::RunRequest>& stream, ::driver::RunRequest&& req) {
    Context base =
        RequestBase(log::NewTableDataContext(log::NewTableContext(c.life_, req.tableid()), req.id()), kind.module);
    runtime::Command cmd;
    cmd.Table = req.tableid();
    cmd.Id = req.id();
    cmd.SerialNo = req.serialno();
    cmd.Body.assign(req.command().begin(), req.command().end());
    auto driver = c.driver_;
    App* app = &c.app_;
    Handle(c, kind, stream, base, req.request(), [driver, app, cmd = std::move(cmd)](const Context& ctx) {
      return FromResult(((*driver).*Method)(ctx, *app, cmd));
    });
  }

  static void BatchRun(Client& c, const StreamKind<::driver::BatchRunResult, ::driver::BatchRunRequest>& kind,
                       const Stream<::driver::BatchRunResult, ::driver::BatchRunRequest>& stream,
                       ::driver::BatchRunRequest&& req) {
    Context base = RequestBase(log::NewTableContext(c.life_, req.tableid()), kind.module);
    BatchCommand cmd;
    cmd.Table = req.tableid();
    cmd.Ids.assign(req.id().begin(), req.id().end());
    cmd.SerialNo = req.serialno();
    cmd.Command.assign(req.command().begin(), req.command().end());
    auto driver = c.driver_;
    App* app = &c.app_;
    Handle(c, kind, stream, base, req.request(), [driver, app, cmd = std::move(cmd)](const Context& ctx) {
      return FromResult(driver->BatchRun(ctx, *app, cmd));
    });
  }

  static void Debug(Client& c, const StreamKind<::driver::Debug, ::driver::Debug>& kind,
                    const Stream<::driver::Debug, ::driver::Debug>& stream, ::driver::Debug&& req) {
    Context base = RequestBase(c.life_, kind.module);
    auto driver = c.driver_;
    App* app = &c.app_;
    Handle(c, kind, stream, base, req.request(),
           [driver, app, data = std::move(*req.mutable_data())](const Context& ctx) {
             return FromResult(driver->Debug(ctx, *app, data));
           });
  }

  static void HttpProxy(Client& c, const StreamKind<::driver::HttpProxyResult, ::driver::HttpProxyRequest>& kind,
                        const Stream<::driver::HttpProxyResult, ::driver::HttpProxyRequest>& stream,
                        ::driver::HttpProxyRequest&& req) {
    Context base = RequestBase(c.life_, kind.module);
    auto driver = c.driver_;
    App* app = &c.app_;
    std::string id = req.request();
    Handle(c, kind, stream, base, std::move(id), [driver, app, req = std::move(req)](const Context& ctx) {
      Headers headers;
      if (!req.headers().empty()) {
        if (Error err = json::Unmarshal(req.headers(), &headers)) {
          return GrpcResult::Failure(Sprintf("httpProxy流错误:%v", err));
        }
      }
      return FromResult(driver->HttpProxy(ctx, *app, req.type(), headers, req.data()));
    });
  }

  // Waits until the connection can carry a new stream; fails at once while it is down.
  static Error WaitReady(DriverConnection& conn) {
    for (;;) {
      if (conn.Closed()) return StatusError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
      grpc_connectivity_state state = conn.Channel().GetState(true);
      switch (state) {
        case GRPC_CHANNEL_READY:
          return Error();
        case GRPC_CHANNEL_TRANSIENT_FAILURE:
        case GRPC_CHANNEL_SHUTDOWN:
          return StatusError(grpc::StatusCode::UNAVAILABLE,
                             Sprintf("connection error: desc = \"transport: cannot connect to %s\"", conn.Target()));
        default:
          conn.Channel().WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
      }
    }
  }

  // Opens the stream, then receives requests until the stream ends; returns what ended it.
  template <class Res, class Req>
  static Error Step(Client& c, const Context& sctx, const std::shared_ptr<DriverConnection>& conn,
                    const StreamKind<Res, Req>& kind) {
    auto stream = std::make_shared<OpenStream<Res, Req>>();
    for (const auto& [key, value] : GetGrpcContext(c.settings_.identity)) stream->cc.AddMetadata(key, value);
    if (Error err = WaitReady(*conn)) return err;
    CallBinding bind(sctx, conn.get(), &stream->cc, false);
    stream->rw = (conn->Stub().*kind.open)(&stream->cc);
    if (!stream->rw) return StatusError(grpc::StatusCode::INTERNAL, "stream not created");

    log::WithContext(sctx).Infof("%s: stream连接成功", kind.prefix);
    ++c.streamCount_;
    Req req;
    while (stream->rw->Read(&req)) {
      kind.onRequest(c, kind, stream, std::move(req));
      req = Req();
    }
    --c.streamCount_;
    grpc::Status status;
    {
      MutexLock lock(stream->sendMu);
      stream->finished = true;
      // The call is over once a receive failed: closing the sending side only completes it.
      stream->rw->WritesDone();
      status = stream->rw->Finish();
    }
    if (status.ok()) return Error::New("EOF");
    return CallError(status, sctx, conn.get());
  }

  template <class Res, class Req>
  static void Supervise(Client& c, const Context& cycle, const std::shared_ptr<DriverConnection>& conn,
                        const StreamKind<Res, Req>& kind) {
    while (!cycle.Done()) {
      Duration wait = c.settings_.grpc.WaitTime;
      // Cancelling the cycle does not cut an open stream: closing the connection does.
      Context sctx = WithGroupAndModule(WithoutCancel(cycle), kind.module);
      log::WithContext(sctx).Infof("%s: 启动stream", kind.prefix);
      if (Error err = Step(c, sctx, conn, kind)) {
        log::WithContext(log::NewErrorContext(sctx, err)).Errorf("%s: stream创建错误", kind.prefix);
      }
      SleepFor(cycle, wait);
    }
    log::WithContext(cycle).Infof("%s: 通过上下文关闭stream检查", kind.prefix);
  }
};

namespace {

using Stub = ::driver::DriverService::Stub;

// Every stream has the fault guard, the schema stream included: a fault in any driver
// operation is answered with code 400 instead of ending the process.
const StreamKind<::driver::SchemaResult, ::driver::SchemaRequest> kSchema{
    "schema", "Schema", "schema: 配置返回到驱动管理错误", true, &Stub::SchemaStream, &StreamOps::Schema,
    "schema", false};
const StreamKind<::driver::StartResult, ::driver::StartRequest> kStart{
    "start", "启动驱动", "start: 启动驱动结果返回到驱动管理错误", true, &Stub::StartStream, &StreamOps::Start,
    "start", false};
const StreamKind<::driver::RunResult, ::driver::RunRequest> kRun{"执行指令",
                                                                 "执行指令",
                                                                 "执行指令: 执行指令结果返回到驱动管理错误",
                                                                 true,
                                                                 &Stub::RunStream,
                                                                 &StreamOps::Command<&Driver::Run>,
                                                                 "run",
                                                                 true};
const StreamKind<::driver::RunResult, ::driver::RunRequest> kWriteTag{"写数据点",
                                                                      "写数据点",
                                                                      "写数据点: 写数据点执行结果返回到驱动管理错误",
                                                                      true,
                                                                      &Stub::WriteTagStream,
                                                                      &StreamOps::Command<&Driver::WriteTag>,
                                                                      "writeTag",
                                                                      true};
const StreamKind<::driver::BatchRunResult, ::driver::BatchRunRequest> kBatchRun{
    "批量执行指令",
    "批量执行指令",
    "批量执行指令: 批量执行指令结果返回到驱动管理错误",
    true,
    &Stub::BatchRunStream,
    &StreamOps::BatchRun,
    "batchRun",
    true};
const StreamKind<::driver::Debug, ::driver::Debug> kDebug{
    "调试", "调试", "调试: 调试结果返回到驱动管理错误", true, &Stub::DebugStream, &StreamOps::Debug, "debug", false};
const StreamKind<::driver::HttpProxyResult, ::driver::HttpProxyRequest> kHttpProxy{
    "httpProxy",
    "Http代理",
    "httpProxy: 请求结果返回到驱动管理错误",
    true,
    &Stub::HttpProxyStream,
    &StreamOps::HttpProxy,
    "httpProxy",
    false};

}  // namespace

void Client::SubmitHandler(std::function<void()> fn) {
  if (!handlers_.Enter()) return;  // stopping
  Executor::Default().Submit([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->handlers_.Leave();
  });
}

void Client::SubmitStart(std::function<void()> fn) {
  if (!handlers_.Enter()) return;  // counted from the moment it is queued; none once stopping
  {
    MutexLock lock(startQueueMu_);
    startQueue_.push_back(std::move(fn));
    if (startDraining_) return;
    startDraining_ = true;
  }
  Executor::Default().Submit([self = shared_from_this()] {
    for (;;) {
      std::function<void()> next;
      {
        MutexLock lock(self->startQueueMu_);
        if (self->startQueue_.empty()) {
          self->startDraining_ = false;
          return;
        }
        next = std::move(self->startQueue_.front());
        self->startQueue_.pop_front();
      }
      next();
      self->handlers_.Leave();
    }
  });
}

void Client::startStreams(const Context& cycle, const std::shared_ptr<DriverConnection>& conn) {
  auto supervise = [this, cycle, conn](const auto& kind) {
    Spawn([this, cycle, conn, &kind] { StreamOps::Supervise(*this, cycle, conn, kind); });
  };
  supervise(kSchema);
  supervise(kStart);
  supervise(kRun);
  supervise(kWriteTag);
  supervise(kBatchRun);
  supervise(kDebug);
  supervise(kHttpProxy);
}

}  // namespace morvanta::runtime
