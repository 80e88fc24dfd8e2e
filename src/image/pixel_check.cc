#include "image/pixel_check.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/sha256.h"

namespace {

// Every image is compared as 16-bit RGBA, big-endian, as libpng gives it.
constexpr std::size_t kPixelBytes = 8;

// The most warnings a reader keeps: far more than any image raises.
constexpr std::size_t kMostWarnings = 16;

constexpr png_uint_32 ChunkType(const char (&name)[5]) {
  return (png_uint_32{static_cast<unsigned char>(name[0])} << 24) |
         (png_uint_32{static_cast<unsigned char>(name[1])} << 16) |
         (png_uint_32{static_cast<unsigned char>(name[2])} << 8) |
         png_uint_32{static_cast<unsigned char>(name[3])};
}

// The chunks of an animation, which libpng skips as unknown: a viewer that
// knows them shows their frames in place of the image libpng decodes.
bool IsAnimationChunk(png_uint_32 type) {
  return type == ChunkType("acTL") || type == ChunkType("fcTL") || type == ChunkType("fdAT");
}

// The chunks that change how the image looks, which libpng ignores after
// the image data.
bool ChangesTheImage(png_uint_32 type) {
  for (const png_uint_32 changes : {ChunkType("PLTE"), ChunkType("tRNS"), ChunkType("gAMA"),
                                    ChunkType("cHRM"), ChunkType("sRGB"), ChunkType("iCCP")}) {
    if (type == changes) return true;
  }
  return false;
}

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

  // Reads the chunks before the image data and readies the decoding; an
  // interlaced image is read whole here. False with error() when it fails.
  bool Begin();
  // Writes the next row, width * kPixelBytes bytes, into row.
  bool ReadRow(std::uint8_t* row);
  // Reads the chunks after the image data up to IEND, and checks that the
  // file ends there.
  bool Finish();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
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

void PngReader::OnError(png_structp png, png_const_charp message) {
  auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
  if (self->error_.empty()) self->error_ = message;
  png_longjmp(png, 1);
}

void PngReader::OnWarning(png_structp png, png_const_charp message) {
  // A warning of the image data is of a compressed stream that is damaged
  // after the last row (its checksum, say), or that goes on past it. No
  // encoder writes that, so in a result it is damage; in an original it
  // changes no pixel.
  auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
  if (self->strict_ && self->damage_.empty() && std::strncmp(message, "IDAT", 4) == 0) {
    self->damage_ = message;
  }
  // Other warnings are of chunks that libpng ignored (a tRNS too long for
  // the palette, a second one, a gAMA after PLTE), which another viewer may
  // not ignore. A result may raise only those that the original raises too:
  // a fault it kept, not one it made.
  std::vector<std::string>& warnings = self->warnings_;
  if (std::find(warnings.begin(), warnings.end(), message) != warnings.end()) return;
  if (warnings.size() < kMostWarnings) {
    warnings.emplace_back(message);
  } else {
    self->more_warnings_ = true;
  }
}

void PngReader::OnRead(png_structp png, png_bytep data, std::size_t length) {
  auto* self = static_cast<PngReader*>(png_get_io_ptr(png));
  const char* failure = self->Fill(data, length);
  if (failure != nullptr) png_error(png, failure);
  self->Watch(png_get_io_state(png), data, length);
}

void PngReader::Watch(png_uint_32 io_state, const png_byte* data, std::size_t length) {
  const png_uint_32 where = io_state & PNG_IO_MASK_LOC;
  if (where == PNG_IO_CHUNK_HDR && length == 8) {
    chunk_ = png_get_uint_32(data + 4);
    const char name[] = {static_cast<char>(data[4]), static_cast<char>(data[5]),
                         static_cast<char>(data[6]), static_cast<char>(data[7]), '\0'};
    if (chunk_ == ChunkType("IDAT")) {
      if (after_image_data_ && misplaced_.empty())
        misplaced_ = "its image data is split by a chunk";
      image_data_seen_ = true;
    } else if (image_data_seen_) {
      after_image_data_ = true;
      if (ChangesTheImage(chunk_) && misplaced_.empty())
        misplaced_ = std::string(name) + " after the image data";
    }
  } else if (where != PNG_IO_CHUNK_DATA) {
    return;
  }
  if (!IsAnimationChunk(chunk_)) return;
  if (animation_ == nullptr) animation_ = std::make_unique<Sha256>();
  animation_->Update(data, length);
}

const char* PngReader::Fill(png_bytep data, std::size_t length) {
  while (length > 0) {
    std::size_t got = 0;
    std::string why;
    if (!source_.Read(data, length, &got, &why)) {
      error_ = why;
      unreadable_ = true;
      return error_.c_str();
    }
    if (got == 0) return "the file ends too soon";
    data += got;
    length -= got;
  }
  return nullptr;
}

bool PngReader::Create() {
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning);
  if (png_ == nullptr) {
    error_ = "out of memory";
    return false;
  }
  info_ = png_create_info_struct(png_);
  if (info_ == nullptr) {
    error_ = "out of memory";
    return false;
  }
  return true;
}

