// Standard output that fails: a reader that goes away, a write error, and a
// non-blocking output that fills up.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/interrupted_write.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

// The tools that had started but not yet ended when the program ended, by
// the markers the stand-in leaves in marks.
std::size_t CountStillRunning(const TempDir& marks) {
  std::set<std::string> started;
  std::set<std::string> done;
  for (const std::string& name : ListNames(marks.Prefix())) {
    const std::size_t dot = name.rfind('.');
    if (name.substr(dot) == ".started") started.insert(name.substr(0, dot));
    if (name.substr(dot) == ".done") done.insert(name.substr(0, dot));
  }
  std::size_t running = 0;
  for (const std::string& pid : started) running += done.count(pid) == 0;
  return running;
}

std::size_t CountStarted(const TempDir& marks) {
  std::size_t started = 0;
  for (const std::string& name : ListNames(marks.Prefix())) {
    started += name.size() > 8 && name.compare(name.size() - 8, 8, ".started") == 0;
  }
  return started;
}

class Output : public testing::Test {
 protected:
  // Runs the program with the stand-in over dir_, noting how many of its
  // tools were still running when it ended.
  ProcessResult Run(ProcessOptions process) {
    process.environment = StandinEnvironment(log_, "");
    process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks_.path().string());
    process.when_ended = [this] { still_running_ = CountStillRunning(marks_); };
    return RunProcess(process);
  }

  TempDir dir_;
  TempDir log_;
  TempDir marks_;
  std::size_t still_running_ = 0;
};

// As in `shrinkdir dir/ 3 2 | head -c N`, the reader goes away after the
// first report while two tools still run: one ends as soon as it sees the
// reader gone, so that its report fails, the other a while later. No file
// starts after that, the second tool is waited for, and then the program
// ends by SIGPIPE: when the pipeline returns, no tool of the run still runs.
TEST_F(Output, ReaderGoneEndsTheRunBySigpipeOnceNoToolRuns) {
  if (BrokenPipeSignal() == 0) GTEST_SKIP() << "the Windows test runner captures output in files, not pipes";
  WriteFile(dir_.File("first~truncate-100~.bmp"), TinyBmp(200));
  WriteFile(dir_.File("h~hold-reader~.png"), "abcd");
  WriteFile(dir_.File("s~sleep-1500~.png"), TinyPng(200));
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_.Prefix(), "3", "1"});
  process.close_stdout_after = Native(Echo(dir_.Prefix()) + Banner("3")).size() + 1;
  const ProcessResult result = Run(process);
  EXPECT_EQ(result.signal, BrokenPipeSignal()) << "exit " << result.exit_code;
  EXPECT_EQ(still_running_, 0u) << "tools outlived the program";
  EXPECT_EQ(result.err, "");
}

// A pipe whose reader has gone already (a real pipe on Windows too, where
// peeking at its write end cannot tell): the first write fails, and no tool
// is started after it.
TEST_F(Output, ReaderGoneBeforeTheStartStartsNoTool) {
  for (int i = 0; i < 6; ++i) WriteFile(dir_.File("k" + std::to_string(i) + "~keep~.png"), "abcd");
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_.Prefix(), "2", "1"});
  process.stdout_kind = StdoutKind::kReaderGone;
  const ProcessResult result = Run(process);
  if (BrokenPipeSignal() != 0) {
    EXPECT_EQ(result.signal, BrokenPipeSignal()) << "exit " << result.exit_code;
  } else {
    EXPECT_EQ(result.exit_code, 1);
  }
  EXPECT_EQ(CountStarted(marks_), 0u);
  EXPECT_EQ(result.err, "");
}

struct WriteErrorCase {
  const char* what;
  StdoutKind kind;
  const char* shell_set_up;  // with a shell: how it redirects standard output
};

