// Signals that stop a run, the dispositions the program was started with,
// and starting the tool when the system is short of processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/png_images.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

// Images of 200 bytes: the stand-in makes a PNG of 100 bytes of each.
const std::string kData = TinyPng(200);
const std::string kBmpData = TinyBmp(200);

// The numbers POSIX gives these signals (Windows has no SIGHUP).
constexpr int kSigHup = 1;
constexpr int kSigInt = 2;
constexpr int kSigTerm = 15;

// Writes kData to f0<ending>, f1<ending>, ... in dir.
void WriteNumberedFiles(const TempDir& dir, unsigned count, const std::string& ending) {
  for (unsigned i = 0; i < count; ++i) WriteFile(dir.File("f" + std::to_string(i) + ending), kData);
}

// The processes that left a marker with this suffix (".started", ".done").
std::set<std::string> Marked(const TempDir& marks, const std::string& suffix) {
  std::set<std::string> pids;
  for (const std::string& name : ListNames(marks.Prefix())) {
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      pids.insert(name.substr(0, name.size() - suffix.size()));
    }
  }
  return pids;
}

// The program started with these signals ignored, and those blocked (each a
// comma-separated list, or ""), as nohup, a script's background job, a
// supervisor or a parent's signal mask leaves them.
std::vector<std::string> WithSignals(const char* ignored, const char* blocked,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"/usr/bin/env"};
  if (ignored[0] != '\0') command.push_back(std::string("--ignore-signal=") + ignored);
  if (blocked[0] != '\0') command.push_back(std::string("--block-signal=") + blocked);
  for (const std::string& word : ShrinkdirCommand(arguments)) command.push_back(word);
  return command;
}

// One run of the program with the stand-in, which leaves its markers in
// marks; records which tools were still running when the program ended.
struct MarkedRun {
  ProcessResult Run(ProcessOptions process) {
    for (const auto& variable : StandinEnvironment(log, ""))
      process.environment.push_back(variable);
    process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks.path().string());
    process.when_ended = [this, also = process.when_ended] {
      const std::set<std::string> done = Marked(marks, ".done");
      for (const std::string& pid : Marked(marks, ".started")) {
        if (done.count(pid) == 0) left_running.push_back(pid);
        if (ProcessRuns(std::stol(pid))) outlived.push_back(pid);
      }
      if (also) also();
    };
    return RunProcess(process);
  }

  std::size_t Started() const { return Marked(marks, ".started").size(); }
  void Release() const { WriteFile(marks.File("release"), ""); }

  TempDir log;
  TempDir marks;
  std::vector<std::string> left_running;  // did not finish before the program ended
  std::vector<std::string> outlived;      // were still running then (killed ones are not)
};

// Why a step of the program cannot be held up here, or "" when it can.
std::string HoldUpUntestableReason() { return PreloadUntestableReason(HOLD_UP_LIBRARY); }

// Steps of the program, held up by the preloaded library (see
// support/hold_up_posix.cc) until Go: one, or several separated by commas.
class HeldUpStep {
 public:
  explicit HeldUpStep(const char* steps) : steps_(steps) {}
  void AddTo(ProcessOptions* process) const {
    process->environment.emplace_back("LD_PRELOAD", HOLD_UP_LIBRARY);
    process->environment.emplace_back("SHRINKDIR_HOLD_UP", steps_);
    process->environment.emplace_back("SHRINKDIR_HOLD_UP_DIR", dir_.path().string());
  }
  // Returns once the program is held up at step (the one step asked for,
  // when not given), or false after 30 seconds.
  bool AwaitReached(const std::string& step = "") const {
    return WaitFor([&] { return Exists(dir_.File((step.empty() ? steps_ : step) + ".reached")); });
  }
  void Go(const std::string& step = "") const {
    WriteFile(dir_.File((step.empty() ? steps_ : step) + ".go"), "");
  }

 private:
  std::string steps_;
  TempDir dir_;
};

struct StopCase {
  const char* what;
  const char* ignored;    // signals ignored when the program starts
  const char* blocked;    // signals blocked when the program starts
  std::vector<int> sent;  // sent to the program alone, in this order
  int ends_by;            // the signal it must end by, or 0: it finishes
};

