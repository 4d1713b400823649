/*
 * Executes the commands that the channel has queued. Init prepares the queue and starts three
 * threads; the engine thread then loops in ProcessThread, and each popped command goes through
 * ProcessOneCommand to ExecuteOneCommand, which decodes it, runs the matching operation through
 * the installed set and sends the result back with Reply. Operations run one after another on that
 * single thread, so a slow post holds up everything queued behind it. SetOps has to come before
 * Init if the first command is to reach the real functions.
 */
#include "SocialEngine.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "PyComm.h"

namespace {

// Atomic because one thread installs the set while the engine thread reads it without a lock. Null
// selects kUnavailableOps.
std::atomic<const SocialEngineOps*> g_ops{nullptr};
// Null means std::malloc. A replacement must return memory that std::free accepts, because the
// blocks are released that way.
std::atomic<EngineAllocFn> g_alloc{nullptr};

// Defaults before the module has installed its operations.
bool NoCrop(const char*, const char*, int, int, int, int) {
  LogPrintf("[SocialEngine] picture cropping is not available\n");
  return false;
}
bool NoFacebookPost(const void*, std::uint32_t, const char*, const char*) {
  LogPrintf("[SocialEngine] the Facebook client is not available\n");
  return false;
}
bool NoVKontaktePost(const void*, std::uint32_t, const char*, const char*, const char*) {
  LogPrintf("[SocialEngine] the VKontakte client is not available\n");
  return false;
}
// Borrows the log line of the post default, which ignores its arguments, so the nulls are never
// read.
bool NoFacebookCheck(const char*) {
  return NoFacebookPost(nullptr, 0, nullptr, nullptr);
}
bool NoVKontakteCheck(const char*, const char*) {
  return NoVKontaktePost(nullptr, 0, nullptr, nullptr, nullptr);
}
void NoErrorBox(const char* text) {
  LogPrintf("[SocialEngine] error box not available: %s\n", text);
}
// Filled by position, in the field order of SocialEngineOps. The six signatures all differ, so a
// swapped pair does not compile.
const SocialEngineOps kUnavailableOps = {NoCrop,          NoFacebookPost,   NoVKontaktePost,
                                         NoFacebookCheck, NoVKontakteCheck, NoErrorBox};

// The pointer is loaded again for each operation, so a new set takes effect with the next
// operation and not in the middle of one.
const SocialEngineOps& Ops() {
  const SocialEngineOps* ops = g_ops.load();
  return ops ? *ops : kUnavailableOps;
}

// StartDetachedThread takes a plain function, not a member function. The cast is unchecked: the
// argument must be the CSocialEngine pointer that Init passes.
void EngineThreadEntry(void* engine) {
  static_cast<CSocialEngine*>(engine)->ProcessThread();
}

// Matches the %d of the log formats. A length above INT_MAX shows as negative: 4294967295 is
// logged as -1.
int AsInt(std::uint32_t value) {
  return static_cast<int>(value);
}

// Each of these formats takes exactly two ints, the command code and then the length, as Settle
// passes them. This one serves both networks; the printed code tells them apart.
const char kInvalidPostPic[] = "[PyComm] CPyComm::ExecuteOneCommand invalid post pic command %d size2 %d\n";
const char kInvalidCheckFb[] =
    "[PyComm] CPyComm::ExecuteOneCommand invalid check auth FB command %d size2 %d\n";
const char kInvalidCheckVk[] =
    "[PyComm] CPyComm::ExecuteOneCommand invalid check auth VK command %d size2 %d\n";

}  // namespace

namespace {

// Reads the picture, hands it to the client, frees it, and logs the outcome.
template <typename Post>
bool PostFile(const char* where, const char* path, const char* client, Post post) {
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  if (!CSocialEngine::ReadFileToMemory(path, &buffer, &size)) {
    LogPrintf("[SocialEngine] %s: ReadFileToMemory failed\n", where);
    return false;
  }
  // The buffer is lent for this call only and freed right after it, so the client must be done
  // with it on return. An empty file arrives as size 0 with a non-null buffer.
  const bool ok = post(buffer, size);
  std::free(buffer);
  if (ok) {
    LogPrintf("[SocialEngine] %s: SUCCESS\n", where);
  } else {
    LogPrintf("[SocialEngine] %s: %s failed\n", where, client);
  }
  return ok;
}

}  // namespace

