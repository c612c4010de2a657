/*
 * Builds a tree of immutable context nodes, where value lookups climb to the ancestors and
 * cancellation runs down to the descendants. A node that can end points to a CancelState, which
 * value contexts share with their parent. Explicit cancel functions, a poll or wait that finds the
 * deadline passed, and one background thread lead to CancelState::Cancel, where the first caller
 * sets the error. A new state must be owned by a shared_ptr before Attach links it under its
 * parent and queues its deadline.
 */
#include "base/context.h"
#include "base/mutex.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morvanta {

// One static instance gives callers the same rep, which SameAs compares by pointer; two separate
// Error::New results would not match in Is().
const Error& Canceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& DeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

namespace {
// Numbers states and callbacks alike; starting at 1 leaves 0 free for OnDone to say that nothing
// was registered.
std::atomic<uint64_t> g_next_id{1};
}

class CancelState;
namespace {

// One thread fires the deadlines of all contexts, so that OnDone callbacks run when a
// deadline passes even if nobody polls the context. A context cancelled or destroyed
// before its deadline leaves the queue at once, and the thread is woken only when a new
// deadline comes first.
class DeadlineWatcher {
  using Queue = std::multimap<Clock::time_point, std::pair<CancelState*, std::weak_ptr<CancelState>>>;

 public:
  // A state's place in the queue; each state keeps its own, reached through watchOf.
  struct Watch {
    bool active = false;
    Queue::iterator it;
  };

  static DeadlineWatcher& Get() {
    static DeadlineWatcher w;
    return w;
  }
  void Add(Clock::time_point at, CancelState* raw, std::weak_ptr<CancelState> st);
  void Remove(CancelState* raw);
  ~DeadlineWatcher();

  // The state's registration: read and written only under the watcher's lock.
  Watch& WatchOf(CancelState* raw) REQUIRES(mu_);

 private:
  void Loop();

  Mutex mu_;
  std::condition_variable cv_;
  Queue queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  // When the thread will look at the queue again (min: it is awake).
  Clock::time_point wake_at_ GUARDED_BY(mu_) = Clock::time_point::max();
  std::thread thread_ GUARDED_BY(mu_);
};

void UnwatchDeadline(CancelState* st);

}  // namespace

