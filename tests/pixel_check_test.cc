// The proof that a result is the same image: images written by libpng in
// every colour type and bit depth, interlaced and not, compared with each
// other in the forms an optimiser may choose, changed by one sample, given
// other colour information, and damaged in the ways a broken tool damages
// them.
#include "image/pixel_check.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/image_size.h"
#include "support/files.h"
#include "support/png_images.h"
#include "support/tiny_images.h"

namespace {

PixelCheck Compare(const std::string& original, const std::string& result,
                   const PixelCheckLimits& limits = PixelCheckLimits()) {
  MemorySource before(original.data(), original.size());
  MemorySource after(result.data(), result.size());
  return ComparePngPixels(before, after, limits);
}

struct Format {
  const char* name;
  int colour_type;
  int depth;
  bool trans;
};

const Format kFormats[] = {
    {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false},
    {"grey 2 tRNS", PNG_COLOR_TYPE_GRAY, 2, true},
    {"grey 4", PNG_COLOR_TYPE_GRAY, 4, false},
    {"grey 8 tRNS", PNG_COLOR_TYPE_GRAY, 8, true},
    {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false},
    {"grey 16 tRNS", PNG_COLOR_TYPE_GRAY, 16, true},
    {"RGB 8", PNG_COLOR_TYPE_RGB, 8, false},
    {"RGB 8 tRNS", PNG_COLOR_TYPE_RGB, 8, true},
    {"RGB 16 tRNS", PNG_COLOR_TYPE_RGB, 16, true},
    {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false},
    {"palette 2 tRNS", PNG_COLOR_TYPE_PALETTE, 2, true},
    {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, false},
    {"palette 8 tRNS", PNG_COLOR_TYPE_PALETTE, 8, true},
    {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
    {"grey+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
    {"RGBA 8", PNG_COLOR_TYPE_RGBA, 8, false},
    {"RGBA 16", PNG_COLOR_TYPE_RGBA, 16, false},
};

// An interlaced image is held in its own form and expanded by the check
// itself; a plain one is expanded by libpng. Both ways must agree, in every
// format, at sizes where some of the seven passes are empty too; and any
// changed sample must be found, at its place.
TEST(PixelCheck, InterlacedAndPlainAgreeAndEveryChangeIsFound) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {3, 2}, {13, 11}};
  for (const Format& format : kFormats) {
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(std::string(format.name) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
      const Image image =
          RandomImage(format.colour_type, format.depth, format.trans, width, height, width);
      const std::string plain = Encode(image, false);
      const std::string interlaced = Encode(image, true);
      EXPECT_TRUE(Compare(interlaced, plain).same()) << Compare(interlaced, plain).detail;
      EXPECT_TRUE(Compare(plain, interlaced).same()) << Compare(plain, interlaced).detail;
      EXPECT_TRUE(Compare(interlaced, interlaced).same());
      EXPECT_TRUE(Compare(plain, plain).same());

      const std::uint32_t y = height / 2;
      const int channels[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
      const std::size_t pixel_bits = std::size_t{1} * format.depth * channels[format.colour_type];
      // The highest bit of the first sample of the first pixel of that row,
      // and of its last pixel.
      for (const std::uint32_t x : {0u, width - 1}) {
        Image changed = image;
        const std::size_t bit = x * pixel_bits;
        changed.rows[y][bit / 8] = static_cast<char>(changed.rows[y][bit / 8] ^ (0x80 >> bit % 8));
        for (const bool original_interlaced : {false, true}) {
          const PixelCheck check =
              Compare(original_interlaced ? interlaced : plain, Encode(changed, false));
          EXPECT_EQ(check.verdict, PixelCheck::Verdict::kOtherPixels);
          EXPECT_EQ(check.detail,
                    "first at column " + std::to_string(x) + " of row " + std::to_string(y));
        }
      }
    }
  }
}

// Palette indices past the palette's end: libpng gives opaque black, and an
// original, interlaced or not, expanded by the check itself, shows the
// same. Viewers differ on them, so a result that has them is damaged.
TEST(PixelCheck, IndicesPastThePaletteAgreeInterlacedAndPlain) {
  Image image;
  image.width = 9;
  image.height = 9;
  image.colour_type = PNG_COLOR_TYPE_PALETTE;
  image.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  image.trans_alpha = std::string("\x20\x40", 2);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < image.width; ++x) row += static_cast<char>((x * 7 + y) % 6 * 50);
    image.rows.push_back(row);
  }
  // libpng writes such indices only when asked not to check them.
  const auto unchecked = [](png_structp png, png_infop) {
    png_set_check_for_invalid_index(png, 0);
  };
  const std::string interlaced = Encode(image, true, unchecked);
  const std::string plain = Encode(image, false, unchecked);
  EXPECT_EQ(Compare(interlaced, plain).detail, "a palette index is past the palette's end");
  // libpng itself sees them where it does not expand the rows.
  EXPECT_EQ(Compare(plain, interlaced).detail, "IDAT: Read palette index exceeding num_palette");
  Image opaque_black = image;
  opaque_black.colour_type = PNG_COLOR_TYPE_RGBA;
  opaque_black.palette.clear();
  opaque_black.trans_alpha.clear();
  opaque_black.rows.clear();
  for (const std::string& row : image.rows) {
    std::string rgba;
    for (const char index : row) {
      const auto i = static_cast<unsigned char>(index);
      const png_color c = i < 3 ? image.palette[i] : png_color{0, 0, 0};
      rgba += {static_cast<char>(c.red), static_cast<char>(c.green), static_cast<char>(c.blue),
               static_cast<char>(i < 2 ? image.trans_alpha[i] : '\xFF')};
    }
    opaque_black.rows.push_back(rgba);
  }
  for (const std::string& original : {interlaced, plain}) {
    EXPECT_TRUE(Compare(original, Encode(opaque_black, false)).same())
        << Compare(original, Encode(opaque_black, false)).detail;
  }
  // The first index past the end, which libpng itself does not report.
  Image one_past = image;
  for (std::string& row : one_past.rows) {
    for (char& index : row) index = static_cast<char>(std::min<unsigned char>(index, 3));
  }
  EXPECT_EQ(Compare(Encode(opaque_black, false), Encode(one_past, false, unchecked)).detail,
            "a palette index is past the palette's end");
}