// SIGTERM and SIGHUP sent to the program alone (kill, timeout, a closed
// terminal) are handled as SIGINT is: the two tools running go on to the
// end and are reported, no further file starts, and the program then ends
// by the first signal that came. A signal ignored at start changes nothing;
// one blocked at start (a parent's signal mask) stops the run all the same.
TEST(Signals, StopSignalEndsTheRunOnceTheRunningToolsAreReported) {
  if (!SignalsUntestableReason().empty()) GTEST_SKIP() << SignalsUntestableReason();
  const StopCase cases[] = {
      {"SIGTERM", "", "", {kSigTerm}, kSigTerm},
      {"SIGHUP", "", "", {kSigHup}, kSigHup},
      {"SIGINT to the program alone", "", "", {kSigInt}, kSigInt},
      {"SIGHUP, then SIGTERM", "", "", {kSigHup, kSigTerm}, kSigHup},
      {"SIGTERM ignored at start", "TERM", "", {kSigTerm}, 0},
      {"SIGTERM blocked at start", "", "TERM", {kSigTerm}, kSigTerm},
      {"SIGINT blocked at start", "", "INT", {kSigInt}, kSigInt},
      {"SIGHUP blocked at start", "", "INT,TERM,HUP", {kSigHup}, kSigHup},
  };
  constexpr unsigned kFiles = 6;
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteNumberedFiles(dir, kFiles, "~hold~.png");
    MarkedRun run;

    ProcessOptions process;
    process.argv = WithSignals(c.ignored, c.blocked, {dir.Prefix(), "2", "1"});
    process.while_running = [&](long pid) {
      // Both workers hold a tool that waits for the release.
      EXPECT_TRUE(WaitFor([&] { return run.Started() == 2; }));
      for (const int sig : c.sent) DeliverSignal(pid, sig);
      run.Release();
    };
    const ProcessResult result = run.Run(process);

    EXPECT_TRUE(run.left_running.empty())
        << run.left_running.size() << " tools outlived the program";
    EXPECT_EQ(result.err, "");
    const std::vector<ParsedReport> reports = ParseReports(result.out);
    unsigned shrunk = 0;
    for (unsigned i = 0; i < kFiles; ++i) {
      shrunk += FileSize(dir.File("f" + std::to_string(i) + "~hold~.png")) == 100;
    }
    if (c.ends_by == 0) {
      EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal;
      EXPECT_EQ(reports.size(), kFiles);
      EXPECT_EQ(shrunk, kFiles);
      continue;
    }
    EXPECT_EQ(result.signal, c.ends_by) << "exit " << result.exit_code;
    EXPECT_EQ(run.Started(), 2u) << "files started after the signal";
    ASSERT_EQ(reports.size(), 2u) << result.out;
    for (const ParsedReport& report : reports) {
      EXPECT_EQ(report.before, kData.size());
      EXPECT_EQ(report.after, 100u);
    }
    EXPECT_EQ(shrunk, 2u);
  }
}

// A stop that comes after a worker has taken its file, but before the tool
// has started (a slow file system holds it up), still keeps that tool from
// starting: the stop is checked at the last moment, together with the start.
TEST(Signals, NoToolStartsAfterAStopThatCameWhileTheStartWasHeldUp) {
  if (!SignalsUntestableReason().empty()) GTEST_SKIP() << SignalsUntestableReason();
  if (!HoldUpUntestableReason().empty()) GTEST_SKIP() << HoldUpUntestableReason();
  constexpr unsigned kFiles = 3;
  TempDir dir;
  WriteNumberedFiles(dir, kFiles, ".png");
  MarkedRun run;
  HeldUpStep held("start");
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
  held.AddTo(&process);
  process.while_running = [&](long pid) {
    EXPECT_TRUE(held.AwaitReached());
    DeliverSignal(pid, kSigTerm);
    held.Go();
  };
  const ProcessResult result = run.Run(process);
  EXPECT_EQ(result.signal, kSigTerm) << "exit " << result.exit_code << "\n" << result.err;
  EXPECT_EQ(run.Started(), 0u) << "tools started after the stop";
  EXPECT_EQ(ParseReports(result.out).size(), 0u) << result.out;
  for (unsigned i = 0; i < kFiles; ++i)
    EXPECT_EQ(FileSize(dir.File("f" + std::to_string(i) + ".png")), kData.size());
  EXPECT_EQ(result.err, "");
}