void CSocialEngine::SetOps(const SocialEngineOps* ops) {
  g_ops.store(ops);
}

void SocialEngine_SetAllocatorForTest(EngineAllocFn alloc) {
  g_alloc.store(alloc);
}

bool CSocialEngine::Init() {
  // Must come before the threads start, since the engine thread pops from the queue as soon as it
  // runs.
  m_owner.InitQueue();
  LogPrintf("[SocialEngine] %s\n", "CSocialEngine::Init");
  // No thread is ever joined or stopped: they serve for the rest of the process.
  if (!StartDetachedThread(EngineThreadEntry, this)) {
    LogPrintf("[SocialEngine] %s: cannot start the engine thread\n", "CSocialEngine::Init");
  }
  if (!StartDetachedThread(CPyComm::ReaderThreadEntry, &m_owner)) {
    LogPrintf("[SocialEngine] %s: cannot start the reader thread\n", "CSocialEngine::Init");
  }
  if (!StartDetachedThread(CPyComm::WriterThreadEntry, &m_owner)) {
    LogPrintf("[SocialEngine] %s: cannot start the writer thread\n", "CSocialEngine::Init");
  }
  // True even when a thread could not start: the others are still tried, and the log line is the
  // only sign of the failure.
  return true;
}

void CSocialEngine::ProcessThread() {
  LogPrintf("[SocialEngine] %s: enter\n", "CSocialEngine::ProcessThread");
  // The popped copy is handed over by value, so it is freed before the next one is fetched.
  for (;;) ProcessOneCommand(m_owner.PopCommand());
}

void CSocialEngine::ProcessOneCommand(UniqueCommandCopy copy) {
  // An empty copy is not an error: the turn ends without a log line and the loop asks again.
  if (!copy) return;
  const std::uint32_t length = copy->DataLength();
  if (!ExecuteOneCommand(copy->Command(), copy->Data(), length)) {
    LogPrintf("[PyComm] CPyComm::ProcessOneCommand ERROR Invalid command: cmd=%d size=%d\n", copy->Command(),
              AsInt(length));
  }
}

// The result tells whether the command was accepted, not whether its operation worked: a failed
// crop still returns true and reports its failure in the reply byte.
bool CSocialEngine::ExecuteOneCommand(unsigned int code, const std::uint8_t* data, std::uint32_t length) {
  switch (code) {
    case PYCMD_DO_INIT:
      // Only the decoding is checked; there is no operation to run and no reply.
      return DecodeDoInit(data, length) == DecodeResult::Ok;

    case PYCMD_ERROR_BOX: {
      ErrorBoxCommand cmd;
      // A text without its end inside the field is refused like a wrong length.
      if (DecodeErrorBox(data, length, &cmd) != DecodeResult::Ok) return false;
      // Sends no reply. With a box that waits for the user, the commands behind this one wait too.
      Ops().errorBox(cmd.text.text);
      return true;
    }

    case PYCMD_PREPARE_PIC: {
      PreparePicCommand cmd;
      const DecodeResult r = DecodePreparePic(data, length, &cmd);
      if (r == DecodeResult::Ok) {
        PreparePic(cmd.source.text, cmd.destination.text, cmd.left, cmd.top, cmd.width, cmd.height);
      }
      // Ok skips Settle because PreparePic has already replied; running both could send a second
      // reply. The cases below follow the same pattern.
      return r == DecodeResult::Ok || Settle(r, code, length, PYCMD_PREPARE_PIC_DONE, nullptr);
    }

    case PYCMD_POST_PIC_FB: {
      PostPicFbCommand cmd;
      const DecodeResult r = DecodePostPicFB(data, length, &cmd);
      if (r == DecodeResult::Ok) PostPicFB(cmd.path.text, cmd.token.text, cmd.message.text);
      return r == DecodeResult::Ok || Settle(r, code, length, PYCMD_POST_PIC_FB_DONE, kInvalidPostPic);
    }

    case PYCMD_POST_PIC_VK: {
      PostPicVkCommand cmd;
      const DecodeResult r = DecodePostPicVK(data, length, &cmd);
      if (r == DecodeResult::Ok) PostPicVK(cmd.path.text, cmd.token.text, cmd.message.text, cmd.userId.text);
      return r == DecodeResult::Ok || Settle(r, code, length, PYCMD_POST_PIC_VK_DONE, kInvalidPostPic);
    }

    case PYCMD_CHECK_AUTH_FB: {
      CheckAuthFbCommand cmd;
      const DecodeResult r = DecodeCheckAuthFB(data, length, &cmd);
      if (r == DecodeResult::Ok) CheckAuthFB(cmd.token.text);
      return r == DecodeResult::Ok || Settle(r, code, length, PYCMD_CHECK_AUTH_FB_DONE, kInvalidCheckFb);
    }

    case PYCMD_CHECK_AUTH_VK: {
      CheckAuthVkCommand cmd;
      const DecodeResult r = DecodeCheckAuthVK(data, length, &cmd);
      if (r == DecodeResult::Ok) CheckAuthVK(cmd.token.text, cmd.userId.text);
      return r == DecodeResult::Ok || Settle(r, code, length, PYCMD_CHECK_AUTH_VK_DONE, kInvalidCheckVk);
    }

    default:
      // An unknown code is refused without a reply, and ProcessOneCommand logs it.
      return false;
  }
}

