/*
 * Builds minimal PNG and BMP files of exact byte sizes, and rewrites PNGs for tests. Small helpers
 * write and read integers in either byte order and wrap zlib's compress2 and inflate. PngChunk
 * frames data with its length and CRC, PngHeader starts a file with the signature and IHDR, and
 * FilledUp pads a file to a requested size with a filler chunk before IEND. Each rewriting
 * function parses its input with a chunk walk, or with PlainRgb for unfiltered 8-bit RGB. It then
 * inflates the image data, alters or re-encodes it, and rebuilds the file through these same
 * builders.
 */
#include "support/tiny_images.h"

#include <zlib.h>

#include <vector>

namespace {

// Writes the four bytes most significant first, as PNG stores lengths, sizes and CRCs; 13 becomes
// 00 00 00 0D.
void PutBigEndian(std::string* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// Writes the low bytes bytes of value, least significant first, as BMP fields are stored; higher
// bytes are dropped, so 58 with bytes 4 gives 3A 00 00 00.
void PutLittleEndian(std::string* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// The caller must make sure four bytes exist from at; nothing is checked here.
std::uint32_t ReadBigEndian(const std::string& data, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// Walks from the highest byte down so each earlier byte ends up less significant; bytes 0x36 0x00
// with bytes 2 give 54.
std::uint32_t ReadLittleEndian(const std::string& data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

const char kSignature[] = "\x89PNG\r\n\x1a\n";

// Compresses at level 9, the tightest zlib offers, into a buffer of compressBound's worst-case
// size, then trims it to the length compress2 writes back into size.
std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// Appends inflated bytes to raw, up to 16 KiB per call, and succeeds only when the stream reaches
// its end with its check value intact. A checksum mismatch stops with Z_DATA_ERROR, and input that
// runs out before the end stops at Z_BUF_ERROR with nothing left to read; bytes after the stream's
// end are ignored.
bool Inflate(const std::string& compressed, std::string* raw) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  char buffer[1 << 14];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    raw->append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END;
}

// head (the chunks before IEND, signature included) filled up to size with
// a "shRk" chunk where that fits, then IEND.
std::string FilledUp(std::string head, std::size_t size) {
  // IEND takes 12 bytes (length, type, CRC, no data), and a filler chunk needs 12 more before its
  // data. With a 60-byte head and size 100, base is 72 and the filler carries 16 bytes: 60 + 28 +
  // 12 = 100. A size below base, or 1 to 11 bytes over it, gets no filler, and the result is base
  // bytes.
  const std::size_t base = head.size() + 12;
  if (size >= base + 12) head += PngChunk("shRk", std::string(size - base - 12, 'x'));
  return head + PngChunk("IEND", "");
}

// IHDR holds 13 bytes: width, height, bit depth, colour type, then the compression, filter and
// interlace methods, all 0. The result is 33 bytes, the minimum PlainRgb accepts.
std::string PngHeader(std::uint32_t width, std::uint32_t height, int depth, int colour_type) {
  std::string header;
  PutBigEndian(&header, width);
  PutBigEndian(&header, height);
  header += static_cast<char>(depth);
  header += static_cast<char>(colour_type);
  header += std::string(3, '\0');
  return std::string(kSignature, 8) + PngChunk("IHDR", header);
}

// The parts of a PNG with 8-bit RGB rows, unfiltered: its width and height
// and its raw image data (each row a filter byte, then its pixels).
bool PlainRgb(const std::string& png, std::uint32_t* width, std::uint32_t* height,
              std::string* raw) {
  // Offsets follow PngHeader's layout: IHDR's type at 12, width at 16, height at 20, depth at 24,
  // colour type at 25, interlace at 28.
  if (png.size() < 33 || png.compare(0, 8, kSignature, 8) != 0 || png.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  *width = ReadBigEndian(png, 16);
  *height = ReadBigEndian(png, 20);
  // Accepts only bit depth 8, colour type 2 (RGB) and no interlacing.
  if (png[24] != 8 || png[25] != 2 || png[28] != 0) return false;
  std::string compressed;
  // Stops when fewer than 12 bytes remain and rejects a length running past the end, so substr
  // never reads beyond the file; every IDAT's data joins in order into one stream.
  for (std::size_t at = 8; png.size() - at >= 12;) {
    const std::uint32_t length = ReadBigEndian(png, at);
    if (length > png.size() - at - 12) return false;
    if (png.compare(at + 4, 4, "IDAT") == 0) compressed += png.substr(at + 8, length);
    at += 12 + length;
  }
  if (!Inflate(compressed, raw)) return false;
  // Each row is a filter byte plus three bytes per pixel; a 2x3 image needs 3 rows of 7, so 21
  // bytes.
  const std::size_t row = 1 + std::size_t{*width} * 3;
  if (raw->size() != row * *height) return false;
  // Only filter 0 (none) is accepted, so raw holds the pixels as they are.
  for (std::size_t at = 0; at < raw->size(); at += row) {
    if ((*raw)[at] != 0) return false;
  }
  return true;
}

}  // namespace

// The CRC covers the type and data but not the length, as PNG requires.
std::string PngChunk(const std::string& type, const std::string& data) {
  std::string chunk;
  PutBigEndian(&chunk, static_cast<std::uint32_t>(data.size()));
  chunk += type + data;
  const std::string covered = type + data;
  PutBigEndian(&chunk,
               static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(covered.data()),
                                                static_cast<uInt>(covered.size()))));
  return chunk;
}

// TinyPng(0) gets no filler, so this is the head plus IEND.
std::size_t TinyPngBaseSize() { return TinyPng(0).size(); }

std::string TinyPng(std::size_t size) {
  // One grey pixel, mid-grey, after its row's filter byte (none).
  const std::string head =
      PngHeader(1, 1, 8, 0) + PngChunk("IDAT", Deflate(std::string("\0\x80", 2)));
  return FilledUp(head, size);
}

std::string TinyBmp(std::size_t size) {
  // The 14-byte file header: total size 58, reserved zeros, and pixel data at offset 54, right
  // after the 40-byte info header.
  std::string bmp = "BM";
  PutLittleEndian(&bmp, 58, 4);
  PutLittleEndian(&bmp, 0, 4);
  PutLittleEndian(&bmp, 54, 4);
  PutLittleEndian(&bmp, 40, 4);  // BITMAPINFOHEADER
  // Width 1, height 1, one plane, 24 bits per pixel, no compression, and 4 bytes of pixel data,
  // since each row is padded to a multiple of four bytes.
  PutLittleEndian(&bmp, 1, 4);
  PutLittleEndian(&bmp, 1, 4);
  PutLittleEndian(&bmp, 1, 2);
  PutLittleEndian(&bmp, 24, 2);
  PutLittleEndian(&bmp, 0, 4);
  PutLittleEndian(&bmp, 4, 4);
  PutLittleEndian(&bmp, 2835, 4);
  PutLittleEndian(&bmp, 2835, 4);
  PutLittleEndian(&bmp, 0, 4);
  PutLittleEndian(&bmp, 0, 4);
  bmp += std::string("\x20\x40\x60\0", 4);
  // Zero bytes after the pixels make up size; a size below 58 leaves the image at 58 bytes.
  if (size > bmp.size()) bmp += std::string(size - bmp.size(), '\0');
  return bmp;
}

std::string ImageOfSize(const std::string& name, std::size_t size) {
  // The last four characters decide the kind, lowercased for ASCII letters only, so "A.BMP" is a
  // BMP.
  std::string extension = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == ".bmp") return size >= 58 ? TinyBmp(size) : std::string(size, 'd');
  const std::size_t base = TinyPngBaseSize();
  // No PNG can be 1 to 11 bytes above the base, since a filler chunk costs 12, so those sizes and
  // any below the base get plain bytes instead.
  return size == base || size >= base + 12 ? TinyPng(size) : std::string(size, 'd');
}

bool ShrunkPng(const std::string& png, std::size_t size, std::string* out) {
  if (png.compare(0, 8, kSignature, 8) != 0) return false;
  std::string before;  // the chunks before the image data
  std::string after;   // and after it, IEND left out
  std::string compressed;
  bool seen_data = false;
  // Walks chunk by chunk up to IEND; running out of bytes first, or a length past the end, fails.
  // Chunks after IEND are never read.
  for (std::size_t at = 8;;) {
    if (png.size() - at < 12) return false;
    const std::uint32_t length = ReadBigEndian(png, at);
    if (length > png.size() - at - 12) return false;
    const std::string type = png.substr(at + 4, 4);
    const std::string chunk = png.substr(at, 12 + length);
    at += 12 + length;
    if (type == "IEND") break;
    // IDAT data is gathered into one stream. Other chunks keep their order, split by whether image
    // data came before them, so the rebuilt file puts them on the same side of its single IDAT.
    // The shRk filler is dropped.
    if (type == "IDAT") {
      compressed += chunk.substr(8, length);
      seen_data = true;
    } else if (type != "shRk") {
      (seen_data ? after : before) += chunk;
    }
  }
  std::string raw;
  // A file with no IDAT, or with data that does not inflate to its end, is refused.
  if (!seen_data || !Inflate(compressed, &raw)) return false;
  *out =
      FilledUp(std::string(kSignature, 8) + before + PngChunk("IDAT", Deflate(raw)) + after, size);
  return true;
}

bool PngOfBmp(const std::string& bmp, std::size_t size, std::string* out) {
  // 26 bytes cover the file header, the info header's size at 14, and the width and height fields
  // up to offset 25.
  if (bmp.size() < 26 || bmp.compare(0, 2, "BM") != 0) return false;
  const std::uint32_t header = ReadLittleEndian(bmp, 14, 4);
  std::uint32_t width;
  std::uint32_t height;
  // A 12-byte header stores 16-bit unsigned width and height. Other headers store 32-bit signed
  // ones at 18 and 22, where a negative height means rows stored top-down, so its magnitude is
  // taken; both are capped at 65536.
  if (header == 12) {
    width = ReadLittleEndian(bmp, 18, 2);
    height = ReadLittleEndian(bmp, 20, 2);
  } else {
    const auto w = static_cast<std::int32_t>(ReadLittleEndian(bmp, 18, 4));
    const auto h = static_cast<std::int32_t>(ReadLittleEndian(bmp, 22, 4));
    if (w <= 0 || h == 0 || h < -65536 || h > 65536 || w > 65536) return false;
    width = static_cast<std::uint32_t>(w);
    height = static_cast<std::uint32_t>(h < 0 ? -h : h);
  }
  // Width 10 takes (10 + 7) / 8 = 2 bytes a row plus its filter byte, so height 4 gives 12 zero
  // bytes.
  if (width == 0 || height == 0) return false;
  // 1-bit grey: each row its filter byte and a bit per pixel, all 0.
  const std::string raw(std::size_t{height} * (1 + (width + 7) / 8), '\0');
  *out = FilledUp(PngHeader(width, height, 1, 0) + PngChunk("IDAT", Deflate(raw)), size);
  return true;
}

bool RepixelledPng(const std::string& png, std::string* out) {
  std::uint32_t width;
  std::uint32_t height;
  std::string raw;
  if (!PlainRgb(png, &width, &height, &raw)) return false;
  // raw[0] is the first row's filter byte, so raw[1] is the first pixel's red, and XOR 1 flips its
  // lowest bit. The output keeps only IHDR and one IDAT, with no filler.
  raw[1] = static_cast<char>(raw[1] ^ 1);
  *out = FilledUp(PngHeader(width, height, 8, 2) + PngChunk("IDAT", Deflate(raw)), 0);
  return true;
}

bool BrokenStreamPng(const std::string& png, std::string* out) {
  std::uint32_t width;
  std::uint32_t height;
  std::string raw;
  if (!PlainRgb(png, &width, &height, &raw)) return false;
  // The stream's own checksum, its last four bytes: every pixel still
  // inflates as it was, and only the end of the stream tells.
  std::string compressed = Deflate(raw);
  // Inflate then fails with Z_DATA_ERROR, while each chunk's CRC, computed by PngChunk over the
  // altered bytes, still matches.
  compressed.back() = static_cast<char>(compressed.back() ^ 0x55);
  *out = FilledUp(PngHeader(width, height, 8, 2) + PngChunk("IDAT", compressed), 0);
  return true;
}

bool PalettePng(const std::string& png, std::string* out) {
  std::uint32_t width;
  std::uint32_t height;
  std::string raw;
  if (!PlainRgb(png, &width, &height, &raw)) return false;
  // colours lists each distinct RGB triple in the order first seen; a linear search finds its
  // position, which is the palette index.
  std::vector<std::string> colours;
  std::string indexed;
  const std::size_t row = 1 + std::size_t{width} * 3;
  for (std::size_t at = 0; at < raw.size(); at += row) {
    // Each indexed row starts with filter byte 0, then one byte per pixel.
    indexed += '\0';
    for (std::size_t x = 0; x < width; ++x) {
      const std::string colour = raw.substr(at + 1 + x * 3, 3);
      std::size_t index = 0;
      while (index < colours.size() && colours[index] != colour) ++index;
      if (index == colours.size()) colours.push_back(colour);
      // The 257th distinct colour gets index 256, which a byte cannot hold, so the image is
      // refused.
      if (index > 255) return false;
      indexed += static_cast<char>(index);
    }
  }
  std::string palette;
  // PLTE is the triples back to back, three bytes per entry.
  for (const std::string& colour : colours) palette += colour;
  *out = FilledUp(PngHeader(width, height, 8, 3) + PngChunk("PLTE", palette) +
                      PngChunk("IDAT", Deflate(indexed)),
                  0);
  return true;
}