bool PngReader::Begin() {
  if (!Create()) return false;
  if (setjmp(png_jmpbuf(png_))) return false;
  png_set_read_fn(png_, this, OnRead);
  if (strict_) png_set_crc_action(png_, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png_, info_);
  width_ = png_get_image_width(png_, info_);
  height_ = png_get_image_height(png_, info_);
  bit_depth_ = png_get_bit_depth(png_, info_);
  colour_type_ = png_get_color_type(png_, info_);
  if (png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE) return ReadHeld();
  if (colour_type_ == PNG_COLOR_TYPE_PALETTE) {
    png_read_update_info(png_, info_);
    indices_.resize(png_get_rowbytes(png_, info_));
    return true;
  }

  // A row of any image as 16-bit RGBA: palette entries, grey levels and
  // tRNS colours expanded, grey copied to red, green and blue, and an
  // opaque alpha where the image has none.
  png_set_expand(png_);
  png_set_expand_16(png_);
  png_set_gray_to_rgb(png_);
  if ((colour_type_ & PNG_COLOR_MASK_ALPHA) == 0 &&
      png_get_valid(png_, info_, PNG_INFO_tRNS) == 0) {
    png_set_add_alpha(png_, 0xFFFF, PNG_FILLER_AFTER);
  }
  png_read_update_info(png_, info_);
  if (png_get_rowbytes(png_, info_) != std::size_t{width_} * kPixelBytes) {
    png_error(png_, "its rows do not expand to 16-bit RGBA");
  }
  return true;
}

bool PngReader::ReadHeld() {
  // Called from Begin, under its setjmp.
  const int passes = png_set_interlace_handling(png_);
  png_read_update_info(png_, info_);
  held_row_bytes_ = png_get_rowbytes(png_, info_);
  if (held_row_bytes_ == 0 || height_ > max_held_ / held_row_bytes_) {
    too_large_ = true;
    png_error(png_, "too large to hold");
  }
  // Pages that no row reaches are never touched: a file whose data ends
  // early costs only what it filled.
  held_.reset(static_cast<png_byte*>(std::calloc(height_, held_row_bytes_)));
  if (held_ == nullptr) {
    too_large_ = true;
    png_error(png_, "out of memory");
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height_; ++y) {
      png_read_row(png_, held_.get() + std::size_t{y} * held_row_bytes_, nullptr);
    }
  }
  return true;
}

bool PngReader::ReadRow(std::uint8_t* row) {
  if (next_row_ >= height_) return false;
  if (held_ != nullptr) {
    ExpandRow(held_.get() + std::size_t{next_row_++} * held_row_bytes_, row);
    return true;
  }
  if (setjmp(png_jmpbuf(png_))) return false;
  if (!indices_.empty()) {
    png_read_row(png_, indices_.data(), nullptr);
    ExpandRow(indices_.data(), row);
  } else {
    png_read_row(png_, row, nullptr);
  }
  ++next_row_;
  return true;
}