// What an optimiser does losslessly (fewer bits, a palette, no alpha where
// all is opaque, grey for equal red, green and blue) keeps the image; what
// looks alike but is not (one alpha step short of opaque) does not.
TEST(PixelCheck, SameImageInAnotherFormAndAlikeButOther) {
  // Four colours over 6x4 pixels, in RGB, in RGBA, and as a palette.
  const png_color colours[] = {{10, 20, 30}, {200, 0, 5}, {7, 7, 7}, {255, 255, 255}};
  auto build = [&](int colour_type, int depth, png_byte alpha) {
    Image image;
    image.width = 6;
    image.height = 4;
    image.colour_type = colour_type;
    image.depth = depth;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::string row;
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const png_color& c = colours[(x + y) % 4];
        auto put = [&](png_byte v) {
          row += static_cast<char>(v);
          if (depth == 16) row += static_cast<char>(v);  // the same byte twice: 16 bits for 8
        };
        if (colour_type == PNG_COLOR_TYPE_PALETTE) {
          row += static_cast<char>((x + y) % 4);
          continue;
        }
        if (colour_type == PNG_COLOR_TYPE_GRAY) {
          put(c.green);  // only used with equal samples
          continue;
        }
        put(c.red);
        put(c.green);
        put(c.blue);
        if (colour_type == PNG_COLOR_TYPE_RGBA) put(alpha);
      }
      image.rows.push_back(row);
    }
    if (colour_type == PNG_COLOR_TYPE_PALETTE)
      image.palette.assign(std::begin(colours), std::end(colours));
    return image;
  };
  const std::string rgb8 = Encode(build(PNG_COLOR_TYPE_RGB, 8, 0), false);
  const std::string rgb16 = Encode(build(PNG_COLOR_TYPE_RGB, 16, 0), true);
  const std::string rgba_opaque = Encode(build(PNG_COLOR_TYPE_RGBA, 8, 255), false);
  const std::string rgba_almost = Encode(build(PNG_COLOR_TYPE_RGBA, 8, 254), false);
  const std::string palette = Encode(build(PNG_COLOR_TYPE_PALETTE, 8, 0), false);
  Image palette_image = build(PNG_COLOR_TYPE_PALETTE, 8, 0);
  palette_image.trans_alpha = std::string(4, '\xFE');
  const std::string palette_almost = Encode(palette_image, false);

  EXPECT_TRUE(Compare(rgb16, rgb8).same()) << "16 bits that repeat their byte, as 8";
  EXPECT_TRUE(Compare(rgb8, palette).same()) << "a palette";
  EXPECT_TRUE(Compare(rgba_opaque, palette).same()) << "opaque alpha dropped";
  EXPECT_TRUE(Compare(rgba_almost, palette_almost).same()) << "alpha as palette transparency";
  EXPECT_EQ(Compare(rgba_almost, rgb8).verdict, PixelCheck::Verdict::kOtherPixels);
  EXPECT_EQ(Compare(rgb8, palette_almost).verdict, PixelCheck::Verdict::kOtherPixels);

  Image grey = RandomImage(PNG_COLOR_TYPE_GRAY, 8, false, 5, 5, 9);
  Image as_rgb = grey;
  as_rgb.colour_type = PNG_COLOR_TYPE_RGB;
  for (std::string& row : as_rgb.rows) {
    std::string wide;
    for (const char v : row) wide += std::string(3, v);
    row = wide;
  }
  EXPECT_TRUE(Compare(Encode(as_rgb, false), Encode(grey, false)).same())
      << "grey for equal samples";

  Image wider = RandomImage(PNG_COLOR_TYPE_RGB, 8, false, 6, 5, 9);
  EXPECT_EQ(Compare(Encode(wider, false), rgb8).detail, "it is 6x4 pixels, not 6x5");
}