// A stop that comes while the thread that receives the signals is held up
// (a busy machine) stays pending: the program's own checks take it, before
// a job is begun and again just before its tool starts. So a stop that
// came before the workers started begins no job at all, not even one that
// needs no tool (a BMP whose PNG exists, which would be reported as
// skipped); and one that came after a job was begun, but before its tool
// started, starts no tool. One worker, BMPs first.
TEST(Signals, PendingStopIsTakenByTheChecksBeforeAJobAndBeforeATool) {
  if (!SignalsUntestableReason().empty()) GTEST_SKIP() << SignalsUntestableReason();
  if (!HoldUpUntestableReason().empty()) GTEST_SKIP() << HoldUpUntestableReason();
  const struct {
    const char* what;
    const char* held;         // the steps held up
    const char* signal_once;  // the step reached when the signal is sent
    std::vector<std::string> files;
  } cases[] = {
      {"before the workers start", "receiver,room", "room", {"a.bmp", "a.png", "b.png"}},
      {"between a job's start and its tool's", "receiver,start", "start", {"a.png", "b.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& name : c.files)
      WriteFile(dir.File(name), name.find(".bmp") != std::string::npos ? kBmpData : kData);
    MarkedRun run;
    HeldUpStep held(c.held);
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
    held.AddTo(&process);
    process.while_running = [&](long pid) {
      EXPECT_TRUE(held.AwaitReached(c.signal_once));
      // It stays pending until one of the program's checks takes it.
      SendSignal(pid, kSigTerm);
      held.Go(c.signal_once);
    };
    const ProcessResult result = run.Run(process);
    EXPECT_EQ(result.signal, kSigTerm) << "exit " << result.exit_code << "\n" << result.err;
    EXPECT_EQ(run.Started(), 0u) << "tools started after the stop";
    EXPECT_EQ(ParseReports(result.out).size(), 0u) << result.out;
    EXPECT_EQ(result.err, "");
    for (const std::string& name : c.files) {
      EXPECT_EQ(ReadFile(dir.File(name)), name.find(".bmp") != std::string::npos ? kBmpData : kData)
          << name;
    }
    EXPECT_EQ(ListNames(dir.Prefix()).size(), c.files.size());
  }
}

// A stop that comes while a job is in its steps after the tool (held up at
// its first change to a file, as a slow file system can) waits for them
// however long they take: no working file is left behind, and the job is
// reported before the program ends by the signal.
TEST(Signals, StopWaitsForTheStepsAfterTheTool) {
  if (!SignalsUntestableReason().empty()) GTEST_SKIP() << SignalsUntestableReason();
  if (!HoldUpUntestableReason().empty()) GTEST_SKIP() << HoldUpUntestableReason();
  TempDir dir;
  WriteFile(dir.File("f~hold~.png"), kData);
  WriteFile(dir.File("g~hold~.png"), kData);
  MarkedRun run;
  HeldUpStep held("after-tool");
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
  held.AddTo(&process);
  process.while_running = [&](long pid) {
    EXPECT_TRUE(WaitFor([&] { return run.Started() == 1; }));
    DeliverSignal(pid, kSigTerm);
    run.Release();
    EXPECT_TRUE(held.AwaitReached());
    // Well past the time a stopped run gives its last reports: a run that
    // waited for tools alone would end meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * platform::kStopGraceMs));
    held.Go();
  };
  const ProcessResult result = run.Run(process);

  EXPECT_EQ(result.signal, kSigTerm) << "exit " << result.exit_code << "\n" << result.err;
  std::vector<std::string> left = ListNames(dir.Prefix());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"f~hold~.png", "g~hold~.png"}))
      << "a working file was left";
  EXPECT_EQ(run.Started(), 1u) << "a tool started after the stop";
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), 1u) << result.out;
  EXPECT_EQ(reports[0].after, kData.size() / 2);
  // Reports name the file without its extension.
  const std::string other = reports[0].name == "f~hold~" ? "g~hold~" : "f~hold~";
  EXPECT_EQ(FileSize(dir.File(reports[0].name + ".png")), kData.size() / 2);
  EXPECT_EQ(FileSize(dir.File(other + ".png")), kData.size());
  EXPECT_EQ(result.err, "");
}

