// Proof that an optimised image is the same image: both files are decoded
// with libpng into one form (16-bit RGBA, no gamma or colour conversion) and
// compared, row by row, in bounded memory.
#ifndef SHRINKDIR_IMAGE_PIXEL_CHECK_H_
#define SHRINKDIR_IMAGE_PIXEL_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

// A file's bytes, read once from its start to its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to size bytes into buffer, setting *got; 0 at the end. False,
  // with the reason in *error, when the bytes cannot be read.
  virtual bool Read(void* buffer, std::size_t size, std::size_t* got, std::string* error) = 0;
};

// A ByteSource over bytes in memory. The bytes must outlive it.
class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, std::size_t size)
      : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  bool Read(void* buffer, std::size_t size, std::size_t* got, std::string* error) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What a check came to.
struct PixelCheck {
  enum class Verdict {
    kSame,            // the result shows exactly the original's image
    kOtherPixels,     // it decodes, to another image (or other colour information)
    kDamaged,         // the result does not decode, or goes on past its end
    kUnreadable,      // the result's bytes cannot be read
    kOriginalUnread,  // the original does not decode, so nothing can be proved
    kTooLarge,        // an interlaced image too large to hold for the comparison
  };
  Verdict verdict = Verdict::kSame;
  std::string detail;  // what differed or failed, for the reason; "" when kSame

  bool same() const { return verdict == Verdict::kSame; }
};

// Limits of one check's own memory.
struct PixelCheckLimits {
  // The most that an interlaced image, which can only be compared whole,
  // may take once decoded (in its own, smallest form); an interlaced
  // original and result together.
  std::size_t max_held_image = std::size_t{1} << 30;
};

// Decodes original and result, each a PNG file, and compares their pixels
// and the colour information a viewer applies (gAMA, cHRM, sRGB, iCCP: each
// the same, or absent from both). A non-interlaced image is read a row at a
// time; an interlaced one is held whole, in its own form. The result is
// read to its end, and must end with its IEND chunk. It is damaged where
// libpng reads past a fault in it that the original does not have (a
// warning the original does not raise, image data split by another chunk,
// a chunk that changes the image after the image data), and other pixels
// where its animation chunks (acTL, fcTL, fdAT), which libpng does not
// decode, are not the original's, byte for byte. Any thread.
PixelCheck ComparePngPixels(ByteSource& original, ByteSource& result,
                            const PixelCheckLimits& limits = PixelCheckLimits());

// Decodes result, a PNG file made of a BMP, to its end, and checks that it
// is width by height pixels, with no fault that libpng reads past and no
// animation.
PixelCheck CheckPngDecodes(ByteSource& result, std::uint32_t width, std::uint32_t height,
                           const PixelCheckLimits& limits = PixelCheckLimits());

// The words for a check that did not find the same image.
std::string PixelCheckReason(const PixelCheck& check);

#endif  // SHRINKDIR_IMAGE_PIXEL_CHECK_H_
