// Worker threads and the hand-over of work to the main thread.
//
// A worker never touches windows or writes files itself: it queues a call for
// the main thread with Synchronize() and waits until the main thread's wait
// loop has run it through CheckSynchronize(). One queue serves the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace ashveil {

class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // Waits for the thread to end, as the front ends free a worker only after it ended.
  virtual ~TThread();

  // Starts Execute() on a new thread; called once the object is fully built.
  // Raises Exception when the system refuses a new thread (out of memory or
  // address space); the object then stays not started.
  void Start();
  // Waits for the thread to end. Classes that override Execute() call it in
  // their destructor, so the thread never runs on a half-destroyed object.
  void WaitFor();
  // Zero-time-out test of the thread: true once Execute() has returned (or the
  // thread was never started).
  bool Finished() const { return !started_ || finished_.load(std::memory_order_acquire); }
  bool Started() const { return started_; }

  // A call handed over with Post(), shared by the worker and the main thread.
  struct TPostedCall;
  using TPostedCallPtr = std::shared_ptr<TPostedCall>;

 protected:
  TThread() = default;
  virtual void Execute() = 0;
  // Runs method on the main thread and waits for it. An exception thrown by
  // the method is raised again here, in the worker.
  void Synchronize(const std::function<void()>& method);

  // A call handed to the main thread without waiting for it: the worker goes
  // on and collects it later with WaitForPosted(). The main thread runs posted
  // and synchronized calls in the order they were handed over. On the main
  // thread itself the method runs at once.
  TPostedCallPtr Post(std::function<void()> method);
  // Waits until the main thread has run the call; an exception thrown by the
  // method is raised again here.
  void WaitForPosted(const TPostedCallPtr& call);

 private:
  static void Run(TThread* self);
#ifdef _WIN32
  static unsigned long __stdcall Entry(void* self);
#else
  static void* Entry(void* self);
#endif

  void* handle_ = nullptr;  // Windows: the thread handle; elsewhere a pthread_t held on the heap
  bool started_ = false;
  std::atomic<bool> finished_{false};
};

// Address space reserved for each thread's stack. The program may run one
// worker per processor core and more, and the shipped 32-bit build has 2 GiB
// of address space: the toolchain's default of 2 MiB per thread would spend
// it on stacks that the workers never use.
constexpr size_t kThreadStackReserve = 512 * 1024;

// Test seam in front of thread creation: when set and it returns true, Start()
// fails as if the system had refused the thread.
using TThreadStartFault = bool (*)();
void SetThreadStartFaultHook(TThreadStartFault hook);

// Main thread: runs the calls queued by Synchronize() and Post() so far, in
// their order, for at most kSynchronizePassTime: calls left over stay first in
// the queue for the next pass, so the wait's pass comes round to the window
// and the count in time even when many saves are queued. Returns true when at
// least one call ran.
constexpr std::chrono::milliseconds kSynchronizePassTime{50};
bool CheckSynchronize();

// Counter of hand-over events (a call queued, a thread ended). A polling loop
// reads it before a pass and then waits with WaitForThreadEvent() at most
// `timeout` for anything newer, so it yields the processor between passes
// without delaying a hand-over or missing a thread's end.
uint64_t ThreadEventCount();
void WaitForThreadEvent(uint64_t seen, std::chrono::milliseconds timeout);

// Main thread: serves hand-overs, yielding the processor between passes,
// until done() is true. Used to let every started worker end before its owner
// gives up, so no worker is left waiting for a main thread that moved on.
void ServeUntil(const std::function<bool()>& done);

// Gives the memory that ended threads freed back to the system where the
// allocator keeps it per thread (glibc: every thread's heap keeps what was
// freed in it, and the workers' archive reads free a buffer of 1 MiB per
// item); without it the peak grows with the number of packages. Only when
// the heaps keep more than a bound; nothing elsewhere. Called by the run's
// wait when a worker has ended.
void ReleaseFreedMemory();

// Marks the calling thread as the main thread; Synchronize() called on it runs
// the method directly. Set once at program start (and by tests).
void SetMainThread();
bool IsMainThread();

}  // namespace ashveil