// Ctrl-C (or Ctrl-Break) at the console, or at a terminal (to its
// foreground process group), reaches the program and its tools together.
// The two tools running die of it, no file is started after it, and the
// program ends as interrupted (status 130). (Wine's cmd.exe returns as soon
// as it gets the Ctrl-C, without waiting for the tool it started, so a tool
// may still be ending when the program has ended: it must end all the same.)
void ExpectConsoleKeyStopsTheRun(ConsoleKey key) {
  constexpr unsigned kFiles = 6;
  TempDir dir;
  WriteNumberedFiles(dir, kFiles, "~hold~.png");
  MarkedRun run;
  TempDir control;
  ProcessOptions process;
  process.argv = AtConsole(ShrinkdirCommand({dir.Prefix(), "2", "1"}), control.path().string());
  process.while_running = [&](long pid) {
    EXPECT_TRUE(WaitFor([&] { return run.Started() == 2; }));
    PressAtConsole(pid, control.path().string(), key);
  };
  const ProcessResult result = run.Run(process);
  const bool tools_ended = WaitFor([&] {
    for (const std::string& tool : run.outlived) {
      if (ProcessRuns(std::stol(tool))) return false;
    }
    return true;
  });
  // A tool that survived the key is not held up for a minute.
  run.Release();

  EXPECT_TRUE(result.signal == kSigInt || result.exit_code == 130)
      << "exit " << result.exit_code << ", signal " << result.signal << "\n"
      << result.err;
  EXPECT_TRUE(tools_ended) << "a tool survived the interrupt";
  if (!InterruptedToolUnseenReason().empty()) GTEST_SKIP() << InterruptedToolUnseenReason();
  EXPECT_EQ(run.Started(), 2u) << "files started after the interrupt";
  EXPECT_LE(ParseReports(result.out).size(), 2u) << result.out;
}

// A tool that Ctrl-C ended (killed by SIGINT; on Windows exited with
// STATUS_CONTROL_C_EXIT) stops the run by itself, before the program has
// seen any Ctrl-C of its own: no further file starts.
TEST(Interrupt, ToolEndedByCtrlCStopsTheRun) {
  TempDir dir;
  WriteFile(dir.File("a~signal-2~.bmp"), kBmpData);
  WriteNumberedFiles(dir, 3, "~keep~.png");
  MarkedRun run;
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
  const ProcessResult result = run.Run(process);
  EXPECT_TRUE(result.signal == kSigInt || result.exit_code == 130)
      << "exit " << result.exit_code << ", signal " << result.signal << "\n"
      << result.err;
  EXPECT_EQ(run.Started(), 1u) << "files started after the tool was interrupted";
}

TEST(Interrupt, CtrlCAtTheConsoleStopsTheRun) {
  if (!ConsoleInterruptUntestableReason().empty())
    GTEST_SKIP() << ConsoleInterruptUntestableReason();
  ExpectConsoleKeyStopsTheRun(ConsoleKey::kCtrlC);
}

TEST(Interrupt, CtrlBreakAtTheConsoleStopsTheRun) {
  if (!ConsoleInterruptUntestableReason().empty())
    GTEST_SKIP() << ConsoleInterruptUntestableReason();
  if (!CtrlBreakUntestableReason().empty()) GTEST_SKIP() << CtrlBreakUntestableReason();
  ExpectConsoleKeyStopsTheRun(ConsoleKey::kCtrlBreak);
}

// The entries of dir that are no image of the test's: a room or anything
// else left behind.
std::vector<std::string> LeftBeside(const TempDir& dir, const std::vector<std::string>& images) {
  std::vector<std::string> left;
  for (const std::string& name : ListNames(dir.Prefix())) {
    if (std::find(images.begin(), images.end(), name) == images.end()) left.push_back(name);
  }
  return left;
}

