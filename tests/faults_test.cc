// Trouble during a run: files that change under the program, a reader that
// goes away, and Ctrl-C while several tools run.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/platform.h"
#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

class Faults : public testing::Test {
 protected:
  // Runs shrinkdir over dir with the stand-in, each file's action in its name.
  ProcessResult Run(const TempDir& dir, const std::string& threads) {
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), threads, "1"});
    process.environment = StandinEnvironment(log_, "");
    process.working_directory = work_.path().string();
    return RunProcess(process);
  }

  TempDir dir_;
  TempDir log_;
  TempDir work_;  // the programs' working directory
};

// Many workers open files while others start tools: no tool may hold open a
// file of the run, which would keep it from being replaced or deleted (and
// hands it to a program that has no business with it).
TEST_F(Faults, ToolsInheritNoFileOfTheRun) {
  if (!HasPosixShell()) GTEST_SKIP() << "the stand-in cannot list the handles it holds on Windows";
  constexpr unsigned kFiles = 1000;
  for (unsigned i = 0; i < kFiles; ++i) WriteFile(dir_.File("f" + std::to_string(i) + "~fds~.png"), TinyPng(200));
  const ProcessResult result = Run(dir_, "32");
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ParseReports(result.out).size(), kFiles);
}

// The BMP is processed first (one worker); its tool then removes the PNGs
// or puts directories in their place, after they were listed. (The tool
// works two levels down, in the job's place in the run's room.)
TEST_F(Faults, FilesChangeBetweenListingAndProcessing) {
  for (const char* action : {"vanish-others", "dir-others"}) {
    SCOPED_TRACE(action);
    TempDir dir;
    WriteFile(dir.File(std::string("first~") + action + "~.bmp"), "12345678");
    WriteFile(dir.File("victim1.png"), "12345678");
    WriteFile(dir.File("victim2.png"), "12345678");
    const ProcessResult result = Run(dir, "1");

    const std::vector<ParsedReport> reports = ParseReports(result.out);
    ASSERT_EQ(reports.size(), 3u) << result.out;
    EXPECT_TRUE(reports[0].opened);
    EXPECT_EQ(reports[0].after, 8u);
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_FALSE(reports[i].opened) << reports[i].name;  // "Can't open file."
      EXPECT_EQ(reports[i].number, i + 1);
    }
    EXPECT_EQ(result.exit_code, 1);
  }
}

// As in `shrinkdir dir/ 2 2 | head -n 4`: the reader goes away after the
// echo and the banner, before the first report, so nothing more can be
// read and no tool may start. (Writing would only fail at the first report,
// after the tools had run.)
TEST_F(Faults, ReaderOfStandardOutputGoesAway) {
  if (!HasPosixShell()) GTEST_SKIP() << "the Windows test runner captures output in files, not pipes";
  for (int i = 0; i < 6; ++i) WriteFile(dir_.File("f" + std::to_string(i) + ".png"), "abcd");
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_.Prefix(), "2", "1"});
  process.environment = StandinEnvironment(log_, "");
  process.close_stdout_after = Native(Echo(dir_.Prefix()) + Banner("2")).size();
  process.working_directory = work_.path().string();
  const ProcessResult result = RunProcess(process);
  EXPECT_TRUE(ReadToolCalls(log_).empty()) << ReadToolCalls(log_).size() << " tools started";
  EXPECT_EQ(result.signal, BrokenPipeSignal()) << "exit " << result.exit_code;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(FileSize(dir_.File("f" + std::to_string(i) + ".png")), 4u);
}

// Ctrl-C while slow tools run on several files: the program waits for them
// and writes no file itself, so every file is either as it was or as the
// tool left it, never cut short. The tool that sends the interrupt works on
// the only BMP, which is first in the queue however the directory lists its
// entries (the files are made in both orders all the same). It waits until
// the other three workers' tools have started, and those sleep far longer
// than that takes, so the interrupt ends each of them before it writes.
TEST_F(Faults, InterruptLeavesNoFileHalfWritten) {
  if (!InterruptUntestableReason().empty()) GTEST_SKIP() << InterruptUntestableReason();
  for (const bool interrupter_first : {true, false}) {
    SCOPED_TRACE(interrupter_first ? "interrupting file made first" : "interrupting file made last");
    TempDir dir;
    TempDir log;
    const std::string data(3000, 'x');
    if (interrupter_first) WriteFile(dir.File("a~interrupt-after-4~.bmp"), data);
    for (int i = 0; i < 5; ++i) WriteFile(dir.File("s" + std::to_string(i) + "~sleep-5000~.png"), data);
    if (!interrupter_first) WriteFile(dir.File("a~interrupt-after-4~.bmp"), data);
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "4", "1"});
    process.environment = StandinEnvironment(log, "");
    process.working_directory = work_.path().string();
    const ProcessResult result = RunProcess(process);
    EXPECT_TRUE(result.signal == SIGINT || result.exit_code == 130)
        << "exit " << result.exit_code << " signal " << result.signal;
    for (const std::string& name : ListNames(dir.Prefix())) {
      const std::uint64_t size = FileSize(dir.File(name));
      EXPECT_TRUE(size == data.size() || size == data.size() / 2) << name << " has " << size;
    }
    // The interrupting tool and the three started beside it, and no more.
    EXPECT_EQ(ReadToolCalls(log).size(), 4u);
  }
}

// Many tools at once, each deleting its own file: no file may be held open
// by another worker's tool (on Windows, a handle inherited while it was
// being measured would make the deletion fail).
TEST_F(Faults, ToolsRunningTogetherCanDeleteTheirFiles) {
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(dir_.File("f" + std::to_string(i) + "~delete~.png"), std::string(5000, 'x'));
  }
  const ProcessResult result = Run(dir_, "12");
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  EXPECT_EQ(reports.size(), static_cast<std::size_t>(kFiles));
  // Each deletion worked (the stand-in exits 1 when it cannot delete); it
  // took only the working copy.
  for (const ParsedReport& report : reports) EXPECT_EQ(report.after, 5000u) << report.name;
  std::size_t failed = 0;
  for (std::size_t at = 0; (at = result.err.find(": the optimiser left no readable file (", at)) != std::string::npos;
       ++at) {
    ++failed;
  }
  EXPECT_EQ(failed, static_cast<std::size_t>(kFiles)) << result.err;
  EXPECT_EQ(result.err.find("exited with status"), std::string::npos) << result.err;
  EXPECT_EQ(ListNames(dir_.Prefix()).size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
