// Points per second reaching the broker with N devices of M tags each polled every second
// through the platform simulator, and what morvanta spends meanwhile (CPU, resident memory).
//
//   build/bin/bench_e2e [--mode table|device|ramp] [--devices 1000] [--tags 10] [--seconds 30]
//                       [--delay-ms N] [--stall S] [--trace 1]
//
// table:  one table poll a second answering all devices in one list (one data-interface call)
// device: every device polled on its own every second (one call per device, so one point is
//         one device poll); also morvanta's thread count. --delay-ms makes the device
//         interface answer after N ms. --stall S then holds every answer of it for S seconds
//         (the simulator's POST /interfaces/delay) after the measured window: threads and
//         memory during the stall, the polls morvanta reports skipped, and the seconds until
//         the points are back to 95% of the full rate (the devices per second, or the rate
//         measured before the stall when that was lower)
// ramp:   table polls from --devices up, by half again each step, until the points stop
//         keeping up; prints the highest sustained rate
//
// The broker's ceiling is measured first in the same run (mosquitto_pub -l pipelining
// point-sized messages to the same subscriber), and rates are also given as a share of it.
//
// etcd and mosquitto are started on free loopback ports; morvanta and morvanta-sim are taken
// from the folder of this program (or MORVANTA_BIN_DIR).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "support/etcd_server.h"
#include "support/mosquitto_server.h"
#include "support/mqtt_counter.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using namespace morvanta;
using Clock = std::chrono::steady_clock;

namespace {

std::string BinDir(const char* argv0) {
  if (const char* dir = std::getenv("MORVANTA_BIN_DIR")) return dir;
  std::string self = argv0;
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int k = 3; k <= 15 && fields >> f; ++k) {
    if (k == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (k == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Threads of a process.
long Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

// The largest running total of skipped polls morvanta logged ("累计=N次" on its lines about
// the bound on calls in flight), 0 when there is none.
long SkippedPolls(const std::string& log_file) {
  std::ifstream in(log_file);
  static const std::regex total("累计=([0-9]+)");
  std::string line;
  long most = 0;
  while (std::getline(in, line)) {
    if (line.find("进行中的调用已达上限") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, total)) most = std::max(most, std::atol(m[1].str().c_str()));
  }
  return most;
}

std::string Tags(int tags) {
  std::string out;
  for (int t = 1; t <= tags; ++t) {
    if (t > 1) out += ",\n";
    std::string id = "t" + std::to_string(t);
    // A mix of what a real configuration does: rounding, scaling and a range rule.
    switch (t % 3) {
      case 0:
        out += R"({"id": ")" + id + R"(", "path": ")" + id + R"(", "dataType": "number", "fixed": 2})";
        break;
      case 1:
        out +=
            R"({"id": ")" + id + R"(", "path": ")" + id +
            R"(", "dataType": "number", "fixed": 1, "tagValue": {"minRaw": 0, "maxRaw": 100, "minValue": 0, "maxValue": 4095}})";
        break;
      default:
        out +=
            R"({"id": ")" + id + R"(", "path": ")" + id +
            R"(", "dataType": "number", "range": {"method": "valid", "minValue": 0, "maxValue": 80, "active": "boundary"}})";
        break;
    }
  }
  return out;
}

