/*
 * Reads an image's width, height and stored bits per pixel from its header alone: PngImageSize has
 * a PngReader read only the chunks before the image data, and BmpImageSize parses a BMP file's
 * first bytes.
 */
#include "image/image_size.h"

#include <cstdint>

#include "image/png_reader.h"

bool PngImageSize(ByteSource& png, ImageSize* size) {
  PngReader reader(png, false, 0);
  if (!reader.ReadHeader()) return false;
  size->width = reader.width();
  size->height = reader.height();
  size->bits_per_pixel = reader.bits_per_pixel();
  return true;
}

bool BmpImageSize(const std::string& head, ImageSize* size) {
  // Reads bytes from head[at] onwards as a little-endian number: bytes 0x20 0x03 at 18 give
  // 0x0320, a width of 800.
  auto little = [&](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
      value = (value << 8) | static_cast<unsigned char>(head[at + i]);
    return value;
  };
  if (head.size() < 18 || head.compare(0, 2, "BM") != 0) return false;
  const std::uint32_t header_size = little(14, 4);
  if (header_size == 12) {  // BITMAPCOREHEADER: 16-bit sizes
    if (head.size() < 26) return false;
    size->width = little(18, 2);
    size->height = little(20, 2);
    size->bits_per_pixel = little(24, 2);
  } else {
    // A later header needs 30 bytes: a signed 32-bit width at 18, height at 22 and bit count at
    // 28.
    if (header_size < 16 || head.size() < 30) return false;
    const std::int32_t w = static_cast<std::int32_t>(little(18, 4));
    const std::int32_t h = static_cast<std::int32_t>(little(22, 4));
    // A negative height is an image stored top row first.
    if (w <= 0 || h == 0 || h == INT32_MIN) return false;
    size->width = static_cast<std::uint32_t>(w);
    // A stored height of -600 gives 600.
    size->height = static_cast<std::uint32_t>(h < 0 ? -h : h);
    size->bits_per_pixel = little(28, 2);
  }
  // Catches a core header's zero width or height, which its branch does not check.
  return size->width != 0 && size->height != 0;
}
