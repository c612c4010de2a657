/*
 * Builds the App from the configuration and carries it to the end of the process. NewApp checks
 * the identity, sets up logging, opens the queue and then the optional profiling and metrics
 * endpoints. Start hands the driver to Serve, which starts the driver-service link, blocks until a
 * signal comes and runs the stop sequence. The signal wait relies on BlockTerminationSignals
 * having run before other threads start.
 */
#include "runtime/app.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "runtime/config.h"
#include "runtime/metrics_server.h"
#include "runtime/profiler.h"

namespace morvanta::runtime {

RuntimeApp::RuntimeApp(AppSettings settings, std::shared_ptr<mq::MQ> queue, std::function<void()> clean)
    : settings_(std::move(settings)), mq_(std::move(queue)), clean_(std::move(clean)) {
  std::string bus = settings_.bus;
  for (char& c : bus) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  points_ = &metrics::PointCountersFor(bus);
  if (mq_) {
    // The reader may outlive this App, so it holds the queue weakly: it does not keep the queue
    // alive and reports a default BusState once the queue is freed.
    std::weak_ptr<mq::MQ> weak = mq_;
    metrics::SetBusReader([weak] {
      metrics::BusState st;
      if (auto q = weak.lock()) {
        mq::MQ::State s = q->Status();
        st.connected = s.connected;
        st.inFlight = static_cast<int64_t>(s.inFlight);
        st.offlineHeld = static_cast<int64_t>(s.offlineHeld);
      }
      return st;
    });
  }
}

Error RuntimeApp::StartMetrics(const std::string& host, const std::string& port) {
  metricsServer_ = std::make_unique<MetricsServer>();
  return metricsServer_->Start(host, port);
}

// Defined here, where Profiler and MetricsServer are complete types; the header only declares
// them, and unique_ptr needs the full type to delete.
RuntimeApp::~RuntimeApp() = default;

std::string RuntimeApp::GetProjectId() const { return settings_.project; }

void RuntimeApp::StartProfiler(const std::string& host, const std::string& port) {
  profiler_ = std::make_unique<Profiler>();
  profiler_->Start(JoinHostPort(host, port));
}

// The driver stops first, while the link and the queue are still open for its last calls; a failed
// Stop is only logged, so the rest is still released. The profiling and metrics endpoints go last.
void RuntimeApp::stop(const std::shared_ptr<Driver>& driver) {
  if (driver) {
    if (Error err = driver->Stop(Background(), *this)) log::Warnf("驱动停止: %v", err);
  }
  StopClient();
  if (clean_) clean_();
  if (profiler_) profiler_->Stop();
  if (metricsServer_) metricsServer_->Stop();
}

void RuntimeApp::Serve(std::shared_ptr<Driver> driver, const std::function<int()>& waitSignal) {
  StartClient(driver);
  int sig = waitSignal();
  // Further signals stay blocked and pending: they cannot cut the stop sequence short.
  stop(driver);
  log::Debugf("关闭服务: 信号=%v", SignalName(sig));
}

void RuntimeApp::Start(std::shared_ptr<Driver> driver) {
  Serve(std::move(driver), [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  });
  // _Exit need not flush stdio buffers and runs no destructors, so buffered output has to be
  // written out first.
  std::fflush(nullptr);
  // Background tasks (connectors, executors) may still hold resources: end at once, as the
  // stop sequence has released everything that needs releasing.
  std::_Exit(0);
}

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGKILL:
      return "killed";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<std::shared_ptr<RuntimeApp>> NewApp(Config cfg) {
  if (cfg.ServiceID.empty()) return Error::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return Error::New("驱动id或name不能为空");

  // Filled in before InitLogger receives cfg.Log: project "p1", service "s1" and driver "d1" give
  // the name "p1-s1-d1".
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  log::InitLogger(cfg.Log);
  log::Debugf("配置: %+v", cfg);

  auto queue = NewQueue(cfg.MQ);
  if (!queue) return Error::Wrap(Sprintf("初始化消息队列错误,%s", queue.error().Text()), queue.error());

  auto app = std::make_shared<RuntimeApp>(AppSettingsOf(cfg), queue->mq, queue->clean);
  if (cfg.Pprof.Enable) app->StartProfiler(cfg.Pprof.Host, cfg.Pprof.Port);
  if (cfg.Metrics.Enable) {
    if (Error err = app->StartMetrics(cfg.Metrics.Host, cfg.Metrics.Port)) {
      // Only the stop sequence runs clean_, not the App's destructor, so the queue has to be
      // released here when the App is dropped.
      if (queue->clean) queue->clean();
      return err;
    }
  }
  return app;
}

}  // namespace morvanta::runtime