std::string Instance(const std::string& mode, int devices, int tags) {
  std::string list;
  for (int d = 1; d <= devices; ++d) {
    if (d > 1) list += ",";
    list += R"({"id": "dev-)" + std::to_string(d) + R"("})";
  }
  std::string settings =
      mode == "table" ? R"({"key": "all.devices", "interval": 1, "prop": {"data": "list", "id": "id", "time": "time"}})"
                      : R"({"key": "one.device", "closeReadDevice": true, "interval": 1, "prop": {"time": "time"}})";
  return R"({"id": "bench", "name": "bench", "device": {"settings": {"interval": 1}},
  "tables": [{"id": "dev", "name": "dev",
    "device": {"settings": )" +
         settings + R"(, "tags": [
)" + Tags(tags) +
         R"(]},
    "devices": [)" +
         list + "]}]}\n";
}

std::string SimConfig(const std::string& etcd, int grpc, int control, const std::string& instance, int devices,
                      int tags, int delay_ms) {
  std::string walks;
  for (int t = 1; t <= tags; ++t) {
    walks += ", t" + std::to_string(t) + ": {$walk: {start: 50, step: 0.5, min: 0, max: 100, decimals: 2}}";
  }
  return "etcd: {endpoints: [\"" + etcd + "\"], leaseTtl: 10}\n" + "listen: 127.0.0.1:" + std::to_string(grpc) +
         "\ncontrol: 127.0.0.1:" + std::to_string(control) + R"(
registry:
  - {name: data-service, weight: 100}
  - {name: spm}
  - {name: core}
  - {name: algorithm, http: true}
driver: {instance: )" +
         instance + R"(}
auth: {ak: bench-ak, sk: bench-sk, ttl: 3600}
interfaces:
  all.devices:
    generate:
      list: {$devices: {count: )" +
         std::to_string(devices) + ", tags: " + std::to_string(tags) +
         R"(, prefix: "dev-", id: id, time: time, tag: t}}
  one.device:
    delay: )" +
         std::to_string(delay_ms) + R"(ms
    generate: {time: {$now: ms})" +
         walks + R"(}
quiet: [result, request, proxy]
)";
}

struct RoadOptions {
  std::string mode;
  int devices = 0, tags = 0;
  double seconds = 0;
  int delay_ms = 0;    // the device interface's delay
  double stall = 0;    // seconds the device interface is stalled after the measured window
  bool trace = false;  // print the points of each half second of the window
};

struct RoadResult {
  bool ok = false;
  double points = 0;     // per second
  double cpu_us = 0;     // morvanta's CPU per point
  double cpu_share = 0;  // of one core
  double rss_mib = 0, rss_max_mib = 0;
  long threads = 0, threads_max = 0;
  double sim_share = 0;
  double mbps = 0;
  // The stall, when there was one.
  bool stalled = false;
  long stall_threads_max = 0, sim_stall_threads_max = 0;
  double stall_rss_max_mib = 0;
  long skipped = 0, skipped_before = 0;
  double full_rate = 0;         // points per second that count as back
  double recovered_s = -1;      // -1: not within the limit
  std::vector<uint64_t> after;  // points in each second after the stall
};

// Counts what the subscriber receives under "data/#".
struct Arrivals {
  std::atomic<uint64_t> points{0}, bytes{0};
  std::mutex seen_mu;
  std::set<std::string> seen;
  std::atomic<bool> track{true};
};

