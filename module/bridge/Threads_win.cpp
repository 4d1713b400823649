/*
 * Starts Windows threads, passing the body and its argument in a heap block that the new thread
 * copies and frees before it runs the body.
 */
#include <windows.h>

#include <new>

#include "SocialEngine.h"

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* arg;
};

DWORD WINAPI RunThread(LPVOID param) {
  ThreadStart start = *static_cast<ThreadStart*>(param);
  delete static_cast<ThreadStart*>(param);
  start.body(start.arg);
  return 0;
}

}  // namespace

bool StartDetachedThread(void (*body)(void*), void* arg) {
  auto* start = new (std::nothrow) ThreadStart{body, arg};
  if (!start) return false;
  HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
  if (!thread) {
    // No thread exists to free the block, so it is released here.
    delete start;
    return false;
  }
  // Never joined: the module's threads serve until the process ends.
  CloseHandle(thread);
  return true;
}