// A write to standard output that fails otherwise than by the reader going
// away is named in one line on standard error, however many workers meet
// it; no file starts after it, the tools running are waited for, and the
// exit status is 1.
TEST_F(Output, FailedWriteIsNamedOnceAndEndsWithStatusOne) {
  const WriteErrorCase cases[] = {
      {"unwritable", StdoutKind::kUnwritable, nullptr},
      {"closed", StdoutKind::kClosed, nullptr},
      // A file that may not grow beyond 512 bytes: the first reports fit.
      {"file size limit", StdoutKind::kPipe, "trap '' XFSZ; ulimit -f 1 && exec \"$0\" \"$@\" >"},
  };
  for (const WriteErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.shell_set_up != nullptr && !HasPosixShell()) continue;
    TempDir dir;
    TempDir log;
    TempDir marks;
    TempDir out;
    WriteFile(dir.File("slow~sleep-800~.bmp"), TinyBmp(200));
    constexpr int kQuick = 30;
    for (int i = 0; i < kQuick; ++i) WriteFile(dir.File("k" + std::to_string(i) + "~keep~.png"), "abcd");

    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "1"});
    process.stdout_kind = c.kind;
    std::string reason = WriteErrorText(c.kind);
    if (c.shell_set_up != nullptr) {
      process.argv.insert(process.argv.begin(),
                          {"/bin/sh", "-c", c.shell_set_up + std::string("'") + out.File("out") + "'"});
      reason = "File too large";
    }
    process.environment = StandinEnvironment(log, "");
    process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks.path().string());
    std::size_t still_running = 0;
    process.when_ended = [&] { still_running = CountStillRunning(marks); };
    const ProcessResult result = RunProcess(process);

    EXPECT_EQ(result.exit_code, 1) << "signal " << result.signal;
    EXPECT_EQ(result.err, Native("shrinkdir: cannot write standard output: " + reason + "\n"));
    EXPECT_EQ(still_running, 0u) << "tools outlived the program";
    if (c.shell_set_up == nullptr) {
      EXPECT_EQ(CountStarted(marks), 0u) << "the echo already failed";
    } else {
      // Each worker may have one file in hand beyond those it reported.
      const std::string written = ReadFile(out.File("out"));
      std::size_t reports = 0;
      for (std::size_t at = written.find(" file) "); at != std::string::npos;
           at = written.find(" file) ", at + 1)) {
        ++reports;
      }
      EXPECT_LE(written.size(), 512u);
      EXPECT_LE(CountStarted(marks), reports + 2) << written;
    }
  }
}

// Standard output is a non-blocking pipe whose reader takes its time: the
// program waits until it can write again, and every report arrives.
TEST_F(Output, NonBlockingOutputWithASlowReaderLosesNothing) {
  if (BrokenPipeSignal() == 0) GTEST_SKIP() << "the Windows test runner captures output in files, not pipes";
  constexpr unsigned kFiles = 2000;
  for (unsigned i = 0; i < kFiles; ++i) WriteFile(dir_.File("f" + std::to_string(i) + ".png"), "abcd");
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_.Prefix(), "2", "1"});
  process.environment = StandinEnvironment(log_, "keep");
  process.stdout_kind = StdoutKind::kSlowNonBlockingPipe;
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.out.substr(0, Native(Echo(dir_.Prefix()) + Banner("2")).size()),
            Native(Echo(dir_.Prefix()) + Banner("2")));
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), kFiles);
  std::set<unsigned> numbers;
  for (const ParsedReport& report : reports) numbers.insert(report.number);
  EXPECT_EQ(numbers.size(), kFiles);
  EXPECT_EQ(*numbers.rbegin(), kFiles);
}

// A signal that reaches a thread while it waits for room in a non-blocking
// standard output (its handler without SA_RESTART, so that the wait fails
// with EINTR) does not end the write: every byte arrives, and no error is
// reported.
TEST(OutputWrite, SignalsWhileWaitingForRoomLoseNothing) {
  std::string data;
  for (int i = 0; i < 64 * 1024; ++i) data += static_cast<char>('a' + i % 26);
  const InterruptedWrite write = WriteWhileInterrupted(data);
  if (!write.untestable.empty()) GTEST_SKIP() << write.untestable;
  EXPECT_GT(write.interruptions, 0u) << "no signal reached the writer while it waited";
  EXPECT_EQ(write.state, platform::OutputState::kOpen) << write.error;
  EXPECT_EQ(write.arrived.size(), data.size());
  EXPECT_TRUE(write.arrived == data) << "the bytes arrived altered";
}

}  // namespace
