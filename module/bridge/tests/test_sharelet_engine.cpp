// The engine against fake operations and a fake pipe: which commands are
// refused, which operation each runs with which fields, the replies, and the
// log lines — never a token's text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Log.h"
#include "PyComm.h"
#include "SocialEngine.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// Guards the three records below. The fakes and hooks append to them from the engine's thread once
// Init has started one; in the tests that call Run they are on the test's own thread.
std::mutex g_mutex;
std::vector<std::string> g_log;    // messages without their time prefix
std::vector<std::string> g_calls;  // operations the engine ran, as text
Bytes g_written;                   // bytes the engine wrote to the outbound pipe
// What the fakes with a result return. A case sets it to false to play an operation that was
// reached but failed.
bool g_opResult = true;

// The prefix the log makes from FixedClock. It puts seconds first, so 19 hours, 57 minutes and 43
// seconds read 43:57:19. The two have to change together.
const char kPrefix[] = "[0000:43:57:19 - 19.12.2014] ";
LogTime FixedClock() {
  return LogTime{2014, 12, 19, 19, 57, 43, 0};
}
// The prefix arrives in a call of its own, so dropping the text equal to it leaves just the
// messages. That works only with the fixed clock, since a running one would give a different
// prefix.
void CaptureLog(const char* text) {
  if (std::string(text) == kPrefix) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.push_back(text);
}
void Call(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(text);
}

// Makes bytes comparable as text, zeros included: the test picture becomes FFD8000100FFD9. The
// buffer of three holds two digits and the NUL that snprintf adds.
std::string Hex(const void* data, std::uint32_t size) {
  std::string out;
  char two[3];
  for (std::uint32_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof(two), "%02X", static_cast<const std::uint8_t*>(data)[i]);
    out += two;
  }
  return out;
}

// Records the arguments in the order they arrive, so a swapped pair changes the text:
// "crop:shot.png|out.jpg|-1|2|300|400".
bool FakeCrop(const char* s, const char* d, int l, int t, int w, int h) {
  Call(std::string("crop:") + s + "|" + d + "|" + std::to_string(l) + "|" + std::to_string(t) + "|" +
       std::to_string(w) + "|" + std::to_string(h));
  return g_opResult;
}
// An empty picture and an empty token still leave their separators, as in "fb:||m", which tells an
// empty argument from a missing call.
bool FakeFbPost(const void* data, std::uint32_t size, const char* token, const char* message) {
  Call("fb:" + Hex(data, size) + "|" + token + "|" + message);
  return g_opResult;
}
// The operation takes the user before the message, while the packet carries the message before the
// user. The record keeps the operation's order, so "|12345|Hello" proves that the engine crossed
// them over.
bool FakeVkPost(const void* data, std::uint32_t size, const char* token, const char* user,
                const char* message) {
  Call("vk:" + Hex(data, size) + "|" + token + "|" + user + "|" + message);
  return g_opResult;
}
bool FakeFbCheck(const char* token) {
  Call(std::string("fbcheck:") + token);
  return g_opResult;
}
bool FakeVkCheck(const char* token, const char* user) {
  Call(std::string("vkcheck:") + token + "|" + user);
  return g_opResult;
}
void FakeBox(const char* text) {
  Call(std::string("box:") + text);
}
// Filled by position, so the order has to follow the members of SocialEngineOps. The object is
// static and stays valid for as long as the engine holds its address.
const SocialEngineOps kFakeOps = {FakeCrop, FakeFbPost, FakeVkPost, FakeFbCheck, FakeVkCheck, FakeBox};

// Nothing is read through the pipe in the tests that use it, because Run hands commands straight
// to the engine.
bool PipeReadFails(PipeHandle, std::uint8_t*, std::uint32_t, std::uint32_t*, std::uint32_t* error) {
  *error = 109;
  return false;
}
// Reports the full size as done, so a reply counts as written in one call. It appends, which lets
// a test that runs two commands compare both replies in order.
bool PipeWriteCapture(PipeHandle, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* done,
                      std::uint32_t*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_written.insert(g_written.end(), bytes, bytes + size);
  *done = size;
  return true;
}
const PipeIo kCapturePipe = {PipeReadFails, PipeWriteCapture};

