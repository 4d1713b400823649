#include <pthread.h>
#include <time.h>

#include "Log.h"

namespace {

pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

// The native build's lock needs no run-time set-up.
void LogInit() {}

LogTime LogPlatformLocalTime() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  return LogTime{local.tm_year + 1900,
                 local.tm_mon + 1,
                 local.tm_mday,
                 local.tm_hour,
                 local.tm_min,
                 local.tm_sec,
                 static_cast<int>(now.tv_nsec / 1000000)};
}

// No debugger to talk to: the file is the whole log here.
void LogPlatformDebugOutput(const char*) {}

void LogPlatformLock() {
  pthread_mutex_lock(&g_logLock);
}
void LogPlatformUnlock() {
  pthread_mutex_unlock(&g_logLock);
}
