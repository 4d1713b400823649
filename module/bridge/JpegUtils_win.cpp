#include <windows.h>

// WIN32_LEAN_AND_MEAN leaves out the COM types (PROPID) that gdiplus.h needs.
#include <objidl.h>

#include <gdiplus.h>

#include <cstdlib>
#include <cwchar>
#include <memory>

#include "JpegUtils.h"
#include "Log.h"
#include "SystemDll_win.h"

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

// The GDI+ functions the crop calls. GDIPLUS.dll is not a known DLL on every
// Windows, so it is never imported: the host's own GDI+ (the one the game
// started) is used, else the system folder's (SystemDll_win.h).
struct GdiplusApi {
  decltype(&gp::GdiplusStartup) Startup;
  decltype(&gpflat::GdipDisposeImage) DisposeImage;
  decltype(&gpflat::GdipDeleteGraphics) DeleteGraphics;
  decltype(&gpflat::GdipGetImageEncodersSize) GetImageEncodersSize;
  decltype(&gpflat::GdipGetImageEncoders) GetImageEncoders;
  decltype(&gpflat::GdipCreateBitmapFromFile) CreateBitmapFromFile;
  decltype(&gpflat::GdipGetImageWidth) GetImageWidth;
  decltype(&gpflat::GdipGetImageHeight) GetImageHeight;
  decltype(&gpflat::GdipCreateBitmapFromScan0) CreateBitmapFromScan0;
  decltype(&gpflat::GdipGetImageHorizontalResolution) GetImageHorizontalResolution;
  decltype(&gpflat::GdipGetImageVerticalResolution) GetImageVerticalResolution;
  decltype(&gpflat::GdipBitmapSetResolution) BitmapSetResolution;
  decltype(&gpflat::GdipGetImageGraphicsContext) GetImageGraphicsContext;
  decltype(&gpflat::GdipDrawImagePointRectI) DrawImagePointRectI;
  decltype(&gpflat::GdipSaveImageToFile) SaveImageToFile;
};

GdiplusApi ResolveGdiplus() {
  GdiplusApi api = {};
  HMODULE dll = SystemDll_Load(L"gdiplus.dll");
  if (!dll) return api;
#define ASHVEIL_GDIP(field, fn) api.field = SystemDll_Proc<decltype(api.field)>(dll, #fn)
  ASHVEIL_GDIP(Startup, GdiplusStartup);
  ASHVEIL_GDIP(DisposeImage, GdipDisposeImage);
  ASHVEIL_GDIP(DeleteGraphics, GdipDeleteGraphics);
  ASHVEIL_GDIP(GetImageEncodersSize, GdipGetImageEncodersSize);
  ASHVEIL_GDIP(GetImageEncoders, GdipGetImageEncoders);
  ASHVEIL_GDIP(CreateBitmapFromFile, GdipCreateBitmapFromFile);
  ASHVEIL_GDIP(GetImageWidth, GdipGetImageWidth);
  ASHVEIL_GDIP(GetImageHeight, GdipGetImageHeight);
  ASHVEIL_GDIP(CreateBitmapFromScan0, GdipCreateBitmapFromScan0);
  ASHVEIL_GDIP(GetImageHorizontalResolution, GdipGetImageHorizontalResolution);
  ASHVEIL_GDIP(GetImageVerticalResolution, GdipGetImageVerticalResolution);
  ASHVEIL_GDIP(BitmapSetResolution, GdipBitmapSetResolution);
  ASHVEIL_GDIP(GetImageGraphicsContext, GdipGetImageGraphicsContext);
  ASHVEIL_GDIP(DrawImagePointRectI, GdipDrawImagePointRectI);
  ASHVEIL_GDIP(SaveImageToFile, GdipSaveImageToFile);
#undef ASHVEIL_GDIP
  const bool complete = api.Startup && api.DisposeImage && api.DeleteGraphics && api.GetImageEncodersSize &&
                        api.GetImageEncoders && api.CreateBitmapFromFile && api.GetImageWidth &&
                        api.GetImageHeight && api.CreateBitmapFromScan0 && api.GetImageHorizontalResolution &&
                        api.GetImageVerticalResolution && api.BitmapSetResolution &&
                        api.GetImageGraphicsContext && api.DrawImagePointRectI && api.SaveImageToFile;
  return complete ? api : GdiplusApi{};
}

