#include "UThreads.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace ashveil {

namespace {

// Each request has its own wake-up, so serving one request wakes only the
// worker that queued it: with one shared signal every save woke all waiting
// workers, and a run of many workers spent most of its time in the scheduler.
// The worker and the main thread share the request, so the main thread can
// signal after letting go of its lock (the woken worker then does not block
// on it) while the worker may already have returned.
struct SyncRequest {
  explicit SyncRequest(const std::function<void()>* m) : method(m) {}
  const std::function<void()>* method;
  std::exception_ptr error;
  std::mutex lock;
  std::condition_variable served;
  bool done = false;
};

struct SyncQueue {
  std::mutex lock;
  std::condition_variable mainWake;  // a request was queued or a thread ended
  std::deque<std::shared_ptr<SyncRequest>> pending;
  uint64_t events = 0;  // counts queued requests and thread ends, for mainWake
};

SyncQueue& Queue() {
  static SyncQueue q;
  return q;
}

std::atomic<std::thread::id> g_mainThread{std::this_thread::get_id()};

void NotifyMain() {
  SyncQueue& q = Queue();
  {
    std::lock_guard<std::mutex> g(q.lock);
    ++q.events;
  }
  q.mainWake.notify_all();
}

}  // namespace

void SetMainThread() {
  g_mainThread.store(std::this_thread::get_id());
}
bool IsMainThread() {
  return g_mainThread.load() == std::this_thread::get_id();
}

TThread::~TThread() {
  WaitFor();
}

void TThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TThread::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread(&TThread::Run, this);
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    // Execute() reports its own errors; nothing may escape a thread entry.
  }
  finished_.store(true, std::memory_order_release);
  NotifyMain();
}

void TThread::Synchronize(const std::function<void()>& method) {
  if (IsMainThread()) {
    method();
    return;
  }
  SyncQueue& q = Queue();
  const auto req = std::make_shared<SyncRequest>(&method);
  {
    std::lock_guard<std::mutex> g(q.lock);
    q.pending.push_back(req);
    ++q.events;
  }
  // Outside the lock, so the main thread does not wake only to block on it.
  q.mainWake.notify_all();
  {
    std::unique_lock<std::mutex> g(req->lock);
    req->served.wait(g, [&] { return req->done; });
  }
  if (req->error) std::rethrow_exception(req->error);
}

bool CheckSynchronize() {
  SyncQueue& q = Queue();
  // Only the calls queued so far: a worker served here queues its next call
  // at once, and with many workers the queue would never run dry. The wait's
  // pass must come round again to refresh the count and see a stop request.
  std::deque<std::shared_ptr<SyncRequest>> batch;
  {
    std::lock_guard<std::mutex> g(q.lock);
    batch.swap(q.pending);
  }
  for (std::shared_ptr<SyncRequest>& req : batch) {
    try {
      (*req->method)();
    } catch (...) {
      req->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(req->lock);
      req->done = true;
    }
    req->served.notify_one();
  }
  return !batch.empty();
}

uint64_t ThreadEventCount() {
  SyncQueue& q = Queue();
  std::lock_guard<std::mutex> g(q.lock);
  return q.events;
}

void WaitForThreadEvent(uint64_t seen, std::chrono::milliseconds timeout) {
  SyncQueue& q = Queue();
  std::unique_lock<std::mutex> g(q.lock);
  q.mainWake.wait_for(g, timeout, [&] { return q.events != seen || !q.pending.empty(); });
}

}  // namespace ashveil
