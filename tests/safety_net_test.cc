// The original of every file survives a tool that destroys it: deletes it,
// empties it, cuts it short, leaves a FIFO in its place, or fails on a full
// disk. Nothing of the net is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/platform.h"
#include "support/files.h"
#include "support/program.h"
#include "support/special_files.h"
#include "support/subprocess.h"

namespace {

std::set<std::string> Names(const TempDir& dir) {
  const std::vector<std::string> names = ListNames(dir.Prefix());
  return std::set<std::string>(names.begin(), names.end());
}

// One run over one file per row; the stand-in replaces each file as optipng
// does (a new file under the name), so the kept original is untouched.
TEST(SafetyNet, OriginalIsRestoredWhenTheToolDestroysIt) {
  const std::string png = MakePng(20, 10, 5);
  const std::string bmp = MakeBmp(8, 8, 5);
  const std::string junk = "12345678";
  struct Case {
    std::string name;
    const std::string* data;
    std::string why;         // after "restored the original: "; empty: kept
    std::uint64_t after;     // the size the report shows
  } const cases[] = {
      {"gone~delete~.png", &png, "the optimiser left no readable file (No such file or directory)", png.size()},
      {"empty~empty~.png", &png, "the optimiser left it empty", png.size()},
      {"emptyb~empty~.bmp", &bmp, "the optimiser left it empty", bmp.size()},
      {"half~truncate~.png", &png, "the optimiser left it without a complete IEND chunk", png.size()},
      {"cut~cut-iend~.png", &png, "the optimiser left it without a complete IEND chunk", png.size()},
      {"fifo~fifo~.png", &png, "the optimiser left no readable file (not a regular file but a FIFO)", png.size()},
      // Shorter but whole: the tool's work stays.
      {"small~shrink-png~.png", &png, "", png.size() / 2 + 12},
      // Not a PNG by its content, so no IEND chunk is asked of it.
      {"junk~truncate~.png", &junk, "", 4},
      {"halfb~truncate~.bmp", &bmp, "", bmp.size() / 2},
      // An empty original may stay empty.
      {"none~empty~.png", nullptr, "", 0},
  };
  TempDir dir;
  TempDir log;
  std::set<std::string> expected_errors;
  std::set<std::string> names;
  for (const Case& c : cases) {
    const bool fifo = c.name.find("~fifo~") != std::string::npos;
    if (fifo && !HasPosixShell()) continue;  // no FIFOs on Windows
    WriteFile(dir.File(c.name), c.data ? *c.data : "");
    names.insert(c.name);
    if (!c.why.empty()) {
      // The system's text for a missing file differs on Windows.
      const std::string why = "restored the original: " +
                              (c.name.find("~delete~") != std::string::npos && !HasPosixShell()
                                   ? std::string("the optimiser left no readable file (")
                                   : c.why);
      expected_errors.insert("shrinkdir: " + dir.File(c.name) + ": " + why);
    }
  }
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "3", "1"});
  process.environment = StandinEnvironment(log, "");
  const ProcessResult result = RunProcess(process);

  for (const ParsedReport& report : ParseReports(result.out)) {
    const auto c = std::find_if(std::begin(cases), std::end(cases),
                                [&](const Case& k) { return platform::FileNamePart(k.name) == report.name &&
                                                            names.count(k.name) != 0; });
    ASSERT_NE(c, std::end(cases)) << report.name;
    SCOPED_TRACE(c->name);
    const std::uint64_t before = c->data ? c->data->size() : 0;
    EXPECT_TRUE(report.opened);
    EXPECT_EQ(report.before, before);
    EXPECT_EQ(report.after, c->after);
    if (!c->why.empty()) {
      const std::string file = dir.File(c->name);
      EXPECT_TRUE(Exists(file) && ReadFile(file) == *c->data) << "not the original";
    }
  }
  EXPECT_EQ(ParseReports(result.out).size(), names.size()) << result.out;
  std::set<std::string> errors;
  for (const std::string& line : Lines(result.err)) {
    // Keep only as much as expected where the system's text differs.
    const auto prefix = std::find_if(expected_errors.begin(), expected_errors.end(),
                                     [&](const std::string& e) { return line.rfind(e, 0) == 0; });
    errors.insert(prefix != expected_errors.end() ? *prefix : line);
  }
  EXPECT_EQ(errors, expected_errors) << result.err;
  EXPECT_EQ(Lines(result.err).size(), expected_errors.size()) << result.err;
  EXPECT_EQ(Names(dir), names) << "the net left something behind";
  EXPECT_EQ(result.exit_code, 1);
}

