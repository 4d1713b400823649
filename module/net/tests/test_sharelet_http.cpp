// Portable pieces of the HTTP client: multipart body bytes, the body buffer
// (growth and storage failure), FormatString, UrlEncode, the URL conversion
// and what of a request target may be logged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "LimitedNew.h"

namespace {

// Gives the content as a string built from pointer and length, so zero bytes inside a body survive
// the comparison. A buffer without storage, whether new, moved from or emptied by a failed append,
// has a null data pointer and reads as an empty string.
std::string BufferText(const ByteBuffer& buffer) {
  return buffer.data ? std::string(reinterpret_cast<const char*>(buffer.data), buffer.size) : std::string();
}

// Holds no terminating zero; the forms below pass its length of 3 separately.
const unsigned char kAbc[] = {'A', 'B', 'C'};
// Zero bytes, a line end and two hyphens inside file data: a body built with string functions
// would stop at the first byte, and the CR LF and hyphens resemble the start of a boundary line.
const unsigned char kWithZeros[] = {0x00, 0xFF, 0x0D, 0x0A, 0x00, '-', '-'};

struct MultipartCase {
  const char* label;
  std::vector<FormField> form;
  std::string expected;
};

// The boundary is 21 characters, so an opening line is 2 + 21 + 2 = 25 bytes and the closing one 2
// + 21 + 2 + 4 = 29.
const std::string kOpen = "--AbA8BEEAz0184B2237E14\r\n";
const std::string kClose = "--AbA8BEEAz0184B2237E14--\r\n\r\n";

TEST(BuildMultipartBody, BodyBytesForForms) {
  // The third member of a FormField decides its kind. Null makes a text field, which sends the
  // second member and ignores the rest; a file name makes a file field, which sends the last two
  // members, data and size, and ignores the second.
  const std::vector<MultipartCase> cases = {
      {"message text field and photo file field",
       {{"message", "Hi", nullptr, nullptr, nullptr, 0}, {"source", "", "photo.jpg", "image/jpeg", kAbc, 3}},
       "--AbA8BEEAz0184B2237E14\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nHi\r\n"
       "--AbA8BEEAz0184B2237E14\r\nContent-Disposition: form-data; name=\"source\"; "
       "filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\nABC\r\n--AbA8BEEAz0184B2237E14--\r\n\r\n"},
      {"no fields", {}, kClose},
      {"text field with an empty value",
       {{"message", "", nullptr, nullptr, nullptr, 0}},
       kOpen + "Content-Disposition: form-data; name=\"message\"\r\n\r\n\r\n" + kClose},
      {"text field whose value is missing counts as empty",
       {{"message", nullptr, nullptr, nullptr, nullptr, 0}},
       kOpen + "Content-Disposition: form-data; name=\"message\"\r\n\r\n\r\n" + kClose},
      {"text field ignores content type and data",
       {{"a", "b", nullptr, "text/plain", kAbc, 3}},
       kOpen + "Content-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n" + kClose},
      {"file field of zero bytes",
       {{"photo", "", "photo.jpg", "image/jpeg", nullptr, 0}},
       kOpen +
           "Content-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\nContent-Type: "
           "image/jpeg\r\n\r\n\r\n" +
           kClose},
      {"file bytes go out unchanged, zero bytes and line ends included; value not sent",
       {{"f", "never sent", "x.bin", "application/octet-stream", kWithZeros, sizeof(kWithZeros)}},
       kOpen +
           "Content-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\nContent-Type: "
           "application/octet-stream\r\n\r\n" +
           std::string(reinterpret_cast<const char*>(kWithZeros), sizeof(kWithZeros)) + "\r\n" + kClose},
      {"nothing is escaped",
       {{"q\"x", "a\r\nb%20", nullptr, nullptr, nullptr, 0}},
       kOpen + "Content-Disposition: form-data; name=\"q\"x\"\r\n\r\na\r\nb%20\r\n" + kClose},
  };
  for (const MultipartCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new buffer for each case, because BuildMultipartBody appends and would otherwise leave the
    // previous body in front.
    ByteBuffer buffer;
    ASSERT_TRUE(BuildMultipartBody(buffer, c.form.data(), c.form.size()));
    EXPECT_EQ(BufferText(buffer), c.expected);
  }
}

// Checks the size by numbers worked out separately from the texts above. The empty-valued field is
// 25 for the opening line, 46 for its header, 4 for the blank line and 2 for the final line end,
// 77 in all. The example is 79 for the text field with "Hi", 127 for the file field and 29 for the
// close: 235.
TEST(BuildMultipartBody, KnownLengths) {
  const FormField example[] = {{"message", "Hi", nullptr, nullptr, nullptr, 0},
                               {"source", "", "photo.jpg", "image/jpeg", kAbc, 3}};
  const FormField emptyValue[] = {{"message", "", nullptr, nullptr, nullptr, 0}};
  struct {
    const FormField* form;
    std::size_t count;
    std::uint32_t length;
  } cases[] = {
      {example, 2, 235}, {nullptr, 0, 29}, {emptyValue, 1, 77 + 29}};  // the empty-valued field is 77
  for (const auto& c : cases) {
    ByteBuffer buffer;
    ASSERT_TRUE(BuildMultipartBody(buffer, c.form, c.count));
    EXPECT_EQ(buffer.size, c.length);
  }
}

// The builder does not clear the buffer, so whatever the caller put there first stays in front of
// the body.
TEST(BuildMultipartBody, AppendsAfterWhatTheBufferHolds) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.AppendText("prefix"));
  ASSERT_TRUE(BuildMultipartBody(buffer, nullptr, 0));
  EXPECT_EQ(BufferText(buffer), "prefix" + kClose);
}

