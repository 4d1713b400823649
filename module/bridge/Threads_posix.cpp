/*
 * Starts detached pthreads, passing the body and its argument in a heap block that the new thread
 * frees.
 */
#include <pthread.h>

#include <new>

#include "SocialEngine.h"

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* arg;
};

void* RunThread(void* param) {
  ThreadStart start = *static_cast<ThreadStart*>(param);
  // Freed before the body runs, because a body that never returns would keep it.
  delete static_cast<ThreadStart*>(param);
  start.body(start.arg);
  return nullptr;
}

}  // namespace

bool StartDetachedThread(void (*body)(void*), void* arg) {
  auto* start = new (std::nothrow) ThreadStart{body, arg};
  if (!start) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunThread, start) != 0) {
    delete start;
    return false;
  }
  pthread_detach(thread);
  return true;
}
