// Waiting in tests: poll a condition until it holds or a generous limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/context.h"

namespace morvanta::testsupport {

// True as soon as `condition` holds; false when it still does not after `timeout`.
// The limit is a safety net for a broken build, not a measure of speed: pick it
// large (seconds), and assert on the result.
inline bool WaitFor(const std::function<bool()>& condition, Duration timeout = std::chrono::seconds(20),
                    Duration poll = std::chrono::milliseconds(10)) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= until) return condition();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace morvanta::testsupport