// The colour information a viewer applies must be the same, or absent from
// both.
TEST(PixelCheck, ColourInformationMustMatch) {
  const Image image = RandomImage(PNG_COLOR_TYPE_RGB, 8, false, 4, 4, 2);
  const auto gamma = [](png_fixed_point g) {
    return [g](png_structp png, png_infop info) { png_set_gAMA_fixed(png, info, g); };
  };
  const auto intent = [](int i) {
    return [i](png_structp png, png_infop info) { png_set_sRGB(png, info, i); };
  };
  const auto chromaticities = [](png_fixed_point white_x) {
    return [white_x](png_structp png, png_infop info) {
      png_set_cHRM_fixed(png, info, white_x, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
    };
  };
  // A small ICC profile that libpng takes: a display profile for RGB with
  // the D50 white point and one tag, that white point; day is a byte of
  // its creation date.
  // libpng reads an iCCP chunk only of 92 bytes or more: a long name.
  static const char kProfileName[] =
      "a display profile, with a name long enough for libpng to read it";
  const auto profile = [](char day) {
    const std::string d50("\0\0\xF6\xD6\0\1\0\0\0\0\xD3\x2D", 12);
    std::string icc(164, '\0');
    icc.replace(0, 4, std::string("\0\0\0\xA4", 4));
    icc.replace(8, 4, std::string("\x02\x10\0\0", 4));
    icc.replace(12, 12, "mntrRGB XYZ ");
    icc[29] = day;
    icc.replace(36, 4, "acsp");
    icc.replace(68, 12, d50);
    icc.replace(128, 16, std::string("\0\0\0\1wtpt\0\0\0\x90\0\0\0\x14", 16));
    icc.replace(144, 20, "XYZ " + std::string(4, '\0') + d50);
    return [icc](png_structp png, png_infop info) {
      png_set_iCCP(png, info, kProfileName, PNG_COMPRESSION_TYPE_BASE,
                   reinterpret_cast<png_const_bytep>(icc.data()),
                   static_cast<png_uint_32>(icc.size()));
    };
  };
  const std::string plain = Encode(image, false);
  const struct {
    const char* what;
    std::string original;
    std::string result;
    std::string detail;  // "" when the same
  } cases[] = {
      {"gAMA on both", Encode(image, false, gamma(45455)), Encode(image, true, gamma(45455)), ""},
      {"gAMA added", plain, Encode(image, false, gamma(45455)),
       "its colour information (gAMA) differs"},
      {"gAMA dropped", Encode(image, false, gamma(45455)), plain,
       "its colour information (gAMA) differs"},
      {"gAMA changed", Encode(image, false, gamma(45455)), Encode(image, false, gamma(100000)),
       "its colour information (gAMA) differs"},
      {"cHRM changed", Encode(image, false, chromaticities(31270)),
       Encode(image, false, chromaticities(31000)), "its colour information (cHRM) differs"},
      {"sRGB on both", Encode(image, false, intent(0)), Encode(image, false, intent(0)), ""},
      {"sRGB intent changed", Encode(image, false, intent(0)), Encode(image, false, intent(1)),
       "its colour information (sRGB) differs"},
      {"sRGB for the gAMA and cHRM it implies",
       Encode(image, false,
              [](png_structp png, png_infop info) {
                png_set_gAMA_fixed(png, info, 45455);
                png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000,
                                   6000);
              }),
       Encode(image, false, intent(0)), "its colour information (sRGB) differs"},
      {"iCCP on both", Encode(image, false, profile(1)), Encode(image, true, profile(1)), ""},
      {"iCCP dropped", Encode(image, false, profile(1)), plain,
       "its colour information (iCCP) differs"},
      {"iCCP changed", Encode(image, false, profile(1)), Encode(image, false, profile(2)),
       "its colour information (iCCP) differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PixelCheck check = Compare(c.original, c.result);
    EXPECT_EQ(check.detail, c.detail);
    EXPECT_EQ(check.same(), c.detail.empty());
  }
}

// Replaces the data of the first chunk of type in png, keeping its CRC
// right (or not, with keep_crc false: the old CRC stays).
std::string WithChunkData(const std::string& png, const std::string& type, const std::string& data,
                          bool fix_crc) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(png[at + i]);
    if (png.compare(at + 4, 4, type) == 0) {
      std::string chunk = PngChunk(type, data);
      if (!fix_crc) chunk.replace(chunk.size() - 4, 4, png.substr(at + 8 + length, 4));
      return png.substr(0, at) + chunk + png.substr(at + 12 + length);
    }
    at += 12 + length;
  }
  return png;
}

