#include "timer/timer.h"

#include <exception>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "log/log.h"
#include "timer/uuid.h"

namespace morvanta::timer {

namespace {
// The scheduler wakes at most this often: ticks falling due within this time of each
// other are handed out together, which keeps wake-ups few when many jobs tick.
constexpr Duration kCoalesce = std::chrono::milliseconds(1);

// The timer whose run the current thread is executing (Stop must not wait for itself).
thread_local const Timer* t_running = nullptr;

void LogStop(const std::string& id) { log::Default().WithField("job", id).Infof("stop job"); }
}  // namespace

struct Timer::Job {
  // Set when the job is created, never changed.
  std::string id;
  Duration period;
  std::function<void()> fn;
  std::function<void(RunDone)> async;  // instead of fn for asynchronous jobs

 private:
  // Read and written only through Timer::state, which requires Timer::lock_.
  friend RunState& Timer::State(Job& job);
  RunState run_;
};

Timer::RunState& Timer::State(Job& job) { return job.run_; }

Timer::Timer(Clock& clock, Executor& executor) : clock_(clock), executor_(executor), alarm_(clock.NewAlarm()) {
  clock_.WorkStarted();  // the scheduler thread counts as busy until it first waits
  scheduler_ = std::thread([this] { Schedule(); });
}

Timer::~Timer() { Stop(); }

std::unique_ptr<Timer> NewTimer() { return std::make_unique<Timer>(); }

std::shared_ptr<Timer::Job> Timer::NewJob(Duration period, std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->id = NewUUID();
  job->period = period;
  job->fn = std::move(fn);
  return job;
}

void Timer::saveTicker(const std::shared_ptr<Job>& job) { jobs_.emplace(job->id, job); }

void Timer::start(const std::shared_ptr<Job>& job) {
  TimePoint first = clock_.Now() + job->period;
  ticks_.push(Tick{first, job});
  if (!planned_ || first < *planned_) {
    planned_ = first;
    wake_ = true;
  }
}

void Timer::stop(Job& job) { State(job).stopped = true; }

std::string Timer::AddFunc(Duration period, std::function<void()> fn) {
  if (period <= Duration::zero()) {
    log::Errorf("timer: non-positive interval %v for a job", period);
    return std::string();
  }
  return Add(NewJob(period, std::move(fn)));
}

std::string Timer::AddAsyncFunc(Duration period, std::function<void(RunDone)> fn) {
  if (period <= Duration::zero()) {
    log::Errorf("timer: non-positive interval %v for a job", period);
    return std::string();
  }
  std::shared_ptr<Job> job = NewJob(period, nullptr);
  job->async = std::move(fn);
  return Add(std::move(job));
}

std::string Timer::Add(std::shared_ptr<Job> job) {
  bool wake;
  {
    MutexLock lock(lock_);
    saveTicker(job);
    start(job);
    wake = std::exchange(wake_, false);
  }
  if (wake) alarm_->Wake();
  return job->id;
}

void Timer::Remove(const std::string& id) {
  bool log_now = false;
  {
    MutexLock lock(lock_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    std::shared_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    stop(*job);
    log_now = !State(*job).running;  // otherwise the run logs it when it ends
  }
  if (log_now) LogStop(id);
}

void Timer::Clear() {
  std::vector<std::string> idle_ids;
  decltype(jobs_) jobs;
  {
    MutexLock lock(lock_);
    jobs.swap(jobs_);
    for (auto& [id, job] : jobs) {
      stop(*job);
      if (!State(*job).running) idle_ids.emplace_back(id);
    }
    // Every job is stopped: their ticks can go at once.
    decltype(ticks_) none;
    ticks_.swap(none);
  }
  for (const std::string& id : idle_ids) LogStop(id);
}

void Timer::Stop() {
  Clear();
  {
    MutexLock lock(lock_);
    exit_ = true;
  }
  alarm_->Wake();
  if (scheduler_.joinable()) scheduler_.join();
  UniqueLock lock(lock_);
  size_t own = t_running == this ? 1 : 0;
  while (in_flight_ > own) idle_cv_.wait(lock.Native());
}

size_t Timer::Len() const {
  MutexLock lock(lock_);
  return jobs_.size();
}

bool Timer::Has(const std::string& id) const {
  MutexLock lock(lock_);
  return jobs_.count(id) != 0;
}

void Timer::Schedule() {
  std::vector<std::shared_ptr<Job>> due;
  UniqueLock lock(lock_);
  while (!exit_) {
    const TimePoint now = clock_.Now();
    while (!ticks_.empty() && ticks_.top().due <= now) {
      Tick tick = ticks_.top();
      ticks_.pop();
      RunState& run = State(*tick.job);
      if (run.stopped) continue;
      if (run.running) {
        run.held = true;  // at most one tick waits; a second one is dropped
      } else {
        run.running = true;
        ++in_flight_;
        due.push_back(tick.job);
      }
      // The next tick on the grid; ticks missed while the scheduler was late are
      // skipped, not delivered in a burst.
      const Duration period = tick.job->period;
      TimePoint next = tick.due + period;
      if (next <= now) next = tick.due + period * (1 + (now - tick.due) / period);
      ticks_.push(Tick{next, std::move(tick.job)});
    }
    if (ticks_.empty()) {
      planned_.reset();
    } else {
      planned_ = ticks_.top().due;
    }
    wake_ = false;
    std::optional<TimePoint> planned = planned_;
    if (planned && *planned < now + kCoalesce) planned = now + kCoalesce;
    lock.unlock();
    Dispatch(due);
    due.clear();
    alarm_->WaitUntil(planned);
    lock.lock();
  }
  lock.unlock();
  clock_.WorkDone();
}

void Timer::Dispatch(std::vector<std::shared_ptr<Job>>& jobs) {
  if (jobs.empty()) return;
  std::vector<std::function<void()>> runs;
  runs.reserve(jobs.size());
  for (auto& job : jobs) {
    clock_.WorkStarted();
    runs.emplace_back([this, job = std::move(job)]() mutable { Run(std::move(job)); });
  }
  executor_.SubmitAll(runs);
}

void Timer::Run(std::shared_ptr<Job> job) {
  if (job->async) return StartAsync(std::move(job));
  const Timer* outer = t_running;
  t_running = this;
  for (;;) {
    if (log::IsLevelEnabled(log::DebugLevel)) log::Default().WithField("job", job->id).Debugf("do job");
    DoRun(job->id, job->fn);
    UniqueLock lock(lock_);
    RunState& run = State(*job);
    if (run.stopped) {
      run.running = false;
      lock.unlock();
      LogStop(job->id);
      break;
    }
    if (run.held) {
      run.held = false;  // the held tick starts the next run at once
      continue;
    }
    run.running = false;
    break;
  }
  job.reset();
  t_running = outer;
  Clock& clock = clock_;
  {
    MutexLock lock(lock_);
    --in_flight_;
    idle_cv_.notify_all();
  }
  // `this` may be gone from here on (Stop returned).
  clock.WorkDone();
}

void Timer::StartAsync(std::shared_ptr<Job> job) {
  const Timer* outer = t_running;
  t_running = this;
  if (log::IsLevelEnabled(log::DebugLevel)) log::Default().WithField("job", job->id).Debugf("do job");
  // A failure while starting ends the run (the RunDone given away ends it when destroyed).
  RunDone done(this, job);
  const std::string& id = job->id;
  DoRun(id, [&] { job->async(std::move(done)); });
  t_running = outer;
}

void Timer::Finish(std::shared_ptr<Job> job) {
  UniqueLock lock(lock_);
  RunState& run = State(*job);
  if (!run.stopped && run.held) {
    run.held = false;  // the held tick starts the next run at once
    lock.unlock();
    executor_.Submit([this, job = std::move(job)]() mutable { StartAsync(std::move(job)); });
    return;
  }
  run.running = false;
  const bool stopped = run.stopped;
  lock.unlock();
  if (stopped) LogStop(job->id);
  job.reset();
  Clock& clock = clock_;
  {
    MutexLock guard(lock_);
    --in_flight_;
    idle_cv_.notify_all();
  }
  // `this` may be gone from here on (Stop returned).
  clock.WorkDone();
}

Timer::RunDone& Timer::RunDone::operator=(RunDone&& o) noexcept {
  if (this != &o) {
    (*this)();
    timer_ = std::exchange(o.timer_, nullptr);
    job_ = std::move(o.job_);
  }
  return *this;
}

void Timer::RunDone::operator()() {
  Timer* t = std::exchange(timer_, nullptr);
  if (t) t->Finish(std::move(job_));
}

void Timer::DoRun(const std::string& id, const std::function<void()>& fn) {
  Error failure;
  std::string text;
  try {
    fn();
    return;
  } catch (const Error& e) {
    failure = e.Stack().empty() ? e.WithStack() : e;
  } catch (const std::exception& e) {
    failure = Error::New(e.what()).WithStack();
  } catch (const std::string& s) {
    text = s;
  } catch (const char* s) {
    text = s ? s : "";
  } catch (...) {
    text = "unknown exception";
  }
  auto logger = log::Default().WithField("job", id);
  if (failure) {
    logger.Errorf("job panic:%+v", failure);
  } else {
    logger.Errorf("job panic:%+v", text);
  }
}

}  // namespace morvanta::timer