// True means the outcome was logged here, false leaves the logging to ProcessOneCommand, so a
// failed decode gets one such line either way. For example, a Facebook post whose counts do not
// add up logs kInvalidPostPic and returns true, while one with an unterminated text also sends
// reply 0.
bool CSocialEngine::Settle(DecodeResult result, unsigned int code, std::uint32_t length,
                           std::uint8_t replyCode, const char* mismatchFormat) {
  switch (result) {
    case DecodeResult::CountsMismatch:
      // Long enough, but the counted lengths do not add up: logged, not refused, no reply.
      if (!mismatchFormat) return false;
      LogPrintf(mismatchFormat, static_cast<int>(code), AsInt(length));
      return true;
    case DecodeResult::BadText:
      // The lengths add up but a text has no end: the scripts still wait for a reply.
      LogPrintf("[PyComm] CPyComm::ExecuteOneCommand text field without its end in command %d size %d\n",
                static_cast<int>(code), AsInt(length));
      Reply(replyCode, false);
      return true;
    default:
      return false;
  }
}

void CSocialEngine::Reply(std::uint8_t code, bool ok) {
  const std::uint8_t value = ok ? 1 : 0;
  // A reply that cannot be written is lost; the parser has logged why.
  m_owner.Parser().SendCommand(&value, code);
}

void CSocialEngine::PreparePic(const char* source, const char* destination, std::int32_t left,
                               std::int32_t top, std::int32_t width, std::int32_t height) {
  LogPrintf("[SocialEngine] %s: '%s' -> '%s' %d %d %d %d\n", "CSocialEngine::PreparePic", source, destination,
            left, top, width, height);
  // The reply waits for the crop to return, so a 1 means that the crop has reported success.
  const bool ok = Ops().cropPictureFile(source, destination, left, top, width, height);
  if (!ok) LogPrintf("[SocialEngine] %s: JpegUtils_CropPictureFile failed\n", "CSocialEngine::PreparePic");
  Reply(PYCMD_PREPARE_PIC_DONE, ok);
}

