// libpng's decoding of one PNG file into rows of 16-bit RGBA, for the image
// checks, with what libpng reads past: its warnings, chunks out of their
// place, and an animation's chunks.
#ifndef SHRINKDIR_IMAGE_PNG_READER_H_
#define SHRINKDIR_IMAGE_PNG_READER_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/pixel_check.h"
#include "platform/sha256.h"

// Every image is compared as 16-bit RGBA, big-endian, as libpng gives it.
constexpr std::size_t kPixelBytes = 8;

// The colour information a viewer applies to the pixels, as libpng reads it
// (an sRGB chunk implies the gamma and chromaticities it stands for).
struct ColourInfo {
  bool gamma_given = false;
  png_fixed_point gamma = 0;
  bool chromaticities_given = false;
  png_fixed_point chromaticities[8] = {};
  bool srgb_given = false;
  int srgb_intent = 0;
  bool profile_given = false;
  std::string profile;

  // The chunk whose information differs from other's, or "" when none does.
  const char* Difference(const ColourInfo& other) const {
    if (gamma_given != other.gamma_given || gamma != other.gamma) return "gAMA";
    if (chromaticities_given != other.chromaticities_given ||
        !std::equal(std::begin(chromaticities), std::end(chromaticities),
                    std::begin(other.chromaticities))) {
      return "cHRM";
    }
    if (srgb_given != other.srgb_given || srgb_intent != other.srgb_intent) return "sRGB";
    if (profile_given != other.profile_given || profile != other.profile) return "iCCP";
    return "";
  }
};

// One PNG file being decoded. libpng reports a fault by a longjmp to the
// setjmp of the member function that called it; those functions keep no
// object with a destructor in their own frames, so that the jump skips none.
class PngReader {
 public:
  PngReader(ByteSource& source, bool strict, std::size_t max_held)
      : source_(source), strict_(strict), max_held_(max_held) {}
  ~PngReader() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads the chunks before the image data: width(), height() and the
  // rest of the header are known then. False with error() when it fails.
  bool ReadHeader();
  // ReadHeader, then readies the decoding; an interlaced image is read
  // whole here. False with error() when it fails.
  bool Begin();
  // Writes the next row, width * kPixelBytes bytes, into row.
  bool ReadRow(std::uint8_t* row);
  // Reads the chunks after the image data up to IEND, and checks that the
  // file ends there.
  bool Finish();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The bits of one pixel in the file: bit depth times channels.
  unsigned bits_per_pixel() const;
  ColourInfo Colours() const;
  const std::string& error() const { return error_; }
  bool too_large() const { return too_large_; }
  // Whether it failed because its bytes could not be read.
  bool unreadable() const { return unreadable_; }
  // The bytes of the image held whole; 0 when none is.
  std::size_t held_bytes() const { return held_ == nullptr ? 0 : height_ * held_row_bytes_; }
  // Reads what is left of the file as far as its IEND chunk, for its
  // warnings and animation, whatever it holds; an original's end.
  void Drain() { ReadEnd(); }
  // libpng's warnings, each once, the first kMostWarnings of them.
  const std::vector<std::string>& warnings() const { return warnings_; }
  bool more_warnings() const { return more_warnings_; }
  // The digest of the animation chunks read, in order; none when none was.
  std::optional<Digest> Animation();

 private:
  static void OnError(png_structp png, png_const_charp message);
  static void OnWarning(png_structp png, png_const_charp message);
  static void OnRead(png_structp png, png_bytep data, std::size_t length);
  // Fills data from the source; returns why it could not, or nullptr.
  const char* Fill(png_bytep data, std::size_t length);
  // Watches the chunks libpng reads past: length bytes just read at data.
  void Watch(png_uint_32 io_state, const png_byte* data, std::size_t length);
  bool Create();
  bool ReadHeld();
  bool ReadEnd();
  void ExpandRow(const png_byte* in, std::uint8_t* row);

  ByteSource& source_;
  // Every CRC must match, and the compressed data be whole to its end (a
  // result); else as libpng reads by default (an original).
  const bool strict_;
  const std::size_t max_held_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::string error_;
  std::string damage_;  // the first warning of damage in a strict reading
  std::vector<std::string> warnings_;
  bool more_warnings_ = false;
  // What the chunks that libpng reads past showed.
  png_uint_32 chunk_ = 0;  // the type of the chunk being read
  bool image_data_seen_ = false;
  bool after_image_data_ = false;  // a chunk other than IDAT followed IDAT
  std::string misplaced_;          // the first chunk out of its place, in words
  std::unique_ptr<Sha256> animation_;
  bool too_large_ = false;
  bool unreadable_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int bit_depth_ = 0;
  int colour_type_ = 0;
  // An interlaced image, held whole in its own form: one row every
  // held_row_bytes_ bytes.
  std::unique_ptr<png_byte, decltype(&std::free)> held_{nullptr, &std::free};
  std::size_t held_row_bytes_ = 0;
  // A palette image's row of indices, read as it is stored and expanded
  // here, where an index past the palette's end shows.
  std::vector<png_byte> indices_;
  bool index_past_palette_ = false;
  std::uint32_t next_row_ = 0;
};

#endif  // SHRINKDIR_IMAGE_PNG_READER_H_