// The tool leaves a directory where the file was: the original cannot be
// renamed back over it, so its second name stays, and says where it is.
TEST(SafetyNet, OriginalThatCannotBePutBackIsKeptAndNamed) {
  TempDir dir;
  TempDir log;
  const std::string path = dir.File("a~dir~.png");
  const std::string png = MakePng(10, 10, 3);
  WriteFile(path, png);
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
  process.environment = StandinEnvironment(log, "");
  const ProcessResult result = RunProcess(process);

  EXPECT_EQ(result.out, Native(Echo(dir.Prefix()) + Banner("1") + FailedReport(1, 1, "a~dir~")));
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  const std::string start = "shrinkdir: " + path +
                            ": the optimiser left no readable file (not a regular file but a "
                            "directory), and the original could not be put back (";
  EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
  const std::string kept_as = "); it is kept as ";
  const std::size_t kept_at = lines[0].find(kept_as + dir.Prefix() + ".shrinkdir-");
  ASSERT_NE(kept_at, std::string::npos) << lines[0];
  const std::string kept = lines[0].substr(kept_at + kept_as.size());
  EXPECT_EQ(kept.substr(kept.size() - 5), ".keep");
  EXPECT_TRUE(Exists(kept) && ReadFile(kept) == png) << "the original is lost";
  EXPECT_EQ(Names(dir).size(), 2u);
  EXPECT_EQ(result.exit_code, 1);
}

// Ctrl-C while tools run: the program finishes the files in hand, and no
// second name is left behind.
TEST(SafetyNet, InterruptLeavesNothingBehind) {
  if (!InterruptUntestableReason().empty()) GTEST_SKIP() << InterruptUntestableReason();
  TempDir dir;
  TempDir log;
  const std::string png = MakePng(10, 10, 4);
  WriteFile(dir.File("a~interrupt~.png"), png);
  for (int i = 0; i < 5; ++i) WriteFile(dir.File("s" + std::to_string(i) + "~sleep-300~.png"), png);
  const std::set<std::string> names = Names(dir);
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "4", "1"});
  process.environment = StandinEnvironment(log, "");
  const ProcessResult result = RunProcess(process);

  EXPECT_TRUE(result.signal != 0 || result.exit_code == 130) << result.exit_code;
  EXPECT_EQ(Names(dir), names);
}

// On a full disk optipng 0.7.7 empties the file it rewrites, removes its
// backup and exits 0.
TEST(SafetyNet, FullDiskLosesNothingWithTheRealOptimiser) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  TempDir mount_point;
  TempDir log;
  SmallDisk disk(mount_point.path().string(), 256 * 1024);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  const std::string png = MakePng(60, 60, 7);
  const std::string path = mount_point.File("photo.png");
  WriteFile(path, png);
  disk.Fill(mount_point.File("filler"));
  const std::set<std::string> names = Names(mount_point);

  ProcessOptions process;
  process.argv = ShrinkdirCommand({mount_point.Prefix(), "1", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);

  EXPECT_TRUE(ReadFile(path) == png) << "now " << FileSize(path) << " bytes, was " << png.size();
  EXPECT_EQ(result.out, Echo(mount_point.Prefix()) + Banner("1") +
                            Report(1, 1, "photo", png.size(), png.size()));
  EXPECT_EQ(result.err, "shrinkdir: " + path + ": restored the original: the optimiser left it empty\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(Names(mount_point), names) << "the net left something behind";
}

}  // namespace
