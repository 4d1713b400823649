// Received commands waiting for the engine thread, oldest first. One lock and
// one manual-reset "not empty" event; no bound on the length.
#pragma once

#include "PyCommands.h"
#include "Sync.h"

class CommandQueue {
 public:
  CommandQueue() = default;
  ~CommandQueue();  // frees whatever is still queued
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Makes the "not empty" event (manual reset, not signalled). Once, before
  // the first Push or Pop.
  bool Init();
  // Takes ownership of copy.
  void Push(CommandCopy* copy);
  // Blocks until a command is there and hands over the oldest.
  UniqueCommandCopy Pop();

  bool IsNotEmptySignalled() const { return notEmpty.IsSet(); }

 private:
  CCriticalSection lock;
  CManualResetEvent notEmpty;
  CommandCopy* m_head = nullptr;  // items: a linked list through the copies,
  CommandCopy* m_tail = nullptr;  // so queuing never allocates
};
