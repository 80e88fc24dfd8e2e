// Jobs whose outputs may be one file never run at the same time: optipng
// writes a.png for a.bmp, and rewrites a.png through a.png.bak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/platform.h"
#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "worker/worker.h"

namespace {

using ReportSet = std::multiset<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>>;

ReportSet Reports(const std::string& out) {
  ReportSet reports;
  for (const ParsedReport& report : ParseReports(out)) {
    reports.emplace(report.name, report.opened, report.before, report.after);
  }
  return reports;
}

// Puts the stand-in first on PATH, with nothing chosen for it from outside,
// while it lives.
class StandinFirstOnPath {
 private:
  static std::string WithStandinFirst() {
    const char* path = std::getenv("PATH");
    return NativePath(STANDIN_DIR) + (path != nullptr ? PathListSeparator() + std::string(path) : "");
  }

  ScopedEnvironment path_{"PATH", WithStandinFirst()};
  ScopedEnvironment action_{"SHRINKDIR_STANDIN_ACTION"};
  ScopedEnvironment log_{"SHRINKDIR_STANDIN_LOG_DIR"};
};

// Sends standard output to out while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(std::ostream& out) : old_buffer_(std::cout.rdbuf(out.rdbuf())) {}
  ~CapturedOutput() { std::cout.rdbuf(old_buffer_); }

 private:
  std::streambuf* old_buffer_;
};

// The stand-in's exclusive-MS claims the output of its file for MS
// milliseconds and fails when another run has claimed it already.
TEST(Collisions, JobsWithOneOutputNeverRunTogether) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"a BMP beside its PNG", {"pair~exclusive-1000~.bmp", "pair~exclusive-1000~.png"}},
      {"stems that differ in case", {"X~exclusive-1000~.BMP", "x~exclusive-1000~.png"}},
      // The same file on Windows (in code page 1252); two files elsewhere.
      {"letters beyond ASCII", {"\xC9~exclusive-1000~.bmp", "\xE9~exclusive-1000~.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir log;
    for (const std::string& file : c.files) WriteFile(dir.File(file), "12345678");
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "1"});
    process.environment = StandinEnvironment(log, "");
    const ProcessResult result = RunProcess(process);
    ReportSet expected;
    for (const std::string& file : c.files) {
      expected.emplace(platform::FileNamePart(file), true, 8, 4);
    }
    EXPECT_EQ(Reports(result.out), expected) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
}

// A worker whose next job collides with a running one takes a later job
// meanwhile: the BMP's run (exclusive-go) holds its output until the job
// behind the PNG (go) has run, and fails if that never happens.
TEST(Collisions, WorkerTakesALaterJobMeanwhile) {
  TempDir dir;
  const std::string bmp = dir.File("pair~exclusive-go~.bmp");
  const std::string png = dir.File("pair~exclusive-go~.png");
  const std::string other = dir.File("other~go~.png");
  for (const std::string& file : {bmp, png, other}) WriteFile(file, "12345678");
  JobQueue queue = {bmp, png, other};

  const StandinFirstOnPath standin;
  std::ostringstream captured;
  const CapturedOutput capture(captured);
  {
    platform::LockGuard guard(JobLock);
    JobTotal = 3;
    ReportCount = 0;
    FailedCount = 0;
  }
  std::thread first(CompressWorker, &queue, 1u);
  std::thread second(CompressWorker, &queue, 1u);
  first.join();
  second.join();

  const ReportSet expected = {{"other~go~", true, 8, 4},
                              {"pair~exclusive-go~", true, 8, 4},
                              {"pair~exclusive-go~", true, 8, 4}};
  EXPECT_EQ(Reports(Echo("") + Banner("2") + captured.str()), expected) << captured.str();
  platform::LockGuard guard(JobLock);
  EXPECT_EQ(FailedCount, 0u);
}

// The real optimiser on a BMP beside a PNG of the same name: the PNG ends
// optimised exactly as on its own, no backup is left, and the BMP, whose
// output exists, fails.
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
  EXPECT_EQ(result.exit_code, 1) << result.err;
}

}  // namespace
