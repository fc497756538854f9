/*
 * Tests the table that pairs outgoing request ids with the answers that come back. Add reserves a
 * slot per id, and Result delivers an answer to the matching slot and reports whether it was
 * taken. A slot's Wait returns the answer, or nothing once the context ends or the time bound
 * passes. The last test runs many waiters at once against one delivering thread.
 */
#include "driver/model/pending_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "driver/driver.pb.h"

namespace driver::model {
namespace {

using std::chrono::milliseconds;

::driver::RunResult Answer(const std::string& id, const std::string& message) {
  ::driver::RunResult r;
  r.set_request(id);
  r.set_message(message);
  return r;
}

// A five-second bound, long enough that only the context or a delivered answer ends the waits that
// use it.
SlotClock::time_point Soon() { return SlotClock::now() + std::chrono::seconds(5); }

TEST(PendingRequestsTest, DeliversByIdAndDropsWhatNobodyWaitsFor) {
  PendingRequests<::driver::RunResult> table;
  auto a = table.Add("a");
  auto b = table.Add("b");
  // An id that was never added is dropped, and Result reports false.
  EXPECT_FALSE(table.Result(Answer("unknown", "x")));
  EXPECT_TRUE(table.Result(Answer("b", "for b")));
  EXPECT_TRUE(table.Result(Answer("a", "for a")));
  EXPECT_EQ(a->Wait(common::Context(), Soon())->message(), "for a");
  EXPECT_EQ(b->Wait(common::Context(), Soon())->message(), "for b");

  // Delete removes the id, leaving only "b" in the table.
  table.Delete("a");
  EXPECT_FALSE(table.Result(Answer("a", "late"))) << "a result after Delete is dropped";
  EXPECT_EQ(table.Size(), 1u);
}

TEST(PendingRequestsTest, SecondAnswerForAFullSlotIsDroppedWithoutBlocking) {
  PendingRequests<::driver::RunResult> table;
  auto slot = table.Add("r");
  EXPECT_TRUE(table.Result(Answer("r", "first")));
  // A slot holds a single answer, so the second Result returns false at once instead of waiting
  // for room.
  EXPECT_FALSE(table.Result(Answer("r", "second")));
  EXPECT_EQ(slot->Wait(common::Context(), Soon())->message(), "first");
}

TEST(PendingRequestsTest, WaitEndsWithTheContextOrTheBound) {
  PendingRequests<::driver::RunResult> table;
  {
    auto [ctx, cancel] = common::Context().WithCancel();
    cancel();
    // A context that is already cancelled ends Wait at once with no value.
    EXPECT_FALSE(table.Add("cancelled")->Wait(ctx, Soon()).has_value());
  }
  {
    auto [ctx, cancel] = common::Context().WithCancel();
    auto slot = table.Add("cancelled later");
    // The context is copied into the lambda, so the waiter keeps its own handle while the test
    // cancels.
    auto waiter = std::async(std::launch::async, [&, c = ctx] { return slot->Wait(c, Soon()); });
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(waiter.get().has_value());
  }
  // Both waits below should end after about 30 ms, one through the context timeout and one through
  // the bound. The two-second check catches a wait that ignored them.
  auto start = SlotClock::now();
  auto ctx = common::Context().WithTimeout(milliseconds(30));
  EXPECT_FALSE(table.Add("deadline")->Wait(ctx, Soon()).has_value());
  EXPECT_FALSE(
      table.Add("bound")->Wait(common::Context(), SlotClock::now() + milliseconds(30)).has_value());
  EXPECT_LT(SlotClock::now() - start, std::chrono::seconds(2));
}

TEST(PendingRequestsTest, ManyWaitersAndADeliveringThreadMeetByIdOnly) {
  PendingRequests<::driver::RunResult> table;
  constexpr int kWaiters = 32;
  std::vector<std::future<bool>> waiters;
  std::atomic<int> registered{0};
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      // The registration adds the id on construction and, as the final size check shows, removes
      // it when it goes out of scope.
      PendingRegistration registration(table, "id-" + std::to_string(i));
      ++registered;
      auto got = registration.slot().Wait(common::Context(), Soon());
      return got && got->message() == "answer-" + std::to_string(i);
    }));
  }
  while (registered.load() < kWaiters) std::this_thread::yield();
  // Answers in reverse order, each twice and with noise in between.
  for (int i = kWaiters - 1; i >= 0; --i) {
    // Each waiter must get only its own first answer. The noise id matches no slot, and the
    // duplicate finds either a full slot or no slot.
    table.Result(Answer("id-" + std::to_string(i), "answer-" + std::to_string(i)));
    table.Result(Answer("noise", "x"));
    table.Result(Answer("id-" + std::to_string(i), "duplicate"));
  }
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  EXPECT_EQ(table.Size(), 0u) << "every waiter removed its id";
}

}  // namespace
}  // namespace driver::model
