/*
 * Decodes PNG files through PngReader and turns each outcome into a PixelCheck with a detail for
 * PixelCheckReason. ComparePngPixels opens the original, then the result, checks their sizes and
 * colour information, and compares them row by row as 16-bit RGBA. Only once every row matches
 * does it read the result to its end and compare warnings and animation. CheckPngDecodes takes the
 * same path against a BMP's size, with no original.
 */
#include "image/pixel_check.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "image/png_reader.h"

namespace {

PixelCheck Verdict(PixelCheck::Verdict verdict, std::string detail) {
  PixelCheck check;
  check.verdict = verdict;
  check.detail = std::move(detail);
  return check;
}

std::string Size(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A failed reader's verdict: original tells which file it was.
PixelCheck Failed(const PngReader& reader, bool original) {
  // Checked first, for either file: an interlaced image that could not be held has its own
  // verdict.
  if (reader.too_large()) {
    return Verdict(PixelCheck::Verdict::kTooLarge, "an interlaced image of " +
                                                       Size(reader.width(), reader.height()) +
                                                       " pixels is too large to compare");
  }
  // Any failure of the original, even bytes that cannot be read, is kOriginalUnread: without it
  // nothing can be proved.
  if (original) return Verdict(PixelCheck::Verdict::kOriginalUnread, reader.error());
  return Verdict(
      reader.unreadable() ? PixelCheck::Verdict::kUnreadable : PixelCheck::Verdict::kDamaged,
      reader.error());
}

// A result read with a warning that the original, when there is one, did
// not raise too: a fault libpng read past, so damage.
PixelCheck NewWarning(const PngReader& result, const PngReader* original) {
  // The first result warning that is not among the original's is returned; with no original, as
  // from CheckPngDecodes, every warning counts.
  for (const std::string& warning : result.warnings()) {
    if (original != nullptr && std::find(original->warnings().begin(), original->warnings().end(),
                                         warning) != original->warnings().end()) {
      continue;
    }
    return Verdict(PixelCheck::Verdict::kDamaged, warning);
  }
  // Warnings beyond the kept ones cannot be matched, so their presence alone counts as damage.
  if (result.more_warnings()) return Verdict(PixelCheck::Verdict::kDamaged, "libpng warns of it");
  return PixelCheck();
}

}  // namespace

bool MemorySource::Read(void* buffer, std::size_t size, std::size_t* got, std::string*) {
  *got = std::min(size, size_ - at_);
  if (*got != 0) std::memcpy(buffer, data_ + at_, *got);
  at_ += *got;
  return true;
}

PixelCheck ComparePngPixels(ByteSource& original, ByteSource& result,
                            const PixelCheckLimits& limits) {
  // The original is read without strictness, so its checksum errors and image-data warnings do not
  // fail it; the result's do.
  PngReader before(original, false, limits.max_held_image);
  if (!before.Begin()) return Failed(before, true);
  // Both held whole, the two images share the one limit.
  PngReader after(result, true, limits.max_held_image - before.held_bytes());
  if (!after.Begin()) return Failed(after, false);
  if (after.width() != before.width() || after.height() != before.height()) {
    return Verdict(PixelCheck::Verdict::kOtherPixels,
                   "it is " + Size(after.width(), after.height()) + " pixels, not " +
                       Size(before.width(), before.height()));
  }
  // A non-empty string names what differs and goes into the detail.
  const char* colours = after.Colours().Difference(before.Colours());
  if (*colours != '\0') {
    return Verdict(PixelCheck::Verdict::kOtherPixels,
                   std::string("its colour information (") + colours + ") differs");
  }
  const std::size_t row_bytes = std::size_t{before.width()} * kPixelBytes;
  std::vector<std::uint8_t> old_row(row_bytes);
  std::vector<std::uint8_t> new_row(row_bytes);
  for (std::uint32_t y = 0; y < before.height(); ++y) {
    if (!before.ReadRow(old_row.data())) return Failed(before, true);
    if (!after.ReadRow(new_row.data())) return Failed(after, false);
    if (old_row != new_row) {
      const auto differs = std::mismatch(old_row.begin(), old_row.end(), new_row.begin());
      // Dividing the byte offset of the first mismatch by the pixel size gives the column.
      const std::size_t x = static_cast<std::size_t>(differs.first - old_row.begin()) / kPixelBytes;
      return Verdict(PixelCheck::Verdict::kOtherPixels,
                     "first at column " + std::to_string(x) + " of row " + std::to_string(y));
    }
  }
  // The original's remaining chunks are read so that its warnings and animation can be compared
  // below; it is not held to Finish's checks.
  before.Drain();
  // Fails a result with damaged image data, a misplaced chunk, a palette index past the palette,
  // or bytes after IEND.
  if (!after.Finish()) return Failed(after, false);
  if (const PixelCheck warned = NewWarning(after, &before); !warned.same()) return warned;
  // Both absent, or both equal digests, passes; an animation in only one file fails.
  if (after.Animation() != before.Animation()) {
    return Verdict(PixelCheck::Verdict::kOtherPixels,
                   "its animation (acTL, fcTL, fdAT chunks) differs");
  }
  return PixelCheck();
}

PixelCheck CheckPngDecodes(ByteSource& result, std::uint32_t width, std::uint32_t height,
                           const PixelCheckLimits& limits) {
  PngReader png(result, true, limits.max_held_image);
  if (!png.Begin()) return Failed(png, false);
  if (png.width() != width || png.height() != height) {
    return Verdict(PixelCheck::Verdict::kOtherPixels, "it is " + Size(png.width(), png.height()) +
                                                          " pixels, not " + Size(width, height));
  }
  // Rows are only decoded, not compared, which proves the result decodes whole at the BMP's size.
  std::vector<std::uint8_t> row(std::size_t{width} * kPixelBytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (!png.ReadRow(row.data())) return Failed(png, false);
  }
  if (!png.Finish()) return Failed(png, false);
  if (const PixelCheck warned = NewWarning(png, nullptr); !warned.same()) return warned;
  if (png.Animation()) {
    return Verdict(PixelCheck::Verdict::kOtherPixels,
                   "it has an animation (acTL, fcTL, fdAT chunks)");
  }
  return PixelCheck();
}

std::string PixelCheckReason(const PixelCheck& check) {
  switch (check.verdict) {
    case PixelCheck::Verdict::kSame:
      return "";
    case PixelCheck::Verdict::kOtherPixels:
      return "the optimised image has other pixels (" + check.detail + ")";
    case PixelCheck::Verdict::kDamaged:
      return "the optimised file is damaged (" + check.detail + ")";
    case PixelCheck::Verdict::kUnreadable:
      return "the optimised file cannot be read (" + check.detail + ")";
    case PixelCheck::Verdict::kOriginalUnread:
      return "the original cannot be decoded to check the optimised file against it (" +
             check.detail + ")";
    case PixelCheck::Verdict::kTooLarge:
      return "the optimised file cannot be checked: " + check.detail;
  }
  return "";
}
