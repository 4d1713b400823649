// Picture cropping: the rectangle check (everywhere) and the encoder look-up
// (Windows). The crops themselves are checked on real pictures by
// crop_test.py, which reads the JPEG files back with Pillow.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "JpegUtils.h"

namespace {

TEST(JpegUtilsRect, Table) {
  struct {
    std::int32_t left, top, width, height;
    bool inside;
  } cases[] = {
      {0, 0, 160, 120, true},              // the whole picture
      {1, 0, 159, 120, true},              // touches the right edge
      {1, 0, 160, 120, false},             // one column too wide
      {0, 1, 160, 120, false},             // one row too high
      {-1, 0, 10, 10, false},              // negative left
      {0, -1, 10, 10, false},              // negative top
      {0, 0, 0, 10, true},                 // empty width passes the check
      {10, 10, -5, -5, true},              // so does a negative size
      {160, 120, 0, 0, true},              // empty rectangle at the far corner
      {161, 0, -1, 0, true},               // the sums alone decide; drawing refuses it later
      {1, 0, INT32_MAX, 10, false},        // left + width overflows 32 bits
      {0, 1, 10, INT32_MAX, false},        // top + height overflows 32 bits
      {INT32_MAX, 0, INT32_MIN, 0, true},  // likewise; no 32-bit wrap-around
      {-1, 0, INT32_MAX, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JpegUtils_RectInsidePicture(160, 120, c.left, c.top, c.width, c.height), c.inside)
        << c.left << "," << c.top << "," << c.width << "," << c.height;
  }
}

TEST(JpegUtilsRect, HugePictures) {
  EXPECT_TRUE(
      JpegUtils_RectInsidePicture(UINT32_MAX, UINT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX));
  EXPECT_FALSE(JpegUtils_RectInsidePicture(0, 0, 0, 0, 1, 0));
}

#ifdef _WIN32
TEST(GetEncoderClsid, FindsTheJpegEncoderOnly) {
  ASSERT_TRUE(JpegUtils_StartImaging());
  // {557CF401-1A04-11D3-9A73-0000F81EF32E}: the GDI+ JPEG codec.
  const CLSID kJpeg = {0x557cf401, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
  CLSID clsid = {};
  const int index = GetEncoderClsid(L"image/jpeg", &clsid);
  EXPECT_GE(index, 0);
  EXPECT_TRUE(IsEqualGUID(clsid, kJpeg));

  CLSID png = {};
  const int pngIndex = GetEncoderClsid(L"image/png", &png);
  EXPECT_GE(pngIndex, 0);
  EXPECT_NE(pngIndex, index);
  EXPECT_FALSE(IsEqualGUID(png, kJpeg));

  for (const wchar_t* mime : {L"image/JPEG", L"image/jpe", L"image/jpeg ", L"", L"image/x-none"}) {
    CLSID untouched = {0x12345678};
    EXPECT_EQ(GetEncoderClsid(mime, &untouched), -1);
    EXPECT_EQ(untouched.Data1, 0x12345678u);
  }
}
#endif

}  // namespace