// Ctrl-C at the console while two tools run: whether they die of it, ignore
// it, or have left behind the interpreter a process of their own that
// ignores it, none of them is alive once the program has ended, which it
// does as interrupted, and its rooms are gone. Nothing was cut off
// half-way, so every image keeps its bytes.
TEST(Interrupt, NoToolOutlivesAStoppedRun) {
  if (const std::string why = ConsoleInterruptUntestableReason(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = ToolJobsUntestableReason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* action;
    unsigned processes;  // stand-ins started per file
  };
  const Case cases[] = {{"hold", 1}, {"deaf", 1}, {"orphan", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    constexpr unsigned kFiles = 4;
    TempDir dir;
    WriteNumberedFiles(dir, kFiles, std::string("~") + c.action + "~.png");
    const std::vector<std::string> images = ListNames(dir.Prefix());
    MarkedRun run;
    TempDir control;
    ProcessOptions process;
    process.argv = AtConsole(ShrinkdirCommand({dir.Prefix(), "2", "1"}), control.path().string());
    process.while_running = [&](long pid) {
      EXPECT_TRUE(WaitFor([&] { return run.Started() == 2 * c.processes; }));
      PressAtConsole(pid, control.path().string(), ConsoleKey::kCtrlC);
    };
    const ProcessResult result = run.Run(process);
    run.Release();

    EXPECT_EQ(result.exit_code, 130) << result.err;
    EXPECT_EQ(run.outlived, std::vector<std::string>{}) << "tools alive after the program ended";
    EXPECT_EQ(LeftBeside(dir, images), std::vector<std::string>{});
    for (const std::string& image : images) EXPECT_EQ(ReadFile(dir.File(image)), kData) << image;
  }
}

// A tool whose interpreter has ended while a process it started still works
// on the file: the run waits for that process, and takes its result.
TEST(ToolStart, RunWaitsForWhatTheToolLeftRunning) {
  if (const std::string why = ToolJobsUntestableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  WriteFile(dir.File("a~orphan~.png"), kData);
  MarkedRun run;
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
  process.while_running = [&](long) {
    // The tool itself has ended; what it left behind holds the file.
    EXPECT_TRUE(
        WaitFor([&] { return run.Started() == 2 && Marked(run.marks, ".done").size() == 1; }));
    run.Release();
  };
  const ProcessResult result = run.Run(process);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(run.outlived, std::vector<std::string>{});
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), 1u) << result.out;
  EXPECT_EQ(reports[0].after, kData.size() / 2);
  EXPECT_EQ(FileSize(dir.File("a~orphan~.png")), kData.size() / 2);
}

unsigned EnvironmentNumber(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0'
             ? static_cast<unsigned>(std::strtoul(value, nullptr, 10))
             : fallback;
}

// The real optipng, Ctrl-C at a random instant of each of several runs
// with --cache over fresh copies of the same images: no optipng is alive
// once a run has ended, every image is its original or optipng's result,
// and a run over fresh copies with the same cache then optimises every
// file (the cache learnt nothing from a stopped tool) and leaves no room
// behind. SHRINKDIR_SEED and SHRINKDIR_ROUNDS as in the randomized test.
TEST(Interrupt, RandomCtrlCWithTheRealOptimiserTeachesTheCacheNothing) {
  if (const std::string why = ConsoleInterruptUntestableReason(); !why.empty()) GTEST_SKIP() << why;
  if (RealOptimiser().empty()) GTEST_SKIP() << "no real optipng for this build";
  const std::uint32_t seed = EnvironmentNumber("SHRINKDIR_SEED", std::random_device()());
  const unsigned rounds = EnvironmentNumber("SHRINKDIR_ROUNDS", 12);
  std::cout << "seed " << seed << ", " << rounds << " rounds" << std::endl;
  std::mt19937 random(seed);

  // optipng of its own, so that only this test's processes are counted.
  TempDir tools;
  const std::string real = REAL_OPTIPNG;
  const std::string tool_name = real.substr(real.rfind('/') + 1);
  CopyFile(real, tools.File(tool_name));
  // Runnable as the original is: with no PATH of the test's own (env -i),
  // this copy is the only optipng the runs can find.
  std::filesystem::permissions(tools.File(tool_name), std::filesystem::status(real).permissions());
  const std::string tool = NativePath(tools.File(tool_name));
  const char* path = std::getenv("PATH");
  const std::string search = NativePath(tools.path().string()) +
                             (path != nullptr ? PathListSeparator() + std::string(path) : "");
  // Stored data that deflate shrinks a lot, and large enough that optipng
  // works for a while on each.
  std::vector<std::pair<std::string, std::string>> images;
  for (unsigned i = 0; i < 6; ++i) {
    images.emplace_back(
        "i" + std::to_string(i) + ".png",
        Encode(PatternImage(PNG_COLOR_TYPE_RGB, 8, false, 300 + 20 * i, 200), false, Uncompressed));
  }
  std::vector<std::string> names;
  for (const auto& [name, data] : images) names.push_back(name);
  TempDir cache;
  const std::string cache_option = "--cache=" + cache.Prefix();
  // One directory for all runs: each finds what the one before left.
  TempDir dir;
  unsigned stopped = 0;

  for (unsigned round = 0; round <= rounds; ++round) {
    const bool last = round == rounds;
    SCOPED_TRACE("SHRINKDIR_SEED=" + std::to_string(seed) + ", round " + std::to_string(round));
    for (const auto& [name, data] : images) WriteFile(dir.File(name), data);
    TempDir control;
    std::vector<long> alive;
    std::atomic<bool> ended{false};
    ProcessOptions process;
    process.environment = {{"PATH", search}};
    process.argv = ShrinkdirCommand({cache_option, dir.Prefix(), "2", "2"});
    if (!last) {
      process.argv = AtConsole(process.argv, control.path().string());
      // From before the first tool starts (after the start pause) to about
      // when the last ends.
      const unsigned delay = std::uniform_int_distribution<unsigned>(300, 1300)(random);
      process.while_running = [&, delay](long pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // (A key for a program that has ended would wait for its helper.)
        if (!ended) PressAtConsole(pid, control.path().string(), ConsoleKey::kCtrlC);
      };
    }
    process.when_ended = [&] {
      alive = ProcessesOf(tool);
      ended = true;
    };
    const ProcessResult result = RunProcess(process);

    EXPECT_EQ(alive, std::vector<long>{}) << "optipng alive after the run ended";
    EXPECT_EQ(LeftBeside(dir, names), std::vector<std::string>{});
    const std::vector<ParsedReport> reports = ParseReports(result.out);
    if (!last) {
      EXPECT_TRUE(result.exit_code == 130 || result.exit_code == 0 || result.signal == kSigInt)
          << "exit " << result.exit_code << "\n"
          << result.err;
      stopped += result.exit_code == 130 || result.signal == kSigInt;
      for (const auto& [name, data] : images) {
        const std::string now = ReadFile(dir.File(name));
        EXPECT_TRUE(now == data ||
                    (now.size() < data.size() && DecodeRgba16(now) == DecodeRgba16(data)))
            << name;
      }
      continue;
    }
    std::cout << stopped << " of " << rounds << " runs stopped by the key" << std::endl;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(reports.size(), images.size()) << result.out;
    // A tool that Ctrl-C reached may exit 0 with its file as it was before
    // the program's own handler has run (seen under Wine): the cache holds
    // a record back long enough for the stop to be seen.
    for (const ParsedReport& report : reports) {
      EXPECT_LT(report.after, report.before)
          << report.name << " was not optimised: the cache held it";
    }
  }
}

// Reports piped into a reader that stops reading (a pager left open): a
// worker waits to write while the others wait for it. SIGTERM then ends the
// program within a second or so, dropping the reports it cannot write, and
// not only once the reader reads again: kill and timeout keep working. With
// the stop in the middle of a job, the run must see itself idle when that
// job ends, though no thread returns, since its worker then waits for the
// reader too: one worker has the only BMP (BMPs come first), held until the
// stop, while the other fills the pipe with the PNGs' reports. Its room
// goes too.
TEST(Signals, StopEndsTheRunWhileTheReaderStalls) {
  if (!SignalsUntestableReason().empty()) GTEST_SKIP() << SignalsUntestableReason();
  if (BrokenPipeSignal() == 0)
    GTEST_SKIP() << "the Windows test runner captures output in files, not pipes";
  for (const bool mid_job : {false, true}) {
    SCOPED_TRACE(mid_job ? "stop in the middle of a job" : "stop between jobs");
    constexpr unsigned kFiles = 400;  // far more reports than the pipe holds
    TempDir dir;
    if (mid_job) WriteFile(dir.File("a~hold~.bmp"), kBmpData);
    // Long names, long reports: a few fill the pipe, even where every file
    // takes long (a sanitizer on a busy machine) and one worker is held.
    WriteNumberedFiles(dir, kFiles, "-" + std::string(150, 'n') + ".png");
    MarkedRun run;
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "1"});
    process.stdout_kind = StdoutKind::kStalledPipe;
    using Clock = std::chrono::steady_clock;
    Clock::time_point signalled;
    process.when_output_full = [&](long pid) {
      DeliverSignal(pid, kSigTerm);
      run.Release();
      signalled = Clock::now();
    };
    const ProcessResult result = run.Run(process);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);

    ASSERT_NE(signalled, Clock::time_point()) << "the output never filled up";
    EXPECT_EQ(result.signal, kSigTerm) << "exit " << result.exit_code << "\n" << result.err;
    // The reader stalls for kStallSeconds: a deaf program ends only then.
    EXPECT_LT(took.count(), kStallSeconds * 1000 / 2) << "ms from the signal to the end";
    EXPECT_TRUE(run.left_running.empty())
        << run.left_running.size() << " tools outlived the program";
    EXPECT_LT(ParseReports(result.out).size(), kFiles);
    EXPECT_EQ(result.err, "");
    // No job is under way, so the run's room goes with it.
    for (const std::string& name : ListNames(dir.Prefix())) {
      EXPECT_NE(name.rfind(".shrinkdir-", 0), 0u) << name << " left behind";
    }
  }
}

