// Settings of the social network clients: what counts as an API host, how the
// [api] section of Sharelet.ini is read, and the file beside the module.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "ApiSettings.h"
#include "Log.h"

namespace {

// The accepted form is dot-separated labels of ASCII letters, digits and inner hyphens, with an
// optional decimal port from 1 to 65535. Empty labels, a trailing dot, underscores, IPv6 addresses
// and anything from a URL beyond host and port are refused, so a scheme, path or user name cannot
// slip in with the host.
TEST(IsValidApiHost, Table) {
  struct {
    const char* value;
    bool valid;
  } cases[] = {
      {"graph.facebook.com", true},
      {"api.vk.com", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8443", true},
      {"api-test.example.org:1", true},
      {"host:65535", true},
      {"a-b.c", true},
      {"host:0", false},
      {"host:65536", false},
      {"host:", false},
      {":443", false},
      {"host:44a", false},
      {"host:+443", false},
      {"host:123456", false},
      {"host:443:1", false},
      {"", false},
      {"-host.com", false},
      {"host-.com", false},
      {"host..com", false},
      {".host.com", false},
      {"host.com.", false},
      {"ho st", false},
      {"host/path", false},
      {"user@host", false},
      {"https://host", false},
      {"[::1]:443", false},
      {"::1", false},
      {"h\xC3\xA9.com", false},
      {"host_name.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidApiHost(c.value), c.valid) << c.value;
  // A single label may have 63 characters but not 64.
  EXPECT_TRUE(IsValidApiHost(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(IsValidApiHost(std::string(64, 'a') + ".com"));
  std::string longest;
  // Four labels of 62 characters with their dots make 252, and the final letter brings the name to
  // 253.
  for (int i = 0; i < 4; ++i) longest += std::string(62, 'a') + ".";
  longest += "a";  // 253 characters
  ASSERT_EQ(longest.size(), 253u);
  // The port does not count towards the 253 characters.
  EXPECT_TRUE(IsValidApiHost(longest + ":65535"));
  // The last label is then "aa", valid in itself, so only the total length of 254 can be the
  // reason for the refusal.
  EXPECT_FALSE(IsValidApiHost(longest + "a"));
}

// Accepts 1 to 16 characters, digits and dots only. Refusing & and = keeps a value such as
// 5.199&x=1 from bringing in a further parameter. The empty string is invalid here, although an
// empty setting in the file is accepted silently and means that no version is sent.
TEST(IsValidApiVersion, Table) {
  struct {
    const char* value;
    bool valid;
  } cases[] = {
      {"5.199", true},  {"5", true},          {"5.131.1", true}, {"1234567890123456", true},
      {"", false},      {"5.199a", false},    {"v5.199", false}, {"5,199", false},
      {"5 199", false}, {"5.199&x=1", false}, {"-5", false},     {"12345678901234567", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidApiVersion(c.value), c.valid) << c.value;
}

// One file text with the settings and notes it must give. The version comes last and has a
// default, so rows that do not concern it can leave it out.
struct ParseCase {
  const char* label;
  std::string text;
  const char* facebook;
  const char* vkontakte;
  std::vector<std::string> notes;  // texts the notes must hold, in order
  const char* version = "";
};

TEST(ApiSettings_Parse, Table) {
  // The part shared by the notes on refused hosts; each row adds the service and value in front
  // and the built-in host behind.
  const std::string badHostNote = "is not a host name or IPv4 address with an optional port 1-65535; using ";
  // The first occurrence of a key decides, even when its value is bad: a later good one is not
  // used, and the built-in host stays. Keys count only inside a properly closed [api] section. In
  // notes, control and non-ASCII bytes appear as question marks and a long value is cut after 64
  // characters.
  const std::vector<ParseCase> cases = {
      {"empty file", "", "graph.facebook.com", "api.vk.com", {}},
      {"both hosts",
       "[api]\nFacebookApiHost=127.0.0.1:4443\nVKontakteApiHost=vk.test:8443\n",
       "127.0.0.1:4443",
       "vk.test:8443",
       {}},
      {"Windows line ends, blanks, any case, byte order mark",
       "\xEF\xBB\xBF; comment\r\n[ API ]\r\n  facebookapihost  =  fb.test  \r\n\tVKONTAKTEAPIHOST= "
       "vk.test\r\n",
       "fb.test",
       "vk.test",
       {}},
      {"quoted value", "[api]\nFacebookApiHost=\"fb.test:1\"\n", "fb.test:1", "api.vk.com", {}},
      {"other sections do not count",
       "FacebookApiHost=top.test\n[other]\nFacebookApiHost=other.test\n[api]\nVKontakteApiHost=vk.test\n"
       "[api2]\nFacebookApiHost=api2.test\n",
       "graph.facebook.com",
       "vk.test",
       {}},
      {"the first of repeated keys counts",
       "[api]\nFacebookApiHost=first.test\nFacebookApiHost=second.test\n[api]\nFacebookApiHost=third.test\n",
       "first.test",
       "api.vk.com",
       {}},
      {"empty value keeps the built-in host silently",
       "[api]\nFacebookApiHost=\nVKontakteApiHost=  \n",
       "graph.facebook.com",
       "api.vk.com",
       {}},
      {"comments and lines without equals sign",
       "[api]\n# FacebookApiHost=commented.test\n;VKontakteApiHost=commented.test\nnonsense\n",
       "graph.facebook.com",
       "api.vk.com",
       {}},
      {"unknown keys are left alone", "[api]\nSomethingElse=x\n", "graph.facebook.com", "api.vk.com", {}},
      {"bad hosts keep the built-in ones, one note each",
       "[api]\nFacebookApiHost=https://evil.test/x\nVKontakteApiHost=vk.test:99999\n",
       "graph.facebook.com",
       "api.vk.com",
       {"[Facebook] Sharelet.ini: FacebookApiHost 'https://evil.test/x' " + badHostNote +
            "graph.facebook.com\n",
        "[VKontakte] Sharelet.ini: VKontakteApiHost 'vk.test:99999' " + badHostNote + "api.vk.com\n"}},
      {"a bad first value is not replaced by a later one",
       "[api]\nFacebookApiHost=bad host\nFacebookApiHost=good.test\n",
       "graph.facebook.com",
       "api.vk.com",
       {"[Facebook] Sharelet.ini: FacebookApiHost 'bad host' " + badHostNote + "graph.facebook.com\n"}},
      {"control bytes are not logged as they are",
       "[api]\nVKontakteApiHost=a\x01\x1b[2Jb\xFF\n",
       "graph.facebook.com",
       "api.vk.com",
       {"[VKontakte] Sharelet.ini: VKontakteApiHost 'a??[2Jb?' " + badHostNote + "api.vk.com\n"}},
      {"a long bad value is shortened in the note",
       "[api]\nFacebookApiHost=" + std::string(300, 'x') + "\n",
       "graph.facebook.com",
       "api.vk.com",
       {"FacebookApiHost '" + std::string(64, 'x') + "...' "}},
      {"no line end at the end and a section without its bracket",
       "[api\nFacebookApiHost=x.test\n[api]\nVKontakteApiHost=vk.test",
       "graph.facebook.com",
       "vk.test",
       {}},
      {"API version",
       "[api]\nVKontakteApiVersion = 5.199\n",
       "graph.facebook.com",
       "api.vk.com",
       {},
       "5.199"},
      {"empty API version: none sent",
       "[api]\nVKontakteApiVersion=\n",
       "graph.facebook.com",
       "api.vk.com",
       {},
       ""},
      {"API version that is not digits and dots is ignored",
       "[api]\nVKontakteApiVersion=5.199&foo=bar\n",
       "graph.facebook.com",
       "api.vk.com",
       {"[VKontakte] Sharelet.ini: VKontakteApiVersion '5.199&foo=bar' is ignored: up to 16 digits and dots "
        "only; "
        "no version is sent\n"},
       ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    ApiSettings settings;
    // Parsing changes only the settings for which it finds an acceptable value, so the built-in
    // ones must be in place first; the empty file relies on this.
    ApiSettings_SetDefaults(settings);
    std::vector<ApiSettingNote> notes;
    ApiSettings_Parse(c.text, settings, notes);
    EXPECT_STREQ(settings.facebookApiHost, c.facebook);
    EXPECT_STREQ(settings.vkontakteApiHost, c.vkontakte);
    EXPECT_STREQ(settings.vkontakteApiVersion, c.version);
    // Has to be an ASSERT: the loop below uses the same index for both lists.
    ASSERT_EQ(notes.size(), c.notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
      // A search and not a full comparison, so a row may give only the telling part of a note, as
      // the one with the shortened value does.
      EXPECT_NE(notes[i].line.find(c.notes[i]), std::string::npos) << notes[i].line;
      // rfind with position 0 can match only at the start of the line, so this checks that the
      // service stored with a note agrees with the prefix in its text.
      EXPECT_EQ(notes[i].service,
                notes[i].line.rfind("[Facebook]", 0) == 0 ? ApiService::Facebook : ApiService::VKontakte);
    }
  }
}

// A file that does not exist reads as an empty string, so the tests for a silent load pass whether
// or not a log file was created. Binary mode keeps line ends as they are.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the folder of the running program with its final separator, so a file name can be added
// directly. If no separator is found, npos + 1 is 0 and the result is empty, which makes the path
// relative to the current folder.
std::string ProgramFolder() {
#ifdef _WIN32
  char path[MAX_PATH];
  // Returns the length without the terminating zero, or 0 on failure, which gives an empty text.
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, n);
  return text.substr(0, text.find_last_of("\\/") + 1);
#else
  char path[4096];
  // readlink writes no terminating zero and returns -1 on failure, so the string is built from the
  // checked length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return text.substr(0, text.rfind('/') + 1);
#endif
}

// Sharelet.ini beside this test program, as beside the DLL in the game; the
// log goes to a file of the test's own.
class SettingsFile : public ::testing::Test {
 protected:
  // Deletes both files first, in case an interrupted run left them behind. The log is named after
  // the current test, but Sharelet.ini has one fixed place beside the program, so tests of this
  // fixture must run one after another.
  void SetUp() override {
    m_ini = ProgramFolder() + kApiSettingsFileName;
    std::remove(m_ini.c_str());
    m_log =
        std::string("settings_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    std::remove(m_log.c_str());
    LogInit();
    LogSetFileNameForTest(m_log.c_str());
  }
  // The name given to the log points into m_log, which stays unchanged until this call replaces it
  // with null.
  void TearDown() override {
    LogSetFileNameForTest(nullptr);
    std::remove(m_ini.c_str());
    std::remove(m_log.c_str());
  }
  // Replaces the whole file. The stream closes at the end of the function, so the text is on disk
  // before a test calls ApiSettings_Load. Binary mode keeps the size exact, which the size limit
  // test needs on Windows.
  void WriteIni(const std::string& text) {
    std::ofstream out(m_ini, std::ios::binary);
    out << text;
  }
  // Reads the file anew at each call; a string taken earlier does not show what a later load has
  // logged.
  std::string Log() const { return ReadAll(m_log); }
  std::string m_ini;
  std::string m_log;
};

TEST_F(SettingsFile, NoFileGivesTheBuiltInHostsSilently) {
  ApiSettings settings;
  // ApiSettings_SetDefaults is not called here, so the load has to fill in the built-in hosts
  // itself, even without a file.
  ApiSettings_Load(ApiService::VKontakte, settings);
  EXPECT_STREQ(settings.facebookApiHost, "graph.facebook.com");
  EXPECT_STREQ(settings.vkontakteApiHost, "api.vk.com");
  EXPECT_EQ(Log(), "");
}

// A load for one service still fills the settings of both, but logs only its own keys. The bad
// VKontakte host therefore goes unmentioned in the Facebook load and is reported once VKontakte
// loads.
TEST_F(SettingsFile, EachServiceLogsItsOwnKeysOnly) {
  WriteIni("[api]\nFacebookApiHost=fb.test:4443\nVKontakteApiHost=bad host\n");
  ApiSettings settings;
  ApiSettings_Load(ApiService::Facebook, settings);
  EXPECT_STREQ(settings.facebookApiHost, "fb.test:4443");
  EXPECT_STREQ(settings.vkontakteApiHost, "api.vk.com");
  std::string log = Log();
  EXPECT_NE(log.find("[Facebook] Sharelet.ini: FacebookApiHost=fb.test:4443"), std::string::npos) << log;
  EXPECT_EQ(log.find("VKontakte"), std::string::npos) << log;

  ApiSettings_Load(ApiService::VKontakte, settings);
  log = Log();
  EXPECT_NE(log.find("[VKontakte] Sharelet.ini: VKontakteApiHost 'bad host' is not a host name"),
            std::string::npos)
      << log;
  // An accepted value is logged as key, equals sign and value, a refused one as key, space and
  // quoted value. Finding the form with the equals sign would mean that the bad host was reported
  // as in use.
  EXPECT_EQ(log.find("VKontakteApiHost="), std::string::npos) << log;
}

TEST_F(SettingsFile, VersionIsLoggedForVKontakteOnly) {
  WriteIni("[api]\nVKontakteApiVersion=5.199\n");
  ApiSettings settings;
  ApiSettings_Load(ApiService::Facebook, settings);
  EXPECT_STREQ(settings.vkontakteApiVersion, "5.199");
  // The version was read, as the line above shows, but it belongs to VKontakte. The file sets no
  // Facebook host, and a key that is absent is not logged.
  EXPECT_EQ(Log(), "");
  ApiSettings_Load(ApiService::VKontakte, settings);
  EXPECT_NE(Log().find("[VKontakte] Sharelet.ini: VKontakteApiVersion=5.199"), std::string::npos) << Log();
}

TEST_F(SettingsFile, FileTooLargeIsNotRead) {
  // The two setting lines add 30 bytes to a filler that already has the full permitted size. The
  // semicolons form one comment line, so the text would be valid if it were read; the built-in
  // host below thus shows that the file was dropped as a whole and not cut at the limit.
  WriteIni("[api]\nFacebookApiHost=fb.test\n" + std::string(kApiSettingsMaxFileSize, ';'));
  ApiSettings settings;
  ApiSettings_Load(ApiService::Facebook, settings);
  EXPECT_STREQ(settings.facebookApiHost, "graph.facebook.com");
  EXPECT_NE(
      Log().find("[Facebook] Sharelet.ini: cannot be read (larger than 64 KiB); built-in settings used"),
      std::string::npos)
      << Log();
}

}  // namespace
