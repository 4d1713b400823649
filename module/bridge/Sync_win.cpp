/*
 * Builds the queue's lock and event on a Windows critical section and an event object, whose
 * handle comes from Create and not from the constructor.
 */
#include <windows.h>

#include "Sync.h"

CCriticalSection::CCriticalSection() {
  InitializeCriticalSection(&m_section);
}
CCriticalSection::~CCriticalSection() {
  DeleteCriticalSection(&m_section);
}
void CCriticalSection::Enter() {
  EnterCriticalSection(&m_section);
}
void CCriticalSection::Leave() {
  LeaveCriticalSection(&m_section);
}

CManualResetEvent::CManualResetEvent() = default;
CManualResetEvent::~CManualResetEvent() = default;

bool CManualResetEvent::Create() {
  // A repeated call keeps the existing handle. TRUE selects manual reset, FALSE starts it
  // unsignalled.
  if (!m_event) m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return static_cast<bool>(m_event);
}
bool CManualResetEvent::IsCreated() const {
  return static_cast<bool>(m_event);
}
void CManualResetEvent::Set() {
  SetEvent(m_event.get());
}
void CManualResetEvent::Reset() {
  ResetEvent(m_event.get());
}
void CManualResetEvent::Wait() {
  // A failed wait (no event) must not turn the caller's loop into a busy one.
  if (WaitForSingleObject(m_event.get(), INFINITE) == WAIT_FAILED) Sleep(10);
}
bool CManualResetEvent::IsSet() const {
  // Returns at once, and looking does not clear a manual-reset event.
  return WaitForSingleObject(m_event.get(), 0) == WAIT_OBJECT_0;
}
