#include "UThreads.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ashveil {

namespace {

struct SyncRequest {
  const std::function<void()>* method;
  std::exception_ptr error;
  bool done = false;
};

struct SyncQueue {
  std::mutex lock;
  std::condition_variable workerWake;  // a request was served
  std::condition_variable mainWake;    // a request was queued or a thread ended
  std::deque<SyncRequest*> pending;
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
  SyncRequest req{&method, nullptr, false};
  {
    std::unique_lock<std::mutex> g(q.lock);
    q.pending.push_back(&req);
    ++q.events;
    q.mainWake.notify_all();
    q.workerWake.wait(g, [&] { return req.done; });
  }
  if (req.error) std::rethrow_exception(req.error);
}

bool CheckSynchronize() {
  SyncQueue& q = Queue();
  bool ran = false;
  for (;;) {
    SyncRequest* req;
    {
      std::lock_guard<std::mutex> g(q.lock);
      if (q.pending.empty()) break;
      req = q.pending.front();
      q.pending.pop_front();
    }
    try {
      (*req->method)();
    } catch (...) {
      req->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(q.lock);
      req->done = true;
    }
    q.workerWake.notify_all();
    ran = true;
  }
  return ran;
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