// Shared by a cancellable context and the value contexts derived from it.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  // Keeps the earlier of both deadlines: a parent due in 5s and a child asking for 10s give 5s.
  // deadline_ doesn't change after construction, so other methods read it without a lock.
  CancelState(std::shared_ptr<CancelState> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {
    if (parent_) {
      auto pd = parent_->deadline_;
      if (pd && (!deadline_ || *pd < *deadline_)) deadline_ = pd;
    }
  }

  ~CancelState() {
    if (deadline_) UnwatchDeadline(this);
    if (parent_) parent_->RemoveChild(id_);
  }

  // Links this state under its parent; must run once the shared_ptr exists.
  void Attach();

  // Only the first call takes effect. Callbacks and children are swapped out under the lock and
  // handled after releasing it, since a callback may call back into this state and a dying child
  // locks it in RemoveChild. Children are cancelled before this state's own callbacks run.
  void Cancel(const Error& err) {
    std::map<uint64_t, std::function<void()>> callbacks;
    std::map<uint64_t, std::weak_ptr<CancelState>> children;
    {
      MutexLock lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      done_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
      children.swap(children_);
    }
    cv_.notify_all();
    if (deadline_) UnwatchDeadline(this);
    for (auto& [id, child] : children) {
      if (auto c = child.lock()) c->Cancel(err);
    }
    for (auto& [id, fn] : callbacks) fn();
  }

  // Doesn't wait for the watcher: a poll that finds the deadline passed cancels the state itself,
  // so callbacks may run on the polling thread.
  bool Done() {
    if (done_.load(std::memory_order_acquire)) return true;
    if (deadline_ && Clock::now() >= *deadline_) {
      Cancel(DeadlineExceeded());
      return true;
    }
    return false;
  }

  Error Err() {
    if (!Done()) return Error();
    MutexLock lock(mu_);
    return err_;
  }

  // Without a limit this returns only once done. With one, the sleep ends at the earlier of the
  // limit and the deadline, and the loop rechecks done_ after a spurious wake.
  bool WaitUntil(std::optional<Clock::time_point> until) {
    UniqueLock lock(mu_);
    while (!done_.load(std::memory_order_relaxed)) {
      auto limit = until;
      if (deadline_ && (!limit || *deadline_ < *limit)) limit = deadline_;
      if (!limit) {
        cv_.wait(lock.Native());
        continue;
      }
      if (cv_.wait_until(lock.Native(), *limit) == std::cv_status::timeout) {
        if (deadline_ && Clock::now() >= *deadline_) {
          lock.unlock();
          Cancel(DeadlineExceeded());
          return true;
        }
        if (until && Clock::now() >= *until) return false;
      }
    }
    return true;
  }

  // The done_ check and the insertion happen under the lock that Cancel's swap takes, so a
  // callback is either in the map Cancel takes or run here on the caller's thread, not both.
  uint64_t AddCallback(std::function<void()> fn) {
    uint64_t id = g_next_id.fetch_add(1);
    {
      MutexLock lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return id;
  }

  // Has no effect once Cancel has swapped the map out: the callback may then still run after this
  // returns.
  void RemoveCallback(uint64_t id) {
    MutexLock lock(mu_);
    callbacks_.erase(id);
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

 private:
  friend DeadlineWatcher::Watch& DeadlineWatcher::WatchOf(CancelState* raw);

  // Refuses a child once done, because Cancel has already taken its list of children; the child
  // then cancels itself with the returned error.
  void AddChild(uint64_t id, std::weak_ptr<CancelState> child, bool* already_done, Error* err) {
    MutexLock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) {
      *already_done = true;
      *err = err_;
      return;
    }
    children_.emplace(id, std::move(child));
  }
  void RemoveChild(uint64_t id) {
    MutexLock lock(mu_);
    children_.erase(id);
  }

  // Strong upwards and weak downwards: a parent state outlives its children, and no ownership
  // cycle forms.
  std::shared_ptr<CancelState> parent_;
  std::optional<Clock::time_point> deadline_;
  const uint64_t id_ = g_next_id.fetch_add(1);
  Mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  std::map<uint64_t, std::weak_ptr<CancelState>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  DeadlineWatcher::Watch watch_;  // the deadline watcher's registration, under its lock
};

namespace {

DeadlineWatcher::Watch& DeadlineWatcher::WatchOf(CancelState* raw) { return raw->watch_; }

void DeadlineWatcher::Add(Clock::time_point at, CancelState* raw, std::weak_ptr<CancelState> st) {
  bool first;
  {
    MutexLock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    auto it = queue_.emplace(at, std::make_pair(raw, std::move(st)));
    Watch& w = WatchOf(raw);
    w.active = true;
    w.it = it;
    // The thread needs waking only when this deadline comes before the time it sleeps to.
    first = at < wake_at_;
  }
  if (first) cv_.notify_one();
}

// Does nothing when the entry has already fired or been removed, as Cancel and the destructor both
// call this.
void DeadlineWatcher::Remove(CancelState* raw) {
  MutexLock lock(mu_);
  Watch& w = WatchOf(raw);
  if (!w.active) return;
  queue_.erase(w.it);
  w.active = false;
}

DeadlineWatcher::~DeadlineWatcher() {
  // Joined after the lock is released, because Loop needs mu_ to see stop_ and return.
  std::thread t;
  {
    MutexLock lock(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_one();
  if (t.joinable()) t.join();
}

void DeadlineWatcher::Loop() {
  UniqueLock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock.Native());
      continue;
    }
    auto it = queue_.begin();
    if (Clock::now() < it->first) {
      // Published for Add: with a sleep until t=10, a deadline at 12 needs no wake but one at 5
      // does.
      wake_at_ = it->first;
      cv_.wait_until(lock.Native(), wake_at_);
      wake_at_ = Clock::time_point::min();
      continue;
    }
    // A state being destroyed waits in Remove for this lock, so `raw` is still valid.
    CancelState* raw = it->second.first;
    auto st = it->second.second.lock();
    // Cleared before the erase, so that Remove, called from the Cancel below, doesn't use a dead
    // iterator.
    WatchOf(raw).active = false;
    queue_.erase(it);
    if (st) {
      lock.unlock();
      st->Cancel(DeadlineExceeded());
      // May drop the last reference, and the destructor calls Remove, which locks mu_; so this
      // comes before relocking.
      st.reset();
      lock.lock();
    }
  }
}

void UnwatchDeadline(CancelState* st) { DeadlineWatcher::Get().Remove(st); }

}  // namespace

