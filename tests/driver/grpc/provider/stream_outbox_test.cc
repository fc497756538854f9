// The outbox's write discipline without gRPC: one write in flight, order kept, no write started
// after the finish, and the finish only once no write is in flight.

#include "driver/grpc/provider/stream_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "driver/driver.pb.h"

namespace driver::provider {
namespace {

// Completes writes on its own thread, as gRPC does, and checks the rules on every call.
class FakeWriter : public StreamWriter<::driver::RunRequest> {
 public:
  // The worker thread starts here and calls into outbox_ as soon as a write is pending, so Attach
  // must run before the outbox starts its first write.
  FakeWriter() : thread_([this] { Loop(); }) {}
  // Setting stop_ under the lock and then notifying wakes Loop even when nothing is pending.
  // Joining keeps the thread from outliving the members it touches.
  ~FakeWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Attach(StreamOutbox<::driver::RunRequest>* outbox) { outbox_ = outbox; }

  // Starting a write while another is in flight, or after FinishStream, counts as a violation. The
  // pointer is queued so Loop can complete the write later on its own thread.
  void StartRequestWrite(const ::driver::RunRequest* request) override {
    std::lock_guard lock(mu_);
    if (in_flight_ || finished_) violations_++;
    in_flight_ = true;
    written_.push_back(request->request());
    pending_.push_back(request);
    cv_.notify_all();
  }
  // Finishing while a write is still in flight, or finishing a second time, also counts as a
  // violation.
  void FinishStream(grpc::Status) override {
    std::lock_guard lock(mu_);
    if (in_flight_ || finished_) violations_++;
    finished_ = true;
    cv_.notify_all();
  }

  // Gives up after five seconds, so an outbox that never finishes fails the test instead of
  // hanging it.
  bool WaitFinished() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_; });
  }
  int violations() {
    std::lock_guard lock(mu_);
    return violations_;
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  void FailWrites() { fail_ = true; }

 private:
  // Each completion clears in_flight_ and releases the lock before calling WriteDone. The outbox
  // may then start its next write from inside that callback, and StartRequestWrite can take mu_
  // without a rule breach.
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      pending_.pop_front();
      in_flight_ = false;
      lock.unlock();
      // fail_ is atomic because the test thread sets it through FailWrites while this thread is
      // already running.
      outbox_->WriteDone(!fail_);
      lock.lock();
    }
  }

  StreamOutbox<::driver::RunRequest>* outbox_ = nullptr;
  std::atomic<bool> fail_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<const ::driver::RunRequest*> pending_;
  std::vector<std::string> written_;
  bool in_flight_ = false;
  bool finished_ = false;
  bool stop_ = false;
  int violations_ = 0;
  std::thread thread_;
};

::driver::RunRequest Request(const std::string& id) {
  ::driver::RunRequest r;
  r.set_request(id);
  return r;
}

TEST(StreamOutboxTest, WritesOneAtATimeInOrderFromManySenders) {
  FakeWriter writer;
  StreamOutbox<::driver::RunRequest> outbox(&writer);
  writer.Attach(&outbox);
  // A request sent before Open must be held and written first once the stream opens, as the
  // front() check below confirms.
  ASSERT_TRUE(outbox.Send(Request("queued-before-open")).ok());
  outbox.Open();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // Four senders of 200 requests each race on Send, and the outbox must keep their writes from
    // overlapping.
    senders.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(outbox.Send(Request(std::to_string(t) + "-" + std::to_string(i))).ok());
      }
    });
  }
  for (auto& s : senders) s.join();
  outbox.End(grpc::Status::OK);
  ASSERT_TRUE(writer.WaitFinished());
  EXPECT_EQ(writer.violations(), 0);
  auto written = writer.written();
  EXPECT_EQ(written.front(), "queued-before-open");
  // Each sender's requests go out in the order it sent them.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (const auto& id : written) {
      if (!id.starts_with(std::to_string(t) + "-")) continue;
      // substr(2) skips the one-digit sender number and the dash, so "3-17" gives 17. This works
      // only while there are fewer than ten senders.
      int n = std::stoi(id.substr(2));
      EXPECT_GT(n, last);
      last = n;
    }
  }
  // Once End has been called, Send refuses new requests.
  EXPECT_FALSE(outbox.Send(Request("after end")).ok());
}

TEST(StreamOutboxTest, EndWhileWritingFinishesAfterTheWrite) {
  // The test runs both completion outcomes: after a failed write, the pending finish must still go
  // out exactly once.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing writes" : "good writes");
    FakeWriter writer;
    if (fail) writer.FailWrites();
    StreamOutbox<::driver::RunRequest> outbox(&writer);
    writer.Attach(&outbox);
    outbox.Open();
    std::thread sender([&] {
      for (int i = 0; i < 500; ++i) (void)outbox.Send(Request(std::to_string(i)));
    });
    // The short sleep lets some writes start, so End is likely to arrive while one is in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    outbox.End(grpc::Status::OK);
    sender.join();
    ASSERT_TRUE(writer.WaitFinished());
    EXPECT_EQ(writer.violations(), 0);
    // A Send after End returns the stream-closed error text.
    EXPECT_EQ(outbox.Send(Request("late")).error().Error(), "驱动流已关闭");
  }
}

}  // namespace
}  // namespace driver::provider