// Started with SIGINT ignored (nohup, a background job of a script), the
// program and its tools keep ignoring it: a Ctrl-C that a tool sends to the
// whole group ends neither the tool nor the run.
TEST(Signals, InheritedIgnoredInterruptIsNotOverridden) {
  if (!HasPosixShell()) GTEST_SKIP() << "needs env to start the program with SIGINT ignored";
  constexpr unsigned kFiles = 4;
  TempDir dir;
  for (unsigned i = 0; i < kFiles; ++i) {
    WriteFile(dir.File("f" + std::to_string(i) + "~interrupt-die~.png"), kData);
  }
  MarkedRun run;
  ProcessOptions process;
  process.argv = WithSignals("INT", "", {dir.Prefix(), "2", "1"});
  const ProcessResult result = run.Run(process);
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), kFiles) << result.out;
  for (const ParsedReport& report : reports) EXPECT_EQ(report.after, 100u) << report.name;
}

struct DispositionCase {
  const char* what;
  const char* ignored;  // signals ignored when the program starts
  const char* tool_sees;
};

// What a tool starts with: the default for whatever the program itself
// changed (SIGPIPE, which it ignores, and the signals it catches), and
// whatever the program was started with for the rest. SIGCHLD ignored at
// start is put back to the default, without which no tool's end could be
// waited for and every file would fail.
TEST(Signals, ToolsStartWithTheDispositionsTheProgramWasGiven) {
  if (!HasPosixShell()) GTEST_SKIP() << "needs env to start the program with signals ignored";
  const DispositionCase cases[] = {
      {"nothing ignored", "", "INT=default TERM=default HUP=default PIPE=default CHLD=default"},
      {"stop signals and SIGPIPE ignored", "INT,TERM,HUP,PIPE",
       "INT=ignored TERM=ignored HUP=ignored PIPE=ignored CHLD=default"},
      {"SIGCHLD ignored", "CHLD",
       "INT=default TERM=default HUP=default PIPE=default CHLD=default"}};
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.File("a~dispositions~.png"), kData);
    WriteFile(dir.File("b~dispositions~.png"), kData);
    MarkedRun run;
    ProcessOptions process;
    process.argv = WithSignals(c.ignored, "", {dir.Prefix(), "2", "1"});
    const ProcessResult result = run.Run(process);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(FileSize(dir.File("a~dispositions~.png")), 100u);
    EXPECT_EQ(FileSize(dir.File("b~dispositions~.png")), 100u);
    const std::set<std::string> started = Marked(run.marks, ".started");
    EXPECT_EQ(started.size(), 2u);
    for (const std::string& pid : started) {
      EXPECT_EQ(ReadFile(run.marks.File(pid + ".dispositions")), c.tool_sees);
    }
  }
}

