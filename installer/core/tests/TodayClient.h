// The files of a client folder as today's clients lay it out (their own
// paths.xml, version.xml and the launcher's game_info.xml), without packages:
// enough for the client search, which looks at these files only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ashveil {
namespace testing_today {

struct TClientFile {
  std::string path;  // relative, "/" separators
  std::string bytes;
};

// version "2.4.1.1", build 989, realm "EU" as a released client has them.
inline std::vector<TClientFile> TodayClientFiles(const std::string& version = "2.4.1.1", int build = 989,
                                                 const std::string& realm = "EU") {
  std::string paths =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root>\r\n\t<Paths>\r\n"
      "\t\t<Path cacheSubdirs=\"true\">./res_mods/" + version + "</Path>\r\n"
      "\t\t<Path mask=\"*.wotmod\" mode=\"recursive\" root=\"res\">./mods/" + version + "</Path>\r\n"
      "\t\t<Packages>\r\n";
  for (const char* pkg : {"shared_content-part1", "shared_content-part2", "shared_content_sandbox-part1",
                          "02_malinovka", "02_malinovka_hd", "vehicles_level_08-part3", "vehicles_level_08_hd-part4"})
    paths += std::string("\t\t\t<Package type=\"sd,hd\">./res/packages/") + pkg + ".pkg</Package>\r\n";
  paths += "\t\t</Packages>\r\n\t\t<Path>./res</Path>\r\n\t</Paths>\r\n</root>\r\n";
  const std::string versionXml = "<version.xml>\r\n\t<appname>\tWorld of Tanks\t</appname>\r\n\t<version> v." +
                                 version + " #" + std::to_string(build) +
                                 " </version>\r\n\t<meta>\r\n\t\t<realm> " + realm +
                                 " </realm>\r\n\t</meta>\r\n</version.xml>\r\n";
  const std::string gameInfo =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<protocol name=\"game_info\" version=\"2.16\" wgc_publisher_id=\"wargaming\">\n"
      "\t<game>\n\t\t<id>WOT." + realm + ".PRODUCTION</id>\n\t\t<installed>true</installed>\n"
      "\t\t<client_type>hd</client_type>\n\t\t<version_name>" + version + "." + std::to_string(build) +
      "</version_name>\n\t</game>\n</protocol>\n";
  return {{"WorldOfTanks.exe", "MZ"},
          {"win64/WorldOfTanks.exe", "MZ"},
          {"win32/WorldOfTanks.exe", "MZ"},
          {"paths.xml", paths},
          {"version.xml", versionXml},
          {"game_info.xml", gameInfo},
          {"res_mods/" + version + "/readme.txt", ""}};
}

// Writes those files below `dir` (ending with its separator) through
// write(path, bytes), the relative paths' "/" turned into `separator`.
template <class Write>
void WriteTodayClient(const std::string& dir, char separator, Write write, const std::string& version = "2.4.1.1",
                      int build = 989) {
  for (const TClientFile& f : TodayClientFiles(version, build)) {
    std::string rel = f.path;
    for (char& c : rel) {
      if (c == '/') c = separator;
    }
    write(dir + rel, f.bytes);
  }
}

}  // namespace testing_today
}  // namespace ashveil