std::string ChunkData(const std::string& png, const std::string& type) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(png[at + i]);
    if (png.compare(at + 4, 4, type) == 0) return png.substr(at + 8, length);
    at += 12 + length;
  }
  return "";
}

// A result damaged in any way is refused as damaged, and never read past
// what it holds; an original that is no PNG proves nothing.
TEST(PixelCheck, DamagedResultsAreRefused) {
  const Image image = RandomImage(PNG_COLOR_TYPE_RGB, 8, false, 40, 30, 4);
  const std::string good = Encode(image, false);
  const std::string data = ChunkData(good, "IDAT");
  std::string flipped_checksum = data;
  flipped_checksum.back() = static_cast<char>(flipped_checksum.back() ^ 1);
  std::string flipped_middle = data;
  flipped_middle[data.size() / 2] = static_cast<char>(flipped_middle[data.size() / 2] ^ 0x20);
  const std::string iend = PngChunk("IEND", "");
  const std::string before_iend = good.substr(0, good.size() - iend.size());
  const struct {
    const char* what;
    std::string result;
  } cases[] = {
      {"empty", ""},
      {"no PNG", "GIF89a" + std::string(100, '\0')},
      {"signature only", good.substr(0, 8)},
      {"cut in the image data", good.substr(0, good.size() / 2)},
      {"cut in IEND", good.substr(0, good.size() - 3)},
      {"no IEND", before_iend},
      {"bytes after IEND", good + "x"},
      {"IDAT's CRC wrong", WithChunkData(good, "IDAT", flipped_middle, false)},
      {"stream damaged, CRC made to fit", WithChunkData(good, "IDAT", flipped_middle, true)},
      {"stream's checksum damaged, CRC made to fit",
       WithChunkData(good, "IDAT", flipped_checksum, true)},
      {"a text chunk whose CRC fails", before_iend +
                                           PngChunk("tEXt", std::string("a\0b", 3)).substr(0, 11) +
                                           std::string(4, '\0') + iend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PixelCheck check = Compare(good, c.result);
    // Damaged image data may already decode to other pixels before the
    // damage shows.
    EXPECT_TRUE(check.verdict == PixelCheck::Verdict::kDamaged ||
                (std::string(c.what).find("IDAT") == 0 &&
                 check.verdict == PixelCheck::Verdict::kOtherPixels) ||
                (std::string(c.what).find("stream damaged") == 0 &&
                 check.verdict == PixelCheck::Verdict::kOtherPixels))
        << PixelCheckReason(check);
    EXPECT_FALSE(check.detail.empty());
  }
  EXPECT_EQ(Compare(good, good + "x").detail, "it goes on after its IEND chunk");
  EXPECT_EQ(Compare(good, WithChunkData(good, "IDAT", flipped_checksum, true)).detail,
            "IDAT: incorrect data check");
  EXPECT_EQ(Compare("not a PNG at all", good).verdict, PixelCheck::Verdict::kOriginalUnread);
  // An original is read as libpng reads any image: a bad checksum at the
  // end of its last row stops that too.
  EXPECT_EQ(Compare(WithChunkData(good, "IDAT", flipped_checksum, true), good).verdict,
            PixelCheck::Verdict::kOriginalUnread);
}

// png with chunk (a whole stored chunk) put before its first chunk of type.
std::string InsertBefore(const std::string& png, const std::string& type,
                         const std::string& chunk) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(png[at + i]);
    if (png.compare(at + 4, 4, type) == 0) return png.substr(0, at) + chunk + png.substr(at);
    at += 12 + length;
  }
  return png;
}