// --- command data builders, laid out as the scripts send them ---
void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The field starts out zeroed, so a shorter text gets its NUL from the padding. The minimum keeps
// the copy inside the field; a text of the full size or more ends up with no NUL.
void PutField(Bytes& b, const std::string& text, std::size_t size) {
  Bytes field(size, 0);
  std::memcpy(field.data(), text.data(), std::min(text.size(), size));
  b.insert(b.end(), field.begin(), field.end());
}
// Adds the one NUL that the builders' size() + 1 counts in. Changing one without the other makes
// the counts disagree with the data.
void PutText(Bytes& b, const std::string& text) {
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}
// Negative values go through the cast unchanged in their bits: -1 is sent as FF FF FF FF and has
// to come back as -1 in the crop call. The result is always 16 + 260 + 260 = 536 bytes.
Bytes Prepare(int l, int t, int w, int h, const std::string& src, const std::string& dst) {
  Bytes b;
  PutU32(b, static_cast<std::uint32_t>(l));
  PutU32(b, static_cast<std::uint32_t>(t));
  PutU32(b, static_cast<std::uint32_t>(w));
  PutU32(b, static_cast<std::uint32_t>(h));
  PutField(b, src, 260);
  PutField(b, dst, 260);
  return b;
}
// Both counts come before the path, and the texts follow it in the same order as their counts. For
// the 13-character token and "Look at this" that is 268 + 14 + 13 = 295 bytes.
Bytes PostFb(const std::string& path, const std::string& token, const std::string& message) {
  Bytes b;
  PutU32(b, static_cast<std::uint32_t>(token.size() + 1));
  PutU32(b, static_cast<std::uint32_t>(message.size() + 1));
  PutField(b, path, 260);
  PutText(b, token);
  PutText(b, message);
  return b;
}
// The user id comes last, both among the counts and among the texts. Its NUL is therefore the
// packet's last byte, which one of the cases relies on.
Bytes PostVk(const std::string& path, const std::string& token, const std::string& message,
             const std::string& user) {
  Bytes b;
  PutU32(b, static_cast<std::uint32_t>(token.size() + 1));
  PutU32(b, static_cast<std::uint32_t>(message.size() + 1));
  PutU32(b, static_cast<std::uint32_t>(user.size() + 1));
  PutField(b, path, 260);
  PutText(b, token);
  PutText(b, message);
  PutText(b, user);
  return b;
}
// An empty token still gives a count of 1 and one NUL, five bytes in all, and is a valid command.
Bytes CheckFb(const std::string& token) {
  Bytes b;
  PutU32(b, static_cast<std::uint32_t>(token.size() + 1));
  PutText(b, token);
  return b;
}
Bytes CheckVk(const std::string& token, const std::string& user) {
  Bytes b;
  PutU32(b, static_cast<std::uint32_t>(token.size() + 1));
  PutU32(b, static_cast<std::uint32_t>(user.size() + 1));
  PutText(b, token);
  PutText(b, user);
  return b;
}
// Counts given by hand: lengths that lie.
Bytes Counted(std::initializer_list<std::uint32_t> counts, std::size_t rest) {
  Bytes b;
  for (std::uint32_t c : counts) PutU32(b, c);
  // The rest is filled with 'x' and holds no NUL. The counts {20, 20} with 292 more bytes make a
  // packet of 300, where 268 + 40 = 308 would be needed.
  b.resize(b.size() + rest, 'x');
  return b;
}
// A whole reply frame: start byte, data length as two bytes with the low one first, code, one
// result byte, end byte. The length of 1 covers only the result, not the code.
Bytes Reply(std::uint8_t code, std::uint8_t value) {
  return {0x7E, 0x01, 0x00, code, value, 0xBD};
}

const char kPicture[] = "engine_picture.jpg";
const char kEmptyPicture[] = "engine_empty.jpg";
const char kMissing[] = "engine_no_such_picture.jpg";
// The zeros in the middle would end the picture after two bytes if it were handled as text
// anywhere, and the length of 7 turns up again in the allocation message.
const Bytes kPictureBytes = {0xFF, 0xD8, 0x00, 0x01, 0x00, 0xFF, 0xD9};
// Its text is searched for in the captured log lines, where only its length, 13, may appear. It
// has to be a string that no log message would contain by chance.
const char kToken[] = "SECRETtoken42";

