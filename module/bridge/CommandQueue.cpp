#include "CommandQueue.h"

CommandQueue::~CommandQueue() {
  while (m_head) {
    CommandCopy* next = m_head->m_next;
    FreeCommandCopy(m_head);
    m_head = next;
  }
}

bool CommandQueue::Init() {
  return notEmpty.Create();
}

void CommandQueue::Push(CommandCopy* copy) {
  if (!copy) return;
  copy->m_next = nullptr;
  CCriticalSectionLock guard(lock);
  if (m_tail) {
    m_tail->m_next = copy;
  } else {
    m_head = copy;
  }
  m_tail = copy;
  // Signalled under the lock, so a taker that resets it under the same lock
  // never misses an element.
  notEmpty.Set();
}

UniqueCommandCopy CommandQueue::Pop() {
  for (;;) {
    notEmpty.Wait();
    CCriticalSectionLock guard(lock);
    if (m_head) {
      CommandCopy* copy = m_head;
      m_head = copy->m_next;
      if (!m_head) {
        m_tail = nullptr;
        notEmpty.Reset();
      }
      copy->m_next = nullptr;
      return UniqueCommandCopy(copy);
    }
    notEmpty.Reset();
  }
}