// libpng reads past some faults with a warning at most, and past chunks it
// does not know without one; another viewer may show such a file otherwise.
// A result with a fault the original did not have is damaged; an animation
// (acTL, fcTL, fdAT chunks, which libpng does not show) must be kept as it
// was.
TEST(PixelCheck, FaultsLibpngReadsPastAreRefused) {
  Image image;
  image.width = 4;
  image.height = 2;
  image.colour_type = PNG_COLOR_TYPE_PALETTE;
  image.rows = {std::string("\0\1\2\3", 4), std::string("\3\2\1\0", 4)};
  image.palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const std::string plain = Encode(image, false);
  const std::string other_compression = Encode(image, false, Uncompressed);
  const std::string opaque = PngChunk("tRNS", std::string(4, '\xFF'));
  const std::string clear = PngChunk("tRNS", std::string(4, '\0'));
  const std::string gamma = PngChunk("gAMA", std::string("\0\1\x86\xA0", 4));
  const std::string bad_text = PngChunk("tEXt", std::string("a\0b", 3)).substr(0, 11) + "CRC!";
  auto frame_control = [](char sequence) {
    return PngChunk("fcTL", std::string(3, '\0') + sequence + std::string("\0\0\0\4\0\0\0\2", 8) +
                                std::string(8, '\0') + std::string("\0\1\0\1\0\0", 6));
  };
  const std::string frame_data =
      PngChunk("fdAT", std::string("\0\0\0\2", 4) + ChunkData(plain, "IDAT"));
  auto animated = [&](const std::string& png) {
    return InsertBefore(
        InsertBefore(png, "IDAT",
                     PngChunk("acTL", std::string("\0\0\0\2\0\0\0\0", 8)) + frame_control(0)),
        "IEND", frame_control(1) + frame_data);
  };
  const struct {
    const char* what;
    std::string original;
    std::string result;
    PixelCheck::Verdict verdict;
  } cases[] = {
      {"tRNS longer than the palette", plain,
       InsertBefore(plain, "IDAT", PngChunk("tRNS", std::string(5, '\0'))),
       PixelCheck::Verdict::kDamaged},
      {"a second tRNS", InsertBefore(plain, "IDAT", opaque),
       InsertBefore(plain, "IDAT", opaque + clear), PixelCheck::Verdict::kDamaged},
      {"gAMA after PLTE", plain, InsertBefore(plain, "IDAT", gamma), PixelCheck::Verdict::kDamaged},
      {"gAMA after PLTE in the original too", InsertBefore(plain, "IDAT", gamma),
       InsertBefore(other_compression, "IDAT", gamma), PixelCheck::Verdict::kSame},
      {"tRNS after the image data", plain, InsertBefore(plain, "IEND", clear),
       PixelCheck::Verdict::kDamaged},
      {"image data split by another chunk", plain,
       InsertBefore(
           plain, "IEND",
           PngChunk("tEXt", std::string("a\0b", 3)) + PngChunk("IDAT", ChunkData(plain, "IDAT"))),
       PixelCheck::Verdict::kDamaged},
      {"a text chunk whose CRC fails, in the original too", InsertBefore(plain, "IEND", bad_text),
       InsertBefore(other_compression, "IEND", bad_text), PixelCheck::Verdict::kDamaged},
      {"a palette index past the palette, for black", plain,
       [&] {
         Image past = image;
         past.palette.erase(past.palette.begin());  // black, index 0, goes
         past.rows = {std::string("\x09\0\1\2", 4), std::string("\2\1\0\x09", 4)};
         return Encode(past, false,
                       [](png_structp png, png_infop) { png_set_check_for_invalid_index(png, 0); });
       }(),
       PixelCheck::Verdict::kDamaged},
      {"an animation added", plain, animated(plain), PixelCheck::Verdict::kOtherPixels},
      {"an animation dropped", animated(plain), plain, PixelCheck::Verdict::kOtherPixels},
      {"an animation kept", animated(plain), animated(other_compression),
       PixelCheck::Verdict::kSame},
      {"an animation's frame changed", animated(plain),
       InsertBefore(animated(other_compression), "IEND",
                    frame_control(3) +
                        PngChunk("fdAT", std::string("\0\0\0\4", 4) + ChunkData(plain, "IDAT"))),
       PixelCheck::Verdict::kOtherPixels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.result, c.original);
    const PixelCheck check = Compare(c.original, c.result);
    EXPECT_EQ(check.verdict, c.verdict) << PixelCheckReason(check);
  }
}

