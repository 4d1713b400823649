#include "JpegUtils.h"

bool JpegUtils_RectInsidePicture(std::int64_t pictureWidth, std::int64_t pictureHeight, std::int32_t left,
                                 std::int32_t top, std::int32_t width, std::int32_t height) {
  // 64-bit sums: left + width must never wrap round into a small number.
  return left >= 0 && top >= 0 && static_cast<std::int64_t>(left) + width <= pictureWidth &&
         static_cast<std::int64_t>(top) + height <= pictureHeight;
}