// A null data pointer is accepted only with size 0, as in the table above. With size 10 the call
// has to fail, and no half-built body with just the field's header may stay behind.
TEST(BuildMultipartBody, FileFieldWithoutDataForNonZeroSizeFails) {
  const FormField form[] = {{"photo", "", "photo.jpg", "image/jpeg", nullptr, 10}};
  ByteBuffer buffer;
  EXPECT_FALSE(BuildMultipartBody(buffer, form, 1));
  EXPECT_EQ(buffer.size, 0u);
}

TEST(BuildMultipartBody, LargePictureCrossesPowersOfTwo) {
  std::vector<unsigned char> picture(40000);
  // Since 7 is odd, the values run through all 256 bytes before repeating, so a chunk lost or
  // shifted during growth shows up unless the shift is a multiple of 256.
  for (std::size_t i = 0; i < picture.size(); ++i)
    picture[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
  const FormField form[] = {{"message", "Hello", nullptr, nullptr, nullptr, 0},
                            {"photo", "", "photo.jpg", "image/jpeg", picture.data(), 40000}};
  ByteBuffer buffer;
  ASSERT_TRUE(BuildMultipartBody(buffer, form, 2));
  const std::string expected = kOpen + "Content-Disposition: form-data; name=\"message\"\r\n\r\nHello\r\n" +
                               kOpen +
                               "Content-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\n"
                               "Content-Type: image/jpeg\r\n\r\n" +
                               std::string(picture.begin(), picture.end()) + "\r\n" + kClose;
  EXPECT_EQ(BufferText(buffer), expected);
  // The body is 82 + 40098 + 29 = 40209 bytes. Doubling from 4096 passes 8192, 16384 and 32768,
  // which is still too small, and stops at 65536.
  EXPECT_EQ(buffer.capacity, 65536u);
}

// Appends of mixed sizes against a plain string that holds what must be there;
// the capacity starts at 4096 and only ever doubles.
TEST(ByteBuffer, GrowthKeepsEveryByte) {
  // The sizes sit around the doubling points. For example 4095, 1, 1 fills 4096 exactly without
  // growing, and the last byte moves the capacity to 8192. One append may need several doublings:
  // 70000 goes straight to 131072. The leading zeros in 0, 0, 10 must not obtain any storage.
  const std::vector<std::vector<std::uint32_t>> sequences = {
      {1},        {4096},  {4095, 1, 1}, {4097}, {100, 5000, 3, 8192, 1, 20000}, {8191, 1, 1, 16383, 2},
      {0, 0, 10}, {70000},
  };
  for (const auto& sizes : sequences) {
    ByteBuffer buffer;
    std::string expected;
    std::uint32_t expectedCapacity = 0;
    // Runs on across the pieces and wraps after 255, so pieces stored in the wrong order or
    // overlapping differ from the expected text.
    unsigned char next = 0;
    for (std::uint32_t n : sizes) {
      std::string piece(n, '\0');
      for (char& ch : piece) ch = static_cast<char>(next++);
      ASSERT_TRUE(buffer.Append(piece.data(), n));
      expected += piece;
      // Growth is expected only when the content exceeds the capacity, not when it equals it; with
      // nothing but empty appends the expected capacity stays 0.
      if (expected.size() > expectedCapacity) {
        if (expectedCapacity == 0) expectedCapacity = 4096;
        while (expectedCapacity < expected.size()) expectedCapacity *= 2;
      }
      ASSERT_EQ(buffer.size, expected.size());
      EXPECT_EQ(buffer.capacity, expectedCapacity);
    }
    EXPECT_EQ(BufferText(buffer), expected);
  }
}

// Covers both ways to move: into a new buffer, and by assignment into one that already has storage
// and content, which must be replaced and not appended to.
TEST(ByteBuffer, MoveHandsOverStorage) {
  ByteBuffer a;
  ASSERT_TRUE(a.AppendText("abc"));
  ByteBuffer b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(BufferText(b), "abc");
  ByteBuffer c;
  ASSERT_TRUE(c.AppendText("x"));
  c = std::move(b);
  EXPECT_EQ(BufferText(c), "abc");
}

// Storage seam: fails every request for more than g_limit bytes.
std::size_t g_limit = 0;
// Counts the requests made through the hook. SetUp resets it, but g_limit keeps its last value, so
// each test that uses the fixture sets its own limit first.
int g_calls = 0;
// Follows the realloc contract: on a null result the old block is still allocated and still
// belongs to the caller. A request of exactly g_limit bytes succeeds.
void* LimitedRealloc(void* old, std::size_t newSize) {
  ++g_calls;
  return newSize > g_limit ? nullptr : std::realloc(old, newSize);
}

// Routes ByteBuffer storage through LimitedRealloc for one test. Buffers local to a test body are
// destroyed before TearDown removes the hook, and gtest runs TearDown even after a failed ASSERT,
// so the limit does not carry over into other tests.
class ByteBufferStorageFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    ByteBuffer_SetReallocForTest(LimitedRealloc);
  }
  void TearDown() override { ByteBuffer_SetReallocForTest(nullptr); }
};

