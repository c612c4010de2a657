// Construction, Stop, the schema and the operations this driver does not offer.
#include "dataservice/service.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/config.h"
#include "base/format.h"
#include "base/mutex.h"
#include "config/decode.h"
#include "config/store.h"
#include "config/tls.h"
#include "config/value.h"
#include "etcd/client.h"
#include "log/log.h"

namespace morvanta::dataservice {

namespace {

// Wall-clock time, cut to whole milliseconds: 1.9996 s after the epoch gives 1999. It can jump
// when the system clock is set, so it suits sample times but not measuring durations.
int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The `etcd` section: names matched without regard to case, values not converted.
struct EtcdSettings {
  std::vector<std::string> Endpoints;
  int64_t DialTimeout = 0;  // seconds; 0: none
  std::string Username;
  std::string Password;
  TLSConfig TLS;

  // Ties the names of a setting to its member, with the password marked as secret. A new setting
  // needs an entry here as well as a field.
  static constexpr auto ConfigFields() {
    return std::make_tuple(config::Field("Endpoints", "endpoints", &EtcdSettings::Endpoints),
                           config::Field("DialTimeout", "dialTimeout", &EtcdSettings::DialTimeout),
                           config::Field("Username", "username", &EtcdSettings::Username),
                           config::Field("Password", "password", &EtcdSettings::Password, config::kSecret),
                           config::Field("TLS", "tls", &EtcdSettings::TLS, config::kOmitUnset));
  }
};

// The `poll` section: bounds of device polling.
struct PollSettings {
  // Signed, so that a negative setting is still recognisable when NewDriverDataServiceFrom checks
  // the range. Unlike in Options, 0 does not mean the default here; it is rejected.
  int64_t MaxCallsInFlight = DriverDataService::kDefaultMaxCallsInFlight;
  // The constructor turns 0 into the core count but at least 2, so a single-core machine gets 2
  // workers.
  int64_t Workers = 0;  // 0: one per core

