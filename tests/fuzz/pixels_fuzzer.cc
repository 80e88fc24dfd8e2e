// The pixel check on any two files: an original and a result, the input
// split where its first byte says. Never a crash, a hang or an allocation
// beyond the held image's limit (libFuzzer's -malloc_limit_mb and
// -rss_limit_mb catch one); and a file compared with itself never shows
// other pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image/pixel_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = 1 + data[0] * (size - 1) / 255;
  PixelCheckLimits limits;
  limits.max_held_image = std::size_t{64} << 20;

  MemorySource original(data + 1, split - 1);
  MemorySource result(data + split, size - split);
  ComparePngPixels(original, result, limits);

  MemorySource first(data + 1, size - 1);
  MemorySource again(data + 1, size - 1);
  if (ComparePngPixels(first, again, limits).verdict == PixelCheck::Verdict::kOtherPixels)
    std::abort();

  MemorySource bmp_png(data + split, size - split);
  CheckPngDecodes(bmp_png, data[0] + 1u, 7, limits);
  return 0;
}