// 4000 bytes fit the first 4096. Adding 200 makes 4200, which needs 8192 and is refused. The 4000
// bytes that were already stored are dropped too, so after a false result a caller cannot go on
// with the earlier content.
TEST_F(ByteBufferStorageFailure, FailedGrowthEmptiesTheBufferAndReportsIt) {
  g_limit = 4096;
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.Append(std::string(4000, 'a').data(), 4000));
  EXPECT_FALSE(buffer.Append(std::string(200, 'b').data(), 200));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);
  EXPECT_EQ(buffer.size, 0u);
  // A later append starts again with the first storage.
  ASSERT_TRUE(buffer.AppendText("again"));
  EXPECT_EQ(buffer.capacity, 4096u);
  EXPECT_EQ(BufferText(buffer), "again");
}

TEST_F(ByteBufferStorageFailure, NoFirstStorage) {
  g_limit = 0;
  ByteBuffer buffer;
  EXPECT_FALSE(buffer.AppendText("x"));
  EXPECT_EQ(buffer.size, 0u);
  // One refused request ends the append; it is not retried with another size.
  EXPECT_EQ(g_calls, 1);
}

TEST_F(ByteBufferStorageFailure, BodyThatCannotGrowIsRefusedWhereverItFails) {
  std::vector<unsigned char> picture(10000, 0x5A);
  const FormField form[] = {{"message", "Hi", nullptr, nullptr, nullptr, 0},
                            {"photo", "", "photo.jpg", "image/jpeg", picture.data(), 10000}};
  // The body is 79 + 10098 + 29 = 10206 bytes and needs a capacity of 16384, so each of these
  // limits is too small. Limit 0 refuses even the first storage, while the other two allow the
  // start of the body and refuse the growth for the picture.
  for (std::size_t limit : {std::size_t{0}, std::size_t{4096}, std::size_t{8192}}) {
    SCOPED_TRACE(limit);
    g_limit = limit;
    ByteBuffer buffer;
    EXPECT_FALSE(BuildMultipartBody(buffer, form, 2));
  }
  // Exactly the capacity needed, which shows that the failures above came from the limit and not
  // from the form.
  g_limit = 16384;
  ByteBuffer buffer;
  EXPECT_TRUE(BuildMultipartBody(buffer, form, 2));
}

TEST(ByteBuffer, SizesBeyondFourGibibytesAreRefusedWithoutWrapping) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.AppendText("abc"));
  // Claims close to 4 GiB: the sum would wrap round in 32 bits. The bytes are
  // never read because the growth is refused first.
  const char dummy = 0;
  // 3 + 4294967294 is 4294967297, which wraps to 1 in 32 bits. A wrapped sum would seem to fit the
  // present storage, and the copy would then run far past both blocks. The refusal also drops
  // "abc", like any other failed growth.
  EXPECT_FALSE(buffer.Append(&dummy, UINT32_MAX - 1));
  EXPECT_EQ(buffer.size, 0u);
}

