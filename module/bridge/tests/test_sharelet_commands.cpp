/*
 * Exercises the path a command takes from raw packet to typed fields: name and reply lookup, the
 * owned copy, the bounded reader, the decoders and the queue between threads. DataBuilder lays out
 * command data, a Decode function checks it and fills a command struct, and ExpectText confirms
 * that the struct's texts are pointers into that same data, so the data has to outlive the struct.
 * Most decode cases differ from a valid packet in one respect, which ties the expected
 * DecodeResult to one rule. The out-of-memory test installs process-wide hooks and takes them out
 * again before the tests after it run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommandQueue.h"
#include "Log.h"
#include "PyCommands.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds command data field by field, little-endian.
class DataBuilder {
 public:
  // Shifts out the low byte first: 0x12345678 is stored as 78 56 34 12. The order of the chained
  // calls is the order of the fields in the packet.
  DataBuilder& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A text in a field of exactly fieldSize bytes, NUL-padded (no NUL when the
  // text fills the field).
  DataBuilder& Field(const std::string& text, std::size_t fieldSize) {
    // The start is taken before the text goes in, so the resize below measures the field and not
    // the whole buffer. It pads a short text with NULs and would cut a longer one down to
    // fieldSize.
    std::size_t start = m_bytes.size();
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_bytes.resize(start + fieldSize, 0);
    return *this;
  }
  // One byte more than the text leaves room for exactly one NUL: "tok" takes 4 bytes, the number
  // Len gives for it.
  DataBuilder& Counted(const std::string& text) { return Field(text, text.size() + 1); }
  // Adds no NUL, which is how the cases make a text field that lacks its end.
  DataBuilder& Raw(const std::string& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Returns a copy. The chained calls return references to a temporary builder that dies with the
  // full expression, so the bytes have to leave it by value.
  Bytes Take() { return m_bytes; }

 private:
  Bytes m_bytes;
};

// The counts in a packet include the NUL, so "777" is announced as 4. This has to agree with what
// Counted writes, or a good case turns into a count mismatch.
std::uint32_t Len(const std::string& s) {
  return static_cast<std::uint32_t>(s.size() + 1);
}

// The decoded text must point inside the data and read as expected.
void ExpectText(const CommandText& t, const Bytes& data, const std::string& expected) {
  // A failed ASSERT leaves only this helper, not the calling test; it is here so that the lines
  // below don't work on a null pointer.
  ASSERT_NE(t.text, nullptr);
  const char* begin = reinterpret_cast<const char*>(data.data());
  EXPECT_GE(t.text, begin);
  // The NUL sits at text + length and must itself be inside the data, so the last allowed position
  // is size - 1, not size. "Something broke" in a 256-byte field has its NUL at offset 15.
  EXPECT_LE(t.text + t.length, begin + data.size() - 1);
  EXPECT_EQ(std::string(t.text, t.length), expected);
}

// Filled by CaptureLog and never emptied by it, so a test clears it before it installs the hook.
std::vector<std::string> g_log;
void CaptureLog(const char* text) {
  // Keeps texts such as "[PyComm] ..." and drops those that begin with "[0", as a time prefix like
  // "[0000:" does, so the result doesn't depend on the clock. An empty text fails the first test,
  // and its second character is not read.
  if (text[0] == '[' && text[1] != '0') g_log.emplace_back(text);
}

}  // namespace

// Only commands 11 to 15 have a reply code, and it is 0x81 plus the distance from 11: 13 gives
// 0x83. It is not the command with its high bit set, which would be 0x8B for 11. Zero stands for
// no reply and is also expected for the reply codes themselves. The unknown codes lie mostly right
// beside the known ranges (7, 9, 16, 0x80, 0x86), where a wrong bound would show.
TEST(CommandNames, TableAndUnknownCodes) {
  struct Case {
    unsigned int code;
    const char* name;
    std::uint8_t reply;
  } cases[] = {
      {6, "PYCMD_DO_INIT", 0},
      {10, "PYCMD_ERROR_BOX", 0},
      {11, "PYCMD_PREPARE_PIC", 0x81},
      {12, "PYCMD_POST_PIC_FB", 0x82},
      {13, "PYCMD_POST_PIC_VK", 0x83},
      {14, "PYCMD_CHECK_AUTH_FB", 0x84},
      {15, "PYCMD_CHECK_AUTH_VK", 0x85},
      {0x81, "PYCMD_PREPARE_PIC_DONE", 0},
      {0x82, "PYCMD_POST_PIC_FB_DONE", 0},
      {0x83, "PYCMD_POST_PIC_VK_DONE", 0},
      {0x84, "PYCMD_CHECK_AUTH_FB_DONE", 0},
      {0x85, "PYCMD_CHECK_AUTH_VK_DONE", 0},
      {0, "UNKNOWN", 0},
      {7, "UNKNOWN", 0},
      {8, "UNKNOWN", 0},
      {9, "UNKNOWN", 0},
      {16, "UNKNOWN", 0},
      {0x80, "UNKNOWN", 0},
      {0x86, "UNKNOWN", 0},
      {255, "UNKNOWN", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Compares the characters, since two equal names need not share an address.
    EXPECT_STREQ(PyCommandName(c.code), c.name);
    EXPECT_EQ(PyCommandReplyCode(c.code), c.reply);
  }
}

TEST(CommandCopyTest, HoldsSizeCommandAndData) {
  // Command byte 0x0E, the count 6 in four bytes, then "token" with its NUL: 1 + 4 + 6 = 11 bytes.
  // The size covers all 11, the data length only the 10 after the command byte.
  const Bytes packet = {0x0E, 0x06, 0x00, 0x00, 0x00, 't', 'o', 'k', 'e', 'n', 0};
  UniqueCommandCopy copy(MakeCommandCopy(packet.data(), static_cast<std::int32_t>(packet.size())));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Size(), packet.size());
  EXPECT_EQ(copy->DataLength(), packet.size() - 1);
  EXPECT_EQ(copy->Command(), 0x0E);
  EXPECT_EQ(Bytes(copy->Bytes(), copy->Bytes() + copy->Size()), packet);
  EXPECT_EQ(0, std::memcmp(copy->Data(), packet.data() + 1, packet.size() - 1));
  // A different address shows that the copy has storage of its own and so doesn't hang on the
  // caller's buffer.
  EXPECT_NE(copy->Bytes(), packet.data());

  // The shortest packet is a lone command byte with no data. With size 0 there isn't even a
  // command byte, and the result is null instead of an empty copy.
  const std::uint8_t single = 6;
  UniqueCommandCopy one(MakeCommandCopy(&single, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->DataLength(), 0u);
  EXPECT_EQ(MakeCommandCopy(&single, 0), nullptr);
}

TEST(CommandCopyTest, OutOfMemoryIsLoggedAndDropped) {
  g_log.clear();
  LogSetDebugOutputForTest(CaptureLog);
  LogSetFileNameForTest("log_commands.txt");
  // A lambda without captures converts to the plain function pointer the hook takes. Its null
  // result stands for a failed allocation.
  SetCommandCopyAllocatorForTest([](std::size_t) -> void* { return nullptr; });
  const std::uint8_t packet[] = {12, 1, 2};
  EXPECT_EQ(MakeCommandCopy(packet, 3), nullptr);
  // The hooks outlast this test, and the queue tests below need real copies. The check above is an
  // EXPECT, which doesn't return, so these resets run even when it fails.
  SetCommandCopyAllocatorForTest(nullptr);
  LogSetDebugOutputForTest(nullptr);
  LogSetFileNameForTest(nullptr);
  // Comparing the whole vector demands exactly one line. It names the command, 12, and shows none
  // of the data bytes 1 and 2.
  EXPECT_EQ(g_log, std::vector<std::string>{"[PyComm] MakeCommandCopy command 12 ignored - out of memory"});
}

// The 12 bytes hold a number at 0, another at 4, "ab" with its NUL at 8 to 10, and a lone 'c' at
// 11. The checks step over each bound by the smallest amount: a number at 8 ends exactly at 12 and
// is read, one at 9 would end at 13 and is refused.
TEST(ByteReader, LittleEndianAndBounds) {
  const Bytes data = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 'a', 'b', 0, 'c'};
  CByteReader reader(data.data(), static_cast<std::uint32_t>(data.size()));
  std::uint32_t u = 0;
  std::int32_t i = 0;
  EXPECT_TRUE(reader.U32(0, &u));
  EXPECT_EQ(u, 0x12345678u);
  EXPECT_TRUE(reader.I32(4, &i));
  EXPECT_EQ(i, -2);
  EXPECT_TRUE(reader.U32(8, &u));
  EXPECT_FALSE(reader.U32(9, &u));
  EXPECT_FALSE(reader.U32(12, &u));
  EXPECT_FALSE(reader.U32(0xFFFFFFFEu, &u));  // offset + 4 would wrap to 2

  const char* text = nullptr;
  std::uint32_t length = 0;
  EXPECT_TRUE(reader.Text(8, 3, &text, &length));
  EXPECT_EQ(std::string(text, length), "ab");
  // A field of one byte that is the NUL is a valid empty text, unlike the field of zero bytes
  // refused below.
  EXPECT_TRUE(reader.Text(10, 1, &text, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(reader.Text(8, 2, &text, &length));   // NUL just outside the field
  EXPECT_FALSE(reader.Text(11, 1, &text, &length));  // no NUL at all
  EXPECT_FALSE(reader.Text(8, 0, &text, &length));   // an empty field has no room for one
  EXPECT_FALSE(reader.Text(8, 5, &text, &length));   // field runs past the data
  // 8 + 0xFFFFFFFC comes to 4 in 32 bits, which would pass a simple comparison with the data size
  // of 12.
  EXPECT_FALSE(reader.Text(8, 0xFFFFFFFCu, &text, &length));
}

TEST(Decode, FixedSizeCommands) {
  // DoInit takes exactly one data byte. No data at all gives WrongLength even with a null pointer.
  EXPECT_EQ(DecodeDoInit(nullptr, 0), DecodeResult::WrongLength);
  const std::uint8_t one[2] = {0, 0};
  EXPECT_EQ(DecodeDoInit(one, 1), DecodeResult::Ok);
  EXPECT_EQ(DecodeDoInit(one, 2), DecodeResult::WrongLength);

  ErrorBoxCommand box;
  Bytes good = DataBuilder().Field("Something broke", 256).Take();
  EXPECT_EQ(DecodeErrorBox(good.data(), 256, &box), DecodeResult::Ok);
  ExpectText(box.text, good, "Something broke");
  // The length is right, but 256 characters leave no room for the NUL, so the answer is BadText
  // and not WrongLength.
  Bytes full = DataBuilder().Field(std::string(256, 'x'), 256).Take();
  EXPECT_EQ(DecodeErrorBox(full.data(), 256, &box), DecodeResult::BadText);
  EXPECT_EQ(DecodeErrorBox(good.data(), 255, &box), DecodeResult::WrongLength);

  // PreparePic has one valid length: four numbers and two 260-byte paths, 16 + 520 = 536. The
  // short and long cases have 535 and 537 bytes. The good case comes first because the checks
  // after the loop use cases[0]; its second number, 0xFFFFFFEC, is -20 when read as signed.
  struct Case {
    const char* name;
    Bytes data;
    DecodeResult result;
  } cases[] = {
      {"good",
       DataBuilder()
           .U32(10)
           .U32(0xFFFFFFECu)
           .U32(640)
           .U32(480)
           .Field("C:\\shot.png", 260)
           .Field("C:\\out.jpg", 260)
           .Take(),
       DecodeResult::Ok},
      {"short", DataBuilder().U32(0).U32(0).U32(1).U32(1).Field("a", 260).Field("b", 259).Take(),
       DecodeResult::WrongLength},
      {"long", DataBuilder().U32(0).U32(0).U32(1).U32(1).Field("a", 260).Field("b", 261).Take(),
       DecodeResult::WrongLength},
      {"source fills its field",
       DataBuilder().U32(0).U32(0).U32(1).U32(1).Field(std::string(260, 's'), 260).Field("b", 260).Take(),
       DecodeResult::BadText},
      {"destination fills its field",
       DataBuilder().U32(0).U32(0).U32(1).U32(1).Field("a", 260).Field(std::string(260, 'd'), 260).Take(),
       DecodeResult::BadText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparePicCommand cmd;
    EXPECT_EQ(DecodePreparePic(c.data.data(), static_cast<std::uint32_t>(c.data.size()), &cmd), c.result);
  }
  PreparePicCommand cmd;
  // Decoded once more outside the loop to look at the fields. ASSERT is needed, since after a
  // failed decode they would mean nothing.
  ASSERT_EQ(DecodePreparePic(cases[0].data.data(), kPreparePicSize, &cmd), DecodeResult::Ok);
  EXPECT_EQ(cmd.left, 10);
  EXPECT_EQ(cmd.top, -20);
  EXPECT_EQ(cmd.width, 640);
  EXPECT_EQ(cmd.height, 480);
  ExpectText(cmd.source, cases[0].data, "C:\\shot.png");
  ExpectText(cmd.destination, cases[0].data, "C:\\out.jpg");
}

TEST(Decode, PostPicFB) {
  const std::string path = "C:\\pic.jpg", token = "EAAB-token", message = "Look at this";
  // The valid length is 8 + 260 + T + M, with T and M the byte counts of token and message; the
  // good case has 268 + 11 + 13 = 292. A length under 268 is WrongLength, a sum that misses L is
  // CountsMismatch, and BadText is left for packets whose sizes fit. With both counts 0x80000000
  // the sum wraps to 0, and 268 would seem to match. A token count of 0 fails for want of a NUL,
  // while a count of 1 is an empty token and decodes.
  struct Case {
    const char* name;
    Bytes data;
    DecodeResult result;
  } cases[] = {
      {"good",
       DataBuilder()
           .U32(Len(token))
           .U32(Len(message))
           .Field(path, 260)
           .Counted(token)
           .Counted(message)
           .Take(),
       DecodeResult::Ok},
      {"L = 267", DataBuilder().U32(0).U32(0).Field(path, 259).Take(), DecodeResult::WrongLength},
      {"L = 300, T + M = 40", DataBuilder().U32(20).U32(20).Field(path, 260).Raw(std::string(32, 'x')).Take(),
       DecodeResult::CountsMismatch},
      // 268 + T + M is 300 in 32 bits, but not in truth.
      {"counts wrap around",
       DataBuilder().U32(0xFFFFFFFFu).U32(33).Field(path, 260).Raw(std::string(32, 'x')).Take(),
       DecodeResult::CountsMismatch},
      {"both counts wrap", DataBuilder().U32(0x80000000u).U32(0x80000000u).Field(path, 260).Take(),
       DecodeResult::CountsMismatch},
      {"token without NUL",
       DataBuilder().U32(5).U32(Len(message)).Field(path, 260).Raw("token").Counted(message).Take(),
       DecodeResult::BadText},
      {"message without NUL",
       DataBuilder().U32(Len(token)).U32(3).Field(path, 260).Counted(token).Raw("msg").Take(),
       DecodeResult::BadText},
      {"empty token field", DataBuilder().U32(0).U32(Len(message)).Field(path, 260).Counted(message).Take(),
       DecodeResult::BadText},
      {"path fills its field",
       DataBuilder()
           .U32(Len(token))
           .U32(Len(message))
           .Field(std::string(260, 'p'), 260)
           .Counted(token)
           .Counted(message)
           .Take(),
       DecodeResult::BadText},
      {"token holding only its NUL",
       DataBuilder().U32(1).U32(Len(message)).Field(path, 260).Counted("").Counted(message).Take(),
       DecodeResult::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostPicFbCommand cmd;
    EXPECT_EQ(DecodePostPicFB(c.data.data(), static_cast<std::uint32_t>(c.data.size()), &cmd), c.result);
  }
  PostPicFbCommand cmd;
  ASSERT_EQ(DecodePostPicFB(cases[0].data.data(), static_cast<std::uint32_t>(cases[0].data.size()), &cmd),
            DecodeResult::Ok);
  ExpectText(cmd.path, cases[0].data, path);
  ExpectText(cmd.token, cases[0].data, token);
  ExpectText(cmd.message, cases[0].data, message);
  // Taken by position: the case whose token is only its NUL. A case inserted before it shifts the
  // index.
  const Bytes& empty = cases[9].data;
  ASSERT_EQ(DecodePostPicFB(empty.data(), static_cast<std::uint32_t>(empty.size()), &cmd), DecodeResult::Ok);
  EXPECT_EQ(cmd.token.length, 0u);
  ExpectText(cmd.message, empty, message);
}

TEST(Decode, PostPicVK) {
  const std::string path = "C:\\pic.jpg", token = "vk-token", message = "Hello", user = "12345";
  // Three counts now lead, so the valid length is 272 + T + M + U. The shortest length not
  // answered by WrongLength is 12, the counts alone: 11 is WrongLength, while 12 with zero counts
  // is already CountsMismatch. In the wrapping case 0xFFFFFFFF twice plus 30 leaves 28 in 32 bits,
  // and 272 + 28 equals the real 300 bytes. In the last case the sizes add up as well, 272 + 3 + 7
  // + 6 = 288, so only the token's missing NUL can refuse it.
  struct Case {
    const char* name;
    Bytes data;
    DecodeResult result;
  } cases[] = {
      {"good",
       DataBuilder()
           .U32(Len(token))
           .U32(Len(message))
           .U32(Len(user))
           .Field(path, 260)
           .Counted(token)
           .Counted(message)
           .Counted(user)
           .Take(),
       DecodeResult::Ok},
      {"L = 11", DataBuilder().U32(0).U32(0).Raw("abc").Take(), DecodeResult::WrongLength},
      {"L = 100", DataBuilder().U32(1).U32(1).U32(1).Raw(std::string(88, 'x')).Take(),
       DecodeResult::CountsMismatch},
      {"L = 12, all counts zero", DataBuilder().U32(0).U32(0).U32(0).Take(), DecodeResult::CountsMismatch},
      {"three counts wrap to L",
       DataBuilder()
           .U32(0xFFFFFFFFu)
           .U32(0xFFFFFFFFu)
           .U32(30)
           .Field(path, 260)
           .Raw(std::string(28, 'x'))
           .Take(),
       DecodeResult::CountsMismatch},
      {"user id without NUL",
       DataBuilder()
           .U32(Len(token))
           .U32(Len(message))
           .U32(5)
           .Field(path, 260)
           .Counted(token)
           .Counted(message)
           .Raw("12345")
           .Take(),
       DecodeResult::BadText},
      {"empty user id field",
       DataBuilder()
           .U32(Len(token))
           .U32(Len(message))
           .U32(0)
           .Field(path, 260)
           .Counted(token)
           .Counted(message)
           .Take(),
       DecodeResult::BadText},
      // The token field's NUL sits in the message's bytes: each field must hold its own.
      {"token NUL only in the next field",
       DataBuilder()
           .U32(3)
           .U32(Len(message) + 1)
           .U32(Len(user))
           .Field(path, 260)
           .Raw("abc")
           .Counted("")
           .Raw(message)
           .Raw(std::string(1, '\0'))
           .Counted(user)
           .Take(),
       DecodeResult::BadText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostPicVkCommand cmd;
    EXPECT_EQ(DecodePostPicVK(c.data.data(), static_cast<std::uint32_t>(c.data.size()), &cmd), c.result);
  }
  PostPicVkCommand cmd;
  ASSERT_EQ(DecodePostPicVK(cases[0].data.data(), static_cast<std::uint32_t>(cases[0].data.size()), &cmd),
            DecodeResult::Ok);
  ExpectText(cmd.path, cases[0].data, path);
  ExpectText(cmd.token, cases[0].data, token);
  ExpectText(cmd.message, cases[0].data, message);
  // The user id is the last text, so its start depends on the token and message counts both being
  // applied.
  ExpectText(cmd.userId, cases[0].data, user);
}

TEST(Decode, CheckAuth) {
  const std::string token = "tok", user = "777";
  // Each packet goes through both decoders, which shows that neither accepts the other's layout.
  // Facebook data is 4 + T bytes, VKontakte data 8 + T + U. The good VKontakte packet has 8 + 4 +
  // 4 = 16 bytes, while the Facebook decoder expects 4 + 4 = 8 and reports a mismatch. Counts of
  // 0xFFFFFFFF and 13 wrap to 12, and 8 + 12 would equal the real 20 bytes.
  struct Case {
    const char* name;
    Bytes data;
    DecodeResult fb;
    DecodeResult vk;
  } cases[] = {
      {"FB good", DataBuilder().U32(Len(token)).Counted(token).Take(), DecodeResult::Ok,
       DecodeResult::CountsMismatch},
      {"VK good", DataBuilder().U32(Len(token)).U32(Len(user)).Counted(token).Counted(user).Take(),
       DecodeResult::CountsMismatch, DecodeResult::Ok},
      {"L = 3", DataBuilder().Raw("abc").Take(), DecodeResult::WrongLength, DecodeResult::WrongLength},
      {"L = 4, T = 0", DataBuilder().U32(0).Take(), DecodeResult::BadText, DecodeResult::WrongLength},
      {"L = 7", DataBuilder().U32(3).Raw("ab").Take(), DecodeResult::CountsMismatch,
       DecodeResult::WrongLength},
      {"VK counts wrap to L", DataBuilder().U32(0xFFFFFFFFu).U32(13).Raw(std::string(12, 'x')).Take(),
       DecodeResult::CountsMismatch, DecodeResult::CountsMismatch},
      {"VK token without NUL", DataBuilder().U32(3).U32(Len(user)).Raw("tok").Counted(user).Take(),
       DecodeResult::CountsMismatch, DecodeResult::BadText},
      {"VK empty user id", DataBuilder().U32(Len(token)).U32(0).Counted(token).Take(),
       DecodeResult::CountsMismatch, DecodeResult::BadText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckAuthFbCommand fb;
    CheckAuthVkCommand vk;
    const auto size = static_cast<std::uint32_t>(c.data.size());
    EXPECT_EQ(DecodeCheckAuthFB(c.data.data(), size, &fb), c.fb);
    EXPECT_EQ(DecodeCheckAuthVK(c.data.data(), size, &vk), c.vk);
  }
  CheckAuthFbCommand fb;
  ASSERT_EQ(DecodeCheckAuthFB(cases[0].data.data(), static_cast<std::uint32_t>(cases[0].data.size()), &fb),
            DecodeResult::Ok);
  ExpectText(fb.token, cases[0].data, token);
  CheckAuthVkCommand vk;
  ASSERT_EQ(DecodeCheckAuthVK(cases[1].data.data(), static_cast<std::uint32_t>(cases[1].data.size()), &vk),
            DecodeResult::Ok);
  ExpectText(vk.token, cases[1].data, token);
  ExpectText(vk.userId, cases[1].data, user);
}

namespace {

// Makes the smallest command with data, so that Data()[0] is the value and can serve as a sequence
// number. The packet is a local array, which works because the copy keeps its own bytes.
UniqueCommandCopy Copy(std::uint8_t command, std::uint8_t value) {
  const std::uint8_t packet[2] = {command, value};
  return UniqueCommandCopy(MakeCommandCopy(packet, 2));
}

}  // namespace

TEST(Queue, FirstInFirstOutWithManualResetEvent) {
  CommandQueue queue;
  ASSERT_TRUE(queue.Init());
  EXPECT_FALSE(queue.IsNotEmptySignalled());
  // Push takes a raw pointer and the queue owns the command from then on. release() is what stops
  // the unique pointer from freeing it a second time.
  for (std::uint8_t i = 1; i <= 3; ++i) queue.Push(Copy(11, i).release());
  EXPECT_TRUE(queue.IsNotEmptySignalled());
  for (std::uint8_t i = 1; i <= 3; ++i) {
    UniqueCommandCopy c = queue.Pop();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Data()[0], i);
    // The event stays set while anything is left, and is reset with the last take.
    EXPECT_EQ(queue.IsNotEmptySignalled(), i < 3);
  }
  // The event has been reset by now; one more push must set it again.
  queue.Push(Copy(14, 9).release());
  EXPECT_TRUE(queue.IsNotEmptySignalled());
  // The popped copy is a temporary that lives to the end of this statement, long enough for its
  // byte to be compared.
  EXPECT_EQ(queue.Pop()->Data()[0], 9);
}

TEST(Queue, TakerWaitsForProducer) {
  CommandQueue queue;
  ASSERT_TRUE(queue.Init());
  constexpr int kCount = 500;
  // The two threads run unsynchronised, so Pop may well meet an empty queue. The non-null check
  // below therefore holds only if Pop waits for a command and doesn't come back empty-handed.
  std::thread producer([&queue] {
    for (int i = 0; i < kCount; ++i) queue.Push(Copy(12, static_cast<std::uint8_t>(i)).release());
  });
  for (int i = 0; i < kCount; ++i) {
    UniqueCommandCopy c = queue.Pop();
    ASSERT_TRUE(c);
    // The value is one byte and starts again at 256, so number 300 carries 44; casting both sides
    // the same way keeps them equal. Any loss or swap breaks the sequence at that point.
    ASSERT_EQ(c->Data()[0], static_cast<std::uint8_t>(i));
  }
  // The last command can be taken while the producer is still inside its last Push. Joining first
  // makes the event's state final before it is checked.
  producer.join();
  EXPECT_FALSE(queue.IsNotEmptySignalled());
}

TEST(Queue, DestructionFreesWhatIsLeft) {
  // Leaks would show up under the sanitizers.
  CommandQueue queue;
  ASSERT_TRUE(queue.Init());
  // After release() only the queue knows these two commands. Nothing pops them, so its destructor
  // at the end of the scope has to free them.
  queue.Push(Copy(11, 1).release());
  queue.Push(Copy(11, 2).release());
}
