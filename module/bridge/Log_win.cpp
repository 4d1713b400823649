#include <windows.h>

#include "Log.h"

namespace {

CRITICAL_SECTION g_logLock;
INIT_ONCE g_logLockOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitLogLock(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&g_logLock);
  return TRUE;
}

}  // namespace

// The lock lives as long as the process: threads of the module may still log
// while the host unloads it, so it is never deleted.
void LogInit() {
  InitOnceExecuteOnce(&g_logLockOnce, InitLogLock, nullptr, nullptr);
}

LogTime LogPlatformLocalTime() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return LogTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

void LogPlatformDebugOutput(const char* text) {
  OutputDebugStringA(text);
}

void LogPlatformLock() {
  EnterCriticalSection(&g_logLock);
}
void LogPlatformUnlock() {
  LeaveCriticalSection(&g_logLock);
}