  static constexpr auto ConfigFields() {
    return std::make_tuple(config::Field("MaxCallsInFlight", "maxCallsInFlight", &PollSettings::MaxCallsInFlight),
                           config::Field("Workers", "workers", &PollSettings::Workers));
  }
};

// A missing section and one that is not a map both come back as an empty map, so callers can
// decode or call as_map() without checking. A scalar such as "poll: 5" therefore counts as a
// section with no keys.
config::Value Section(config::Store& store, std::string_view key) {
  auto v = store.Get(key);
  if (!v || !v->is_map()) return config::Value(config::Value::Map{});
  return *v;
}

}  // namespace

// Zero or empty options are replaced by their defaults here, so later code can use the members
// without checking: maxCallsInFlight 0 becomes 4096. tableWork_ is a reference, so an executor
// passed in must outlive the driver.
DriverDataService::DriverDataService(Options options)
    : api_(std::move(options.api)),
      clean_(std::move(options.clean)),
      now_(std::move(options.now)),
      maxCalls_(options.maxCallsInFlight ? options.maxCallsInFlight : kDefaultMaxCallsInFlight),
      tableWork_(options.executor ? *options.executor : Executor::Default()) {
  // Tests the member and not options.now, which has already been moved from.
  if (!now_) now_ = SystemNowMillis;
  // hardware_concurrency() may return 0 when the core count is unknown; the lower bound of 2
  // covers that too. With 8 cores and no setting this gives 8.
  size_t workers = options.workers ? options.workers : std::max<size_t>(2, std::thread::hardware_concurrency());
  workers_ = std::make_unique<Executor>(workers, std::chrono::seconds(30), workers);
  // Set up before the timer exists, because polls derive their call contexts from life_ and
  // cancelLife_ has to reach them.
  std::tie(life_, cancelLife_) = WithCancel(Background());
  // The thread works on this object, so Halt must join it before the members go away; destroying a
  // std::thread that is still joinable ends the process.
  sweeper_ = std::thread([this] { Sweep(); });
  // Created under the same condition under which the timer below dereferences starters_, so that
  // pointer is not null when used.
  if (!options.executor) starters_ = std::make_unique<Executor>(0, std::chrono::seconds(30), kStarters);
  c_ = std::make_unique<timer::Timer>(options.clock ? *options.clock : timer::RealClock(),
                                      options.executor ? *options.executor : *starters_);
}

// After a Stop this is a second Halt, which finds the waiting queue empty and the sweeper already
// joined.
DriverDataService::~DriverDataService() { Halt(); }

// The order matters: the schedule is cleared and life_ cancelled first, then the waiting polls are
// dropped, and the waits for running work come last. Both Stop and the destructor come through
// here, so a repeated call has to work.
void DriverDataService::Halt() {
  c_->Clear();
  // Reaches the data-interface calls, whose contexts derive from life_, and also sealed write
  // batches, which finish through their hook on it.
  cancelLife_();
  // Declared outside the locked block so that the queued polls are destroyed after waitMu_ is
  // released; letting go of a run handle can end a run, which should not happen under the lock.
  std::deque<WaitingPoll> waiting;
  {
    MutexLock lock(waitMu_);
    // Set in the same critical section that empties the queue, so a thread holding waitMu_ sees
    // both changes or neither.
    halted_ = true;
    waiting.swap(waiting_);
  }
  waitCv_.notify_all();
  // joinable() lets a second Halt skip the join. The id check covers a Halt reached on the sweeper
  // thread itself, since a thread cannot join itself.
  if (sweeper_.joinable() && sweeper_.get_id() != std::this_thread::get_id()) sweeper_.join();
  // This has to precede c_->Stop(): a queued poll holds its run's handle, and the run is not over
  // until that is let go.
  waiting.clear();  // polls waiting for a call slot end without calling
  c_->Stop();
  // Closed before waiting, so that later commands do not extend the wait.
  calls_.Close();
  calls_.Wait();
}

// Uses neither argument, so it works before Start. The caller gets its own copy of the text.
Result<std::string> DriverDataService::Schema(const Context&, runtime::App&) {
  return std::string(dataservice::kSchema);
}

// Not offered by this driver: this and the three operations below ignore their arguments and
// return the same fixed error.
Result<runtime::Any> DriverDataService::WriteTag(const Context&, runtime::App&, const runtime::Command&) {
  return Error::New("未实现");
}

Result<runtime::Any> DriverDataService::BatchRun(const Context&, runtime::App&, const runtime::BatchCommand&) {
  return Error::New("未实现");
}

Result<runtime::Any> DriverDataService::Debug(const Context&, runtime::App&, const runtime::Bytes&) {
  return Error::New("未实现");
}

Result<runtime::Any> DriverDataService::HttpProxy(const Context&, runtime::App&, const std::string&,
                                                  const runtime::Headers&, const runtime::Bytes&) {
  return Error::New("未实现");
}

// Holds startMu_ throughout, so a concurrent Start waits until the shutdown is complete.
Error DriverDataService::Stop(const Context&, runtime::App&) {
  MutexLock lock(startMu_);
  // A device poll's answer mapped after this finds no device, and WriteDocument returns an error
  // instead of writing a point.
  device_.clear();
  // Polls stop and the calls in flight are cancelled and waited for, so that nothing
  // uses the API client once it is released.
  Halt();
  // A repeated Stop halts again but does not release the API client twice. clean_ may be empty
  // when the driver was built directly from Options.
  if (!stopped_) {
    stopped_ = true;
    if (clean_) clean_();
  }
  return Error();
}

// Reads and checks the poll section before opening any connection, then builds the etcd client and
// the API client on top of it. A failure returns an error after closing what was opened so far.
Result<std::shared_ptr<DriverDataService>> NewDriverDataServiceFrom(config::Store& store) {
  PollSettings pollSettings;
  if (Error e = config::Decode(Section(store, "poll"), &pollSettings, config::DecodeOptions{.weak = true})) {
    return Errorf("poll配置错误,%v", e);
  }
  // Checked before the casts to size_t below, where -1 would turn into a huge count. Workers may
  // be 0, which selects the default.
  if (pollSettings.MaxCallsInFlight < 1 || pollSettings.Workers < 0) {
    return Errorf("poll配置错误,maxCallsInFlight=%d,workers=%d", pollSettings.MaxCallsInFlight, pollSettings.Workers);
  }

  EtcdSettings etcdSettings;
  // Decoded strictly, unlike the poll section: a value of the wrong type is not converted.
  if (Error e = config::Decode(Section(store, "etcd"), &etcdSettings, config::DecodeOptions{.weak = false})) {
    return Errorf("etcd配置错误,%v", e);
  }
  etcd::Config etcdConfig;
  etcdConfig.endpoints = etcdSettings.Endpoints;
  etcdConfig.dial_timeout_seconds = etcdSettings.DialTimeout;
  etcdConfig.username = etcdSettings.Username;
  etcdConfig.password = etcdSettings.Password;
  etcdConfig.tls = etcdSettings.TLS;
  auto etcdClient = etcd::NewClient(etcdConfig);
  if (!etcdClient.ok()) return Errorf("创建etcd客户端错误,%v", etcdClient.error());
  std::shared_ptr<etcd::Client> etcdc = *etcdClient;

  auto apiConfig = apiclient::ConfigFromMap(config::ToJson(Section(store, "api")).as_map());
  if (!apiConfig.ok()) {
    // No driver exists yet whose clean function could close the etcd client, so the failure paths
    // from here on do it themselves.
    etcdc->Close();
    return Errorf("api配置错误,%v", apiConfig.error());
  }
  apiclient::NewClientOptions opts;
  opts.store = &store;
  auto client = apiclient::NewClient(etcdc, *apiConfig, opts);
  if (!client.ok()) {
    etcdc->Close();
    return Errorf("创建api客户端错误,%v", client.error());
  }

  DriverDataService::Options o;
  o.api = NewApiCaller(client->first);
  o.maxCallsInFlight = static_cast<size_t>(pollSettings.MaxCallsInFlight);
  o.workers = static_cast<size_t>(pollSettings.Workers);
  // Run by Stop after Halt, when no call uses the client any more. The API client is closed before
  // the etcd client it was built on, and the captured pointer keeps the latter alive until then.
  o.clean = [close = client->second, etcdc] {
    if (close) close();
    etcdc->Close();
  };
  return std::make_shared<DriverDataService>(std::move(o));
}

std::shared_ptr<DriverDataService> NewDriverDataService() {
  auto s = NewDriverDataServiceFrom(config::Default());
  // Fatalf ends the process, so the dereference below is reached with a valid result.
  if (!s.ok()) log::Fatalf("%s", s.error().Text());
  return *s;
}

}  // namespace morvanta::dataservice