bool PngReader::ReadEnd() {
  if (setjmp(png_jmpbuf(png_))) return false;
  png_read_end(png_, nullptr);
  return true;
}

std::optional<Digest> PngReader::Animation() {
  if (animation_ == nullptr) return std::nullopt;
  return animation_->Finish();
}

bool PngReader::Finish() {
  if (!ReadEnd()) return false;
  if (!damage_.empty()) {
    error_ = damage_;
    return false;
  }
  if (!misplaced_.empty()) {
    error_ = misplaced_;
    return false;
  }
  // libpng gives opaque black for it; other viewers show other colours, or
  // nothing.
  if (index_past_palette_) {
    error_ = "a palette index is past the palette's end";
    return false;
  }
  std::uint8_t more;
  std::size_t got = 0;
  std::string why;
  if (!source_.Read(&more, 1, &got, &why)) {
    error_ = why;
    unreadable_ = true;
    return false;
  }
  if (got != 0) {
    error_ = "it goes on after its IEND chunk";
    return false;
  }
  return true;
}

// The same expansion that Begin asks of libpng, for a row in the image's
// own form (of an interlaced image held whole, or of palette indices): grey levels of fewer than 8
// bits scaled by repeating their bits, 8-bit samples by repeating their byte, a palette index
// looked up (black past the palette's end, as libpng gives it), and the alpha of a tRNS colour
// (compared in the image's own bit depth) or palette entry.
void PngReader::ExpandRow(const png_byte* in, std::uint8_t* row) {
  const int channels = png_get_channels(png_, info_);
  const unsigned depth = static_cast<unsigned>(bit_depth_);
  const unsigned mask = depth == 16 ? 0xFFFFu : (1u << depth) - 1;
  auto sample = [&](std::uint32_t x, int channel) -> unsigned {
    const std::size_t index = std::size_t{x} * channels + channel;
    if (depth == 16) return (unsigned{in[index * 2]} << 8) | in[index * 2 + 1];
    if (depth == 8) return in[index];
    const std::size_t bit = index * depth;
    return (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
  };
  // A sample of depth bits as 16 bits.
  auto wide = [&](unsigned value) -> unsigned { return value * (0xFFFFu / mask); };

  png_colorp palette = nullptr;
  int palette_size = 0;
  png_get_PLTE(png_, info_, &palette, &palette_size);
  png_bytep trans_alpha = nullptr;
  int trans_count = 0;
  png_color_16p trans_colour = nullptr;
  const bool has_trans = png_get_tRNS(png_, info_, &trans_alpha, &trans_count, &trans_colour) != 0;

  for (std::uint32_t x = 0; x < width_; ++x) {
    unsigned rgba[4] = {0, 0, 0, 0xFFFF};
    switch (colour_type_) {
      case PNG_COLOR_TYPE_PALETTE: {
        const unsigned index = sample(x, 0);
        if (static_cast<int>(index) < palette_size) {
          rgba[0] = palette[index].red * 257u;
          rgba[1] = palette[index].green * 257u;
          rgba[2] = palette[index].blue * 257u;
        } else {
          index_past_palette_ = true;
        }
        if (has_trans && static_cast<int>(index) < trans_count) rgba[3] = trans_alpha[index] * 257u;
        break;
      }
      case PNG_COLOR_TYPE_GRAY: {
        const unsigned grey = sample(x, 0);
        rgba[0] = rgba[1] = rgba[2] = wide(grey);
        if (has_trans && grey == (trans_colour->gray & mask)) rgba[3] = 0;
        break;
      }
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        rgba[0] = rgba[1] = rgba[2] = wide(sample(x, 0));
        rgba[3] = wide(sample(x, 1));
        break;
      case PNG_COLOR_TYPE_RGB: {
        const unsigned r = sample(x, 0), g = sample(x, 1), b = sample(x, 2);
        rgba[0] = wide(r);
        rgba[1] = wide(g);
        rgba[2] = wide(b);
        if (has_trans && r == (trans_colour->red & mask) && g == (trans_colour->green & mask) &&
            b == (trans_colour->blue & mask)) {
          rgba[3] = 0;
        }
        break;
      }
      default:  // RGBA
        for (int c = 0; c < 4; ++c) rgba[c] = wide(sample(x, c));
        break;
    }
    for (int c = 0; c < 4; ++c) {
      row[std::size_t{x} * kPixelBytes + c * 2] = static_cast<std::uint8_t>(rgba[c] >> 8);
      row[std::size_t{x} * kPixelBytes + c * 2 + 1] = static_cast<std::uint8_t>(rgba[c]);
    }
  }
}

ColourInfo PngReader::Colours() const {
  ColourInfo colours;
  colours.gamma_given = png_get_gAMA_fixed(png_, info_, &colours.gamma) != 0;
  png_fixed_point* c = colours.chromaticities;
  colours.chromaticities_given =
      png_get_cHRM_fixed(png_, info_, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0;
  colours.srgb_given = png_get_sRGB(png_, info_, &colours.srgb_intent) != 0;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  colours.profile_given = png_get_iCCP(png_, info_, &name, &compression, &profile, &length) != 0;
  if (colours.profile_given) colours.profile.assign(reinterpret_cast<const char*>(profile), length);
  return colours;
}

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
  if (reader.too_large()) {
    return Verdict(PixelCheck::Verdict::kTooLarge, "an interlaced image of " +
                                                       Size(reader.width(), reader.height()) +
                                                       " pixels is too large to compare");
  }
  if (original) return Verdict(PixelCheck::Verdict::kOriginalUnread, reader.error());
  return Verdict(
      reader.unreadable() ? PixelCheck::Verdict::kUnreadable : PixelCheck::Verdict::kDamaged,
      reader.error());
}

// A result read with a warning that the original, when there is one, did
// not raise too: a fault libpng read past, so damage.
PixelCheck NewWarning(const PngReader& result, const PngReader* original) {
  for (const std::string& warning : result.warnings()) {
    if (original != nullptr && std::find(original->warnings().begin(), original->warnings().end(),
                                         warning) != original->warnings().end()) {
      continue;
    }
    return Verdict(PixelCheck::Verdict::kDamaged, warning);
  }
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
      const std::size_t x = static_cast<std::size_t>(differs.first - old_row.begin()) / kPixelBytes;
      return Verdict(PixelCheck::Verdict::kOtherPixels,
                     "first at column " + std::to_string(x) + " of row " + std::to_string(y));
    }
  }
  before.Drain();
  if (!after.Finish()) return Failed(after, false);
  if (const PixelCheck warned = NewWarning(after, &before); !warned.same()) return warned;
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

bool BmpDimensions(const std::string& head, std::uint32_t* width, std::uint32_t* height) {
  auto little = [&](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
      value = (value << 8) | static_cast<unsigned char>(head[at + i]);
    return value;
  };
  if (head.size() < 18 || head.compare(0, 2, "BM") != 0) return false;
  const std::uint32_t header_size = little(14, 4);
  if (header_size == 12) {  // BITMAPCOREHEADER: 16-bit sizes
    if (head.size() < 22) return false;
    *width = little(18, 2);
    *height = little(20, 2);
  } else {
    if (header_size < 16 || head.size() < 26) return false;
    const std::int32_t w = static_cast<std::int32_t>(little(18, 4));
    const std::int32_t h = static_cast<std::int32_t>(little(22, 4));
    // A negative height is an image stored top row first.
    if (w <= 0 || h == 0 || h == INT32_MIN) return false;
    *width = static_cast<std::uint32_t>(w);
    *height = static_cast<std::uint32_t>(h < 0 ? -h : h);
  }
  return *width != 0 && *height != 0;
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