// A tool that ran but whose end cannot be learnt (here the system reaped it
// itself, SIGCHLD being ignored) was started, and is no success.
TEST(ToolStart, EndThatCannotBeLearntIsNoSuccess) {
  if (!SignalsUntestableReason().empty()) GTEST_SKIP() << SignalsUntestableReason();
  const ChildSignalsIgnored ignored;
  const platform::CommandResult result = platform::RunCommand("exit 0");
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_NE(result.error.find("No child processes"), std::string::npos) << result.error;
}

// A start that fails with EAGAIN (a process limit, a pids cgroup) is
// retried until a process slot frees up, so every file succeeds. Two other
// processes of the same user hold the last slots for the first two seconds
// of the run; the program itself leaves room for the interpreter and the
// tool, so that only its own start can fail.
TEST(Signals, StartsAreRetriedUnderAProcessLimit) {
  if (!RunningAsRoot() || !HasPosixShell()) {
    GTEST_SKIP()
        << "needs root, setpriv and prlimit to run the program as another user with few processes";
  }
  // A user nothing else on the machine runs as, so that only these count:
  // drawn at random from a range no system hands out, so that a second copy
  // of the suite running beside this one picks another.
  const std::string user = UnusedUserId();
  const std::vector<std::string> as_user = AsUser(user);
  if (!UserReachesTheBuild(user)) {
    GTEST_SKIP() << "user " << user << " cannot reach the built program and stand-in";
  }
  constexpr unsigned kFiles = 3;
  TempDir dir;
  WriteNumberedFiles(dir, kFiles, ".png");
  MarkedRun run;
  TempDir blockers;
  ProcessOptions chown;
  chown.argv = {"/bin/chown",
                "-R",
                user + ":" + user,
                dir.path().string(),
                run.log.path().string(),
                run.marks.path().string(),
                blockers.path().string()};
  ASSERT_EQ(RunProcess(chown).exit_code, 0);

  std::vector<std::thread> holding;
  for (int i = 0; i < 2; ++i) {
    ProcessOptions blocker;
    blocker.argv = as_user;
    for (const char* word : {"/bin/sh", "-c", "touch \"$0\" && exec sleep 2"})
      blocker.argv.push_back(word);
    blocker.argv.push_back(blockers.File(std::to_string(i)));
    holding.emplace_back([blocker] { RunProcess(blocker); });
  }
  ASSERT_TRUE(WaitFor([&] { return ListNames(blockers.Prefix()).size() == 2; }));

  // The main thread, the thread that receives stop signals and one worker
  // (and ThreadSanitizer's own thread), the interpreter and the tool: the
  // two blockers leave no room to start.
  const unsigned threads = std::string(SHRINKDIR_SANITIZE) == "thread" ? 4 : 3;
  ProcessOptions process;
  process.argv = {"/usr/bin/prlimit", "--nproc=" + std::to_string(threads + 2)};
  for (const std::string& word : as_user) process.argv.push_back(word);
  for (const std::string& word : ShrinkdirCommand({dir.Prefix(), "1", "1"}))
    process.argv.push_back(word);
  // LeakSanitizer's check at exit needs a process of its own, which the
  // limit does not leave to the (sanitized) stand-in.
  process.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  const ProcessResult result = run.Run(process);
  for (std::thread& blocker : holding) blocker.join();

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  EXPECT_EQ(reports.size(), kFiles);
  for (const ParsedReport& report : reports) EXPECT_EQ(report.after, 100u) << report.name;
}

