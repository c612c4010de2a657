#include "base/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace morvanta {
namespace {

// Closing lets nothing new in but waits for everything already in; a wait with a limit
// gives up on work that does not leave.
TEST(GateTest, CloseWaitsForWhatEnteredAndRefusesTheRest) {
  Gate gate;
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(gate.Enter());
    workers.emplace_back([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
      gate.Leave();
    });
  }
  EXPECT_EQ(gate.Inside(), 4u);
  gate.Close();
  EXPECT_FALSE(gate.Enter());
  EXPECT_FALSE(gate.Wait(std::chrono::milliseconds(20)));  // still inside
  release = true;
  EXPECT_TRUE(gate.Wait());
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(gate.Inside(), 0u);
  for (auto& w : workers) w.join();
  EXPECT_TRUE(gate.Wait(std::chrono::milliseconds(0)));  // empty: at once
}

}  // namespace
}  // namespace morvanta
