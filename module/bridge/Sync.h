// The two synchronisation objects of the command queue: a lock and a
// manual-reset event, on Windows the platform's own, natively their POSIX
// equivalents so the queue logic runs in the native tests.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "Handles_win.h"
#else
#include <pthread.h>
#endif

class CCriticalSection {
 public:
  CCriticalSection();
  ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter();
  void Leave();

 private:
#ifdef _WIN32
  CRITICAL_SECTION m_section;
#else
  pthread_mutex_t m_mutex;
#endif
};

class CCriticalSectionLock {
 public:
  explicit CCriticalSectionLock(CCriticalSection& section) : m_section(section) { m_section.Enter(); }
  ~CCriticalSectionLock() { m_section.Leave(); }
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

 private:
  CCriticalSection& m_section;
};

// Manual-reset event, not signalled when created.
class CManualResetEvent {
 public:
  CManualResetEvent();
  ~CManualResetEvent();
  CManualResetEvent(const CManualResetEvent&) = delete;
  CManualResetEvent& operator=(const CManualResetEvent&) = delete;

  bool Create();  // false when the platform has no event to give
  bool IsCreated() const;
  void Set();
  void Reset();
  void Wait();         // without time-out
  bool IsSet() const;  // a zero-time look

 private:
#ifdef _WIN32
  CUniqueHandle m_event;
#else
  mutable pthread_mutex_t m_mutex;
  pthread_cond_t m_cond;
  bool m_created = false;
  bool m_signalled = false;
#endif
};
