// PNG images written by libpng for tests: any colour type, bit depth and
// interlacing, from samples a test chooses or random ones.
#ifndef SHRINKDIR_TESTS_SUPPORT_PNG_IMAGES_H_
#define SHRINKDIR_TESTS_SUPPORT_PNG_IMAGES_H_

#include <png.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// An image in its own form: rows of samples as a PNG stores them.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  std::vector<std::string> rows;
  std::vector<png_color> palette;
  std::string trans_alpha;    // tRNS of a palette image
  bool trans_colour = false;  // tRNS of a grey or RGB image: the first pixel's colour
};

// The bytes of one row of image.
std::size_t RowBytes(const Image& image);

// Random samples (palette indices within the palette), distinct palette
// entries, and some transparency where tRNS is asked for.
Image RandomImage(int colour_type, int depth, bool trans, std::uint32_t width, std::uint32_t height,
                  unsigned seed);

// As RandomImage, but with samples in a smooth pattern that deflate
// compresses well.
Image PatternImage(int colour_type, int depth, bool trans, std::uint32_t width,
                   std::uint32_t height);

// The image as a PNG file written by libpng; more adds chunks before the
// image data, or sets how it is written.
std::string Encode(const Image& image, bool interlaced,
                   const std::function<void(png_structp, png_infop)>& more = nullptr);

// The image in png as rows of 16-bit RGBA (big-endian), decoded whole by
// libpng, apart from the program's own check; none when libpng cannot
// decode it.
std::vector<std::string> DecodeRgba16(const std::string& png);

// For Encode: image data stored without compression, so that an optimiser
// always finds a smaller file.
void Uncompressed(png_structp png, png_infop info);

#endif  // SHRINKDIR_TESTS_SUPPORT_PNG_IMAGES_H_
