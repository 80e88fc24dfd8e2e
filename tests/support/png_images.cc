/*
 * Builds test images in memory as packed PNG samples, writes them with libpng into a string and
 * reads PNGs back as 16-bit RGBA. RowBytes sets each row's length for both generation and
 * encoding. On decoding, an overrun or bad data raises a libpng error that jumps to the setjmp in
 * ReadHeader or ReadRows, and then no rows are returned.
 */
#include "support/png_images.h"

#include <random>

namespace {

// Samples per pixel. A palette pixel is one index, and the default case covers RGBA.
int Channels(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// libpng's write callback; the io pointer is the string that Encode passes in.
void AppendTo(png_structp png, png_bytep data, std::size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// The first pixel's samples, as tRNS would give them.
png_color_16 FirstColour(const Image& image) {
  png_color_16 colour{};
  const auto& row = image.rows[0];
  auto sample = [&](int channel) -> png_uint_16 {
    if (image.depth == 16) {
      return static_cast<png_uint_16>((static_cast<unsigned char>(row[channel * 2]) << 8) |
                                      static_cast<unsigned char>(row[channel * 2 + 1]));
    }
    if (image.depth == 8) return static_cast<unsigned char>(row[channel]);
    // Below 8 bits only grey is possible outside palettes, so the top bits of the first byte are
    // the first sample: depth 2 and byte 0xC5 give 3.
    return static_cast<png_uint_16>(static_cast<unsigned char>(row[0]) >> (8 - image.depth));
  };
  if (image.colour_type == PNG_COLOR_TYPE_GRAY) {
    colour.gray = sample(0);
  } else {
    colour.red = sample(0);
    colour.green = sample(1);
    colour.blue = sample(2);
  }
  return colour;
}

}  // namespace

std::size_t RowBytes(const Image& image) {
  // Bits per row rounded up to whole bytes: 5 grey pixels at depth 2 are 10 bits, so 2 bytes.
  return (std::size_t{image.width} * Channels(image.colour_type) * image.depth + 7) / 8;
}

Image RandomImage(int colour_type, int depth, bool trans, std::uint32_t width, std::uint32_t height,
                  unsigned seed) {
  std::mt19937 random(seed);
  Image image;
  image.width = width;
  image.height = height;
  image.colour_type = colour_type;
  image.depth = depth;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::string row(RowBytes(image), '\0');
    // Every packed byte is random. With 2^depth palette entries, every index a byte can hold is in
    // range.
    for (char& byte : row) byte = static_cast<char>(random());
    image.rows.push_back(row);
  }
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < (1 << depth); ++i) {
      image.palette.push_back({static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i),
                               static_cast<png_byte>(i * 11 + 3)});
    }
    if (trans) {
      // Only the first (1 << depth) / 2 + 1 entries get an alpha, 2 at depth 1 and 129 at depth 8;
      // PNG treats the rest as opaque.
      for (int i = 0; i < (1 << depth) / 2 + 1; ++i)
        image.trans_alpha += static_cast<char>(random());
    }
  } else {
    // For grey and RGB, transparency is only a flag; Encode derives the colour from the first
    // pixel.
    image.trans_colour = trans;
  }
  return image;
}

std::string Encode(const Image& image, bool interlaced,
                   const std::function<void(png_structp, png_infop)>& more) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendTo, nullptr);
  // IHDR, PLTE, tRNS and whatever more sets all come before png_write_info, so their chunks
  // precede the image data.
  png_set_IHDR(png, info, image.width, image.height, image.depth, image.colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  }
  if (!image.trans_alpha.empty()) {
    png_set_tRNS(png, info, reinterpret_cast<png_const_bytep>(image.trans_alpha.data()),
                 static_cast<int>(image.trans_alpha.size()), nullptr);
  }
  if (image.trans_colour) {
    png_color_16 colour = FirstColour(image);
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  if (more) more(png, info);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const std::string& row : image.rows) {
    // libpng takes non-const row pointers, but it only reads them here.
    rows.push_back(reinterpret_cast<png_bytep>(const_cast<char*>(row.data())));
  }
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Image PatternImage(int colour_type, int depth, bool trans, std::uint32_t width,
                   std::uint32_t height) {
  // Takes header, palette and transparency from a seed-1 random image, then overwrites every
  // sample. trans_colour follows the pattern, because Encode reads the first pixel only at write
  // time.
  Image image = RandomImage(colour_type, depth, trans, width, height, 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::string& row = image.rows[y];
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Palette indices stay within the palette: 2^depth entries.
      row[i] = static_cast<char>(
          (i / 3 + y / 2) & (colour_type == PNG_COLOR_TYPE_PALETTE && depth == 8 ? 0x3F : 0xFF));
    }
  }
  return image;
}

void Uncompressed(png_structp png, png_infop) { png_set_compression_level(png, 0); }

namespace {

struct Reading {
  const std::string* png;
  std::size_t at;
};

void ReadFrom(png_structp png, png_bytep data, std::size_t size) {
  auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
  // Written as a subtraction, so at + size cannot overflow. png_error does not return; it jumps to
  // the caller's setjmp.
  if (reading->png->size() - reading->at < size) png_error(png, "the file ends too soon");
  reading->png->copy(reinterpret_cast<char*>(data), size, reading->at);
  reading->at += size;
}

// Each calls libpng under its own setjmp, and keeps no object with a
// destructor in its frame.
bool ReadHeader(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // Together these expand palettes, low depths and tRNS, widen samples to 16 bits, turn grey into
  // RGB and add an opaque 0xFFFF alpha where none exists. Interlace handling lets png_read_image
  // undo Adam7, and the update makes rowbytes match.
  png_set_expand(png);
  png_set_expand_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool ReadRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

}  // namespace

std::vector<std::string> DecodeRgba16(const std::string& png) {
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(reader);
  Reading reading{&png, 0};
  png_set_read_fn(reader, &reading, ReadFrom);
  std::vector<std::string> rows;
  if (ReadHeader(reader, info) &&
      png_get_rowbytes(reader, info) == std::size_t{png_get_image_width(reader, info)} * 8) {
    rows.assign(png_get_image_height(reader, info),
                std::string(png_get_rowbytes(reader, info), '\0'));
    std::vector<png_bytep> pointers;
    for (std::string& row : rows) pointers.push_back(reinterpret_cast<png_bytep>(&row[0]));
    if (!ReadRows(reader, info, pointers.data())) rows.clear();
  }
  png_destroy_read_struct(&reader, &info, nullptr);
  return rows;
}