// The outputs are cleared first and filled only after a complete read, so a caller that gets false
// has nothing to free.
bool CSocialEngine::ReadFileToMemory(const char* path, std::uint8_t** buffer, std::uint32_t* size) {
  static const char kWhere[] = "CSocialEngine::ReadFileToMemory";
  *buffer = nullptr;
  *size = 0;
  // Binary mode matters on Windows: text mode would translate line ends, and the bytes read would
  // no longer match the measured size.
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    LogPrintf("[SocialEngine] %s: Cannot read file '%s': %s\n", kWhere, path, std::strerror(errno));
    return false;
  }
  // Stays -1 when the seek fails, and ftell also returns -1 on failure, so one test below catches
  // both.
  long end = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
  // A size that cannot be told (or does not fit the 32-bit count the clients
  // take) would post garbage or a cut picture.
  if (end < 0 || static_cast<unsigned long long>(end) > UINT32_MAX || std::fseek(file, 0, SEEK_SET) != 0) {
    LogPrintf("[SocialEngine] %s: Cannot tell the size of '%s'\n", kWhere, path);
    std::fclose(file);
    return false;
  }
  // Cannot truncate after the check above, which matters where long has 64 bits.
  const std::uint32_t fileSize = static_cast<std::uint32_t>(end);
  EngineAllocFn alloc = g_alloc.load();
  // One byte at least, so an empty file still yields a block to free.
  const std::size_t blockSize = fileSize ? fileSize : 1;
  auto* block = static_cast<std::uint8_t*>(alloc ? alloc(blockSize) : std::malloc(blockSize));
  if (!block) {
    LogPrintf("[SocialEngine] %s: Could not allocate file buffer %d bytes\n", kWhere, AsInt(fileSize));
    std::fclose(file);
    return false;
  }
  // An empty file skips the read: blockSize is 1, got and fileSize are both 0, and the call
  // succeeds with size 0.
  const std::size_t got = fileSize ? std::fread(block, 1, fileSize, file) : 0;
  std::fclose(file);
  // Posting the unread tail would send uninitialised memory.
  if (got != fileSize) {
    LogPrintf("[SocialEngine] %s: Short read of '%s': %u of %u bytes\n", kWhere, path,
              static_cast<unsigned>(got), static_cast<unsigned>(fileSize));
    std::free(block);
    return false;
  }
  *buffer = block;
  *size = fileSize;
  return true;
}

void CSocialEngine::PostPicFB(const char* path, const char* token, const char* message) {
  static const char kWhere[] = "CSocialEngine::PostPicFB";
  // Only the length of the token is logged, which keeps the token itself out of the log file.
  LogPrintf("[SocialEngine] %s: PostPicFB(%s) Facebook token len=%d\n", kWhere, path,
            AsInt(static_cast<std::uint32_t>(std::strlen(token))));
  // Capturing by reference is enough, because PostFile calls the lambda before it returns. An
  // unreadable file also gives false here, so the scripts still get their reply.
  const bool ok = PostFile(
      kWhere, path, "FacebookPicturePostFromMemory",
      [&](const void* data, std::uint32_t size) { return Ops().facebookPost(data, size, token, message); });
  Reply(PYCMD_POST_PIC_FB_DONE, ok);
}

void CSocialEngine::PostPicVK(const char* path, const char* token, const char* message, const char* user) {
  static const char kWhere[] = "CSocialEngine::PostPicVK";
  LogPrintf("[SocialEngine] %s: Vkontakte(%s) token len=%d user=%s\n", kWhere, path,
            AsInt(static_cast<std::uint32_t>(std::strlen(token))), user);
  // User id and message have the same type, so the compiler would not notice if they were swapped.
  const bool ok =
      PostFile(kWhere, path, "VKontaktePicturePostFromMemory", [&](const void* data, std::uint32_t size) {
        // The client takes the user id before the message.
        return Ops().vkontaktePost(data, size, token, user, message);
      });
  Reply(PYCMD_POST_PIC_VK_DONE, ok);
}

void CSocialEngine::CheckAuthFB(const char* token) {
  LogPrintf("[SocialEngine] %s: len=%d\n", "CSocialEngine::CheckAuthFB",
            AsInt(static_cast<std::uint32_t>(std::strlen(token))));
  // The check is evaluated as an argument, so it has finished before Reply sends anything.
  Reply(PYCMD_CHECK_AUTH_FB_DONE, Ops().facebookCheck(token));
}

void CSocialEngine::CheckAuthVK(const char* token, const char* user) {
  LogPrintf("[SocialEngine] %s: len=%d user='%s'\n", "CSocialEngine::CheckAuthVK",
            AsInt(static_cast<std::uint32_t>(std::strlen(token))), user);
  Reply(PYCMD_CHECK_AUTH_VK_DONE, Ops().vkontakteCheck(token, user));
}
