/*
 * Checks how cancellation, deadlines and values travel through a tree of contexts, and how errors
 * wrap one another. The context tests derive contexts from Background(), cancel them or set a
 * timeout, and look at the effect on relatives. The error test builds a chain of causes and
 * searches it with Is and As.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/result.h"

namespace morvanta {
namespace {

TEST(Context, CancelPropagatesToDerivedNotToParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, "k", 1));
  auto [other, cancel_other] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(Is(other.Err(), Canceled()));
  EXPECT_EQ(other.Err().Text(), "context canceled");
  // Cancelling again after the parent has already ended this context must be harmless.
  cancel_other();
}

TEST(Context, DerivedFromDoneParentIsDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  c2();
}

TEST(Context, DeadlineFiresCallbacksAndErr) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
  std::atomic<bool> fired{false};
  ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitDone(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  // The callback need not have run when WaitDone returns, so the flag is polled for up to 500 x 2
  // ms, about one second.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(fired);
  cancel();
}

TEST(Context, ChildDeadlineNoLaterThanParent) {
  auto [p, c1] = WithTimeout(Background(), std::chrono::seconds(1));
  auto [c, c2] = WithTimeout(p, std::chrono::hours(1));
  ASSERT_TRUE(c.Deadline().has_value());
  // The requested hour is cut to the parent's one second, giving the very same time point.
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  c1();
  c2();
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  // The init-capture gives the thread its own copy; C++17 lambdas cannot capture a structured
  // binding by name.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_FALSE(SleepFor(ctx, std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(SleepFor(Background(), std::chrono::milliseconds(1)));
}

TEST(Context, ValuesAndWithoutCancel) {
  static const char kKey = 0;
  auto [ctx, cancel] = WithCancel(WithValue(Background(), &kKey, std::string("v")));
  cancel();
  Context detached = WithoutCancel(ctx);
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.ValueAs<std::string>(&kKey), nullptr);
  EXPECT_EQ(*detached.ValueAs<std::string>(&kKey), "v");
  // Asking for the wrong type yields null, not a conversion.
  EXPECT_EQ(detached.ValueAs<int>(&kKey), nullptr);
}

TEST(Error, WrapKeepsCauseAndPayload) {
  Error root = Error::New("root");
  Error wrapped = Error::Wrap("outer: root", root);
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_FALSE(Is(root, wrapped));
  Error typed = Error::WithPayload<int>("typed", 42, wrapped);
  ASSERT_NE(As<int>(typed), nullptr);
  EXPECT_EQ(*As<int>(typed), 42);
  EXPECT_TRUE(Is(typed, root));
  Result<int> r = Error::New("x");
  EXPECT_FALSE(r.ok());
  Result<int> v = 3;
  EXPECT_EQ(*v, 3);
}

}  // namespace
}  // namespace morvanta
