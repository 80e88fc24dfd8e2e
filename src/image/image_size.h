// What an image's header says of its size, read without decoding it: for
// telling beforehand how much work an image is.
#ifndef SHRINKDIR_IMAGE_IMAGE_SIZE_H_
#define SHRINKDIR_IMAGE_IMAGE_SIZE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/pixel_check.h"

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bits_per_pixel = 0;  // as stored: bit depth times channels, or a BMP's bit count

  // The bytes of its pixels, as stored without compression.
  double PixelBytes() const { return static_cast<double>(width) * height * bits_per_pixel / 8; }
};

// Reads a PNG file's chunks before its image data with libpng. False when
// it is no PNG libpng can read that far.
bool PngImageSize(ByteSource& png, ImageSize* size);

// How many bytes of a BMP file BmpImageSize needs at most.
constexpr std::size_t kBmpHeadSize = 30;

// Reads a BMP file's header (its first bytes, head): BITMAPCOREHEADER or a
// later one, bottom-up or top-down. False when head is not the start of a
// BMP file with a width and a height.
bool BmpImageSize(const std::string& head, ImageSize* size);

#endif  // SHRINKDIR_IMAGE_IMAGE_SIZE_H_
