// Picture cropping: cut a rectangle out of a picture file and store it as a
// new JPEG file of quality 100. Decoding, drawing and encoding are GDI+'s.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>

#endif

// The rectangle check of a crop: left >= 0, top >= 0, left + width <= W and
// top + height <= H, compared as signed values with sums that cannot overflow.
// Width and height need not be positive to pass.
bool JpegUtils_RectInsidePicture(std::int64_t pictureWidth, std::int64_t pictureHeight, std::int32_t left,
                                 std::int32_t top, std::int32_t width, std::int32_t height);

#ifdef _WIN32
// Reads the picture at source (ANSI code page path), copies the rectangle into
// a new 32-bit ARGB picture of its size and saves that as JPEG at destination,
// whatever the destination's extension. True when the JPEG was written; every
// failure leaves one "[JpegUtils] " log line.
bool JpegUtils_CropPictureFile(const char* source, const char* destination, int left, int top, int width,
                               int height);

// Index of the first installed GDI+ encoder whose MIME type equals mime
// (case matters), with its class identifier stored in *clsid; -1 when there
// is none or the list cannot be obtained.
int GetEncoderClsid(const WCHAR* mime, CLSID* clsid);

// Starts GDI+ once for the module, in case the host has not. GDI+ counts its
// starts, so this is harmless beside the host's own start. Thread-safe; true
// when GDI+ is usable.
bool JpegUtils_StartImaging();
#endif
