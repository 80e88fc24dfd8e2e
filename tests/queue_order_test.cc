// --largest-first: the files with the most pixel data, as their headers
// tell, are handed out first; without the option the order is the listing's.
#include "run/queue_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/png_images.h"
#include "support/program.h"
#include "support/subprocess.h"

namespace {

// What each file's header predicts, whatever its name says it is.
TEST(QueueOrder, CostIsThePixelDataTheHeaderTells) {
  TempDir dir;
  const struct {
    const char* name;
    std::string data;
    double cost;
  } cases[] = {
      {"rgb.png", Encode(PatternImage(PNG_COLOR_TYPE_RGB, 8, false, 20, 10), false), 20 * 10 * 3},
      {"rgba16.png", Encode(PatternImage(PNG_COLOR_TYPE_RGBA, 16, false, 5, 4), true), 5 * 4 * 8},
      {"palette4.png", Encode(PatternImage(PNG_COLOR_TYPE_PALETTE, 4, false, 16, 3), false),
       16 * 3 / 2},
      {"bitmap.bmp", MakeBmp(12, 7, 1), 12 * 7 * 3},
      {"bmp-named.png", MakeBmp(2, 2, 1), 2 * 2 * 3},
      {"junk.png", std::string(1234, 'j'), 1234},
      {"empty.bmp", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File(c.name), c.data);
    EXPECT_EQ(PredictedCost(dir.File(c.name)), c.cost);
  }
  MakeDirectory(dir.File("dir.png"));
  EXPECT_EQ(PredictedCost(dir.File("dir.png")), 0);
  EXPECT_EQ(PredictedCost(dir.File("missing.png")), 0);
}

// One worker: reports come in the order the files are handed out.
TEST(QueueOrder, OptionHandsOutTheCostliestFirst) {
  TempDir dir;
  TempDir log;
  WriteFile(dir.File("small.png"), Encode(PatternImage(PNG_COLOR_TYPE_RGB, 8, false, 4, 4), false));
  WriteFile(dir.File("wide.bmp"), MakeBmp(30, 30, 1));  // 2700
  WriteFile(dir.File("deep.png"),
            Encode(PatternImage(PNG_COLOR_TYPE_RGB, 16, false, 20, 20), true));  // 2400
  WriteFile(dir.File("junk.png"), std::string(5000, 'j'));  // no header: its size
  WriteFile(dir.File("tie.png"), Encode(PatternImage(PNG_COLOR_TYPE_RGB, 8, false, 4, 4), false));

  std::vector<std::string> listing;
  for (const std::string& path : ListingOrder(dir)) listing.push_back(ExpectedName(path));
  for (const bool largest_first : {false, true}) {
    SCOPED_TRACE(largest_first ? "--largest-first" : "listing order");
    ProcessOptions process;
    process.argv = largest_first ? ShrinkdirCommand({"--largest-first", dir.Prefix(), "1", "1"})
                                 : ShrinkdirCommand({dir.Prefix(), "1", "1"});
    process.environment = StandinEnvironment(log, "keep");
    const ProcessResult result = RunProcess(process);
    std::vector<std::string> order;
    for (const ParsedReport& report : ParseReports(result.out)) order.push_back(report.name);
    if (!largest_first) {
      EXPECT_EQ(order, listing);
      continue;
    }
    ASSERT_EQ(order.size(), 5u) << result.out;
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"junk", "wide", "deep"}));
    // The two of equal cost keep their listing order.
    std::vector<std::string> ties;
    for (const std::string& name : listing) {
      if (name == "small" || name == "tie") ties.push_back(name);
    }
    EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()), ties);
  }
}

}  // namespace
