#include <windows.h>

// WIN32_LEAN_AND_MEAN leaves out the COM types (PROPID) that gdiplus.h needs.
#include <objidl.h>

#include <gdiplus.h>

#include <cstdlib>
#include <cwchar>
#include <memory>

#include "JpegUtils.h"
#include "Log.h"

namespace {

namespace gp = Gdiplus;
namespace gpflat = Gdiplus::DllExports;

constexpr const char* kCropFn = "JpegUtils_CropPictureFile";
constexpr int kPathRoom = 512;  // wide characters, terminating NUL included
constexpr ULONG kJpegQuality = 100;

// EncoderQuality {1d5be4b5-fa4a-452d-9cdd-5db35105e7eb}, spelled out here so
// no import library has to provide the GUID object.
constexpr GUID kEncoderQuality = {
    0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};

struct ImageDeleter {
  void operator()(gp::GpImage* image) const { gpflat::GdipDisposeImage(image); }
};
struct GraphicsDeleter {
  void operator()(gp::GpGraphics* graphics) const { gpflat::GdipDeleteGraphics(graphics); }
};
using ImagePtr = std::unique_ptr<gp::GpImage, ImageDeleter>;
using GraphicsPtr = std::unique_ptr<gp::GpGraphics, GraphicsDeleter>;

// ANSI code page to wide text into a 512-character room; false when it does
// not fit or does not convert (the path then cannot be opened).
bool AnsiToWidePath(const char* path, WCHAR (&wide)[kPathRoom]) {
  wide[0] = L'\0';
  if (!path) return false;
  return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kPathRoom) != 0;
}

bool StartGdiplusOnce() {
  gp::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  // Never shut down: the module lives as long as the host process, and GDI+
  // must not be stopped from DllMain.
  return gp::GdiplusStartup(&token, &input, nullptr) == gp::Ok;
}

}  // namespace

bool JpegUtils_StartImaging() {
  static const bool started = StartGdiplusOnce();
  return started;
}

int GetEncoderClsid(const WCHAR* mime, CLSID* clsid) {
  UINT count = 0;
  UINT size = 0;
  gpflat::GdipGetImageEncodersSize(&count, &size);
  if (size == 0) return -1;
  auto* encoders = static_cast<gp::ImageCodecInfo*>(std::malloc(size));
  if (!encoders) return -1;
  int found = -1;
  if (gpflat::GdipGetImageEncoders(count, size, encoders) == gp::Ok) {
    for (UINT i = 0; i < count; ++i) {
      if (encoders[i].MimeType && std::wcscmp(encoders[i].MimeType, mime) == 0) {
        *clsid = encoders[i].Clsid;
        found = static_cast<int>(i);
        break;
      }
    }
  }
  std::free(encoders);
  return found;
}

bool JpegUtils_CropPictureFile(const char* source, const char* destination, int left, int top, int width,
                               int height) {
  // The host normally runs GDI+ already; a host that does not must not make
  // every crop fail.
  JpegUtils_StartImaging();

  WCHAR sourceW[kPathRoom];
  WCHAR destinationW[kPathRoom];
  const bool sourceConverted = AnsiToWidePath(source, sourceW);
  const bool destinationConverted = AnsiToWidePath(destination, destinationW);

  gp::GpBitmap* loaded = nullptr;
  const gp::GpStatus loadStatus =
      sourceConverted ? gpflat::GdipCreateBitmapFromFile(sourceW, &loaded) : gp::InvalidParameter;
  ImagePtr picture(loaded);
  if (loadStatus != gp::Ok || !picture) {
    LogPrintf("[JpegUtils] %s: GetLastStatus bad!\n", kCropFn);
    return false;
  }

  UINT pictureWidth = 0;
  UINT pictureHeight = 0;
  gpflat::GdipGetImageWidth(picture.get(), &pictureWidth);
  gpflat::GdipGetImageHeight(picture.get(), &pictureHeight);

  if (!JpegUtils_RectInsidePicture(pictureWidth, pictureHeight, left, top, width, height)) {
    LogPrintf("[JpegUtils] %s: wrong coordinates!\n", kCropFn);
    return false;
  }

  // Declared after the source so they are released first: surface, target,
  // source.
  gp::GpBitmap* created = nullptr;
  gpflat::GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &created);
  ImagePtr target(created);
  if (target) {
    // GDI+ draws an image at its physical size, scaling by the ratio of the
    // two resolutions; with the source's resolution on the target the copy is
    // pixel for pixel whatever DPI the source file records.
    gp::REAL dpiX = 0;
    gp::REAL dpiY = 0;
    if (gpflat::GdipGetImageHorizontalResolution(picture.get(), &dpiX) == gp::Ok &&
        gpflat::GdipGetImageVerticalResolution(picture.get(), &dpiY) == gp::Ok) {
      gpflat::GdipBitmapSetResolution(created, dpiX, dpiY);
    }
  }
  gp::GpGraphics* surface = nullptr;
  if (target) gpflat::GdipGetImageGraphicsContext(target.get(), &surface);
  GraphicsPtr graphics(surface);

  const gp::GpStatus drawStatus =
      graphics ? gpflat::GdipDrawImagePointRectI(graphics.get(), picture.get(), 0, 0, left, top, width,
                                                 height, gp::UnitPixel)
               : gp::InvalidParameter;
  if (drawStatus != gp::Ok) {
    LogPrintf("[JpegUtils] %s: DrawImage bad!\n", kCropFn);
    return false;
  }

  CLSID jpegClsid = {};
  const int encoder = GetEncoderClsid(L"image/jpeg", &jpegClsid);

  ULONG quality = kJpegQuality;
  gp::EncoderParameters parameters = {};
  parameters.Count = 1;
  parameters.Parameter[0].Guid = kEncoderQuality;
  parameters.Parameter[0].NumberOfValues = 1;
  parameters.Parameter[0].Type = gp::EncoderParameterValueTypeLong;
  parameters.Parameter[0].Value = &quality;

  const bool saved =
      encoder >= 0 && destinationConverted &&
      gpflat::GdipSaveImageToFile(target.get(), destinationW, &jpegClsid, &parameters) == gp::Ok;
  if (!saved) {
    LogPrintf("[JpegUtils] %s: Save bad!\n", kCropFn);
    return false;
  }
  return true;
}