// One run of the whole road: simulator and morvanta started for `devices` devices, every
// device heard from once, then `seconds` measured.
RoadResult Road(const std::string& bin, const RoadOptions& opt, const std::string& etcd, int broker,
                Arrivals& arrivals) {
  const std::string& mode = opt.mode;
  const int devices = opt.devices, tags = opt.tags;
  const double seconds = opt.seconds;
  RoadResult out;
  testsupport::TempDir dir("bench-e2e");
  {
    std::lock_guard<std::mutex> lock(arrivals.seen_mu);
    arrivals.seen.clear();
  }
  arrivals.track = true;
  const int grpc = testsupport::FreePort(), control = testsupport::FreePort();
  WriteFile(dir.Sub("instance.json"), Instance(mode, devices, tags));
  WriteFile(dir.Sub("sim.yaml"), SimConfig(etcd, grpc, control, dir.Sub("instance.json"), devices, tags, opt.delay_ms));
  testsupport::ProcessOptions so;
  so.args = {bin + "/morvanta-sim", "--config", dir.Sub("sim.yaml")};
  so.log_file = dir.Sub("sim.log");
  auto sim = testsupport::Process::Start(so);
  if (!sim.ok()) {
    std::fprintf(stderr, "morvanta-sim: %s\n", sim.error().Text().c_str());
    return out;
  }

  std::string etc = dir.Sub("etc");
  if (std::system(("mkdir -p " + etc).c_str()) != 0) return out;
  WriteFile(etc + "/config.yaml",
            "serviceId: bench\nproject: p1\ndriver: {id: bench, name: bench}\n"
            "driverGrpc: {host: 127.0.0.1, port: " +
                std::to_string(grpc) +
                ", waitTime: 1s, timeout: 60s}\n"
                // 3: warnings and errors (the skipped-poll lines are warnings).
                "log: {level: 3, format: json, output: stdout}\n"
                "mq: {type: mqtt, timeout: 10s, mqtt: {host: 127.0.0.1, port: " +
                std::to_string(broker) +
                "}}\n"
                "etcd: {endpoints: [\"" +
                etcd +
                "\"], dialTimeout: 5}\n"
                "api: {type: tenant, ak: bench-ak, sk: bench-sk, timeout: 30}\n");
  testsupport::ProcessOptions mo;
  mo.args = {bin + "/morvanta", "--config", etc + "/"};
  mo.log_file = dir.Sub("morvanta.log");
  auto mv = testsupport::Process::Start(mo);
  if (!mv.ok()) {
    std::fprintf(stderr, "morvanta: %s\n", mv.error().Text().c_str());
    return out;
  }
  const pid_t pid = (*mv)->pid();

  // Warm-up: every device heard from once, then a few seconds more.
  std::fprintf(stderr, "mode=%s devices=%d tags=%d: waiting for every device...\n", mode.c_str(), devices, tags);
  bool all = testsupport::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(arrivals.seen_mu);
        return arrivals.seen.size() >= static_cast<size_t>(devices);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200));
  arrivals.track = false;
  if (!all || !(*mv)->Running()) {
    std::lock_guard<std::mutex> lock(arrivals.seen_mu);
    std::fprintf(stderr, "not every device published (%zu of %d); MORVANTA_KEEP_TEST_DIRS=1 keeps the logs\n",
                 arrivals.seen.size(), devices);
    return out;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const uint64_t p0 = arrivals.points.load(), b0 = arrivals.bytes.load();
  const double cpu0 = CpuSeconds(pid), sim0 = CpuSeconds((*sim)->pid());
  const auto t0 = Clock::now();
  long rss_max = 0, threads_max = 0;
  uint64_t last = p0;
  std::string trace;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_max = std::max(rss_max, RssKiB(pid));
    threads_max = std::max(threads_max, Threads(pid));
    const uint64_t now = arrivals.points.load();
    trace += " " + std::to_string(now - last);
    last = now;
  }
  if (opt.trace) std::fprintf(stderr, "points per half second:%s\n", trace.c_str());
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t n = arrivals.points.load() - p0, nb = arrivals.bytes.load() - b0;
  const double cpu = CpuSeconds(pid) - cpu0, sim_cpu = CpuSeconds((*sim)->pid()) - sim0;
  out.points = n / elapsed;
  out.mbps = nb / elapsed / 1e6;
  out.cpu_share = cpu / elapsed;
  out.cpu_us = n ? 1e6 * cpu / n : 0.0;
  out.rss_mib = RssKiB(pid) / 1024.0;
  out.rss_max_mib = rss_max / 1024.0;
  out.threads = Threads(pid);
  out.threads_max = std::max(threads_max, out.threads);
  out.sim_share = sim_cpu / elapsed;

  if (opt.stall > 0) {
    out.skipped_before = SkippedPolls(mo.log_file);
    httplib::Client ctl("127.0.0.1", control);
    ctl.set_read_timeout(10);
    auto res =
        ctl.Post("/interfaces/delay", R"({"key": "one.device", "stallSeconds": )" + std::to_string(opt.stall) + "}",
                 "application/json");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "stall request failed: %s\n",
                   res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
      return out;
    }
    out.stalled = true;
    const auto stall_end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.stall));
    long stall_rss = 0;
    while (Clock::now() < stall_end) {
      std::this_thread::sleep_until(std::min(stall_end, Clock::now() + std::chrono::milliseconds(500)));
      stall_rss = std::max(stall_rss, RssKiB(pid));
      out.stall_threads_max = std::max(out.stall_threads_max, Threads(pid));
      out.sim_stall_threads_max = std::max(out.sim_stall_threads_max, Threads((*sim)->pid()));
    }
    out.stall_rss_max_mib = stall_rss / 1024.0;
    // The held answers come back at once, so one good second may be their burst: back
    // means two seconds in a row at 95% of the full rate, the devices per second or, when
    // this machine carried fewer before the stall, the rate it carried then.
    out.full_rate = std::min<double>(devices, out.points);
    uint64_t prev = arrivals.points.load();
    for (int sec = 1; sec <= 20; ++sec) {
      std::this_thread::sleep_until(stall_end + std::chrono::seconds(sec));
      const uint64_t now = arrivals.points.load();
      out.after.push_back(now - prev);
      prev = now;
      const size_t k = out.after.size();
      if (k >= 2 && out.after[k - 1] >= 0.95 * out.full_rate && out.after[k - 2] >= 0.95 * out.full_rate) {
        out.recovered_s = static_cast<double>(k - 1);
        break;
      }
    }
    out.skipped = SkippedPolls(mo.log_file);
  }

  int status = (*mv)->Stop();
  (*sim)->Stop();
  if (status != 0) {
    std::fprintf(stderr, "morvanta ended with status %d; MORVANTA_KEEP_TEST_DIRS=1 keeps the logs\n", status);
    return out;
  }
  out.ok = true;
  return out;
}