// The table, or nullptr when GDI+ cannot be had.
const GdiplusApi* Gdip() {
  static const GdiplusApi api = ResolveGdiplus();
  return api.Startup ? &api : nullptr;
}

struct ImageDeleter {
  void operator()(gp::GpImage* image) const { Gdip()->DisposeImage(image); }
};
struct GraphicsDeleter {
  void operator()(gp::GpGraphics* graphics) const { Gdip()->DeleteGraphics(graphics); }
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
  if (!Gdip()) return false;
  gp::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  // Never shut down: the module lives as long as the host process, and GDI+
  // must not be stopped from DllMain.
  return Gdip()->Startup(&token, &input, nullptr) == gp::Ok;
}

}  // namespace

bool JpegUtils_StartImaging() {
  static const bool started = StartGdiplusOnce();
  return started;
}

int GetEncoderClsid(const WCHAR* mime, CLSID* clsid) {
  UINT count = 0;
  UINT size = 0;
  Gdip()->GetImageEncodersSize(&count, &size);
  if (size == 0) return -1;
  auto* encoders = static_cast<gp::ImageCodecInfo*>(std::malloc(size));
  if (!encoders) return -1;
  int found = -1;
  if (Gdip()->GetImageEncoders(count, size, encoders) == gp::Ok) {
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
  const GdiplusApi* gdip = Gdip();
  if (!gdip) {
    LogPrintf("[JpegUtils] %s: GDI+ is not available!\n", kCropFn);
    return false;
  }

  WCHAR sourceW[kPathRoom];
  WCHAR destinationW[kPathRoom];
  const bool sourceConverted = AnsiToWidePath(source, sourceW);
  const bool destinationConverted = AnsiToWidePath(destination, destinationW);

  gp::GpBitmap* loaded = nullptr;
  const gp::GpStatus loadStatus =
      sourceConverted ? gdip->CreateBitmapFromFile(sourceW, &loaded) : gp::InvalidParameter;
  ImagePtr picture(loaded);
  if (loadStatus != gp::Ok || !picture) {
    LogPrintf("[JpegUtils] %s: GetLastStatus bad!\n", kCropFn);
    return false;
  }

  UINT pictureWidth = 0;
  UINT pictureHeight = 0;
  gdip->GetImageWidth(picture.get(), &pictureWidth);
  gdip->GetImageHeight(picture.get(), &pictureHeight);

  if (!JpegUtils_RectInsidePicture(pictureWidth, pictureHeight, left, top, width, height)) {
    LogPrintf("[JpegUtils] %s: wrong coordinates!\n", kCropFn);
    return false;
  }

  // Declared after the source so they are released first: surface, target,
  // source.
  gp::GpBitmap* created = nullptr;
  gdip->CreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &created);
  ImagePtr target(created);
  if (target) {
    // GDI+ draws an image at its physical size, scaling by the ratio of the
    // two resolutions; with the source's resolution on the target the copy is
    // pixel for pixel whatever DPI the source file records.
    gp::REAL dpiX = 0;
    gp::REAL dpiY = 0;
    if (gdip->GetImageHorizontalResolution(picture.get(), &dpiX) == gp::Ok &&
        gdip->GetImageVerticalResolution(picture.get(), &dpiY) == gp::Ok) {
      gdip->BitmapSetResolution(created, dpiX, dpiY);
    }
  }
  gp::GpGraphics* surface = nullptr;
  if (target) gdip->GetImageGraphicsContext(target.get(), &surface);
  GraphicsPtr graphics(surface);

  const gp::GpStatus drawStatus = graphics
                                      ? gdip->DrawImagePointRectI(graphics.get(), picture.get(), 0, 0, left,
                                                                  top, width, height, gp::UnitPixel)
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

  const bool saved = encoder >= 0 && destinationConverted &&
                     gdip->SaveImageToFile(target.get(), destinationW, &jpegClsid, &parameters) == gp::Ok;
  if (!saved) {
    LogPrintf("[JpegUtils] %s: Save bad!\n", kCropFn);
    return false;
  }
  return true;
}
