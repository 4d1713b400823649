#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "UThreads.h"

namespace ashveil {
namespace {

class CountingWorker : public TThread {
 public:
  CountingWorker(int calls, std::vector<std::thread::id>* seen, int* counter)
      : calls_(calls), seen_(seen), counter_(counter) {}
  ~CountingWorker() override = default;

 protected:
  void Execute() override {
    for (int i = 0; i < calls_; ++i) {
      // The counter is not atomic: it is only safe because every call runs on the main thread.
      Synchronize([this] {
        seen_->push_back(std::this_thread::get_id());
        ++*counter_;
      });
    }
  }

 private:
  int calls_;
  std::vector<std::thread::id>* seen_;
  int* counter_;
};

void ServeUntilFinished(const std::vector<std::unique_ptr<TThread>>& workers) {
  for (;;) {
    const uint64_t seen = ThreadEventCount();
    bool busy = false;
    for (const auto& w : workers) busy = busy || !w->Finished();
    CheckSynchronize();
    if (!busy) break;
    WaitForThreadEvent(seen, std::chrono::milliseconds(50));
  }
}

TEST(Threads, HandOversRunOnTheMainThreadOnly) {
  SetMainThread();
  std::vector<std::thread::id> seen;
  int counter = 0;
  std::vector<std::unique_ptr<TThread>> workers;
  for (int i = 0; i < 24; ++i) {
    workers.emplace_back(new CountingWorker(50, &seen, &counter));
    workers.back()->Start();
  }
  ServeUntilFinished(workers);
  EXPECT_EQ(counter, 24 * 50);
  ASSERT_EQ(seen.size(), 24u * 50u);
  for (auto id : seen) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(Threads, WorkerWaitsUntilItsCallHasRun) {
  SetMainThread();
  std::vector<std::thread::id> seen;
  int counter = 0;
  CountingWorker w(1, &seen, &counter);
  w.Start();
  // Without the main thread serving the queue the worker cannot finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(w.Finished());
  EXPECT_EQ(counter, 0);
  while (!w.Finished()) {
    const uint64_t ev = ThreadEventCount();
    CheckSynchronize();
    WaitForThreadEvent(ev, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(counter, 1);
}

class ThrowingWorker : public TThread {
 public:
  std::string caught;

 protected:
  void Execute() override {
    try {
      Synchronize([] { throw std::runtime_error("save failed"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
  }
};

TEST(Threads, ErrorOfAHandedOverCallReachesTheWorker) {
  SetMainThread();
  ThrowingWorker w;
  w.Start();
  while (!w.Finished()) {
    const uint64_t ev = ThreadEventCount();
    CheckSynchronize();
    WaitForThreadEvent(ev, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(w.caught, "save failed");
}

TEST(Threads, SynchronizeOnTheMainThreadRunsDirectly) {
  SetMainThread();
  ThrowingWorker w;  // never started
  EXPECT_TRUE(w.Finished());
  EXPECT_FALSE(w.Started());
  EXPECT_FALSE(CheckSynchronize());
}

// A worker whose body is given by the test; Call() hands a call over.
class BodyWorker : public TThread {
 public:
  explicit BodyWorker(std::function<void(BodyWorker&)> body) : body_(std::move(body)) {}
  ~BodyWorker() override { WaitFor(); }
  void Call(const std::function<void()>& method) { Synchronize(method); }
  TPostedCallPtr PostCall(std::function<void()> method) { return Post(std::move(method)); }
  void Collect(const TPostedCallPtr& call) { WaitForPosted(call); }

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(BodyWorker&)> body_;
};

// The wait for workers refreshes its count and looks for a stop request
// between two serving passes; a pass that kept serving calls queued while it
// ran would, with many workers, not return until nearly all work was done.
TEST(Threads, APassServesOnlyTheCallsQueuedBeforeIt) {
  SetMainThread();
  int served = 0;
  std::unique_ptr<BodyWorker> second;
  BodyWorker first([&](BodyWorker& self) {
    self.Call([&] {
      ++served;
      // While this call runs, another worker queues its own call.
      const uint64_t before = ThreadEventCount();
      second.reset(new BodyWorker([&](BodyWorker& w) { w.Call([&] { ++served; }); }));
      second->Start();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (ThreadEventCount() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  first.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!CheckSynchronize() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(served, 1) << "the second worker's call waits for the next pass";
  while (served < 2 && std::chrono::steady_clock::now() < deadline) {
    CheckSynchronize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(served, 2);
}

// A posted call lets the worker go on; the main thread runs posted and
// synchronized calls in the order they were handed over, and the worker gets
// each posted call's error when it collects it.
TEST(Threads, PostedCallsRunInOrderWhileTheWorkerGoesOn) {
  SetMainThread();
  std::vector<int> order;
  std::atomic<bool> wentOn{false};
  std::vector<std::string> errors;
  std::vector<std::thread::id> where;
  BodyWorker w([&](BodyWorker& self) {
    std::vector<BodyWorker::TPostedCallPtr> calls;
    for (int i = 0; i < 3; ++i)
      calls.push_back(self.PostCall([&, i] {
        order.push_back(i);
        where.push_back(std::this_thread::get_id());
        if (i == 1) throw std::runtime_error("second failed");
      }));
    wentOn = true;
    self.Call([&] { order.push_back(3); });
    for (const auto& call : calls) {
      try {
        self.Collect(call);
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    }
  });
  w.Start();
  // Nothing is served until the worker has gone on past its posts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!wentOn && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(wentOn);
  EXPECT_TRUE(order.empty());
  while (!w.Finished() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t ev = ThreadEventCount();
    CheckSynchronize();
    WaitForThreadEvent(ev, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(w.Finished());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(errors, std::vector<std::string>{"second failed"});
  for (auto id : where) EXPECT_EQ(id, std::this_thread::get_id());
}

// A pass ends once its time is used up, with at least one call run; the calls
// left over keep their place ahead of those queued later.
TEST(Threads, APassEndsWhenItsTimeIsUsedUp) {
  SetMainThread();
  std::vector<int> order;
  std::atomic<int> queued{0};
  BodyWorker w([&](BodyWorker& self) {
    std::vector<BodyWorker::TPostedCallPtr> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(self.PostCall([&, i] {
        order.push_back(i);
        std::this_thread::sleep_for(kSynchronizePassTime + std::chrono::milliseconds(10));
      }));
      ++queued;
    }
    for (const auto& call : calls) self.Collect(call);
  });
  w.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queued < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(queued, 3);
  for (size_t pass = 1; pass <= 3; ++pass) {
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(order.size(), pass) << "each call uses up a pass's time";
  }
  while (!w.Finished() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t ev = ThreadEventCount();
    CheckSynchronize();
    WaitForThreadEvent(ev, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace ashveil