// A point of `tags` fields as morvanta publishes it, for the ceiling's messages.
std::string SamplePoint(int tags) {
  std::string fields;
  for (int t = 1; t <= tags; ++t) {
    if (t > 1) fields += ",";
    fields += "\"t" + std::to_string(t) + "\":" + std::to_string(40 + t) + ".5";
  }
  return R"({"id":"dev-12345","cid":"","source":"device","fields":{)" + fields +
         R"(},"time":1797349282828,"fieldTypes":null})";
}

// The broker's ceiling on this machine now: mosquitto_pub -l pipelining `n` point-sized
// messages, counted by the same subscriber. Messages per second, 0 on failure.
double Ceiling(int broker, int tags, uint64_t n, Arrivals& arrivals) {
  testsupport::TempDir dir("bench-e2e-ceiling");
  const std::string file = dir.Sub("lines");
  {
    std::ofstream out(file, std::ios::binary);
    const std::string line = SamplePoint(tags) + "\n";
    for (uint64_t i = 0; i < n; ++i) out << line;
  }
  const uint64_t p0 = arrivals.points.load();
  const auto t0 = Clock::now();
  auto r = testsupport::RunCommand(
      {"sh", "-c",
       "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker) + " -t data/p1/dev/ceiling -q 0 -l < " + file},
      {}, std::chrono::seconds(300));
  if (!r.ok() || r->exit_code != 0) return 0;
  if (!testsupport::WaitFor([&] { return arrivals.points.load() - p0 >= n; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(2))) {
    return 0;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

void Print(const std::string& mode, int devices, int tags, double seconds, const RoadResult& r, double ceiling,
           int delay_ms = 0) {
  const double goal = std::min(ceiling, 100000.0);
  std::printf("mode=%s devices=%d tags=%d interval=1s seconds=%.1f", mode.c_str(), devices, tags, seconds);
  if (delay_ms > 0) std::printf(" delay=%dms", delay_ms);
  std::printf("\n");
  std::printf(
      "points: %.0f/s (expected %d/s, %.1f%%), %.1f%% of the broker ceiling %.0f/s (of min(ceiling, 100k): %.1f%%), "
      "%.1f MB/s\n",
      r.points, devices, 100 * r.points / devices, ceiling > 0 ? 100 * r.points / ceiling : 0.0, ceiling,
      goal > 0 ? 100 * r.points / goal : 0.0, r.mbps);
  if (mode == "device") {
    std::printf(
        "morvanta: CPU %.1f%% of one core (%.2f us per device poll), RSS %.1f MiB (max %.1f MiB), threads %ld (max "
        "%ld)\n",
        100 * r.cpu_share, r.cpu_us, r.rss_mib, r.rss_max_mib, r.threads, r.threads_max);
  } else {
    std::printf("morvanta: CPU %.1f%% of one core (%.2f us per point), RSS %.1f MiB (max %.1f MiB)\n",
                100 * r.cpu_share, r.cpu_us, r.rss_mib, r.rss_max_mib);
  }
  std::printf("morvanta-sim: CPU %.1f%% of one core\n", 100 * r.sim_share);
  if (r.stalled) {
    std::printf(
        "stall: morvanta max threads %ld, max RSS %.1f MiB, skipped polls %ld (largest total in its log; %ld "
        "before the stall); morvanta-sim max threads %ld\n",
        r.stall_threads_max, r.stall_rss_max_mib, r.skipped, r.skipped_before, r.sim_stall_threads_max);
    std::string series;
    for (uint64_t n : r.after) series += (series.empty() ? "" : " ") + std::to_string(n);
    if (r.recovered_s >= 0)
      std::printf("after the stall: back to >=95%% of %.0f points/s after %.0f s (points per second: %s)\n",
                  r.full_rate, r.recovered_s, series.c_str());
    else
      std::printf("after the stall: not back to >=95%% of %.0f points/s within 20 s (points per second: %s)\n",
                  r.full_rate, series.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "table";
  int devices = 1000, tags = 10;
  double seconds = 30, stall = 0;
  int delay_ms = 0;
  bool trace = false;
  uint64_t ceiling_messages = 300000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
    if (!std::strcmp(argv[i], "--devices")) devices = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--tags")) tags = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--ceiling-messages")) ceiling_messages = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--delay-ms")) delay_ms = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--stall")) stall = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--trace")) trace = std::atoi(argv[i + 1]) != 0;
  }
  if ((mode != "table" && mode != "device" && mode != "ramp") || devices < 1 || tags < 1 || seconds <= 0 ||
      delay_ms < 0 || stall < 0 || ((delay_ms > 0 || stall > 0) && mode != "device")) {
    std::fprintf(stderr,
                 "usage: bench_e2e [--mode table|device|ramp] [--devices N] [--tags N] [--seconds S] "
                 "[--ceiling-messages N]\n"
                 "                 [--delay-ms N] [--stall S]   (device mode)\n"
                 "                 [--trace 1]                   (the points of each half second)\n");
    return 2;
  }
  const std::string bin = BinDir(argv[0]);

  auto etcd = testsupport::EtcdServer::Start();
  if (!etcd.ok()) {
    std::fprintf(stderr, "etcd: %s\n", etcd.error().Text().c_str());
    return 1;
  }
  auto broker = testsupport::MosquittoServer::Start();
  if (!broker.ok()) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().Text().c_str());
    return 1;
  }

  // The subscriber counts points and, while warming up, the devices they came from. It is a
  // lean reader, so that the machine's time goes to the road and not to counting.
  Arrivals arrivals;
  auto sub = testsupport::MqttCounter::Start((*broker)->port(), "data/#", [&](std::string_view topic, size_t bytes) {
    arrivals.points.fetch_add(1, std::memory_order_relaxed);
    arrivals.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (!arrivals.track.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(arrivals.seen_mu);
    arrivals.seen.emplace(topic);
  });
  if (!sub.ok()) {
    std::fprintf(stderr, "subscriber: %s\n", sub.error().Text().c_str());
    return 1;
  }

  arrivals.track = false;
  const double ceiling = Ceiling((*broker)->port(), tags, ceiling_messages, arrivals);
  std::printf("broker ceiling (mosquitto_pub -l, %llu point-sized messages, counted by the subscriber): %.0f msg/s\n",
              static_cast<unsigned long long>(ceiling_messages), ceiling);
  std::fflush(stdout);

  int status = 0;
  if (mode != "ramp") {
    RoadResult r = Road(bin, {mode, devices, tags, seconds, delay_ms, stall, trace}, (*etcd)->Endpoint(),
                        (*broker)->port(), arrivals);
    if (!r.ok) status = 1;
    Print(mode, devices, tags, seconds, r, ceiling, delay_ms);
  } else {
    // Table polls of growing size until the points stop keeping up (less than 95% of the
    // devices each second): the highest sustained rate is the last one that kept up.
    double best = 0;
    int best_devices = 0;
    for (int n = devices; n <= 1000000; n = n * 3 / 2) {
      RoadResult r = Road(bin, {"table", n, tags, seconds, 0, 0}, (*etcd)->Endpoint(), (*broker)->port(), arrivals);
      if (!r.ok) break;
      Print("table", n, tags, seconds, r, ceiling);
      if (r.points < 0.95 * n) break;
      best = r.points;
      best_devices = n;
    }
    std::printf("highest sustained: %.0f points/s (%d devices of %d tags), %.1f%% of the broker ceiling %.0f/s\n", best,
                best_devices, tags, ceiling > 0 ? 100 * best / ceiling : 0.0, ceiling);
  }
  return status;
}
