/*
 * Checks how contexts are derived. Cancelling a parent reaches derived contexts and runs their
 * callbacks once. Deadlines can only move earlier. A callback handle stops its callback when
 * destroyed. Values and incoming metadata are seen only by the contexts derived after they were
 * set.
 */
#include "common/context.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ContextTest, CancellationReachesDerivedContextsAndCallbacks) {
  auto [parent, cancel] = Context().WithTag("t").WithCancel();
  auto [child, cancel_child] = parent.WithTraceId("x").WithCancel();
  int calls = 0;
  auto handle = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  // A second cancel must do nothing more; the callback count below still expects exactly one run.
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child.Err()->Error(), kContextCanceled);
  // A tag and a trace id set on different ancestors both survive the cancellable derivations.
  EXPECT_EQ(child.Tag(), "t");
  EXPECT_EQ(child.TraceId(), "x");
  cancel_child();
}

TEST(ContextTest, DeadlinesOnlyShrink) {
  auto now = Context::Clock::now();
  auto c = Context().WithDeadline(now + std::chrono::seconds(10));
  // Asking for a later deadline (20 s) than the inherited one (10 s) keeps the 10 s deadline.
  EXPECT_EQ(*c.WithDeadline(now + std::chrono::seconds(20)).Deadline(), now + std::chrono::seconds(10));
  auto past = c.WithDeadline(now - std::chrono::seconds(1));
  // A deadline already in the past makes the derived context done at once, with the deadline error
  // rather than the cancel error.
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err()->Error(), kContextDeadlineExceeded);
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = Context().WithCancel();
  int calls = 0;
  { auto handle = ctx.OnCancel([&] { ++calls; }); }
  // The handle from the block above is already destroyed, so its callback must not run on cancel.
  cancel();
  EXPECT_EQ(calls, 0);
  // Registering on a context that is already cancelled runs the callback at once, inside OnCancel.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ValuesAndMetadata) {
  Context c;
  EXPECT_EQ(c.IncomingMetadata(), nullptr);
  auto m = c.WithValue("project", "p1").WithIncomingMetadata({{"authorization", "t"}});
  EXPECT_EQ(m.Value("project"), "p1");
  EXPECT_EQ(m.Value("other"), "");
  ASSERT_NE(m.IncomingMetadata(), nullptr);
  EXPECT_EQ(m.IncomingMetadata()->find("authorization")->second, "t");
  // The base context stays unchanged, because WithValue derives a new context instead of modifying
  // c.
  EXPECT_EQ(c.Value("project"), "");
}

}  // namespace
}  // namespace common