// A file that cannot be read is not called damaged: the reason says that
// it could not be read, in the source's own words, once.
TEST(PixelCheck, UnreadableFilesAreSaidToBeUnreadable) {
  class FailingSource : public ByteSource {
   public:
    explicit FailingSource(const std::string& bytes) : bytes_(bytes) {}
    bool Read(void* buffer, std::size_t size, std::size_t* got, std::string* error) override {
      // Half the file, then a failure.
      const std::size_t half = bytes_.size() / 2;
      if (at_ >= half) {
        *error = "cannot read it: Input/output error";
        return false;
      }
      *got = std::min(size, half - at_);
      std::memcpy(buffer, bytes_.data() + at_, *got);
      at_ += *got;
      return true;
    }

   private:
    const std::string& bytes_;
    std::size_t at_ = 0;
  };
  const std::string good = Encode(RandomImage(PNG_COLOR_TYPE_RGB, 8, false, 40, 30, 4), false);
  MemorySource original(good.data(), good.size());
  FailingSource result(good);
  EXPECT_EQ(PixelCheckReason(ComparePngPixels(original, result)),
            "the optimised file cannot be read (cannot read it: Input/output error)");
  FailingSource bad_original(good);
  MemorySource whole(good.data(), good.size());
  EXPECT_EQ(PixelCheckReason(ComparePngPixels(bad_original, whole)),
            "the original cannot be decoded to check the optimised file against it (cannot read "
            "it: Input/output error)");
  FailingSource bmp_png(good);
  EXPECT_EQ(PixelCheckReason(CheckPngDecodes(bmp_png, 40, 30)),
            "the optimised file cannot be read (cannot read it: Input/output error)");
}