TEST(FormatString, ExactlyThePrintedText) {
  EXPECT_EQ(FormatString("https://%s/me/photos?access_token=%s", "graph.example", "tok"),
            "https://graph.example/me/photos?access_token=tok");
  EXPECT_EQ(FormatString("%d-%u-%s%%", -5, 7u, ""), "-5-7-%");
  EXPECT_EQ(FormatString("%s", ""), "");
  // Long enough to show that the result is not cut to a small fixed buffer: 100000 characters and
  // the two brackets.
  const std::string longText(100000, 'q');
  const std::string formatted = FormatString("<%s>", longText.c_str());
  EXPECT_EQ(formatted.size(), 100002u);
  EXPECT_EQ(formatted, "<" + longText + ">");
}

// Letters, digits and - _ . ~ pass unchanged; every other byte becomes a percent sign and two
// upper-case hex digits. A space is %20 and not a plus sign, and a multi-byte UTF-8 character is
// escaped byte by byte.
TEST(UrlEncode, Table) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b+c", "a%20b%2Bc"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"\xD0", "%D0"},
      {"", ""},
      {"Hi there!", "Hi%20there%21"},
      {"/?&=#%", "%2F%3F%26%3D%23%25"},
      {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "%D0%9F%D1%80%D0%B8"},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const auto& c : cases) {
    // Starts with text in it so that a result appended to the old value, or an empty input that
    // leaves it alone, is noticed.
    std::string encoded = "left over";
    EXPECT_TRUE(UrlEncode(c.in.c_str(), encoded)) << c.in;
    EXPECT_EQ(encoded, c.out) << c.in;
  }
}

TEST(UrlEncode, NoStorageIsAFailureNotAnEmptyValue) {
  const std::string message(1000, '!');
  std::string encoded = "left over";
  g_newLimit = 2000;  // the 3000 bytes of the result cannot be had
  // The result is kept and the limit lifted before the first EXPECT, because gtest may allocate
  // memory itself while reporting.
  const bool ok = UrlEncode(message.c_str(), encoded);
  g_newLimit = SIZE_MAX;
  EXPECT_FALSE(ok);
  // The old text must not survive a failure, or a caller could send a stale value.
  EXPECT_TRUE(encoded.empty());
  ASSERT_TRUE(UrlEncode(message.c_str(), encoded));
  EXPECT_EQ(encoded.size(), 3000u);
}

// The two UTF-8 bytes C3 A9 become two escapes, while the %20 already in the first address is not
// escaped a second time.
TEST(UrlToWide, OneCharacterPerAsciiByteAndEscapesForTheRest) {
  EXPECT_EQ(UrlToWide("https://api.example:8443/a?b=c%20d"), L"https://api.example:8443/a?b=c%20d");
  EXPECT_EQ(UrlToWide("http://h/caf\xC3\xA9"), L"http://h/caf%C3%A9");
  EXPECT_EQ(UrlToWide(""), L"");
}

// The shown text is normally the first 32 characters. When access_token= begins within them, the
// text ends right after the first such key instead, even if that is beyond 32. The first target is
// only 30 characters long, so a plain cut at 32 would show its whole token.
TEST(RequestTargetForLog, NoCharacterOfATokenIsShown) {
  struct {
    std::wstring target;
    std::wstring shown;
  } cases[] = {
      {L"/me/photos?access_token=SECRET", L"/me/photos?access_token="},
      {L"/me/permissions?access_token=SECRET", L"/me/permissions?access_token="},
      {L"/me/photos?access_token=", L"/me/photos?access_token="},
      // The upload-address request holds no token in its first 32 characters.
      {L"/method/photos.getWallUploadServer?owner_id=1&access_token=SECRET",
       L"/method/photos.getWallUploadServ"},
      // The key begins within the 32 characters and ends beyond them.
      {L"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaa?access_token=SECRET",
       L"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaa?access_token="},
      // The key begins at character 33: the first 32 characters hold none of it.
      {L"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?access_token=SECRET", L"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {L"/x", L"/x"},
      {L"", L""},
      {L"/a?x=1&access_token=S&access_token=T", L"/a?x=1&access_token="},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestTargetForLog(c.target), c.shown);
}

}  // namespace
