// Writes .wotmod packages for the independent read-back check (check_wotmod.py):
//   wotmod_write_tool MODE ROOT FILES [MAXENTRIES [MAXBYTES [LARGE [BUFFER]]]]
// ROOT is the client folder; the packages go to ROOT\mods\1.0\, the files are
// FILES model files below vehicles\ and content\, the first of them twice
// (the second time with other bytes), with LARGE one more file of that many
// bytes (vehicles\large.visual_processed), and the six textures; BUFFER is
// what the writer holds of a package's bytes before they go out. MODE:
//   write   finish the packages and print one line per package
//   abort   queue everything, then give the packages up
//   die     queue everything, then end the process without finishing
// Exit code 0 when done, 2 with "ClassName: message" on stderr after an error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "UDDSCreate.h"
#include "UErrors.h"
#include "output/UWotmod.h"

using namespace ashveil;

namespace {
std::string InstallerPath(std::string p) {
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
#endif
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return IncludeTrailingBackslash(p);
}

// Bytes of the n-th model file: its number, then a pattern.
std::string FileBytes(int n, int size) {
  std::string b = "model " + std::to_string(n) + "\n";
  while (static_cast<int>(b.size()) < size) b += static_cast<char>('a' + (b.size() * 7 + n) % 26);
  return b;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: wotmod_write_tool write|abort|die ROOT FILES [MAXENTRIES [MAXBYTES]]\n");
    return 1;
  }
  const std::string mode = argv[1];
  const std::string root = InstallerPath(argv[2]);
  const int files = std::atoi(argv[3]);
  try {
    RWotmodSettings s;
    s.root = root;
    s.folder = root + "mods\\1.0\\";
    s.id = "ashveil.colours";
    s.version = "1.2.3.4";
    s.name = "Colours & \xD0\xA6\xD0\xB2\xD0\xB5\xD1\x82\xD0\xB0";
    s.description = "<flat> colours";
    if (argc > 4) s.maxEntries = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    if (argc > 5) s.maxBytes = std::strtoull(argv[5], nullptr, 10);
    s.queueBytes = 64 * 1024;
    if (argc > 7) s.bufferBytes = static_cast<size_t>(std::strtoul(argv[7], nullptr, 10));
    TWotmodOutput out(s);
    const std::string target = root + "res_mods\\1.0\\";
    for (int i = 0; i < files; ++i) {
      const std::string folder = i % 2 ? "vehicles\\german\\Tank" + std::to_string(i % 7) + "\\crash\\"
                                       : "content\\Railway\\Train" + std::to_string(i % 5) + "\\normal\\";
      const std::string bytes = FileBytes(i, 100 + (i * 37) % 3000);
      if (!out.SaveModelFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), TSha256{}, target,
                             target + folder + "part" + std::to_string(i) + ".visual_processed", nullptr, nullptr, 0))
        throw Exception("save refused");
      if (i == 0) {
        const std::string other = "another copy";
        out.SaveModelFile(reinterpret_cast<const uint8_t*>(other.data()), other.size(), TSha256{}, target,
                          target + folder + "PART0.visual_processed", nullptr, nullptr, 0);
      }
    }
    if (argc > 6 && std::atoi(argv[6]) > 0) {
      const std::string large = FileBytes(-1, std::atoi(argv[6]));
      if (!out.SaveModelFile(reinterpret_cast<const uint8_t*>(large.data()), large.size(), TSha256{}, target,
                             target + "vehicles\\large.visual_processed", nullptr, nullptr, 0))
        throw Exception("save refused");
    }
    for (const RTextureFile& t : kTextureFiles) {
      const auto dds = DDSFileBytes(RColor{10, 20, 30});
      out.SaveTexture(dds.data(), dds.size(), target, target + t.FileName);
    }
    if (mode == "die") std::_Exit(9);
    if (mode == "abort") {
      out.Abort();
      return 0;
    }
    for (const RWotmodPackage& p : out.Finish())
      std::printf("%s %u %llu %llu %s\n", p.id.c_str(), p.entries, static_cast<unsigned long long>(p.files),
                  static_cast<unsigned long long>(p.size), Sha256Text(p.hash).c_str());
    std::printf("duplicates %llu\n", static_cast<unsigned long long>(out.Duplicates()));
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception: %s\n", e.what());
    return 2;
  }
  return 0;
}