// Binary mode keeps the bytes as they are on Windows too and empties an old file. The write is
// skipped for an empty vector, whose data() may be null.
void WriteFile(const char* name, const Bytes& bytes) {
  std::FILE* f = std::fopen(name, "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Puts the engine between fakes: commands enter through Run, operations end in g_calls, replies in
// g_written and messages in g_log. The operations, clock, log and allocator hooks are shared by
// the process, so SetUp and TearDown have to stay paired; the pipe functions belong to this
// fixture's own comm.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records are globals and would otherwise carry over from the test before.
    g_log.clear();
    g_calls.clear();
    g_written.clear();
    g_opResult = true;
    LogSetClockForTest(FixedClock);
    LogSetDebugOutputForTest(CaptureLog);
    LogSetFileNameForTest("log_engine.txt");
    CSocialEngine::SetOps(&kFakeOps);
    comm.SetPipeIoForTest(&kCapturePipe);
    // Null handles will do, because the capturing functions don't look at the handle.
    comm.SetPipesForTest(nullptr, nullptr);
    WriteFile(kPicture, kPictureBytes);
    WriteFile(kEmptyPicture, {});
    // Makes sure the picture really is missing, whatever an earlier run left in the folder. The
    // result is ignored, as there is usually nothing to remove.
    std::remove(kMissing);
  }
  // Runs even when a test stops at a failed ASSERT, so a failing allocator put in halfway can't
  // leak into the next test.
  void TearDown() override {
    CSocialEngine::SetOps(nullptr);
    SocialEngine_SetAllocatorForTest(nullptr);
    LogSetClockForTest(nullptr);
    LogSetDebugOutputForTest(nullptr);
    LogSetFileNameForTest(nullptr);
  }
  // Runs one command as the engine thread does: copy, execute, free.
  void Run(std::uint8_t code, const Bytes& data) {
    // Only code and data, without the frame's start, length and end bytes that belong to the pipe.
    // The sizes in the engine's messages leave out the code as well: code 6 with two data bytes is
    // logged as size=2.
    Bytes packet;
    packet.push_back(code);
    packet.insert(packet.end(), data.begin(), data.end());
    comm.Engine().ProcessOneCommand(
        UniqueCommandCopy(MakeCommandCopy(packet.data(), static_cast<std::int32_t>(packet.size()))));
  }
  // Compares whole messages, the line feed at the end included, so an expected line can't be met
  // by part of a longer one. It takes no lock and is meant for tests where the command ran on the
  // calling thread.
  bool Logged(const std::string& line) const {
    for (const auto& l : g_log)
      if (l == line) return true;
    return false;
  }
  // Built anew for each test along with its fixture. The names play no part, since SetUp puts the
  // handles in directly.
  CPyComm comm{L"unused_in", L"unused_out"};
};

// One command and what must come of it. Calls and replies are compared as a whole, so an empty
// list demands that no operation ran or that not one byte was written; the lines only have to be
// among those logged.
struct CommandCase {
  const char* name;
  std::uint8_t code;
  Bytes data;
  bool opResult;
  std::vector<std::string> calls;
  Bytes replies;
  std::vector<std::string> lines;  // each must appear in the log
};

// Two character arrays can't be joined with +, so one side has to be a std::string first.
std::string S(const char* text) {
  return text;
}