// An interlaced image is held whole, in its own form: no more than the limit.
TEST(PixelCheck, HeldImageStaysWithinItsLimit) {
  const Image image = RandomImage(PNG_COLOR_TYPE_RGB, 8, false, 100, 100, 5);
  const std::string interlaced = Encode(image, true);
  const std::string plain = Encode(image, false);
  PixelCheckLimits limits;
  limits.max_held_image = 100 * 300;  // exactly its size
  EXPECT_TRUE(Compare(interlaced, plain, limits).same());
  limits.max_held_image = 100 * 300 - 1;
  EXPECT_EQ(Compare(interlaced, plain, limits).verdict, PixelCheck::Verdict::kTooLarge);
  // A plain image is never held, whatever its size.
  limits.max_held_image = 1;
  EXPECT_TRUE(Compare(plain, plain, limits).same());
  // An interlaced result too is held within what the original left of the
  // limit: one check holds no more than the limit in all.
  limits.max_held_image = 100 * 300;
  EXPECT_EQ(Compare(interlaced, interlaced, limits).verdict, PixelCheck::Verdict::kTooLarge);
  EXPECT_TRUE(Compare(plain, interlaced, limits).same());
  limits.max_held_image = 2 * 100 * 300;
  EXPECT_TRUE(Compare(interlaced, interlaced, limits).same());
}

// A BMP's new PNG: whole, and of the BMP's size, which its header tells in
// any of the header forms.
TEST(PixelCheck, BmpSizeAndItsNewPng) {
  const struct {
    const char* what;
    std::string head;
    bool ok;
    std::uint32_t width;
    std::uint32_t height;
    unsigned bits;
  } cases[] = {
      {"bottom-up", MakeBmp(12, 7, 1), true, 12, 7, 24},
      {"tiny", TinyBmp(58), true, 1, 1, 24},
      {"top-down (negative height)",
       [] {
         std::string bmp = MakeBmp(5, 3, 1);
         bmp.replace(22, 4, std::string("\xFD\xFF\xFF\xFF", 4));
         return bmp;
       }(),
       true, 5, 3, 24},
      {"core header",
       std::string("BM") + std::string(12, '\0') +
           std::string("\x0c\0\0\0\x09\x01\x02\0\x01\0\x08\0", 12),
       true, 265, 2, 8},
      {"zero width",
       [] {
         std::string bmp = MakeBmp(5, 3, 1);
         bmp.replace(18, 4, std::string(4, '\0'));
         return bmp;
       }(),
       false, 0, 0, 0},
      {"cut short", MakeBmp(5, 3, 1).substr(0, 20), false, 0, 0, 0},
      {"no BMP", TinyPng(100), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageSize size;
    EXPECT_EQ(BmpImageSize(c.head.substr(0, kBmpHeadSize), &size), c.ok);
    if (c.ok) {
      EXPECT_EQ(size.width, c.width);
      EXPECT_EQ(size.height, c.height);
      EXPECT_EQ(size.bits_per_pixel, c.bits);
    }
  }

  const std::string png = Encode(RandomImage(PNG_COLOR_TYPE_PALETTE, 4, false, 12, 7, 1), false);
  MemorySource whole(png.data(), png.size());
  EXPECT_TRUE(CheckPngDecodes(whole, 12, 7).same());
  MemorySource other_size(png.data(), png.size());
  EXPECT_EQ(CheckPngDecodes(other_size, 7, 12).detail, "it is 12x7 pixels, not 7x12");
  const std::string cut = png.substr(0, png.size() - 20);
  MemorySource damaged(cut.data(), cut.size());
  EXPECT_EQ(CheckPngDecodes(damaged, 12, 7).verdict, PixelCheck::Verdict::kDamaged);
  // A fault that libpng reads past is damage in a PNG made of a BMP, and no
  // BMP is animated.
  const std::string gamma_after_palette =
      InsertBefore(png, "IDAT", PngChunk("gAMA", std::string("\0\1\x86\xA0", 4)));
  MemorySource warned(gamma_after_palette.data(), gamma_after_palette.size());
  EXPECT_EQ(CheckPngDecodes(warned, 12, 7).detail, "gAMA: out of place");
  const std::string animated =
      InsertBefore(png, "IDAT", PngChunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8)));
  MemorySource animation(animated.data(), animated.size());
  EXPECT_EQ(CheckPngDecodes(animation, 12, 7).verdict, PixelCheck::Verdict::kOtherPixels);
}

}  // namespace
