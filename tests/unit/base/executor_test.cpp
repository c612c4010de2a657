#include "base/executor.h"
#include "support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace morvanta {
namespace {

using namespace std::chrono_literals;

using testsupport::WaitFor;

TEST(Executor, GrowsWhileTasksBlock) {
  Executor ex;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 8; ++i) {
    ex.Submit([&, gate] {
      ++started;
      gate.wait();
    });
  }
  // Every blocking task got a thread of its own.
  ASSERT_TRUE(WaitFor([&] { return started == 8; }));
  EXPECT_EQ(ex.Threads(), 8u);
  // One more task still runs at once although all workers block.
  std::atomic<bool> ran{false};
  ex.Submit([&] { ran = true; });
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
  release.set_value();
  ex.Stop();
  EXPECT_EQ(ex.Threads(), 0u);
}

TEST(Executor, ManyBlockingTasksAllGetAThread) {
  Executor ex;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  constexpr int kTasks = 100;  // well past the pool's eager size
  for (int i = 0; i < kTasks; ++i) {
    ex.Submit([&, gate] {
      ++started;
      gate.wait();
    });
  }
  EXPECT_TRUE(WaitFor([&] { return started == kTasks; }));
  EXPECT_GE(ex.Threads(), static_cast<size_t>(kTasks));
  release.set_value();
  ex.Stop();
}

TEST(Executor, ReusesIdleWorkers) {
  Executor ex;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    ex.Submit([&] { done.set_value(); });
    done.get_future().wait();
    // The worker is back to waiting before the next task comes.
    ASSERT_TRUE(WaitFor([&] { return ex.Idle() == 1; }));
  }
  EXPECT_EQ(ex.Threads(), 1u);
}

TEST(Executor, IdleWorkersRetire) {
  Executor ex(1, 20ms);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 4; ++i) ex.Submit([gate] { gate.wait(); });
  ASSERT_TRUE(WaitFor([&] { return ex.Threads() >= 4; }));
  release.set_value();
  // All but the minimum retire after the idle time.
  EXPECT_TRUE(WaitFor([&] { return ex.Threads() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ex.Idle() == 1; }));
  // The executor still works after workers retired.
  std::atomic<bool> ran{false};
  ex.Submit([&] { ran = true; });
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

TEST(Executor, StopWaitsForQueuedRunningAndSpawnedTasks) {
  Executor ex;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ex.Submit([&] {
      std::this_thread::sleep_for(5ms);
      // A task may submit more work; Stop waits for that too.
      ex.Submit([&] { ++done; });
      ++done;
    });
  }
  ex.Stop();
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(ex.Threads(), 0u);
  // Usable again after Stop.
  std::promise<void> again;
  ex.Submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Executor, ExceptionsAreContained) {
  Executor ex(1);
  ex.Submit([] { throw std::runtime_error("task failure"); });
  ex.Submit([] { throw 42; });
  std::promise<void> after;
  ex.Submit([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  ex.Stop();
}

TEST(Executor, StopFromOwnTaskDoesNotDeadlock) {
  Executor ex;
  std::promise<void> returned;
  ex.Submit([&] {
    ex.Stop();
    returned.set_value();
  });
  EXPECT_EQ(returned.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Executor, DefaultIsShared) {
  EXPECT_EQ(&Executor::Default(), &Executor::Default());
  std::promise<void> ran;
  Executor::Default().Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace morvanta
