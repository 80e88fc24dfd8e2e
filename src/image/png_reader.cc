#include "image/png_reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace {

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

}  // namespace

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

bool PngReader::ReadHeader() {
  if (!Create()) return false;
  if (setjmp(png_jmpbuf(png_))) return false;
  png_set_read_fn(png_, this, OnRead);
  if (strict_) png_set_crc_action(png_, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png_, info_);
  width_ = png_get_image_width(png_, info_);
  height_ = png_get_image_height(png_, info_);
  bit_depth_ = png_get_bit_depth(png_, info_);
  colour_type_ = png_get_color_type(png_, info_);
  return true;
}

unsigned PngReader::bits_per_pixel() const {
  return static_cast<unsigned>(bit_depth_) * png_get_channels(png_, info_);
}

bool PngReader::Begin() {
  if (!ReadHeader()) return false;
  if (setjmp(png_jmpbuf(png_))) return false;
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
