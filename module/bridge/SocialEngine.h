// The engine: takes the commands the channel has queued, one at a time in
// arrival order, checks their lengths and executes them — crops through the
// picture cropping, posts and token checks through the network clients — and
// answers each working command with one reply byte.
#pragma once

#include <cstdint>

#include "PyCommands.h"

class CPyComm;

// What the engine calls to do the real work. The module's start installs the
// real functions (crop and network clients); tests install fakes. Every
// pointer must be set. Until a set is installed every operation fails with a
// log line.
struct SocialEngineOps {
  bool (*cropPictureFile)(const char* source, const char* destination, int left, int top, int width,
                          int height);
  bool (*facebookPost)(const void* data, std::uint32_t size, const char* accessToken, const char* message);
  bool (*vkontaktePost)(const void* data, std::uint32_t size, const char* accessToken, const char* userId,
                        const char* message);
  bool (*facebookCheck)(const char* accessToken);
  bool (*vkontakteCheck)(const char* accessToken, const char* userId);
  // Shows the scripts' error text and returns once the user has closed it.
  void (*errorBox)(const char* text);
};

class CSocialEngine {
 public:
  // The engine lives inside its channel and reaches the queue and the
  // replies through it.
  explicit CSocialEngine(CPyComm& owner) : m_owner(owner) {}
  CSocialEngine(const CSocialEngine&) = delete;
  CSocialEngine& operator=(const CSocialEngine&) = delete;

  // Starts the whole link: the queue, then the engine thread and the two pipe
  // threads. Called once, by the module's start. Always true.
  bool Init();

  // The engine thread's body: never returns.
  void ProcessThread();
  // One turn of the engine thread: executes the copy, logs it when refused, frees it.
  void ProcessOneCommand(UniqueCommandCopy copy);
  // Checks a command against the length rules and runs its operation; false
  // means refused (no reply).
  bool ExecuteOneCommand(unsigned int code, const std::uint8_t* data, std::uint32_t length);

  void PreparePic(const char* source, const char* destination, std::int32_t left, std::int32_t top,
                  std::int32_t width, std::int32_t height);
  void PostPicFB(const char* path, const char* token, const char* message);
  void PostPicVK(const char* path, const char* token, const char* message, const char* user);
  void CheckAuthFB(const char* token);
  void CheckAuthVK(const char* token, const char* user);

  // Reads the whole file into one heap block of its exact size (released with
  // std::free by the caller). False, with a log line, when the file cannot be
  // opened, its size told, the block allocated or every byte read.
  static bool ReadFileToMemory(const char* path, std::uint8_t** buffer, std::uint32_t* size);

  // The set must outlive every later command; nullptr goes back to the
  // failing defaults.
  static void SetOps(const SocialEngineOps* ops);

 private:
  // The outcome of a command whose decoding did not succeed: false when it is
  // refused; otherwise its log line and, for a text without its end, reply 0.
  // mismatchFormat: the line for counted lengths that do not add up (nullptr:
  // the command has no counted lengths).
  bool Settle(DecodeResult result, unsigned int code, std::uint32_t length, std::uint8_t replyCode,
              const char* mismatchFormat);
  void Reply(std::uint8_t code, bool ok);
  CPyComm& m_owner;
};

// Test seam for ReadFileToMemory's one allocation (nullptr restores malloc).
using EngineAllocFn = void* (*)(std::size_t size);
void SocialEngine_SetAllocatorForTest(EngineAllocFn alloc);

// Platform piece: starts a thread that runs body(arg), with default stack and
// attributes, and lets it go (it is never joined). False when none could start.
bool StartDetachedThread(void (*body)(void*), void* arg);
