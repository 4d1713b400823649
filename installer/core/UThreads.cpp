#include "UThreads.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "UErrors.h"

#if defined(__SANITIZE_ADDRESS__)
#define ASHVEIL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ASHVEIL_ASAN 1
#endif
#endif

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
  explicit SyncRequest(std::function<void()>&& m) : owned(std::move(m)), method(&owned) {}
  std::function<void()> owned;  // a posted call's own copy; a synchronized one points at the caller's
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
std::atomic<TThreadStartFault> g_startFault{nullptr};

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

void SetThreadStartFaultHook(TThreadStartFault hook) {
  g_startFault.store(hook);
}

TThread::~TThread() {
  WaitFor();
}

// The threads are made with the system's own calls, not std::thread: only
// these let the program choose how much address space a stack reserves.
#ifdef _WIN32
unsigned long __stdcall TThread::Entry(void* self) {
  Run(static_cast<TThread*>(self));
  return 0;
}

void TThread::WaitFor() {
  if (!handle_) return;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
}

void TThread::Start() {
  if (started_) return;
  const TThreadStartFault fault = g_startFault.load();
  HANDLE h = nullptr;
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (!fault || !fault()) {
    h = CreateThread(nullptr, kThreadStackReserve, &TThread::Entry, this, STACK_SIZE_PARAM_IS_A_RESERVATION,
                     nullptr);
    if (!h) error = GetLastError();
  }
  if (!h) throw Exception("Cannot start a thread (system error " + std::to_string(error) + ")");
  handle_ = h;
  started_ = true;
}
#else
void* TThread::Entry(void* self) {
  Run(static_cast<TThread*>(self));
  return nullptr;
}

void TThread::WaitFor() {
  if (!handle_) return;
  pthread_t* t = static_cast<pthread_t*>(handle_);
  pthread_join(*t, nullptr);
  delete t;
  handle_ = nullptr;
}

void TThread::Start() {
  if (started_) return;
  const TThreadStartFault fault = g_startFault.load();
  std::unique_ptr<pthread_t> t(new pthread_t);
  int error = EAGAIN;
  if (!fault || !fault()) {
    pthread_attr_t attr;
    error = pthread_attr_init(&attr);
    if (error == 0) {
      // The sanitizers' builds need more stack; their own default is kept there.
#ifndef ASHVEIL_ASAN
      pthread_attr_setstacksize(&attr, kThreadStackReserve);
#endif
      error = pthread_create(t.get(), &attr, &TThread::Entry, this);
      pthread_attr_destroy(&attr);
    }
  }
  if (error != 0) throw Exception(std::string("Cannot start a thread: ") + std::strerror(error));
  handle_ = t.release();
  started_ = true;
}
#endif

void TThread::Run(TThread* self) {
  try {
    self->Execute();
  } catch (...) {
    // Execute() reports its own errors; nothing may escape a thread entry.
  }
  self->finished_.store(true, std::memory_order_release);
  NotifyMain();
}

namespace {

void Enqueue(const std::shared_ptr<SyncRequest>& req) {
  SyncQueue& q = Queue();
  {
    std::lock_guard<std::mutex> g(q.lock);
    q.pending.push_back(req);
    ++q.events;
  }
  // Outside the lock, so the main thread does not wake only to block on it.
  q.mainWake.notify_all();
}

void AwaitServed(SyncRequest& req) {
  {
    std::unique_lock<std::mutex> g(req.lock);
    req.served.wait(g, [&] { return req.done; });
  }
  if (req.error) std::rethrow_exception(req.error);
}

}  // namespace

struct TThread::TPostedCall : SyncRequest {
  using SyncRequest::SyncRequest;
};

void TThread::Synchronize(const std::function<void()>& method) {
  if (IsMainThread()) {
    method();
    return;
  }
  const auto req = std::make_shared<SyncRequest>(&method);
  Enqueue(req);
  AwaitServed(*req);
}

TThread::TPostedCallPtr TThread::Post(std::function<void()> method) {
  auto call = std::make_shared<TPostedCall>(std::move(method));
  if (IsMainThread()) {
    try {
      (*call->method)();
    } catch (...) {
      call->error = std::current_exception();
    }
    call->done = true;
    return call;
  }
  Enqueue(call);
  return call;
}

void TThread::WaitForPosted(const TPostedCallPtr& call) {
  AwaitServed(*call);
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
  const auto deadline = std::chrono::steady_clock::now() + kSynchronizePassTime;
  size_t served = 0;
  for (std::shared_ptr<SyncRequest>& req : batch) {
    if (served > 0 && std::chrono::steady_clock::now() >= deadline) {
      // The rest go back before anything queued meanwhile: the order stays.
      std::lock_guard<std::mutex> g(q.lock);
      q.pending.insert(q.pending.begin(), batch.begin() + static_cast<std::ptrdiff_t>(served), batch.end());
      break;
    }
    ++served;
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

void ServeUntil(const std::function<bool()>& done) {
  for (;;) {
    const uint64_t events = ThreadEventCount();
    const bool finished = done();
    CheckSynchronize();
    if (finished) return;
    WaitForThreadEvent(events, std::chrono::milliseconds(20));
  }
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  // A trim costs a walk of every heap and the page faults of memory taken
  // again afterwards: only done once the heaps keep more than this.
  constexpr size_t kKeptBound = 32u << 20;
  if (mallinfo2().fordblks > kKeptBound) malloc_trim(0);
#endif
}

}  // namespace ashveil
