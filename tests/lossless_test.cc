// The real optipng over images of every kind users have: every result the
// program puts in place shows exactly the original's image, with --reduce
// too, which lets optipng change colour type, bit depth and palette.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/pixel_check.h"
#include "support/files.h"
#include "support/png_images.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

// The program's check finds the same image, and so does a whole decoding
// apart from it, which proves the pixels even if the check were wrong.
bool SamePixels(const std::string& original, const std::string& result) {
  MemorySource before(original.data(), original.size());
  MemorySource after(result.data(), result.size());
  const std::vector<std::string> decoded = DecodeRgba16(original);
  return ComparePngPixels(before, after).same() && !decoded.empty() &&
         DecodeRgba16(result) == decoded;
}

ProcessResult RunReal(const TempDir& dir, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = options;
  for (const char* argument : {"", "2", "2"}) arguments.push_back(argument);
  arguments[options.size()] = dir.Prefix();
  ProcessOptions process;
  process.argv = ShrinkdirCommand(arguments);
  process.environment = RealOptimiserEnvironment();
  return RunProcess(process);
}

// Interlaced, 16-bit, grey+alpha and palette+tRNS originals, stored without
// compression so that optipng rewrites every one: each is replaced, smaller,
// by an image with the same pixels, with and without --reduce.
TEST(Lossless, RealOptimiserResultsKeepEveryKindOfImage) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  const struct {
    const char* name;
    int colour_type;
    int depth;
    bool trans;
    bool interlaced;
  } cases[] = {
      {"rgb-interlaced.png", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"rgb16.png", PNG_COLOR_TYPE_RGB, 16, false, false},
      {"rgb16-trns-interlaced.png", PNG_COLOR_TYPE_RGB, 16, true, true},
      {"grey-alpha.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey-alpha16-interlaced.png", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, true},
      {"grey2-trns.png", PNG_COLOR_TYPE_GRAY, 2, true, false},
      {"palette-trns.png", PNG_COLOR_TYPE_PALETTE, 8, true, false},
      {"palette4-trns-interlaced.png", PNG_COLOR_TYPE_PALETTE, 4, true, true},
      {"rgba16.png", PNG_COLOR_TYPE_RGBA, 16, false, false},
  };
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "--reduce" : "plain");
    TempDir dir;
    for (const auto& c : cases) {
      const Image image = PatternImage(c.colour_type, c.depth, c.trans, 37, 29);
      WriteFile(dir.File(c.name), Encode(image, c.interlaced, Uncompressed));
    }
    const ProcessResult result =
        RunReal(dir, reduce ? std::vector<std::string>{"--reduce"} : std::vector<std::string>{});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ParseReports(result.out).size(), std::size(cases));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string original =
          Encode(PatternImage(c.colour_type, c.depth, c.trans, 37, 29), c.interlaced, Uncompressed);
      const std::string now = ReadFile(dir.File(c.name));
      EXPECT_LT(now.size(), original.size()) << "not optimised";
      EXPECT_TRUE(SamePixels(original, now));
    }
  }
}

// Few colours in an RGB image: --reduce lets optipng write a palette image,
// smaller than the RGB one it writes without, with the same pixels; and the
// option only drops the three flags from the command line.
TEST(Lossless, ReduceSavesMoreOnFewColours) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  Image image = PatternImage(PNG_COLOR_TYPE_RGB, 8, false, 64, 64);
  for (std::string& row : image.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<char>((i / 3 / 8 % 4) * 60);
  }
  const std::string original = Encode(image, false, Uncompressed);
  std::uint64_t sizes[2] = {};
  for (const bool reduce : {false, true}) {
    TempDir dir;
    WriteFile(dir.File("few.png"), original);
    const ProcessResult result =
        RunReal(dir, reduce ? std::vector<std::string>{"--reduce"} : std::vector<std::string>{});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string now = ReadFile(dir.File("few.png"));
    EXPECT_TRUE(SamePixels(original, now));
    sizes[reduce] = now.size();
  }
  EXPECT_LT(sizes[1], sizes[0]);
}

// An animated image: optipng keeps its animation chunks as they are, so
// the check, which holds them to the original's bytes, lets the result in.
TEST(Lossless, AnimationIsKept) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  const std::string still =
      Encode(PatternImage(PNG_COLOR_TYPE_RGB, 8, false, 16, 8), false, Uncompressed);
  const std::size_t idat = still.find("IDAT") - 4;
  const std::size_t iend = still.find("IEND") - 4;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(still[idat + i]);
  auto frame_control = [](char sequence) {
    return PngChunk("fcTL", std::string(3, '\0') + sequence +
                                std::string("\0\0\0\x10\0\0\0\x08", 8) + std::string(8, '\0') +
                                std::string("\0\1\0\x0A\0\0", 6));
  };
  const std::string frames =
      frame_control(1) +
      PngChunk("fdAT", std::string("\0\0\0\2", 4) + still.substr(idat + 8, length));
  const std::string animated =
      still.substr(0, idat) + PngChunk("acTL", std::string("\0\0\0\2\0\0\0\0", 8)) +
      frame_control(0) + still.substr(idat, iend - idat) + frames + still.substr(iend);
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "--reduce" : "plain");
    TempDir dir;
    WriteFile(dir.File("animated.png"), animated);
    const ProcessResult result =
        RunReal(dir, reduce ? std::vector<std::string>{"--reduce"} : std::vector<std::string>{});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string now = ReadFile(dir.File("animated.png"));
    EXPECT_LT(now.size(), animated.size()) << "not optimised";
    EXPECT_NE(now.find(frames), std::string::npos) << "the frames are not kept";
    EXPECT_TRUE(SamePixels(animated, now));
  }
}

TEST(Lossless, ReduceDropsOnlyTheThreeFlags) {
  TempDir dir;
  TempDir log;
  WriteFile(dir.File("a.png"), Encode(PatternImage(PNG_COLOR_TYPE_RGB, 8, false, 4, 4), false));
  ProcessOptions process;
  process.argv = ShrinkdirCommand({"--reduce", dir.Prefix(), "1", "3"});
  process.environment = StandinEnvironment(log, "keep");
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReadToolCalls(log),
            (std::vector<std::vector<std::string>>{{"-q", "-i0", "-o3", "a.png"}}));
}

}  // namespace