void CancelState::Attach() {
  if (parent_) {
    bool done = false;
    Error err;
    parent_->AddChild(id_, weak_from_this(), &done, &err);
    // A parent that is already done passes on its error, and the deadline then needs no place in
    // the queue.
    if (done) Cancel(err);
  }
  if (deadline_ && !done_.load()) DeadlineWatcher::Get().Add(*deadline_, this, weak_from_this());
}

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;
};

Context::Context() : node_(std::make_shared<const Node>()) {}
Context::Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

bool Context::Done() const { return node_->cancel && node_->cancel->Done(); }

Error Context::Err() const { return node_->cancel ? node_->cancel->Err() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Deadline();
}

// The nearest match wins, so a derived value hides an ancestor's. The pointer stays valid while a
// context holding that node or a descendant exists.
const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

bool Context::WaitDone(Duration timeout) const {
  if (!node_->cancel) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return node_->cancel->WaitUntil(Clock::now() + timeout);
}

void Context::WaitDone() const {
  if (!node_->cancel) {
    // Never done: block for good, as a wait on a never-closed channel would.
    Mutex m;
    std::condition_variable cv;
    UniqueLock lock(m);
    cv.wait(lock.Native(), [] { return false; });
  }
  node_->cancel->WaitUntil(std::nullopt);
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancel) return 0;
  node_->cancel->Done();  // fires a passed deadline first
  return node_->cancel->AddCallback(std::move(fn));
}

void Context::RemoveOnDone(uint64_t id) const {
  if (node_->cancel && id) node_->cancel->RemoveCallback(id);
}

Context Background() {
  static const Context kRoot;
  return kRoot;
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->key = key;
  n->value = std::move(value);
  n->cancel = parent.node_->cancel;
  return Context(std::move(n));
}

namespace {
std::pair<std::shared_ptr<CancelState>, std::function<void()>> NewCancel(const std::shared_ptr<CancelState>& parent,
                                                                         std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<CancelState>(parent, deadline);
  st->Attach();
  std::weak_ptr<CancelState> weak = st;
  // Holds the state weakly: keeping the function doesn't keep the state alive, and calling it once
  // the state is gone does nothing.
  return {st, [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled());
          }};
}
}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto [st, cancel] = NewCancel(parent.node_->cancel, std::nullopt);
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->cancel = std::move(st);
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [st, cancel] = NewCancel(parent.node_->cancel, deadline);
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->cancel = std::move(st);
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// Keeps the parent link for Value but drops its state, so Done stays false and a WithCancel from
// here starts a fresh chain.
Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->cancel = nullptr;
  return Context(std::move(n));
}

bool SleepFor(const Context& ctx, Duration d) {
  // No sleep for zero or less, but a done context still gives false.
  if (d <= Duration::zero()) return !ctx.Done();
  return !ctx.WaitDone(d);
}

}  // namespace morvanta
