// Writes textures for the independent read-back check (check_dds.py):
//   dds_write_tool text FILE COLOURTEXT    CreateDDSFromText
//   dds_write_tool rgb FILE R G B          CreateDDS (decimal components)
//   dds_write_tool textures FOLDER COLOURTEXT
//                                          every texture of kTextureFiles below FOLDER
// Exit code 0 when written, 2 with "ClassName: message" on stderr after an
// error, 1 for a bad command line. Arguments are passed on as they come: the
// check uses ASCII paths only, so the Windows build needs no wide command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "UDDSCreate.h"
#include "UErrors.h"
#include "UFileUtils.h"

using namespace ashveil;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: dds_write_tool text FILE #RRGGBB | rgb FILE R G B | textures FOLDER #RRGGBB\n");
  return 1;
}

uint8_t Decimal(const char* text) {
  return static_cast<uint8_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1];
  try {
    if (mode == "text" && argc == 4) {
      CreateDDSFromText(argv[2], argv[3]);
    } else if (mode == "rgb" && argc == 6) {
      CreateDDS(argv[2], RColor{Decimal(argv[3]), Decimal(argv[4]), Decimal(argv[5])});
    } else if (mode == "textures" && argc == 4) {
      const std::string folder = IncludeTrailingBackslash(argv[2]);
      for (const RTextureFile& t : kTextureFiles) CreateDDSFromText(folder + t.FileName, argv[3]);
    } else {
      return Usage();
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.what());
    return 2;
  }
  return 0;
}