// Another process holds the lock of the images' directory, which the run
// needs to put a result in place, when SIGTERM comes: the run ends by it
// without waiting for the holder, and the image is left as it is.
TEST(Signals, StopEndsARunWaitingForTheDirectoryLock) {
  if (const std::string why = SignalsUntestableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  WriteFile(dir.File("a~hold~.png"), kData);
  MarkedRun run;
  std::atomic<bool> ended{false};
  bool ended_while_held = false;
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
  process.when_ended = [&] { ended = true; };
  process.while_running = [&](long pid) {
    ASSERT_TRUE(WaitFor([&] { return run.Started() == 1; }));
    const platform::DirectoryLock held(dir.path().string(), true);
    ASSERT_TRUE(held.held()) << held.error();
    DeliverSignal(pid, kSigTerm);
    run.Release();
    ended_while_held = WaitFor([&] { return ended.load(); });
  };
  const ProcessResult result = run.Run(process);
  EXPECT_TRUE(ended_while_held) << "the run waited for the lock's holder";
  EXPECT_EQ(result.signal, kSigTerm) << "exit " << result.exit_code;
  EXPECT_EQ(ReadFile(dir.File("a~hold~.png")), kData);
  EXPECT_NE(result.err.find(dir.File("a~hold~.png") + ": cannot lock its directory: "),
            std::string::npos)
      << result.err;
}

// Another process holds the lock of the images' directory when the tool
// has ended: the run waits for it, however long it is held, and then puts
// the result in place. (A run that did not wait would fail the file as soon
// as its tool ended, while the lock is still held.)
TEST(DirectoryLockWait, RunWaitsForAnotherHolderThenCommits) {
  TempDir dir;
  WriteFile(dir.File("a~hold~.png"), kData);
  MarkedRun run;
  std::atomic<bool> ended{false};
  bool ended_while_held = true;
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "1"});
  process.when_ended = [&] { ended = true; };
  process.while_running = [&](long) {
    ASSERT_TRUE(WaitFor([&] { return run.Started() == 1; }));
    const platform::DirectoryLock held(dir.path().string(), true);
    ASSERT_TRUE(held.held()) << held.error();
    run.Release();
    ASSERT_TRUE(WaitFor([&] { return Marked(run.marks, ".done").size() == 1; }));
    // Long enough for a run that does not wait to have failed the file
    // and ended; a run that waits goes on waiting whatever the time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ended.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ended_while_held = ended.load();
  };
  const ProcessResult result = run.Run(process);
  EXPECT_FALSE(ended_while_held) << "the run did not wait for the lock";
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(FileSize(dir.File("a~hold~.png")), kData.size() / 2);
}

}  // namespace
