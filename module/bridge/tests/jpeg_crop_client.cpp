// Test client of the picture cropping: runs one JpegUtils_CropPictureFile with
// the values of its command line, the way the engine runs one command, so a
// driver script can check the JPEG and the log ("Sharelet.txt" in the current
// folder). Exit code 0 when the crop returned true, 1 when it returned false,
// 2 for a usage error.
//
//   jpeg_crop_client [--host-gdiplus] SOURCE DESTINATION LEFT TOP WIDTH HEIGHT
//
// --host-gdiplus starts GDI+ first, as a host that runs GDI+ itself does.
#include <windows.h>

#include <objidl.h>

#include <gdiplus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JpegUtils.h"
#include "Log.h"

int main(int argc, char** argv) {
  int first = 1;
  const bool hostStartsGdiplus = argc > 1 && std::strcmp(argv[1], "--host-gdiplus") == 0;
  if (hostStartsGdiplus) ++first;
  if (argc - first != 6) {
    std::fprintf(stderr,
                 "usage: jpeg_crop_client [--host-gdiplus] SOURCE DESTINATION LEFT TOP WIDTH HEIGHT\n");
    return 2;
  }
  LogInit();
  ULONG_PTR token = 0;
  if (hostStartsGdiplus) {
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return 2;
  }
  const bool result = JpegUtils_CropPictureFile(argv[first], argv[first + 1], std::atoi(argv[first + 2]),
                                                std::atoi(argv[first + 3]), std::atoi(argv[first + 4]),
                                                std::atoi(argv[first + 5]));
  if (hostStartsGdiplus) Gdiplus::GdiplusShutdown(token);
  return result ? 0 : 1;
}
