/*
 * Builds the queue's lock and event on pthreads. The event is a pair of flags under one mutex: Set
 * and Reset change the signalled flag, and Wait sleeps on the condition variable until that flag
 * is up.
 */
#include "Sync.h"

CCriticalSection::CCriticalSection() {
  // Default attributes give no promise of recursion, so a thread must not enter again while it
  // holds the lock.
  pthread_mutex_init(&m_mutex, nullptr);
}
CCriticalSection::~CCriticalSection() {
  pthread_mutex_destroy(&m_mutex);
}
void CCriticalSection::Enter() {
  pthread_mutex_lock(&m_mutex);
}
void CCriticalSection::Leave() {
  pthread_mutex_unlock(&m_mutex);
}

CManualResetEvent::CManualResetEvent() {
  pthread_mutex_init(&m_mutex, nullptr);
  pthread_cond_init(&m_cond, nullptr);
}
CManualResetEvent::~CManualResetEvent() {
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

bool CManualResetEvent::Create() {
  pthread_mutex_lock(&m_mutex);
  m_created = true;
  pthread_mutex_unlock(&m_mutex);
  return true;
}
bool CManualResetEvent::IsCreated() const {
  pthread_mutex_lock(&m_mutex);
  bool created = m_created;
  pthread_mutex_unlock(&m_mutex);
  return created;
}
void CManualResetEvent::Set() {
  pthread_mutex_lock(&m_mutex);
  m_signalled = true;
  // Wakes all waiters, since the flag stays up until Reset.
  pthread_cond_broadcast(&m_cond);
  pthread_mutex_unlock(&m_mutex);
}
void CManualResetEvent::Reset() {
  pthread_mutex_lock(&m_mutex);
  m_signalled = false;
  pthread_mutex_unlock(&m_mutex);
}
void CManualResetEvent::Wait() {
  // The wait releases the mutex while asleep, and the loop rechecks the flag after a spurious
  // wake-up.
  pthread_mutex_lock(&m_mutex);
  while (!m_signalled) pthread_cond_wait(&m_cond, &m_mutex);
  pthread_mutex_unlock(&m_mutex);
}
bool CManualResetEvent::IsSet() const {
  pthread_mutex_lock(&m_mutex);
  bool signalled = m_signalled;
  pthread_mutex_unlock(&m_mutex);
  return signalled;
}
