#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ScratchFiles.h"

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {
namespace {

// In each row folder and name joined give the path again, and ext is the tail of name with its
// dot.
struct PathCase {
  const char* path;
  const char* folder;
  const char* name;
  const char* ext;
};

TEST(FileUtils, PathPieces) {
  // Backslash, slash and a drive colon all end the folder part. The dot in the folder "a.b" must
  // not be taken for the start of an extension.
  const PathCase cases[] = {
      {"C:\\Games\\WoT\\WorldOfTanks.exe", "C:\\Games\\WoT\\", "WorldOfTanks.exe", ".exe"},
      {"vehicles/x/Tank_Inside_01.dds", "vehicles/x/", "Tank_Inside_01.dds", ".dds"},
      {"C:file.pkg", "C:", "file.pkg", ".pkg"},
      {"res\\packages\\a.b\\noext", "res\\packages\\a.b\\", "noext", ""},
      {"plain", "", "plain", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.folder);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
}

TEST(FileUtils, FoldingAndTrimming) {
  EXPECT_EQ(LowerAZ("AbC_\xC0\xDF-Z"), "abc_\xC0\xDF-z");  // only A-Z fold
  EXPECT_TRUE(SameTextAZ("Tank_Inside", "TANK_inside"));
  EXPECT_EQ(TrimText("\t  a b \r\n"), "a b");
  // Control characters are trimmed like blanks, so a text made only of them becomes empty.
  EXPECT_EQ(TrimText(" \x01\x1f"), "");
  EXPECT_EQ(IncludeTrailingBackslash("C:\\x"), "C:\\x\\");
  EXPECT_EQ(IncludeTrailingBackslash("C:\\x\\"), "C:\\x\\");
}

// Names in messages are cut by what shows: invalid bytes count as characters
// (a line of them was never cut before), and control characters show escaped.
TEST(FileUtils, MessageTextsAreCutAndEscaped) {
  // The text is a std::string because one row holds a NUL, at which a C string would end.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"short text", "res_mods\\1.0", "res_mods\\1.0"},
      {"Cyrillic stays whole", "\xD0\x9C\xD0\xB8\xD1\x80", "\xD0\x9C\xD0\xB8\xD1\x80"},
      {"escape sequence", "a\x1b[31mred", "a\\x1b[31mred"},
      {"line breaks and tab", "a\r\nb\tc\x7f", "a\\x0d\\x0ab\\x09c\\x7f"},
      {"C1 control encoded as UTF-8",
       "a\xC2\x9B"
       "31m",
       "a\\xc2\\x9b31m"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"stray continuation and cut-off bytes", "\x80x\xE2\x82", "\\x80x\\xe2\\x82"},
      {"overlong and surrogate forms", "\xC0\xAF\xED\xA0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"a character past the planes", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"exactly the bound", std::string(200, 'x'), std::string(200, 'x')},
      {"one over the bound", std::string(100, 'a') + "m" + std::string(100, 'z'),
       std::string(96, 'a') + " [...] " + std::string(96, 'z')},
      {"invalid bytes only", std::string(100001, '\x80'),
       [] {
         // An invalid byte counts as one character but is shown as four, so the 96 bytes kept on
         // each side become 384 characters.
         std::string half;
         for (int i = 0; i < 96; ++i) half += "\\x80";
         return half + " [...] " + half;
       }()},
  };
  // A text of 200 characters passes whole. One of 201 keeps its first and last 96 around the 7
  // characters of the mark, 199 in all, so the "m" in the middle is lost.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortenForMessage(c.text), c.expected);
  }
  // Whatever the text, the cut keeps at most four bytes a character.
  for (const std::string& text : {std::string(100001, '\xF0'), std::string(50000, '\xC2') + "\x9b",
                                  std::string(70000, 'x') + "\xE2\x82\xAC"}) {
    // The second factor of four is for escaping, which turns one byte into the four characters of
    // a form like \x80.
    EXPECT_LE(ShortenForMessage(text).size(), 4 * 4 * kMessageTextChars);
    EXPECT_LE(ShortenForMessage(text, 5).size(), 4 * 4 * 5u);
  }
  // The bound counts characters, not bytes: two of the three-byte signs fit into a bound of 2.
  // With so small a bound the text is just cut, without the mark in the middle.
  EXPECT_EQ(ShortenForMessage("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2), "\xE2\x82\xAC\xE2\x82\xAC");
}

// A CR before an LF is dropped, while LF and tab pass unchanged. A CR on its own is escaped, since
// a terminal would go back to the start of the line and let the rest overwrite it.
TEST(FileUtils, TerminalTextKeepsOnlyItsOwnLineBreaks) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Problem\r\n\r\nDetails\n", "Problem\n\nDetails\n"},
      {"--opt=\t\r\n", "--opt=\t\n"},
      {"a\rb", "a\\x0db"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\xC2\x85next line", "\\xc2\\x85next line"},
      {"\xFF\xFE", "\\xff\\xfe"},
      {"\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA", "\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextForTerminal(c.text), c.expected);
  }
  // The stricter helper for text within one line: here line breaks and tabs are escaped too.
  EXPECT_EQ(EscapeControlCharacters("a\nb\tc"), "a\\x0ab\\x09c");
}

TEST(FileUtils, ForceDirectoriesCreatesEveryMissingParent) {
  // This folder can still hold the result of an earlier run. The test can be repeated because
  // ForceDirectories accepts folders that exist.
  const std::string base = ::testing::TempDir();
  const std::string dir = base + "fu_force\\a\\b\\c\\";
  ASSERT_TRUE(ForceDirectories(dir));
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_TRUE(ForceDirectories(dir));  // existing folder is fine
  EXPECT_FALSE(FileExists(dir));

  const std::string file = dir + "f.txt";
  // fopen knows nothing of the backslash paths used here; outside Windows a backslash would be an
  // ordinary character of the name.
  FILE* f = std::fopen(NativePath(file).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("abc", f);
  // Closing writes out the buffered bytes; before that the file could still read as empty.
  std::fclose(f);
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_EQ(ReadWholeFile(file), "abc");
  // A folder cannot be made where a file stands.
  EXPECT_FALSE(ForceDirectories(file + "\\sub"));
  EXPECT_TRUE(DeleteFileUtf8(file));
  EXPECT_FALSE(FileExists(file));
  EXPECT_THROW(ReadWholeFile(file), std::exception);
  EXPECT_THROW(ReadWholeFile(dir), EFOpenError);  // a folder is no file
}

TEST(FileUtils, ReadWholeFileUpToABound) {
  const std::string dir = testing_scratch::ScratchDir("fu_bound");
  testing_scratch::WriteRawFile(dir + "f", std::string(200000, 'x'));
  EXPECT_EQ(ReadWholeFile(dir + "f", 200000).size(), 200000u);
  EXPECT_EQ(ReadWholeFile(dir + "f").size(), 200000u);
  try {
    ReadWholeFile(dir + "f", 199999);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 199999 bytes"), std::string::npos) << e.what();
  }
  testing_scratch::WriteRawFile(dir + "empty", "");
  EXPECT_EQ(ReadWholeFile(dir + "empty", 0), "");
}

// What each kind of entry at a name gives; none of them may make the open wait.
struct RegularCase {
  const char* name;
  TOpenFor mode;
  bool noFollow;
  TRegularStatus status;
  const char* why;  // part of the message after the path
};

void CheckRegularCases(const std::string& dir, const std::vector<RegularCase>& cases,
                       const std::vector<std::string>& fifos) {
  for (const RegularCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name[0] == '/' || c.name[0] == '\\' || std::strchr(c.name, ':') ? c.name : dir + c.name;
    TRegularFile file;
    bool opened = false;
    std::string error;
    ASSERT_TRUE(testing_scratch::EndsInTime([&] { opened = file.Open(path, c.mode, c.noFollow, &error); }, fifos));
    EXPECT_EQ(opened, c.status == TRegularStatus::Opened);
    EXPECT_EQ(file.Valid(), opened);
    EXPECT_EQ(static_cast<int>(file.Status()), static_cast<int>(c.status));
    if (!opened) {
      EXPECT_EQ(error.rfind("Cannot open file \"" + PathForMessage(path) + "\". ", 0), 0u) << error;
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
      EXPECT_NE(file.Why().find(c.why), std::string::npos) << file.Why();
    }
  }
}

#ifndef _WIN32
// A FIFO waits in open() for its other end, and a device may answer for
// ever: neither is opened, and the open never waits.
TEST(FileUtils, OnlyRegularFilesOpenAndNothingWaits) {
  using testing_scratch::MakeFifo;
  const std::string dir = testing_scratch::ScratchDir("fu_regular");
  testing_scratch::WriteRawFile(dir + "file", "abc\nrest");
  MakeFifo(dir + "fifo");
  ASSERT_TRUE(ForceDirectories(dir + "folder\\"));
  ASSERT_EQ(symlink("file", NativePath(dir + "link").c_str()), 0);
  ASSERT_EQ(symlink("fifo", NativePath(dir + "fifo-link").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = NativePath(dir + "socket");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::vector<std::string> fifos = {dir + "fifo"};
  CheckRegularCases(dir,
                    {
                        {"file", TOpenFor::Read, false, TRegularStatus::Opened, ""},
                        {"file", TOpenFor::Append, true, TRegularStatus::Opened, ""},
                        {"link", TOpenFor::Read, false, TRegularStatus::Opened, ""},
                        {"link", TOpenFor::Read, true, TRegularStatus::Link, "symbolic link"},
                        {"link", TOpenFor::Append, true, TRegularStatus::Link, "symbolic link"},
                        {"missing", TOpenFor::Read, false, TRegularStatus::Missing, "No such file"},
                        {"missing\\below", TOpenFor::Append, true, TRegularStatus::Missing, "No such file"},
                        {"fifo", TOpenFor::Read, false, TRegularStatus::NotRegular, "It is a FIFO (named pipe), not a regular file."},
                        {"fifo", TOpenFor::Append, true, TRegularStatus::NotRegular, "It is a FIFO (named pipe)"},
                        {"fifo-link", TOpenFor::Read, false, TRegularStatus::NotRegular, "FIFO"},
                        {"folder", TOpenFor::Read, false, TRegularStatus::Folder, "It is a folder"},
                        {"folder", TOpenFor::Append, true, TRegularStatus::Folder, "It is a folder"},
                        {"socket", TOpenFor::Read, false, TRegularStatus::NotRegular, "It is a socket"},
                        {"socket", TOpenFor::Append, true, TRegularStatus::NotRegular, "It is a socket"},
                        {"/dev/null", TOpenFor::Read, false, TRegularStatus::NotRegular, "It is a character device"},
                        {"/dev/zero", TOpenFor::Append, false, TRegularStatus::NotRegular, "character device"},
                    },
                    fifos);
  ::close(sock);

  // Also with a writer at the FIFO's other end (the open itself then
  // succeeds at once): reading it would wait for that writer's next bytes.
  const int writer = ::open(NativePath(dir + "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  CheckRegularCases(dir, {{"fifo", TOpenFor::Read, false, TRegularStatus::NotRegular, "FIFO"}}, fifos);
  ::close(writer);

  // The readers built on it.
  ASSERT_TRUE(testing_scratch::EndsInTime(
      [&] {
        EXPECT_THROW(ReadWholeFile(dir + "fifo"), EFOpenError);
        EXPECT_THROW(ReadFirstLine(dir + "fifo", 100), EFOpenError);
        EXPECT_THROW(OpenRegularFileForReading(dir + "fifo"), EFOpenError);
      },
      fifos));

  // A file made for appending is the user's alone; what it had is kept.
  TRegularFile made;
  ASSERT_TRUE(made.Open(dir + "new.log", TOpenFor::Append, true));
  struct stat st;
  ASSERT_EQ(::stat(NativePath(dir + "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(made.Mode(), 0600u);
  ASSERT_EQ(::write(made.Descriptor(), "x", 1), 1);
  TRegularFile existing;
  ASSERT_TRUE(existing.Open(dir + "file", TOpenFor::Append, true));
  EXPECT_EQ(existing.Size(), 8u);
  ASSERT_EQ(::write(existing.Descriptor(), "!", 1), 1);
  existing.Close();
  EXPECT_EQ(ReadWholeFile(dir + "file"), "abc\nrest!");
}
#else
// The Windows counterparts: devices and pipes are no files on a disk.
TEST(FileUtils, OnlyDiskFilesOpenAndNothingWaits) {
  const std::string dir = testing_scratch::ScratchDir("fu_regular");
  testing_scratch::WriteRawFile(dir + "file", "abc\nrest");
  ASSERT_TRUE(ForceDirectories(dir + "folder\\"));
  const std::string pipeName = "\\\\.\\pipe\\ashveil-fu-regular-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(Utf8ToWide(pipeName).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 512, 512, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  CheckRegularCases(dir,
                    {
                        {"file", TOpenFor::Read, false, TRegularStatus::Opened, ""},
                        {"file", TOpenFor::Append, true, TRegularStatus::Opened, ""},
                        {"missing", TOpenFor::Read, false, TRegularStatus::Missing, ""},
                        {"folder", TOpenFor::Read, false, TRegularStatus::Folder, "It is a folder"},
                        {"folder", TOpenFor::Append, true, TRegularStatus::Folder, "It is a folder"},
                        {"NUL", TOpenFor::Read, false, TRegularStatus::NotRegular, "It is a device"},
                        {"\\\\.\\NUL", TOpenFor::Append, false, TRegularStatus::NotRegular, "It is a device"},
                        {pipeName.c_str(), TOpenFor::Read, false, TRegularStatus::NotRegular, "It is a pipe"},
                    },
                    {});
  CloseHandle(pipe);
  TRegularFile existing;
  ASSERT_TRUE(existing.Open(dir + "file", TOpenFor::Append, true));
  EXPECT_EQ(existing.Size(), 8u);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(existing.Handle(), "!", 1, &written, nullptr));
  existing.Close();
  EXPECT_EQ(ReadWholeFile(dir + "file"), "abc\nrest!");
}
#endif

TEST(FileUtils, TheFirstLineWithinABound) {
  const std::string dir = testing_scratch::ScratchDir("fu_first_line");
  const struct {
    const char* content;
    size_t bound;
    const char* line;
    bool whole;
  } cases[] = {
      {"first\r\nsecond", 100, "first", true}, {"first\nsecond", 100, "first", true},
      {"first\rsecond", 100, "first", true},   {"only", 100, "only", true},
      {"", 100, "", true},                     {"\nsecond", 100, "", true},
      {"abcdef\n", 3, "abc", false},           {"abcdef\n", 6, "abcdef", true},
      {"abcdef", 6, "abcdef", true},           {"abcdefg", 6, "abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing_scratch::WriteRawFile(dir + "f", c.content);
    bool whole = !c.whole;
    EXPECT_EQ(ReadFirstLine(dir + "f", c.bound, &whole), c.line);
    EXPECT_EQ(whole, c.whole);
  }
  EXPECT_THROW(ReadFirstLine(dir + "missing", 10), EFOpenError);
  EXPECT_THROW(ReadFirstLine(dir, 10), EFOpenError);
}

TEST(FileUtils, ControlCharacters) {
  using namespace std::string_literals;
  // The byte 0x98 in this text belongs to a Cyrillic letter, though the same value alone would be
  // a C1 control. The tilde, 0x7E, is the last character before DEL.
  EXPECT_FALSE(HasControlCharacter("res_mods\\0.9.15.1 \xD0\x98\xC2\xB9~"));
  // The s suffix keeps the length of the literal, so the first text really holds three bytes with
  // a NUL in the middle.
  for (const std::string& text : {"a\0b"s, "\x01"s, "a\tb"s, "\x1b[2J"s, "x\x7f"s, "\x1f"s})
    EXPECT_TRUE(HasControlCharacter(text)) << text.size();
}

TEST(FileUtils, OpenFoldersAndTheirEntries) {
  const std::string dir = testing_scratch::ScratchDir("fu_open");
  ASSERT_TRUE(ForceDirectories(dir + "top\\sub"));
  testing_scratch::WriteRawFile(dir + "top\\file", "x");
  TFolderStatus status;
  // With true, a link standing at the path itself is refused; with false it is followed, as the
  // link checks at the end show.
  const TOpenFolder top = TOpenFolder::Open(dir + "top", true, &status);
  ASSERT_TRUE(top.Valid());
  EXPECT_EQ(status, TFolderStatus::Opened);
  // The separator at the end lets an entry name be appended directly.
  EXPECT_EQ(top.NativeDir().back(), kNativeDelim);
  // Child takes a single name: "..", "." and "a/b" could lead elsewhere and fail even when making
  // is allowed. A file at the name is reported, not replaced by a folder. The row "made" leaves a
  // folder that the steps below rely on.
  const struct {
    const char* name;
    bool make;
    TFolderStatus status;
  } cases[] = {
      {"sub", false, TFolderStatus::Opened},     {"missing", false, TFolderStatus::Missing},
      {"file", false, TFolderStatus::NotFolder}, {"file", true, TFolderStatus::NotFolder},
      {"made", true, TFolderStatus::Opened},     {"..", false, TFolderStatus::Failed},
      {".", true, TFolderStatus::Failed},        {"a/b", true, TFolderStatus::Failed},
      {"", true, TFolderStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TOpenFolder child = top.Child(c.name, c.make, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(child.Valid(), c.status == TFolderStatus::Opened);
  }
  EXPECT_TRUE(DirectoryExists(dir + "top\\made"));
  EXPECT_EQ(TOpenFolder::Open(dir + "nothing", false, &status).Valid(), false);
  EXPECT_EQ(status, TFolderStatus::Missing);
  EXPECT_EQ(top.EntryKind("file"), TNativeEntry::File);
  EXPECT_EQ(top.EntryKind("sub"), TNativeEntry::Directory);
  EXPECT_EQ(top.EntryKind("missing"), TNativeEntry::Missing);

  std::vector<TDirEntry> entries;
  ASSERT_TRUE(top.List(entries));
  // The two folders expected are "sub" and the "made" created by the table above; the one file is
  // "file".
  size_t folders = 0, files = 0;
  for (const TDirEntry& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    folders += e.isDirectory;
    files += !e.isDirectory && !e.isLink;
  }
  EXPECT_EQ(folders, 2u);
  EXPECT_EQ(files, 1u);
  // Has to run while the file still exists, to show that the folder removal refuses it.
  EXPECT_FALSE(top.RemoveEmptyChild("file"));
  EXPECT_TRUE(top.RemoveFile("file"));
  EXPECT_TRUE(top.RemoveEmptyChild("made"));
  EXPECT_EQ(top.EntryKind("file"), TNativeEntry::Missing);
#ifndef _WIN32
  // The same folder opened twice is the same folder; a link to a folder is refused.
  EXPECT_TRUE(top.Id() == TOpenFolder::Open(dir + "top\\", false).Id());
  // The ids tell folders apart by identity, not by path text: the extra separator above makes no
  // difference, while a subfolder has another id.
  EXPECT_FALSE(top.Id() == top.Child("sub", false).Id());
  EXPECT_FALSE(TOpenFolder().Id() == TOpenFolder().Id());  // unknown ids never match
  // The target is relative to the folder holding the link, so "top" is its neighbour there.
  ASSERT_EQ(symlink("top", NativePath(dir + "link").c_str()), 0);
  EXPECT_FALSE(TOpenFolder::Open(dir + "link", true, &status).Valid());
  EXPECT_EQ(status, TFolderStatus::Link);
  EXPECT_TRUE(TOpenFolder::Open(dir + "link", false).Valid());  // a trusted way may hold links
  // This link leads to a real folder above, so the refusal comes from the link itself and not from
  // a missing target.
  ASSERT_EQ(symlink("..", NativePath(dir + "top\\up").c_str()), 0);
  EXPECT_FALSE(top.Child("up", true, &status).Valid());
  EXPECT_EQ(status, TFolderStatus::Link);
#endif
}

#ifdef _WIN32
// The reparse attribute alone does not make a link. What counts is the name surrogate bit of the
// tag, 0x20000000: 0xA000001D has it and 0x9000001A does not, so the placeholder stays a file. A
// reparse point with tag 0 is taken for a link, because what it leads to is unknown.
TEST(FileUtils, OnlyNameSurrogateReparsePointsAreLinks) {
  const DWORD dir = FILE_ATTRIBUTE_DIRECTORY, reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  const struct {
    const char* name;
    DWORD attributes, tag;
    TNativeEntry kind;
  } cases[] = {
      {"folder", dir, 0, TNativeEntry::Directory},
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, TNativeEntry::File},
      {"junction", dir | reparse, IO_REPARSE_TAG_MOUNT_POINT, TNativeEntry::Link},
      {"symbolic link to a folder", dir | reparse, IO_REPARSE_TAG_SYMLINK, TNativeEntry::Link},
      {"symbolic link to a file", reparse, IO_REPARSE_TAG_SYMLINK, TNativeEntry::Link},
      {"WSL symbolic link", reparse, 0xA000001D, TNativeEntry::Link},
      {"tag not readable", dir | reparse, 0, TNativeEntry::Link},
      {"cloud placeholder file", reparse | FILE_ATTRIBUTE_OFFLINE, 0x9000001A, TNativeEntry::File},
      {"cloud placeholder folder", dir | reparse, 0x9000601A, TNativeEntry::Directory},
      {"deduplicated file", reparse | FILE_ATTRIBUTE_SPARSE_FILE, 0x80000013, TNativeEntry::File},
      {"tiered storage file", reparse, 0x80000024, TNativeEntry::File},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryKindOfAttributes(c.attributes, c.tag), c.kind);
  }
}
#endif

}  // namespace
}  // namespace ashveil
