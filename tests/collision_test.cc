// Jobs whose outputs are one file: optipng writes a.png for a.bmp, and
// rewrites a.png. They may run at once; only one can put its result there.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

using ReportSet = std::multiset<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>>;

ReportSet Reports(const std::string& out) {
  ReportSet reports;
  for (const ParsedReport& report : ParseReports(out)) {
    reports.emplace(report.name, report.opened, report.before, report.after);
  }
  return reports;
}

// The real optimiser on a BMP beside a PNG of the same name: the PNG ends
// optimised exactly as on its own, no backup is left, and the BMP, whose
// output exists, is skipped without touching it: said on standard error, but
// no failure.
TEST(Collisions, RealOptimiserKeepsThePngBesideItsBmp) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  // The same size, so that both runs reach their output at about the same
  // time, and different pictures, so that a mix-up shows.
  const std::string bmp = MakeBmp(160, 120, 3);
  const std::string png = MakePng(160, 120, 4);

  TempDir alone;
  WriteFile(alone.File("pair.png"), png);
  ProcessOptions reference;
  reference.argv = ShrinkdirCommand({alone.Prefix(), "1", "2"});
  reference.environment = RealOptimiserEnvironment();
  ASSERT_EQ(RunProcess(reference).exit_code, 0);
  const std::string optimised = ReadFile(alone.File("pair.png"));
  ASSERT_LT(optimised.size(), png.size());

  TempDir dir;
  WriteFile(dir.File("pair.bmp"), bmp);
  WriteFile(dir.File("pair.png"), png);
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);

  EXPECT_TRUE(ReadFile(dir.File("pair.png")) == optimised) << "pair.png is not the optimised PNG";
  EXPECT_FALSE(Exists(dir.File("pair.png.bak")));
  EXPECT_EQ(ReadFile(dir.File("pair.bmp")), bmp);
  const ReportSet expected = {{"pair", true, bmp.size(), bmp.size()},
                              {"pair", true, png.size(), optimised.size()}};
  EXPECT_EQ(Reports(result.out), expected);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err,
            Native("shrinkdir: " + dir.File("pair.bmp") + ": pair.png already exists; skipped\n"));
  EXPECT_EQ(ListNames(dir.Prefix()).size(), 2u);
}

}  // namespace