// Refusals come in two kinds. A wrong length, an unknown code or counts that don't add up are
// logged and get no reply. A packet of the right size with an unterminated text gets a reply of 0,
// like a missing picture or a failed operation, except for the error box, which has no reply and
// is refused as invalid.
std::vector<CommandCase> Cases() {
  const std::string pic = Hex(kPictureBytes.data(), static_cast<std::uint32_t>(kPictureBytes.size()));
  const std::string refused = "[PyComm] CPyComm::ProcessOneCommand ERROR Invalid command: ";
  Bytes noNulPrepare = Prepare(1, 2, 3, 4, "src.png", "dst.jpg");
  // Skips the four numbers and overwrites the 260 bytes of the source path, its NUL included. The
  // destination still has one, so a search that ran past the source field would wrongly find an
  // end.
  std::fill(noNulPrepare.begin() + 16, noNulPrepare.begin() + 16 + 260, 'A');
  Bytes noNulBox(256, 'B');
  Bytes box = Bytes(256, 0);
  // Copies the 15 characters without a NUL; the zeroed field already supplies it.
  std::memcpy(box.data(), "Something broke", 15);
  Bytes badVkText = PostVk(kPicture, kToken, "hi", "77");
  // Replaces the last NUL and leaves the size alone, so the counts still add up and the packet
  // gets as far as the text check.
  badVkText.back() = 'Z';  // the user id loses its end
  return {
      {"DoInit", 6, {0}, true, {}, {}, {}},
      {"DoInitTooLong", 6, {0, 0}, true, {}, {}, {refused + "cmd=6 size=2\n"}},
      {"ErrorBox", 10, box, true, {"box:Something broke"}, {}, {}},
      {"ErrorBoxWithoutEnd", 10, noNulBox, true, {}, {}, {refused + "cmd=10 size=256\n"}},
      {"ErrorBoxShort", 10, Bytes(255, 0), true, {}, {}, {refused + "cmd=10 size=255\n"}},
      {"Crop",
       11,
       Prepare(-1, 2, 300, 400, "shot.png", "out.jpg"),
       true,
       {"crop:shot.png|out.jpg|-1|2|300|400"},
       Reply(0x81, 1),
       {"[SocialEngine] CSocialEngine::PreparePic: 'shot.png' -> 'out.jpg' -1 2 300 400\n"}},
      {"CropFails",
       11,
       Prepare(0, 0, 9, 9, "a", "b"),
       false,
       {"crop:a|b|0|0|9|9"},
       Reply(0x81, 0),
       {"[SocialEngine] CSocialEngine::PreparePic: JpegUtils_CropPictureFile failed\n"}},
      {"CropShort", 11, Bytes(535, 0), true, {}, {}, {refused + "cmd=11 size=535\n"}},
      {"CropPathWithoutEnd",
       11,
       noNulPrepare,
       true,
       {},
       Reply(0x81, 0),
       {"[PyComm] CPyComm::ExecuteOneCommand text field without its end in command 11 size 536\n"}},
      {"PostFacebook",
       12,
       PostFb(kPicture, kToken, "Look at this"),
       true,
       {"fb:" + pic + "|" + kToken + "|Look at this"},
       Reply(0x82, 1),
       {S("[SocialEngine] CSocialEngine::PostPicFB: PostPicFB(") + kPicture + ") Facebook token len=13\n",
        "[SocialEngine] CSocialEngine::PostPicFB: SUCCESS\n"}},
      {"PostFacebookFails",
       12,
       PostFb(kPicture, kToken, ""),
       false,
       {"fb:" + pic + "|" + kToken + "|"},
       Reply(0x82, 0),
       {"[SocialEngine] CSocialEngine::PostPicFB: FacebookPicturePostFromMemory failed\n"}},
      {"PostFacebookEmptyPicture",
       12,
       PostFb(kEmptyPicture, "", "m"),
       true,
       {"fb:||m"},
       Reply(0x82, 1),
       {S("[SocialEngine] CSocialEngine::PostPicFB: PostPicFB(") + kEmptyPicture +
        ") Facebook token len=0\n"}},
      {"PostFacebookMissingPicture",
       12,
       PostFb(kMissing, kToken, "m"),
       true,
       {},
       Reply(0x82, 0),
       {S("[SocialEngine] CSocialEngine::ReadFileToMemory: Cannot read file '") + kMissing +
            "': " + std::strerror(ENOENT) + "\n",
        "[SocialEngine] CSocialEngine::PostPicFB: ReadFileToMemory failed\n"}},
      {"PostFacebookShortest", 12, Bytes(267, 0), true, {}, {}, {refused + "cmd=12 size=267\n"}},
      {"PostFacebookCountsDiffer",
       12,
       Counted({20, 20}, 292),
       true,
       {},
       {},
       {"[PyComm] CPyComm::ExecuteOneCommand invalid post pic command 12 size2 300\n"}},
      {"PostVKontakte",
       13,
       PostVk(kPicture, kToken, "Hello", "12345"),
       true,
       {"vk:" + pic + "|" + kToken + "|12345|Hello"},
       Reply(0x83, 1),
       {S("[SocialEngine] CSocialEngine::PostPicVK: Vkontakte(") + kPicture + ") token len=13 user=12345\n",
        "[SocialEngine] CSocialEngine::PostPicVK: SUCCESS\n"}},
      {"PostVKontakteFails",
       13,
       PostVk(kPicture, kToken, "Hello", "12345"),
       false,
       {"vk:" + pic + "|" + kToken + "|12345|Hello"},
       Reply(0x83, 0),
       {"[SocialEngine] CSocialEngine::PostPicVK: VKontaktePicturePostFromMemory failed\n"}},
      {"PostVKontakteMissingPicture",
       13,
       PostVk(kMissing, kToken, "Hello", "1"),
       true,
       {},
       Reply(0x83, 0),
       {"[SocialEngine] CSocialEngine::PostPicVK: ReadFileToMemory failed\n"}},
      {"PostVKontakteCountsDiffer",
       13,
       Counted({1, 1, 1}, 88),
       true,
       {},
       {},
       {"[PyComm] CPyComm::ExecuteOneCommand invalid post pic command 13 size2 100\n"}},
      {"PostVKontakteTooShort", 13, Bytes(11, 0), true, {}, {}, {refused + "cmd=13 size=11\n"}},
      {"PostVKontakteUserWithoutEnd",
       13,
       badVkText,
       true,
       {},
       Reply(0x83, 0),
       {"[PyComm] CPyComm::ExecuteOneCommand text field without its end in command 13 size " +
        std::to_string(badVkText.size()) + "\n"}},
      {"CheckFacebook",
       14,
       CheckFb(kToken),
       true,
       {S("fbcheck:") + kToken},
       Reply(0x84, 1),
       {"[SocialEngine] CSocialEngine::CheckAuthFB: len=13\n"}},
      {"CheckFacebookEmptyToken",
       14,
       CheckFb(""),
       false,
       {"fbcheck:"},
       Reply(0x84, 0),
       {"[SocialEngine] CSocialEngine::CheckAuthFB: len=0\n"}},
      {"CheckFacebookNoTokenByte",
       14,
       Counted({0}, 0),
       true,
       {},
       Reply(0x84, 0),
       {"[PyComm] CPyComm::ExecuteOneCommand text field without its end in command 14 size 4\n"}},
      {"CheckFacebookTooShort", 14, Bytes(3, 0), true, {}, {}, {refused + "cmd=14 size=3\n"}},
      {"CheckFacebookCountPastEnd",
       14,
       Counted({0xFFFFFFFFu}, 4),
       true,
       {},
       {},
       {"[PyComm] CPyComm::ExecuteOneCommand invalid check auth FB command 14 size2 8\n"}},
      {"CheckVKontakte",
       15,
       CheckVk(kToken, "987"),
       true,
       {S("vkcheck:") + kToken + "|987"},
       Reply(0x85, 1),
       {"[SocialEngine] CSocialEngine::CheckAuthVK: len=13 user='987'\n"}},
      // 0xFFFFFFFF + 9 wraps to 8 in 32 bits, which would match L = 16.
      {"CheckVKontakteSumWraps",
       15,
       Counted({0xFFFFFFFFu, 9}, 8),
       true,
       {},
       {},
       {"[PyComm] CPyComm::ExecuteOneCommand invalid check auth VK command 15 size2 16\n"}},
      {"CheckVKontakteTooShort", 15, Bytes(7, 0), true, {}, {}, {refused + "cmd=15 size=7\n"}},
      {"UnknownCode", 7, {1, 2, 3}, true, {}, {}, {refused + "cmd=7 size=3\n"}},
      {"ReplyCodeSentAsCommand", 0x81, {1}, true, {}, {}, {refused + "cmd=129 size=1\n"}},
  };
}

TEST_F(EngineTest, CommandTable) {
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so the records have to be emptied for each case.
    g_log.clear();
    g_calls.clear();
    g_written.clear();
    g_opResult = c.opResult;
    Run(c.code, c.data);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(g_written, c.replies);
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
    // Goes through the lines of failed and refused commands too, since an error message could give
    // away the token as easily as a normal one.
    for (const std::string& line : g_log) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

TEST_F(EngineTest, ReadFileToMemory) {
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(CSocialEngine::ReadFileToMemory(kPicture, &buffer, &size));
  EXPECT_EQ(Bytes(buffer, buffer + size), kPictureBytes);
  // The caller owns the buffer, and it has to go back through std::free, not delete.
  std::free(buffer);

  // An empty file is a success of size 0, not an error. Freeing the result is right in either
  // case, as std::free accepts null.
  ASSERT_TRUE(CSocialEngine::ReadFileToMemory(kEmptyPicture, &buffer, &size));
  EXPECT_EQ(size, 0u);
  std::free(buffer);

  EXPECT_FALSE(CSocialEngine::ReadFileToMemory(kMissing, &buffer, &size));
  // The variable still held the address freed above, so null here proves that a failed read resets
  // it and the caller can't free the old buffer twice.
  EXPECT_EQ(buffer, nullptr);

  // The picture exists, so the read gets as far as asking for memory and fails there. The message
  // has to name the 7 bytes of kPictureBytes.
  SocialEngine_SetAllocatorForTest([](std::size_t) -> void* { return nullptr; });
  g_log.clear();
  EXPECT_FALSE(CSocialEngine::ReadFileToMemory(kPicture, &buffer, &size));
  EXPECT_TRUE(
      Logged("[SocialEngine] CSocialEngine::ReadFileToMemory: Could not allocate file buffer 7 bytes\n"));
  SocialEngine_SetAllocatorForTest(nullptr);
}

TEST_F(EngineTest, FolderInsteadOfPictureIsNotPosted) {
  // A folder opens as a file on some systems; reading it must still fail.
  g_calls.clear();
  Run(12, PostFb(".", kToken, "m"));
  // The picture has to be read before anything is posted, so a failed read must leave the fake
  // uncalled, though a reply of 0 is still owed.
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(g_written, Reply(0x82, 0));
}

TEST_F(EngineTest, WithoutInstalledOperationsEverythingFails) {
  // Takes back what SetUp installed. g_opResult is still true, so a reply of 1 would give away
  // that a fake was called after all.
  CSocialEngine::SetOps(nullptr);
  Run(14, CheckFb("t"));
  Run(11, Prepare(0, 0, 1, 1, "a", "b"));
  // The replies are expected in the order of the commands, first 0x84 and then 0x81, as 12 bytes
  // in a row.
  Bytes expected = Reply(0x84, 0);
  Bytes crop = Reply(0x81, 0);
  expected.insert(expected.end(), crop.begin(), crop.end());
  EXPECT_EQ(g_written, expected);
}

#ifndef _WIN32
// The whole link natively: Init starts the engine and reader threads on two
// descriptor pairs; commands go in as one stream, replies come out in order.
TEST_F(EngineTest, InitServesCommandsInArrivalOrder) {
  // Of each pair, element 0 is the end to read from and element 1 the end to write to. The module
  // gets in[0] and out[1], the test keeps the other two.
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // Lives as long as its threads, which are never stopped.
  auto* live = new CPyComm(L"unused_in", L"unused_out");
  // Handles are set before Init, because the threads it starts use them. The descriptor is widened
  // to pointer size first, as PipeHandle is a pointer type here. No pipe functions are replaced,
  // so real reads and writes take place.
  live->SetPipesForTest(reinterpret_cast<PipeHandle>(static_cast<std::intptr_t>(in[0])),
                        reinterpret_cast<PipeHandle>(static_cast<std::intptr_t>(out[1])));
  g_opResult = true;
  ASSERT_TRUE(live->Engine().Init());

  // Frames a command the way Reply frames an answer. The length counts only the data, low byte
  // first: the 536 bytes of a crop command are sent as 18 02.
  auto packet = [](std::uint8_t code, const Bytes& data) {
    Bytes p = {0x7E, static_cast<std::uint8_t>(data.size() & 0xFF),
               static_cast<std::uint8_t>(data.size() >> 8), code};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(0xBD);
    return p;
  };
  Bytes stream;
  // Mixes commands that are answered with two that aren't: 6 has no reply, and 13 is dropped for
  // its counts. The one after the dropped command shows that the reader still finds the next
  // frame.
  for (const Bytes& p : {packet(11, Prepare(0, 0, 1, 1, "a", "b")), packet(6, {0}), packet(14, CheckFb("t")),
                         packet(13, Counted({1, 1, 1}, 88)), packet(12, PostFb(kMissing, "t", "m")),
                         packet(15, CheckVk("t", "u"))}) {
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // The six frames add up to 541 + 6 + 11 + 105 + 277 + 17 = 957 bytes in a single write, so the
  // reader has to find the borders by the lengths and not by separate reads.
  ASSERT_EQ(write(in[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

  // Four replies of six bytes each.
  Bytes replies(24);
  std::size_t got = 0;
  while (got < replies.size()) {
    // A read may bring only part of what is asked for, so the loop goes on from where the last one
    // ended. Zero, the end of the stream, counts as a failure.
    ssize_t n = read(out[0], replies.data() + got, replies.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  Bytes expected;
  // The third reply is 0 because that picture is missing, even though the fakes report success.
  // Its place between the others shows that a failure neither stops the engine nor changes the
  // order.
  for (const Bytes& r : {Reply(0x81, 1), Reply(0x84, 1), Reply(0x82, 0), Reply(0x85, 1)})
    expected.insert(expected.end(), r.begin(), r.end());
  EXPECT_EQ(replies, expected);
  close(in[1]);  // ends the reader; the engine waits for ever, as in the game
}
#endif

}  // namespace
